#pragma once

// The client's one way of talking HTTP: a small synchronous client over libcurl. One object
// per worker thread; never used from the UI thread, never shared between threads. Requests go
// out as HTTP/1.0, through the proxy the usual environment names (http_proxy, https_proxy,
// all_proxy, no_proxy), never from a cache, without following redirects. TLS verifies the
// certificate chain and the host name.

#include <QByteArray>
#include <QString>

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
constexpr int kConnectionAborted = 12030;  // the connection broke during the exchange
constexpr int kCertDateInvalid = 12037;    // the server certificate expired or is not yet valid
constexpr int kCertNameInvalid = 12038;    // the server certificate names another host
constexpr int kCertUntrusted = 12045;      // no trusted issuer for the server certificate
constexpr int kInvalidHeader = 12153;      // an extra header line is malformed
constexpr int kInvalidServerResponse = 12152;
constexpr int kSecureChannelError = 12157;  // the TLS handshake failed
constexpr int kCertInvalid = 12169;         // any other certificate problem
}  // namespace HttpResult

struct HttpClientOptions {
    int connectTimeoutMs = 60000;
    // Longest wait without a single byte moving in either direction once connected.
    int receiveTimeoutMs = 60000;
    // Extra trusted CA certificates (PEM file); empty: the system's trust store only.
    QString caFile;
    // An answer body larger than this fails with HttpResult::kResponseTooLarge rather than
    // exhausting memory.
    // The installer download goes through Get too, hence the generous bound.
    qint64 maxResponseBytes = 256LL * 1024 * 1024;
};

class CHttpClient {
public:
    // The agent string GET requests go out with.
    static const char* const kSessionAgent;
    // The "User-Agent" header a POST adds when it has none yet.
    static const char* const kPostAgent;

    CHttpClient();
    explicit CHttpClient(const HttpClientOptions& options);
    virtual ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // POSTs body (sent as UTF-8) to url with the JSON content type (json true) or the form
    // content type, plus extraHeaders: complete header lines each ending in CR LF, or empty.
    // Returns 0 when the exchange completed, whatever the status: status is set and response
    // holds the whole body. Otherwise returns a transport code of HttpResult and leaves status
    // and response as they were. Logs the URL and the body, with secrets masked.
    int Post(const QString& url, const QString& body, QByteArray& response, int& status, bool json,
             const QString& extraHeaders = QString());

    // GETs url. Returns 0 when the exchange completed: status is set, and response is replaced
    // by the body only when the status is 200 (any other status leaves it as it was).
    // Otherwise returns a transport code and leaves status and response untouched. No logging.
    int Get(const QString& url, QByteArray& response, int& status);

    // libcurl's own description of the last transport failure, for diagnostics; empty after a
    // completed exchange.
    QString LastErrorText() const { return m_lastError; }

private:
    int Perform(const QString& url, const QByteArray* postBody, const QByteArray& contentType,
                const QString& extraHeaders, QByteArray& body, int& status);

    HttpClientOptions m_options;
    void* m_curl = nullptr;  // CURL*, kept for the object's lifetime like a session handle
    QString m_lastError;
};
