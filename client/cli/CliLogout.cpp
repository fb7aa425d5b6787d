// quillnet-cli logout: empties the stored password, as the client's sign-out does.
#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "core/Log.h"
#include "core/Settings.h"

// Printed by logout --help; logout accepts no options other than -h and --help.
const char* const kLogoutHelp =
    "Usage: quillnet-cli logout\n"
    "\n"
    "Empties the stored password, as the window's sign-out does; the customer ID and user\n"
    "name stay. A running connection is not touched (see quillnet-cli disconnect).\n"
    "\n"
    "  -h, --help    print this help\n"
    "\n"
    "Exit status: 0 done, 2 bad arguments.\n";

// Parses with no known options, so any argument other than -h or --help is rejected with 2. False
// is passed to UseSecretStore, so a Secret Service warning reaches only the log. Only the password
// key is written, with an empty value; the customer ID and user name are left. Once the arguments
// parse, the exit status is 0.
int RunLogout(const QStringList& arguments) {
    QString error;
    const std::optional<CliOptions> options = ParseCliOptions(arguments, {}, {}, error);
    if (!options) {
        PrintError(QStringLiteral("logout: %1 (see quillnet-cli logout --help)").arg(error));
        return kExitUsage;
    }
    if (options->help) {
        PrintHelp(kLogoutHelp);
        return kExitSuccess;
    }
    InitLog();
    UseSecretStore(false);
    WriteProfileString(kSettingsSection, SettingKey::kPassword, QString());
    WriteLog(QStringLiteral("Signed out: the stored password was emptied"));
    return kExitSuccess;
}
