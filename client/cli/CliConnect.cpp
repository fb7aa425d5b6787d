// quillnet-cli connect [--customer-id ID --user NAME] [--password-stdin]
//
// Signs in (with the given account as the Login button does, or with the stored one as the
// client does at start), then connects and stays connected: every state change, notice and rate
// reading is printed as one line on standard output, a lost tunnel is reconnected, and SIGINT or
// SIGTERM disconnects, removes the bypass routes and ends with status 0. A failure that is not
// retried ends with status 1 and its notice text on standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include "account/SignInFlow.h"
#include "account/SignInNotice.h"
#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "cli/TerminalInput.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/OutsideText.h"
#include "core/Settings.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/EngineWorkers.h"
#include "engine/linux/NetlinkInterfaceTable.h"

namespace {

const QString kCustomerId = QStringLiteral("--customer-id");
const QString kUser = QStringLiteral("--user");
const QString kPasswordStdin = QStringLiteral("--password-stdin");
const QString kSettings = QString::fromLatin1(kSettingsSection);

void PrintLine(const QString& line) {
    std::fputs(EscapeControls(line).toUtf8().append('\n').constData(), stdout);
    std::fflush(stdout);
}

QString StateName(ConnectionState state) {
    switch (state) {
        case ConnectionState::Idle:
            return QStringLiteral("idle");
        case ConnectionState::Connecting:
            return QStringLiteral("connecting");
        case ConnectionState::Connected:
            return QStringLiteral("connected");
    }
    return QString();
}

QString StyleName(NoticeStyle style) {
    switch (style) {
        case NoticeStyle::Error:
            return QStringLiteral("error");
        case NoticeStyle::Warning:
            return QStringLiteral("warning");
        case NoticeStyle::Information:
            return QStringLiteral("information");
        case NoticeStyle::Success:
            return QStringLiteral("success");
    }
    return QString();
}

// The terminal's view of the connection. An error notice is a failure nothing will retry: it
// is remembered and the run ends once the state machine has finished handling it.
class CliConnectionView : public IConnectionView {
public:
    std::function<void(const QString& notice)> onFailure;

    void SetConnectButtonLook(ConnectButtonLook, const QString&) override {}
    void SetConnectButtonText(const QString&) override {}
    void ShowNotice(const QString& text, NoticeStyle style) override {
        PrintLine(QStringLiteral("notice %1: %2").arg(StyleName(style), text));
        if (style == NoticeStyle::Error && onFailure) {
            onFailure(text);
        }
    }
    void HideNotice() override {}
    void StartClock() override {}
    void StopClock() override {}
    void ShowRates(const RateDisplay& rates) override {
        PrintLine(
            QStringLiteral("rate: send %1 %2, receive %3 %4")
                .arg(rates.send.number, rates.send.unit, rates.receive.number, rates.receive.unit));
    }
    void ConnectionStateChanged(ConnectionState state) override {
        PrintLine(QStringLiteral("state: %1").arg(StateName(state)));
    }
};

// The account to sign in with: the given one, or the stored one with the password from
// standard input standing in when none is stored. No value (after printing why) when there is
// none to use.
std::optional<SignInRequest> AccountToUse(const CliOptions& options, bool* manual) {
    const bool given = options.values.contains(kCustomerId) || options.values.contains(kUser);
    SignInRequest account;
    if (given) {
        if (!options.values.contains(kCustomerId) || !options.values.contains(kUser) ||
            !options.flags.contains(kPasswordStdin)) {
            PrintError(
                QStringLiteral("usage: quillnet-cli connect [--customer-id ID --user NAME "
                               "--password-stdin]"));
            return std::nullopt;
        }
        account.customerId = options.values.value(kCustomerId).trimmed();
        account.accountName = options.values.value(kUser).trimmed();
        *manual = true;
    } else {
        account.customerId = GetProfileString(kSettings, QStringLiteral("CustomerId"));
        account.accountName = GetProfileString(kSettings, QStringLiteral("Username"));
        account.password = GetProfileString(kSettings, QStringLiteral("Password"));
        *manual = false;
        if (account.customerId.isEmpty() || account.accountName.isEmpty()) {
            PrintError(QStringLiteral(
                "connect: no stored account; give --customer-id ID --user NAME --password-stdin"));
            return std::nullopt;
        }
        if (account.password.isEmpty() && !options.flags.contains(kPasswordStdin)) {
            PrintError(QStringLiteral("connect: no stored password; give --password-stdin"));
            return std::nullopt;
        }
    }
    if (options.flags.contains(kPasswordStdin)) {
        const std::optional<QString> password = ReadStdinLine();
        if (!password) {
            PrintError(QStringLiteral("connect: no password on standard input"));
            return std::nullopt;
        }
        account.password = *password;
    }
    account.serviceUrl = GetProfileString(kSettings, QStringLiteral("AuthUrl"));
    return account;
}

// SIGINT and SIGTERM as readable events of the event loop. They are blocked first, so every
// thread started afterwards (the engine's workers, the bus connection) leaves them to this.
int OpenStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return -1;
    }
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

int RunConnect(const QStringList& arguments) {
    QString error;
    const std::optional<CliOptions> options =
        ParseCliOptions(arguments, {kCustomerId, kUser}, {kPasswordStdin}, error);
    if (!options) {
        PrintError(QStringLiteral("connect: %1").arg(error));
        return kExitUsage;
    }

    DeploymentConfig deployment;
    if (!LoadDeployment(&deployment, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    SetDeployment(deployment);
    std::shared_ptr<RemoteAccess> ras = CreateRemoteAccess(deployment.dialer);
    if (!ras) {
        PrintError(QStringLiteral("%1: Dialer: unknown dialer \"%2\"")
                       .arg(deployment.path, deployment.dialer));
        return kExitFailure;
    }

    InitLog();
    bool manual = false;
    const std::optional<SignInRequest> account = AccountToUse(*options, &manual);
    if (!account) {
        return kExitUsage;
    }
    if (const std::optional<QString> invalid =
            CheckSignInFields(account->customerId, account->accountName, account->password)) {
        PrintError(*invalid);
        return kExitFailure;
    }
    const SignInOutcome signIn = RunSignIn(*account, manual, [](const QString& maskedPhone) {
        return AskLine(QStringLiteral("Verification code sent to %1: ").arg(maskedPhone));
    });
    if (!signIn.signedIn) {
        PrintError(signIn.notice);
        return kExitFailure;
    }
    PrintLine(QStringLiteral("signed in as %1").arg(account->accountName));

    const int stopFd = OpenStopSignals();
    if (stopFd < 0) {
        PrintError(QStringLiteral("connect: cannot watch for SIGINT and SIGTERM"));
        return kExitFailure;
    }

    EngineWorkersConfig engine;
    engine.ras = ras;
    engine.interfaces = std::make_shared<NetlinkInterfaceTable>();
    engine.shared = &Engine();
    engine.connect = ConnectConfigFromDeployment();
    EngineWorkers workers(engine);
    CliConnectionView view;
    ConnectionStateMachine machine(view, workers, Engine());

    int status = kExitSuccess;
    bool ending = false;
    const auto finish = [&](int exitStatus) {
        if (ending) {
            return;
        }
        ending = true;
        status = exitStatus;
        // Leave the handler that reported the end first; the state machine is not re-entered.
        QTimer::singleShot(0, &machine, [&machine] {
            machine.Shutdown();
            QCoreApplication::exit(0);
        });
    };
    view.onFailure = [&](const QString& notice) {
        PrintError(notice);
        finish(kExitFailure);
    };

    QSocketNotifier stopNotifier(stopFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        while (read(stopFd, &info, sizeof info) == sizeof info) {
        }
        PrintLine(QStringLiteral("stopping"));
        finish(kExitSuccess);
    });

    machine.OnConnectCommand();
    QCoreApplication::exec();
    close(stopFd);
    return status;
}
