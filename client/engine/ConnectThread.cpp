/*
 * Runs one connection attempt from start to dial on whichever thread calls ConnectThread. It posts
 * the session request with the token header, reads the session values, optionally fetches the
 * route policy, polls the gateway until it reports ready, then hands the tunnel values to
 * MakeTunnel. Every result goes through one local sink. The sink drops results once the attempt's
 * cancel flag is set, and otherwise attaches the attempt's outcome together with its current
 * connection handle. The same cancel flag is shared with the HTTP client and with the pauses
 * between polls, so a cancel cuts short requests and waits alike.
 */
#include "engine/ConnectThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/Log.h"
#include "core/Settings.h"
#include "engine/VpnDialer.h"
#include "net/ErrorAnswer.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"
#include "text/Texts.h"

namespace {

// Callers pass only -1, 0 or 1, so the default branch stands for mode 0, where both lists apply.
QString ModeName(int mode) {
    switch (mode) {
        case 1:
            return QStringLiteral("whitelist");
        case -1:
            return QStringLiteral("blacklist");
        default:
            return QStringLiteral("whitelist & blacklist");
    }
}

// Sleeps `ms`, in short steps so a cancel ends the pause at once.
void Pause(int ms, const std::atomic<bool>* cancel) {
    // The cancel flag is checked at least every 20 ms. For example, Pause(50) sleeps 20, 20, then
    // 10 ms.
    constexpr int kStepMs = 20;
    // The loop measures against a fixed deadline rather than counting steps, so a step that
    // oversleeps does not lengthen the whole pause.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // A pause of zero or less returns at once; with a null flag the pause cannot be cut short.
    while (ms > 0 && (cancel == nullptr || !cancel->load())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kStepMs)));
    }
}

bool Cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load();
}

}  // namespace

QString ConnectUrl(const QString& authUrl) {
    const qsizetype slash = authUrl.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return authUrl;
    }
    return authUrl.left(slash) + QStringLiteral("/connect");
}

QString ConnectBody(const QString& deviceModel, const QString& serial) {
    // The multi-argument arg() fills %1 and %2 in one pass, so a '%' inside the model is never
    // replaced by the serial.
    return QStringLiteral(
               "{\"deviceModel\":\"%1\",\"sn\":\"%2\",\"needIpsecKey\":true,\"supportHttps\":true,"
               "\"connectMode\":2}")
        .arg(deviceModel, serial);
}

SessionParameters ReadSessionParameters(const QString& answer, const IpsecDefaults& ipsec) {
    SessionParameters session;
    session.gateway = GetJsonString(answer, QStringLiteral("vgwIp"));
    session.checkStatusUrl = GetJsonString(answer, QStringLiteral("checkStatusUrl"));
    // Without "checkRepeatTimes" the gateway is polled 8 times.
    session.pollCount = GetJsonInt(answer, QStringLiteral("checkRepeatTimes"), 8);
    session.specialCaseCode = GetJsonInt(answer, QStringLiteral("specialCaseCode"), 0);
    session.publicIp = GetJsonString(answer, QStringLiteral("publicIp"));
    session.ipsecName = GetJsonString(answer, QStringLiteral("ipsecName"), ipsec.name);
    session.ipsecPassword = GetJsonString(answer, QStringLiteral("ipsecPassword"), ipsec.password);
    session.psk = GetJsonString(answer, QStringLiteral("psk"), ipsec.psk);
    session.routeInfoUrl = GetJsonString(answer, QStringLiteral("mobileTrafficDownloadUrl"));
    return session;
}

QString ListPreview(const QString& list) {
    if (list.isEmpty()) {
        return QStringLiteral("[]");
    }
    if (list.size() > 20) {
        return list.left(20) + QStringLiteral("...");
    }
    return list;
}

QString FetchRouteInfo(CHttpClient& http, const QString& url, const QString& fixedHostSuffix,
                       RoutePolicy& policy) {
    QByteArray body;
    int status = 0;
    const int result = http.GetList(url, body, status);
    // A transport failure and a completed request with a status other than 200 both end up here.
    if (result != HttpResult::kOk || status != 200) {
        WriteLog(QStringLiteral("Failed to get route info. result %1 statuscode %2 text %3")
                     .arg(result)
                     .arg(status)
                     .arg(LoggedBody(QString::fromUtf8(body))));
        QString reason;
        if (result == HttpResult::kResponseTooLarge) {
            reason = QStringLiteral("the answer is larger than %1 MiB")
                         .arg(http.Options().maxListBytes / (1024 * 1024));
        } else if (result == HttpResult::kOk) {
            reason = QStringLiteral("HTTP status %1").arg(status);
        } else {
            reason = QStringLiteral("error %1").arg(result);
        }
        // The policy fields are filled only after this point, so a failed fetch leaves them
        // untouched.
        return Text(kTextRouteInfoFailed, reason);
    }
    const QString text = QString::fromUtf8(body);
    WriteLog(QStringLiteral("Get route info successfully. result %1 statuscode %2 text %3")
                 .arg(result)
                 .arg(status)
                 .arg(LoggedBody(text)));

    // When "ipSetMode" is missing, the 99 default falls outside -1..1, and the mode check below
    // returns without logging. Note that both lists are still overwritten first.
    policy.ipSetMode = GetJsonRouteInt(text, QStringLiteral("ipSetMode"), 99);
    policy.whiteIpSet = GetJsonRouteList(text, QStringLiteral("whiteIpSet"));
    policy.blackIpSet = GetJsonRouteList(text, QStringLiteral("blackIpSet"));

    const int mode = policy.ipSetMode;
    if (mode < -1 || mode > 1) {
        return QString();
    }
    WriteLogAndNotify(QStringLiteral("Ip Set Mode: %1").arg(ModeName(mode)));
    if (mode == 0 || mode == 1) {
        WriteLogAndNotify(QStringLiteral("Whitelist: %1").arg(ListPreview(policy.whiteIpSet)));
        // The suffix is appended after the preview, so the log shows the server's list alone. The
        // blacklist never gets the suffix.
        policy.whiteIpSet += fixedHostSuffix;
    }
    if (mode == -1 || mode == 0) {
        WriteLogAndNotify(QStringLiteral("Blacklist: %1").arg(ListPreview(policy.blackIpSet)));
    }
    return QString();
}

bool WaitForGateway(CHttpClient& http, const QString& url, int polls, int intervalMs,
                    const std::atomic<bool>* cancel) {
    // A poll count of 0 or less skips the loop and answers false.
    for (int attempt = 1; attempt <= polls && !Cancelled(cancel); ++attempt) {
        QByteArray body;
        int status = 0;
        const int result = http.Get(url, body, status);
        // "true" is matched as a plain substring of the raw body, not parsed as JSON.
        if (result == HttpResult::kOk && status == 200 && body.contains("true")) {
            // A cancel that lands during the successful GET still counts as not ready.
            return !Cancelled(cancel);
        }
        // The pause also follows the last failed poll, so a failing wait lasts at least polls ×
        // intervalMs plus the requests' own time.
        Pause(intervalMs, cancel);
    }
    return false;
}

void ConnectThread(const ConnectConfig& config) {
    Attempt& attempt = *config.attempt;
    // Clears any dial time-out flag left from before, so this attempt starts clean.
    attempt.dialTimedOut.store(false);
    const std::atomic<bool>* cancel = &attempt.cancelled;
    // What this attempt arrived at; every result hands over a copy. A cancelled attempt reports
    // nothing: whoever cancelled it has moved on.
    AttemptOutcome outcome;
    // Starting from the previous policy means a missing or failed route fetch keeps the last known
    // routes.
    outcome.policy = config.request.previousPolicy;
    const ConnectResultSink post = [&config, &outcome, &attempt, cancel](int code,
                                                                         const QString& text) {
        if (Cancelled(cancel)) {
            return;
        }
        // The handle is read at posting time, so a result sent after the dial carries the
        // connection that the dial made.
        outcome.connection = attempt.connection.Get();
        config.post(code, text, outcome);
    };

    const QString url = ConnectUrl(config.authUrl);
    const QString body = ConnectBody(config.deviceModel, GetDeviceSerial());
    const QString& token = config.token;
    // This is checked after the serial is read, yet before any request is sent.
    if (token.isEmpty()) {
        post(ConnectResult::kNoToken, QString());
        return;
    }
    const QString header = QStringLiteral("X-LW-AUTH-HEADER:") + token + QStringLiteral("\r\n");

    HttpClientOptions httpOptions = config.http;
    // The attempt's own cancel flag, shared for as long as the attempt lives.
    httpOptions.cancel = std::shared_ptr<const std::atomic<bool>>(config.attempt, cancel);
    CHttpClient http(httpOptions);
    QByteArray answer;
    int status = 0;
    const int result = http.Post(url, body, answer, status, true, header);
    if (result != HttpResult::kOk || status != 200) {
        WriteLog(QStringLiteral("Connect orch failed, flag: %1, responseText %2 statusCode %3")
                     .arg(result)
                     .arg(LoggedBody(QString::fromUtf8(answer)))
                     .arg(status));
        const FailedRequest failed = ReadFailedRequest(result, status, answer);
        post(failed.code, failed.text);
        return;
    }

    const QString text = QString::fromUtf8(answer);
    WriteLog(QStringLiteral("Orch post return:"));
    WriteLog(LoggedBody(text));

    const SessionParameters session = ReadSessionParameters(text, config.ipsecDefaults);
    // A route fetch failure does not stop the attempt; its notice travels in the outcome instead.
    if (!session.routeInfoUrl.isEmpty()) {
        outcome.routeInfoProblem =
            FetchRouteInfo(http, session.routeInfoUrl,
                           FixedHostSuffix(config.fixedHost1, config.fixedHost2), outcome.policy);
    }
    // This is an intermediate report: the attempt goes on after it.
    if (session.specialCaseCode == 1) {
        post(ConnectResult::kSessionNotice, QString());
    }
    WriteLog(QStringLiteral("Get gateway %1, publicIp %2 and checkurl %3")
                 .arg(session.gateway, session.publicIp, session.checkStatusUrl));
    if (session.gateway.isEmpty()) {
        WriteLogAndNotify(QStringLiteral("Invalid gateway"));
        post(ConnectResult::kUnusableAnswer, QString());
        return;
    }
    if (session.checkStatusUrl.isEmpty()) {
        WriteLogAndNotify(QStringLiteral("Gateway url error"));
        post(ConnectResult::kUnusableAnswer, QString());
        return;
    }
    if (!WaitForGateway(http, session.checkStatusUrl, session.pollCount, config.pollIntervalMs,
                        cancel)) {
        post(ConnectResult::kGatewayNotReady, QString());
        return;
    }
    // Catches a cancel that arrives after a successful wait and before the dial starts.
    if (Cancelled(cancel)) {
        return;
    }
    WriteLogAndNotify(QStringLiteral("Assign server ") + session.gateway);
    // The log masks the password and the key of this line.
    WriteLog(QStringLiteral("Username ") + session.ipsecName + QStringLiteral(" Password ") +
             session.ipsecPassword + QStringLiteral(" PSK ") + session.psk);
    WriteLogAndNotify(QStringLiteral("Connect using L2TP"));

    const TunnelValues tunnel{session.gateway, session.ipsecName, session.ipsecPassword,
                              session.psk};
    // Only a gateway that passed the checks is shown by status.
    if (!CheckTunnelValues(tunnel)) {
        outcome.gateway = session.gateway;
    }
    MakeTunnel(*config.ras, attempt, *config.watchdog, outcome.policy,
               FixedHostSuffix(config.fixedHost1, config.fixedHost2), config.entryName, tunnel,
               [&](int code, const QString& text) {
                   // Code 0 means the tunnel is up.
                   if (code == 0 && Cancelled(cancel)) {
                       // Up although cancelled while it dialled: nobody wants this tunnel.
                       WriteLogAndNotify(QStringLiteral("Cancelled: hanging up"));
                       HangUpConnection(*config.ras, attempt.connection);
                   }
                   post(code, text);
               });
}

WorkerHandle StartConnectThread(const ConnectConfig& config) {
    // The config is captured by value, so the worker keeps its own copy after the caller's copy is
    // gone.
    return StartWorker([config] { ConnectThread(config); });
}
