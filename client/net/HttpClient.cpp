#include "net/HttpClient.h"

#include "core/Log.h"
#include "core/SecretMask.h"
#include "net/TextHelpers.h"

#include <curl/curl.h>

#include <QStringList>

#include <chrono>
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
    bool idleTimedOut = false;
    curl_off_t lastDown = -1;
    curl_off_t lastUp = -1;
    Clock::time_point lastActivity = Clock::now();
    CURL* curl = nullptr;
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

// The receive time-out: the longest pause without any byte moving once the connection is up.
// libcurl's own time-outs are either for the whole transfer or in whole seconds.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    curl_off_t connectTime = 0;
    curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    if (connectTime == 0 || dlnow != t->lastDown || ulnow != t->lastUp) {
        // Still connecting (the connect time-out rules then) or data moved.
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
    CURLU* u = curl_url();
    int result = HttpResult::kOk;
    if (curl_url_set(u, CURLUPART_URL, url.constData(), 0) != CURLUE_OK) {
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

}  // namespace

CHttpClient::CHttpClient() : CHttpClient(HttpClientOptions()) {}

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
    WriteLog(MaskSecrets(url));
    WriteLog(MaskSecrets(body));
    WriteLog("After AfxParseURL");
    const QByteArray utf8 = UnicodeToUtf8(body);
    WriteLog("Convert Unicode To UTF8");
    WriteLog(MaskSecrets(QString::fromUtf8(utf8)));

    const QByteArray contentType =
        json ? "Content-Type:application/json" : "Content-Type:application/x-www-form-urlencoded";
    QByteArray received;
    int code = 0;
    const int result = Perform(url, &utf8, contentType, extraHeaders, received, code);
    if (result == HttpResult::kOk) {
        status = code;
        response = received;
    }
    return result;
}

int CHttpClient::Get(const QString& url, QByteArray& response, int& status) {
    QByteArray received;
    int code = 0;
    const int result = Perform(url, nullptr, QByteArray(), QString(), received, code);
    if (result == HttpResult::kOk) {
        status = code;
        if (code == 200) {
            response = received;
        }
    }
    return result;
}

int CHttpClient::Perform(const QString& url, const QByteArray* postBody,
                         const QByteArray& contentType, const QString& extraHeaders,
                         QByteArray& body, int& status) {
    m_lastError.clear();
    auto* curl = static_cast<CURL*>(m_curl);
    if (!curl) {
        m_lastError = "libcurl could not be initialised";
        return HttpResult::kInternalError;
    }
    const QByteArray urlBytes = url.toUtf8();
    if (int bad = CheckUrl(urlBytes)) {
        m_lastError = "malformed or unsupported URL";
        return bad;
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
    if (postBody) {
        addIfNew(QByteArray("User-Agent: ") + kPostAgent);
        addIfNew(contentType);
        const QStringList extra = extraHeaders.split("\r\n", Qt::SkipEmptyParts);
        for (const QString& line : extra) {
            // A lone CR or LF would start a header of its own; a line without a colon is none.
            if (line.contains('\r') || line.contains('\n') || line.indexOf(':') <= 0) {
                m_lastError = "malformed header line";
                return HttpResult::kInvalidHeader;
            }
            addIfNew(line.toUtf8());
        }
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
    t.curl = curl;
    t.limit = m_options.maxResponseBytes;
    t.receiveTimeoutMs = m_options.receiveTimeoutMs;
    const QByteArray caFile = m_options.caFile.toLocal8Bit();

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kSessionAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(m_options.connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (postBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(postBody->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->constData());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    int result = HttpResult::kOk;
    if (code == CURLE_OK) {
        long responseCode = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
        status = static_cast<int>(responseCode);
        body = std::move(t.body);
    } else {
        result = MapCurlFailure(code, t, curl);
        m_lastError = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    }
    // The handle keeps pointers to these until the next reset; drop them now.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    return result;
}
