/*
 * Finds the customer's service URL and signs in against it. AuthThread asks the primary discovery
 * host and then the backup one through Discover, which counts an answer without a usable
 * "orchDomain" as a failure. It then posts the credentials to the service URL and turns the answer
 * into a WorkerMessage handed to the sink. ServiceUrlOfAnswer, ServiceUrlFromDomain and
 * IsUsableServiceUrl are the chain that turns an "orchDomain" value into a URL. StartSignIn runs
 * AuthThread on a CWorker.
 */
#include "account/AuthThread.h"

#include <QUrl>

#include "account/FailedRequest.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"

namespace {

// Success needs both a transport result of 0 and HTTP 200, so a 404 that arrived cleanly fails,
// and so does a failed transport.
struct DiscoveryAttempt {
    int result = 0;
    int status = 0;
    QByteArray answer;
    bool Succeeded() const { return result == 0 && status == 200; }
};

// The service URL an answer names; empty when its "orchDomain" names a scheme other than http
// or https (which the "http://" rule would otherwise turn into a host name).
QString ServiceUrlOfAnswer(const QString& text) {
    const QString domain = GetJsonString(text, QStringLiteral("orchDomain"), {});
    if (domain.contains(QLatin1String("://")) &&
        !domain.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !domain.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        return QString();
    }
    return ServiceUrlFromDomain(domain);
}

// An answer is only a success when it names a service URL that can be stored and used: one bad
// answer must not replace a working AuthUrl, nor grow the settings file beyond what is read.
DiscoveryAttempt Discover(CHttpClient& http, const QString& url) {
    DiscoveryAttempt attempt;
    // Get fills the answer and the status; its return value is the transport result.
    attempt.result = http.Get(url, attempt.answer, attempt.status);
    if (attempt.Succeeded() &&
        !IsUsableServiceUrl(ServiceUrlOfAnswer(Utf8ToUnicode(attempt.answer)))) {
        WriteLog(QStringLiteral("The discovery answer names no usable orchestrator address"));
        // Overwriting only the result makes Succeeded false, so the caller moves on to the backup
        // host; the status stays 200.
        attempt.result = HttpResult::kInvalidServerResponse;
    }
    return attempt;
}

// The format must take two integers and then a string: the result, the status and the answer text.
QString FailureLine(const char* format, const DiscoveryAttempt& attempt) {
    return QString::asprintf(format, attempt.result, attempt.status,
                             AnswerText(attempt.answer).toUtf8().constData());
}

}  // namespace

QString DiscoveryRequestUrl(const QString& discoveryUrl, const QString& customerId,
                            const QString& serial, const QString& model) {
    // The multi-argument arg fills %1 to %4 in one pass, so a "%2" inside any value is never
    // substituted again.
    return QStringLiteral("%1?customerId=%2&sn=%3&model=%4")
        .arg(discoveryUrl, customerId, serial, model);
}

QString AuthenticationBody(const QString& password, const QString& customerId,
                           const QString& accountName) {
    // One pass again: a "%3" typed into the customer ID stays literal text in the body.
    return QStringLiteral(
               "{\"password\":\"%1\",\"customerId\":%2,\"accountName\":\"%3\", "
               "\"support2FA\":true}")
        .arg(UrlEncode(password), customerId, UrlEncode(accountName));
}

QString ServiceUrlFromDomain(const QString& domain) {
    QString url = domain.endsWith(QLatin1Char('/'))
                      ? domain + QStringLiteral("api/mobile/v2/auth")
                      : domain + QStringLiteral("/api/mobile/v2/auth");
    // Lower-cases the whole URL, the path included.
    url = url.toLower();
    // The test looks for "http" anywhere in the text. A domain such as "httphost" gets no scheme,
    // and IsUsableServiceUrl then refuses the result.
    if (!url.contains(QStringLiteral("http"))) {
        url.prepend(QStringLiteral("http://"));
    }
    return url;
}

bool IsUsableServiceUrl(const QString& url) {
    // The length bound is checked before the text is parsed.
    if (url.isEmpty() || url.size() > kMaxServiceUrlLength) {
        return false;
    }
    // In strict mode QUrl marks malformed text invalid instead of correcting it.
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() &&
           (parsed.scheme() == QLatin1String("http") ||
            parsed.scheme() == QLatin1String("https")) &&
           !parsed.host().isEmpty();
}

QString ServiceUrlOfDiscovery(const QByteArray& answer) {
    if (answer.isEmpty()) {
        return QString();
    }
    const QString text = Utf8ToUnicode(answer);
    // The raw answer is logged before it is judged, so a refused answer can still be seen in the
    // log.
    WriteLog(QStringLiteral("ParseResultAndSaveUrl raw result %1").arg(LoggedBody(text)));
    const QString url = ServiceUrlOfAnswer(text);
    if (!IsUsableServiceUrl(url)) {
        WriteLog(QStringLiteral("ParseResultAndSaveUrl refused the url: not an http or https URL "
                                "with a host of at most %1 characters")
                     .arg(kMaxServiceUrlLength));
        // An empty result tells the caller that the answer named no usable URL.
        return QString();
    }
    WriteLog(QStringLiteral("ParseResultAndSaveUrl parsed url %1").arg(url));
    return url;
}

void AuthThread(const SignInRequest& request, const MessageSink& send) {
    CHttpClient http;
    const QString serial = GetDeviceSerial();
    WriteLog(QStringLiteral("Before auth"));

    // A stored URL is used as it is unless it is empty or the Login button asked for a
    // rediscovery.
    QString serviceUrl = request.serviceUrl;
    if (serviceUrl.isEmpty() || request.rediscover) {
        const auto& deployment = Deployment();
        QString url = DiscoveryRequestUrl(deployment.discoveryUrl, request.customerId, serial,
                                          deployment.model);
        WriteLog(QStringLiteral("Get authentication url"));
        WriteLog(url);
        DiscoveryAttempt attempt = Discover(http, url);
        if (!attempt.Succeeded()) {
            WriteLog(FailureLine(
                "Failed to get authentication url. result %d statuscode %d text %s", attempt));
            url = DiscoveryRequestUrl(deployment.discoveryBackupUrl, request.customerId, serial,
                                      deployment.model);
            WriteLog(QStringLiteral("Try to get authentication url again"));
            attempt = Discover(http, url);
            if (!attempt.Succeeded()) {
                WriteLog(FailureLine(
                    "Failed to get authentication url result %d statuscode %d text %s", attempt));
                // A transport code is reported ahead of the HTTP status. Example: result 0 with
                // status 503 gives 503; an answer with no usable URL gives kInvalidServerResponse.
                const int code = attempt.result != 0 ? attempt.result : attempt.status;
                send(WorkerMessage{AccountMessage::WM_DISCOVERY_FAILED, code, {}, {}});
                return;
            }
        }
        WriteLog(QStringLiteral("Get authentication url successfully"));
        serviceUrl = ServiceUrlOfDiscovery(attempt.answer);
    }
    // Every answer of the authentication says which service URL it came from.
    const auto withUrl = [&serviceUrl](WorkerMessage message) {
        message.serviceUrl = serviceUrl;
        return message;
    };

    const QString body =
        AuthenticationBody(request.password, request.customerId, request.accountName);
    WriteLog(QStringLiteral("Verifying username and password"));
    WriteLog(body);
    QByteArray answer;
    int status = 0;
    const int result = http.Post(serviceUrl, body, answer, status, true, QString());
    if (result != 0 || status != 200) {
        WriteLog(QStringLiteral("Verification failed"));
        WriteLog(QString::asprintf("Return code %d statusCode %d", result, status));
        // The body is logged only when one actually arrived; with a transport failure the answer
        // is not read.
        if (result == 0 && !answer.isEmpty()) {
            WriteLog(AnswerText(answer));
        }
        send(withUrl(FailedRequestMessage(AccountMessage::WM_AUTH_RESULT, result, status, answer)));
        return;
    }

    const QString text = Utf8ToUnicode(answer);
    WriteLog(LoggedBody(text));
    const QString token = GetJsonString(text, QStringLiteral("X-LW-AUTH-HEADER"), {});
    const QString phoneNumber = GetJsonString(text, QStringLiteral("phoneNumber"), {});
    // A token takes precedence: an answer carrying both a token and a phone number counts as
    // signed in.
    if (!token.isEmpty()) {
        WriteLog(QStringLiteral("Get raw token"));
        WorkerMessage signedIn{AccountMessage::WM_AUTH_RESULT, 0, {}, {}};
        signedIn.token = token;
        send(withUrl(signedIn));
    } else if (!phoneNumber.isEmpty()) {
        WriteLog(QStringLiteral("Get raw phoneNumber"));
        send(withUrl(WorkerMessage{AccountMessage::WM_SECOND_FACTOR, 0, phoneNumber, {}}));
    } else {
        // 501 stands for a 200 answer with neither a token nor a phone number.
        send(withUrl(WorkerMessage{AccountMessage::WM_AUTH_RESULT, 501, {}, {}}));
    }
}

std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<const SignInRequest> request,
                                     MessageSink sink) {
    // The lambda holds its own copy of the shared_ptr, so the request lives as long as the
    // worker's function.
    return std::make_unique<CWorker>(
        [request](const MessageSink& send) { AuthThread(*request, send); }, std::move(sink));
}
