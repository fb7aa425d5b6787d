// The main window with the real connection engine: the simulated dialer's TUN link, the netlink
// interface table and the route service on the system bus, against the orchestrator simulator.
// Run by mainwin-e2e-test.sh inside a network namespace of its own (root), which provides the
// deployment file, the dial script, the bus with the route service and the simulator.
#include <QFontMetrics>
#include <QProcess>
#include <QRegularExpression>

#include "MainWindowSupport.h"
#include "SignInRun.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "engine/EngineTypes.h"
#include "ui/TrayIcon.h"

using namespace mainwin_test;

namespace {

// The namespace's routing table as `ip` shows it.
QString routes(const QStringList& selector) {
    QProcess ip;
    ip.start(QStringLiteral("ip"), QStringList{"-4", "route", "show"} + selector);
    if (!ip.waitForFinished(10000)) {
        return QStringLiteral("(ip did not finish)");
    }
    return QString::fromUtf8(ip.readAllStandardOutput());
}
QString ourRoutes() {
    return routes({"proto", "171"});
}
bool tunnelLinkExists() {
    QProcess ip;
    ip.start(QStringLiteral("ip"), {"link", "show", "QuillNET_L2TP"});
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit &&
           ip.exitCode() == 0;
}

// A rate label's text as the rate display writes it: a number with one decimal, or "0".
bool isNonZeroRate(const QString& number) {
    static const QRegularExpression rate(QStringLiteral("^[0-9]+\\.[0-9]$"));
    return rate.match(number).hasMatch() && number.toDouble() > 0.0;
}

class EndToEnd : public MainWindowTest {
protected:
    void SetUp() override {
        for (const char* name : {"QUILLNET_DEPLOYMENT", "QUILLNET_SIMDIAL_SCRIPT", "QN_E2E_TRAFFIC",
                                 "DBUS_SYSTEM_BUS_ADDRESS"}) {
            ASSERT_FALSE(qEnvironmentVariableIsEmpty(name))
                << name << " is not set: run this through mainwin-e2e-test.sh";
        }
        DeploymentConfig config;
        QString error;
        ASSERT_TRUE(LoadDeployment(&config, &error)) << error.toStdString();
        SetDeployment(config);

        // Signed in as the sign-in dialog does it; the window connects with that session.
        QString notice;
        const std::optional<SignInSession> session = signin_run::SignIn(
            {QStringLiteral("1001"), QStringLiteral("demo"), QStringLiteral("demo1234"), QString()},
            true, &notice);
        ASSERT_TRUE(session) << notice.toStdString();

        // The product's own environment: the deployment's dialer, netlink, the route service.
        env = CMainDlg::Environment::Default(*session);
        env.startUpgradeCheck = nullptr;
        env.startProcess = [](const QString&, const QStringList&) { return false; };
    }

    // Loss-free count of the log page's lines that are exactly `text` after the time stamp.
    int logCount(const QString& text) const {
        int n = 0;
        for (const QString& l : logPage()) {
            n += l.endsWith(QLatin1Char(' ') + text) ? 1 : 0;
        }
        return n;
    }

    void expectRatesFit() {
        // Each rate number fits its label: nothing of "400.0" or a wider reading is cut off.
        for (const char* id : {"receiveRate", "sendRate"}) {
            auto* l = control<QLabel>(id);
            EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()),
                      l->contentsRect().width())
                << id << " '" << l->text().toStdString() << "'";
        }
    }
};

}  // namespace

TEST_F(EndToEnd, ConnectsDropsReconnectsCarriesTrafficStopsAndExits) {
    const QString percent = QString::number(qRound(g_factor * 100));
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);

    // Connects by itself; the dial script drops the first connection a few seconds later and
    // the window reconnects with a fresh attempt.
    ASSERT_TRUE(waitUntil([&] { return logCount(QStringLiteral("Connected")) >= 1; }, 60000))
        << logPage().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return logCount(QStringLiteral("Reconnect")) >= 1; }, 60000))
        << logPage().join('\n').toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            return logCount(QStringLiteral("Connected")) >= 2 &&
                   engine->State() == ConnectionState::Connected;
        },
        60000))
        << logPage().join('\n').toStdString();
    EXPECT_EQ(text("connectButton"), QStringLiteral("Stop"));
    EXPECT_TRUE(visible("clockIcon"));
    EXPECT_TRUE(visible("clock"));
    EXPECT_EQ(notice()->text(), QStringLiteral("QuillNET is connected"));

    // The route service put the whitelist through the tunnel and the blacklist around it.
    ASSERT_TRUE(waitUntil(
        [] {
            return routes({"dev", "QuillNET_L2TP"}).contains(QStringLiteral("10.20.0.0/16"));
        },
        20000))
        << routes({}).toStdString();
    ASSERT_TRUE(waitUntil(
        [] { return ourRoutes().contains(QStringLiteral("198.18.5.0/24 via 192.168.77.2")); },
        20000))
        << ourRoutes().toStdString();
    const QString ours = ourRoutes();
    EXPECT_TRUE(ours.contains(QStringLiteral("203.0.113.10 dev QuillNET_L2TP")))
        << ours.toStdString();
    EXPECT_TRUE(ours.contains(QStringLiteral("198.18.6.7 via 192.168.77.2"))) << ours.toStdString();

    // Real traffic through the link moves both rates above zero.
    QProcess traffic;
    traffic.start(QStringLiteral("/usr/bin/python3"),
                  {qEnvironmentVariable("QN_E2E_TRAFFIC"), QStringLiteral("10.20.0.1"),
                   QStringLiteral("15")});
    ASSERT_TRUE(traffic.waitForStarted(10000));
    const bool moving = waitUntil(
        [&] { return isNonZeroRate(text("receiveRate")) && isNonZeroRate(text("sendRate")); },
        30000);
    EXPECT_TRUE(moving) << text("receiveRate").toStdString() << " / "
                        << text("sendRate").toStdString();
    EXPECT_TRUE(QStringList({"Kbps", "Mbps", "Gbps"}).contains(text("receiveUnit")))
        << text("receiveUnit").toStdString();
    expectRatesFit();
    shot(&w, QStringLiteral("e2e-connected-") + percent);
    traffic.waitForFinished(30000);
    // The simulated peer answered through the tunnel.
    const QString answered = QString::fromUtf8(traffic.readAllStandardOutput());
    EXPECT_TRUE(answered.contains(QRegularExpression(QStringLiteral("replies [1-9]"))))
        << answered.toStdString();

    // Stop: idle, the link hung up, the blacklist removed again.
    click("connectButton");
    EXPECT_EQ(engine->State(), ConnectionState::Idle);
    EXPECT_EQ(text("connectButton"), QStringLiteral("Connect"));
    EXPECT_EQ(text("receiveRate"), QStringLiteral("0"));
    EXPECT_FALSE(visible("clock"));
    EXPECT_TRUE(waitUntil([] { return ourRoutes().trimmed().isEmpty(); }, 20000))
        << ourRoutes().toStdString();
    EXPECT_TRUE(waitUntil([] { return !tunnelLinkExists(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return logCount(QStringLiteral("Disconnected")) >= 1; }));
    shot(&w, QStringLiteral("e2e-idle-") + percent);

    // Connect again, then Exit from the tray menu: routes and link are taken away before the
    // window ends.
    const int connectedBefore = logCount(QStringLiteral("Connected"));
    click("connectButton");
    ASSERT_TRUE(waitUntil(
        [&] {
            return logCount(QStringLiteral("Connected")) > connectedBefore &&
                   engine->State() == ConnectionState::Connected;
        },
        60000));
    ASSERT_TRUE(
        waitUntil([] { return ourRoutes().contains(QStringLiteral("198.18.6.7")); }, 20000));
    ASSERT_TRUE(tunnelLinkExists());
    int result = -1;
    QObject::connect(&w, &QDialog::finished, [&](int r) { result = r; });
    trayAction("exitAction")->trigger();
    QApplication::processEvents();
    EXPECT_EQ(result, CSkinDialog::IDOK);
    EXPECT_EQ(engine->State(), ConnectionState::Idle);
    EXPECT_EQ(ourRoutes().trimmed(), QString());
    EXPECT_FALSE(tunnelLinkExists());
}
