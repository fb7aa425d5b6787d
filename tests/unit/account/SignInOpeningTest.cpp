// The sign-in machine's opening: consent, then the stored password, then the automatic sign-in or
// the update check, from each starting situation, with the front end's answers in either order.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>

#include "account/SignInMachine.h"

namespace {

const QString kUrl = QStringLiteral("http://orch-1:8443/api/mobile/v2/auth");

// Creates a QCoreApplication only when none exists yet, so the parameterised suite and the plain
// test can each call it, in either order, within one process. argc and argv are static because
// QCoreApplication needs them to stay valid for its whole lifetime.
void EnsureApplication() {
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "signin_opening_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives as long as the test process
    }
}

// One log for what the machine asked of the view and the workers and what the test answered.
struct OpeningLog {
    // The view and the workers share this one list, and the test writes its "> step" lines into it
    // too. Their entries therefore interleave in the order things happened, which is the order
    // each case's expected list is compared against.
    QStringList lines;
};

// View double that turns each call into exactly one log line. ShowBusy logs "busy" or "ready", and
// the update check logs the customer id and service URL it was handed.
class LoggingView : public ISignInView {
public:
    explicit LoggingView(OpeningLog& log) : m_log(log) {}
    void ShowBusy(bool busy) override { m_log.lines << (busy ? "busy" : "ready"); }
    void ShowNotice(const QString& text) override { m_log.lines << "notice: " + text; }
    void AskSmsCode(const QString&) override { m_log.lines << "ask sms"; }
    void SignedIn(const SignInSession&) override { m_log.lines << "signed in"; }
    void AskConsent() override { m_log.lines << "ask consent"; }
    void ShowStoredPassword(const QString& password) override {
        m_log.lines << "show password " + password;
    }
    void CheckForUpdates(const SignInAccount& stored) override {
        m_log.lines << "update check " + stored.customerId + " " + stored.serviceUrl;
    }

private:
    OpeningLog& m_log;
};

class LoggingWorkers : public ISignInWorkers {
public:
    explicit LoggingWorkers(OpeningLog& log) : m_log(log) {}
    // Logs the request's five fields separated by spaces. An empty service URL is written as "-",
    // and the rediscover flag is written as "rediscover" or "stored". For example, an account
    // without a URL gives "sign in C1 alice pw - stored".
    std::unique_ptr<CWorker> StartSignIn(std::shared_ptr<const SignInRequest> request,
                                         MessageSink) override {
        m_log.lines << QStringLiteral("sign in %1 %2 %3 %4 %5")
                           .arg(request->customerId, request->accountName, request->password,
                                request->serviceUrl.isEmpty() ? "-" : request->serviceUrl,
                                request->rediscover ? "rediscover" : "stored");
        // The returned worker does nothing, so no answer ever comes back to the machine. The log
        // ends at the sign-in line and the state stays Authenticating.
        return Idle();
    }
    // The SMS starters log nothing and return null, so any call to them leaves no trace in the
    // compared log.
    std::unique_ptr<CWorker> StartSmsSend(PhoneAuthRequest, MessageSink) override {
        return nullptr;
    }
    std::unique_ptr<CWorker> StartSmsVerify(PhoneAuthRequest, MessageSink) override {
        return nullptr;
    }

private:
    static std::unique_ptr<CWorker> Idle() {
        // Both callables ignore what they are given, so nothing from this worker reaches the
        // machine or the log.
        return std::make_unique<CWorker>([](const MessageSink&) {}, [](const WorkerMessage&) {});
    }
    OpeningLog& m_log;
};

struct OpeningCase {
    const char* name;
    SignInOpening opening;
    // What the front end answers, in order: "consent yes", "consent no", "password P" (the
    // keyring's answer, "password" alone for none stored), "typed", "login P" (the Login button with
    // the password P typed).
    QStringList steps;
    QStringList expected;  // the log: the steps as "> step", the machine's calls between them
    // Compared with machine.State() after the last step has been fed in.
    SignInState endState;
};

// gtest prints a parameter with PrintTo, and printing only the name keeps failure messages to one
// readable line.
void PrintTo(const OpeningCase& c, std::ostream* os) {
    *os << c.name;
}

// Fills only the stored account's id, name and URL, leaving the password out. logoutStart defaults
// to false, so only the two sign-out cases pass true.
SignInOpening Opening(const QString& customerId, const QString& name, const QString& url,
                      bool consentNeeded, bool logoutStart = false) {
    SignInOpening opening;
    opening.stored.customerId = customerId;
    opening.stored.accountName = name;
    opening.stored.serviceUrl = url;
    opening.consentNeeded = consentNeeded;
    opening.logoutStart = logoutStart;
    return opening;
}

// Worker line expected when the stored account "alice" signs in with the keyring's "pw" at kUrl
// without rediscovery.
const QString kSignInStored = "sign in C1 alice pw " + kUrl + " stored";
const QString kUpdateCheck = "update check C1 " + kUrl;

// "ask consent" opens the expected log only in the cases built with consentNeeded true. With no
// stored password, the update check appears only where a customer id and a URL are stored and the
// start was not a sign-out. A typed password suppresses "show password", while a Login that the
// machine accepts starts a rediscovering sign-in before the keyring answers.
const OpeningCase kCases[] = {
    {"complete account signs in by itself", Opening("C1", "alice", kUrl, false),
     {"password pw"},
     {"> password pw", "show password pw", "busy", kSignInStored},
     SignInState::Authenticating},
    {"complete account without a service URL signs in with discovery of its own",
     Opening("C1", "alice", "", false),
     {"password pw"},
     {"> password pw", "show password pw", "busy", "sign in C1 alice pw - stored"},
     SignInState::Authenticating},
    {"no stored password: update check at the stored URL", Opening("C1", "alice", kUrl, false),
     {"password"},
     {"> password", kUpdateCheck},
     SignInState::Ready},
    {"no stored password after a sign-out: nothing", Opening("C1", "alice", kUrl, false, true),
     {"password"},
     {"> password"},
     SignInState::Ready},
    {"a sign-out start still signs in with a complete account",
     Opening("C1", "alice", kUrl, false, true),
     {"password pw"},
     {"> password pw", "show password pw", "busy", kSignInStored},
     SignInState::Authenticating},
    {"no stored URL and no password: nothing", Opening("C1", "alice", "", false),
     {"password"},
     {"> password"},
     SignInState::Ready},
    {"nothing stored: nothing", Opening("", "", "", false), {"password"}, {"> password"},
     SignInState::Ready},
    {"consent first, then the password", Opening("C1", "alice", kUrl, true),
     {"consent yes", "password pw"},
     {"ask consent", "> consent yes", "> password pw", "show password pw", "busy", kSignInStored},
     SignInState::Authenticating},
    {"the password before the consent waits for it", Opening("C1", "alice", kUrl, true),
     {"password pw", "consent yes"},
     {"ask consent", "> password pw", "show password pw", "> consent yes", "busy", kSignInStored},
     SignInState::Authenticating},
    {"the update check waits for the consent too", Opening("C1", "", kUrl, true),
     {"password", "consent yes"},
     {"ask consent", "> password", "> consent yes", kUpdateCheck},
     SignInState::Ready},
    {"consent refused: nothing leaves", Opening("C1", "alice", kUrl, true),
     {"password pw", "consent no"},
     {"ask consent", "> password pw", "show password pw", "> consent no"},
     SignInState::Ready},
    {"a typed password wins over the keyring's", Opening("C1", "alice", kUrl, false),
     {"typed", "password pw"},
     {"> typed", "> password pw", kUpdateCheck},
     SignInState::Ready},
    {"a Login while the keyring is asked ends the opening", Opening("C1", "alice", kUrl, false),
     {"login typed-pw", "password pw"},
     {"> login typed-pw", "busy", "sign in C1 alice typed-pw " + kUrl + " rediscover",
      "> password pw"},
     SignInState::Authenticating},
    {"a refused Login leaves the opening waiting", Opening("C1", "alice", kUrl, false),
     {"login pw", "password pw"},
     {"> login pw", "notice: Invalid password", "> password pw", "show password pw", "busy",
      kSignInStored},
     SignInState::Authenticating},
};

class SignInOpeningTest : public ::testing::TestWithParam<OpeningCase> {};

// The "> step" line is logged before the machine is called, so everything the machine does in
// reaction lands after it in the log.
TEST_P(SignInOpeningTest, StartsTheRequestsInOrder) {
    EnsureApplication();
    const OpeningCase& c = GetParam();
    OpeningLog log;
    LoggingView view(log);
    LoggingWorkers workers(log);
    CSignInMachine machine(view, workers);
    machine.BeginOpening(c.opening);
    for (const QString& step : c.steps) {
        log.lines << "> " + step;
        if (step == "consent yes" || step == "consent no") {
            machine.OnConsentAnswered(step == "consent yes");
        } else if (step.startsWith("password")) {
            // mid(9) turns "password pw" into "pw". On the 8-character "password" it gives an
            // empty string, which is how "none stored" is fed in.
            machine.OnStoredPassword(step.mid(QStringLiteral("password ").size()));
        } else if (step == "typed") {
            machine.OnPasswordTyped();
        } else if (step.startsWith("login ")) {
            // The test sends a Login only when the machine says it accepts one. The ASSERT ends
            // the case at once otherwise.
            ASSERT_TRUE(machine.AcceptsLogin());
            // The typed password goes in the account's third place, next to the same id, name and
            // URL the stored account uses.
            machine.OnLoginCommand(
                SignInAccount{"C1", "alice", step.mid(QStringLiteral("login ").size()), kUrl});
        } else {
            FAIL() << "unknown step " << step.toStdString();
        }
    }
    // Joining both lists with newlines makes a failure print each log as whole text, so the first
    // differing line is easy to spot.
    EXPECT_EQ(log.lines.join('\n').toStdString(), c.expected.join('\n').toStdString());
    EXPECT_EQ(machine.State(), c.endState);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignInOpeningTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OpeningCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// Nothing starts before the opening's answers are in, and a second opening is refused.
TEST(SignInOpening, WaitsForItsAnswersAndRunsOnce) {
    EnsureApplication();
    OpeningLog log;
    LoggingView view(log);
    LoggingWorkers workers(log);
    CSignInMachine machine(view, workers);
    machine.BeginOpening(Opening("C1", "alice", kUrl, true));
    EXPECT_EQ(machine.State(), SignInState::AwaitingConsent);
    EXPECT_FALSE(machine.AcceptsLogin());
    machine.OnConsentAnswered(true);
    // Consent alone moves the machine on to waiting for the keyring; nothing is shown or started
    // yet.
    EXPECT_EQ(machine.State(), SignInState::AwaitingStoredPassword);
    // A second opening for another account changes neither the state nor the log.
    machine.BeginOpening(Opening("C2", "bob", kUrl, true));
    EXPECT_EQ(machine.State(), SignInState::AwaitingStoredPassword);
    // After Abandon, a late stored password starts nothing: the log keeps only the consent
    // question, and the state returns to Ready.
    machine.Abandon();
    machine.OnStoredPassword(QStringLiteral("pw"));
    EXPECT_EQ(log.lines, QStringList{"ask consent"});
    EXPECT_EQ(machine.State(), SignInState::Ready);
}

}  // namespace
