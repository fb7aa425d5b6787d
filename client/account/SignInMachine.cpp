/*
 * Drives the sign-in dialog as a state machine through four stages: the opening (privacy consent
 * and the keyring's stored password, in either order), authentication, the SMS second factor, and
 * storing the account. Workers are started through ISignInWorkers and report through Sink, which
 * queues each result onto this object's thread and tags it with the attempt number current when
 * the sink was made. StartSignIn, CancelSecondFactor and Abandon raise m_attempt, so results from
 * an earlier attempt are dropped, and each handler also ignores a message that arrives in the
 * wrong state. Outcomes go back through ISignInView and the SMS view.
 */
#include "account/SignInMachine.h"

#include <QMetaObject>

#include "account/SignInNotice.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "text/Texts.h"

namespace {

// Folds a worker whose thread did not start into a null handle, so the machine only has to test
// for null.
std::unique_ptr<CWorker> StartedOrNull(std::unique_ptr<CWorker> worker) {
    if (!worker || !worker->Started()) {
        return nullptr;
    }
    return worker;
}

}  // namespace

std::unique_ptr<CWorker> SignInWorkers::StartSignIn(std::shared_ptr<const SignInRequest> request,
                                                    MessageSink sink) {
    return StartedOrNull(::StartSignIn(std::move(request), std::move(sink)));
}

std::unique_ptr<CWorker> SignInWorkers::StartSmsSend(PhoneAuthRequest request, MessageSink sink) {
    return StartedOrNull(::StartSmsSend(std::move(request), std::move(sink)));
}

std::unique_ptr<CWorker> SignInWorkers::StartSmsVerify(PhoneAuthRequest request, MessageSink sink) {
    return StartedOrNull(::StartSmsVerify(std::move(request), std::move(sink)));
}

CSignInMachine::CSignInMachine(ISignInView& view, ISignInWorkers& workers, QObject* parent)
    : QObject(parent), m_view(view), m_workers(workers) {}

CSignInMachine::~CSignInMachine() {
    // After this no worker delivers anything more; queued deliveries die with this object.
    DropRunningWorkers();
}

void CSignInMachine::DropRunningWorkers() {
    m_authWorker.reset();
    m_smsSendWorker.reset();
    m_smsVerifyWorker.reset();
}

MessageSink CSignInMachine::Sink() {
    // The workers' handles are all held here, and dropping a handle waits for a delivery in
    // progress and stops further ones; so `self` is alive whenever this runs.
    CSignInMachine* self = this;
    // The number is read now, not when a message arrives. StartSignIn raises m_attempt before
    // making the sink, so the sink belongs to the new attempt, and a later raise makes queued
    // deliveries do nothing.
    const quint64 attempt = m_attempt;
    return [self, attempt](const WorkerMessage& message) {
        // The queued call runs the handler on this object's thread, never on the worker's.
        QMetaObject::invokeMethod(
            self,
            [self, attempt, message] {
                if (self->m_attempt == attempt) {
                    self->OnWorkerMessage(message);
                }
            },
            Qt::QueuedConnection);
    };
}

void CSignInMachine::BeginOpening(const SignInOpening& opening) {
    // Only the first call counts; Abandon also marks the opening as begun, so the opening cannot
    // start after it.
    if (m_state != SignInState::Ready || m_openingBegun) {
        return;
    }
    m_openingBegun = true;
    m_opening = opening;
    // The stored password is filled only by OnStoredPassword, from the keyring's answer.
    m_opening.stored.password.clear();
    // Consent comes before any request leaves the machine.
    if (opening.consentNeeded) {
        m_state = SignInState::AwaitingConsent;
        m_view.AskConsent();
        return;
    }
    m_state = SignInState::AwaitingStoredPassword;
}

void CSignInMachine::OnConsentAnswered(bool given) {
    if (m_state != SignInState::AwaitingConsent) {
        return;
    }
    if (!given) {
        m_state = SignInState::Ready;
        return;
    }
    m_state = SignInState::AwaitingStoredPassword;
    // When the keyring answered while consent was pending, the opening finishes now; otherwise
    // OnStoredPassword finishes it.
    if (m_storedPasswordRead) {
        FinishOpening();
    }
}

void CSignInMachine::OnStoredPassword(const QString& password) {
    if (m_state != SignInState::AwaitingConsent &&
        m_state != SignInState::AwaitingStoredPassword) {
        return;
    }
    // Remembered so that a consent given later can finish the opening without waiting for a second
    // answer.
    m_storedPasswordRead = true;
    // A password the user types wins over one the keyring answers later.
    if (!password.isEmpty() && !m_passwordTyped) {
        m_opening.stored.password = password;
        m_view.ShowStoredPassword(password);
    }
    if (m_state == SignInState::AwaitingStoredPassword) {
        FinishOpening();
    }
}

void CSignInMachine::OnPasswordTyped() {
    m_passwordTyped = true;
}

void CSignInMachine::FinishOpening() {
    m_state = SignInState::Ready;
    const SignInAccount& stored = m_opening.stored;
    // An account with a name, a password and a customer ID signs in by itself; the service URL is
    // not required here.
    if (!stored.accountName.isEmpty() && !stored.password.isEmpty() &&
        !stored.customerId.isEmpty()) {
        StartAutomaticSignIn(stored);
        return;
    }
    // Otherwise, when enough is stored to reach the service, updates are checked, except when the
    // dialog opened after a logout.
    if (!stored.customerId.isEmpty() && !stored.serviceUrl.isEmpty() && !m_opening.logoutStart) {
        m_view.CheckForUpdates(stored);
    }
}

void CSignInMachine::OnLoginCommand(const SignInAccount& typed) {
    if (!AcceptsLogin()) {
        return;
    }
    // A failed field check ends the attempt at once, and SignInEnded lets the view make Login
    // usable again.
    if (const std::optional<QString> invalid =
            CheckSignInFields(typed.customerId, typed.accountName, typed.password)) {
        m_view.ShowNotice(*invalid);
        m_view.SignInEnded();
        return;
    }
    // A sign-in started during the opening ends it: the user's own replaces the automatic one.
    m_state = SignInState::Ready;
    // True asks for rediscovery: the Login button always looks the service up again.
    StartSignIn(typed, true);
}

void CSignInMachine::StartAutomaticSignIn(const SignInAccount& stored) {
    // Does nothing unless the machine is Ready, so it cannot start over an attempt that is
    // running.
    if (m_state != SignInState::Ready) {
        return;
    }
    // An automatic sign-in trusts the stored service URL.
    StartSignIn(stored, false);
}

void CSignInMachine::StartSignIn(const SignInAccount& account, bool rediscover) {
    m_request = std::make_shared<const SignInRequest>(SignInRequest{
        account.customerId, account.accountName, account.password, account.serviceUrl, rediscover});
    m_serviceUrl = account.serviceUrl;
    m_token.clear();
    // Raised before Sink is called, so the new worker's sink carries the new number; results still
    // queued from a replaced worker are then dropped.
    ++m_attempt;
    m_state = SignInState::Authenticating;
    m_view.ShowBusy(true);
    m_authWorker = m_workers.StartSignIn(m_request, Sink());
    if (!m_authWorker) {
        // No result would ever come back to make the Login button usable again.
        m_state = SignInState::Ready;
        m_view.ShowNotice(Text(kTextCannotStartThread));
        m_view.ShowBusy(false);
        m_view.SignInEnded();
    }
}

void CSignInMachine::OnWorkerMessage(const WorkerMessage& message) {
    switch (message.message) {
        case AccountMessage::WM_AUTH_RESULT:
            OnUserAuthResult(message.code, message.text, message.token, message.serviceUrl);
            break;
        case AccountMessage::WM_DISCOVERY_FAILED:
            OnDiscoveryFailed(message.code);
            break;
        case AccountMessage::WM_SECOND_FACTOR:
            OnSecondFactorRequired(message.text, message.serviceUrl);
            break;
        case AccountMessage::WM_SMS_SEND_RESULT:
            OnSmsSendResult(message.code, message.text);
            break;
        case AccountMessage::WM_SMS_VERIFY_RESULT:
            OnSmsVerifyResult(message.code, message.text, message.token);
            break;
        default:
            break;
    }
}

void CSignInMachine::OnUserAuthResult(int code, const std::optional<QString>& text,
                                      const std::optional<QString>& token,
                                      const std::optional<QString>& serviceUrl) {
    if (m_state != SignInState::Authenticating) {
        return;
    }
    // The worker has delivered its result, so its handle is dropped here.
    m_authWorker.reset();
    // Taken before StoreAccount(false), so a rediscovered URL is what gets written.
    TakeServiceUrl(serviceUrl);
    if (code == 0) {
        m_token = token.value_or(QString());
        CompleteSignIn();
        return;
    }
    // A failed sign-in still stores a service URL that discovery found.
    StoreAccount(false);
    m_view.ShowBusy(false);
    m_state = SignInState::Ready;
    m_view.ShowNotice(AuthFailureNotice(code, text));
    m_view.SignInEnded();
}

void CSignInMachine::OnDiscoveryFailed(int code) {
    if (m_state != SignInState::Authenticating) {
        return;
    }
    m_authWorker.reset();
    m_view.ShowBusy(false);
    m_state = SignInState::Ready;
    m_view.ShowNotice(DiscoveryFailureNotice(code));
    m_view.SignInEnded();
}

void CSignInMachine::OnSecondFactorRequired(const std::optional<QString>& phoneNumber,
                                            const std::optional<QString>& serviceUrl) {
    if (m_state != SignInState::Authenticating) {
        return;
    }
    m_authWorker.reset();
    TakeServiceUrl(serviceUrl);
    // Storing the discovered URL now keeps it even if the SMS step is never finished.
    StoreAccount(false);
    // A missing number is shown as "Invalid Number" and sent as it is.
    m_phoneNumber = phoneNumber.value_or(QString());
    m_state = SignInState::SecondFactor;
    m_view.AskSmsCode(MaskPhoneNumber(m_phoneNumber));
}

// The caller fills in the URL and, for verification, the code and the password.
PhoneAuthRequest CSignInMachine::SmsRequest() const {
    PhoneAuthRequest request;
    request.customerId = m_request->customerId;
    request.userName = m_request->accountName;
    request.phoneNumber = m_phoneNumber;
    return request;
}

void CSignInMachine::SendSmsCode() {
    if (m_state != SignInState::SecondFactor) {
        return;
    }
    // The service URL is the one this sign-in authenticated against (the stored AuthUrl).
    PhoneAuthRequest request = SmsRequest();
    request.url = SmsSendUrl(m_serviceUrl);
    // On success the new handle replaces, and so drops, any earlier send worker.
    std::unique_ptr<CWorker> worker = m_workers.StartSmsSend(std::move(request), Sink());
    if (!worker) {
        if (m_smsView) {
            m_smsView->ShowSmsNotice(Text(kTextCannotStartThread));
        }
        return;
    }
    m_smsSendWorker = std::move(worker);
}

void CSignInMachine::OnSmsSendResult(int code, const std::optional<QString>& text) {
    if (m_state != SignInState::SecondFactor) {
        return;
    }
    // Code 0 is handled before the view check, so the log line is written even when no SMS view is
    // open.
    if (code == 0) {
        WriteLog(QStringLiteral("Get SMS successfully"));
        if (m_smsView) {
            m_smsView->SmsCodeSent();
        }
        return;
    }
    if (!m_smsView) {
        return;
    }
    // 200 is what SmsSendThread reports before its POST, so the view can mark sending as started;
    // 0 comes only after a successful send.
    if (code == 200) {
        m_smsView->SmsSendStarted();
        return;
    }
    // Every other code is a transport failure or an HTTP status, turned into a notice.
    m_smsView->SmsSendFailed(SmsSendFailureNotice(code, text));
}

void CSignInMachine::SubmitSmsCode(const QString& code) {
    if (m_state != SignInState::SecondFactor) {
        return;
    }
    // An empty code, or one equal to the kTextVerificationCode text, is not sent.
    if (code.isEmpty() || code == Text(kTextVerificationCode)) {
        if (m_smsView) {
            m_smsView->ShowSmsNotice(Text(kTextInputVerificationCode));
        }
        return;
    }
    PhoneAuthRequest request = SmsRequest();
    // Verification posts to the service URL itself, while sending posts to the URL that SmsSendUrl
    // derives from it.
    request.url = m_serviceUrl;
    request.code = code;
    request.password = m_request->password;
    std::unique_ptr<CWorker> worker = m_workers.StartSmsVerify(std::move(request), Sink());
    if (!worker) {
        // No result will ever come back to re-enable "O K"; leave it usable for another try.
        if (m_smsView) {
            m_smsView->ShowSmsNotice(Text(kTextCannotStartThread));
        }
        return;
    }
    m_smsVerifyWorker = std::move(worker);
    if (m_smsView) {
        m_smsView->ShowSmsVerifying(true);
    }
}

void CSignInMachine::OnSmsVerifyResult(int code, const std::optional<QString>& text,
                                       const std::optional<QString>& token) {
    if (m_state != SignInState::SecondFactor) {
        return;
    }
    m_smsVerifyWorker.reset();
    if (m_smsView) {
        m_smsView->ShowSmsVerifying(false);
    }
    // A failed verification keeps the SecondFactor state, so the user can try another code.
    if (code != 0) {
        if (m_smsView) {
            m_smsView->ShowSmsNotice(SmsVerifyFailureNotice(code, text));
        }
        return;
    }
    m_token = token.value_or(QString());
    // The Storing state shuts out further SMS results. The queued step below runs only if neither
    // the attempt nor the state has changed in the meantime, as Abandon would change them.
    m_state = SignInState::Storing;
    if (m_smsView) {
        m_smsView->SmsVerified();
    }
    // The SMS step closes first; the account is stored on the next turn, as a sign-in without
    // a second factor stores it.
    const quint64 attempt = m_attempt;
    QMetaObject::invokeMethod(
        this,
        [this, attempt] {
            if (m_attempt == attempt && m_state == SignInState::Storing) {
                CompleteSignIn();
            }
        },
        Qt::QueuedConnection);
}

void CSignInMachine::CancelSecondFactor() {
    if (m_state != SignInState::SecondFactor) {
        return;
    }
    // Raising the attempt first makes any result already queued from the SMS workers do nothing.
    ++m_attempt;
    m_smsSendWorker.reset();
    m_smsVerifyWorker.reset();
    m_state = SignInState::Ready;
    m_view.ShowBusy(false);
    m_view.SignInEnded();
}

void CSignInMachine::TakeServiceUrl(const std::optional<QString>& serviceUrl) {
    if (serviceUrl) {
        m_serviceUrl = *serviceUrl;
    }
}

void CSignInMachine::StoreAccount(bool signedIn) {
    if (!signedIn) {
        // A rediscovered service URL is kept even when this sign-in goes no further, so the next
        // start asks the orchestrator that was found.
        const bool discovered = m_request->rediscover || m_request->serviceUrl.isEmpty();
        if (discovered && !m_serviceUrl.isEmpty()) {
            WriteProfileString(kSettingsSection, SettingKey::kAuthUrl, m_serviceUrl);
        }
        return;
    }
    // One rewrite of the settings file for the account (none when it is stored as it is); the
    // token goes to the Secret Service.
    WriteProfileStrings(kSettingsSection,
                        {{QLatin1String(SettingKey::kAuthToken), m_token},
                         {QLatin1String(SettingKey::kUsername), m_request->accountName},
                         {QLatin1String(SettingKey::kPassword), m_request->password},
                         {QLatin1String(SettingKey::kCustomerId), m_request->customerId},
                         {QLatin1String(SettingKey::kAuthUrl), m_serviceUrl}});
}

void CSignInMachine::CompleteSignIn() {
    m_view.ShowBusy(false);
    // The account is stored before the view hears of the sign-in. The session carries the URL this
    // sign-in used, which may be a rediscovered one.
    StoreAccount(true);
    WriteLog(QStringLiteral("OnUserAuthResult successfully"));
    m_session = SignInSession{m_serviceUrl, m_token, m_request->customerId,
                              m_request->accountName};
    m_state = SignInState::SignedIn;
    m_view.SignedIn(m_session);
}

void CSignInMachine::Abandon() {
    ++m_attempt;
    // Marking the opening as begun stops a later BeginOpening from starting a sign-in.
    m_openingBegun = true;
    DropRunningWorkers();
    // The SMS view is forgotten, so no later call reaches it.
    m_smsView = nullptr;
    // A finished sign-in keeps its SignedIn state.
    if (m_state != SignInState::SignedIn) {
        m_state = SignInState::Ready;
    }
}
