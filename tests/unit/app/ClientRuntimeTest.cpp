// The runtime both front ends assemble: the deployment's dialer (or a clear configuration error),
// the engine's workers over it, and the stored account as the sign-in reads it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "EngineTestSupport.h"
#include "FakeSecretStore.h"
#include "app/ClientRuntime.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "core/Settings.h"

namespace {

void EnsureApplication() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "client_runtime_tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives until the process ends
    }
}

// A dialer factory that knows only the names given, each answered by its own fake dialer, and
// records what it was asked for.
struct FakeDialers {
    QStringList known;
    QStringList asked;
    std::shared_ptr<FakeRemoteAccess> made;

    DialerFactory Factory() {
        return [this](const QString& name) -> std::shared_ptr<IRemoteAccess> {
            asked << name;
            if (!known.contains(name)) {
                return nullptr;
            }
            made = std::make_shared<FakeRemoteAccess>();
            return made;
        };
    }
};

QByteArray DeploymentText(const char* dialer) {
    return QByteArray(
               "[Deployment]\n"
               "DiscoveryUrl=https://discovery.example.test/\n"
               "DiscoveryBackupUrl=https://backup.example.test/\n"
               "FixedHost1=192.0.2.1\n"
               "FixedHost2=192.0.2.2\n"
               "Dialer=") +
           dialer + "\n";
}

class ClientRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        ASSERT_TRUE(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
        static QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        InitLog();
    }

    QString WriteDeployment(const char* dialer) {
        const QString path = m_dir.filePath("deployment.conf");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(DeploymentText(dialer));
        file.close();
        qputenv("QUILLNET_DEPLOYMENT", path.toUtf8());
        return path;
    }

    QTemporaryDir m_dir;
};

}  // namespace

// The dialer the deployment names is the one the engine's workers hang up with; a name the build
// does not have is a configuration error naming the file, the key and the name, and no engine
// is built with another dialer in its place.
TEST_F(ClientRuntimeTest, EngineWorkersUseTheDeploymentsDialerOrReportAnUnknownOne) {
    const struct {
        const char* dialer;
        bool known;
    } cases[] = {{"simulated", true}, {"networkmanager", true}, {"networkmanager", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dialer) + (c.known ? " (known)" : " (unknown)"));
        FakeDialers dialers;
        if (c.known) {
            dialers.known << QString::fromLatin1(c.dialer);
        }
        DeploymentConfig deployment;
        deployment.dialer = QString::fromLatin1(c.dialer);
        deployment.path = QStringLiteral("/etc/quillnet/deployment.conf");
        SignInSession session;
        session.authUrl = QStringLiteral("https://auth.example.test/");
        session.token = QStringLiteral("token-1");
        QString error;
        const std::shared_ptr<EngineWorkers> workers =
            MakeEngineWorkers(deployment, session, &error, dialers.Factory());
        EXPECT_EQ(dialers.asked, QStringList{QString::fromLatin1(c.dialer)});
        if (!c.known) {
            EXPECT_EQ(workers, nullptr);
            EXPECT_EQ(error, QStringLiteral("/etc/quillnet/deployment.conf: Dialer: unknown "
                                            "dialer \"%1\"")
                                 .arg(QString::fromLatin1(c.dialer)));
            continue;
        }
        ASSERT_NE(workers, nullptr);
        EXPECT_TRUE(error.isEmpty());
        Attempt attempt;
        attempt.connection.Set(42);
        workers->HangUp(attempt);
        ASSERT_TRUE(workers->WaitForPendingCalls(30000));
        ASSERT_NE(dialers.made, nullptr);
        EXPECT_EQ(dialers.made->hungUp, QList<uint64_t>{42});
    }
}

// Loading the deployment at start refuses a file naming a dialer there is none of and leaves the
// deployment in use as it was; a usable file becomes the one in use.
TEST_F(ClientRuntimeTest, LoadingTheDeploymentRefusesAnUnknownDialer) {
    SetDeployment(DeploymentConfig{});
    QString path = WriteDeployment("carrier-pigeon");
    QString error;
    EXPECT_FALSE(LoadClientDeployment(&error));
    EXPECT_TRUE(error.contains(path) && error.contains(QStringLiteral("Dialer")))
        << error.toStdString();
    EXPECT_TRUE(Deployment().path.isEmpty()) << "a refused file was put in use";

    path = WriteDeployment("simulated");
    error.clear();
    EXPECT_TRUE(LoadClientDeployment(&error)) << error.toStdString();
    EXPECT_EQ(Deployment().path, path);
    EXPECT_EQ(Deployment().dialer, QStringLiteral("simulated"));
}

// The stored account: its fields at once, the password from the keyring in the background, so
// a keyring that sits on its unlock prompt holds nobody; the answer comes on the caller's thread
// and never to a caller that has gone.
TEST_F(ClientRuntimeTest, StoredPasswordArrivesLaterOnTheCallersThread) {
    auto keyring = std::make_shared<FakeSecretStore::Shared>();
    keyring->values[QStringLiteral("Password")] = QStringLiteral("St0red pw");
    SetProcessSecretVault(std::make_unique<SecretVault>(std::make_unique<FakeSecretStore>(keyring),
                                                        [](const QString&) {}));
    WriteProfileString(kSettingsSection, SettingKey::kCustomerId, QStringLiteral("1001"));
    WriteProfileString(kSettingsSection, SettingKey::kUsername, QStringLiteral("carol"));
    WriteProfileString(kSettingsSection, SettingKey::kAuthUrl,
                       QStringLiteral("https://auth.example.test/"));

    const SignInAccount stored = ReadStoredAccount();
    EXPECT_EQ(stored.customerId, QStringLiteral("1001"));
    EXPECT_EQ(stored.accountName, QStringLiteral("carol"));
    EXPECT_EQ(stored.serviceUrl, QStringLiteral("https://auth.example.test/"));
    EXPECT_TRUE(stored.password.isEmpty()) << "the password is read apart";

    keyring->Hold();
    auto gone = std::make_unique<QObject>();
    bool goneAnswered = false;
    ReadStoredPassword(gone.get(), [&](const QString&) { goneAnswered = true; });
    QObject context;
    std::optional<QString> read;
    bool onCallersThread = false;
    QEventLoop loop;
    ReadStoredPassword(&context, [&](const QString& password) {
        read = password;
        onCallersThread = QThread::currentThread() == context.thread();
        loop.quit();
    });
    EXPECT_FALSE(read) << "the answer came while the keyring still held it";
    gone.reset();
    keyring->Release();
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);  // bound against a hang
    if (!read) {
        loop.exec();
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, QStringLiteral("St0red pw"));
    EXPECT_TRUE(onCallersThread);
    QCoreApplication::processEvents();
    EXPECT_FALSE(goneAnswered) << "a caller that had gone was answered";
}
