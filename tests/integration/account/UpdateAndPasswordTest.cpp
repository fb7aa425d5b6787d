// Password change and the update check with its verified install, against the real simulator.
#include <QFile>
#include <QProcess>

#include "AccountEnvironment.h"
#include "account/PasswordChange.h"
#include "account/UpdateInstaller.h"
#include "account/UpgradeCheck.h"
#include "core/Deployment.h"
#include "core/Settings.h"

namespace {

// Records what it is asked to start (and the installer file handed to it, as it is then) and
// reports each as started at once.
class CRecordingLauncher : public IInstallerLauncher {
public:
    void Start(const QString& program, const QStringList& arguments, Done done) override {
        calls.append(QStringList{program} + arguments);
        QFile file(arguments.value(0));
        // Reads the installer at the moment of launch, so a test sees the bytes actually handed
        // over rather than what the file later becomes; an unreadable file gives an empty array,
        // which can never equal kInstaller.
        installer = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // Reports success at once, so any other outcome the install reports comes from its own
        // checks and not from the launcher.
        done(LaunchOutcome::Started);
    }
    QList<QStringList> calls;
    QByteArray installer;
};

InstallResult Install(IInstallerLauncher& launcher) {
    // The default outcome and text show up only if no report arrives before InstallUpdate returns.
    // The callback captures result by reference and result is returned right away, so only a
    // report made during the call counts.
    InstallResult result{InstallOutcome::NotStarted, QStringLiteral("no report")};
    InstallUpdate(InstallerPath(), InstallerSignaturePath(), Deployment().updatePublicKey, launcher,
                  [&result](const InstallResult& r) { result = r; });
    return result;
}

// An Ed25519 key pair made by the openssl command: the PEM file and the base64 public key.
struct TestKey {
    QString pem;
    QString publicKey;
    QString spki;  // `openssl pkey -pubout -outform DER | base64`
};

TestKey MakeKey(const QTemporaryDir& dir, const QString& name) {
    // Both key strings start empty and stay empty if openssl fails, which the tests catch with
    // ASSERT_FALSE on isEmpty.
    TestKey key{dir.filePath(name + ".pem"), {}, {}};
    QProcess openssl;
    // One QProcess is reused for both commands, so the second start must wait until the first has
    // finished writing the PEM file.
    openssl.start("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key.pem});
    openssl.waitForFinished(30000);
    openssl.start("openssl", {"pkey", "-in", key.pem, "-pubout", "-outform", "DER"});
    openssl.waitForFinished(30000);
    const QByteArray der = openssl.readAllStandardOutput();
    // An Ed25519 SubjectPublicKeyInfo in DER is 44 bytes: a 12-byte header followed by the 32-byte
    // key. Any other size leaves both fields empty.
    if (der.size() == 44) {
        // The raw key is the last 32 bytes; the SPKI form keeps the whole 44-byte structure.
        key.publicKey = QString::fromLatin1(der.right(32).toBase64());
        key.spki = QString::fromLatin1(der.toBase64());
    }
    return key;
}

const QByteArray kInstaller = "#!/bin/sh\necho installing\n";

// Adds the installer name, content, signing key and signature flag to the given answer and puts it
// under "upgrade". The answers list sets replies for single paths, such as a 404 for the signature
// file.
Json UpgradeScenario(const TestKey& key, Json answer, bool badSignature = false,
                     Json answers = Json::array()) {
    Json upgrade = std::move(answer);
    upgrade["installerName"] = "quillnet-setup";
    upgrade["installerText"] = kInstaller.toStdString();
    upgrade["signingKey"] = key.pem.toStdString();
    upgrade["badSignature"] = badSignature;
    return Json{{"upgrade", upgrade}, {"answers", answers}};
}

std::vector<std::string> Paths(const std::vector<Json>& requests) {
    std::vector<std::string> paths;
    for (const Json& r : requests) {
        paths.push_back(r.value("path", std::string()));
    }
    return paths;
}

// Every case downloads the same installer; the cases differ only in signature, key or tampering,
// and only an untouched file verified with the matching key may start.
TEST_F(AccountTest, NewerVersionIsDownloadedAndOnlyAVerifiedInstallerStarts) {
    const TestKey key = MakeKey(m_dir, "signing");
    const TestKey other = MakeKey(m_dir, "other");
    ASSERT_FALSE(key.publicKey.isEmpty());
    ASSERT_FALSE(other.publicKey.isEmpty());
    const struct {
        const char* what;
        bool badSignature;
        Json answers;
        QString updateKey;
        std::function<void()> spoil;
        InstallOutcome expected;
    } cases[] = {
        {"good", false, Json::array(), key.publicKey, [] {}, InstallOutcome::Started},
        {"bad signature", true, Json::array(), key.publicKey, [] {}, InstallOutcome::BadSignature},
        {"wrong key", false, Json::array(), other.publicKey, [] {}, InstallOutcome::BadSignature},
        {"missing signature", false,
         Json::array({{{"path", "/downloads/quillnet-setup.sig"}, {"status", 404}, {"body", ""}}}),
         key.publicKey, [] {}, InstallOutcome::MissingSignature},
        {"flipped byte", false, Json::array(), key.publicKey,
         [] {
             QFile file(InstallerPath());
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             QByteArray bytes = file.readAll();
             // XOR with 0x20 flips one bit of the fourth byte ('b' becomes 'B'), so the length
             // stays the same and only the signature check can notice the change.
             bytes[3] = bytes[3] ^ 0x20;
             file.seek(0);
             // The write covers the same length from offset 0, so the file keeps its size.
             file.write(bytes);
         },
         InstallOutcome::BadSignature},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets its own simulator (orch0, orch1, ...), so no requests or downloads carry
        // over between cases.
        COrchsim sim(m_dir, QString("orch%1").arg(index++),
                     UpgradeScenario(key,
                                     {{"version", "1.2.4"},
                                      {"minVersion", "1.2.4"},
                                      {"releaseNote", "a\\nb"},
                                      {"checkingPeriod", 10},
                                      {"ignore", false}},
                                     c.badSignature, c.answers));
        ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
        // The update key comes from the case, so "wrong key" verifies a correctly signed file
        // against another pair's public key.
        UseDeployment(sim.Url() + "/d", sim.Url() + "/d", c.updateKey);
        const UpgradeCheckRequest request{sim.Url() + "/api/mobile/v2/auth", "1.2.3", "1001"};
        const auto messages =
            Collect([&](const MessageSink& send) { UpgradeCheckThread(request, send); });
        ASSERT_EQ(messages.size(), 1u) << c.what;
        ASSERT_TRUE(messages[0].upgrade);
        const UpgradeInfo& info = *messages[0].upgrade;
        EXPECT_TRUE(info.newer);
        // Forced because minVersion 1.2.4 is above the running 1.2.3.
        EXPECT_TRUE(info.forced);
        // The scenario sends a checkingPeriod of 10, but the reported period is expected to be 30.
        EXPECT_EQ(info.checkPeriod, 30);
        // The JSON holds a literal backslash followed by n, and the client is expected to turn
        // that into CRLF.
        EXPECT_EQ(info.releaseNote, "a\r\nb");
        EXPECT_EQ(info.downloadUrl, sim.Url() + "/downloads/quillnet-setup");

        const auto requests = sim.Requests();
        ASSERT_GE(requests.size(), 1u);
        // The query is built from the request's customer id and current version, with fixed type
        // and model values.
        EXPECT_EQ(requests[0]["query"],
                  "customerId=1001&type=QuillNET&model=windows&version=1.2.3");
        // The installer and its signature are fetched inside the check thread, in that order,
        // right after the upgrade query; a 404 on the signature still leaves the request recorded.
        EXPECT_EQ(Paths(requests),
                  (std::vector<std::string>{"/s/mobile/v1/upgrade", "/downloads/quillnet-setup",
                                            "/downloads/quillnet-setup.sig"}));
        QFile downloaded(InstallerPath());
        ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
        EXPECT_EQ(downloaded.readAll(), kInstaller);
        downloaded.close();

        // Runs after the download and before the install, so tampering hits the file on disk that
        // the install will verify.
        c.spoil();
        CRecordingLauncher launcher;
        const InstallResult result = Install(launcher);
        EXPECT_EQ(result.outcome, c.expected) << c.what << ": " << result.text.toStdString();
        if (c.expected == InstallOutcome::Started) {
            ASSERT_EQ(launcher.calls.size(), 1);
            EXPECT_EQ(launcher.calls[0][0], InstallHelperPath());
            EXPECT_EQ(launcher.installer, kInstaller);
        } else {
            EXPECT_TRUE(launcher.calls.isEmpty()) << c.what;
            // On every failure the reported text must also appear in the log, and the launcher is
            // never called.
            EXPECT_TRUE(LogText().contains(result.text)) << c.what;
        }
    }
}

TEST_F(AccountTest, InstallerBehindARedirectIsDownloadedAndVerified) {
    const TestKey key = MakeKey(m_dir, "signing");
    ASSERT_FALSE(key.publicKey.isEmpty());
    // Both the installer and its signature answer with 302 to the real download paths. The client
    // must follow each redirect and still verify the bytes it ends up with.
    const Json moved =
        Json::array({{{"path", "/moved/quillnet-setup"},
                      {"status", 302},
                      {"body", ""},
                      {"headers", {{"Location", "/downloads/quillnet-setup"}}}},
                     {{"path", "/moved/quillnet-setup.sig"},
                      {"status", 302},
                      {"body", ""},
                      {"headers", {{"Location", "/downloads/quillnet-setup.sig"}}}}});
    COrchsim sim(
        m_dir, "orch",
        UpgradeScenario(
            key, {{"version", "1.2.4"}, {"url", "{self}/moved/quillnet-setup"}, {"ignore", false}},
            false, moved));
    ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
    UseDeployment(sim.Url() + "/d", sim.Url() + "/d", key.publicKey);
    const UpgradeCheckRequest request{sim.Url() + "/api/mobile/v2/auth", "1.2.3", "1001"};
    const auto messages =
        Collect([&](const MessageSink& send) { UpgradeCheckThread(request, send); });
    ASSERT_EQ(messages.size(), 1u) << LogText().toStdString();
    // Five requests: each file costs two, the redirect and its target, and the installer is
    // fetched before the signature.
    EXPECT_EQ(Paths(sim.Requests()),
              (std::vector<std::string>{"/s/mobile/v1/upgrade", "/moved/quillnet-setup",
                                        "/downloads/quillnet-setup", "/moved/quillnet-setup.sig",
                                        "/downloads/quillnet-setup.sig"}));
    CRecordingLauncher launcher;
    const InstallResult result = Install(launcher);
    EXPECT_EQ(result.outcome, InstallOutcome::Started) << result.text.toStdString();
    ASSERT_EQ(launcher.calls.size(), 1);
    EXPECT_EQ(launcher.calls[0][0], InstallHelperPath());
    EXPECT_EQ(launcher.installer, kInstaller);
}

TEST_F(AccountTest, FailedInstallerDownloadNamesTheHttpStatus) {
    const TestKey key = MakeKey(m_dir, "signing");
    COrchsim sim(
        m_dir, "orch",
        UpgradeScenario(
            key, {{"version", "1.2.4"}, {"ignore", false}}, false,
            Json::array({{{"path", "/downloads/quillnet-setup"}, {"status", 404}, {"body", ""}}})));
    ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
    UseDeployment(sim.Url() + "/d", sim.Url() + "/d", key.publicKey);
    const UpgradeCheckRequest request{sim.Url() + "/api/mobile/v2/auth", "1.2.3", "1001"};
    const auto messages =
        Collect([&](const MessageSink& send) { UpgradeCheckThread(request, send); });
    // A failed installer download yields no upgrade message at all, not even one saying that no
    // newer version exists.
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(LogText().contains("Failed to download new version with HTTP status 404"));
    // The failure must be logged with the HTTP status and not in this other wording.
    EXPECT_FALSE(LogText().contains("HResult 194"));
}

// The deployment's key decides whether this client updates itself: without one nothing is asked,
// downloaded or offered (the system's package manager updates it), which is logged once; the key
// as the bare 32 bytes or as openssl writes it (SubjectPublicKeyInfo) both verify the installer.
TEST_F(AccountTest, UpdatesFollowTheDeploymentKey) {
    const TestKey key = MakeKey(m_dir, "signing");
    ASSERT_FALSE(key.spki.isEmpty());
    const struct {
        const char* what;
        QString updateKey;
        bool forced;
        size_t requests;
        size_t messages;
    } cases[] = {
        {"no key", QString(), false, 0, 0},
        {"no key, forced", QString(), true, 0, 0},
        {"raw key", key.publicKey, true, 3, 1},
        {"SPKI key", key.spki, false, 3, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        COrchsim sim(m_dir, QString("keyed%1").arg(index++),
                     UpgradeScenario(key, {{"version", "1.2.4"},
                                           {"minVersion", c.forced ? "1.2.4" : "1.0"},
                                           {"ignore", false}}));
        ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
        QString error;
        DeploymentConfig config;
        // Builds a deployment file from text so the key goes through ParseDeployment; an empty
        // UpdatePublicKey line stands for "no key".
        const QByteArray text =
            QStringLiteral("[Deployment]\nDiscoveryUrl=%1/d\nDiscoveryBackupUrl=%1/d\n"
                           "FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n"
                           "UpdatePublicKey=%2\n")
                .arg(sim.Url(), c.updateKey)
                .toUtf8();
        ASSERT_TRUE(ParseDeployment(text, "test", &config, &error)) << error.toStdString();
        SetDeployment(config);
        // Removed first so the existence check below reflects only this case's download.
        QFile::remove(InstallerPath());
        const UpgradeCheckRequest request{sim.Url() + "/api/mobile/v2/auth", "1.2.3", "1001"};
        const auto messages =
            Collect([&](const MessageSink& send) { UpgradeCheckThread(request, send); });
        // Three requests (check, installer, signature) with a key, and none without one; a forced
        // minVersion does not change this.
        EXPECT_EQ(sim.Requests().size(), c.requests);
        EXPECT_EQ(messages.size(), c.messages);
        EXPECT_EQ(QFile::exists(InstallerPath()), c.messages == 1);
        if (c.messages == 1) {
            // With a key, forced follows minVersion: "1.2.4" is above 1.2.3, while "1.0" is not.
            EXPECT_EQ(messages[0].upgrade->forced, c.forced);
            CRecordingLauncher launcher;
            // Both the raw key and the SPKI form must verify the same signed installer.
            EXPECT_EQ(Install(launcher).outcome, InstallOutcome::Started);
            EXPECT_EQ(launcher.calls.size(), 1);
        }
    }
    // Two keyless cases run, yet the line may be counted only once in the log.
    EXPECT_EQ(LogText().count("Updates are managed by the system's package manager"), 1);
}

TEST_F(AccountTest, UpdateCheckOutcomesWithoutDownload) {
    const TestKey key = MakeKey(m_dir, "signing");
    const struct {
        const char* what;
        QString authUrl;
        Json answer;
        size_t messages;
        size_t requests;
    } cases[] = {
        {"same version still re-arms the check",
         "/api/mobile/v2/auth",
         {{"version", "1.2.3"}, {"ignore", false}},
         1,
         1},
        {"fewer parts count as older",
         "/api/mobile/v2/auth",
         {{"version", "2.0"}, {"ignore", false}},
         1,
         1},
        {"no api in the service URL", "/auth", {{"version", "1.2.4"}, {"ignore", false}}, 0, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Here the simulator offers only version answers, so whether anything is downloaded
        // depends on the client's comparison.
        COrchsim sim(m_dir, QString("orch%1").arg(index++), UpgradeScenario(key, c.answer));
        ASSERT_TRUE(sim.Running());
        UseDeployment(sim.Url() + "/d", sim.Url() + "/d", key.publicKey);
        QFile::remove(InstallerPath());
        // The "/auth" case gives a service URL without "/api", from which no update URL can be
        // derived, so no request is made.
        const UpgradeCheckRequest request{sim.Url() + c.authUrl, "1.2.3", "1001"};
        const auto messages =
            Collect([&](const MessageSink& send) { UpgradeCheckThread(request, send); });
        EXPECT_EQ(messages.size(), c.messages) << c.what;
        if (!messages.empty()) {
            // Any message here must report no newer version, including "2.0" against the running
            // 1.2.3.
            EXPECT_FALSE(messages[0].upgrade->newer) << c.what;
        }
        EXPECT_EQ(sim.Requests().size(), c.requests) << c.what;
        // No case may leave an installer behind, even when a message is sent.
        EXPECT_FALSE(QFile::exists(InstallerPath())) << c.what;
    }
    // Only the "/auth" case can produce this line, since the other two reach the server.
    EXPECT_TRUE(LogText().contains("Unable to get url for update"));
}

TEST_F(AccountTest, PasswordChangeResults) {
    const struct {
        const char* what;
        Json answers;
        int code;
        std::optional<QString> text;
    } cases[] = {
        {"changed", Json::array(), 0, std::nullopt},
        {"refused with key",
         Json::array({{{"path", "/api/mobile/v1/setpassword"},
                       {"status", 400},
                       {"body", {{"code", 7}, {"i18nKey", "password.wrong"}}}}}),
         1, QString("password.wrong")},
        {"server error",
         Json::array({{{"path", "/api/mobile/v1/setpassword"}, {"status", 500}, {"body", ""}}}), 1,
         std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        COrchsim sim(m_dir, QString("orch%1").arg(index++),
                     Json{{"accounts", Json::array({{{"customerId", "1001"},
                                                     {"accountName", "bob smith"},
                                                     {"password", "old&pw1"}}})},
                          {"answers", c.answers}});
        ASSERT_TRUE(sim.Running());
        // The thread reads the user name, customer id and service URL from these settings, not
        // from its arguments.
        WriteProfileString(kSettingsSection, "Username", "bob smith");
        WriteProfileString(kSettingsSection, "CustomerId", "1001");
        WriteProfileString(kSettingsSection, "AuthUrl", sim.Url() + "/api/mobile/v2/auth");
        const auto messages = Collect([&](const MessageSink& send) {
            // The passwords carry a leading or trailing space and an ampersand, which test
            // trimming and encoding in the body.
            PasswordChangeThread({" old&pw1", "new pw22 "}, send);
        });
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].message, AccountMessage::WM_PASSWORD_CHANGE_RESULT);
        EXPECT_EQ(messages[0].code, c.code) << c.what;
        // Text is present only when the refusal carries an i18nKey; a 500 with an empty body gives
        // code 1 and no text.
        EXPECT_EQ(messages[0].text, c.text) << c.what;
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["path"], "/api/mobile/v1/setpassword");
        // Both passwords are trimmed, "&" becomes %26 and the space inside "bob smith" and "new
        // pw22" becomes %20.
        EXPECT_EQ(RecordedBody(requests[0]),
                  "customerId=1001&userName=bob%20smith&oldPassword=old%26pw1&"
                  "newPassword=new%20pw22");
        bool formType = false;
        // Headers are recorded as name and value pairs; any one matching form type is enough.
        for (const auto& header : requests[0]["headers"]) {
            formType |=
                header[0] == "Content-Type" && header[1] == "application/x-www-form-urlencoded";
        }
        EXPECT_TRUE(formType) << c.what;
    }
}

}  // namespace
