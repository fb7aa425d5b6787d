#include "ui/QuillnetApp.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "account/UpdateInstaller.h"
#include "account/UpgradeCheck.h"
#include "common/Resources.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "app/ClientRuntime.h"
#include "app/ConnectionStatusJson.h"
#include "app/StopSignals.h"
#include "ui/LoginDlg.h"
#include "ui/MainDlg.h"
#include "ui/MainWindowRunner.h"

CActivation& CActivation::Instance() {
    static CActivation* one = new CActivation();  // lives until the process ends
    return *one;
}

void CActivation::BringForwardOnRequest(QWidget* window) {
    QObject::connect(&Instance(), &CActivation::ActivationRequested, window, [window] {
        if (window->isMinimized()) {
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        }
        window->show();
        window->raise();
        window->activateWindow();
        // A question the window waits for (a modal dialog) is what the user must answer: it
        // comes forward above the window and takes the focus, or the clicks would go nowhere.
        QWidget* question = QApplication::activeModalWidget();
        if (question != nullptr && question != window && question->isVisible()) {
            question->raise();
            question->activateWindow();
        }
    });
}

void CActivation::AnswerOn(CSingleInstance& endpoint) {
    endpoint.SetActivationHandler([](const QByteArray& token) {
        WriteLog(QStringLiteral("A second start asked this instance to come forward"));
        // The window system lets a window take the focus only with the token of the start
        // that asked for it; Qt hands XDG_ACTIVATION_TOKEN over when it activates a window.
        if (!token.isEmpty()) {
            qputenv("XDG_ACTIVATION_TOKEN", token);
        }
        emit Instance().ActivationRequested();
        return QByteArray("ok");
    });
}

void ApplyDesktopIdentity() {
    QCoreApplication::setApplicationName(QLatin1String(kProductName));
    QGuiApplication::setDesktopFileName(QLatin1String(kDesktopFileName));
    QApplication::setWindowIcon(Resources::ProductIcon());
}

bool StartOptions::IsLogoutStart(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i).compare(QLatin1String("-logout"), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

bool StartOptions::MentionsLogout(const QStringList& arguments) {
    return arguments.mid(1).join(QLatin1Char(' ')).contains(QLatin1String("logout"));
}

QString QuillnetUsage() {
    return QStringLiteral(
        "Usage: quillnet [-logout] [Qt options]\n"
        "\n"
        "The QuillNET VPN client's window: signs in, connects and shows the connection.\n"
        "A second start brings the running window forward and ends; when the running one\n"
        "does not answer, it says so and ends with status 1.\n"
        "\n"
        "  -logout       start at the sign-in dialog even while another window runs (the\n"
        "                main window's sign-out uses it); the update check is skipped\n"
        "  -h, --help    print this help and exit\n"
        "  --version     print the version and exit\n"
        "\n"
        "SIGTERM, SIGINT and SIGHUP end the client as closing the window does: it\n"
        "disconnects and removes its routes. quillnet-cli status and quillnet-cli\n"
        "disconnect reach a running window.\n"
        "\n"
        "Environment: QUILLNET_DEPLOYMENT names the deployment file (default\n"
        "/etc/quillnet/deployment.conf). A display is needed (DISPLAY or\n"
        "WAYLAND_DISPLAY); without one, use quillnet-cli.\n"
        "\n"
        "Exit status: 0 when the window ends or a running one was brought forward, 1 without\n"
        "a display, while quillnet-cli connect runs or while a running client does not\n"
        "answer, 2 for a bad deployment file.\n");
}

namespace {

// A start-up failure before any window: on standard error and, where there is a screen to
// show it on, in a message box.
void ReportStartFailure(const QString& text) {
    std::fprintf(stderr, "quillnet: %s\n", text.toLocal8Bit().constData());
    WriteLog(text);
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox::critical(nullptr, QStringLiteral("QuillNET"), text);
    }
}

}  // namespace

QString UnresponsiveInstanceText(qint64 pid) {
    const QString who = pid > 0 ? QStringLiteral("A QuillNET client (pid %1)").arg(pid)
                                : QStringLiteral("A QuillNET client");
    return who + QStringLiteral(
                     " is running but does not answer (it may be stopped or hung); no second one "
                     "is started. Let it go on (kill -CONT) or end it, then start again.");
}

namespace {

// The platform Qt will use: -platform NAME among the arguments, else QT_QPA_PLATFORM; empty
// for Qt's own choice.
QString RequestedPlatform(const QStringList& arguments) {
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("-platform")) {
            return arguments.at(i + 1);
        }
    }
    return qEnvironmentVariable("QT_QPA_PLATFORM");
}

// Why no window can be shown, or empty when a display is there to try.
QString MissingDisplay(const QStringList& arguments) {
    const QString platform = RequestedPlatform(arguments).section(QLatin1Char(':'), 0, 0);
    const bool needsDisplay = platform.isEmpty() || platform.startsWith(QLatin1String("xcb")) ||
                              platform.startsWith(QLatin1String("wayland"));
    if (!needsDisplay || !qEnvironmentVariableIsEmpty("DISPLAY") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return QString();
    }
    return QStringLiteral(
        "no display: neither DISPLAY nor WAYLAND_DISPLAY is set (use quillnet-cli without a "
        "graphical session)");
}

// While the application object starts: Qt ends the process with abort() when its platform
// cannot start (a display that does not answer). Say so in one line and exit with 1 instead.
QString g_lastPlatformWarning;
void StartupMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg) {
        const QString why = g_lastPlatformWarning.isEmpty() ? message : g_lastPlatformWarning;
        std::fprintf(stderr, "quillnet: cannot open the display: %s\n",
                     why.trimmed().toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        g_lastPlatformWarning = message;
    }
}

// The window that is running: the sign-in dialog, then the main window.
struct RunningWindows {
    QPointer<CLoginDlg> login;
    QPointer<CMainDlg> main;
    bool stopping = false;
    // quillnet-cli status --follow: each gets the status now and after each change.
    std::vector<std::function<bool(const QByteArray&)>> watchers;

    QByteArray StatusLine() const {
        ConnectionStatus status;
        if (main && main->Engine()) {
            status = main->Engine()->Status();
        }
        return ConnectionStatusJson(status, QStringLiteral("quillnet"), ::getpid(),
                                    QDateTime::currentMSecsSinceEpoch());
    }

    void SendToWatchers() {
        if (watchers.empty()) {
            return;
        }
        const QByteArray line = StatusLine();
        std::erase_if(watchers, [&line](const auto& send) { return !send(line); });
    }

    // The main window once it opens; its status changes go to the watchers.
    void MainWindowOpened(CMainDlg& window) {
        main = &window;
        QObject::connect(&window, &CMainDlg::ConnectionStatusChanged, &window,
                         [this] { SendToWatchers(); });
    }

    // The normal way out: the main window's close (disconnect, routes removed, workers
    // waited for); the sign-in dialog and anything open above it end with Cancel.
    void Stop() {
        if (stopping) {
            // Asked again while stopping: the user does not want to wait.
            EndProcessWithin(0, 0);
            return;
        }
        stopping = true;
        // The clean stop waits at most about 1.5 s for each helper; whatever hangs or is gone,
        // the process ends.
        EndProcessWithin(8000, 0);
        if (main) {
            WriteLog(QStringLiteral("Stopping on a signal"));
            main->close();
            return;
        }
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            QDialog* dialog = qobject_cast<QDialog*>(widget);
            if (dialog != nullptr && dialog != login && dialog->isVisible()) {
                dialog->reject();
            }
        }
        if (login) {
            login->reject();
        }
    }
};

void ServeStatus(CSingleInstance& endpoint, RunningWindows& windows) {
    endpoint.SetStatusHandler([&windows] { return windows.StatusLine(); });
    endpoint.SetWatchHandler([&windows](std::function<bool(const QByteArray&)> send) {
        if (send(windows.StatusLine())) {
            windows.watchers.push_back(std::move(send));
        }
    });
    endpoint.SetDisconnectHandler([&windows](const std::function<void(const QByteArray&)>& answer) {
        ConnectionStateMachine* engine = windows.main ? windows.main->Engine() : nullptr;
        const ConnectionState state = engine ? engine->State() : ConnectionState::Idle;
        if (state == ConnectionState::Idle) {
            answer("error the window is not connected");
            return;
        }
        // The window's Stop button: disconnected (or the connect being made or a pending
        // reconnect cancelled), routes removed, the window stays.
        engine->OnConnectCommand();
        answer("ok");
    });
}

}  // namespace

int RunQuillnet(int argc, char** argv) {
    // The rules look at the arguments exactly as given, before Qt takes its own out.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            std::fputs(QuillnetUsage().toLocal8Bit().constData(), stdout);
            return 0;
        }
        if (argument == QLatin1String("--version")) {
            std::printf("quillnet %s\n", QN_VERSION);
            return 0;
        }
    }
    if (const QString missing = MissingDisplay(arguments); !missing.isEmpty()) {
        std::fprintf(stderr, "quillnet: %s\n", missing.toLocal8Bit().constData());
        return 1;
    }

    const QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    QApplication::setQuitOnLastWindowClosed(false);
    ApplyDesktopIdentity();
    InitLog();

    CSingleInstance guard;
    CActivation::AnswerOn(guard);
    QByteArray running;
    const CSingleInstance::Acquired acquired = guard.AcquireEndpoint(
        StartOptions::IsLogoutStart(arguments), CSingleInstance::ActivateRequest(), &running);
    if (acquired == CSingleInstance::Acquired::Unresponsive) {
        // Never a second live instance beside one that hangs: say so and end.
        ReportStartFailure(UnresponsiveInstanceText(guard.SilentPid()));
        return 1;
    }
    if (acquired == CSingleInstance::Acquired::Running) {
        if (running == "ok") {
            return 0;
        }
        // Not a window: quillnet-cli connect holds the session.
        std::fprintf(stderr, "quillnet: %s\n",
                     QString::fromUtf8(running.startsWith("busy ") ? running.mid(5) : running)
                         .toLocal8Bit()
                         .constData());
        return 1;
    }

    // This is the one instance now: installer copies of earlier runs are stale.
    ClearStagedInstallers(DataFolder(), InstallerPath(), InstallerSignaturePath());

    RunningWindows windows;
    ServeStatus(guard, windows);
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::StopRequested, [&windows] { windows.Stop(); });
    if (!stopSignals.Valid()) {
        WriteLog(QStringLiteral("Cannot watch for SIGTERM, SIGINT and SIGHUP"));
    }

    QString error;
    if (!LoadClientDeployment(&error)) {
        ReportStartFailure(error);
        return 2;
    }

    int result = 0;
    SignInSession session;
    {
        CLoginDlg login(StartOptions::MentionsLogout(arguments));
        windows.login = &login;
        result = login.exec();
        session = login.Session();
    }
    if (result != CSkinDialog::IDOK || windows.stopping) {
        return 0;
    }
    return RunMainWindow(session,
                         [&windows](CMainDlg& window) { windows.MainWindowOpened(window); });
}
