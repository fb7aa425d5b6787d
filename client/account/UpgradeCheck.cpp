#include "account/UpgradeCheck.h"

#include <QFile>
#include <QSaveFile>

#include "core/Deployment.h"
#include "core/Log.h"
#include "net/HttpClient.h"
#include "net/TextHelpers.h"

namespace {

// Reported when the downloaded file cannot be written (the platform's generic failure).
constexpr unsigned kWriteFailure = 0x80004005u;

// Fetches `url` into `path` (replaced only once the whole body is on disk). 0 on success, else
// the transport code, the HTTP status, or kWriteFailure.
unsigned Download(CHttpClient& http, const QString& url, const QString& path,
                  QFileDevice::Permissions permissions) {
    QByteArray body;
    int status = 0;
    const int result = http.Get(url, body, status);
    if (result != 0) {
        return static_cast<unsigned>(result);
    }
    if (status != 200) {
        return static_cast<unsigned>(status);
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() ||
        !file.setPermissions(permissions) || !file.commit()) {
        return kWriteFailure;
    }
    return 0;
}

}  // namespace

std::optional<QString> UpgradeBaseUrl(const QString& authUrl) {
    const qsizetype api = authUrl.indexOf(QStringLiteral("api"));
    if (api < 0) {
        return std::nullopt;
    }
    return authUrl.left(api > 0 ? api - 1 : 0);
}

QString UpgradeCheckUrl(const QString& base, const QString& customerId, const QString& model,
                        const QString& ownVersion) {
    return QStringLiteral("%1/s/mobile/v1/upgrade?customerId=%2&type=QuillNET&model=%3&version=%4")
        .arg(base, customerId, model, ownVersion);
}

UpgradeInfo ParseUpgradeAnswer(const QString& answer, const QString& ownVersion) {
    UpgradeInfo info;
    info.currentVersion = ownVersion;
    info.newVersion = GetJsonString(answer, QStringLiteral("version"), {});
    info.releaseNote = UnescapeText(GetJsonString(answer, QStringLiteral("releaseNote"), {}));
    info.checkPeriod = GetJsonInt(answer, QStringLiteral("checkingPeriod"), 600);
    if (info.checkPeriod < 30) {
        info.checkPeriod = 30;
    }
    info.downloadUrl = GetJsonString(answer, QStringLiteral("url"), {});
    info.ignore = GetJsonBool(answer, QStringLiteral("ignore"));
    const QString minVersion = GetJsonString(answer, QStringLiteral("minVersion"), {});
    info.forced = CompareVersions(ownVersion, minVersion) == -1;
    info.newer = CompareVersions(ownVersion, info.newVersion) == -1;
    return info;
}

QString InstallerPath() {
    return DataFolder() + QStringLiteral("/setup");
}

QString InstallerSignaturePath() {
    return InstallerPath() + QStringLiteral(".sig");
}

void UpgradeCheckThread(const UpgradeCheckRequest& request, const MessageSink& send) {
    const std::optional<QString> base = UpgradeBaseUrl(request.authUrl);
    if (!base) {
        WriteLog(QStringLiteral("Unable to get url for update"));
        return;
    }
    CHttpClient http;
    WriteLog(QStringLiteral("Check new version"));
    QByteArray answer;
    int status = 0;
    const QString url =
        UpgradeCheckUrl(*base, request.customerId, Deployment().model, request.ownVersion);
    const int result = http.Get(url, answer, status);
    if (result != 0 || status != 200) {
        WriteLog(QStringLiteral("Automatic update check failed"));
        return;
    }

    const UpgradeInfo info = ParseUpgradeAnswer(Utf8ToUnicode(answer), request.ownVersion);
    if (!info.downloadUrl.isEmpty()) {
        unsigned failure = 0;
        if (info.newer) {
            failure =
                Download(http, info.downloadUrl, InstallerPath(),
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            if (failure != 0) {
                WriteLogAndNotify(
                    QString::asprintf("Failed to download new version with HResult %x", failure));
            } else {
                // A missing signature is not a failed check: installing refuses it and says why.
                QFile::remove(InstallerSignaturePath());
                const unsigned signature = Download(
                    http, info.downloadUrl + QStringLiteral(".sig"), InstallerSignaturePath(),
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                if (signature != 0) {
                    WriteLog(QString::asprintf(
                        "Failed to download the signature of the new version with HResult %x",
                        signature));
                }
            }
        }
        if (failure == 0) {
            send(WorkerMessage{AccountMessage::WM_UPGRADE_RESULT, 0, {}, info});
        }
    }
    WriteLog(QString::asprintf(
        "Check for update completion. forceUpgrade: %d, showNewVersion %d, checkInterval %d "
        "download url: %s",
        info.forced ? 1 : 0, info.newer ? 1 : 0, info.checkPeriod,
        info.downloadUrl.toUtf8().constData()));
}

std::unique_ptr<CWorker> StartUpgradeCheck(UpgradeCheckRequest request, MessageSink sink) {
    return std::make_unique<CWorker>(
        [request = std::move(request)](const MessageSink& send) {
            UpgradeCheckThread(request, send);
        },
        std::move(sink));
}
