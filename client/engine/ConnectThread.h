#pragma once
// One connection attempt: the session request to the orchestrator, the route information, the
// wait for the gateway, then the VPN entry and the dial. Every outcome but a dial's is reported
// as WM_CONNECT_RESULT through the attempt's sink; the dial reports its own (VpnDialer.h). Each
// result carries the attempt's outcome so far: the route policy, the gateway and the handle.
//
// Results: 112 no token (no request made); a transport code of the HTTP client; an HTTP status
// other than 200, with the orchestrator's error text when it sent one; 111 the session carries
// the special-case notice (the attempt goes on); 502 no gateway or no check-status URL; 100 the
// gateway never reported ready.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>

#include "core/WorkerThread.h"
#include "engine/DialWatchdog.h"
#include "engine/EngineTypes.h"
#include "engine/RemoteAccess.h"
#include "net/HttpClient.h"

// What the connect answer gives one attempt. The IPsec values fall back to the deployment's
// defaults when the answer lacks them.
struct SessionParameters {
    QString gateway;          // "vgwIp"
    QString checkStatusUrl;   // "checkStatusUrl"
    int pollCount = 8;        // "checkRepeatTimes"
    int specialCaseCode = 0;  // "specialCaseCode"
    QString publicIp;         // "publicIp", only logged
    QString ipsecName;        // "ipsecName"
    QString ipsecPassword;    // "ipsecPassword"
    QString psk;              // "psk"
    QString routeInfoUrl;     // "mobileTrafficDownloadUrl"
};

// The IPsec values an answer without them dials with.
struct IpsecDefaults {
    QString name;
    QString password;
    QString psk;
};

struct ConnectConfig {
    // The signed-in session this attempt asks for: the service URL the connect endpoint is
    // derived from and the authentication token sent with it.
    QString authUrl;
    QString token;
    std::shared_ptr<IRemoteAccess> ras;
    ConnectRequest request;
    std::shared_ptr<Attempt> attempt;  // the connection handle and dial-timeout flag
    std::shared_ptr<IWatchdog> watchdog;
    AttemptResultSink post;
    QString entryName = kEntryName;
    QString fixedHost1;
    QString fixedHost2;
    IpsecDefaults ipsecDefaults;
    QString deviceModel = QStringLiteral("windows");
    HttpClientOptions http;
    int pollIntervalMs = 3000;  // pause after each check-status poll
};

// The connect URL for a stored service URL: the text before its last "/" plus "/connect"; a
// URL without "/" is used unchanged.
QString ConnectUrl(const QString& authUrl);

// The connect body for the device serial.
QString ConnectBody(const QString& deviceModel, const QString& serial);

// The session's values read from a connect answer, with the defaults of SessionParameters and
// `ipsec` for missing keys.
SessionParameters ReadSessionParameters(const QString& answer, const IpsecDefaults& ipsec);

// How a list appears in the log: "[]" when empty, its first 20 characters and "..." when
// longer than 20, else the whole text.
QString ListPreview(const QString& list);

// Fills `policy` from the route information at `url`, an answer within the list bound
// (HttpClientOptions::maxListBytes). A failed fetch is logged, leaves `policy` as it was and
// answers the notice that tells the user; a fetched one answers an empty text. In modes 0 and 1
// the whitelist gets `fixedHostSuffix` appended.
QString FetchRouteInfo(CHttpClient& http, const QString& url, const QString& fixedHostSuffix,
                       RoutePolicy& policy);

// Polls `url` up to `polls` times, pausing `intervalMs` after every unsuccessful poll (the
// last one included). Ready: a completed GET with status 200 whose body contains "true".
// False at once for a count of 0 or less, and as soon as `cancel` (may be null) is set.
bool WaitForGateway(CHttpClient& http, const QString& url, int polls, int intervalMs,
                    const std::atomic<bool>* cancel = nullptr);

// The attempt itself, run on the calling thread, for the session in `config`; reads the device
// serial.
void ConnectThread(const ConnectConfig& config);

// Runs ConnectThread on a worker thread. An invalid handle when it cannot be started.
WorkerHandle StartConnectThread(const ConnectConfig& config);
