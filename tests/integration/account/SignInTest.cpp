// Discovery, sign-in and SMS verification against the real orchestrator simulator.
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/inotify.h>
#include <unistd.h>

#include "AccountEnvironment.h"
#include "SignInRun.h"
#include "account/AuthThread.h"
#include "account/PhoneAuth.h"
#include "core/AppPaths.h"
#include "core/Settings.h"
#include "net/HttpClient.h"

namespace {

// The discovery path, appended to a simulator URL for both the primary and the backup deployment
// URLs.
const QString kOrchinfo = "/api/mobile/v1/orchinfo";

// All four accounts share customer 1001. Carol and dave also carry a phone number and a
// verification code, which sends their sign-in through the second factor. Carol's token holds a
// marker that the leak test searches for in the log and the settings. `answers` passes per-request
// overrides through to the simulator.
Json Scenario(Json answers = Json::array()) {
    return Json{{"accounts", Json::array({{{"customerId", "1001"},
                                           {"accountName", "alice"},
                                           {"password", "secret1"},
                                           {"token", "tok-alice"}},
                                          {{"customerId", "1001"},
                                           {"accountName", "bob"},
                                           {"password", "b0b pw"},
                                           {"token", "tok-bob"}},
                                          {{"customerId", "1001"},
                                           {"accountName", "carol"},
                                           {"password", "Cn#ry pw9"},
                                           {"phoneNumber", "13800138000"},
                                           {"verificationCode", "864209"},
                                           {"token", "tok-CANARY-5e1d"}},
                                          {{"customerId", "1001"},
                                           {"accountName", "dave"},
                                           {"password", "d4ve pw"},
                                           {"phoneNumber", "5551234"},
                                           {"verificationCode", "135790"},
                                           {"token", "tok-dave"}}})},
                {"answers", answers}};
}

// An empty serviceUrl stands for no stored service URL, so the worker must discover one.
SignInRequest Alice(const QString& serviceUrl = QString()) {
    return SignInRequest{"1001", "alice", "secret1", serviceUrl};
}

// A missing key reads as an empty string, which lets tests expect "" for nothing stored.
QString Setting(const char* name) {
    return GetProfileString(kSettingsSection, name, {});
}

// A request without a path gives an empty string, so the comparison fails instead of throwing.
std::string Path(const Json& request) {
    return request.value("path", std::string());
}

// With a stored service URL and no rediscovery, the worker posts straight to it. The simulator
// sees exactly one request, so no discovery happened, and the body is compared byte for byte:
// customerId as a number, and a blank before support2FA.
TEST_F(AccountTest, AutomaticSignInWithStoredUrlAuthenticatesFirst) {
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
    UseDeployment(sim.Url() + kOrchinfo, sim.Url() + kOrchinfo);
    const SignInRequest request = Alice(sim.Url() + "/api/mobile/v2/auth");
    const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, AccountMessage::WM_AUTH_RESULT);
    EXPECT_EQ(messages[0].code, 0);
    EXPECT_EQ(messages[0].token, "tok-alice");
    EXPECT_EQ(messages[0].serviceUrl, sim.Url() + "/api/mobile/v2/auth");
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(Path(requests[0]), "/api/mobile/v2/auth");
    EXPECT_EQ(
        RecordedBody(requests[0]),
        R"({"password":"secret1","customerId":1001,"accountName":"alice", "support2FA":true})");
}

// The Login button (manual true) rediscovers even though a URL is stored. Only two requests reach
// the simulator, discovery and authentication, so the stale host is never contacted and is
// replaced in the settings.
TEST_F(AccountTest, LoginButtonRediscoversAndReplacesTheStoredUrl) {
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    UseDeployment(sim.Url() + kOrchinfo, sim.Url() + kOrchinfo);
    WriteProfileString(kSettingsSection, "AuthUrl", "http://stale.invalid/api/mobile/v2/auth");
    QString notice;
    const std::optional<SignInSession> session = signin_run::SignIn(
        {"1001", "alice", "secret1", "http://stale.invalid/api/mobile/v2/auth"}, true, &notice);
    ASSERT_TRUE(session) << notice.toStdString();
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Path(requests[0]), kOrchinfo.toStdString());
    const QString query = QString::fromStdString(requests[0]["query"]);
    // sn is 32 upper-case hex digits, and model comes from the deployment text.
    EXPECT_TRUE(QRegularExpression("^customerId=1001&sn=[0-9A-F]{32}&model=windows$")
                    .match(query)
                    .hasMatch())
        << query.toStdString();
    // indexOf("sn=") + 3 skips the three characters of "sn=", leaving the 32-digit serial to
    // compare with the stored one.
    EXPECT_EQ(query.mid(query.indexOf("sn=") + 3, 32), GetDeviceSerial());
    EXPECT_EQ(Path(requests[1]), "/api/mobile/v2/auth");
    // The discovered URL is stored lower-cased, unlike a stored URL handed in, which the worker
    // reports back as given.
    EXPECT_EQ(Setting("AuthUrl"), sim.Url().toLower() + "/api/mobile/v2/auth");
    EXPECT_EQ(Setting("Username"), "alice");
    EXPECT_EQ(Setting("CustomerId"), "1001");
    // What the connect is handed is what was signed in with, not a later read of the settings.
    EXPECT_EQ(session->authUrl, sim.Url().toLower() + "/api/mobile/v2/auth");
    EXPECT_EQ(session->token, "tok-alice");
    EXPECT_EQ(session->customerId, "1001");
    EXPECT_EQ(session->user, "alice");
}

// The worker leaves its request as it was and stores nothing: what it found out (the discovered
// service URL and the token) comes back in its outcome, and the sign-in machine stores it.
TEST_F(AccountTest, TheSignInOutcomeCarriesTheServiceUrlAndToken) {
    // Two steps: first the worker alone, whose outcome must carry the URL and token while the
    // settings stay empty; then the sign-in machine, which writes them.
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    UseDeployment(sim.Url() + kOrchinfo, sim.Url() + kOrchinfo);
    const QString url = sim.Url().toLower() + "/api/mobile/v2/auth";
    SignInRequest request = Alice();
    request.rediscover = true;
    const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 0);
    EXPECT_EQ(messages[0].token, "tok-alice");
    EXPECT_EQ(messages[0].serviceUrl, url);
    // The worker filled in the outcome, not the request it was given.
    EXPECT_EQ(request.serviceUrl, QString());
    EXPECT_EQ(Setting("AuthUrl"), QString());
    EXPECT_EQ(Setting("AuthToken"), QString());

    QString notice;
    ASSERT_TRUE(signin_run::SignIn({"1001", "alice", "secret1", ""}, true, &notice))
        << notice.toStdString();
    EXPECT_EQ(Setting("AuthUrl"), url);
    EXPECT_EQ(Setting("AuthToken"), "tok-alice");
}

// Counts the rewrites of the settings file: every rewrite writes a new copy beside it,
// "<name>.XXXXXX", and renames it over the file.
class SettingsRewrites {
public:
    // The watch is made in the constructor and sees only file creations in the settings folder, so
    // only rewrites after construction are counted.
    SettingsRewrites()
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          m_name(QFileInfo(SettingsFilePath()).fileName().toUtf8()) {
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(SettingsFilePath()).path()),
                                    IN_CREATE),
                  0);
    }
    ~SettingsRewrites() { close(m_fd); }
    // Drains every pending event: the descriptor is non-blocking, so read returns -1 once the
    // queue is empty and the loop ends with the running total, which keeps growing across calls.
    int Count() {
        // Aligned like inotify_event so the cast below reads a properly aligned header.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0) {
                return m_count;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Only names starting with the settings file's name and a dot count; these are the
                // temporary copies. Creating the settings file itself, or any other file, is
                // ignored, and an event with len 0 carries no name.
                if (event->len > 0 && QByteArray(event->name).startsWith(m_name + '.')) {
                    ++m_count;
                }
                // Each record is the fixed header followed by len name bytes, padding included;
                // stepping by that size reaches the next record in the same read.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
    QByteArray m_name;
    int m_count = 0;
};

// A sign-in stores the account with one rewrite of the settings file (the discovered URL with
// the rest), and none when it is stored as it is already.
TEST_F(AccountTest, ASignInRewritesTheSettingsFileOnceAtMost) {
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    UseDeployment(sim.Url() + kOrchinfo, sim.Url() + kOrchinfo);
    // Its write to the settings happens here, before any SettingsRewrites exists, so it is never
    // counted as a sign-in rewrite.
    GetDeviceSerial();  // created at the first start, before any sign-in
    const QString url = sim.Url().toLower() + "/api/mobile/v2/auth";
    const struct {
        const char* what;
        bool manual;
        const char* user;
        const char* password;
        QString storedUrl;
        int rewrites;
    } cases[] = {
        {"first sign-in: the discovered URL and the account", true, "alice", "secret1", "", 1},
        {"the Login button again: nothing changed", true, "alice", "secret1", url, 0},
        {"automatic sign-in at start: nothing changed", false, "alice", "secret1", url, 0},
        {"automatic sign-in of another user: the account", false, "bob", "b0b pw", url, 1},
    };
    // The cases share one settings file and run in order. Each expects 0 rewrites when the
    // previous case already stored the same values, and 1 when the user or the URL changes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh watcher per case counts only that case's rewrites.
        SettingsRewrites rewrites;
        QString notice;
        ASSERT_TRUE(
            signin_run::SignIn({"1001", c.user, c.password, c.storedUrl}, c.manual, &notice))
            << notice.toStdString();
        EXPECT_EQ(Setting("Username"), c.user);
        EXPECT_EQ(Setting("CustomerId"), "1001");
        EXPECT_EQ(Setting("AuthUrl"), url);
        EXPECT_EQ(rewrites.Count(), c.rewrites);
    }
}

// The override answers every path under /primary/ with 503, so the primary discovery fails and the
// plain backup path answers. That gives three requests in order: the failed primary, the backup,
// and authentication.
TEST_F(AccountTest, DiscoveryFallsBackToTheBackupHost) {
    COrchsim sim(m_dir, "orch",
                 Scenario(Json::array({{{"path", "/primary/*"}, {"status", 503}, {"body", ""}}})));
    ASSERT_TRUE(sim.Running());
    UseDeployment(sim.Url() + "/primary" + kOrchinfo, sim.Url() + kOrchinfo);
    SignInRequest request = Alice();
    request.rediscover = true;
    const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 0);
    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Path(requests[0]), "/primary" + kOrchinfo.toStdString());
    EXPECT_EQ(Path(requests[1]), kOrchinfo.toStdString());
    EXPECT_EQ(Path(requests[2]), "/api/mobile/v2/auth");
    EXPECT_TRUE(LogText().contains("Try to get authentication url again"));
}

// Both discovery hosts fail, 500 then 403, and the reported code is the second. No authentication
// request follows (two requests only), and the stored URL survives.
TEST_F(AccountTest, BothDiscoveryHostsFailingReportsTheSecondCode) {
    COrchsim sim(m_dir, "orch",
                 Scenario(Json::array({{{"path", "/a/*"}, {"status", 500}, {"body", ""}},
                                       {{"path", "/b/*"}, {"status", 403}, {"body", ""}}})));
    ASSERT_TRUE(sim.Running());
    UseDeployment(sim.Url() + "/a" + kOrchinfo, sim.Url() + "/b" + kOrchinfo);
    WriteProfileString(kSettingsSection, "AuthUrl", "http://kept.invalid/api/mobile/v2/auth");
    SignInRequest request = Alice("http://kept.invalid/api/mobile/v2/auth");
    request.rediscover = true;
    const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, AccountMessage::WM_DISCOVERY_FAILED);
    EXPECT_EQ(messages[0].code, 403);
    EXPECT_EQ(sim.Requests().size(), 2u);
    EXPECT_EQ(Setting("AuthUrl"), "http://kept.invalid/api/mobile/v2/auth");
    EXPECT_TRUE(LogText().contains("Failed to get authentication url result 0 statuscode 403"));
}

// A bare host:port, and an upper-case scheme with a trailing slash, must both become a lower-case
// http URL ending in the authentication path. The port is the last ':'-separated part of the
// orchestrator's URL.
TEST_F(AccountTest, OrchDomainFormsReachTheOrchestrator) {
    COrchsim orch(m_dir, "orch", Scenario());
    ASSERT_TRUE(orch.Running());
    const QString port = orch.Url().section(':', -1);
    const struct {
        QString domain, expected;
    } cases[] = {
        {"LocalHost:" + port, "http://localhost:" + port + "/api/mobile/v2/auth"},
        {"HTTP://LocalHost:" + port + "/", "http://localhost:" + port + "/api/mobile/v2/auth"},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case runs its own discovery simulator that names the one orchestrator. The
        // orchestrator ends with two requests, one authentication per case.
        COrchsim discovery(
            m_dir, QString("discovery%1").arg(index++),
            Json{{"orchDomain", c.domain.toStdString()}, {"accounts", Scenario()["accounts"]}});
        ASSERT_TRUE(discovery.Running());
        UseDeployment(discovery.Url() + kOrchinfo, discovery.Url() + kOrchinfo);
        SignInRequest request = Alice();
        request.rediscover = true;
        const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].code, 0) << c.domain.toStdString();
        EXPECT_EQ(messages[0].serviceUrl, c.expected);
    }
    EXPECT_EQ(orch.Requests().size(), 2u);
}

// Each unusable orchDomain yields kInvalidServerResponse after both discovery hosts (the same URL
// twice) were asked, with no sign-in. The stored URL stays, and the settings file stays under 4096
// characters, so the 900 KB value was never written there.
TEST_F(AccountTest, DiscoveryAnswersWithoutAUsableAddressFailAndStoreNothing) {
    const struct {
        const char* what;
        Json body;
    } cases[] = {
        // Large enough to break the settings file, small enough to pass the answer bound.
        {"900 KB domain", {{"orchDomain", std::string(900 << 10, 'a')}}},
        {"no orchDomain", Json::object()},
        {"other scheme", {{"orchDomain", "ftp://orch.example"}}},
        {"URL too long", {{"orchDomain", "http://orch.example/" + std::string(2100, 'p')}}},
        {"blank in the host", {{"orchDomain", "http://orch example"}}},
        {"line end in the host", {{"orchDomain", "orch.example\r\nX: y"}}},
    };
    int index = 0;
    for (const auto& c : cases) {
        COrchsim sim(
            m_dir, QString("bad%1").arg(index++),
            Scenario(Json::array(
                {{{"path", kOrchinfo.toStdString()}, {"status", 200}, {"body", c.body}}})));
        ASSERT_TRUE(sim.Running()) << c.what;
        UseDeployment(sim.Url() + kOrchinfo, sim.Url() + kOrchinfo);
        WriteProfileString(kSettingsSection, "AuthUrl", "http://kept.invalid/api/mobile/v2/auth");
        SignInRequest request = Alice("http://kept.invalid/api/mobile/v2/auth");
        request.rediscover = true;
        const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].message, AccountMessage::WM_DISCOVERY_FAILED) << c.what;
        EXPECT_EQ(messages[0].code, HttpResult::kInvalidServerResponse) << c.what;
        EXPECT_EQ(sim.Requests().size(), 2u) << c.what;  // both discovery hosts, no sign-in
        EXPECT_EQ(Setting("AuthUrl"), "http://kept.invalid/api/mobile/v2/auth") << c.what;
        EXPECT_LT(SettingsText().size(), 4096) << c.what;
    }
}

// The stored URL is used directly, so no deployment is set and each simulator sees one request. A
// token decides success even when a phone number is present. A phone number alone asks for the
// second factor, with the number as text. Neither gives 501. A refusal's text is "code message"
// only when code comes before message; otherwise it is the message alone.
TEST_F(AccountTest, AuthenticationAnswers) {
    const struct {
        const char* what;
        int status;
        Json body;
        AccountMessage message;
        int code;
        std::optional<QString> text;
    } cases[] = {
        {"token wins over phone number",
         200,
         {{"X-LW-AUTH-HEADER", "tok-1"}, {"phoneNumber", "13800138000"}},
         AccountMessage::WM_AUTH_RESULT,
         0,
         std::nullopt},
        {"phone number only",
         200,
         {{"phoneNumber", "13800138000"}, {"x", 1}},
         AccountMessage::WM_SECOND_FACTOR,
         0,
         QString("13800138000")},
        {"neither", 200, {{"result", "ok"}}, AccountMessage::WM_AUTH_RESULT, 501, std::nullopt},
        {"server text",
         403,
         {{"code", 2001}, {"message", "bad"}},
         AccountMessage::WM_AUTH_RESULT,
         403,
         QString("2001 bad")},
        {"code not read as last member",
         403,
         {{"message", "bad"}, {"code", 2001}},
         AccountMessage::WM_AUTH_RESULT,
         403,
         QString("bad")},
        {"no message", 500, "", AccountMessage::WM_AUTH_RESULT, 500, std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        COrchsim sim(m_dir, QString("orch%1").arg(index++),
                     Scenario(Json::array({{{"method", "POST"},
                                            {"path", "/api/mobile/v2/auth"},
                                            {"status", c.status},
                                            {"body", c.body}}})));
        ASSERT_TRUE(sim.Running());
        const SignInRequest request = Alice(sim.Url() + "/api/mobile/v2/auth");
        const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].message, c.message) << c.what;
        EXPECT_EQ(messages[0].code, c.code) << c.what;
        EXPECT_EQ(messages[0].text, c.text) << c.what;
        // Only the first case answers with a token, so "tok-1" is expected just for a 0 code on
        // WM_AUTH_RESULT.
        EXPECT_EQ(messages[0].token,
                  c.code == 0 && c.message == AccountMessage::WM_AUTH_RESULT
                      ? std::optional<QString>("tok-1")
                      : std::nullopt)
            << c.what;
        // No discovery took place, so the outcome's service URL is the one in the request.
        EXPECT_EQ(messages[0].serviceUrl, request.serviceUrl) << c.what;
        EXPECT_EQ(sim.Requests().size(), 1u) << c.what;
    }
}

// Sending goes to the path SmsSendUrl derives from the authentication URL. In the table it always
// reports two messages, the first coded 200 and the second 0 or the server's status. Verifying
// reports one message: 0 with a token, 100 for a 200 answer without one, or the refusal's status.
TEST_F(AccountTest, SmsSendAndVerificationResults) {
    const struct {
        const char* what;
        bool verify;
        int status;
        Json body;
        std::vector<int> codes;
        std::optional<QString> text;
    } cases[] = {
        {"sent", false, 200, Json::object(), {200, 0}, std::nullopt},
        {"busy with code",
         false,
         400,
         {{"code", 1002}, {"message", "busy"}},
         {200, 400},
         QString("1002 busy")},
        {"busy without code",
         false,
         400,
         {{"code", 0}, {"message", "busy"}},
         {200, 400},
         QString("busy")},
        {"no message", false, 500, "", {200, 500}, std::nullopt},
        {"verified",
         true,
         200,
         {{"X-LW-AUTH-HEADER", "tok-sms"}, {"phoneNumber", "1"}},
         {0},
         std::nullopt},
        {"no token", true, 200, {{"phoneNumber", "13800138000"}, {"x", 1}}, {100}, std::nullopt},
        {"refused", true, 403, "", {403}, std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string path =
            c.verify ? "/api/mobile/v2/auth" : "/api/mobile/v2/verification/send";
        COrchsim sim(
            m_dir, QString("orch%1").arg(index++),
            Scenario(Json::array(
                {{{"method", "POST"}, {"path", path}, {"status", c.status}, {"body", c.body}}})));
        ASSERT_TRUE(sim.Running());
        const QString authUrl = sim.Url() + "/api/mobile/v2/auth";
        PhoneAuthRequest request{"1001",        "carol",  c.verify ? authUrl : SmsSendUrl(authUrl),
                                 "13800138000", "864209", "Cn#ry pw9"};
        const auto messages = Collect([&](const MessageSink& send) {
            c.verify ? SmsVerifyThread(request, send) : SmsSendThread(request, send);
        });
        ASSERT_EQ(messages.size(), c.codes.size()) << c.what;
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].message, c.verify ? AccountMessage::WM_SMS_VERIFY_RESULT
                                                    : AccountMessage::WM_SMS_SEND_RESULT);
            EXPECT_EQ(messages[i].code, c.codes[i]) << c.what;
        }
        // Only the last message is checked for text; for a send, the first message's text is left
        // unchecked.
        EXPECT_EQ(messages.back().text, c.text) << c.what;
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(Path(requests[0]), path);
        // The verify body carries the password percent-encoded ('#' as %23, blank as %20) and the
        // code; the send body carries the phone number and no password.
        EXPECT_EQ(
            RecordedBody(requests[0]),
            c.verify
                ? R"({"password":"Cn%23ry%20pw9","customerId":1001,"accountName":"carol", "support2FA":true, "verification":"864209"})"
                : R"({"phoneNumber":"13800138000","customerId":1001,"accountName":"carol"})");
        // A token comes back only from a verify whose code is 0.
        EXPECT_EQ(messages.back().token, c.verify && c.codes[0] == 0
                                             ? std::optional<QString>("tok-sms")
                                             : std::nullopt)
            << c.what;
    }
}

// The whole Login-button sign-in with a second factor, through the command-line client; the
// password, the SMS code and the token must reach neither the log nor the settings file.
TEST_F(AccountTest, CliLoginWithSecondFactorKeepsSecretsOutOfFiles) {
    // The customer ID with blanks around it is accepted and stored trimmed. Standard input holds
    // the password and then the SMS code, one per line. The four requests are discovery,
    // authentication, SMS send and verification.
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    const CliRun run =
        RunCli({"login", "--customer-id", " 1001 ", "--user", "carol", "--password-stdin"},
               "Cn#ry pw9\n864209\n", sim.Url() + kOrchinfo, sim.Url() + kOrchinfo);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The phone number is shown masked on stderr: its first three and last four digits around
    // asterisks.
    EXPECT_TRUE(run.err.contains("138****8000")) << run.err.toStdString();

    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(Path(requests[0]), kOrchinfo.toStdString());
    EXPECT_EQ(
        RecordedBody(requests[1]),
        R"({"password":"Cn%23ry%20pw9","customerId":1001,"accountName":"carol", "support2FA":true})");
    EXPECT_EQ(Path(requests[2]), "/api/mobile/v2/verification/send");
    EXPECT_EQ(RecordedBody(requests[2]),
              R"({"phoneNumber":"13800138000","customerId":1001,"accountName":"carol"})");
    EXPECT_EQ(
        RecordedBody(requests[3]),
        R"({"password":"Cn%23ry%20pw9","customerId":1001,"accountName":"carol", "support2FA":true, "verification":"864209"})");

    const QString settings = SettingsText();
    const QString log = LogText();
    EXPECT_EQ(Setting("Username"), "carol");
    EXPECT_EQ(Setting("CustomerId"), "1001");
    EXPECT_EQ(Setting("AuthUrl"), sim.Url() + "/api/mobile/v2/auth");
    EXPECT_TRUE(log.contains("Get raw phoneNumber"));
    EXPECT_TRUE(log.contains("Get raw token"));
    EXPECT_TRUE(log.contains("OnUserAuthResult successfully"));
    // Each secret is searched both raw and percent-encoded as sent, together with carol's marked
    // token.
    for (const QString secret : {"Cn#ry pw9", "Cn%23ry%20pw9", "864209", "tok-CANARY-5e1d"}) {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(settings.contains(secret)) << secret.toStdString();
    }
}

// A number too short to be shown masked is no reason to call it invalid: the terminal says that
// a code was sent, and the code typed then signs in.
TEST_F(AccountTest, CliSmsPromptForANumberThatCannotBeShown) {
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    const CliRun run =
        RunCli({"login", "--customer-id", "1001", "--user", "dave", "--password-stdin"},
               "d4ve pw\n135790\n", sim.Url() + kOrchinfo, sim.Url() + kOrchinfo);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("A verification code was sent:")) << run.err.toStdString();
    // Dave's number is only 7 digits; the prompt still appears and the login succeeds with the
    // typed code.
    EXPECT_FALSE(run.err.contains("Invalid Number")) << run.err.toStdString();
    EXPECT_EQ(Setting("Username"), "dave");
}

// When the orchestrator is slow the terminal says what it waits for, after a second; a discovery
// answer without an orchestrator address is named as such; a request nobody answers leaves the
// host and libcurl's reason in the log.
TEST_F(AccountTest, CliSaysWhatItWaitsForAndNamesUnusableAnswers) {
    // The first override answers twice (primary and backup of one run) with a body lacking
    // orchDomain. The next discovery is answered only after 2500 ms, longer than the one second
    // after which the terminal says what it waits for.
    COrchsim sim(m_dir, "orch",
                 Scenario(Json::array({{{"path", kOrchinfo.toStdString()},
                                        {"times", 2},  // the discovery host and its backup
                                        {"status", 200},
                                        {"body", {{"other", "x"}}}},
                                       {{"path", kOrchinfo.toStdString()},
                                        {"delayMs", 2500},
                                        {"body", {{"orchDomain", "{self}"}}}}})));
    ASSERT_TRUE(sim.Running());
    const QString discovery = sim.Url() + kOrchinfo;
    const QStringList login{"login", "--customer-id", "1001", "--user", "alice",
                            "--password-stdin"};
    // The first run uses up both immediate answers: it exits 1 with code 2022 and, having waited
    // under a second, prints no waiting notice.
    const CliRun unusable = RunCli(login, "secret1\n", discovery, discovery);
    EXPECT_EQ(unusable.exitCode, 1);
    EXPECT_TRUE(unusable.err.contains("2022 The orchestrator's answer could not be used"))
        << unusable.err.toStdString();
    EXPECT_FALSE(unusable.err.contains("Contacting the orchestrator"));

    // The second run meets the delayed answer, so the waiting notice appears, naming the host, and
    // sign-in then succeeds.
    const CliRun slow = RunCli(login, "secret1\n", discovery, discovery);
    EXPECT_EQ(slow.exitCode, 0) << slow.err.toStdString();
    EXPECT_TRUE(slow.err.contains(QStringLiteral("Contacting the orchestrator at 127.0.0.1\u2026")))
        << slow.err.toStdString();

    // Nothing listens there: the request fails, and the log says where and why.
    const CliRun refused = RunCli(login, "secret1\n", "http://127.0.0.1:9/d", "http://127.0.0.1:9/d");
    EXPECT_EQ(refused.exitCode, 1);
    // The log names the host and code 12029, followed by libcurl's reason, which contains
    // "connect".
    EXPECT_TRUE(LogText().contains(QRegularExpression(
        QStringLiteral("Request to 127\\.0\\.0\\.1 failed with 12029: .*[Cc]onnect"))))
        << LogText().toStdString();
}

// Refusals by the server and rejected input exit with 1, usage errors with 2. The simulator's
// request total grows across runs, so each case checks the difference: 2 for discovery and
// authentication, 3 when the SMS code never comes after the send, 4 for a wrong code, and 0 when
// the input is rejected before anything is sent.
TEST_F(AccountTest, CliLoginFailuresPrintTheNotice) {
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    const QString discovery = sim.Url() + kOrchinfo;
    const struct {
        const char* what;
        QStringList arguments;
        QByteArray input;
        int exitCode;
        QString notice;
        size_t requests;
    } cases[] = {
        {"wrong password",
         {"login", "--customer-id", "1001", "--user", "alice", "--password-stdin"},
         "wrong12\n",
         1,
         "2001 Wrong username or password",
         2},
        {"wrong customer",
         {"login", "--customer-id", "9999", "--user", "alice", "--password-stdin"},
         "secret1\n",
         1,
         "Wrong customer ID!",
         2},
        {"wrong SMS code",
         {"login", "--customer-id", "1001", "--user", "carol", "--password-stdin"},
         "Cn#ry pw9\n000000\n",
         1,
         "2010 Wrong verification code",
         4},
        {"no SMS code",
         {"login", "--customer-id", "1001", "--user", "carol", "--password-stdin"},
         "Cn#ry pw9\n",
         1,
         "Please input verification code",
         3},
        {"short password",
         {"login", "--customer-id", "1001", "--user", "alice", "--password-stdin"},
         "12345\n",
         1,
         "Invalid password",
         0},
        {"password on the command line",
         {"login", "--customer-id", "1001", "--user", "alice", "--password", "secret1"},
         "",
         2,
         "unknown argument: --password",
         0},
        {"no password",
         {"login", "--customer-id", "1001", "--user", "alice", "--password-stdin"},
         "",
         2,
         "no password on standard input",
         0},
        {"unknown verb", {"signin"}, "", 2, "unknown verb", 0},
        {"blank inside the customer ID",
         {"login", "--customer-id", "10 01", "--user", "alice", "--password-stdin"},
         "secret1\n",
         1,
         "Invalid customer ID",
         0},
    };
    // Running total of requests seen before the current case.
    size_t seen = 0;
    for (const auto& c : cases) {
        const CliRun run = RunCli(c.arguments, c.input, discovery, discovery);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.notice)) << c.what << ": " << run.err.toStdString();
        const size_t total = sim.Requests().size();
        EXPECT_EQ(total - seen, c.requests) << c.what;
        seen = total;
    }
}

// Nothing leaves the machine before the privacy policy is accepted: a script without the option
// is refused, the option records the consent, a terminal is asked the dialog's question.
TEST_F(AccountTest, CliSendsNothingBeforeThePrivacyConsent) {
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    const QString discovery = sim.Url() + kOrchinfo;
    const QStringList login{"login",  "--customer-id", "1001",
                            "--user", "alice",         "--password-stdin"};
    const QStringList connect{"connect", "--customer-id", "1001",
                              "--user",  "alice",         "--password-stdin"};
    const struct {
        const char* what;
        QStringList arguments;
        bool onTerminal;
        QByteArray input;
        int exitCode;
        QString output;  // in stderr, or on the terminal
        size_t requests;
        int consent;  // stored afterwards
    } cases[] = {
        {"login from a script", login, false, "secret1\n", 2, "--accept-privacy-policy", 0, 0},
        {"connect from a script", connect, false, "secret1\n", 2, "--accept-privacy-policy", 0, 0},
        // The stored account's consent comes before its password is looked for.
        {"stored-account connect from a script", {"connect"}, false, "", 2,
         "--accept-privacy-policy", 0, 0},
        {"declined on the terminal", login, true, "secret1\nn\n", 2, "We respect your privacy", 0,
         0},
        {"accepted on the terminal", login, true, "secret1\ny\n", 0, "Accept? [y/N]", 2, 1},
        {"asked once only", login, false, "secret1\n", 0, "", 2, 1},
        {"the option records it", QStringList(login) << "--accept-privacy-policy", false,
         "secret1\n", 0, "", 2, 1},
    };
    // A stored account lets a bare "connect" run without account options.
    WriteProfileString(kSettingsSection, "CustomerId", "1001");
    WriteProfileString(kSettingsSection, "Username", "alice");
    size_t seen = 0;
    for (const auto& c : cases) {
        // Every case but one starts without consent. "asked once only" relies on the acceptance
        // stored by the terminal case just before it.
        if (QString(c.what) != "asked once only") {
            WriteProfileInt(kSettingsSection, "AgreePrivacyPolicy", 0);
        }
        const CliRun run = RunCli(c.arguments, c.input, discovery, discovery, c.onTerminal);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.err.toStdString();
        // On a terminal the question and notices arrive in out, which holds what the terminal
        // showed; otherwise they arrive in stderr, so both are searched.
        EXPECT_TRUE((run.err + run.out).contains(c.output))
            << c.what << ": " << (run.err + run.out).toStdString();
        const size_t total = sim.Requests().size();
        // No request leaves before consent; after it, each login makes two, discovery and
        // authentication.
        EXPECT_EQ(total - seen, c.requests) << c.what;
        seen = total;
        EXPECT_EQ(GetProfileInt(kSettingsSection, "AgreePrivacyPolicy", 0), c.consent) << c.what;
    }
}

TEST_F(AccountTest, ServerTextsReachTerminalAndLogWithControlsWrittenOut) {
    // A refusal whose message would retitle and clear the terminal and forge a log line (raw
    // control characters in the body, as the text readers take them).
    const std::string message = "\x1b]0;pwned\x07\x1b[2Jbad\r\n2024-01-01 00:00:00 forged\u009b";
    COrchsim sim(
        m_dir, "orch",
        Scenario(Json::array({{{"path", "/api/mobile/v2/auth"},
                               {"status", 403},
                               {"body", R"({"code":2001,"message":")" + message + R"("})"}}})));
    ASSERT_TRUE(sim.Running());
    const QString discovery = sim.Url() + kOrchinfo;
    const CliRun run =
        RunCli({"login", "--customer-id", "1001", "--user", "alice", "--password-stdin"},
               "secret1\n", discovery, discovery);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // Each control character is written out as \x followed by two hex digits, except CR and LF,
    // which appear as \r and \n; the text keeps its order.
    const QString shown =
        QStringLiteral("2001 \\x1b]0;pwned\\x07\\x1b[2Jbad\\r\\n2024-01-01 00:00:00 forged\\x9b");
    // The notice is prefixed with "quillnet-cli: " and ends with a single newline, so the server's
    // line break did not end the line early.
    EXPECT_TRUE(run.err.contains(QStringLiteral("quillnet-cli: ") + shown + QStringLiteral("\n")))
        << run.err.toStdString();
    const QString log = LogText();
    // ESC, BEL, CR and the 0x9b character must appear raw in neither stderr nor the log.
    for (const QChar raw : {QChar(0x1b), QChar(0x07), QChar(u'\r'), QChar(0x9b)}) {
        EXPECT_FALSE(run.err.contains(raw)) << int(raw.unicode());
        EXPECT_FALSE(log.contains(raw)) << int(raw.unicode());
    }
    // The forged timestamp never begins a log line of its own; it stays inside the escaped
    // message.
    EXPECT_FALSE(log.contains(QStringLiteral("\n2024-01-01 00:00:00 forged")));
    EXPECT_TRUE(log.contains(QStringLiteral("bad\\r\\n2024-01-01 00:00:00 forged")));
}

TEST_F(AccountTest, CliLogoutKeepsTheAccountButThePassword) {
    COrchsim sim(m_dir, "orch", Scenario());
    ASSERT_TRUE(sim.Running());
    const QString discovery = sim.Url() + kOrchinfo;
    ASSERT_EQ(RunCli({"login", "--customer-id", "1001", "--user", "alice", "--password-stdin"},
                     "secret1\n", discovery, discovery)
                  .exitCode,
              0);
    // Logout with empty input runs after a successful login against the same settings.
    const CliRun run = RunCli({"logout"}, "", discovery, discovery);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(Setting("Username"), "alice");
    EXPECT_EQ(Setting("CustomerId"), "1001");
    EXPECT_EQ(Setting("AuthUrl"), sim.Url() + "/api/mobile/v2/auth");
}

}  // namespace
