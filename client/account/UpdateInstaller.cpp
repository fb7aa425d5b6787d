#include "account/UpdateInstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/Log.h"

namespace {

constexpr int kKeySize = 32;
constexpr int kSignatureSize = 64;

// The DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw key follows it.
const QByteArray kSpkiPrefix = QByteArray::fromHex("302a300506032b6570032100");

std::optional<QByteArray> ReadWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

// Writes `data` to a new file in a new 0700 folder under `parent`. The path, or empty on failure.
QString StageCopy(const QString& parent, const QByteArray& data) {
    QByteArray folder = QFile::encodeName(parent + QStringLiteral("/update-XXXXXX"));
    if (mkdtemp(folder.data()) == nullptr) {
        return QString();
    }
    const QByteArray path = folder + "/setup";
    const int fd =
        open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    if (fd < 0) {
        return QString();
    }
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.constData() + written, data.size() - written);
        if (n <= 0) {
            close(fd);
            unlink(path.constData());
            return QString();
        }
        written += n;
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(path.constData());
        return QString();
    }
    return QFile::decodeName(path);
}

InstallResult Refuse(InstallOutcome outcome, const QString& why) {
    const QString text = QStringLiteral("The new version was not installed: %1").arg(why);
    WriteLogAndNotify(text);
    return InstallResult{outcome, text};
}

}  // namespace

bool CPkexecLauncher::Start(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(QStringLiteral("pkexec"), QStringList{program} + arguments);
}

std::optional<QByteArray> DecodeUpdateKey(const QString& base64) {
    const auto decoded = QByteArray::fromBase64Encoding(base64.trimmed().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    const QByteArray& key = decoded.decoded;
    if (key.size() == kKeySize) {
        return key;
    }
    if (key.size() == kSpkiPrefix.size() + kKeySize && key.startsWith(kSpkiPrefix)) {
        return key.mid(kSpkiPrefix.size());
    }
    return std::nullopt;
}

std::optional<QByteArray> DecodeSignature(const QByteArray& file) {
    if (file.size() == kSignatureSize) {
        return file;
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(file.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && decoded.decoded.size() == kSignatureSize) {
        return decoded.decoded;
    }
    return std::nullopt;
}

bool VerifyEd25519(const QByteArray& data, const QByteArray& signature, const QByteArray& rawKey) {
    if (rawKey.size() != kKeySize || signature.size() != kSignatureSize) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(rawKey.constData()),
                                    rawKey.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(
               context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
               signature.size(), reinterpret_cast<const unsigned char*>(data.constData()),
               data.size()) == 1;
}

InstallResult InstallUpdate(const QString& installerPath, const QString& signaturePath,
                            const QString& updateKey, IInstallerLauncher& launcher) {
    if (updateKey.trimmed().isEmpty()) {
        return Refuse(InstallOutcome::NoKey, QStringLiteral("no update key is configured"));
    }
    const std::optional<QByteArray> key = DecodeUpdateKey(updateKey);
    if (!key) {
        return Refuse(InstallOutcome::BadKey, QStringLiteral("the update key is not valid"));
    }
    const std::optional<QByteArray> installer = ReadWholeFile(installerPath);
    if (!installer) {
        return Refuse(InstallOutcome::MissingInstaller,
                      QStringLiteral("the downloaded installer is missing"));
    }
    const std::optional<QByteArray> signatureFile = ReadWholeFile(signaturePath);
    const std::optional<QByteArray> signature =
        signatureFile ? DecodeSignature(*signatureFile) : std::nullopt;
    if (!signature) {
        return Refuse(InstallOutcome::MissingSignature, QStringLiteral("its signature is missing"));
    }
    if (!VerifyEd25519(*installer, *signature, *key)) {
        return Refuse(InstallOutcome::BadSignature, QStringLiteral("its signature does not match"));
    }
    const QString staged = StageCopy(QFileInfo(installerPath).absolutePath(), *installer);
    if (staged.isEmpty()) {
        return Refuse(InstallOutcome::NotStaged,
                      QStringLiteral("the verified installer could not be written"));
    }
    if (!launcher.Start(staged, {QStringLiteral("/NORESTART")})) {
        WriteLogAndNotify(QStringLiteral("The new version could not be started"));
        return InstallResult{InstallOutcome::NotStarted,
                             QStringLiteral("The new version could not be started")};
    }
    WriteLogAndNotify(QStringLiteral("Started the verified installer ") + staged);
    return InstallResult{InstallOutcome::Started, QString()};
}
