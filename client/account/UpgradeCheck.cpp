/*
 * Runs one update check on a worker thread. It derives the service base from the stored AuthUrl,
 * asks for the upgrade answer and parses it. For a newer version it downloads the installer and
 * then its detached signature into the data folder, then sends the result to the sink. Download
 * replaces a file only once the whole body is written. DownloadFailureLine names either a
 * transport or write code or an HTTP status. The signature is fetched only after the installer
 * succeeds, and any earlier signature is removed first so an old one never sits beside a new
 * installer.
 */
#include "account/UpgradeCheck.h"

#include <QFile>
#include <QSaveFile>

#include <mutex>

#include "account/ServiceUrl.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"

namespace {

// Reported when the downloaded file cannot be written (the platform's generic failure).
constexpr unsigned kWriteFailure = 0x80004005u;

// How a download ended: a transport code or kWriteFailure (hresult), or the HTTP status of a
// completed exchange.
struct DownloadResult {
    // Zero means the transport and the write succeeded; the status then decides.
    unsigned hresult = 0;
    // Starts at 200, so a result that is never filled in counts as Ok.
    int status = 200;
    bool Ok() const { return hresult == 0 && status == 200; }
};

// Fetches `url` into `path` (replaced only once the whole body is on disk).
DownloadResult Download(CHttpClient& http, const QString& url, const QString& path,
                        QFileDevice::Permissions permissions) {
    QByteArray body;
    DownloadResult done;
    const int result = http.GetFile(url, body, done.status);
    // A transport failure returns before the status is looked at, so DownloadFailureLine reports
    // the code rather than the status.
    if (result != 0) {
        done.hresult = static_cast<unsigned>(result);
        return done;
    }
    if (done.status != 200) {
        return done;
    }
    // QSaveFile writes to a temporary file and renames it on commit; if any step fails, the
    // earlier file at path stays as it was and kWriteFailure is reported.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() ||
        !file.setPermissions(permissions) || !file.commit()) {
        done.hresult = kWriteFailure;
    }
    return done;
}

// "<failed> with HResult <hex>" for a transport or write failure; an HTTP status is no HRESULT
// and is named as what it is.
QString DownloadFailureLine(const char* failed, const DownloadResult& done) {
    if (done.hresult != 0) {
        return QString::asprintf("%s with HResult %x", failed, done.hresult);
    }
    return QString::asprintf("%s with HTTP status %d", failed, done.status);
}

}  // namespace

std::optional<QString> UpgradeBaseUrl(const QString& authUrl) {
    const qsizetype api = authUrl.indexOf(QStringLiteral("api"), ServiceUrlPathStart(authUrl));
    if (api < 0) {
        return std::nullopt;
    }
    return authUrl.left(api > 0 ? api - 1 : 0);
}

QString UpgradeCheckUrl(const QString& base, const QString& customerId, const QString& model,
                        const QString& ownVersion) {
    // The four-argument arg fills every placeholder in one pass, so a "%1" inside a value is not
    // replaced again.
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
    // forced and newer are worked out separately, and neither implies the other here.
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
    // Without a key no installer can ever be verified, so none is fetched or offered: this
    // installation is updated by the system's package manager.
    if (Deployment().updatePublicKey.isEmpty()) {
        // Every check thread reaches this point, but the once_flag is static, so the line is
        // logged once per process.
        static std::once_flag told;
        std::call_once(told, [] {
            WriteLog(QStringLiteral("Updates are managed by the system's package manager: this "
                                    "deployment has no update key"));
        });
        return;
    }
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
    // A transport failure or any non-200 status sends nothing.
    if (result != 0 || status != 200) {
        WriteLog(QStringLiteral("Automatic update check failed"));
        return;
    }

    const UpgradeInfo info = ParseUpgradeAnswer(Utf8ToUnicode(answer), request.ownVersion);
    if (!info.downloadUrl.isEmpty()) {
        // A default result counts as Ok, so an answer that is not newer still sends
        // WM_UPGRADE_RESULT without downloading anything.
        DownloadResult installer;
        if (info.newer) {
            installer =
                Download(http, info.downloadUrl, InstallerPath(),
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            if (!installer.Ok()) {
                // A failed installer download leaves installer not Ok, so no result is sent.
                WriteLogAndNotify(DownloadFailureLine("Failed to download new version", installer));
            } else {
                // A missing signature is not a failed check: installing refuses it and says why.
                QFile::remove(InstallerSignaturePath());
                const DownloadResult signature = Download(
                    http, info.downloadUrl + QStringLiteral(".sig"), InstallerSignaturePath(),
                    QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                // This failure is only logged, not notified, and the result below is still sent.
                if (!signature.Ok()) {
                    WriteLog(DownloadFailureLine(
                        "Failed to download the signature of the new version", signature));
                }
            }
        }
        if (installer.Ok()) {
            send(WorkerMessage{AccountMessage::WM_UPGRADE_RESULT, 0, {}, info});
        }
    }
    // Logged for every parsed answer, including one with an empty URL.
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
