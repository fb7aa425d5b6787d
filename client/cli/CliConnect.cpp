// quillnet-cli connect: signs in, connects and stays connected until stopped.
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <vector>

#include "account/SignInNotice.h"
#include "cli/CliConsent.h"
#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "cli/TerminalInput.h"
#include "cli/TerminalSignIn.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/OutsideText.h"
#include "core/SecretStore.h"
#include "core/Settings.h"
#include "engine/ConnectionStateMachine.h"
#include "app/ConnectionStatusJson.h"
#include "engine/EngineWorkers.h"
#include "app/SingleInstance.h"
#include "app/StopSignals.h"
#include "engine/linux/NetlinkInterfaceTable.h"
#include "engine/linux/SystemWatchers.h"

const char* const kConnectHelp =
    "Usage: quillnet-cli connect [--customer-id ID --user NAME] [--password-stdin] [--json]\n"
    "                           [--accept-privacy-policy]\n"
    "\n"
    "Signs in (with the given account as the window's Login button does; without one, with\n"
    "the stored account), connects and stays connected: every state change, notice, rate\n"
    "reading and route result is printed as one line on standard output, and a lost tunnel\n"
    "is reconnected: while the network stays unreachable the tries come after 1, 2, 4 ... up\n"
    "to 60 s (\"state: reconnecting\"), at once when a default route appears. Before the\n"
    "system sleeps the connection is taken down (\"state: idle-for-sleep\"); it is made\n"
    "again on resume. SIGINT (Ctrl-C), SIGTERM, SIGHUP and quillnet-cli disconnect end it:\n"
    "disconnected, the routes removed, the link down.\n"
    "\n"
    "  --customer-id ID    the customer ID to sign in with (with --user)\n"
    "  --user NAME         the user name to sign in with (with --customer-id)\n"
    "  --password-stdin    read the password from the first line of standard input; without\n"
    "                      it the stored password is used, else it is asked for on the\n"
    "                      terminal (not echoed)\n"
    "  --accept-privacy-policy\n"
    "                      record that the privacy policy is accepted (for scripts); without\n"
    "                      it, and with no acceptance stored, the policy is shown and the\n"
    "                      question asked on the terminal\n"
    "  --json              print each line as one JSON object, with \"event\" one of\n"
    "                      signed-in, state, notice, rate, routes, stopping\n"
    "  -h, --help          print this help\n"
    "\n"
    "Lines: \"state: idle|connecting|connected|reconnecting|idle-for-sleep\",\n"
    "\"notice STYLE: TEXT\",\n"
    "\"rate: send N UNIT, receive N UNIT\",\n"
    "\"routes: installing|installed|missing|being restored\" (being restored: the route service\n"
    "restarted, and the routes and the IPv6 block are being installed again).\n"
    "\n"
    "Routes: once the tunnel is up the route service (wayhelm) installs the split-tunnel\n"
    "routes. A failed call is tried again after 1, 2 and 4 s (a polkit refusal is not);\n"
    "when the routes are still missing after that, the notice naming the route service goes\n"
    "to stderr, the connection is taken down and connect ends with status 3, so no tunnel\n"
    "runs without its routes. quillnet-cli status shows the routes while it runs.\n"
    "\n"
    "Only one client (this or the window) runs per user; connect refuses to start while\n"
    "another one runs. Options may also be written --name=value.\n"
    "\n"
    "Exit status: 0 stopped cleanly, 1 a failure that is not retried (the notice on\n"
    "stderr), 2 bad arguments or the privacy policy not accepted, 3 the split-tunnel routes\n"
    "could not be installed.\n";

namespace {

const QString kCustomerId = QStringLiteral("--customer-id");
const QString kUser = QStringLiteral("--user");
const QString kPasswordStdin = QStringLiteral("--password-stdin");
const QString kJson = QStringLiteral("--json");
const QString kSettings = QString::fromLatin1(kSettingsSection);
// The longest a stop may take, all bounded waits of the clean stop included.
constexpr int kStopDeadlineMs = 8000;

void PrintLine(const QString& line) {
    std::fputs(EscapeControls(line).toUtf8().append('\n').constData(), stdout);
    std::fflush(stdout);
}

void PrintJson(const QJsonObject& object) {
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).append('\n').constData(),
               stdout);
    std::fflush(stdout);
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

QJsonObject RateObject(const RateText& rate) {
    return {{QStringLiteral("rate"), rate.number}, {QStringLiteral("unit"), rate.unit}};
}

// The terminal's view of the connection. An error notice is a failure nothing will retry: it
// is remembered and the run ends once the state machine has finished handling it.
class CliConnectionView : public IConnectionView {
public:
    std::function<void(const QString& notice)> onFailure;
    std::function<void()> onRoutesMissing;
    const ConnectionStateMachine* machine = nullptr;
    bool json = false;

    void SetConnectButtonLook(ConnectButtonLook, const QString&) override {}
    void SetConnectButtonText(const QString&) override {}
    void ShowNotice(const QString& text, NoticeStyle style) override {
        if (json) {
            PrintJson({{QStringLiteral("event"), QStringLiteral("notice")},
                       {QStringLiteral("style"), StyleName(style)},
                       {QStringLiteral("text"), text}});
        } else {
            PrintLine(QStringLiteral("notice %1: %2").arg(StyleName(style), text));
        }
        if (style == NoticeStyle::Error && onFailure) {
            onFailure(text);
        }
    }
    void HideNotice() override {}
    void StartClock() override {}
    void StopClock() override {}
    void ShowRates(const RateDisplay& rates) override {
        if (json) {
            PrintJson({{QStringLiteral("event"), QStringLiteral("rate")},
                       {QStringLiteral("send"), RateObject(rates.send)},
                       {QStringLiteral("receive"), RateObject(rates.receive)}});
            return;
        }
        PrintLine(
            QStringLiteral("rate: send %1 %2, receive %3 %4")
                .arg(rates.send.number, rates.send.unit, rates.receive.number, rates.receive.unit));
    }
    void ConnectionStateChanged(ConnectionState state) override {
        if (!json) {
            PrintLine(QStringLiteral("state: %1").arg(ConnectionStateName(state)));
            return;
        }
        QJsonObject line{{QStringLiteral("event"), QStringLiteral("state")},
                         {QStringLiteral("state"), ConnectionStateName(state)}};
        if (state == ConnectionState::Connected && machine != nullptr) {
            const ConnectionStatus status = machine->Status();
            line.insert(QStringLiteral("gateway"), status.gateway);
            line.insert(QStringLiteral("link"), status.link);
        }
        PrintJson(line);
    }
    void RouteStateChanged(RouteState state) override {
        if (state == RouteState::None) {
            return;
        }
        const QString problem = machine != nullptr ? machine->Status().routeProblem : QString();
        if (json) {
            PrintJson({{QStringLiteral("event"), QStringLiteral("routes")},
                       {QStringLiteral("routes"), RouteStateName(state)},
                       {QStringLiteral("problem"), problem}});
        } else if (problem.isEmpty()) {
            PrintLine(QStringLiteral("routes: %1").arg(RouteStateName(state)));
        } else {
            PrintLine(QStringLiteral("routes: %1: %2").arg(RouteStateName(state), problem));
        }
        if (state == RouteState::Missing && onRoutesMissing) {
            onRoutesMissing();
        }
    }
};

// The account to sign in with: the given one, or the stored one; the password from standard
// input, else the stored one, else asked on the terminal. No value (after printing why) when
// there is none to use.
std::optional<SignInRequest> AccountToUse(const CliOptions& options, bool* manual) {
    const bool given = options.values.contains(kCustomerId) || options.values.contains(kUser);
    const bool fromStdin = options.flags.contains(kPasswordStdin);
    SignInRequest account;
    if (given) {
        if (!options.values.contains(kCustomerId) || !options.values.contains(kUser)) {
            PrintError(
                QStringLiteral("usage: quillnet-cli connect [--customer-id ID --user NAME] "
                               "[--password-stdin] [--json]"));
            return std::nullopt;
        }
        account.customerId = options.values.value(kCustomerId).trimmed();
        account.accountName = options.values.value(kUser).trimmed();
        *manual = true;
    } else {
        account.customerId = GetProfileString(kSettings, SettingKey::kCustomerId);
        account.accountName = GetProfileString(kSettings, SettingKey::kUsername);
        *manual = false;
        if (account.customerId.isEmpty() || account.accountName.isEmpty()) {
            PrintError(
                QStringLiteral("connect: no stored account; give --customer-id ID --user NAME "
                               "(and the password on the terminal or with --password-stdin)"));
            return std::nullopt;
        }
        if (!fromStdin) {
            account.password = GetProfileString(kSettings, SettingKey::kPassword);
        }
    }
    if (account.password.isEmpty()) {
        QString error;
        const std::optional<QString> password =
            ObtainPassword(fromStdin,
                           QStringLiteral("Password for %1 (customer ID %2): ")
                               .arg(account.accountName, account.customerId),
                           &error);
        if (!password) {
            if (!given && !fromStdin && ProcessSecretVault().UsingMemory()) {
                error = QStringLiteral(
                    "no stored password (no Secret Service is running to keep one): give it on "
                    "standard input with --password-stdin, or run on a terminal to be asked for "
                    "it");
            }
            PrintError(QStringLiteral("connect: %1").arg(error));
            return std::nullopt;
        }
        account.password = *password;
    }
    account.serviceUrl = GetProfileString(kSettings, SettingKey::kAuthUrl);
    return account;
}

}  // namespace

int RunConnect(const QStringList& arguments) {
    QString error;
    const std::optional<CliOptions> options = ParseCliOptions(
        arguments, {kCustomerId, kUser}, {kPasswordStdin, kJson, kAcceptPrivacyPolicy}, error);
    if (!options) {
        PrintError(QStringLiteral("connect: %1 (see quillnet-cli connect --help)").arg(error));
        return kExitUsage;
    }
    if (options->help) {
        PrintHelp(kConnectHelp);
        return kExitSuccess;
    }
    const bool json = options->flags.contains(kJson);

    DeploymentConfig deployment;
    if (!LoadDeployment(&deployment, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    SetDeployment(deployment);
    std::shared_ptr<IRemoteAccess> ras = CreateRemoteAccess(deployment.dialer);
    if (!ras) {
        PrintError(QStringLiteral("%1: Dialer: unknown dialer \"%2\"")
                       .arg(deployment.path, deployment.dialer));
        return kExitFailure;
    }

    InitLog();
    // One client per user: the window or another connect already holds the endpoint.
    CSingleInstance endpoint;
    QByteArray running;
    const CSingleInstance::Acquired acquired = endpoint.acquireEndpoint(false, "status", &running);
    if (acquired == CSingleInstance::Acquired::Unresponsive) {
        PrintError(QStringLiteral("connect: a Quillnet client (pid %1) is running but does not "
                                  "answer (it may be stopped or hung); not connecting beside it")
                       .arg(endpoint.silentPid()));
        return kExitFailure;
    }
    if (acquired == CSingleInstance::Acquired::Running) {
        const QJsonObject other = QJsonDocument::fromJson(running).object();
        PrintError(QStringLiteral("connect: a Quillnet client is already running (%1, pid %2, "
                                  "%3); see quillnet-cli status")
                       .arg(other.value(QStringLiteral("client")).toString(),
                            QString::number(other.value(QStringLiteral("pid")).toInteger()),
                            other.value(QStringLiteral("state")).toString()));
        return kExitFailure;
    }
    endpoint.setActivateHandler([] {
        return QByteArray("busy quillnet-cli connect is running (pid ") +
               QByteArray::number(::getpid()) + "); stop it with quillnet-cli disconnect";
    });

    UseSecretStore(true);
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
    // Asked after the password: a terminal that typed the password answers the question next.
    if (!EnsurePrivacyConsent(options->flags.contains(kAcceptPrivacyPolicy))) {
        return kExitUsage;
    }
    QString notice;
    const std::optional<SignInSession> session = SignInOnTerminal(
        {account->customerId, account->accountName, account->password, account->serviceUrl}, manual,
        &notice);
    if (!session) {
        PrintError(notice);
        return kExitFailure;
    }
    if (json) {
        PrintJson({{QStringLiteral("event"), QStringLiteral("signed-in")},
                   {QStringLiteral("user"), account->accountName},
                   {QStringLiteral("customerId"), account->customerId}});
    } else {
        PrintLine(QStringLiteral("signed in as %1").arg(account->accountName));
    }

    StopSignals stopSignals;
    if (!stopSignals.Valid()) {
        PrintError(QStringLiteral("connect: cannot watch for SIGINT, SIGTERM and SIGHUP"));
        return kExitFailure;
    }

    EngineWorkersConfig engine;
    engine.ras = ras;
    engine.interfaces = std::make_shared<NetlinkInterfaceTable>();
    engine.connect = ConnectConfigFromDeployment(session->authUrl, session->token);
    EngineWorkers workers(engine);
    CliConnectionView view;
    view.json = json;
    ConnectionStateMachine machine(view, workers);
    view.machine = &machine;
    WatchSystemEvents(machine);

    int status = kExitSuccess;
    bool ending = false;
    std::vector<std::function<void()>> afterStop;  // answers to disconnect requests
    // Ends the run once: disconnected and the routes removed, then the answers to disconnect
    // requests, then the event loop ends.
    const auto finish = [&](int exitStatus, std::function<void()> after = {}) {
        if (after) {
            afterStop.push_back(std::move(after));
        }
        if (ending) {
            return;
        }
        ending = true;
        status = exitStatus;
        // The clean stop waits at most about 1.5 s for each helper; whatever hangs or is gone,
        // the process ends.
        EndProcessWithin(kStopDeadlineMs, exitStatus);
        // Leave the handler that reported the end first; the state machine is not re-entered.
        QTimer::singleShot(0, &machine, [&machine, &afterStop] {
            machine.Shutdown();
            for (const std::function<void()>& answer : afterStop) {
                answer();
            }
            QCoreApplication::exit(0);
        });
    };
    const auto stopping = [&](const QString& reason) {
        if (json) {
            PrintJson({{QStringLiteral("event"), QStringLiteral("stopping")},
                       {QStringLiteral("reason"), reason}});
        } else {
            PrintLine(QStringLiteral("stopping"));
        }
    };
    view.onFailure = [&](const QString& notice) {
        PrintError(notice);
        finish(kExitFailure);
    };
    view.onRoutesMissing = [&] { finish(kExitRoutes); };

    QObject::connect(&stopSignals, &StopSignals::stopRequested, [&] {
        if (ending) {
            // Asked again while stopping: the user does not want to wait.
            EndProcessWithin(0, status);
            return;
        }
        stopping(QStringLiteral("signal"));
        finish(kExitSuccess);
    });
    endpoint.setStatusHandler([&machine] {
        return ConnectionStatusJson(machine.Status(), QStringLiteral("quillnet-cli"), ::getpid(),
                                    QDateTime::currentMSecsSinceEpoch());
    });
    endpoint.setDisconnectHandler([&](std::function<void(const QByteArray&)> answer) {
        if (!ending) {
            stopping(QStringLiteral("disconnect"));
        }
        finish(kExitSuccess, [answer = std::move(answer)] { answer("ok"); });
    });

    machine.OnConnectCommand();
    QCoreApplication::exec();
    return status;
}
