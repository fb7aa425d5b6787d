// quillnet-cli logout: empties the stored password, as the client's sign-out does.
#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "core/Log.h"
#include "core/Settings.h"

int RunLogout(const QStringList& arguments) {
    if (!arguments.isEmpty()) {
        PrintError(QStringLiteral("logout: unknown argument: %1").arg(arguments.first()));
        return kExitUsage;
    }
    InitLog();
    WriteProfileString(kSettingsSection, QStringLiteral("Password"), QString());
    WriteLog(QStringLiteral("Signed out: the stored password was emptied"));
    return kExitSuccess;
}
