/*
 * Reads, checks and holds the deployment settings. ParseDeployment collects the [Deployment]
 * entries into a map, then walks kKeys in order, checking each present value with CheckValue and
 * storing it through that key's member pointer. LoadDeployment feeds it the file named by
 * DeploymentFilePath. Deployment and SetDeployment share one process-wide config under g_mutex;
 * the first Deployment call fills it unless SetDeployment came earlier.
 */
#include "core/Deployment.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QUrl>

#include <cstdlib>
#include <mutex>

#include "core/RegularFile.h"

std::optional<QByteArray> DecodeEd25519PublicKey(const QString& base64) {
    constexpr qsizetype kKeySize = 32;
    // The DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw key follows it.
    static const QByteArray kSpkiPrefix = QByteArray::fromHex("302a300506032b6570032100");
    // The text is trimmed first, and any character outside the base64 alphabet makes decoding fail
    // instead of being skipped, so a key with stray characters is refused rather than decoded to a
    // shorter byte string.
    const auto decoded = QByteArray::fromBase64Encoding(base64.trimmed().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    const QByteArray& key = decoded.decoded;
    if (key.size() == kKeySize) {
        return key;
    }
    // Apart from a bare 32-byte key, only the SPKI prefix followed by exactly 32 bytes is
    // accepted. The prefix is cut off, so both forms give the same raw key.
    if (key.size() == kSpkiPrefix.size() + kKeySize && key.startsWith(kSpkiPrefix)) {
        return key.mid(kSpkiPrefix.size());
    }
    return std::nullopt;
}

namespace {

// Size limit in bytes that LoadDeployment hands to ReadRegularFile for the deployment file.
constexpr qint64 kMaxDeploymentSize = 65536;

// One accepted key: its name in the file, the DeploymentConfig member that receives its value, and
// whether a file without it is refused. kKeys is checked in order, so the first missing or bad key
// in this order is the one reported.
struct Key {
    const char* name;
    QString DeploymentConfig::*field;
    bool required;
};

const Key kKeys[] = {
    {"DiscoveryUrl", &DeploymentConfig::discoveryUrl, true},
    {"DiscoveryBackupUrl", &DeploymentConfig::discoveryBackupUrl, true},
    {"FixedHost1", &DeploymentConfig::fixedHost1, true},
    {"FixedHost2", &DeploymentConfig::fixedHost2, true},
    {"Dialer", &DeploymentConfig::dialer, true},
    {"Model", &DeploymentConfig::model, false},
    {"UpdatePublicKey", &DeploymentConfig::updatePublicKey, false},
    {"PrivacyPolicyUrl", &DeploymentConfig::privacyPolicyUrl, false},
    {"DefaultIpsecName", &DeploymentConfig::defaultIpsecName, false},
    {"DefaultIpsecPassword", &DeploymentConfig::defaultIpsecPassword, false},
    {"DefaultPsk", &DeploymentConfig::defaultPsk, false},
};

bool IsHttpUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// Checks one value; an empty message means it is fine.
QString CheckValue(const QString& key, const QString& value) {
    // PrivacyPolicyUrl is checked only when it is non-empty, so "PrivacyPolicyUrl=" leaves it
    // unset; the two discovery URLs must always parse.
    if (key == QLatin1String("DiscoveryUrl") || key == QLatin1String("DiscoveryBackupUrl") ||
        (key == QLatin1String("PrivacyPolicyUrl") && !value.isEmpty())) {
        return IsHttpUrl(value) ? QString() : QStringLiteral("is not an http or https URL");
    }
    if (key == QLatin1String("FixedHost1") || key == QLatin1String("FixedHost2")) {
        return IsDottedIpv4(value) ? QString() : QStringLiteral("is not a dotted IPv4 address");
    }
    if (key == QLatin1String("Dialer")) {
        return value == QLatin1String("networkmanager") || value == QLatin1String("simulated")
                   ? QString()
                   : QStringLiteral("must be networkmanager or simulated");
    }
    if (key == QLatin1String("UpdatePublicKey") && !value.isEmpty()) {
        return DecodeEd25519PublicKey(value)
                   ? QString()
                   : QStringLiteral(
                         "is not a base64 Ed25519 public key (32 bytes, or its DER "
                         "SubjectPublicKeyInfo)");
    }
    // An explicit empty Model is refused; only an absent Model gets the default after parsing.
    if (key == QLatin1String("Model") && value.isEmpty()) {
        return QStringLiteral("is empty");
    }
    // Applies to the three Default* keys in kKeys; for example, a value holding a tab or an escape
    // character is refused.
    if (key.startsWith(QLatin1String("Default"))) {
        // The IPsec fall-backs end up in configuration files of the tunnel's helpers.
        for (const QChar c : value) {
            if (c.category() == QChar::Other_Control) {
                return QStringLiteral("holds a control character");
            }
        }
    }
    return QString();
}

QString StripComment(const QString& value) {
    for (qsizetype i = 1; i < value.size(); ++i) {
        if (value.at(i) == u';' && value.at(i - 1).isSpace()) {
            return value.left(i).trimmed();
        }
    }
    return value.startsWith(u';') ? QString() : value.trimmed();
}

// Shared by Deployment and SetDeployment; g_set records that the config is settled, either by a
// load attempt or by SetDeployment.
std::mutex g_mutex;
bool g_set = false;
DeploymentConfig g_config;

}  // namespace

QString DeploymentFilePath() {
    // A QUILLNET_DEPLOYMENT that is set but empty counts as unset.
    const char* env = std::getenv("QUILLNET_DEPLOYMENT");
    if (env && *env) {
        return QString::fromLocal8Bit(env);
    }
    return QStringLiteral("/etc/quillnet/deployment.conf");
}

bool ParseDeployment(const QByteArray& text, const QString& path, DeploymentConfig* out,
                     QString* error) {
    auto fail = [&](const QString& message) {
        if (error) {
            *error = QStringLiteral("Deployment file %1: %2").arg(path, message);
        }
        return false;
    };
    QMap<QString, QString> values;
    bool inSection = false;
    bool sawSection = false;
    int number = 0;
    for (QByteArray raw : text.split('\n')) {
        ++number;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) {
            continue;
        }
        // Only the exact header "[Deployment]" opens the section, and any other header closes it.
        // A second [Deployment] section adds to the same map, so a key repeated there is still a
        // duplicate.
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            inSection = line == QLatin1String("[Deployment]");
            sawSection = sawSection || inSection;
            continue;
        }
        // The key=value check comes before the section check, so a malformed line fails the file
        // even outside [Deployment]. A line starting with '=' (eq is 0) fails too.
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) {
            return fail(QStringLiteral("line %1 is not key=value").arg(number));
        }
        // Entries in other sections are skipped, and so are keys in [Deployment] that kKeys does
        // not list.
        if (!inSection) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        if (values.contains(key)) {
            return fail(QStringLiteral("key %1 is given twice").arg(key));
        }
        values.insert(key, StripComment(line.mid(eq + 1)));
    }
    if (!sawSection) {
        return fail(QStringLiteral("no [Deployment] section"));
    }
    DeploymentConfig config;
    for (const Key& key : kKeys) {
        const QString name = QLatin1String(key.name);
        const auto it = values.constFind(name);
        if (it == values.constEnd()) {
            if (key.required) {
                return fail(QStringLiteral("key %1 is missing").arg(name));
            }
            continue;
        }
        const QString problem = CheckValue(name, *it);
        if (!problem.isEmpty()) {
            return fail(QStringLiteral("key %1 %2").arg(name, problem));
        }
        config.*(key.field) = *it;
    }
    // This is reached only when Model was absent, since an empty Model that was given has already
    // failed.
    if (config.model.isEmpty()) {
        config.model = QStringLiteral("windows");
    }
    config.path = path;
    *out = config;
    return true;
}

bool LoadDeployment(DeploymentConfig* out, QString* error) {
    const QString path = DeploymentFilePath();
    QByteArray text;
    QString reason;
    switch (ReadRegularFile(AT_FDCWD, QFile::encodeName(path), kMaxDeploymentSize,
                            QStringLiteral("it"), &text, &reason)) {
        case FileRead::Loaded:
            return ParseDeployment(text, path, out, error);
        case FileRead::Missing:
            // A missing file gets its own wording; for Failed, the reader's reason is kept.
            reason = QStringLiteral("it does not exist");
            break;
        case FileRead::Failed:
            break;
    }
    if (error) {
        *error = QStringLiteral("Deployment file %1: cannot be read (%2)").arg(path, reason);
    }
    return false;
}

const DeploymentConfig& Deployment() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // If loading fails, g_config stays default-constructed, with every field empty (Model
    // included). g_set is still set, so later calls do not read the file again.
    if (!g_set) {
        DeploymentConfig loaded;
        if (LoadDeployment(&loaded, nullptr)) {
            g_config = loaded;
        }
        g_set = true;
    }
    return g_config;
}

// Replaces whatever Deployment loaded, and prevents any later load.
void SetDeployment(const DeploymentConfig& config) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_config = config;
    g_set = true;
}

bool IsDottedIpv4(const QString& text) {
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || part.isEmpty() || part.size() > 3 || value < 0 || value > 255 ||
            !part.at(0).isDigit()) {
            return false;
        }
    }
    return true;
}
