// quillnet-cli connect: signs in, connects and stays connected until stopped.
#include <fcntl.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <variant>
#include <vector>

#include "account/SignInNotice.h"
#include "app/ClientRuntime.h"
#include "app/ConnectionStatusJson.h"
#include "app/SingleInstance.h"
#include "app/StopSignals.h"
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
#include "engine/EngineTypes.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/EngineWorkers.h"
#include "engine/linux/SystemWatchers.h"
#include "text/Texts.h"

const char* const kConnectHelp =
    "Usage: quillnet-cli connect [--customer-id ID --user NAME] [--password-stdin] [--json]\n"
    "                           [--quiet] [--wait[=SECONDS] | --background]\n"
    "                           [--accept-privacy-policy]\n"
    "\n"
    "Signs in (with the given account as the window's Login button does; without one, with\n"
    "the stored account), connects and stays connected: every state change, notice, rate\n"
    "reading and route result is printed as one line on standard output, and a lost tunnel\n"
    "is reconnected: while the network stays unreachable the tries come after 1, 2, 4 ... up\n"
    "to 60 s (\"state: reconnecting\"), at once when a default route appears. Before the\n"
    "system sleeps the connection is taken down (\"state: idle-for-sleep\"); it is made\n"
    "again on resume. SIGINT (Ctrl-C), SIGTERM, SIGHUP, quillnet-cli disconnect and a\n"
    "closed standard output (as in connect | head) end it: disconnected, the routes\n"
    "removed, the link down.\n"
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
    "                      signed-in, state, notice, rate, routes, stopping, and \"time\"\n"
    "                      (ISO 8601, UTC, with milliseconds)\n"
    "  --quiet             no rate lines (the other lines stay)\n"
    "  --wait[=SECONDS]    return once connected, with its routes (exit status 0), or\n"
    "                      with the failure's exit status and notice; the connection goes\n"
    "                      on in a background quillnet-cli connect that quillnet-cli\n"
    "                      status and disconnect reach. Not connected within SECONDS\n"
    "                      (default 90): the attempt is stopped, exit status 4\n"
    "  --background        as --wait, without a time limit\n"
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
    "Exit status (the notice on stderr for each failure):\n"
    "  0  stopped cleanly after being connected (--wait: connected)\n"
    "  1  another failure that is not retried\n"
    "  2  bad arguments, or the privacy policy not accepted\n"
    "  3  the split-tunnel routes could not be installed\n"
    "  4  --wait: not connected within the time given\n"
    "  5  the orchestrator refused the sign-in (customer ID, user name or password)\n"
    "     or the connection (its notice)\n"
    "  6  the orchestrator could not be reached\n"
    "  7  the tunnel could not be made (dialing failed)\n"
    "  8  stopped before it was connected\n";

namespace {

const QString kCustomerId = QStringLiteral("--customer-id");
const QString kUser = QStringLiteral("--user");
const QString kPasswordStdin = QStringLiteral("--password-stdin");
const QString kJson = QStringLiteral("--json");
const QString kQuiet = QStringLiteral("--quiet");
const QString kWait = QStringLiteral("--wait");
const QString kBackground = QStringLiteral("--background");
constexpr int kDefaultWaitSeconds = 90;
// The longest a stop may take, all bounded waits of the clean stop included.
constexpr int kStopDeadlineMs = 8000;

// Standard output closed by its reader (connect | head): the run ends as on a stop signal.
// Set before the run can stop is handled too: the run then ends as soon as it can.
bool g_outputClosed = false;
std::function<void()> g_onOutputClosed;

void Output(const QByteArray& line) {
    if (g_outputClosed) {
        return;
    }
    std::fputs(line.constData(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        g_outputClosed = true;
        if (g_onOutputClosed) {
            g_onOutputClosed();
        }
    }
}

void PrintLine(const QString& line) {
    Output(EscapeControls(line).toUtf8().append('\n'));
}

void PrintJson(QJsonObject object) {
    object.insert(QStringLiteral("time"),
                  QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    Output(QJsonDocument(object).toJson(QJsonDocument::Compact).append('\n'));
}

bool IsUnreachableNotice(const QString& notice) {
    return notice == Text(kTextRequestTimeout) || notice == Text(kTextCannotResolve);
}

// The exit status for a sign-in that failed with `notice`: orchestrator out of reach, or refusal.
int SignInFailureStatus(const QString& notice) {
    return IsUnreachableNotice(notice) ? kExitUnreachable : kExitRefused;
}

// The exit status for an error notice of the connection ("<text>", or "<text>: <cause>" from a
// dialer): the connect request not reaching the orchestrator; the tunnel not made (the dialer's
// failures: the remote-access error texts, or an unknown error with a remote-access error number,
// 600 to 999, the text's end); otherwise the orchestrator's refusal (its text, wrong credentials).
int ConnectFailureStatus(const QString& notice) {
    if (IsUnreachableNotice(notice)) {
        return kExitUnreachable;
    }
    if (notice == Text(kTextCannotStartThread)) {
        return kExitFailure;
    }
    const QString text = notice.section(QStringLiteral(": "), 0, 0);
    if (text == Text(kTextDialTimeout) || text == Text(kTextServerNameUnresolved) ||
        text == Text(kTextGatewayUnreachable) || text == QLatin1String("Request time out") ||
        text == QLatin1String("Please run as an administrator") || text == Text(kTextIpsecFailed) ||
        text == Text(kTextPppEnded)) {
        return kExitDialFailed;
    }
    const QString unknown = Text(kTextUnknownError, 0).chopped(1);
    bool isNumber = false;
    const int code = text.startsWith(unknown) ? text.mid(unknown.size()).toInt(&isNumber) : 0;
    if (isNumber && code >= 600 && code < 1000) {
        return kExitDialFailed;
    }
    return kExitRefused;
}

// "--wait" or "--wait=SECONDS" taken out of `arguments`: -1 without it, 0 for no limit.
// No value, with `error` set, for a bad number.
std::optional<int> TakeWait(QStringList& arguments, QString* error) {
    int wait = -1;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument != kWait && !argument.startsWith(kWait + QLatin1Char('='))) {
            continue;
        }
        if (wait != -1) {
            *error = QStringLiteral("--wait given twice");
            return std::nullopt;
        }
        wait = kDefaultWaitSeconds;
        if (argument != kWait) {
            bool ok = false;
            const int seconds = argument.mid(kWait.size() + 1).toInt(&ok);
            if (!ok || seconds <= 0 || seconds > 86400) {
                *error = QStringLiteral("--wait takes a number of seconds from 1 to 86400");
                return std::nullopt;
            }
            wait = seconds;
        }
        arguments.removeAt(i--);
    }
    return wait;
}

// The descriptor connect --wait waits on (see RunConnectInBackground), or -1. Taken out of
// the environment so the programs the client starts do not see it.
int TakeReadyFd() {
    const QByteArray value = qgetenv(kReadyFdVariable);
    qunsetenv(kReadyFdVariable);
    bool ok = false;
    const int fd = value.toInt(&ok);
    return ok && fd > 2 && ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
}

// Connected, with the routes in place: tells the waiting connect --wait, then lets go of the
// terminal and of its standard streams, so the connection lives on after it.
void ReportConnected(int* readyFd) {
    if (*readyFd < 0) {
        return;
    }
    static const char kWord[] = "connected\n";
    [[maybe_unused]] const ssize_t written = ::write(*readyFd, kWord, sizeof kWord - 1);
    ::close(*readyFd);
    *readyFd = -1;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ::setsid();
    WriteLog(QStringLiteral("Connected; going on in the background (pid %1)").arg(::getpid()));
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
    std::function<void()> onConnected;  // connected, with the routes (or none prescribed)
    std::function<void()> onChange;     // the state or the routes changed
    const ConnectionStateMachine* machine = nullptr;
    bool json = false;
    bool quiet = false;
    bool everConnected = false;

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
        if (quiet) {
            return;
        }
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
        if (onChange) {
            onChange();
        }
        if (state == ConnectionState::Connected) {
            everConnected = true;
            // The route call starts right after this change; a policy without routes is
            // complete at once.
            if (machine != nullptr && onConnected) {
                QTimer::singleShot(0, machine, [this] {
                    if (machine->State() == ConnectionState::Connected &&
                        !PolicyAddsRoutes(machine->Status().policy) && onConnected) {
                        onConnected();
                    }
                });
            }
        }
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
        if (onChange) {
            onChange();
        }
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
        if (state == RouteState::Installed && onConnected) {
            onConnected();
        }
    }
};

QString PasswordPrompt(const SignInAccount& account) {
    return QStringLiteral("Password for %1 (customer ID %2): ")
        .arg(account.accountName, account.customerId);
}

// The account given on the command line, with its password from standard input or the
// terminal; no value (after printing why) when there is none to use.
std::optional<SignInAccount> GivenAccount(const CliOptions& options) {
    if (!options.values.contains(kCustomerId) || !options.values.contains(kUser)) {
        PrintError(QStringLiteral("usage: quillnet-cli connect [--customer-id ID --user NAME] "
                                  "[--password-stdin] [--json]"));
        return std::nullopt;
    }
    SignInAccount account = ReadStoredAccount();
    account.customerId = options.values.value(kCustomerId).trimmed();
    account.accountName = options.values.value(kUser).trimmed();
    QString error;
    const std::optional<QString> password =
        ObtainPassword(options.flags.contains(kPasswordStdin), PasswordPrompt(account), &error);
    if (!password) {
        PrintError(QStringLiteral("connect: %1").arg(error));
        return std::nullopt;
    }
    account.password = *password;
    return account;
}

// The stored account completed with a password from standard input or the terminal, when the
// keyring gave none; else the exit status (after printing why).
std::variant<SignInAccount, int> StoredAccountWithPassword(const CliOptions& options,
                                                           SignInAccount account) {
    const bool fromStdin = options.flags.contains(kPasswordStdin);
    QString error;
    const std::optional<QString> password =
        ObtainPassword(fromStdin, PasswordPrompt(account), &error);
    if (!password) {
        if (!fromStdin && ProcessSecretVault().UsingMemory()) {
            error = QStringLiteral(
                "no stored password (no Secret Service is running to keep one): give it on "
                "standard input with --password-stdin, or run on a terminal to be asked for it");
        }
        PrintError(QStringLiteral("connect: %1").arg(error));
        return kExitUsage;
    }
    account.password = *password;
    if (const std::optional<QString> invalid =
            CheckSignInFields(account.customerId, account.accountName, account.password)) {
        PrintError(*invalid);
        return kExitFailure;
    }
    return account;
}

// The options of a connect that runs here; a status instead when the command ends at once: its
// help, bad arguments, or the run handed to a connect in the background.
std::variant<CliOptions, int> ParseConnectArguments(const QStringList& givenArguments) {
    QString error;
    QStringList arguments = givenArguments;
    const std::optional<int> wait = TakeWait(arguments, &error);
    const std::optional<CliOptions> options =
        wait ? ParseCliOptions(arguments, {kCustomerId, kUser},
                               {kPasswordStdin, kJson, kQuiet, kBackground, kAcceptPrivacyPolicy},
                               error)
             : std::nullopt;
    if (!options) {
        PrintError(QStringLiteral("connect: %1 (see quillnet-cli connect --help)").arg(error));
        return kExitUsage;
    }
    if (options->help) {
        PrintHelp(kConnectHelp);
        return kExitSuccess;
    }
    const bool background = options->flags.contains(kBackground);
    if (background && *wait != -1) {
        PrintError(QStringLiteral(
            "connect: --wait and --background exclude each other (see quillnet-cli connect "
            "--help)"));
        return kExitUsage;
    }
    if (background || *wait != -1) {
        arguments.removeAll(kBackground);
        return RunConnectInBackground(arguments, background ? 0 : *wait,
                                      options->flags.contains(kJson),
                                      options->flags.contains(kQuiet));
    }
    return *options;
}

// Takes the per-user endpoint for this run; false (after saying who holds it) when the window
// or another connect runs.
bool HoldEndpoint(CSingleInstance& endpoint) {
    QByteArray running;
    const CSingleInstance::Acquired acquired = endpoint.AcquireEndpoint(false, "status", &running);
    if (acquired == CSingleInstance::Acquired::Unresponsive) {
        PrintError(QStringLiteral("connect: a QuillNET client (pid %1) is running but does not "
                                  "answer (it may be stopped or hung); not connecting beside it")
                       .arg(endpoint.SilentPid()));
        return false;
    }
    if (acquired == CSingleInstance::Acquired::Running) {
        const QJsonObject other = QJsonDocument::fromJson(running).object();
        PrintError(QStringLiteral("connect: a QuillNET client is already running (%1, pid %2, "
                                  "%3); see quillnet-cli status")
                       .arg(other.value(QStringLiteral("client")).toString(),
                            QString::number(other.value(QStringLiteral("pid")).toInteger()),
                            other.value(QStringLiteral("state")).toString()));
        return false;
    }
    endpoint.SetActivateHandler([] {
        return QByteArray("busy quillnet-cli connect is running (pid ") +
               QByteArray::number(::getpid()) + "); stop it with quillnet-cli disconnect";
    });
    return true;
}

// Signs in with the account to use, once the privacy policy is accepted: the session, or the
// exit status to end with (after saying why). A given account is checked and its consent asked
// after its password (a terminal that typed the password answers the question next); the stored
// account's opening is the sign-in machine's: consent, then the keyring, then the sign-in.
std::variant<SignInSession, int> SignIn(const CliOptions& options, bool json) {
    const bool acceptOption = options.flags.contains(kAcceptPrivacyPolicy);
    const bool given = options.values.contains(kCustomerId) || options.values.contains(kUser);
    SignInAccount account;
    std::optional<SignInSession> session;
    QString notice;
    if (given) {
        const std::optional<SignInAccount> typed = GivenAccount(options);
        if (!typed) {
            return kExitUsage;
        }
        account = *typed;
        if (const std::optional<QString> invalid =
                CheckSignInFields(account.customerId, account.accountName, account.password)) {
            PrintError(*invalid);
            return kExitFailure;
        }
        if (!EnsurePrivacyConsent(acceptOption)) {
            return kExitUsage;
        }
        session = SignInOnTerminal(account, &notice);
    } else {
        account = ReadStoredAccount();
        if (account.customerId.isEmpty() || account.accountName.isEmpty()) {
            PrintError(
                QStringLiteral("connect: no stored account; give --customer-id ID --user NAME "
                               "(and the password on the terminal or with --password-stdin)"));
            return kExitUsage;
        }
        const StoredSignIn signedIn = SignInWithStoredAccount(
            account, !options.flags.contains(kPasswordStdin),
            [acceptOption] { return EnsurePrivacyConsent(acceptOption); }, kExitUsage,
            [&options](const SignInAccount& stored) {
                return StoredAccountWithPassword(options, stored);
            });
        if (signedIn.status) {
            return *signedIn.status;
        }
        session = signedIn.session;
        notice = signedIn.notice;
    }
    if (!session) {
        PrintError(notice);
        return SignInFailureStatus(notice);
    }
    if (json) {
        PrintJson({{QStringLiteral("event"), QStringLiteral("signed-in")},
                   {QStringLiteral("user"), account.accountName},
                   {QStringLiteral("customerId"), account.customerId}});
    } else {
        PrintLine(QStringLiteral("signed in as %1").arg(account.accountName));
    }
    return *session;
}

// One connected run: the engine driven from the terminal until a stop signal, quillnet-cli
// disconnect, a closed standard output or a failure ends it; the endpoint answers status,
// watch and disconnect meanwhile.
class ConnectRun {
public:
    ConnectRun(CSingleInstance& endpoint, EngineWorkers& workers, const CliOptions& options,
               int readyFd)
        : m_endpoint(endpoint),
          m_view(ViewFor(options)),
          m_machine(m_view, workers),
          m_readyFd(readyFd) {
        m_view.machine = &m_machine;
        WatchSystemEvents(m_machine);
        m_view.onFailure = [this](const QString& notice) {
            PrintError(notice);
            Finish(ConnectFailureStatus(notice));
        };
        m_view.onRoutesMissing = [this] { Finish(kExitRoutes); };
        m_view.onConnected = [this] { ReportConnected(&m_readyFd); };
        m_view.onChange = [this] { SendToWatchers(); };
        QObject::connect(&m_stopSignals, &StopSignals::StopRequested, [this] {
            if (m_ending) {
                // Asked again while stopping: the user does not want to wait.
                EndProcessWithin(0, m_status);
                return;
            }
            Stopping(QStringLiteral("signal"));
            Finish(StopStatus());
        });
        Serve();
    }

    // Connects and runs the event loop until the run ends; returns the exit status.
    int Exec() {
        if (!m_stopSignals.Valid()) {
            PrintError(QStringLiteral("connect: cannot watch for SIGINT, SIGTERM and SIGHUP"));
            return kExitFailure;
        }
        g_onOutputClosed = [this] {
            WriteLog(QStringLiteral("Standard output closed; stopping"));
            Finish(StopStatus());
        };
        if (g_outputClosed) {
            g_onOutputClosed();
        }
        m_machine.OnConnectCommand();
        QCoreApplication::exec();
        g_onOutputClosed = nullptr;
        return m_status;
    }

private:
    static CliConnectionView ViewFor(const CliOptions& options) {
        CliConnectionView view;
        view.json = options.flags.contains(kJson);
        view.quiet = options.flags.contains(kQuiet);
        return view;
    }

    // The answers of the endpoint while the run lasts.
    void Serve() {
        m_endpoint.SetStatusHandler([this] { return StatusLine(); });
        // quillnet-cli status --follow: the status now and after each change of state or routes.
        m_endpoint.SetWatchHandler([this](std::function<bool(const QByteArray&)> send) {
            if (send(StatusLine())) {
                m_watchers.push_back(std::move(send));
            }
        });
        m_endpoint.SetDisconnectHandler([this](std::function<void(const QByteArray&)> answer) {
            if (!m_ending) {
                Stopping(QStringLiteral("disconnect"));
            }
            Finish(StopStatus(), [answer = std::move(answer)] { answer("ok"); });
        });
    }

    QByteArray StatusLine() const {
        return ConnectionStatusJson(m_machine.Status(), QStringLiteral("quillnet-cli"), ::getpid(),
                                    QDateTime::currentMSecsSinceEpoch());
    }

    void SendToWatchers() {
        if (m_watchers.empty()) {
            return;
        }
        // After the change is complete (the state machine is still in its handler).
        QTimer::singleShot(0, &m_machine, [this] {
            const QByteArray line = StatusLine();
            std::erase_if(m_watchers, [&line](const auto& send) { return !send(line); });
        });
    }

    // A stop before the connection was ever made leaves the caller without one: not a success.
    int StopStatus() const { return m_view.everConnected ? kExitSuccess : kExitAborted; }

    void Stopping(const QString& reason) {
        if (m_view.json) {
            PrintJson({{QStringLiteral("event"), QStringLiteral("stopping")},
                       {QStringLiteral("reason"), reason}});
        } else {
            PrintLine(QStringLiteral("stopping"));
        }
    }

    // Ends the run once: disconnected and the routes removed, then the answers to disconnect
    // requests, then the event loop ends.
    void Finish(int exitStatus, std::function<void()> after = {}) {
        if (after) {
            m_afterStop.push_back(std::move(after));
        }
        if (m_ending) {
            return;
        }
        m_ending = true;
        m_status = exitStatus;
        // The clean stop waits at most about 1.5 s for each helper; hung or gone, the process ends.
        EndProcessWithin(kStopDeadlineMs, exitStatus);
        // Leave the handler that reported the end first; the state machine is not re-entered.
        QTimer::singleShot(0, &m_machine, [this] {
            m_machine.Shutdown();
            for (const std::function<void()>& answer : m_afterStop) {
                answer();
            }
            QCoreApplication::exit(0);
        });
    }

    CSingleInstance& m_endpoint;
    CliConnectionView m_view;
    ConnectionStateMachine m_machine;
    StopSignals m_stopSignals;
    int m_readyFd;
    int m_status = kExitSuccess;
    bool m_ending = false;
    std::vector<std::function<void()>> m_afterStop;  // answers to disconnect requests
    std::vector<std::function<bool(const QByteArray&)>> m_watchers;
};

}  // namespace

int RunConnect(const QStringList& arguments) {
    const int readyFd = TakeReadyFd();
    const std::variant<CliOptions, int> parsed = ParseConnectArguments(arguments);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const CliOptions& options = std::get<CliOptions>(parsed);

    QString error;
    if (!LoadClientDeployment(&error)) {
        PrintError(error);
        return kExitFailure;
    }
    InitLog();
    // One client per user: the window or another connect already holds the endpoint.
    CSingleInstance endpoint;
    if (!HoldEndpoint(endpoint)) {
        return kExitFailure;
    }
    UseSecretStore(true);
    const std::variant<SignInSession, int> session = SignIn(options, options.flags.contains(kJson));
    if (const int* status = std::get_if<int>(&session)) {
        return *status;
    }
    const std::shared_ptr<EngineWorkers> workers =
        MakeEngineWorkers(Deployment(), std::get<SignInSession>(session), &error);
    if (!workers) {
        PrintError(error);
        return kExitFailure;
    }
    ConnectRun run(endpoint, *workers, options, readyFd);
    return run.Exec();
}
