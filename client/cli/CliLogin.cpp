// quillnet-cli login --customer-id ID --user NAME [--password-stdin] [--accept-privacy-policy]
#include <cstdio>

#include "account/SignInNotice.h"
#include "cli/CliConsent.h"
#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "cli/TerminalInput.h"
#include "cli/TerminalSignIn.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "core/Settings.h"

// Printed by login --help, and declared extern in CliVerbs.h so the top-level help can list it
// too; the exit statuses it promises are the kExit constants that RunLogin returns below.
const char* const kLoginHelp =
    "Usage: quillnet-cli login --customer-id ID --user NAME [--password-stdin]\n"
    "                         [--accept-privacy-policy]\n"
    "\n"
    "Signs in as the window's Login button does (discovery, authentication, an SMS code\n"
    "when the account needs one) and stores the account for later connects.\n"
    "\n"
    "  --customer-id ID    the customer ID\n"
    "  --user NAME         the user name\n"
    "  --password-stdin    read the password from the first line of standard input;\n"
    "                      without it the password is asked for on the terminal (not echoed)\n"
    "  --accept-privacy-policy\n"
    "                      record that the privacy policy is accepted (for scripts); without\n"
    "                      it, and with no acceptance stored, the policy is shown and the\n"
    "                      question asked on the terminal\n"
    "  -h, --help          print this help\n"
    "\n"
    "An SMS code is asked for on the terminal (not echoed), or read from the next line of\n"
    "standard input when that is not a terminal. The password is never taken from the\n"
    "command line. Without a Secret Service (a headless or SSH session) the password cannot\n"
    "be kept: login says so on stderr, and the next connect asks for it again; give it\n"
    "with --password-stdin, e.g. from a file only you can read.\n"
    "Options may also be written --name=value.\n"
    "\n"
    "Exit status: 0 signed in, 1 sign-in failed (the notice on stderr), 2 bad arguments or\n"
    "the privacy policy not accepted.\n";

namespace {

// Option names as the user types them; ParseCliOptions matches whole names, so "--user" and
// "--user=NAME" both land under this key.
const QString kCustomerId = QStringLiteral("--customer-id");
const QString kUser = QStringLiteral("--user");
const QString kPasswordStdin = QStringLiteral("--password-stdin");

}  // namespace

// Runs the checks in a fixed order: arguments, deployment, password, field check, privacy consent,
// then the network sign-in. Each step that fails returns at once, so nothing is stored and no
// request is sent unless every earlier step passed.
int RunLogin(const QStringList& arguments) {
    QString error;
    // The customer ID and user take values and the other two are bare flags, so
    // "--password-stdin=x" is rejected as "takes no value".
    const std::optional<CliOptions> options = ParseCliOptions(
        arguments, {kCustomerId, kUser}, {kPasswordStdin, kAcceptPrivacyPolicy}, error);
    if (!options) {
        PrintError(QStringLiteral("login: %1 (see quillnet-cli login --help)").arg(error));
        return kExitUsage;
    }
    // Checked before the required options, so "login --help" works without --customer-id and
    // --user.
    if (options->help) {
        PrintHelp(kLoginHelp);
        return kExitSuccess;
    }
    if (!options->values.contains(kCustomerId) || !options->values.contains(kUser)) {
        PrintError(QStringLiteral(
            "usage: quillnet-cli login --customer-id ID --user NAME [--password-stdin] "
            "[--accept-privacy-policy]"));
        return kExitUsage;
    }

    DeploymentConfig deployment;
    QString deploymentError;
    // A deployment that cannot be loaded is a failure (1), not a usage error; the deployment is
    // set before logging and settings are used.
    if (!LoadDeployment(&deployment, &deploymentError)) {
        PrintError(deploymentError);
        return kExitFailure;
    }
    SetDeployment(deployment);

    InitLog();
    // True, so a missing Secret Service is reported on the terminal as well as in the log;
    // CliVerbs.h asks for this before the first settings call.
    UseSecretStore(true);
    SignInAccount account;
    // Trimmed, so " alice " is checked and stored as "alice"; the password below is not trimmed.
    account.customerId = options->values.value(kCustomerId).trimmed();
    account.accountName = options->values.value(kUser).trimmed();
    const std::optional<QString> password =
        ObtainPassword(options->flags.contains(kPasswordStdin),
                       QStringLiteral("Password for %1 (customer ID %2): ")
                           .arg(account.accountName, account.customerId),
                       &error);
    // No password at all, whether from an empty standard input or an unusable terminal, counts as
    // a usage error (2).
    if (!password) {
        PrintError(QStringLiteral("login: %1").arg(error));
        return kExitUsage;
    }
    account.password = *password;
    // CheckSignInFields gives back a message only when a field is unusable; that ends the run with
    // 1 before any network request.
    if (const std::optional<QString> invalid =
            CheckSignInFields(account.customerId, account.accountName, account.password)) {
        PrintError(*invalid);
        return kExitFailure;
    }
    // The authentication URL comes from the stored settings, empty when none is set.
    account.serviceUrl = GetProfileString(kSettingsSection, SettingKey::kAuthUrl, {});
    // Asked after the password: a terminal that typed the password answers the question next.
    if (!EnsurePrivacyConsent(options->flags.contains(kAcceptPrivacyPolicy))) {
        // A refused or unanswered privacy question exits 2, as the help text states.
        return kExitUsage;
    }

    QString notice;
    // On failure the notice is the text to show; it goes through PrintError, so control characters
    // from the server are written out.
    if (!SignInOnTerminal(account, &notice)) {
        PrintError(notice);
        return kExitFailure;
    }
    std::printf("Signed in as %s (customer ID %s)\n", account.accountName.toUtf8().constData(),
                account.customerId.toUtf8().constData());
    // Flushed so the success line appears before any stderr warning that follows on the same
    // terminal.
    std::fflush(stdout);
    // The sign-in still succeeded and exits 0; only the password lives in memory for this run, so
    // the next connect asks again.
    if (ProcessSecretVault().UsingMemory()) {
        std::fputs(
            "quillnet-cli: the password was not stored (see the warning above; a headless or SSH "
            "session has no keyring). The customer ID and user name are kept; the next connect "
            "asks for the password again, or give it with --password-stdin (for example from a "
            "file only you can read: quillnet-cli connect --password-stdin < FILE).\n",
            stderr);
    }
    return kExitSuccess;
}
