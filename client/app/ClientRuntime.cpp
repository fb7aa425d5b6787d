/*
 * Builds the client's runtime pieces from a deployment and a signed-in session, and reads back
 * what the last sign-in stored. The deployment is loaded and made the process's own before
 * anything else uses it. Engine workers combine three things: the dialer the factory returns for
 * the deployment's name, a fresh netlink interface table, and connect settings taken from the
 * session's auth URL and token. The account comes from the settings section. The password comes
 * from the secret vault, either at once or later on the context's thread.
 */
#include "app/ClientRuntime.h"

#include <QMetaObject>
#include <QPointer>

#include "core/SecretStore.h"
#include "core/Settings.h"
#include "engine/linux/NetlinkInterfaceTable.h"

namespace {

QString UnknownDialer(const DeploymentConfig& deployment) {
    return QStringLiteral("%1: Dialer: unknown dialer \"%2\"").arg(deployment.path, deployment.dialer);
}

}  // namespace

bool LoadClientDeployment(QString* error) {
    DeploymentConfig deployment;
    if (!LoadDeployment(&deployment, error)) {
        return false;
    }
    // Only reached after LoadDeployment succeeded, so a failed load leaves the current deployment
    // untouched.
    SetDeployment(deployment);
    return true;
}

std::shared_ptr<EngineWorkers> MakeEngineWorkers(const DeploymentConfig& deployment,
                                                 const SignInSession& session, QString* error,
                                                 const DialerFactory& dialers) {
    std::shared_ptr<IRemoteAccess> dialer = dialers(deployment.dialer);
    // An unknown name yields null here; no default dialer replaces it, and the caller gets null
    // with the message set.
    if (!dialer) {
        *error = UnknownDialer(deployment);
        return nullptr;
    }
    EngineWorkersConfig config;
    config.ras = std::move(dialer);
    config.interfaces = std::make_shared<NetlinkInterfaceTable>();
    config.connect = ConnectConfigFromDeployment(session.authUrl, session.token);
    return std::make_shared<EngineWorkers>(std::move(config));
}

SignInAccount ReadStoredAccount() {
    const QString section = QString::fromLatin1(kSettingsSection);
    SignInAccount account;
    account.customerId = GetProfileString(section, QString::fromLatin1(SettingKey::kCustomerId));
    account.accountName = GetProfileString(section, QString::fromLatin1(SettingKey::kUsername));
    account.serviceUrl = GetProfileString(section, QString::fromLatin1(SettingKey::kAuthUrl));
    return account;
}

void ReadStoredPassword(QObject* context, std::function<void(const QString&)> done) {
    const QString name = QString::fromLatin1(SettingKey::kPassword);
    std::optional<QString> known;
    // When the vault already knows the answer, `done` runs synchronously, before this function
    // returns.
    if (ProcessSecretVault().Known(name, &known)) {
        done(known.value_or(QString()));
        return;
    }
    // The guard is checked twice: once when the vault answers, and again when the queued call
    // runs, because `context` may be destroyed between posting and execution.
    QPointer<QObject> guard(context);
    ProcessSecretVault().GetLater(name, [guard, done = std::move(done)](std::optional<QString> read) {
        QObject* target = guard.data();
        if (target == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(
            target,
            [guard, done, password = read.value_or(QString())] {
                if (guard) {
                    done(password);
                }
            },
            Qt::QueuedConnection);
    });
}
