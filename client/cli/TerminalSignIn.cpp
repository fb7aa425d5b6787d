#include "cli/TerminalSignIn.h"

#include <QEventLoop>
#include <QTimer>

#include "account/PhoneAuth.h"
#include "account/PrivacyConsent.h"
#include "app/ClientRuntime.h"
#include "cli/TerminalInput.h"

namespace {

// The terminal's view of a sign-in. Every answer to the state machine is queued: a view never
// calls back into it from inside one of its calls.
class TerminalSignInView : public ISignInView, public ISmsStepView {
public:
    explicit TerminalSignInView(QEventLoop& loop) : m_loop(loop) {}
    void Attach(CSignInMachine& machine) { m_machine = &machine; }

    std::optional<SignInSession> session;
    QString notice;

    void ShowBusy(bool) override {}
    void ShowNotice(const QString& text) override { notice = text; }
    void AskSmsCode(const QString& maskedPhone) override {
        m_maskedPhone = maskedPhone;
        Queue([](CSignInMachine& machine) { machine.SendSmsCode(); });
    }
    void SignedIn(const SignInSession& signedIn) override {
        session = signedIn;
        m_loop.quit();
    }
    void SignInEnded() override { m_loop.quit(); }

    void SmsSendStarted() override {}
    void SmsCodeSent() override {
        const QString prompt = SmsCodePrompt(m_maskedPhone);
        Queue([prompt](CSignInMachine& machine) {
            machine.SubmitSmsCode(AskSecret(prompt).value_or(QString()));
        });
    }
    // On a terminal every failure of the SMS step ends the sign-in with its text.
    void SmsSendFailed(const QString& text) override { GiveUp(text); }
    void ShowSmsVerifying(bool) override {}
    void ShowSmsNotice(const QString& text) override { GiveUp(text); }
    void SmsVerified() override {}

private:
    template <class Call>
    void Queue(Call call) {
        CSignInMachine* machine = m_machine;
        QTimer::singleShot(0, machine, [machine, call] { call(*machine); });
    }
    void GiveUp(const QString& text) {
        notice = text;
        Queue([](CSignInMachine& machine) { machine.CancelSecondFactor(); });
    }

    QEventLoop& m_loop;
    CSignInMachine* m_machine = nullptr;
    QString m_maskedPhone;
};

}  // namespace

std::optional<SignInSession> SignInOnTerminal(const SignInAccount& account, QString* notice) {
    QEventLoop loop;
    TerminalSignInView view(loop);
    SignInWorkers workers;
    CSignInMachine machine(view, workers);
    view.Attach(machine);
    machine.SetSmsView(&view);
    machine.OnLoginCommand(account);
    const SignInState state = machine.State();
    if (state != SignInState::Ready && state != SignInState::SignedIn) {
        loop.exec();
    }
    if (!view.session && notice) {
        *notice = view.notice;
    }
    return view.session;
}

StoredSignIn SignInWithStoredAccount(
    const SignInAccount& stored, bool readKeyring, const std::function<bool()>& ensureConsent,
    int consentRefusedStatus,
    const std::function<std::variant<SignInAccount, int>(const SignInAccount&)>& withPassword) {
    StoredSignIn result;
    QEventLoop loop;
    TerminalSignInView view(loop);
    SignInWorkers workers;
    CSignInMachine machine(view, workers);
    view.Attach(machine);
    machine.SetSmsView(&view);
    // The update check is the window's: a terminal has no one to offer an installer to.
    machine.BeginOpening(SignInOpening{stored, NeedsPrivacyConsent(), true});
    if (machine.State() == SignInState::AwaitingConsent) {
        const bool given = ensureConsent();
        machine.OnConsentAnswered(given);
        if (!given) {
            result.status = consentRefusedStatus;
            return result;
        }
    }
    // The consent is there: the keyring is asked now (the terminal waits, an unlock prompt
    // included); a password from standard input stands for a typed one.
    if (readKeyring) {
        ReadStoredPassword(&loop, [&](const QString& password) {
            machine.OnStoredPassword(password);
            if (machine.State() != SignInState::Authenticating) {
                loop.quit();
            }
        });
    } else {
        machine.OnPasswordTyped();
        machine.OnStoredPassword(QString());
    }
    if (machine.State() == SignInState::AwaitingStoredPassword ||
        machine.State() == SignInState::Authenticating) {
        loop.exec();
    }
    if (machine.State() == SignInState::Ready && !view.session && view.notice.isEmpty()) {
        // The opening ended without a stored password to sign in with.
        std::variant<SignInAccount, int> account = withPassword(stored);
        if (const int* status = std::get_if<int>(&account)) {
            result.status = *status;
            return result;
        }
        machine.StartAutomaticSignIn(std::get<SignInAccount>(account));
        const SignInState state = machine.State();
        if (state != SignInState::Ready && state != SignInState::SignedIn) {
            loop.exec();
        }
    }
    result.session = view.session;
    if (!result.session) {
        result.notice = view.notice;
    }
    return result;
}
