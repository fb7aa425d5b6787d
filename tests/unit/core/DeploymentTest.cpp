/*
 * Checks the deployment-file parser and loader. ParseDeployment reads a [Deployment] section into
 * a DeploymentConfig, records the path it was given, and on any failure returns false with an
 * error naming the file and then the key or line at fault. kGood follows the documented example,
 * padded values and trailing ';' comments included, and kIpsecDefaults adds the optional IPsec
 * defaults. LoadDeployment takes its path from QUILLNET_DEPLOYMENT, and SetDeployment stores a
 * config that Deployment() later returns.
 */
#include "CoreTestSupport.h"

#include "core/Deployment.h"

#include <cstdlib>

namespace {

// The padding and '; ...' tails must be stripped: Dialer has to read as networkmanager and
// UpdatePublicKey as empty.
const QByteArray kGood =
    "[Deployment]\n"
    "DiscoveryUrl=http://discovery-1.example/api/mobile/v1/orchinfo\n"
    "DiscoveryBackupUrl=https://discovery-2.example:8443/api/mobile/v1/orchinfo\n"
    "FixedHost1=203.0.113.10\n"
    "FixedHost2=203.0.113.11\n"
    "Dialer=networkmanager          ; or: simulated\n"
    "Model=windows                  ; told to the orchestrator\n"
    "UpdatePublicKey=               ; empty = never install updates\n"
    "PrivacyPolicyUrl=http://www.example/privacy/policy.html\n";

// Kept apart from kGood so that tests can parse the file both with and without these keys.
const QByteArray kIpsecDefaults =
    "DefaultIpsecName=kolm\n"
    "DefaultIpsecPassword=kolm\n"
    "DefaultPsk=mantuvelor\n";

TEST(DeploymentTest, ReadsTheDocumentedExample) {
    DeploymentConfig config;
    QString error;
    ASSERT_TRUE(ParseDeployment(kGood + kIpsecDefaults, "/x/deployment.conf", &config, &error))
        << error.toStdString();
    EXPECT_EQ(config.discoveryUrl, "http://discovery-1.example/api/mobile/v1/orchinfo");
    EXPECT_EQ(config.discoveryBackupUrl, "https://discovery-2.example:8443/api/mobile/v1/orchinfo");
    EXPECT_EQ(config.fixedHost1, "203.0.113.10");
    EXPECT_EQ(config.fixedHost2, "203.0.113.11");
    EXPECT_EQ(config.dialer, "networkmanager");
    EXPECT_EQ(config.model, "windows");
    EXPECT_EQ(config.updatePublicKey, "");
    EXPECT_EQ(config.privacyPolicyUrl, "http://www.example/privacy/policy.html");
    EXPECT_EQ(config.defaultIpsecName, "kolm");
    EXPECT_EQ(config.defaultPsk, "mantuvelor");
    EXPECT_EQ(config.path, "/x/deployment.conf");
}

TEST(DeploymentTest, IpsecDefaultsComeOnlyFromTheFile) {
    DeploymentConfig config;
    QString error;
    ASSERT_TRUE(ParseDeployment(kGood, "/x/deployment.conf", &config, &error))
        << error.toStdString();
    // No built-in fallback fills these when the file leaves them out.
    EXPECT_TRUE(config.defaultIpsecName.isEmpty());
    EXPECT_TRUE(config.defaultIpsecPassword.isEmpty());
    EXPECT_TRUE(config.defaultPsk.isEmpty());
}

TEST(DeploymentTest, BadFilesNameTheFileAndTheKey) {
    struct Case {
        QByteArray text;
        const char* mentions;
    };
    // Drops every line that starts with key; "DiscoveryUrl" does not catch the DiscoveryBackupUrl
    // line, since that line does not start with it.
    auto without = [](const char* key) {
        QByteArray text;
        for (const QByteArray& line : kGood.split('\n')) {
            if (!line.startsWith(key)) {
                text += line + '\n';
            }
        }
        return text;
    };
    const Case cases[] = {
        {without("DiscoveryUrl"), "key DiscoveryUrl is missing"},
        {without("FixedHost2"), "key FixedHost2 is missing"},
        {without("Dialer"), "key Dialer is missing"},
        {kGood + "", "ok"},
        {QByteArray(kGood).replace("networkmanager", "rasdial"), "key Dialer"},
        {QByteArray(kGood).replace("203.0.113.10", "203.0.113"), "key FixedHost1"},
        {QByteArray(kGood).replace("203.0.113.11", "host.example"), "key FixedHost2"},
        {QByteArray(kGood).replace("http://discovery-1", "ftp://discovery-1"), "key DiscoveryUrl"},
        {QByteArray(kGood).replace("UpdatePublicKey=", "UpdatePublicKey=bm90IGEga2V5"),
         "key UpdatePublicKey"},
        {kGood + "FixedHost1=198.51.100.1\n", "key FixedHost1 is given twice"},
        {kGood + "no equals sign\n", "line 10"},
        {QByteArray(kGood).replace("[Deployment]", "[Other]"), "no [Deployment] section"},
        {QByteArray(), "no [Deployment] section"},
        {kGood + "DefaultPsk=abc\tdef\n", "key DefaultPsk holds a control character"},
        {kGood + "DefaultIpsecPassword=pw\x01\n",
         "key DefaultIpsecPassword holds a control character"},
        {kGood + "DefaultIpsecName=kolm\x7f\n", "key DefaultIpsecName holds a control character"},
    };
    for (const Case& c : cases) {
        DeploymentConfig config;
        QString error;
        const bool ok = ParseDeployment(c.text, "/etc/q.conf", &config, &error);
        // The "ok" text marks the control case, which has no error to inspect.
        if (QByteArray(c.mentions) == "ok") {
            EXPECT_TRUE(ok) << error.toStdString();
            continue;
        }
        EXPECT_FALSE(ok) << c.mentions;
        EXPECT_TRUE(error.startsWith("Deployment file /etc/q.conf: ")) << error.toStdString();
        EXPECT_TRUE(error.contains(c.mentions)) << error.toStdString();
        EXPECT_TRUE(config.discoveryUrl.isEmpty());  // nothing half-filled
    }
}

TEST(DeploymentTest, OptionalValuesAndAKey) {
    // 32 bytes of 0x07 in base64: a raw key of Ed25519 size is accepted as it stands.
    const QByteArray key = QByteArray(32, '\x07').toBase64();
    QByteArray text = QByteArray(kGood).replace("UpdatePublicKey=", "UpdatePublicKey=" + key);
    text.replace("Dialer=networkmanager", "Dialer=simulated");
    text += "DefaultPsk=other\n";
    // With the Model line removed, model still reads as windows, so that key has a default.
    text.replace("Model=windows                  ; told to the orchestrator\n", "");
    DeploymentConfig config;
    QString error;
    ASSERT_TRUE(ParseDeployment(text, "f", &config, &error)) << error.toStdString();
    EXPECT_EQ(config.updatePublicKey, QString::fromLatin1(key));
    EXPECT_EQ(config.dialer, "simulated");
    EXPECT_EQ(config.defaultPsk, "other");
    EXPECT_EQ(config.model, "windows");
}

// The key as openssl writes it (`openssl pkey -pubout -outform DER | base64`) is accepted and
// read as the same 32 bytes; another DER object of that size is not.
TEST(DeploymentTest, AnSpkiKeyIsAccepted) {
    const QByteArray raw(32, '\x07');
    // The 12-byte prefix followed by the 32 raw bytes forms a 44-byte DER object; the decoder must
    // hand back only the trailing 32.
    const QByteArray spki = QByteArray::fromHex("302a300506032b6570032100") + raw;
    QByteArray text =
        QByteArray(kGood).replace("UpdatePublicKey=", "UpdatePublicKey=" + spki.toBase64());
    DeploymentConfig config;
    QString error;
    ASSERT_TRUE(ParseDeployment(text, "f", &config, &error)) << error.toStdString();
    EXPECT_EQ(DecodeEd25519PublicKey(config.updatePublicKey), raw);
    // The bare base64 of the raw key yields the same bytes, so both forms are accepted.
    EXPECT_EQ(DecodeEd25519PublicKey(QString::fromLatin1(raw.toBase64())), raw);
    QByteArray other = spki;
    other[9] = 0x71;  // an X448-like object identifier
    // The result converts to false for the altered identifier, and ParseDeployment then rejects
    // the whole file.
    EXPECT_FALSE(DecodeEd25519PublicKey(QString::fromLatin1(other.toBase64())));
    text = QByteArray(kGood).replace("UpdatePublicKey=", "UpdatePublicKey=" + other.toBase64());
    EXPECT_FALSE(ParseDeployment(text, "f", &config, &error));
}

TEST(DeploymentTest, LoadsTheFileNamedByTheEnvironment) {
    QTemporaryDir dir;
    const QString path = dir.filePath("deployment.conf");
    WriteFile(path, kGood);
    // The overwrite flag of 1 replaces any earlier value; the variable is removed below so it does
    // not outlast this test.
    setenv("QUILLNET_DEPLOYMENT", QFile::encodeName(path).constData(), 1);
    DeploymentConfig config;
    QString error;
    EXPECT_TRUE(LoadDeployment(&config, &error)) << error.toStdString();
    EXPECT_EQ(config.path, path);

    setenv("QUILLNET_DEPLOYMENT", QFile::encodeName(dir.filePath("missing.conf")).constData(), 1);
    EXPECT_FALSE(LoadDeployment(&config, &error));
    EXPECT_TRUE(error.contains("missing.conf")) << error.toStdString();
    unsetenv("QUILLNET_DEPLOYMENT");

    // Deployment().path still equals the first file, so the failed load above left config as it
    // was.
    SetDeployment(config);
    EXPECT_EQ(Deployment().path, path);
}

}  // namespace
