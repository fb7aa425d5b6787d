// What the window shows and offers once the tunnel is lost: the success notice goes with the
// connection, and the tray's "Cancel connecting" stops the reconnect, also during its pause.

#include <QMenu>
#include <QSystemTrayIcon>

#include "MainWindowSupport.h"
#include "engine/EngineTypes.h"
#include "ui/MainPage.h"

using namespace mainwin_test;

// Checks what the main window shows once a connection ends, using the fixture's fake workers in
// place of the real connection work. A test plays a connect result by calling the newest sink in
// workers->connectPosts, where code 0 brings the engine to Connected, and plays monitor events
// through workers->monitorPosts. A tunnel-lost event followed by failing connect results takes the
// engine into Waiting, the pause before the next reconnect try. The tray checks read the menu's
// visible, non-separator actions in order, and each menu is grabbed and saved as a picture.
TEST_F(MainWindowTest, SuccessNoticeGoesWhenTheConnectionDoes) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);
    struct Case {
        const char* name;
        std::function<void()> leave;  // how the connection ends
    };
    const Case cases[] = {
        {"the tunnel is lost",
         [&] { workers->monitorPosts.back()(kMonitorTunnelLost, {}, 0); }},
        {"the user stops", [&] { w.OnCommand(IDC_CONNECT); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After open() the window starts connecting by itself, so the first case finds the engine
        // Connecting. The second case relies on the state the first case left. Connect is pressed
        // only when the engine is Idle, so both cases then start from Connecting.
        if (engine->State() == ConnectionState::Idle) {
            w.OnCommand(IDC_CONNECT);
        }
        ASSERT_EQ(engine->State(), ConnectionState::Connecting);
        // The newest sink is used because a reconnect or a new Connect adds an attempt. Answering
        // an older sink would answer an attempt the engine no longer follows.
        workers->connectPosts.back()(0, QString());
        ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
        ASSERT_TRUE(notice()->isVisible());
        ASSERT_EQ(notice()->NoticeStyle(), CImageButtonAutoOffStyles::Success);
        c.leave();
        // Lets queued signals reach the notice bar before it is checked.
        QApplication::processEvents();
        EXPECT_NE(engine->State(), ConnectionState::Connected);
        // The check passes if the notice is hidden or shows any other style. It fails only if the
        // success notice is still shown. The message prints the notice's text when it fails.
        EXPECT_FALSE(notice()->isVisible() &&
                     notice()->NoticeStyle() == CImageButtonAutoOffStyles::Success)
            << notice()->text().toStdString();
    }
}

TEST_F(MainWindowTest, TrayCancelStopsTheReconnectDuringItsPause) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);
    workers->connectPosts.back()(0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    workers->monitorPosts.back()(kMonitorTunnelLost, {}, 0);
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connecting; }));
    // The reconnect finds no network (once retried at once): a pause before the next try.
    for (int i = 0; i < 3 && engine->State() == ConnectionState::Connecting; ++i) {
        // Each failure is posted to the newest attempt. The loop ends as soon as the state leaves
        // Connecting, after at most three results, so the immediate retry is answered as well
        // before the pause begins.
        workers->connectPosts.back()(12029, QString());
        QApplication::processEvents();
    }
    // Waiting with a pause of zero or more milliseconds is the reconnect pause. The checks below
    // expect -1 once no pause is pending.
    ASSERT_EQ(engine->State(), ConnectionState::Waiting);
    ASSERT_GE(engine->ReconnectPauseMs(), 0);
    QApplication::processEvents();
    // trayAction finds the action by object name under the tray control, with no null check. The
    // assertion on the next line would crash if the action were missing.
    QAction* cancel = trayAction("cancelAction");
    ASSERT_TRUE(cancel->isVisible());
    // Counts the attempts made so far. If the pause ran out after the cancel, a new attempt would
    // add a sink and the last check would fail.
    const size_t attempts = workers->connectPosts.size();
    cancel->trigger();
    QApplication::processEvents();
    EXPECT_EQ(engine->State(), ConnectionState::Idle);
    EXPECT_EQ(engine->ReconnectPauseMs(), -1);
    EXPECT_EQ(text("connectButton"), QStringLiteral("Connect"));
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_EQ(workers->connectPosts.size(), attempts);
}

// The tray's menu in each state: the status line first, then what can be done now. Each menu
// is saved as a picture to look at.
TEST_F(MainWindowTest, TrayMenuOfEachState) {
    // With autoStart off the window opens Idle, so the first step needs no action and the menu
    // shows the idle entries.
    env.autoStart = false;
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);
    // The same menu object is read again after every step. The test expects the tray to update
    // this menu rather than replace it.
    QMenu* menu = tray()->findChild<QSystemTrayIcon*>(QStringLiteral("notificationIcon"))
                      ->contextMenu();
    ASSERT_NE(menu, nullptr);
    const struct {
        const char* name;
        std::function<void()> go;
        QStringList entries;
    } steps[] = {
        {"idle", [] {}, {"Not connected", "Open QuillNET", "Connect", "Exit"}},
        {"connecting",
         [&] { w.OnCommand(IDC_CONNECT); },
         {"Connecting: asking for a session", "Open QuillNET", "Cancel connecting", "Exit"}},
        {"connected",
         [&] { workers->connectPosts.back()(0, QString()); },
         {"Connected", "Open QuillNET", "Disconnect", "Exit"}},
        {"reconnect-pause",
         [&] {
             workers->monitorPosts.back()(kMonitorTunnelLost, {}, 0);
             // The wait's result is not checked here. If the wait fails, the later comparison of
             // entries reports it.
             waitUntil([&] { return engine->State() == ConnectionState::Connecting; });
             for (int i = 0; i < 3 && engine->State() == ConnectionState::Connecting; ++i) {
                 workers->connectPosts.back()(12029, QString());
                 QApplication::processEvents();
             }
         },
         {w.Status().line, "Open QuillNET", "Cancel connecting", "Exit"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.go();
        // Two passes let updates queued during the first pass be delivered too before the menu is
        // read.
        QApplication::processEvents();
        QApplication::processEvents();
        QStringList entries;
        // Hidden actions and separators are skipped, so the list holds only what the user would
        // see, in menu order.
        for (QAction* a : menu->actions()) {
            if (a->isVisible() && !a->isSeparator()) {
                entries << a->text();
            }
        }
        QStringList wanted = s.entries;
        // The table's first entry for this step is read when the table is built, before any
        // connection exists. It is therefore replaced by the status line read now, and only its
        // beginning is checked.
        if (QLatin1String(s.name) == QLatin1String("reconnect-pause")) {
            wanted[0] = w.Status().line;
            EXPECT_TRUE(wanted[0].startsWith(QStringLiteral("Connection lost")))
                << wanted[0].toStdString();
        }
        EXPECT_EQ(entries, wanted) << entries.join(" | ").toStdString();
        // The menu has never been shown, so it is sized to its contents before grab() paints it.
        menu->adjustSize();
        widget_test::saveShot(g_shotDir, menu->grab().toImage(),
                              QStringLiteral("tray-menu-") + QLatin1String(s.name));
    }
}
