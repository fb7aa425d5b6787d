#include "net/HttpClient.h"

#include "core/Log.h"
#include "core/SecretMask.h"
#include "text/TextHelpers.h"

#include <curl/curl.h>

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

const char* const CHttpClient::kSessionAgent =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 2.0.50727)";
const char* const CHttpClient::kPostAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/75.0.3770.80 Safari/537.36";

namespace {

// OpenSSL verification results (X509_V_ERR_*) that libcurl hands back; the numbers are stable
// across OpenSSL versions, and naming them here keeps OpenSSL's headers out of this file.
constexpr long kX509Unspecified = 1;
constexpr long kX509NotYetValid = 9;
constexpr long kX509Expired = 10;
constexpr long kX509HostnameMismatch = 62;

using Clock = std::chrono::steady_clock;

struct Transfer {
    QByteArray body;
    qint64 limit = 0;
    bool tooLarge = false;
    int receiveTimeoutMs = 0;
    // Set once the connection is ready for the request, whether it was just made or kept from
    // an earlier request; until then the connect time-out rules.
    bool connected = false;
    bool idleTimedOut = false;
    const std::atomic<bool>* cancel = nullptr;
    curl_off_t lastDown = -1;
    curl_off_t lastUp = -1;
    Clock::time_point lastActivity = Clock::now();
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + static_cast<qint64>(n) > t->limit) {
        t->tooLarge = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    t->body.append(data, static_cast<qsizetype>(n));
    return n;
}

// libcurl calls this on a new and on a reused connection alike, right before the request goes
// out. (Its connect time reads 0 on a reused connection, so it cannot tell "connected".)
int OnRequestReady(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// The receive time-out: the longest pause without any byte moving once the connection is up.
// libcurl's own time-outs are either for the whole transfer or in whole seconds.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel != nullptr && t->cancel->load()) {
        return 1;  // cancelled: libcurl ends with CURLE_ABORTED_BY_CALLBACK
    }
    const auto now = Clock::now();
    if (!t->connected || dlnow != t->lastDown || ulnow != t->lastUp) {
        t->lastDown = dlnow;
        t->lastUp = ulnow;
        t->lastActivity = now;
        return 0;
    }
    if (now - t->lastActivity >= std::chrono::milliseconds(t->receiveTimeoutMs)) {
        t->idleTimedOut = true;
        return 1;
    }
    return 0;
}

int MapCertificateFailure(long verifyResult) {
    switch (verifyResult) {
        case 0:
        case kX509Unspecified:
        case kX509HostnameMismatch:
            // The chain was fine and the host name check failed; libcurl's own host check
            // reports itself as "unspecified".
            return HttpResult::kCertNameInvalid;
        case kX509NotYetValid:
        case kX509Expired:
            return HttpResult::kCertDateInvalid;
        case 2:   // unable to get issuer certificate
        case 18:  // self-signed leaf
        case 19:  // self-signed certificate in chain
        case 20:  // unable to get local issuer certificate
        case 21:  // unable to verify the first certificate
        case 24:  // invalid CA certificate
        case 27:  // certificate not trusted
            return HttpResult::kCertUntrusted;
        default:
            return HttpResult::kCertInvalid;
    }
}

int MapCurlFailure(CURLcode code, const Transfer& t, CURL* curl) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpResult::kTimeout;
        case CURLE_ABORTED_BY_CALLBACK:
            return t.idleTimedOut ? HttpResult::kTimeout : HttpResult::kConnectionAborted;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpResult::kNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return HttpResult::kCannotConnect;
        case CURLE_URL_MALFORMAT:
            return HttpResult::kInvalidUrl;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpResult::kUnrecognizedScheme;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return HttpResult::kConnectionAborted;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpResult::kInvalidServerResponse;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verifyResult = 0;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            return MapCertificateFailure(verifyResult);
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return HttpResult::kSecureChannelError;
        case CURLE_WRITE_ERROR:
            return t.tooLarge ? HttpResult::kResponseTooLarge : HttpResult::kInternalError;
        default:
            return HttpResult::kInternalError;
    }
}

// Splits the URL the way the request needs it: a scheme and a host are required (a bare path
// is not a URL), and only http and https are spoken.
int CheckUrl(const QByteArray& url) {
    // libcurl would read "http:///path" as the host "path"; a host must follow "://".
    const qsizetype sep = url.indexOf("://");
    if (sep <= 0 || sep + 3 >= url.size() || url.at(sep + 3) == '/') {
        return HttpResult::kInvalidUrl;
    }
    // Any scheme is read, so that one other than http and https is named as such whichever
    // protocols the loaded libcurl was built with.
    CURLU* u = curl_url();
    int result = HttpResult::kOk;
    if (curl_url_set(u, CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        result = HttpResult::kInvalidUrl;
    } else {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
            result = HttpResult::kInvalidUrl;
        } else if (qstrcmp(scheme, "http") != 0 && qstrcmp(scheme, "https") != 0) {
            result = HttpResult::kUnrecognizedScheme;
        }
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    return result;
}

QByteArray HeaderName(const QByteArray& line) {
    return line.left(line.indexOf(':')).trimmed().toLower();
}

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr int kMaxRedirects = 10;

bool IsFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
    QByteArray scheme;
    QByteArray host;
    QByteArray port;  // the default port of the scheme when the URL names none
};

Origin OriginOf(const QByteArray& url) {
    Origin origin;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url.constData(), 0) == CURLUE_OK) {
        auto part = [u](CURLUPart which, unsigned flags) {
            char* text = nullptr;
            QByteArray value;
            if (curl_url_get(u, which, &text, flags) == CURLUE_OK) {
                value = QByteArray(text).toLower();
            }
            curl_free(text);
            return value;
        };
        origin.scheme = part(CURLUPART_SCHEME, 0);
        origin.host = part(CURLUPART_HOST, 0);
        origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }
    curl_url_cleanup(u);
    return origin;
}

// The URL as libcurl writes it, so that one place spelt two ways is seen as one.
QByteArray Normalized(const QByteArray& url) {
    QByteArray out = url;
    CURLU* u = curl_url();
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.constData(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        out = text;
    }
    curl_free(text);
    curl_url_cleanup(u);
    return out;
}

// The same server as far as what the caller sent is concerned: the same host and port, or the
// move of the same host from http to https on the standard ports.
bool SameHost(const Origin& from, const Origin& to) {
    if (from.host.isEmpty() || from.host != to.host) {
        return false;
    }
    if (from.scheme == to.scheme) {
        return from.port == to.port;
    }
    return from.scheme == "http" && to.scheme == "https" && from.port == "80" && to.port == "443";
}

qint64 DeadlineMs(const HttpClientOptions& options, CHttpClient::Bound bound) {
    if (bound == CHttpClient::Bound::Download && options.downloadDeadlineMs > 0) {
        return options.downloadDeadlineMs;
    }
    if (options.deadlineMs > 0) {
        return options.deadlineMs;
    }
    const qint64 connect = options.connectTimeoutMs;
    const qint64 receive = options.receiveTimeoutMs;
    return std::max(3 * receive, connect + receive);
}

// One request on the wire, as the redirects leave it.
struct Hop {
    const QByteArray* body = nullptr;  // null: GET
    QByteArray contentType;
    QList<QByteArray> extra;
    bool agent = false;  // adds the POST's "User-Agent" header line
};

struct Answer {
    int status = 0;
    QByteArray body;
    QByteArray location;  // absolute; empty when the answer names none
    QString error;
};

// One exchange. Returns 0 with `answer` filled, or a transport code with answer.error set.
int Exchange(CURL* curl, const HttpClientOptions& options, const QByteArray& url, const Hop& hop,
             CHttpClient::Bound bound, Clock::time_point deadline, Answer& answer) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        answer.error = "the request's deadline passed";
        return HttpResult::kTimeout;
    }
    if (options.cancel && options.cancel->load()) {
        answer.error = "cancelled";
        return HttpResult::kConnectionAborted;
    }

    // Every header is added only when the request has none of that name yet.
    QList<QByteArray> lines;
    auto addIfNew = [&lines](const QByteArray& line) {
        const QByteArray name = HeaderName(line);
        for (const QByteArray& l : lines) {
            if (HeaderName(l) == name) {
                return;
            }
        }
        lines.append(line);
    };
    if (hop.agent) {
        addIfNew(QByteArray("User-Agent: ") + CHttpClient::kPostAgent);
    }
    if (hop.body) {
        addIfNew(hop.contentType);
    }
    for (const QByteArray& line : hop.extra) {
        addIfNew(line);
    }
    // No accept types, and no "Expect: 100-continue" round trip.
    lines.append("Accept:");
    lines.append("Expect:");
    curl_slist* headers = nullptr;
    for (const QByteArray& l : lines) {
        headers = curl_slist_append(headers, l.constData());
    }

    char errorBuffer[CURL_ERROR_SIZE] = {};
    Transfer t;
    switch (bound) {
        case CHttpClient::Bound::Answer:
            t.limit = options.maxResponseBytes;
            break;
        case CHttpClient::Bound::List:
            t.limit = options.maxListBytes;
            break;
        case CHttpClient::Bound::Download:
            t.limit = options.maxDownloadBytes;
            break;
    }
    t.receiveTimeoutMs = options.receiveTimeoutMs;
    t.cancel = options.cancel.get();
    const QByteArray caFile = options.caFile.toLocal8Bit();

    // A reset keeps the connections that are still open for reuse.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, CHttpClient::kSessionAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Redirects are followed by the caller, one checked hop at a time.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnRequestReady);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (hop.body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body->constData());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    int result = HttpResult::kOk;
    if (code == CURLE_OK) {
        long responseCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
        answer.status = static_cast<int>(responseCode);
        answer.body = std::move(t.body);
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            answer.location = location;
        }
    } else {
        result = MapCurlFailure(code, t, curl);
        answer.error = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    }
    // The handle keeps pointers to these until the next reset; drop them now.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    return result;
}

std::mutex g_defaultsLock;
HttpClientOptions g_defaults;

std::mutex g_observerLock;
std::shared_ptr<const CHttpClient::RequestObserver> g_observer;
std::atomic<quint64> g_lastRequestId{0};

std::shared_ptr<const CHttpClient::RequestObserver> Observer() {
    std::lock_guard<std::mutex> lock(g_observerLock);
    return g_observer;
}

// Tells the observer (if any) that a request to `host` runs while this object lives.
class ObservedRequest {
public:
    explicit ObservedRequest(const QByteArray& host) : m_observer(Observer()) {
        if (m_observer && m_observer->started) {
            m_id = ++g_lastRequestId;
            m_observer->started(m_id, QString::fromUtf8(host));
        }
    }
    ~ObservedRequest() {
        if (m_id != 0 && m_observer->ended) {
            m_observer->ended(m_id);
        }
    }
    ObservedRequest(const ObservedRequest&) = delete;
    ObservedRequest& operator=(const ObservedRequest&) = delete;

private:
    std::shared_ptr<const CHttpClient::RequestObserver> m_observer;
    quint64 m_id = 0;
};

}  // namespace

QString LoggedBody(const QString& text) {
    const QString masked = MaskSecrets(text);
    if (masked.size() <= kLoggedBodyLimit) {
        return masked;
    }
    qsizetype keep = kLoggedBodyLimit;
    if (masked.at(keep - 1).isHighSurrogate()) {
        --keep;  // never half a character
    }
    // The marker goes in front: the log masks every line again, and a cut inside a masked value
    // leaves that value open to the end of the line, which would swallow a marker at the end.
    return QStringLiteral("[cut, %1 bytes] ").arg(masked.toUtf8().size()) + masked.left(keep) +
           QStringLiteral("\u2026");
}

void CHttpClient::SetRequestObserver(RequestObserver observer) {
    std::lock_guard<std::mutex> lock(g_observerLock);
    if (observer.started || observer.ended) {
        g_observer = std::make_shared<const RequestObserver>(std::move(observer));
    } else {
        g_observer.reset();
    }
}

void CHttpClient::SetDefaultOptions(const HttpClientOptions& options) {
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    g_defaults = options;
}

HttpClientOptions CHttpClient::DefaultOptions() {
    std::lock_guard<std::mutex> lock(g_defaultsLock);
    return g_defaults;
}

CHttpClient::CHttpClient() : CHttpClient(DefaultOptions()) {}

CHttpClient::CHttpClient(const HttpClientOptions& options) : m_options(options) {
    InitCurlOnce();
    m_curl = curl_easy_init();
}

CHttpClient::~CHttpClient() {
    if (m_curl) {
        curl_easy_cleanup(static_cast<CURL*>(m_curl));
    }
}

int CHttpClient::Post(const QString& url, const QString& body, QByteArray& response, int& status,
                      bool json, const QString& extraHeaders) {
    WriteLog("Before AfxParseURL");
    WriteLog(LoggedBody(url));
    WriteLog(LoggedBody(body));
    WriteLog("After AfxParseURL");
    const QByteArray utf8 = UnicodeToUtf8(body);
    WriteLog("Convert Unicode To UTF8");
    WriteLog(LoggedBody(QString::fromUtf8(utf8)));

    const QByteArray contentType =
        json ? "Content-Type:application/json" : "Content-Type:application/x-www-form-urlencoded";
    QByteArray received;
    int code = 0;
    const int result = Perform(url, &utf8, contentType, extraHeaders, Bound::Answer, received, code);
    if (result == HttpResult::kOk) {
        status = code;
        response = received;
    }
    return result;
}

int CHttpClient::Get(const QString& url, QByteArray& response, int& status) {
    return GetWithin(url, Bound::Answer, response, status);
}

int CHttpClient::GetFile(const QString& url, QByteArray& response, int& status) {
    return GetWithin(url, Bound::Download, response, status);
}

int CHttpClient::GetList(const QString& url, QByteArray& response, int& status) {
    return GetWithin(url, Bound::List, response, status);
}

int CHttpClient::GetWithin(const QString& url, Bound bound, QByteArray& response, int& status) {
    QByteArray received;
    int code = 0;
    const int result = Perform(url, nullptr, QByteArray(), QString(), bound, received, code);
    if (result == HttpResult::kOk) {
        status = code;
        if (code == 200) {
            response = std::move(received);
        }
    }
    return result;
}

int CHttpClient::Perform(const QString& url, const QByteArray* postBody,
                         const QByteArray& contentType, const QString& extraHeaders, Bound bound,
                         QByteArray& body, int& status) {
    m_lastError.clear();
    auto* curl = static_cast<CURL*>(m_curl);
    if (!curl) {
        m_lastError = "libcurl could not be initialised";
        return HttpResult::kInternalError;
    }
    QByteArray current = url.toUtf8();
    if (int bad = CheckUrl(current)) {
        m_lastError = "malformed or unsupported URL";
        return bad;
    }
    QList<QByteArray> extra;
    if (postBody) {
        for (const QString& line : extraHeaders.split("\r\n", Qt::SkipEmptyParts)) {
            // A lone CR or LF would start a header of its own; a line without a colon is none.
            if (line.contains('\r') || line.contains('\n') || line.indexOf(':') <= 0) {
                m_lastError = "malformed header line";
                return HttpResult::kInvalidHeader;
            }
            extra.append(line.toUtf8());
        }
    }

    const Origin first = OriginOf(current);
    Origin here = first;
    const ObservedRequest observed(first.host);
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(DeadlineMs(m_options, bound));
    Hop hop;
    hop.body = postBody;
    hop.contentType = contentType;
    hop.extra = extra;
    hop.agent = postBody != nullptr;
    QSet<QByteArray> visited{QByteArray(hop.body ? "POST " : "GET ") + Normalized(current)};
    // Once a redirect leaves the host the caller addressed, neither the body nor the extra
    // header lines (the token) go out again in this request.
    bool leftHost = false;
    for (int redirects = 0;; ++redirects) {
        Answer answer;
        const int result = Exchange(curl, m_options, current, hop, bound, deadline, answer);
        if (result != HttpResult::kOk) {
            m_lastError = answer.error;
            // The notice says only that nothing answered; the log says who and why.
            WriteLog(QStringLiteral("Request to %1 failed with %2: %3")
                         .arg(QString::fromUtf8(here.host))
                         .arg(result)
                         .arg(m_lastError));
            return result;
        }
        if (!IsFollowedRedirect(answer.status) || answer.location.isEmpty()) {
            status = answer.status;
            body = std::move(answer.body);
            return HttpResult::kOk;
        }

        const QByteArray next = answer.location;
        auto refuse = [&](int code, const char* why) {
            m_lastError = QString::fromUtf8(why);
            WriteLog(QStringLiteral("Redirect from %1 to %2 not followed: %3")
                         .arg(QString::fromUtf8(current), QString::fromUtf8(next), m_lastError));
            return code;
        };
        if (redirects == kMaxRedirects) {
            return refuse(HttpResult::kRedirectFailed, "more than 10 redirects");
        }
        if (CheckUrl(next) != HttpResult::kOk) {
            return refuse(HttpResult::kRedirectFailed, "the new location is not an http(s) URL");
        }
        const Origin there = OriginOf(next);
        if (here.scheme == "https" && there.scheme != "https") {
            return refuse(HttpResult::kHttpsToHttpRedirect, "it leaves https for plain http");
        }
        if (!SameHost(first, there)) {
            leftHost = true;
        }
        if (hop.body) {
            if (answer.status == 307 || answer.status == 308) {
                if (leftHost) {
                    return refuse(HttpResult::kRedirectFailed,
                                  "it would send the request body to another host");
                }
            } else {
                // 301, 302 and 303 turn a POST into a GET without a body, as browsers do.
                hop.body = nullptr;
            }
        }
        if (leftHost) {
            hop.extra.clear();
        }
        const QByteArray key = QByteArray(hop.body ? "POST " : "GET ") + Normalized(next);
        if (visited.contains(key)) {
            return refuse(HttpResult::kRedirectFailed, "redirect loop");
        }
        visited.insert(key);
        WriteLog(QStringLiteral("HTTP status %1: redirected to %2")
                     .arg(answer.status)
                     .arg(QString::fromUtf8(next)));
        current = next;
        here = there;
    }
}
