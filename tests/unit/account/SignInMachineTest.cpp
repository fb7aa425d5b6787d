// The sign-in state machine against a recording view and fake workers. Results reach it the way
// the workers hand them over: through the sink it gave them, queued to its thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "account/SignInMachine.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "core/Settings.h"

namespace {

// The URL every signed-in session in the Outcomes table must carry.
const QString kServiceUrl = QStringLiteral("http://orch-1:8443/api/mobile/v2/auth");
// Eleven digits, so its mask is the "138****8000" in kAsk.
const QString kPhone = QStringLiteral("13800138000");

// The sinks queue results to the machine's thread, and processEvents runs them, so both need an
// application object. argc and argv are static because QCoreApplication keeps referring to them.
void EnsureApplication() {
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "signin_machine_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives as long as the test process
    }
}

// Everything the machine showed, in order, as short lines.
class RecordingView : public ISignInView, public ISmsStepView {
public:
    // One line for each call the machine made on either view, so the order across the sign-in and
    // SMS views is kept.
    QStringList events;
    // Set only by SignedIn; it stays empty if no session was handed on.
    std::optional<SignInSession> session;

    void ShowBusy(bool busy) override { events << (busy ? "busy" : "ready"); }
    void ShowNotice(const QString& text) override { events << "notice: " + text; }
    void AskSmsCode(const QString& maskedPhone) override { events << "ask: " + maskedPhone; }
    // The session is kept so a test can check its token, URL, customer ID and user.
    void SignedIn(const SignInSession& s) override {
        session = s;
        events << "signed in";
    }
    void SignInEnded() override { events << "ended"; }

    // The SMS step's calls get their own wording, so they are not confused with the sign-in
    // view's.
    void SmsSendStarted() override { events << "sms sending"; }
    void SmsCodeSent() override { events << "sms sent"; }
    void SmsSendFailed(const QString& notice) override { events << "sms send failed: " + notice; }
    void ShowSmsVerifying(bool busy) override { events << (busy ? "verifying" : "verify over"); }
    void ShowSmsNotice(const QString& text) override { events << "sms notice: " + text; }
    void SmsVerified() override { events << "verified"; }
};

// Workers that run nothing: each start is recorded with what it was given and the sink the
// machine handed over, through which the test then answers as the worker would.
class FakeWorkers : public ISignInWorkers {
public:
    // Which start returns no worker. The machine reports that as "Can not start thread".
    enum class Refuse { None, SignIn, SmsSend, SmsVerify };
    Refuse refuse = Refuse::None;

    // Copies of each request, in the order the workers were started.
    std::vector<SignInRequest> signIns;
    std::vector<bool> manualAtStart;
    // Each request copy lets a test check the URL, account values, phone number and code sent.
    std::vector<PhoneAuthRequest> sends;
    std::vector<PhoneAuthRequest> verifies;
    // Only the latest sink of each kind is kept, so a test answers the most recently started
    // worker.
    MessageSink signInSink, sendSink, verifySink;

    std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<const SignInRequest> request,
                                         MessageSink sink) override {
        if (refuse == Refuse::SignIn) {
            return nullptr;
        }
        signIns.push_back(*request);
        // The rediscover flag as it stood when this worker was started.
        manualAtStart.push_back(request->rediscover);
        signInSink = std::move(sink);
        // A non-null worker tells the machine the start succeeded. Any result comes only from the
        // test, through the sink.
        return Idle();
    }
    std::unique_ptr<CWorker> StartSmsSend(PhoneAuthRequest request, MessageSink sink) override {
        if (refuse == Refuse::SmsSend) {
            return nullptr;
        }
        sends.push_back(std::move(request));
        sendSink = std::move(sink);
        return Idle();
    }
    std::unique_ptr<CWorker> StartSmsVerify(PhoneAuthRequest request, MessageSink sink) override {
        if (refuse == Refuse::SmsVerify) {
            return nullptr;
        }
        verifies.push_back(std::move(request));
        verifySink = std::move(sink);
        return Idle();
    }

private:
    // Both callables passed to CWorker do nothing, so no message ever comes from the worker
    // itself.
    static std::unique_ptr<CWorker> Idle() {
        return std::make_unique<CWorker>([](const MessageSink&) {}, [](const WorkerMessage&) {});
    }
};

// The fourth member is left default-built. The token and service URL are set only when a test
// gives them.
WorkerMessage Message(AccountMessage message, int code, std::optional<QString> text = {},
                      std::optional<QString> token = {}, std::optional<QString> serviceUrl = {}) {
    WorkerMessage m{message, code, std::move(text), {}};
    m.token = std::move(token);
    m.serviceUrl = std::move(serviceUrl);
    return m;
}

class SignInMachineTest : public ::testing::Test {
protected:
    // Each test gets its own config folder, so settings start empty, and a new secret vault. The
    // data folder is shared across the process because of InitLog.
    void SetUp() override {
        EnsureApplication();
        ASSERT_TRUE(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
        // The log's folder is fixed by the first InitLog of the process.
        static QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        InitLog();
        SetProcessSecretVault(std::make_unique<SecretVault>(nullptr, [](const QString&) {}));
    }

    // Hands `message` over through `sink` and lets the machine's thread handle it.
    static void Deliver(const MessageSink& sink, const WorkerMessage& message) {
        // ASSERT_TRUE here ends only Deliver, not the test that called it.
        ASSERT_TRUE(sink);
        sink(message);
        // The sink queues the result, so nothing reaches the machine until events are processed.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();  // the step queued by a handled result
    }

    // An empty text if the log cannot be opened.
    static QString LogText() {
        QFile log(LogFilePath());
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }
    // Values that pass CheckSignInFields: a 9-character password with '#' and a blank in it.
    static SignInAccount Typed() { return {"1001", "carol", "Cn#ry pw9", kServiceUrl}; }
    static QString Stored(const char* name) {
        return GetProfileString(kSettingsSection, QString::fromLatin1(name));
    }

    QTemporaryDir m_dir;
    RecordingView view;
    FakeWorkers workers;
};

// One scenario: which start to refuse, the calls to make, and the view lines, final state and
// token expected.
struct Case {
    const char* name;
    FakeWorkers::Refuse refuse;
    std::function<void(CSignInMachine&, FakeWorkers&)> script;
    QStringList events;
    SignInState state;
    QString token;  // of the session handed on; empty: none handed on
};

const QString kToken = QStringLiteral("tok-1");
const QString kAsk = QStringLiteral("ask: 138****8000");

// An automatic sign-in whose answer asks for the second factor, with the phone as its text. It
// leaves the machine in SecondFactor with "busy" and kAsk shown and "ready" not yet.
void SecondFactor(CSignInMachine& m, FakeWorkers& w) {
    m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
    w.signInSink(Message(AccountMessage::WM_SECOND_FACTOR, 0, kPhone));
    QCoreApplication::processEvents();
}

// Like Deliver, but free-standing so the case lambdas can use it. It has no check that the sink is
// set.
void Answer(const MessageSink& sink, const WorkerMessage& message) {
    sink(message);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Among the failures, only "worker cannot start" shows its notice before "ready". A field check
// that fails shows no "busy" at all. In the SMS step, a send result of 200 shows "sms sending" and
// 0 shows "sms sent", while SendSmsCode alone shows nothing.
TEST_F(SignInMachineTest, Outcomes) {
    using R = FakeWorkers::Refuse;
    using M = AccountMessage;
    const Case cases[] = {
        {"plain success",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
             Answer(w.signInSink, Message(M::WM_AUTH_RESULT, 0, {}, kToken));
         },
         {"busy", "ready", "signed in"},
         SignInState::SignedIn,
         kToken},
        {"invalid field: nothing starts",
         R::None,
         [](CSignInMachine& m, FakeWorkers&) {
             m.OnLoginCommand({"1001", "carol", "12345", {}});
         },
         {"notice: Invalid password", "ended"},
         SignInState::Ready,
         {}},
        {"discovery: wrong customer",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", {}});
             Answer(w.signInSink, Message(M::WM_DISCOVERY_FAILED, 404));
         },
         {"busy", "ready", "notice: Wrong customer ID!", "ended"},
         SignInState::Ready,
         {}},
        {"discovery: network",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", {}});
             Answer(w.signInSink, Message(M::WM_DISCOVERY_FAILED, 12029));
         },
         {"busy", "ready", "notice: 2002 Request time out. The network might be unavailable",
          "ended"},
         SignInState::Ready,
         {}},
        {"discovery: other code",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", {}});
             Answer(w.signInSink, Message(M::WM_DISCOVERY_FAILED, 500));
         },
         {"busy", "ready", "notice: Authentication failed code=500 ", "ended"},
         SignInState::Ready,
         {}},
        {"auth refused with the server's text",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
             Answer(w.signInSink, Message(M::WM_AUTH_RESULT, 403, QString("2001 bad")));
         },
         {"busy", "ready", "notice: 2001 bad", "ended"},
         SignInState::Ready,
         {}},
        {"auth refused without text",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
             Answer(w.signInSink, Message(M::WM_AUTH_RESULT, 403));
         },
         {"busy", "ready", "notice: 2001 Wrong username or password!", "ended"},
         SignInState::Ready,
         {}},
        {"auth answer without token or phone (text ignored)",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
             Answer(w.signInSink, Message(M::WM_AUTH_RESULT, 501, QString("x")));
         },
         {"busy", "ready", "notice: 2009 Unknown error code=501", "ended"},
         SignInState::Ready,
         {}},
        {"auth host not resolved",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
             Answer(w.signInSink, Message(M::WM_AUTH_RESULT, 12007));
         },
         {"busy", "ready", "notice: 2003 Can not resolve server address", "ended"},
         SignInState::Ready,
         {}},
        {"sign-in worker cannot start",
         R::SignIn,
         [](CSignInMachine& m, FakeWorkers&) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
         },
         {"busy", "notice: Can not start thread", "ready", "ended"},
         SignInState::Ready,
         {}},
        {"second factor: sent, verified",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             m.SendSmsCode();
             Answer(w.sendSink, Message(M::WM_SMS_SEND_RESULT, 200));
             Answer(w.sendSink, Message(M::WM_SMS_SEND_RESULT, 0));
             m.SubmitSmsCode("864209");
             Answer(w.verifySink, Message(M::WM_SMS_VERIFY_RESULT, 0, {}, "tok-sms"));
         },
         {"busy", kAsk, "sms sending", "sms sent", "verifying", "verify over", "verified", "ready",
          "signed in"},
         SignInState::SignedIn,
         "tok-sms"},
        {"second factor: cancelled",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             m.SendSmsCode();
             // After the cancel, the machine is back to Ready and has ended the sign-in.
             m.CancelSecondFactor();
             // The send worker's late answer belongs to a step that is over.
             Answer(w.sendSink, Message(M::WM_SMS_SEND_RESULT, 200));
         },
         {"busy", kAsk, "ready", "ended"},
         SignInState::Ready,
         {}},
        {"second factor: wrong code, then the right one",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             m.SubmitSmsCode("000000");
             Answer(w.verifySink,
                    Message(M::WM_SMS_VERIFY_RESULT, 400, QString("2010 Wrong verification code")));
             m.SubmitSmsCode("864209");
             Answer(w.verifySink, Message(M::WM_SMS_VERIFY_RESULT, 0, {}, "tok-sms"));
         },
         {"busy", kAsk, "verifying", "verify over", "sms notice: 2010 Wrong verification code",
          "verifying", "verify over", "verified", "ready", "signed in"},
         SignInState::SignedIn,
         "tok-sms"},
        {"second factor: refused without text, no token",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             // A refused code keeps the machine in SecondFactor, so another code can be submitted.
             m.SubmitSmsCode("1");
             Answer(w.verifySink, Message(M::WM_SMS_VERIFY_RESULT, 403));
             m.SubmitSmsCode("2");
             Answer(w.verifySink, Message(M::WM_SMS_VERIFY_RESULT, 100, QString("x")));
         },
         {"busy", kAsk, "verifying", "verify over", "sms notice: 2001 Wrong username or password!",
          "verifying", "verify over", "sms notice: 2009 Unknown error code=100"},
         SignInState::SecondFactor,
         {}},
        {"second factor: no code, or the cue text",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             // An empty code and the cue text both count as no code: a notice, and no verify
             // worker.
             m.SubmitSmsCode({});
             m.SubmitSmsCode("Verification Code");
         },
         {"busy", kAsk, "sms notice: Please input verification code",
          "sms notice: Please input verification code"},
         SignInState::SecondFactor,
         {}},
        {"second factor: send refused",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             m.SendSmsCode();
             Answer(w.sendSink, Message(M::WM_SMS_SEND_RESULT, 200));
             // 400 passes the server's text on. 500 without text gets the unknown-code line.
             Answer(w.sendSink, Message(M::WM_SMS_SEND_RESULT, 400, QString("1002 busy")));
             m.SendSmsCode();
             Answer(w.sendSink, Message(M::WM_SMS_SEND_RESULT, 200));
             Answer(w.sendSink, Message(M::WM_SMS_SEND_RESULT, 500));
         },
         {"busy", kAsk, "sms sending", "sms send failed: 1002 busy", "sms sending",
          "sms send failed: 2009 Unknown error code=500"},
         SignInState::SecondFactor,
         {}},
        {"second factor: send worker cannot start",
         R::SmsSend,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             m.SendSmsCode();
         },
         {"busy", kAsk, "sms notice: Can not start thread"},
         SignInState::SecondFactor,
         {}},
        {"second factor: verify worker cannot start",
         R::SmsVerify,
         [](CSignInMachine& m, FakeWorkers& w) {
             SecondFactor(m, w);
             m.SubmitSmsCode("864209");
         },
         {"busy", kAsk, "sms notice: Can not start thread"},
         SignInState::SecondFactor,
         {}},
        {"abandoned while authenticating",
         R::None,
         [](CSignInMachine& m, FakeWorkers& w) {
             m.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
             // Abandoning shows nothing more, not even "ready", and the later result is dropped.
             m.Abandon();
             Answer(w.signInSink, Message(M::WM_AUTH_RESULT, 0, {}, kToken));
         },
         {"busy"},
         SignInState::Ready,
         {}},
    };
    // Every case builds its own view, workers and machine. The settings file is shared, so the
    // stored user name is cleared first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProfileString(kSettingsSection, "Username", "");
        RecordingView v;
        FakeWorkers w;
        w.refuse = c.refuse;
        CSignInMachine machine(v, w);
        // The SMS view must be set for the SMS lines to appear in the same list.
        machine.SetSmsView(&v);
        c.script(machine, w);
        EXPECT_EQ(v.events, c.events);
        EXPECT_EQ(machine.State(), c.state);
        // A token in the case means a session must have been handed on and the user name stored.
        const bool signedIn = !c.token.isEmpty();
        ASSERT_EQ(v.session.has_value(), signedIn);
        EXPECT_EQ(Stored("Username"), signedIn ? "carol" : "");
        if (signedIn) {
            EXPECT_EQ(v.session->token, c.token);
            EXPECT_EQ(v.session->authUrl, kServiceUrl);
            EXPECT_EQ(v.session->customerId, "1001");
            EXPECT_EQ(v.session->user, "carol");
        }
    }
}

// The Login button: discovery always runs (the request asks for it), the typed values go out,
// and success stores the account with the service URL and token the worker's result carries.
TEST_F(SignInMachineTest, LoginCommandStoresWhatTheWorkerFound) {
    // Only what this test adds to the log is checked, so the text already there is set aside.
    const QString logBefore = LogText();
    CSignInMachine machine(view, workers);
    machine.OnLoginCommand(Typed());
    ASSERT_EQ(workers.signIns.size(), 1u);
    // A Login click sets the request's rediscover flag.
    EXPECT_TRUE(workers.manualAtStart[0]);
    EXPECT_EQ(workers.signIns[0].customerId, "1001");
    EXPECT_EQ(workers.signIns[0].password, "Cn#ry pw9");
    // A second click while the first attempt runs starts nothing.
    machine.OnLoginCommand(Typed());
    // The second click while the first attempt runs starts no worker.
    EXPECT_EQ(workers.signIns.size(), 1u);

    // The worker rediscovered another service URL.
    Deliver(workers.signInSink, Message(AccountMessage::WM_AUTH_RESULT, 0, {}, kToken,
                                        QStringLiteral("http://orch-2/api/mobile/v2/auth")));
    // The machine's own request keeps the URL it started with. The rediscovered URL goes only to
    // the settings and the session.
    EXPECT_EQ(machine.Request()->serviceUrl, workers.signIns[0].serviceUrl);
    EXPECT_EQ(Stored("AuthToken"), kToken);
    EXPECT_EQ(Stored("Username"), "carol");
    EXPECT_EQ(Stored("Password"), "Cn#ry pw9");
    EXPECT_EQ(Stored("CustomerId"), "1001");
    EXPECT_EQ(Stored("AuthUrl"), "http://orch-2/api/mobile/v2/auth");
    ASSERT_TRUE(view.session);
    EXPECT_EQ(view.session->authUrl, "http://orch-2/api/mobile/v2/auth");
    const QString logged = LogText().mid(logBefore.size());
    // The last line this sign-in logs.
    EXPECT_TRUE(logged.endsWith(" OnUserAuthResult successfully\n")) << logged.toStdString();
}

// A sign-in that rediscovered the service URL and then failed keeps the URL it found, and
// stores nothing else; the SMS step goes to the URL the authentication went to.
TEST_F(SignInMachineTest, ARediscoveredUrlIsKeptWhenTheSignInGoesNoFurther) {
    const QString found = QStringLiteral("http://orch-3/api/mobile/v2/auth");
    CSignInMachine machine(view, workers);
    machine.OnLoginCommand(Typed());
    // A refusal that carries a rediscovered URL.
    Deliver(workers.signInSink,
            Message(AccountMessage::WM_AUTH_RESULT, 403, QStringLiteral("bad"), {}, found));
    // Only the URL is stored; the user name and token stay empty.
    EXPECT_EQ(Stored("AuthUrl"), found);
    EXPECT_EQ(Stored("Username"), QString());
    EXPECT_EQ(Stored("AuthToken"), QString());

    machine.OnLoginCommand(Typed());
    // The second factor arrives with the found URL, and the SMS send URL is derived from it.
    Deliver(workers.signInSink, Message(AccountMessage::WM_SECOND_FACTOR, 0,
                                        QStringLiteral("13800138000"), {}, found));
    machine.SendSmsCode();
    ASSERT_EQ(workers.sends.size(), 1u);
    EXPECT_EQ(workers.sends[0].url, SmsSendUrl(found));
}

// The automatic sign-in trusts the stored service URL, even right after a Login click of this
// process whose discovery failed.
TEST_F(SignInMachineTest, AutomaticSignInClearsAManualFlagLeftOver) {
    // This first machine leaves behind a Login attempt whose discovery failed.
    CSignInMachine first(view, workers);
    first.OnLoginCommand(Typed());
    Deliver(workers.signInSink, Message(AccountMessage::WM_DISCOVERY_FAILED, 404));
    EXPECT_TRUE(workers.manualAtStart[0]);
    CSignInMachine machine(view, workers);
    machine.StartAutomaticSignIn({"1001", "carol", "Cn#ry pw9", kServiceUrl});
    ASSERT_EQ(workers.manualAtStart.size(), 2u);
    // A new automatic sign-in starts with rediscover off and the URL it is given.
    EXPECT_FALSE(workers.manualAtStart[1]);
    EXPECT_EQ(workers.signIns[1].serviceUrl, kServiceUrl);
}

// What the SMS step sends: the send URL derived from the service URL signed in against, the
// verification to that URL itself, each with the account's values.
TEST_F(SignInMachineTest, SmsRequestsUseTheSignedInServiceUrl) {
    // The stored URL differs from the one signed in against, so the check shows which one the SMS
    // step uses.
    WriteProfileString(kSettingsSection, "AuthUrl", "http://elsewhere/api/mobile/v2/auth");
    CSignInMachine machine(view, workers);
    machine.SetSmsView(&view);
    SecondFactor(machine, workers);
    machine.SendSmsCode();
    machine.SubmitSmsCode("864209");
    ASSERT_EQ(workers.sends.size(), 1u);
    ASSERT_EQ(workers.verifies.size(), 1u);
    const PhoneAuthRequest& send = workers.sends[0];
    // SmsSendUrl applied to kServiceUrl: "auth" is replaced by "verification/send".
    EXPECT_EQ(send.url, "http://orch-1:8443/api/mobile/v2/verification/send");
    EXPECT_EQ(send.phoneNumber, kPhone);
    EXPECT_EQ(send.userName, "carol");
    EXPECT_EQ(send.customerId, "1001");
    const PhoneAuthRequest& verify = workers.verifies[0];
    // The verification goes to the service URL itself, with the typed code and the account's
    // password.
    EXPECT_EQ(verify.url, kServiceUrl);
    EXPECT_EQ(verify.code, "864209");
    EXPECT_EQ(verify.password, "Cn#ry pw9");
}

}  // namespace
