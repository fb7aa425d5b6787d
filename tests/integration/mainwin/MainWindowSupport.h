/*
 * Shared fixture for the main window integration tests. SetUp sets a deployment parsed from text
 * and a stored account. It then swaps the engine's workers for one FakeWorkers instance and
 * records process starts instead of running them. Tests change env before calling open(), which
 * builds, initialises and shows the window; TearDown destroys it. FakeWorkers keeps each sink the
 * state machine hands over, so a test can later play connect results and monitor events in any
 * order. The helpers find controls by object name and read text, visibility, timer state and the
 * rows of the Log page.
 */
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <memory>
#include <vector>

#include "WidgetTestHarness.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/PromptDlg.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/RouteHelperClient.h"
#include "ui/LogListBox.h"
#include "ui/MainDlg.h"
#include "ui/TrayIcon.h"

namespace mainwin_test {
// Folder that saveShot writes the test pictures into.
extern QString g_shotDir;
extern double g_factor;
// Home folder that the autostart test puts into HOME around one click, so the notice shows the
// path under "~".
extern QString g_home;

using widget_test::render;
using widget_test::waitUntil;

// Renders the widget offscreen and saves the image under the given name in g_shotDir.
inline void shot(QWidget* w, const QString& name) {
    widget_test::saveShot(g_shotDir, render(w), name);
}

// Returns the whole log file, or an empty string if it cannot be opened. Tests count a message
// before and after an action to see whether the action wrote it.
inline QString logText() {
    QFile f(LogFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The engine's workers as the state machine sees them; the test plays the workers' part by
// calling the sinks the state machine handed over (a connect result with an empty outcome).
class FakeWorkers : public IConnectionWorkers {
public:
    // Keeps the attempt so a test can check its cancelled flag, and stores a wrapper around the
    // sink. The wrapper takes only a code and a text. It reads the outcome member when a test
    // calls it, not when the attempt starts. The worker that is started does nothing, so a result
    // arrives only when a test calls the stored sink.
    WorkerHandle StartConnect(const ConnectRequest&, std::shared_ptr<Attempt> attempt,
                              std::shared_ptr<IWatchdog>, AttemptResultSink post) override {
        attempts.push_back(std::move(attempt));
        connectPosts.push_back([this, post = std::move(post)](int code, const QString& text) {
            post(code, text, outcome);
        });
        return StartWorker([] {});
    }
    // The monitor sink is stored in start order, so the newest connection's monitor is
    // monitorPosts.back().
    WorkerHandle StartMonitor(std::shared_ptr<Attempt>, MonitorEventSink post) override {
        monitorPosts.push_back(std::move(post));
        return StartWorker([] {});
    }
    // Only counts hang-ups. Tests check the count is at least one when the engine had to drop the
    // connection.
    void HangUp(Attempt&) override { ++hangUps; }
    // Records the selector, then answers at once on the calling thread. kRouteHelperAdd is
    // answered with addAnswer and any other selector with 0. A null callback is not called.
    void CallRouteHelper(int selector, const RoutePolicy&, RouteCallDone done) override {
        routeCalls.push_back(selector);
        if (done) {
            done(selector == kRouteHelperAdd ? addAnswer : 0);
        }
    }
    // Reports that nothing is pending, so anything that waits on it returns at once.
    bool WaitForPendingCalls(int) override { return true; }

    // One entry per StartConnect, in call order. Index 0 is the attempt started at open and back()
    // is the newest.
    std::vector<ConnectResultSink> connectPosts;
    std::vector<std::shared_ptr<Attempt>> attempts;
    std::vector<MonitorEventSink> monitorPosts;
    int hangUps = 0;
    std::vector<int> routeCalls;
    AttemptOutcome outcome;  // what every attempt hands over with its results
    int32_t addAnswer = 0;   // what the route service answers an AddRoute call
};

// A window with fake engine workers, this run's settings and a recorded restart.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The deployment is parsed from the same text form a deployment file has. SetUp stops if
        // parsing fails, so no test runs without it.
        DeploymentConfig config;
        ASSERT_TRUE(
            ParseDeployment("[Deployment]\nDiscoveryUrl=http://127.0.0.1:9/"
                            "a\nDiscoveryBackupUrl=http://127.0.0.1:9/b\n"
                            "FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n",
                            "test", &config, nullptr));
        SetDeployment(config);
        // The stored account the window signs in with. Later tests compare the stored password
        // with "secret-pw" to see whether sign-out or a password change altered it.
        WriteProfileString(kSettingsSection, QStringLiteral("Username"),
                           QStringLiteral("alice@example.com"));
        WriteProfileString(kSettingsSection, QStringLiteral("Password"),
                           QStringLiteral("secret-pw"));
        WriteProfileString(kSettingsSection, QStringLiteral("CustomerId"), QStringLiteral("cust1"));
        WriteProfileString(kSettingsSection, QStringLiteral("AuthUrl"),
                           QStringLiteral("http://127.0.0.1:9/api/mobile/v2/auth"));
        // One shared instance is handed out on every call of makeWorkers, so the test sees the
        // same sinks and counters the engine uses.
        workers = std::make_shared<FakeWorkers>();
        env = CMainDlg::Environment::Default();
        env.makeWorkers = [w = workers] { return w; };
        // No upgrade check runs unless a test installs its own starter.
        env.startUpgradeCheck = nullptr;
        // Instead of starting a process, appends the program and then its arguments to one list.
        // The result is restartSucceeds, so a test can make the restart fail.
        env.startProcess = [this](const QString& program, const QStringList& arguments) {
            started.push_back(program);
            started.append(arguments);
            return restartSucceeds;
        };
    }

    // The window is destroyed here at the end of each test. Tests that open a second window reset
    // the first themselves.
    void TearDown() override { window.reset(); }

    // Replaces any earlier window. It waits for the window to be exposed and processes events so
    // startup work has run by the time it returns. With autoStart on, the first connect attempt is
    // in connectPosts by then.
    CMainDlg& open() {
        window = std::make_unique<CMainDlg>(env);
        window->EnsureInitialized();
        window->show();
        (void)QTest::qWaitForWindowExposed(window.get());
        QApplication::processEvents();
        return *window;
    }

    // A control of the window by its object name; a missing one ends the test run loudly.
    template <typename T = QWidget>
    T* control(const char* name) const {
        // A missing name stops the whole run through qFatal and names the type and object, instead
        // of letting a null pointer crash later.
        T* w = window->findChild<T*>(QLatin1String(name));
        if (!w) {
            qFatal("the main window has no %s named %s", T::staticMetaObject.className(), name);
        }
        return w;
    }
    CImageButtonAutoOffStyles* notice() const {
        return control<CImageButtonAutoOffStyles>("noticeBar");
    }
    CLogListBox* logList() const { return control<CLogListBox>("logList"); }
    CTrayIcon* tray() const { return control<CTrayIcon>("trayIcon"); }
    QAction* trayAction(const char* name) const { return tray()->findChild<QAction*>(name); }
    bool timerActive(const char* name) const { return control<QTimer>(name)->isActive(); }
    // Returns null unless a sign-out prompt exists and is visible, so a wait can poll it before
    // the prompt appears.
    CPromptDlg* openPrompt() const {
        auto* prompt = window->findChild<CPromptDlg*>(QStringLiteral("signOutPrompt"));
        return prompt && prompt->isVisible() ? prompt : nullptr;
    }

    // Clicks at the centre of the button and then lets the resulting signals run before the test
    // checks anything.
    void click(const char* name) {
        QTest::mouseClick(control<QAbstractButton>(name), Qt::LeftButton);
        QApplication::processEvents();
    }

    bool visible(const char* name) const { return control(name)->isVisible(); }
    // Gives the text of a label or button, and an empty string for any other widget type.
    QString text(const char* name) const {
        QWidget* w = control(name);
        if (auto* l = qobject_cast<QLabel*>(w)) {
            return l->text();
        }
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            return b->text();
        }
        return {};
    }
    // Reads each row's display text from the list model, so lines that are present but scrolled
    // out of view are included.
    QStringList logPage() const {
        QStringList lines;
        for (int i = 0; i < logList()->Count(); ++i) {
            lines << logList()->model()->index(i, 0).data().toString();
        }
        return lines;
    }
    // Matches a line that ends with a space followed by the given ending. For "Connected" the
    // suffix is " Connected", so a line "... Disconnected" does not match.
    bool logPageHas(const QString& ending) const {
        for (const QString& l : logPage()) {
            if (l.endsWith(QLatin1Char(' ') + ending)) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<FakeWorkers> workers;
    CMainDlg::Environment env;
    std::unique_ptr<CMainDlg> window;
    // Program path first, then its arguments, for each start attempt. An empty list means no
    // restart was tried.
    QStringList started;
    bool restartSucceeds = true;
};

}  // namespace mainwin_test
