// The Home page tells the connection's real state: the status line's text and the badge drawn
// over the home picture, read back from the rendered pixels, in every state the engine goes
// through; the tray says the same.

#include <QColor>
#include <QMenu>

#include "ContrastCheck.h"

#include "MainWindowSupport.h"
#include "engine/EngineTypes.h"
#include "ui/HomePage.h"
#include "ui/HomeStatus.h"

using namespace mainwin_test;

namespace {

// Each row goes through DescribeConnection alone, with no window. An empty set of facts reads as
// NotConnected. An Idle state with an error text gives "Not connected: " plus that text. When the
// fourth field is true, Connecting becomes Reconnecting, and Waiting and Sleeping get their own
// lines. For Connected, None and Installed routes both read plain "Connected", Installing and
// Restoring read as putting routes in place, and Missing reads as without them.
TEST(HomeStatusText, EveryStateHasItsLine) {
    using S = ConnectionState;
    struct Case {
        ConnectionFacts facts;
        HomeState state;
        const char* line;
    };
    const Case cases[] = {
        {{}, HomeState::NotConnected, "Not connected"},
        {{S::Idle, RouteState::None, ConnectStep::Dialing, false, "Wrong password"},
         HomeState::Failed,
         "Not connected: Wrong password"},
        {{S::Connecting, RouteState::None, ConnectStep::AskingForSession, false, {}},
         HomeState::Connecting,
         "Connecting: asking for a session"},
        {{S::Connecting, RouteState::None, ConnectStep::WaitingForGateway, false, {}},
         HomeState::Connecting,
         "Connecting: waiting for the gateway"},
        {{S::Connecting, RouteState::None, ConnectStep::Dialing, false, {}},
         HomeState::Connecting,
         "Connecting: dialing"},
        {{S::Connecting, RouteState::None, ConnectStep::Dialing, true, {}},
         HomeState::Reconnecting,
         "Connection lost, reconnecting: dialing"},
        {{S::Waiting, RouteState::None, ConnectStep::Dialing, true, {}},
         HomeState::Reconnecting,
         "Connection lost, reconnecting when the network is back"},
        {{S::Sleeping, RouteState::None, ConnectStep::Dialing, true, {}},
         HomeState::Reconnecting,
         "Paused for sleep, reconnecting on resume"},
        {{S::Connected, RouteState::None, ConnectStep::Dialing, false, {}},
         HomeState::Connected,
         "Connected"},
        {{S::Connected, RouteState::Installed, ConnectStep::Dialing, false, {}},
         HomeState::Connected,
         "Connected"},
        {{S::Connected, RouteState::Installing, ConnectStep::Dialing, false, {}},
         HomeState::RoutesMissing,
         "Connected, putting the split-tunnel routes in place"},
        {{S::Connected, RouteState::Restoring, ConnectStep::Dialing, false, {}},
         HomeState::RoutesMissing,
         "Connected, putting the split-tunnel routes in place"},
        {{S::Connected, RouteState::Missing, ConnectStep::Dialing, false, {}},
         HomeState::RoutesMissing,
         "Connected without the split-tunnel routes"},
    };
    for (const Case& c : cases) {
        const HomeStatus status = DescribeConnection(c.facts);
        // The expected line is streamed so that a failing row names itself.
        EXPECT_EQ(status.state, c.state) << c.line;
        EXPECT_EQ(status.line, QString::fromUtf8(c.line));
    }
}

// The badge's pixels by colour family.
struct BadgeColours {
    int green = 0;
    int amber = 0;
    int red = 0;
    int grey = 0;
    int white = 0;
    // This counts every pixel of the clipped area, including those that match no family, so the
    // families need not add up to it.
    int all = 0;
};

// The area is clipped to the image first, so a badge box reaching past the render is never read.
// Checks run in order, and the first match wins. Saturation and value run 0 to 255, and hue 0 to
// 359. For example, s=20, v=240 is white, not grey; s=40, v=150 is grey; s=200, v=200, h=30 is
// amber; and a saturated h=60 counts only in all.
BadgeColours CountColours(const QImage& img, const QRect& area) {
    BadgeColours c;
    const QRect a = area & img.rect();
    for (int y = a.top(); y <= a.bottom(); ++y) {
        for (int x = a.left(); x <= a.right(); ++x) {
            const QColor p = QColor::fromRgb(img.pixel(x, y));
            ++c.all;
            const int h = p.hsvHue();
            const int s = p.hsvSaturation();
            const int v = p.value();
            if (s < 25 && v > 235) {
                ++c.white;
            } else if (s < 60 && v > 90 && v < 190) {
                ++c.grey;
            } else if (s > 110 && v > 90) {
                if (h >= 85 && h <= 135) {
                    ++c.green;
                } else if (h >= 25 && h <= 50) {
                    ++c.amber;
                } else if (h <= 12 || h >= 345) {
                    ++c.red;
                }
            }
        }
    }
    return c;
}

// Drives the real engine (with fake workers) through every state and reads the window back.
TEST_F(MainWindowTest, HomePictureAndStatusLineFollowTheState) {
    // With no auto start, the window opens idle, so the first step can see NotConnected before any
    // connect command.
    env.autoStart = false;
    env.engineTimings.routeRetryMs = {};
    // A policy with an IP set gives the connection split-tunnel routes to install, and the
    // routes-missing step depends on that.
    workers->outcome.policy.ipSetMode = 1;
    workers->outcome.policy.whiteIpSet = QStringLiteral("198.51.100.0/24");
    CMainDlg& w = open();
    CHomePage* home = w.HomePage();

    enum Family { Green, Amber, Red, Grey };
    struct Step {
        const char* shot;
        std::function<void()> go;
        HomeState state;
        const char* line;  // the status line starts with this
        Family family;
    };
    // Steps run in order, and each builds on the state the previous one left. connectPosts.back()
    // answers the newest connect attempt. After the tunnel loss, the engine starts again from
    // asking for a session, which is why the reconnecting line ends that way.
    const std::vector<Step> steps = {
        {"home-state-idle", [] {}, HomeState::NotConnected, "Not connected", Grey},
        {"home-state-asking", [&] { w.OnCommand(IDC_CONNECT); }, HomeState::Connecting,
         "Connecting: asking for a session", Amber},
        {"home-state-gateway",
         [&] { workers->connectPosts.back()(ConnectResult::kWaitingForGateway, {}); },
         HomeState::Connecting, "Connecting: waiting for the gateway", Amber},
        {"home-state-dialing", [&] { workers->connectPosts.back()(ConnectResult::kDialing, {}); },
         HomeState::Connecting, "Connecting: dialing", Amber},
        {"home-state-connected", [&] { workers->connectPosts.back()(0, {}); }, HomeState::Connected,
         "Connected", Green},
        {"home-state-reconnecting",
         [&] { workers->monitorPosts.back()(kMonitorTunnelLost, {}, 0); }, HomeState::Reconnecting,
         "Connection lost, reconnecting: asking for a session", Amber},
        {"home-state-routes-missing",
         [&] {
             // Setting the route answer before the reconnect succeeds makes the route install
             // after it fail, leaving RoutesMissing instead of Connected.
             workers->addAnswer = static_cast<int32_t>(0x80070005);  // refused
             workers->connectPosts.back()(0, {});
         },
         HomeState::RoutesMissing, "Connected without the split-tunnel routes", Amber},
        {"home-state-failed",
         [&] {
             // The first command stops the connected engine and the second starts a new attempt.
             // Its authentication failure supplies the error text, so only the "Not connected: "
             // prefix is fixed here.
             w.OnCommand(IDC_CONNECT);  // stop
             w.OnCommand(IDC_CONNECT);  // connect again
             workers->connectPosts.back()(RasError::kAuthenticationFailure, {});
         },
         HomeState::Failed, "Not connected: ", Red},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.shot);
        step.go();
        // The wait's result is not used; the ASSERT_EQ below ends the loop if the state never
        // arrived, since every later step relies on it.
        waitUntil([&] {
            return home->Status().state == step.state &&
                   home->Status().line.startsWith(QLatin1String(step.line));
        });
        ASSERT_EQ(home->Status().state, step.state) << qPrintable(home->Status().line);
        EXPECT_TRUE(text("statusLine").startsWith(QLatin1String(step.line)))
            << qPrintable(text("statusLine"));
        EXPECT_EQ(control("statusLine")->accessibleName(), text("statusLine"));
        // The tray says the same.
        EXPECT_EQ(tray()->ToolTip(), QStringLiteral("QuillNET: ") + text("statusLine"));
        EXPECT_EQ(trayAction("statusAction")->text(), text("statusLine"));

        // The window is repainted before rendering so the picture reflects the state just reached.
        w.update();
        const QImage img = render(&w);
        shot(&w, QLatin1String(step.shot));
        const QRect badge = home->BadgeRect();
        ASSERT_FALSE(badge.isEmpty());
        const BadgeColours c = CountColours(img, badge);
        // Take a badge of 40 by 40 device pixels, 1600 in all: share is 533. The four checks below
        // demand that the state's family exceeds it and that no other family does.
        const int share = c.all / 3;  // the shield fills well over a third of its box
        EXPECT_EQ(c.green > share, step.family == Green) << c.green << "/" << c.all;
        EXPECT_EQ(c.amber > share, step.family == Amber) << c.amber << "/" << c.all;
        EXPECT_EQ(c.red > share, step.family == Red) << c.red << "/" << c.all;
        EXPECT_EQ(c.grey > share, step.family == Grey) << c.grey << "/" << c.all;
        // The check mark's white shows on the green shield only; the other marks are white too,
        // so the mark is there in every state.
        EXPECT_GT(c.white, c.all / 50);
    }
}

// The tray menu starts with the status line (not a command) and offers Connect or Disconnect by
// the state; its entries do what the Home page's button does.
TEST_F(MainWindowTest, TrayMenuCarriesTheStatusAndConnectDisconnect) {
    env.autoStart = false;
    CMainDlg& w = open();
    QAction* status = trayAction("statusAction");
    QAction* connect = trayAction("connectAction");
    ASSERT_NE(status, nullptr);
    ASSERT_NE(connect, nullptr);
    // The menu as it pops up: saved for looking at, its entries readable on its face.
    QMenu* menu = nullptr;
    // The status action's associated objects include the tray menu; the loop keeps the first QMenu
    // it meets.
    for (QObject* o : status->associatedObjects()) {
        menu = menu ? menu : qobject_cast<QMenu*>(o);
    }
    ASSERT_NE(menu, nullptr);
    // The menu pops up at a fixed point and the shot is taken once it is exposed. The contrast
    // check must report no problems. The menu is hidden at the end so the next pop-up starts from
    // a closed menu.
    auto popUp = [&](const char* name) {
        menu->popup(QPoint(20, 20));
        (void)QTest::qWaitForWindowExposed(menu);
        const QImage img = render(menu);
        widget_test::saveShot(g_shotDir, img, QStringLiteral("tray-menu-%1").arg(name));
        EXPECT_EQ(widget_test::ReadingProblems(QStringLiteral("tray menu %1").arg(name),
                                               widget_test::MenuContrasts(menu, img)),
                  "");
        menu->hide();
    };
    popUp("idle");
    // The status entry is disabled so it reads as a line and cannot be chosen as a command.
    EXPECT_FALSE(status->isEnabled());
    EXPECT_EQ(status->text(), QStringLiteral("Not connected"));
    EXPECT_TRUE(connect->isVisible());
    EXPECT_EQ(connect->text(), QStringLiteral("Connect"));

    // While connecting, Connect is hidden and a cancel entry takes its place.
    connect->trigger();
    waitUntil([&] { return status->text().startsWith(QLatin1String("Connecting")); });
    EXPECT_EQ(w.Engine()->State(), ConnectionState::Connecting);
    EXPECT_FALSE(connect->isVisible());
    EXPECT_TRUE(trayAction("cancelAction")->isVisible());
    popUp("connecting");

    // A result of 0 for the pending connect completes it, after which the same action reads
    // Disconnect.
    workers->connectPosts.back()(0, {});
    waitUntil([&] { return status->text() == QStringLiteral("Connected"); });
    EXPECT_TRUE(connect->isVisible());
    EXPECT_EQ(connect->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(tray()->ToolTip(), QStringLiteral("QuillNET: Connected"));
    popUp("connected");

    // Triggering the action a second time disconnects and returns the engine to Idle.
    connect->trigger();
    waitUntil([&] { return status->text() == QStringLiteral("Not connected"); });
    EXPECT_EQ(w.Engine()->State(), ConnectionState::Idle);
    EXPECT_EQ(connect->text(), QStringLiteral("Connect"));
}

}  // namespace
