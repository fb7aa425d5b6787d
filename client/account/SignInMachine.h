#pragma once
// The sign-in state machine: the Login command and the automatic sign-in at start, discovery and
// authentication, the SMS step (send a code, ask for it, verify it), storing the account and
// handing the session on. It knows no widget: what it shows goes through ISignInView (and
// ISmsStepView while the SMS step is open), what it starts goes through ISignInWorkers.
// Everything here runs on the thread that owns the object (a Qt event loop thread: the GUI thread
// or quillnet-cli's main thread); workers reach it only through queued calls carrying values.
//
// The opening (BeginOpening) comes first: privacy consent before any request leaves the machine,
// and the stored password, then the automatic sign-in (a complete stored account) or the update
// check (a stored customer ID and service URL, not after a sign-out):
//
//   AwaitingConsent --given--> AwaitingStoredPassword --answered--> Authenticating (automatic)
//         |  (the password may answer first)             \--------> Ready (update check or none)
//         \--refused--> Ready (nothing starts)
//
//   Ready --Login/automatic--> Authenticating --token--> Storing --> SignedIn
//                                 |      \--phone number--> SecondFactor --verified--> Storing
//                                 \--failure--> Ready          |  \--cancelled--> Ready
//                                                              \--send/verify failure: stays
//
// Authenticating is one worker (AuthThread): discovery first when the service URL is not known
// or the Login button asked, then the authentication POST, over one HTTP client. The workers
// store nothing: their results carry the service URL and token, and the machine alone stores
// the account (StoreAccount).

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "account/AuthThread.h"
#include "account/PhoneAuth.h"
#include "account/SignInSession.h"
#include "account/Worker.h"

enum class SignInState {
    AwaitingConsent,         // the opening waits for the privacy consent
    AwaitingStoredPassword,  // the opening waits for the keyring's answer (consent is there)
    Ready,           // nothing runs; the form may be used
    Authenticating,  // AuthThread runs (discovery when needed, then authentication)
    SecondFactor,    // the orchestrator asked for an SMS code; the SMS step is open
    Storing,         // verified by SMS: the account is stored on the next turn of the event loop
    SignedIn,        // the account is stored and the session handed on
};

// The values a sign-in starts from: as typed (customer ID and account name trimmed) or as stored,
// and the stored AuthUrl.
struct SignInAccount {
    QString customerId;
    QString accountName;
    QString password;
    QString serviceUrl;
};

// Where the opening starts from: the stored account (its password comes apart, from the
// keyring), whether the privacy consent is still to be asked, and whether the client starts
// after a sign-out (no update check then).
struct SignInOpening {
    SignInAccount stored;
    bool consentNeeded = false;
    bool logoutStart = false;
};

// What the sign-in shows. Implemented by the sign-in dialog and by quillnet-cli. Every call
// arrives on the state machine's thread; none may call back into the state machine directly
// (queue the call instead).
class ISignInView {
public:
    virtual ~ISignInView() = default;

    // The Login button's look: busy from the start of an attempt until it ends (the SMS step
    // included), ready again afterwards.
    virtual void ShowBusy(bool busy) = 0;

    // A failure of the attempt, as one text (the sign-in dialog's notice bar, error style).
    virtual void ShowNotice(const QString& text) = 0;

    // The account needs an SMS code: open the SMS step for the phone number as it is shown
    // (MaskPhoneNumber). The answer comes later as SendSmsCode / SubmitSmsCode /
    // CancelSecondFactor.
    virtual void AskSmsCode(const QString& maskedPhone) = 0;

    // Signed in: the account is stored; `session` is what the connect is to use.
    virtual void SignedIn(const SignInSession& session) = 0;

    // The attempt ended without signing in (after its notice, if it has one); the form is
    // usable for another. The default ignores it.
    virtual void SignInEnded() {}

    // The opening's requests. Each default does nothing.
    // Ask for the privacy consent; the answer comes later as OnConsentAnswered.
    virtual void AskConsent() {}
    // The keyring answered with a stored password the user has not typed over: show it.
    virtual void ShowStoredPassword(const QString& password) { (void)password; }
    // Check for an update at the stored service URL for the stored customer ID.
    virtual void CheckForUpdates(const SignInAccount& stored) { (void)stored; }
};

// What the SMS step shows while it is open. Implemented by the SMS dialog and by quillnet-cli.
class ISmsStepView {
public:
    virtual ~ISmsStepView() = default;

    // Sending has started (result 200): "Send" waits its 60 seconds from now.
    virtual void SmsSendStarted() = 0;
    // The orchestrator sent the code (result 0).
    virtual void SmsCodeSent() = 0;
    // Sending failed: "Send" is usable again at once; `notice` says why.
    virtual void SmsSendFailed(const QString& notice) = 0;
    // A verification runs ("O K" busy) or has ended.
    virtual void ShowSmsVerifying(bool busy) = 0;
    // A failure of the SMS step that leaves it open (error style).
    virtual void ShowSmsNotice(const QString& text) = 0;
    // The code was accepted: the SMS step closes with success.
    virtual void SmsVerified() = 0;
};

// What the state machine starts. SignInWorkers is the real one; tests use fakes. Each start
// returns the worker's handle, or null when no thread could be started. Results go to `sink`
// from the worker's thread.
class ISignInWorkers {
public:
    virtual ~ISignInWorkers() = default;

    virtual std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<const SignInRequest> request,
                                                 MessageSink sink) = 0;
    virtual std::unique_ptr<CWorker> StartSmsSend(PhoneAuthRequest request, MessageSink sink) = 0;
    virtual std::unique_ptr<CWorker> StartSmsVerify(PhoneAuthRequest request, MessageSink sink) = 0;
};

// The real workers: AuthThread, SmsSendThread and SmsVerifyThread on plain threads.
class SignInWorkers : public ISignInWorkers {
public:
    std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<const SignInRequest> request,
                                         MessageSink sink) override;
    std::unique_ptr<CWorker> StartSmsSend(PhoneAuthRequest request, MessageSink sink) override;
    std::unique_ptr<CWorker> StartSmsVerify(PhoneAuthRequest request, MessageSink sink) override;
};


class CSignInMachine : public QObject {
    Q_OBJECT
public:
    // `view` and `workers` must outlive the state machine.
    CSignInMachine(ISignInView& view, ISignInWorkers& workers, QObject* parent = nullptr);
    ~CSignInMachine() override;

    SignInState State() const { return m_state; }
    // True while AuthThread runs for this state machine.
    bool SigningIn() const { return m_state == SignInState::Authenticating; }
    // The record AuthThread reads; it lives as long as the worker needs it.
    std::shared_ptr<const SignInRequest> Request() const { return m_request; }
    // The session handed on by the last successful sign-in.
    const SignInSession& Session() const { return m_session; }

    // The opening: asks for the consent when it is needed, then waits for the stored password
    // (OnStoredPassword) and starts the automatic sign-in or the update check. Only in Ready,
    // once.
    void BeginOpening(const SignInOpening& opening);
    // The privacy question's answer (true: accepted and recorded). Refused: the opening ends
    // and nothing starts.
    void OnConsentAnswered(bool given);
    // The keyring's answer for the stored password (empty when none is stored). It may come
    // before the consent; it is then kept until the consent is there.
    void OnStoredPassword(const QString& password);
    // The user typed into the password field: a stored password answered later is not used.
    void OnPasswordTyped();
    // True when the Login button may start a sign-in: Ready, or the opening waiting for the
    // keyring (the Login command then ends the opening).
    bool AcceptsLogin() const {
        return m_state == SignInState::Ready || m_state == SignInState::AwaitingStoredPassword;
    }

    // The Login button: checks the fields in order and shows the first failure, else starts a
    // sign-in that always rediscovers the service URL. Only when AcceptsLogin(); a click while
    // an attempt runs does nothing.
    void OnLoginCommand(const SignInAccount& typed);

    // The automatic sign-in with a stored account: the stored service URL is used without
    // discovery; no field checks. Only in Ready.
    void StartAutomaticSignIn(const SignInAccount& stored);

    // The answers of the SMS step (only while it is open). "Send": sends a code to the phone.
    // "O K": verifies `code`; an empty code or the cue text is refused with a notice.
    // CancelSecondFactor: the user gave up; the Login button is ready again, nothing shown.
    void SendSmsCode();
    void SubmitSmsCode(const QString& code);
    void CancelSecondFactor();

    // Where the SMS step's results go while it is open; null detaches (the step's window closed).
    void SetSmsView(ISmsStepView* view) { m_smsView = view; }

    // The sign-in is abandoned (its window closed): results still on their way are dropped and
    // nothing more is stored. A running worker finishes on its own.
    void Abandon();

    // Worker results, as the workers deliver them (queued to this thread). Public for tests.
    void OnWorkerMessage(const WorkerMessage& message);
    // `serviceUrl`: the service URL the authentication went to, as the worker reports it.
    void OnUserAuthResult(int code, const std::optional<QString>& text,
                          const std::optional<QString>& token = std::nullopt,
                          const std::optional<QString>& serviceUrl = std::nullopt);
    void OnDiscoveryFailed(int code);
    void OnSecondFactorRequired(const std::optional<QString>& phoneNumber,
                                const std::optional<QString>& serviceUrl = std::nullopt);
    void OnSmsSendResult(int code, const std::optional<QString>& text);
    void OnSmsVerifyResult(int code, const std::optional<QString>& text,
                           const std::optional<QString>& token = std::nullopt);

private:
    void FinishOpening();
    void StartSignIn(const SignInAccount& account, bool rediscover);
    void TakeServiceUrl(const std::optional<QString>& serviceUrl);
    void StoreAccount(bool signedIn);
    void CompleteSignIn();
    void EndAttempt();
    PhoneAuthRequest SmsRequest() const;
    void DropRunningWorkers();
    MessageSink Sink();

    ISignInView& m_view;
    ISignInWorkers& m_workers;
    ISmsStepView* m_smsView = nullptr;
    SignInState m_state = SignInState::Ready;
    // The opening's values: the stored account (with the keyring's password once it answered).
    SignInOpening m_opening;
    bool m_openingBegun = false;
    bool m_storedPasswordRead = false;
    bool m_passwordTyped = false;
    // Counts the attempts (and the cancellations): a result of an earlier one is dropped.
    quint64 m_attempt = 0;
    std::shared_ptr<const SignInRequest> m_request;
    // What the running attempt found out: the service URL it authenticated against (stored
    // AuthUrl or discovered) and, once signed in, the token.
    QString m_serviceUrl;
    QString m_phoneNumber;
    QString m_token;
    SignInSession m_session;
    std::unique_ptr<CWorker> m_authWorker;
    std::unique_ptr<CWorker> m_smsSendWorker;
    std::unique_ptr<CWorker> m_smsVerifyWorker;
};
