/*
 * Runs a sign-in to its end on the calling thread. Each worker's results go to a CMessageQueue
 * that the caller drains with Next, which blocks until a result arrives or the worker ends. The
 * sign-in worker's first message decides the path: a discovery failure, SMS verification through
 * VerifyBySms, or the final result. The manual flag is set for the run and cleared before every
 * return.
 */
#include "account/SignInFlow.h"

#include "account/MessageQueue.h"
#include "account/PhoneAuth.h"
#include "account/SignInNotice.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/Texts.h"

namespace {

// A worker whose results are collected in order until it ends.
struct RunningWorker {
    std::shared_ptr<CMessageQueue> results = std::make_shared<CMessageQueue>();
    std::unique_ptr<CWorker> worker;
};

// The body is wrapped so the queue closes when it returns, which makes Next end with no value
// instead of waiting forever. A worker that never started closes the queue at once.
template <class Body>
RunningWorker RunWorker(Body body) {
    RunningWorker running;
    std::shared_ptr<CMessageQueue> queue = running.results;
    running.worker = std::make_unique<CWorker>(
        [queue, body = std::move(body)](const MessageSink& send) {
            body(send);
            queue->Close();
        },
        queue->Sink());
    if (!running.worker->Started()) {
        queue->Close();
    }
    return running;
}

SignInOutcome Failed(const QString& notice) {
    return SignInOutcome{false, notice};
}

void StoreAccount(const SignInRequest& request) {
    WriteProfileString(kSettingsSection, QStringLiteral("Username"), request.accountName);
    WriteProfileString(kSettingsSection, QStringLiteral("Password"), request.password);
    WriteProfileString(kSettingsSection, QStringLiteral("CustomerId"), request.customerId);
    WriteProfileString(kSettingsSection, QStringLiteral("AuthUrl"), request.serviceUrl);
    WriteLog(QStringLiteral("OnUserAuthResult successfully"));
}

SignInOutcome VerifyBySms(const SignInRequest& account, const QString& phoneNumber,
                          const CodePrompt& askCode) {
    PhoneAuthRequest request;
    request.customerId = account.customerId;
    request.userName = account.accountName;
    request.phoneNumber = phoneNumber;
    request.password = account.password;

    const QString authUrl = GetProfileString(kSettingsSection, QStringLiteral("AuthUrl"), {});
    request.url = SmsSendUrl(authUrl);
    RunningWorker sent =
        RunWorker([request](const MessageSink& send) { SmsSendThread(request, send); });
    if (!sent.worker->Started()) {
        return Failed(Text(kTextCannotStartThread));
    }
    // Reads until the send worker ends. A 200 only means sending started and 0 means the code was
    // sent; any other code ends the sign-in with its notice.
    while (std::optional<WorkerMessage> message = sent.results->Next()) {
        if (message->code == 0) {
            WriteLog(QStringLiteral("Get SMS successfully"));
        } else if (message->code != 200) {
            return Failed(SmsSendFailureNotice(message->code, message->text));
        }
    }

    const std::optional<QString> code = askCode(MaskPhoneNumber(phoneNumber));
    // No code, an empty code, or one equal to the kTextVerificationCode text all count as no code
    // entered.
    if (!code || code->isEmpty() || *code == Text(kTextVerificationCode)) {
        return Failed(Text(kTextInputVerificationCode));
    }
    request.code = *code;
    // Verification posts to AuthUrl itself, while sending posts to the URL derived from it.
    request.url = authUrl;
    RunningWorker verified =
        RunWorker([request](const MessageSink& send) { SmsVerifyThread(request, send); });
    if (!verified.worker->Started()) {
        return Failed(Text(kTextCannotStartThread));
    }
    // Only the first result counts; none at all means the worker ended without sending one.
    const std::optional<WorkerMessage> result = verified.results->Next();
    if (!result) {
        return Failed(Text(kTextUnknownError, 100));
    }
    if (result->code != 0) {
        return Failed(SmsVerifyFailureNotice(result->code, result->text));
    }
    return SignInOutcome{true, QString()};
}

}  // namespace

SignInOutcome RunSignIn(const SignInRequest& account, bool manual, const CodePrompt& askCode) {
    SetManualSignIn(manual);
    // Shared, so the worker's closure and the steps after it read the same copy.
    auto request = std::make_shared<SignInRequest>(account);
    RunningWorker signIn =
        RunWorker([request](const MessageSink& send) { AuthThread(*request, send); });
    if (!signIn.worker->Started()) {
        SetManualSignIn(false);
        return Failed(Text(kTextCannotStartThread));
    }
    const std::optional<WorkerMessage> message = signIn.results->Next();
    if (!message) {
        SetManualSignIn(false);
        return Failed(Text(kTextUnknownError, 0));
    }

    SignInOutcome outcome;
    switch (message->message) {
        case AccountMessage::WM_DISCOVERY_FAILED:
            outcome = Failed(DiscoveryFailureNotice(message->code));
            break;
        case AccountMessage::WM_SECOND_FACTOR:
            outcome = VerifyBySms(*request, message->text.value_or(QString()), askCode);
            break;
        default:
            // Any other message is the final result: code 0 is success, and anything else is
            // turned into a notice.
            outcome = message->code == 0 ? SignInOutcome{true, QString()}
                                         : Failed(AuthFailureNotice(message->code, message->text));
            break;
    }
    SetManualSignIn(false);
    // The account is written only after SMS verification has also passed, because VerifyBySms
    // returns into outcome.
    if (outcome.signedIn) {
        StoreAccount(*request);
    }
    return outcome;
}
