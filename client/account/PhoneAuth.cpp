/*
 * Builds the SMS send and verification requests from a PhoneAuthRequest and runs each POST on its
 * own worker, which reports its outcome through the sink; request bodies are logged only through
 * LoggedBody. The send worker reports 200 first, so the dialog can start CSmsCountdown before the
 * answer arrives, and then reports 0 or the failure. The verify worker hands over the token it
 * reads from the answer. The masking helpers shape what the dialog and the terminal show of the
 * phone number.
 */
#include "account/PhoneAuth.h"

#include "account/FailedRequest.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"

namespace {

void ReportFailure(AccountMessage message, int result, int status, const QByteArray& answer,
                   const MessageSink& send) {
    WriteLog(QString::asprintf("Return code %d statusCode %d", result, status));
    // The answer is logged only when the transport succeeded and something came back; a transport
    // failure's body is not logged.
    if (result == 0 && !answer.isEmpty()) {
        WriteLog(AnswerText(answer));
    }
    send(FailedRequestMessage(message, result, status, answer));
}

}  // namespace

QString SmsSendUrl(const QString& authUrl) {
    const qsizetype slash = authUrl.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return authUrl;
    }
    return authUrl.left(slash) + QStringLiteral("/verification/send");
}

QString SmsSendBody(const PhoneAuthRequest& request) {
    return QStringLiteral("{\"phoneNumber\":\"%1\",\"customerId\":%2,\"accountName\":\"%3\"}")
        .arg(request.phoneNumber, request.customerId, UrlEncode(request.userName));
}

QString SmsVerifyBody(const PhoneAuthRequest& request) {
    return QStringLiteral(
               "{\"password\":\"%1\",\"customerId\":%2,\"accountName\":\"%3\", "
               "\"support2FA\":true, \"verification\":\"%4\"}")
        .arg(UrlEncode(request.password), request.customerId, UrlEncode(request.userName),
             UrlEncode(request.code));
}

namespace {
const QString kUnshownNumber = QStringLiteral("Invalid Number");
}  // namespace

QString MaskPhoneNumber(const QString& phoneNumber) {
    const qsizetype length = phoneNumber.size();
    // Example: "12345678901" (11 characters) becomes "123****8901", because the four characters
    // starting at length − 8 are replaced.
    if (length < 11 || length > 15) {
        return kUnshownNumber;
    }
    QString shown = phoneNumber;
    shown.replace(length - 8, 4, QStringLiteral("****"));
    return shown;
}

QString SmsCodePrompt(const QString& maskedPhone) {
    // An empty text, or the "Invalid Number" that MaskPhoneNumber gives, yields the prompt without
    // a number.
    if (maskedPhone.isEmpty() || maskedPhone == kUnshownNumber) {
        return QStringLiteral("A verification code was sent: ");
    }
    return QStringLiteral("Verification code sent to %1: ").arg(maskedPhone);
}

void SmsSendThread(const PhoneAuthRequest& request, const MessageSink& send) {
    CHttpClient http;
    WriteLog(QStringLiteral("Before get SMS"));
    const QString body = SmsSendBody(request);
    WriteLog(QStringLiteral("Post param"));
    WriteLog(LoggedBody(body));
    // This is sent before the POST, so the receiver can mark sending as started while the request
    // is under way.
    send(WorkerMessage{AccountMessage::WM_SMS_SEND_RESULT, 200, {}, {}});

    QByteArray answer;
    int status = 0;
    const int result = http.Post(request.url, body, answer, status, true, QString());
    if (result == 0 && status == 200) {
        send(WorkerMessage{AccountMessage::WM_SMS_SEND_RESULT, 0, {}, {}});
        return;
    }
    WriteLog(QStringLiteral("Get SMS failed"));
    ReportFailure(AccountMessage::WM_SMS_SEND_RESULT, result, status, answer, send);
}

void SmsVerifyThread(const PhoneAuthRequest& request, const MessageSink& send) {
    CHttpClient http;
    WriteLog(QStringLiteral("Before SMS auth"));
    const QString body = SmsVerifyBody(request);
    WriteLog(QStringLiteral("Verifying username and password"));
    WriteLog(LoggedBody(body));

    QByteArray answer;
    int status = 0;
    const int result = http.Post(request.url, body, answer, status, true, QString());
    if (result == 0 && status == 200) {
        const QString text = Utf8ToUnicode(answer);
        WriteLog(LoggedBody(text));
        // A 200 answer is read as JSON, and the token is its "X-LW-AUTH-HEADER" field.
        const QString token = GetJsonString(text, QStringLiteral("X-LW-AUTH-HEADER"), {});
        if (token.isEmpty()) {
            send(WorkerMessage{AccountMessage::WM_SMS_VERIFY_RESULT, 100, {}, {}});
            return;
        }
        WriteLog(QStringLiteral("Get raw token"));
        WorkerMessage verified{AccountMessage::WM_SMS_VERIFY_RESULT, 0, {}, {}};
        verified.token = token;
        send(verified);
        return;
    }
    WriteLog(QStringLiteral("Verification failed"));
    ReportFailure(AccountMessage::WM_SMS_VERIFY_RESULT, result, status, answer, send);
}

std::unique_ptr<CWorker> StartSmsSend(PhoneAuthRequest request, MessageSink sink) {
    return std::make_unique<CWorker>(
        [request = std::move(request)](const MessageSink& send) { SmsSendThread(request, send); },
        std::move(sink));
}

std::unique_ptr<CWorker> StartSmsVerify(PhoneAuthRequest request, MessageSink sink) {
    return std::make_unique<CWorker>(
        [request = std::move(request)](const MessageSink& send) { SmsVerifyThread(request, send); },
        std::move(sink));
}

CSmsCountdown::Step CSmsCountdown::Start() {
    m_remaining = kSeconds;
    return Step{QStringLiteral("Send"), false, false};
}

// After Start, ticks 1 to 60 show "60s" down to "1s" and leave the count at 0. Tick 61 re-enables
// "Send" and asks for the timer to stop, and every later tick returns the same.
CSmsCountdown::Step CSmsCountdown::Tick() {
    if (m_remaining > 0) {
        const QString label = QStringLiteral("%1s").arg(m_remaining);
        --m_remaining;
        return Step{label, false, false};
    }
    return Step{QStringLiteral("Send"), true, true};
}

CSmsCountdown::Step CSmsCountdown::Cancel() {
    // Zeroing the count makes any tick still queued return the enabled step.
    m_remaining = 0;
    return Step{QStringLiteral("Send"), true, true};
}
