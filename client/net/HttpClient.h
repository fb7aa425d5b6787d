#pragma once

// The client's one way of talking HTTP: a small synchronous client over libcurl. One object
// per worker thread; never used from the UI thread, never shared between threads. Requests go
// out as HTTP/1.0, through the proxy the usual environment names (http_proxy, https_proxy,
// all_proxy, no_proxy), never from a cache. TLS verifies the certificate chain and the host
// name. Every request ends within its time-outs and its overall deadline, on a new connection
// as on one kept from an earlier request.
//
// Redirects (301, 302, 303, 307, 308) are followed, at most 10 in a row and never from https to
// plain http. What the caller sent stays with the host it addressed: a POST redirected by 301,
// 302 or 303 goes on as a GET without a body; one redirected by 307 or 308 keeps its body only
// on the same host and is refused otherwise; the extra header lines (the token) never go to
// another host. A transport failure is logged with the host and libcurl's reason:
// "Request to <host> failed with <code>: <reason>".

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// Transport results. Receivers compare against these numbers (they are the WinINet codes the
// orchestrator-facing code has always used), so every libcurl failure maps onto one of them.
namespace HttpResult {
constexpr int kOk = 0;
constexpr int kResponseTooLarge = 8;   // the answer exceeded HttpClientOptions::maxResponseBytes
constexpr int kTimeout = 12002;        // connect or receive time-out
constexpr int kInternalError = 12004;  // anything libcurl reports that has no better match
constexpr int kInvalidUrl = 12005;     // the URL cannot be split (no scheme, no host, ...)
constexpr int kUnrecognizedScheme = 12006;  // a scheme other than http and https
constexpr int kNameNotResolved = 12007;
constexpr int kCannotConnect = 12029;
constexpr int kConnectionAborted = 12030;    // the connection broke during the exchange
constexpr int kCertDateInvalid = 12037;      // the server certificate expired or is not yet valid
constexpr int kCertNameInvalid = 12038;      // the server certificate names another host
constexpr int kCertUntrusted = 12045;        // no trusted issuer for the server certificate
constexpr int kHttpsToHttpRedirect = 12040;  // a redirect from https to plain http, not followed
constexpr int kInvalidHeader = 12153;        // an extra header line is malformed
constexpr int kInvalidServerResponse = 12152;
constexpr int kRedirectFailed = 12156;      // a loop, too many redirects, or one not safe to follow
constexpr int kSecureChannelError = 12157;  // the TLS handshake failed
constexpr int kCertInvalid = 12169;         // any other certificate problem
}  // namespace HttpResult

struct HttpClientOptions {
    // Longest wait for the connection (name look-up, TCP and TLS) of a request.
    int connectTimeoutMs = 60000;
    // Longest wait without a single byte moving in either direction once connected, on a fresh
    // connection as on a kept one.
    int receiveTimeoutMs = 60000;
    // Longest a whole answer request may take, however slowly its bytes trickle in; 0: three
    // receive time-outs, and never less than one connect plus one receive time-out.
    int deadlineMs = 0;
    // The same for an installer download (GetFile), which may be large and on a slow line.
    int downloadDeadlineMs = 30 * 60 * 1000;
    // Extra trusted CA certificates (PEM file); empty: the system's trust store only.
    QString caFile;
    // An answer body larger than this fails with HttpResult::kResponseTooLarge rather than
    // exhausting memory. Orchestrator answers are small JSON texts.
    qint64 maxResponseBytes = 1024 * 1024;
    // The same bound for a list answer (GetList): the route information, which may carry up to
    // 1 000 000 prefixes (about 21 MB as a JSON array of "a.b.c.d/len" texts).
    qint64 maxListBytes = 64LL * 1024 * 1024;
    // The same bound for an installer download.
    qint64 maxDownloadBytes = 256LL * 1024 * 1024;
    // Set (true) by another thread: the request under way ends at once (within about a second
    // of a silent connection) with kConnectionAborted, and no new one starts.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// The longest body text the log takes whole.
constexpr qsizetype kLoggedBodyLimit = 4096;

// How a request or answer body appears in the log: secrets masked first, then a text longer
// than kLoggedBodyLimit cut there, marked "[cut, N bytes] " in front (N the size of the whole
// masked text in UTF-8) and "…" behind. Masking before the cut means no part of a secret
// survives at the cut.
QString LoggedBody(const QString& text);

class CHttpClient {
public:
    // The agent string GET requests go out with.
    static const char* const kSessionAgent;
    // The "User-Agent" header a POST adds when it has none yet.
    static const char* const kPostAgent;

    // With the process's default options (see SetDefaultOptions).
    CHttpClient();
    explicit CHttpClient(const HttpClientOptions& options);
    virtual ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // POSTs body (sent as UTF-8) to url with the JSON content type (json true) or the form
    // content type, plus extraHeaders: complete header lines each ending in CR LF, or empty.
    // Returns 0 when the exchange completed, whatever the status: status is set and response
    // holds the whole body. Otherwise returns a transport code of HttpResult and leaves status
    // and response as they were. Logs the URL and the body (LoggedBody).
    int Post(const QString& url, const QString& body, QByteArray& response, int& status, bool json,
             const QString& extraHeaders = QString());

    // GETs url. Returns 0 when the exchange completed: status is set, and response is replaced
    // by the body only when the status is 200 (any other status leaves it as it was).
    // Otherwise returns a transport code and leaves status and response untouched. Logs only a
    // transport failure.
    int Get(const QString& url, QByteArray& response, int& status);

    // Get for an installer: the download's size bound and deadline instead of an answer's.
    int GetFile(const QString& url, QByteArray& response, int& status);

    // Get for a list answer (the route information): the list's size bound instead of an
    // answer's, an answer's deadline.
    int GetList(const QString& url, QByteArray& response, int& status);

    // The options a client made with the default constructor gets; thread-safe. Programs set
    // them before they start worker threads.
    static void SetDefaultOptions(const HttpClientOptions& options);
    static HttpClientOptions DefaultOptions();

    // The options this client was made with.
    const HttpClientOptions& Options() const { return m_options; }

    // libcurl's own description of the last transport failure, for diagnostics; empty after a
    // completed exchange.
    QString LastErrorText() const { return m_lastError; }

    // Learns when requests start and end, for a front end that tells what it is waiting for:
    // `started(id, host)` as a request goes out, `ended(id)` when it has an outcome, both on the
    // requesting thread. One observer per process, set before worker threads start; empty
    // functions remove it.
    struct RequestObserver {
        std::function<void(quint64 id, const QString& host)> started;
        std::function<void(quint64 id)> ended;
    };
    static void SetRequestObserver(RequestObserver observer);

    // Which size bound and deadline a request has.
    enum class Bound { Answer, List, Download };

private:
    int Perform(const QString& url, const QByteArray* postBody, const QByteArray& contentType,
                const QString& extraHeaders, Bound bound, QByteArray& body, int& status);
    int GetWithin(const QString& url, Bound bound, QByteArray& response, int& status);

    HttpClientOptions m_options;
    void* m_curl = nullptr;  // CURL*, kept for the object's lifetime like a session handle
    QString m_lastError;
};
