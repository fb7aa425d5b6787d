// Sign-in and the update check against servers that stall, drip or answer without bound: every
// request ends with the time-out code, also on a connection kept from the request before, and
// no answer floods memory or the log.
#include "AccountEnvironment.h"
#include "RawServer.h"
#include "account/AuthThread.h"
#include "account/UpgradeCheck.h"
#include "net/HttpClient.h"

#include <QFile>
#include <QRegularExpression>

namespace {

using Step = RawServer::Step;

// Short time-outs for every client the workers make, so a stall shows in seconds. `deadlineMs`
// 0 keeps the usual deadline (three receive time-outs); a long one, beyond the server's guard,
// leaves the receive time-out alone to end a stall.
void UseShortTimeouts(int deadlineMs) {
    HttpClientOptions options;
    options.connectTimeoutMs = 1000;
    options.receiveTimeoutMs = 1000;
    options.deadlineMs = deadlineMs;
    options.downloadDeadlineMs = deadlineMs > 0 ? deadlineMs : 3000;
    CHttpClient::SetDefaultOptions(options);
}

constexpr int kBeyondTheGuard = 2 * 60 * 1000;

// An HTTP/1.1 answer that leaves the connection open for the next request.
QByteArray KeepAlive(const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

TEST_F(AccountTest, SignInStalledOnTheKeptConnectionTimesOut) {
    UseShortTimeouts(kBeyondTheGuard);
    RawServer server({{Step::Kind::Hold, {}}});
    ASSERT_NE(server.Port(), 0);
    const QString base = QString("http://127.0.0.1:%1").arg(server.Port());
    // Discovery is answered, the authentication POST on the same connection never is.
    server.SetSteps({{Step::Kind::Respond, KeepAlive("{\"orchDomain\":\"" + base.toUtf8() + "\"}")},
                     {Step::Kind::Hold, {}},
                     // Were the held connection dropped (the server's guard), a resent request
                     // on a new connection would be answered.
                     {Step::Kind::Respond, KeepAlive("{}")}});
    UseDeployment(base + "/api/mobile/v1/orchinfo", base + "/api/mobile/v1/orchinfo");
    SignInRequest request{"1001", "alice", "secret1", QString()};
    const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, AccountMessage::WM_AUTH_RESULT);
    EXPECT_EQ(messages[0].code, HttpResult::kTimeout);
    EXPECT_TRUE(server.Request(1).startsWith("POST /api/mobile/v2/auth "));
    EXPECT_EQ(server.ConnectionOf(1), server.ConnectionOf(0));
}

TEST_F(AccountTest, DrippingDiscoveryGivesWayToTheBackup) {
    UseShortTimeouts(0);
    // A byte of the body now and then: the receive time-out never fires.
    RawServer primary({{Step::Kind::Drip, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"}});
    ASSERT_NE(primary.Port(), 0);
    COrchsim backup(m_dir, "backup",
                    Json{{"accounts", Json::array({{{"customerId", "1001"},
                                                    {"accountName", "alice"},
                                                    {"password", "secret1"},
                                                    {"token", "tok-alice"}}})}});
    ASSERT_TRUE(backup.Running()) << backup.Output().toStdString();
    UseDeployment(QString("http://127.0.0.1:%1/api/mobile/v1/orchinfo").arg(primary.Port()),
                  backup.Url() + "/api/mobile/v1/orchinfo");
    SignInRequest request{"1001", "alice", "secret1", QString()};
    const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, AccountMessage::WM_AUTH_RESULT);
    EXPECT_EQ(messages[0].code, 0);
    EXPECT_TRUE(LogText().contains("Failed to get authentication url. result 12002 statuscode 0"));
    EXPECT_TRUE(LogText().contains("Try to get authentication url again"));
    EXPECT_EQ(backup.Requests().size(), 2u);  // discovery and authentication
}

TEST_F(AccountTest, InstallerDownloadStalledOnTheKeptConnectionTimesOut) {
    UseShortTimeouts(kBeyondTheGuard);
    RawServer server({{Step::Kind::Hold, {}}});
    ASSERT_NE(server.Port(), 0);
    const QString base = QString("http://127.0.0.1:%1").arg(server.Port());
    server.SetSteps(
        {{Step::Kind::Respond, KeepAlive(R"({"version":"1.2.4","url":")" + base.toUtf8() +
                                         R"(/downloads/setup","ignore":false})")},
         {Step::Kind::Hold, {}},
         {Step::Kind::Respond, KeepAlive("installer")}});
    UseDeployment(base + "/d", base + "/d", QString::fromLatin1(QByteArray(32, '\x07').toBase64()));
    QFile::remove(InstallerPath());
    const UpgradeCheckRequest request{base + "/api/mobile/v2/auth", "1.2.3", "1001"};
    const auto messages =
        Collect([&](const MessageSink& send) { UpgradeCheckThread(request, send); });
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(LogText().contains("Failed to download new version with HResult 2ee2"));
    EXPECT_TRUE(server.Request(1).startsWith("GET /downloads/setup "));
    EXPECT_EQ(server.ConnectionOf(1), server.ConnectionOf(0));
    EXPECT_FALSE(QFile::exists(InstallerPath()));
}

TEST_F(AccountTest, OversizedSignInAnswersFailCleanlyAndStayShortInTheLog) {
    const std::string longMessage(500000, 'm');
    const struct {
        const char* what;
        Json answer;
        int code;
    } cases[] = {
        {"2 MiB answer",
         {{"method", "POST"},
          {"path", "/api/mobile/v2/auth"},
          {"status", 200},
          {"body", R"({"X-LW-AUTH-HEADER":"tok","pad":")"},
          {"bodySize", 2 * 1024 * 1024}},
         HttpResult::kResponseTooLarge},
        {"long error answer within the bound",
         {{"method", "POST"},
          {"path", "/api/mobile/v2/auth"},
          {"status", 403},
          {"body", R"({"code":2001,"message":")" + longMessage + R"("})"}},
         403},
    };
    int index = 0;
    for (const auto& c : cases) {
        COrchsim sim(m_dir, QString("orch%1").arg(index++),
                     Json{{"answers", Json::array({c.answer})}});
        ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
        UseDeployment(sim.Url() + "/d", sim.Url() + "/d");
        SignInRequest request{"1001", "alice", "secret1", sim.Url() + "/api/mobile/v2/auth"};
        const auto messages = Collect([&](const MessageSink& send) { AuthThread(request, send); });
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0].message, AccountMessage::WM_AUTH_RESULT) << c.what;
        EXPECT_EQ(messages[0].code, c.code) << c.what;
    }
    const QString log = LogText();
    EXPECT_TRUE(
        log.contains(QString("Return code %1 statusCode 0").arg(HttpResult::kResponseTooLarge)));
    EXPECT_TRUE(log.contains("Return code 0 statusCode 403"));
    EXPECT_TRUE(
        log.contains(QRegularExpression(R"(\[cut, \d+ bytes\] \{"code":2001,"message":"mmm)")));
    for (const QString& line : log.split('\n')) {
        EXPECT_LT(line.size(), kLoggedBodyLimit + 100) << line.left(100).toStdString();
    }
}

}  // namespace
