// Installing a downloaded update only when its Ed25519 signature verifies.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "account/UpdateInstaller.h"

namespace {

// Records the calls and answers each at once with `outcome`.
class CRecordingLauncher : public IInstallerLauncher {
public:
    // Records the program followed by its arguments as one list, then calls done synchronously
    // with the configured outcome.
    void Start(const QString& program, const QStringList& arguments, Done done) override {
        calls.append(QStringList{program} + arguments);
        done(outcome);
    }
    QList<QStringList> calls;
    LaunchOutcome outcome = LaunchOutcome::Started;
};

// InstallUpdate's result, which the recording launcher makes known before it returns.
InstallResult Install(const QString& installer, const QString& signature, const QString& key,
                      IInstallerLauncher& launcher) {
    // Stays empty if InstallUpdate never calls back. The EXPECT flags that, and the NotStarted
    // fallback lets the caller's checks still run.
    std::optional<InstallResult> result;
    InstallUpdate(installer, signature, key, launcher,
                  [&result](const InstallResult& r) { result = r; });
    EXPECT_TRUE(result.has_value());
    return result.value_or(InstallResult{InstallOutcome::NotStarted, QStringLiteral("none")});
}

// Ed25519 key made with OpenSSL. The shared_ptr frees it with EVP_PKEY_free, so copies of a pair
// share one key.
struct KeyPair {
    std::shared_ptr<EVP_PKEY> key;
    QByteArray publicKey;  // raw 32 bytes

    static KeyPair Generate() {
        EVP_PKEY* raw = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &raw);
        KeyPair pair{std::shared_ptr<EVP_PKEY>(raw, &EVP_PKEY_free), QByteArray(32, '\0')};
        // In-out length: OpenSSL reads it as the buffer size and writes back how many bytes it
        // filled, 32 for Ed25519.
        size_t length = 32;
        EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                                    &length);
        return pair;
    }

    QByteArray Sign(const QByteArray& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
        // Ed25519 takes no separate digest, so the digest argument is null and signing is done in
        // one shot with EVP_DigestSign.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        QByteArray signature(64, '\0');
        size_t length = 64;
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.constData()), data.size());
        return signature;
    }
};

void WriteFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
}

class UpdateInstallerTest : public ::testing::Test {
protected:
    // Writes the payload and its raw 64-byte signature into the temporary folder. The loops below
    // call SetUp again to restore both files after a case removed or spoiled them.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_installer = m_dir.filePath("setup");
        m_signature = m_dir.filePath("setup.sig");
        WriteFile(m_installer, m_payload);
        WriteFile(m_signature, m_key.Sign(m_payload));
    }

    QString KeyText(const KeyPair& pair) const {
        return QString::fromLatin1(pair.publicKey.toBase64());
    }

    QTemporaryDir m_dir;
    KeyPair m_key = KeyPair::Generate();
    // A short shell script followed by 5000 'x' bytes, so byte 100, the one the flipped-byte case
    // changes, lies inside the payload.
    QByteArray m_payload = QByteArray("#!/bin/sh\necho installed\n") + QByteArray(5000, 'x');
    QString m_installer, m_signature;
    CRecordingLauncher m_launcher;
};

// What runs as root is the privileged install step, handed the download's paths: the user's
// files are never what pkexec starts.
TEST_F(UpdateInstallerTest, AVerifiedInstallerGoesToThePrivilegedInstallStep) {
    // The launcher must be handed the absolute helper path, then the installer, the signature and
    // "/NORESTART". No "update-*" staging folder may remain afterwards.
    const InstallResult result = Install(m_installer, m_signature, KeyText(m_key), m_launcher);
    ASSERT_EQ(result.outcome, InstallOutcome::Started) << result.text.toStdString();
    ASSERT_EQ(m_launcher.calls.size(), 1);
    EXPECT_EQ(m_launcher.calls[0],
              (QStringList{InstallHelperPath(), m_installer, m_signature, "/NORESTART"}));
    EXPECT_TRUE(QDir::isAbsolutePath(InstallHelperPath()));
    EXPECT_TRUE(QDir(m_dir.path()).entryList({"update-*"}, QDir::Dirs).isEmpty());
}

TEST_F(UpdateInstallerTest, AcceptedKeyAndSignatureForms) {
    // The key in its DER SubjectPublicKeyInfo form, the signature as base64 text.
    const QByteArray spki = QByteArray::fromHex("302a300506032b6570032100") + m_key.publicKey;
    // Base64 text with a trailing newline in place of the raw 64 bytes.
    WriteFile(m_signature, m_key.Sign(m_payload).toBase64() + "\n");
    const InstallResult result =
        Install(m_installer, m_signature, QString::fromLatin1(spki.toBase64()), m_launcher);
    EXPECT_EQ(result.outcome, InstallOutcome::Started) << result.text.toStdString();
}

// m_launcher.calls is never cleared inside this loop, so its emptiness check covers every earlier
// case as well. A 63-byte signature counts as missing rather than bad. A 31-byte key is BadKey,
// while an empty or blank one is NoKey.
TEST_F(UpdateInstallerTest, RefusalsLeaveTheLauncherUnused) {
    const KeyPair other = KeyPair::Generate();
    const struct {
        const char* what;
        std::function<void()> spoil;
        QString key;
        InstallOutcome expected;
    } cases[] = {
        {"flipped byte",
         [&] {
             QByteArray changed = m_payload;
             changed[100] = changed[100] ^ 0x01;
             WriteFile(m_installer, changed);
         },
         KeyText(m_key), InstallOutcome::BadSignature},
        {"wrong key", [] {}, KeyText(other), InstallOutcome::BadSignature},
        {"missing signature", [&] { QFile::remove(m_signature); }, KeyText(m_key),
         InstallOutcome::MissingSignature},
        {"truncated signature", [&] { WriteFile(m_signature, m_key.Sign(m_payload).left(63)); },
         KeyText(m_key), InstallOutcome::MissingSignature},
        {"empty key", [] {}, QString(), InstallOutcome::NoKey},
        {"blank key", [] {}, QString("  "), InstallOutcome::NoKey},
        {"malformed key", [] {}, QString("not*base64"), InstallOutcome::BadKey},
        {"short key", [] {}, QString::fromLatin1(QByteArray(31, 'k').toBase64()),
         InstallOutcome::BadKey},
        {"missing installer", [&] { QFile::remove(m_installer); }, KeyText(m_key),
         InstallOutcome::MissingInstaller},
    };
    for (const auto& c : cases) {
        // Rewrites both files before each spoil, since the previous case's refusal deleted them.
        SetUp();
        c.spoil();
        const InstallResult result = Install(m_installer, m_signature, c.key, m_launcher);
        EXPECT_EQ(result.outcome, c.expected) << c.what;
        EXPECT_FALSE(result.text.isEmpty()) << c.what;
        EXPECT_TRUE(m_launcher.calls.isEmpty()) << c.what;
        // A refused download is removed with its signature, and nothing was staged.
        EXPECT_FALSE(QFile::exists(m_installer)) << c.what;
        EXPECT_FALSE(QFile::exists(m_signature)) << c.what;
        EXPECT_TRUE(QDir(m_dir.path()).entryList({"update-*"}, QDir::Dirs).isEmpty()) << c.what;
    }
}

TEST_F(UpdateInstallerTest, StaleCopiesAreClearedAtStart) {
    // Two copies of earlier runs, the download and its signature; beside them a folder that a
    // link named like a copy points into, and the log.
    for (const char* copy : {"update-AbC123", "update-x9Y8z7"}) {
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QString(copy) + "/sub"));
        WriteFile(m_dir.filePath(QString(copy) + "/setup"), m_payload);
    }
    QTemporaryDir elsewhere;
    WriteFile(elsewhere.filePath("keep"), "kept");
    ASSERT_TRUE(QFile::link(elsewhere.path(), m_dir.filePath("update-link00")));
    WriteFile(m_dir.filePath("log"), "log lines");
    // Both copies are expected to go with their contents, along with the download and its
    // signature. The link named like a copy is kept, and the folder it points into keeps its file.
    ClearStagedInstallers(m_dir.path(), m_installer, m_signature);
    // QDir::System makes the listing include symlinks whose target is gone, so a link left behind
    // in any state is still seen here.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              (QStringList{"log", "update-link00"}));
    EXPECT_TRUE(QFile::exists(elsewhere.filePath("keep")));
}

TEST_F(UpdateInstallerTest, AnInstallerThatDidNotStartIsReported) {
    const struct {
        LaunchOutcome launch;
        InstallOutcome expected;
        const char* text;
    } cases[] = {
        {LaunchOutcome::Dismissed, InstallOutcome::Dismissed,
         "The new version was not installed: authorisation refused"},
        {LaunchOutcome::NotAuthorised, InstallOutcome::NotAuthorised,
         "The new version was not installed: no authorisation"},
        {LaunchOutcome::NotLaunched, InstallOutcome::NotStarted,
         "The new version was not installed: it could not start"},
        {LaunchOutcome::Refused, InstallOutcome::BadSignature,
         "The new version was not installed: the copy made to run as root failed the check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each case, so every launcher outcome must come from exactly one Start call.
        m_launcher.calls.clear();
        m_launcher.outcome = c.launch;
        const InstallResult result = Install(m_installer, m_signature, KeyText(m_key), m_launcher);
        EXPECT_EQ(result.outcome, c.expected);
        EXPECT_EQ(result.text, QString::fromUtf8(c.text));
        EXPECT_EQ(m_launcher.calls.size(), 1);
        // Without an authorisation the verified download stays for another try; one the
        // install step refused is removed.
        const bool kept = c.launch != LaunchOutcome::Refused;
        EXPECT_EQ(QFile::exists(m_installer), kept);
        EXPECT_EQ(QFile::exists(m_signature), kept);
        if (!kept) {
            // A refused launch deleted the download and its signature, so they are rewritten for
            // the next case.
            SetUp();
        }
    }
}

}  // namespace
