// quillnet-cli login --customer-id ID --user NAME --password-stdin [--accept-privacy-policy]
#include <cstdio>

#include "account/SignInNotice.h"
#include "cli/CliConsent.h"
#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"
#include "cli/TerminalInput.h"
#include "cli/TerminalSignIn.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/Settings.h"

namespace {

const QString kCustomerId = QStringLiteral("--customer-id");
const QString kUser = QStringLiteral("--user");
const QString kPasswordStdin = QStringLiteral("--password-stdin");

}  // namespace

int RunLogin(const QStringList& arguments) {
    QString error;
    const std::optional<CliOptions> options = ParseCliOptions(
        arguments, {kCustomerId, kUser}, {kPasswordStdin, kAcceptPrivacyPolicy}, error);
    if (!options) {
        PrintError(QStringLiteral("login: %1").arg(error));
        return kExitUsage;
    }
    if (!options->values.contains(kCustomerId) || !options->values.contains(kUser) ||
        !options->flags.contains(kPasswordStdin)) {
        // The password is never taken from the command line, where other users could read it.
        PrintError(QStringLiteral(
            "usage: quillnet-cli login --customer-id ID --user NAME --password-stdin "
            "[--accept-privacy-policy]"));
        return kExitUsage;
    }
    const std::optional<QString> password = ReadStdinLine();
    if (!password) {
        PrintError(QStringLiteral("login: no password on standard input"));
        return kExitUsage;
    }

    DeploymentConfig deployment;
    QString deploymentError;
    if (!LoadDeployment(&deployment, &deploymentError)) {
        PrintError(deploymentError);
        return kExitFailure;
    }
    SetDeployment(deployment);

    InitLog();
    if (!EnsurePrivacyConsent(options->flags.contains(kAcceptPrivacyPolicy))) {
        return kExitUsage;
    }
    SignInAccount account;
    account.customerId = options->values.value(kCustomerId).trimmed();
    account.accountName = options->values.value(kUser).trimmed();
    account.password = *password;
    if (const std::optional<QString> invalid =
            CheckSignInFields(account.customerId, account.accountName, account.password)) {
        PrintError(*invalid);
        return kExitFailure;
    }
    account.serviceUrl = GetProfileString(kSettingsSection, QStringLiteral("AuthUrl"), {});

    QString notice;
    if (!SignInOnTerminal(account, true, &notice)) {
        PrintError(notice);
        return kExitFailure;
    }
    std::printf("Signed in as %s (customer ID %s)\n", account.accountName.toUtf8().constData(),
                account.customerId.toUtf8().constData());
    return kExitSuccess;
}
