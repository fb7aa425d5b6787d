// quillnet-cli: the client without a window. main() only picks the verb.
#include <signal.h>
#include <QCoreApplication>

#include <cstdio>

#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "cli/SlowRequestNotice.h"
#include "core/Log.h"
#include "core/ProcessGuard.h"
#include "core/SecretStore.h"

namespace {

// One entry of the verb table: the word typed after the program name, the function run with the
// arguments that follow it, a pointer to its help text, and the one-line summary shown in the
// usage.
struct Verb {
    const char* name;
    int (*run)(const QStringList& arguments);
    const char* const* help;
    const char* summary;
};

// The usage listing, "help VERB" and the dispatch in main all read this table, so a verb added
// here is listed, gets its help and is run with no other change to main. The order here is the
// order printed.
constexpr Verb kVerbs[] = {
    {"login", RunLogin, &kLoginHelp, "sign in and store the account"},
    {"connect", RunConnect, &kConnectHelp,
     "sign in and connect; stay connected until stopped, printing state lines\n"
     "              (--wait: return once connected, the connection going on)"},
    {"status", RunStatus, &kStatusHelp, "show the running client's connection"},
    {"disconnect", RunDisconnect, &kDisconnectHelp,
     "disconnect the running client (routes removed, link down)"},
    {"logout", RunLogout, &kLogoutHelp, "empty the stored password"},
};

// `out` is stderr when no verb was given, an error, and stdout when help was asked for.
void PrintUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: quillnet-cli VERB [OPTIONS]\n"
                 "       quillnet-cli VERB --help\n"
                 "       quillnet-cli --version\n\n"
                 "The QuillNET VPN client without a window.\n\n"
                 "Verbs:\n");
    for (const Verb& verb : kVerbs) {
        // "%-11s" pads each name to eleven columns so the summaries line up. A summary's second
        // line is indented by fourteen spaces in its own text (two, eleven, one) to sit under the
        // first.
        std::fprintf(out, "  %-11s %s\n", verb.name, verb.summary);
    }
    std::fprintf(out,
                 "\nOptions:\n"
                 "  -h, --help  print this help (after a verb: that verb's help)\n"
                 "  --version   print the version\n\n"
                 "Environment: QUILLNET_DEPLOYMENT names the deployment file (default\n"
                 "/etc/quillnet/deployment.conf). Settings live in ~/.config/Tavix Networks/\n"
                 "Quillnet.conf, the password and token in the Secret Service, the log in\n"
                 "~/.local/share/quillnet/log.\n\n"
                 "Nothing is sent before the privacy policy is accepted: on a terminal the\n"
                 "question is asked; a script passes --accept-privacy-policy.\n\n"
                 "Exit status: 0 success, 1 failure (the notice on stderr), 2 bad arguments\n"
                 "or the privacy policy not accepted; connect and status --check tell more\n"
                 "cases apart (3 to 9, see quillnet-cli connect --help and status --help).\n");
}

// A warning, not a failure: without the "quillnet-cli:" of the failure texts.
void WarnOnTerminal(const QString& line) {
    // Flushed at once so the warning shows before the verb writes anything further.
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
    WriteLog(line);
}

// The same warning sent to the log only, for when nothing should be written to the terminal.
void WarnInLog(const QString& line) {
    WriteLog(line);
}

// With this empty handler SIGPIPE no longer ends the process. The write into the closed pipe then
// fails with EPIPE instead, and the verb sees that failure.
void IgnoreSignal(int) {}

// A closed standard output (quillnet-cli connect | head) is a write error the verbs handle, not
// the end of the process before it cleaned up. A handler rather than SIG_IGN: programs the
// client starts get the default disposition again.
void CatchBrokenPipe() {
    // SA_RESTART makes system calls interrupted by the signal resume rather than fail with EINTR
    // elsewhere in the program.
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

// Installs the process-wide secret vault. `warnOnTerminal` chooses whether its warnings reach
// stderr as well as the log, or the log alone.
void UseSecretStore(bool warnOnTerminal) {
    SetProcessSecretVault(std::make_unique<SecretVault>(
        CreatePlatformSecretStore(3000), warnOnTerminal ? WarnOnTerminal : WarnInLog));
}

int main(int argc, char** argv) {
    // Done first, before anything secret can be read into memory; a failure is only reported and
    // the verb still runs.
    if (!KeepSecretsOutOfDumps()) {
        std::fputs("quillnet-cli: the process could not be kept out of core dumps\n", stderr);
    }
    CatchBrokenPipe();
    QCoreApplication app(argc, argv);
    // mid(1) drops the program name, so `arguments` begins with the verb.
    QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty()) {
        // No verb at all is a usage error: the usage goes to stderr with the usage exit status.
        PrintUsage(stderr);
        return kExitUsage;
    }
    const QString verb = arguments.takeFirst();
    // "help", "-h" and "--help" followed by a known verb print that verb's help. Followed by
    // nothing or by an unknown word they print the general usage, and both cases succeed.
    if (verb == QLatin1String("--help") || verb == QLatin1String("-h") ||
        verb == QLatin1String("help")) {
        if (!arguments.isEmpty()) {
            for (const Verb& known : kVerbs) {
                if (arguments.first() == QLatin1String(known.name)) {
                    PrintHelp(*known.help);
                    return kExitSuccess;
                }
            }
        }
        PrintUsage(stdout);
        return kExitSuccess;
    }
    if (verb == QLatin1String("--version")) {
        std::printf("quillnet-cli %s\n", QN_VERSION);
        return kExitSuccess;
    }
    for (const Verb& known : kVerbs) {
        if (verb == QLatin1String(known.name)) {
            // Constructed before the verb runs and destroyed only after the vault is flushed and
            // the status is returned, so it spans the whole run.
            const SlowRequestNotice slowRequests;
            const int status = known.run(arguments);
            // Flushed after every verb, whatever its status, before main returns.
            FlushProcessSecretVault();
            return status;
        }
    }
    PrintError(QStringLiteral("unknown verb: %1 (see quillnet-cli --help)").arg(verb));
    return kExitUsage;
}
