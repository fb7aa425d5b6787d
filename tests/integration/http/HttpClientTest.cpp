/*
 * Integration tests run CHttpClient's Get, Post, GetFile and GetList against real local servers.
 * The servers are an orchsim process answering from a JSON scenario, RawServer sockets that
 * respond with fixed bytes, hold or drip, and TLS servers whose certificates come from a test CA.
 * Most cases seed the caller's buffer and status with sentinels. This separates what the client
 * writes when an exchange completes from what it leaves alone when a request fails. Tests that
 * check logging read the file at LogFilePath(), which main places under a temporary XDG data
 * folder before InitLog. The fixture's orchsim starts once per suite and is shared, so its request
 * record grows across tests.
 */
#include "OrchSimProcess.h"
#include "RawServer.h"
#include "TestCertificates.h"

#include "core/Log.h"
#include "core/SecretMask.h"
#include "net/HttpClient.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

// Sentinels for the caller's buffer and status. Each test compares against them to see whether the
// client wrote either one.
const QByteArray kUntouched = "caller's buffer";
constexpr int kUntouchedStatus = -7;

// Created and owned by main; deleting it after the run removes the folder and the log in it.
QTemporaryDir* g_dataHome = nullptr;

const char* kScenario = R"({
  "answers": [
    {"method": "POST", "path": "/status/401", "status": 401,
     "body": {"code": 1001, "message": "token expired"}},
    {"method": "POST", "path": "/status/500", "status": 500, "body": ""},
    {"method": "GET", "path": "/status/404", "status": 404, "body": "not here"},
    {"method": "GET", "path": "/status/500", "status": 500, "body": "{\"message\":\"down\"}"},
    {"method": "GET", "path": "/status/200", "status": 200, "body": "fresh body"},
    {"method": "GET", "path": "/status/204", "status": 204},
    {"path": "/zero", "status": 200, "body": "a\u0000b\u0000c"},
    {"path": "/cut", "status": 200, "body": "0123456789", "bodySize": 100000,
     "cutAfterBytes": 1000},
    {"path": "/big", "status": 200, "body": "abc", "bodySize": 300000},
    {"path": "/1mib", "status": 200, "body": "abc", "bodySize": 1048576},
    {"path": "/2mib", "status": 200, "body": "abc", "bodySize": 2097152},
    {"path": "/echo", "status": 200, "body": "ok"}
  ]
})";

// An orchsim shared by the tests of this file; started once.
class HttpClientTest : public ::testing::Test {
protected:
    // ASSERT_TRUE in a void static function only returns from it, so a write failure leaves s_sim
    // null. The scenario file must outlive the process reading it, which is why the directory is
    // kept in s_dir.
    static void SetUpTestSuite() {
        s_dir = new QTemporaryDir();
        QFile f(s_dir->filePath("scenario.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kScenario);
        f.close();
        s_sim = new OrchSimProcess({"--scenario", f.fileName()});
    }
    static void TearDownTestSuite() {
        // Stops the server before the directory holding its scenario is removed.
        delete s_sim;
        delete s_dir;
        s_sim = nullptr;
        s_dir = nullptr;
    }
    static QString Url(const QString& path) { return s_sim->Base() + path; }

    static OrchSimProcess* s_sim;
    static QTemporaryDir* s_dir;
};
OrchSimProcess* HttpClientTest::s_sim = nullptr;
QTemporaryDir* HttpClientTest::s_dir = nullptr;

int UnusedPort() {
    // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it
    // back. Closing the socket leaves a port where a connection is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there any more
    return ntohs(addr.sin_port);
}

TEST_F(HttpClientTest, CompletedExchangesReturnZeroWithTheStatus) {
    const struct {
        const char* method;
        const char* path;
        int status;
        QByteArray response;  // what the caller's buffer holds afterwards
    } cases[] = {
        {"POST", "/status/401", 401, R"({"code":1001,"message":"token expired"})"},
        {"POST", "/status/500", 500, ""},  // a POST empties the buffer even for an empty body
        {"GET", "/status/404", 404, kUntouched},  // a GET keeps it for any status but 200
        {"GET", "/status/500", 500, kUntouched},
        {"GET", "/status/204", 204, kUntouched},
        {"GET", "/status/200", 200, "fresh body"},
        {"GET", "/zero", 200, QByteArray("a\0b\0c", 5)},  // zero bytes are kept
    };
    CHttpClient client;
    for (const auto& c : cases) {
        QByteArray response = kUntouched;
        int status = kUntouchedStatus;
        // The fourth Post argument selects a JSON body (true) over a form body, and the last one
        // is extra header lines, as the wire test shows.
        int result = QByteArray(c.method) == "POST"
                         ? client.Post(Url(c.path), "{}", response, status, true, QString())
                         : client.Get(Url(c.path), response, status);
        // A completed exchange returns 0 whatever its HTTP status; the status arrives only through
        // `status`.
        EXPECT_EQ(result, 0) << c.path << " " << client.LastErrorText().toStdString();
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(response, c.response) << c.path;
    }
}

TEST_F(HttpClientTest, TransportFailuresLeaveStatusAndBufferAlone) {
    // 100000 bytes is below the 300000-byte "/big" answer, so the oversized case fails with this
    // option set and nowhere else.
    HttpClientOptions small;
    small.maxResponseBytes = 100000;
    const struct {
        const char* name;
        QString url;
        int result;
        HttpClientOptions options;
    } cases[] = {
        {"unused port", QString("http://127.0.0.1:%1/x").arg(UnusedPort()), 12029, {}},
        {"unresolvable name", "http://quillnet-test-host.invalid/x", 12007, {}},
        {"cut mid-body", Url("/cut"), 12030, {}},
        {"oversized answer", Url("/big"), HttpResult::kResponseTooLarge, small},
        {"empty URL", "", HttpResult::kInvalidUrl, {}},
        {"bare path", "/api/mobile/v1/setpassword", HttpResult::kInvalidUrl, {}},
        {"scheme without host", "http:///api/mobile/v2/auth", HttpResult::kInvalidUrl, {}},
        {"other scheme", "ftp://127.0.0.1/file", HttpResult::kUnrecognizedScheme, {}},
    };
    for (const auto& c : cases) {
        for (bool post : {false, true}) {
            // A fresh client for each method, so an error from the GET cannot carry over into the
            // POST's LastErrorText.
            CHttpClient client(c.options);
            QByteArray response = kUntouched;
            int status = kUntouchedStatus;
            int result = post ? client.Post(c.url, "{}", response, status, true, QString())
                              : client.Get(c.url, response, status);
            EXPECT_EQ(result, c.result) << c.name << (post ? " POST" : " GET");
            EXPECT_EQ(status, kUntouchedStatus) << c.name;
            EXPECT_EQ(response, kUntouched) << c.name;
            EXPECT_FALSE(client.LastErrorText().isEmpty()) << c.name;
        }
    }
}

TEST(HttpClientTimeouts, ServerThatAcceptsAndNeverAnswersTimesOut) {
    // Hold mode accepts the connection and never writes. Both calls end only by the 1000 ms
    // receive time-out, and return the code the test expects, 12002.
    RawServer server(RawServer::Mode::Hold);
    ASSERT_NE(server.Port(), 0);
    HttpClientOptions options;
    options.receiveTimeoutMs = 1000;
    CHttpClient client(options);
    QByteArray response = kUntouched;
    int status = kUntouchedStatus;
    const QString url = QString("http://127.0.0.1:%1/connect").arg(server.Port());
    EXPECT_EQ(client.Post(url, "{}", response, status, true, QString()), 12002);
    EXPECT_EQ(client.Get(url, response, status), 12002);
    EXPECT_EQ(status, kUntouchedStatus);
    EXPECT_EQ(response, kUntouched);
    // The request did reach the server: the time-out is the answer's, not the connection's.
    EXPECT_TRUE(server.Request(0).startsWith("POST /connect HTTP/1.0\r\n"));
}

// Short time-outs so a stall shows in seconds. `deadlineMs` 0 keeps the usual deadline (three
// receive time-outs); a long one leaves the receive time-out alone to end a stall.
HttpClientOptions ShortTimeouts(int deadlineMs = 0) {
    HttpClientOptions options;
    options.connectTimeoutMs = 1000;
    options.receiveTimeoutMs = 1000;
    options.deadlineMs = deadlineMs;
    // Downloads have their own deadline. With deadlineMs 0 it is 3000, so a dripping download also
    // ends within seconds.
    options.downloadDeadlineMs = deadlineMs > 0 ? deadlineMs : 3000;
    return options;
}

// An HTTP/1.1 answer with a Content-Length and no "Connection: close", so the client may keep the
// connection and reuse it for its next request.
const QByteArray kKeepAliveAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

enum class Call { Get, Post, Download, List };

// Post sends a JSON body with no extra headers. Any call not listed falls through to Get after the
// switch.
int Issue(CHttpClient& client, Call call, const QString& url, QByteArray& response, int& status) {
    switch (call) {
        case Call::Post:
            return client.Post(url, "{}", response, status, true);
        case Call::Download:
            return client.GetFile(url, response, status);
        case Call::List:
            return client.GetList(url, response, status);
        case Call::Get:
            break;
    }
    return client.Get(url, response, status);
}

// One client object makes the requests of a run one after the other; the server keeps the
// connection of the first answer open and never answers the second request on it.
TEST(HttpClientTimeouts, StallOnAReusedConnectionTimesOut) {
    const struct {
        const char* name;
        Call first;
        Call second;
    } cases[] = {
        {"sign-in: discovery, then the authentication POST", Call::Get, Call::Post},
        {"connect POST, then a gateway poll", Call::Post, Call::Get},
        {"update check, then the installer download", Call::Get, Call::Download},
    };
    for (const auto& c : cases) {
        // After its guard the server drops the held connection; libcurl would then resend the
        // request on a new connection, which is answered: only a client that gave up on time
        // sees the time-out.
        RawServer server({{RawServer::Step::Kind::Respond, kKeepAliveAnswer},
                          {RawServer::Step::Kind::Hold, {}},
                          {RawServer::Step::Kind::Respond, kKeepAliveAnswer}});
        ASSERT_NE(server.Port(), 0);
        const QString base = QString("http://127.0.0.1:%1").arg(server.Port());
        // Longer than the server's guard: only the receive time-out can end the stall in time.
        CHttpClient client(ShortTimeouts(2 * 60 * 1000));
        QByteArray response;
        int status = 0;
        // The first request takes the server's first Respond step and must succeed, or the stall
        // of the second would not be on a reused connection.
        ASSERT_EQ(Issue(client, c.first, base + "/first", response, status), 0)
            << c.name << ": " << client.LastErrorText().toStdString();
        ASSERT_EQ(status, 200) << c.name;

        response = kUntouched;
        status = kUntouchedStatus;
        // The second request meets the Hold step on the kept connection. With a two-minute overall
        // deadline, only the 1000 ms receive time-out can return kTimeout this soon.
        EXPECT_EQ(Issue(client, c.second, base + "/second", response, status), HttpResult::kTimeout)
            << c.name << ": " << client.LastErrorText().toStdString();
        EXPECT_EQ(status, kUntouchedStatus) << c.name;
        EXPECT_EQ(response, kUntouched) << c.name;
        // The stall was on the kept connection, not on a fresh one.
        EXPECT_EQ(server.ConnectionOf(1), server.ConnectionOf(0)) << c.name;
    }
}

// A server that keeps sending a byte now and then never lets the receive time-out fire; the
// request's overall deadline ends it.
TEST(HttpClientTimeouts, DrippingServerMeetsTheDeadline) {
    const struct {
        const char* name;
        QByteArray start;
        Call call;
    } cases[] = {
        {"dripping header, GET", "HTTP/1.1 200 OK\r\nX-Drip: ", Call::Get},
        {"dripping header, POST", "HTTP/1.1 200 OK\r\nX-Drip: ", Call::Post},
        {"dripping body, GET", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", Call::Get},
        {"dripping body, download", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n",
         Call::Download},
    };
    for (const auto& c : cases) {
        // Drip sends the start bytes and then a byte now and then. The receive time-out keeps
        // being reset, so ShortTimeouts' three-second deadline is what ends the request.
        RawServer server({{RawServer::Step::Kind::Drip, c.start}});
        ASSERT_NE(server.Port(), 0);
        const QString url = QString("http://127.0.0.1:%1/drip").arg(server.Port());
        CHttpClient client(ShortTimeouts());
        QByteArray response = kUntouched;
        int status = kUntouchedStatus;
        EXPECT_EQ(Issue(client, c.call, url, response, status), HttpResult::kTimeout)
            << c.name << ": " << client.LastErrorText().toStdString();
        EXPECT_EQ(status, kUntouchedStatus) << c.name;
    }
}

// The exact bytes on the wire: header spelling matters to the orchestrator's gateway.
TEST(HttpClientWire, PostAndGetRequestBytes) {
    // The server answers each request with these bytes and keeps what it received, so Request(0),
    // (1) and (2) are the POST, the form POST and the GET in order.
    RawServer server(RawServer::Mode::Respond,
                     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_NE(server.Port(), 0);
    const QString base = QString("http://127.0.0.1:%1").arg(server.Port());
    CHttpClient client;
    QByteArray response;
    int status = 0;
    ASSERT_EQ(client.Post(base + "/api/mobile/v2/connect?x=1", "{\"sn\":\"ab\"}", response, status,
                          true, "X-LW-AUTH-HEADER:tok123\r\nContent-Type: text/plain\r\n"),
              0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(response, "ok");
    ASSERT_EQ(client.Post(base + "/api/mobile/v1/setpassword", "a=1&b=2", response, status, false,
                          QString()),
              0);
    ASSERT_EQ(client.Get(base + "/route/info/1", response, status), 0);

    const QByteArray post = server.Request(0);
    // Keeps everything up to and including the CRLF that ends the last header line. Any header can
    // then be matched as "\r\nName:…\r\n".
    const QByteArray head = post.left(post.indexOf("\r\n\r\n") + 2);
    EXPECT_TRUE(head.startsWith("POST /api/mobile/v2/connect?x=1 HTTP/1.0\r\n")) << head.data();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: " + QByteArray(CHttpClient::kPostAgent) + "\r\n"));
    // The client's own Content-Type has no space after the colon. The caller's text/plain line is
    // dropped because that name is already present.
    EXPECT_TRUE(head.contains("\r\nContent-Type:application/json\r\n"));
    EXPECT_FALSE(head.contains("text/plain"));  // a header of a name already present is not added
    EXPECT_TRUE(head.contains("\r\nX-LW-AUTH-HEADER:tok123\r\n"));
    // 11 is the byte length of {"sn":"ab"}.
    EXPECT_TRUE(head.contains("\r\nContent-Length: 11\r\n"));
    EXPECT_FALSE(head.toLower().contains("\r\naccept:"));
    EXPECT_FALSE(head.toLower().contains("\r\nexpect:"));
    EXPECT_TRUE(post.endsWith("\r\n\r\n{\"sn\":\"ab\"}"));

    const QByteArray form = server.Request(1);
    EXPECT_TRUE(form.contains("\r\nContent-Type:application/x-www-form-urlencoded\r\n"));
    EXPECT_TRUE(form.endsWith("\r\n\r\na=1&b=2"));

    const QByteArray get = server.Request(2);
    EXPECT_TRUE(get.startsWith("GET /route/info/1 HTTP/1.0\r\n")) << get.data();
    EXPECT_TRUE(get.contains("\r\nUser-Agent: " + QByteArray(CHttpClient::kSessionAgent) + "\r\n"));
    // A GET carries no Content-Type at all, and its User-Agent differs from the POST's.
    EXPECT_FALSE(get.toLower().contains("content-type"));
}

TEST(HttpClientWire, MalformedExtraHeaderLinesAreRefused) {
    RawServer server(RawServer::Mode::Respond, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    const QString url = QString("http://127.0.0.1:%1/").arg(server.Port());
    // Refused before sending: a bare LF that would start a new header, a line without a colon, an
    // empty name, and a bare CR.
    const char* bad[] = {"X-LW-AUTH-HEADER:tok\nX-Injected: 1\r\n", "no colon here\r\n",
                         ":empty name\r\n", "X-A: 1\rX-B: 2\r\n"};
    for (const char* headers : bad) {
        CHttpClient client;
        QByteArray response = kUntouched;
        int status = kUntouchedStatus;
        EXPECT_EQ(client.Post(url, "{}", response, status, true, headers),
                  HttpResult::kInvalidHeader)
            << headers;
        EXPECT_EQ(response, kUntouched);
    }
}

TEST_F(HttpClientTest, NonAsciiBodyGoesOutAsUtf8WithItsByteLength) {
    // The UTF-8 byte count differs from the QString length, so a Content-Length taken from the
    // string length would not match the body.
    const QString body = QString::fromUtf8(R"({"accountName":"Zoë ✓ 日本","password":"pä%20ss"})");
    const QByteArray utf8 = body.toUtf8();
    ASSERT_NE(utf8.size(), body.size());
    // The orchsim is shared by the suite, so only requests after this count belong to this test.
    const int before = s_sim->Requests().size();
    CHttpClient client;
    QByteArray response;
    int status = 0;
    ASSERT_EQ(client.Post(Url("/echo"), body, response, status, true, QString()), 0);
    const QList<QJsonObject> requests = s_sim->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const QJsonObject r = requests.last();
    EXPECT_EQ(OrchSimProcess::Body(r), utf8);
    EXPECT_EQ(r.value("bodyLength").toInt(), utf8.size());
    EXPECT_EQ(OrchSimProcess::Header(r, "Content-Length").toInt(), utf8.size());
}

TEST_F(HttpClientTest, PostLogsItsStepsWithSecretsMasked) {
    CHttpClient client;
    QByteArray response;
    int status = 0;
    const QString body = R"({"password":"Hunter2secret","customerId":1001,"accountName":"demo"})";
    ASSERT_EQ(client.Post(Url("/echo"), body, response, status, true, QString()), 0);
    QFile log(LogFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << LogFilePath().toStdString();
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_FALSE(text.contains("Hunter2secret"));
    // The steps in order, each on its own line after the time stamp.
    QStringList texts;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        // Drops the first two space-separated fields, the time stamp, leaving each step's text.
        texts << line.section(' ', 2);
    }
    // The last occurrence is taken because the log also holds every earlier test's lines.
    const qsizetype at = texts.lastIndexOf("Before AfxParseURL");
    ASSERT_GE(at, 0);
    ASSERT_GE(texts.size(), at + 6);
    EXPECT_EQ(texts[at + 1], Url("/echo"));
    EXPECT_TRUE(texts[at + 2].contains("\"accountName\":\"demo\""));
    EXPECT_TRUE(texts[at + 2].contains("\"password\":\"******\"")) << texts[at + 2].toStdString();
    EXPECT_EQ(texts[at + 3], "After AfxParseURL");
    EXPECT_EQ(texts[at + 4], "Convert Unicode To UTF8");
    // The masked body is logged a second time after the UTF-8 conversion, identical to the first.
    EXPECT_EQ(texts[at + 5], texts[at + 2]);
}

// Orchestrator answers are small; a list answer (the route information) and an installer
// download may be large, each within a bound of its own.
TEST_F(HttpClientTest, AnswersHaveASmallBoundListsAndDownloadsALargeOne) {
    HttpClientOptions smallList = CHttpClient::DefaultOptions();
    // 1536 KiB is 1572864 bytes, between the two answers. A list of 1 MiB passes and one of 2 MiB
    // fails. The defaults let Get and Post take 1 MiB but not 2 MiB, while Download and List take
    // 2 MiB.
    smallList.maxListBytes = 1536 * 1024;
    const struct {
        const char* path;
        Call call;
        int result;
        qsizetype size;
        const HttpClientOptions* options;  // null: the defaults
    } cases[] = {
        {"/1mib", Call::Get, 0, 1048576, nullptr},
        {"/1mib", Call::Post, 0, 1048576, nullptr},
        {"/2mib", Call::Get, HttpResult::kResponseTooLarge, 0, nullptr},
        {"/2mib", Call::Post, HttpResult::kResponseTooLarge, 0, nullptr},
        {"/2mib", Call::Download, 0, 2097152, nullptr},
        {"/2mib", Call::List, 0, 2097152, nullptr},
        {"/2mib", Call::List, HttpResult::kResponseTooLarge, 0, &smallList},
        {"/1mib", Call::List, 0, 1048576, &smallList},
    };
    for (const auto& c : cases) {
        CHttpClient client(c.options != nullptr ? *c.options : CHttpClient::DefaultOptions());
        QByteArray response = kUntouched;
        int status = kUntouchedStatus;
        EXPECT_EQ(Issue(client, c.call, Url(c.path), response, status), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(response.size(), c.size) << c.path;
        } else {
            EXPECT_EQ(response, kUntouched) << c.path;
        }
    }
}

TEST_F(HttpClientTest, LongBodiesAreCutInTheLogAfterMasking) {
    // The password's value runs across the cut: masked first, none of it reaches the log.
    const QString pad(kLoggedBodyLimit - 28, QLatin1Char('x'));
    const QString body = QString(R"({"pad":"%1","password":"TopSecretValue123","tail":"%2"})")
                             .arg(pad, QString(5000, QLatin1Char('y')));
    ASSERT_LT(body.indexOf("TopSecret"), kLoggedBodyLimit);
    ASSERT_GT(body.indexOf("TopSecret") + 17, kLoggedBodyLimit);
    CHttpClient client;
    QByteArray response;
    int status = 0;
    ASSERT_EQ(client.Post(Url("/echo"), body, response, status, true, QString()), 0);
    QFile log(LogFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // "TopSec" is exactly the six characters of the value before the cut. Their absence shows the
    // body was masked before it was cut.
    EXPECT_FALSE(text.contains("TopSec"));
    const QString masked = MaskSecrets(body);
    // The marker gives the size in bytes of the whole masked body, not of the part that is logged.
    const QString marker = QString("[cut, %1 bytes] ").arg(masked.toUtf8().size());
    int cutLines = 0;
    for (const QString& line : text.split('\n')) {
        // Any line, including a cut body with its marker and time stamp, stays within 64
        // characters of the limit.
        EXPECT_LT(line.size(), kLoggedBodyLimit + 64);
        if (line.contains("{\"pad\":\"x")) {
            EXPECT_TRUE(line.contains(marker + masked.left(kLoggedBodyLimit)))
                << line.right(80).toStdString();
            ++cutLines;
        }
    }
    EXPECT_EQ(cutLines, 2);  // the body as given and as sent in UTF-8
    // A body within the limit is logged whole.
    EXPECT_EQ(LoggedBody(QString(kLoggedBodyLimit, 'z')), QString(kLoggedBodyLimit, 'z'));
}

TEST(HttpClientTls, CertificateChainAndHostNameAreVerified) {
    QTemporaryDir dir;
    TestCertificates pki(dir.path());
    ASSERT_TRUE(pki.Ok());
    const long day = 24 * 3600;
    // Validity offsets in seconds from now: "good" started a day ago and runs 30 days; "expired"
    // ended a day ago.
    const ServerCertificate good = pki.Issue("good", "localhost", -day, 30 * day);
    const ServerCertificate expired = pki.Issue("expired", "localhost", -10 * day, -day);
    ASSERT_FALSE(good.certFile.isEmpty());
    ASSERT_FALSE(expired.certFile.isEmpty());

    OrchSimProcess goodSim({"--demo", "--tls-cert", good.certFile, "--tls-key", good.keyFile});
    OrchSimProcess expiredSim(
        {"--demo", "--tls-cert", expired.certFile, "--tls-key", expired.keyFile});
    const QString path = "/api/mobile/v1/orchinfo?customerId=1001&sn=00ff&model=windows";
    const struct {
        const char* name;
        QString url;
        bool trustCa;
        int result;
    } cases[] = {
        {"trusted CA, right host", QString("https://localhost:%1").arg(goodSim.Port()), true, 0},
        {"host the certificate does not name", QString("https://127.0.0.1:%1").arg(goodSim.Port()),
         true, HttpResult::kCertNameInvalid},
        {"expired certificate", QString("https://localhost:%1").arg(expiredSim.Port()), true,
         HttpResult::kCertDateInvalid},
        {"issuer not trusted", QString("https://localhost:%1").arg(goodSim.Port()), false,
         HttpResult::kCertUntrusted},
    };
    for (const auto& c : cases) {
        HttpClientOptions options;
        if (c.trustCa) {
            options.caFile = pki.CaFile();
        }
        CHttpClient client(options);
        QByteArray response = kUntouched;
        int status = kUntouchedStatus;
        EXPECT_EQ(client.Get(c.url + path, response, status), c.result)
            << c.name << ": " << client.LastErrorText().toStdString();
        if (c.result == 0) {
            EXPECT_EQ(status, 200);
            EXPECT_TRUE(response.contains("orchDomain")) << response.data();
        } else {
            // TLS failures, like the other transport failures, leave the status sentinel in place.
            EXPECT_EQ(status, kUntouchedStatus) << c.name;
        }
    }
}

// Returns an empty string if the file cannot be opened, and the caller passes that on to orchsim
// unchanged.
QString WriteScenario(const QTemporaryDir& dir, const QString& name, const QJsonArray& answers) {
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly)) {
        return QString();
    }
    f.write(QJsonDocument(QJsonObject{{"answers", answers}}).toJson());
    return f.fileName();
}

// Builds a scenario answer with an empty body and a Location header. Without `method` it matches
// any method.
QJsonObject Redirect(const QString& path, int status, const QString& location,
                     const QString& method = QString()) {
    QJsonObject answer{{"path", path},
                       {"status", status},
                       {"body", ""},
                       {"headers", QJsonObject{{"Location", location}}}};
    if (!method.isEmpty()) {
        answer.insert("method", method);
    }
    return answer;
}

// Picks the orchsim's recorded requests whose path equals `path`, in the order they arrived.
QList<QJsonObject> RequestsTo(const OrchSimProcess& sim, const QString& path) {
    QList<QJsonObject> found;
    for (const QJsonObject& r : sim.Requests()) {
        if (r.value("path").toString() == path) {
            found.append(r);
        }
    }
    return found;
}

// Real servers on both ends: a plain one and a TLS one (certificate from the test CA), each
// answering from a redirect table.
TEST(HttpClientRedirects, FollowedWithinBoundsAndNeverLeakingTheRequest) {
    QTemporaryDir dir;
    TestCertificates pki(dir.path());
    ASSERT_TRUE(pki.Ok());
    const long day = 24 * 3600;
    const ServerCertificate cert = pki.Issue("tls", "localhost", -day, 30 * day);
    // A plain-http target that must never be asked for anything, since the only redirect to it
    // leaves https.
    RawServer plainTarget(RawServer::Mode::Respond,
                          "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ASSERT_NE(plainTarget.Port(), 0);
    const QString target = QString("http://127.0.0.1:%1/x").arg(plainTarget.Port());

    OrchSimProcess tls(
        {"--scenario",
         WriteScenario(dir, "tls.json",
                       {Redirect("/to-plain", 302, target),
                        QJsonObject{{"path", "/status/200"}, {"status", 200}, {"body", "secure"}},
                        QJsonObject{{"path", "/echo"}, {"status", 200}, {"body", "ok"}}}),
         "--tls-cert", cert.certFile, "--tls-key", cert.keyFile});
    const QString tlsBase = QString("https://localhost:%1").arg(tls.Port());

    QJsonArray answers{
        Redirect("/to-tls", 301, tlsBase + "/status/200"),
        Redirect("/post-302-other", 302, tlsBase + "/echo", "POST"),
        Redirect("/post-307-other", 307, tlsBase + "/echo", "POST"),
        Redirect("/post-307-same", 307, "/echo", "POST"),
        Redirect("/post-303-same", 303, "/echo", "POST"),
        Redirect("/loop-a", 302, "/loop-b"),
        Redirect("/loop-b", 302, "/loop-a"),
        QJsonObject{{"path", "/no-location"}, {"status", 302}, {"body", ""}},
        QJsonObject{{"path", "/hop0"}, {"status", 200}, {"body", "arrived"}},
        QJsonObject{{"path", "/echo"}, {"status", 200}, {"body", "ok"}},
    };
    // /hopN redirects to /hopN-1 down to /hop0, which answers. From /hop10 that is ten redirects
    // and from /hop11 eleven, one more than the client follows.
    for (int n = 1; n <= 11; ++n) {
        answers.append(Redirect(QString("/hop%1").arg(n), 302, QString("/hop%1").arg(n - 1)));
    }
    OrchSimProcess plain({"--scenario", WriteScenario(dir, "plain.json", answers)});

    const QString kBody = R"({"password":"pw-secret","customerId":1001})";
    const QString kToken = "X-LW-AUTH-HEADER:tok-secret\r\n";
    const struct {
        const char* name;
        Call call;
        QString url;
        int result;
        int status;
        QByteArray body;
    } cases[] = {
        {"http to https", Call::Get, plain.Base() + "/to-tls", 0, 200, "secure"},
        {"download http to https", Call::Download, plain.Base() + "/to-tls", 0, 200, "secure"},
        {"POST 302 to another host goes on as GET", Call::Post, plain.Base() + "/post-302-other", 0,
         200, "ok"},
        {"POST 307 to another host",
         Call::Post,
         plain.Base() + "/post-307-other",
         HttpResult::kRedirectFailed,
         0,
         {}},
        {"POST 307 on the same host keeps the body", Call::Post, plain.Base() + "/post-307-same", 0,
         200, "ok"},
        {"POST 303 on the same host goes on as GET", Call::Post, plain.Base() + "/post-303-same", 0,
         200, "ok"},
        {"https to http",
         Call::Get,
         tlsBase + "/to-plain",
         HttpResult::kHttpsToHttpRedirect,
         0,
         {}},
        {"loop", Call::Get, plain.Base() + "/loop-a", HttpResult::kRedirectFailed, 0, {}},
        {"ten redirects", Call::Get, plain.Base() + "/hop10", 0, 200, "arrived"},
        {"eleven redirects",
         Call::Get,
         plain.Base() + "/hop11",
         HttpResult::kRedirectFailed,
         0,
         {}},
        // Nothing to follow: the 302 is the answer.
        {"no location", Call::Get, plain.Base() + "/no-location", 0, 302, kUntouched},
    };
    HttpClientOptions options;
    options.caFile = pki.CaFile();
    for (const auto& c : cases) {
        CHttpClient client(options);
        QByteArray response = kUntouched;
        int status = kUntouchedStatus;
        // POSTs carry a password body and a token header, so the servers' records can show what a
        // redirect carried on to its target.
        const int result = c.call == Call::Post
                               ? client.Post(c.url, kBody, response, status, true, kToken)
                               : Issue(client, c.call, c.url, response, status);
        EXPECT_EQ(result, c.result) << c.name << ": " << client.LastErrorText().toStdString();
        if (c.result == 0) {
            EXPECT_EQ(status, c.status) << c.name;
            EXPECT_EQ(response, c.body) << c.name;
        } else {
            EXPECT_EQ(status, kUntouchedStatus) << c.name;
            EXPECT_FALSE(client.LastErrorText().isEmpty()) << c.name;
        }
    }

    // What reached the TLS host, another host than the POSTs addressed: one GET for the 302,
    // without body, token or content type; nothing for the 307.
    const QList<QJsonObject> otherHost = RequestsTo(tls, "/echo");
    ASSERT_EQ(otherHost.size(), 1);
    EXPECT_EQ(otherHost[0].value("method").toString(), "GET");
    EXPECT_TRUE(OrchSimProcess::Body(otherHost[0]).isEmpty());
    EXPECT_TRUE(OrchSimProcess::Header(otherHost[0], "X-LW-AUTH-HEADER").isEmpty());
    EXPECT_TRUE(OrchSimProcess::Header(otherHost[0], "Content-Type").isEmpty());
    // The same host got the 307's POST whole and the 303's GET with the token, without body.
    const QList<QJsonObject> sameHost = RequestsTo(plain, "/echo");
    ASSERT_EQ(sameHost.size(), 2);
    EXPECT_EQ(sameHost[0].value("method").toString(), "POST");
    EXPECT_EQ(OrchSimProcess::Body(sameHost[0]), kBody.toUtf8());
    EXPECT_EQ(OrchSimProcess::Header(sameHost[0], "X-LW-AUTH-HEADER"), "tok-secret");
    EXPECT_EQ(sameHost[1].value("method").toString(), "GET");
    EXPECT_TRUE(OrchSimProcess::Body(sameHost[1]).isEmpty());
    EXPECT_EQ(OrchSimProcess::Header(sameHost[1], "X-LW-AUTH-HEADER"), "tok-secret");
    // https never fell back to plain http.
    EXPECT_EQ(plainTarget.RequestCount(), 0);
    // /hop11 is asked for only by the eleven-redirect case, and the client stops before reaching
    // /hop0.
    EXPECT_EQ(RequestsTo(plain, "/hop11").size(), 1);
    EXPECT_EQ(RequestsTo(plain, "/hop0").size(), 1);  // reached by ten redirects only

    QFile log(LogFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // Refused redirects are logged with their reason and followed ones with their target. The
    // token and password never appear in the log.
    EXPECT_TRUE(text.contains("not followed: redirect loop"));
    EXPECT_TRUE(text.contains("not followed: it leaves https for plain http"));
    EXPECT_TRUE(text.contains("HTTP status 301: redirected to " + tlsBase + "/status/200"));
    EXPECT_FALSE(text.contains("tok-secret"));
    EXPECT_FALSE(text.contains("pw-secret"));
}

}  // namespace

int main(int argc, char** argv) {
    // The log goes to a private data folder; proxies of the host must not bend loopback tests.
    g_dataHome = new QTemporaryDir();
    // Set before InitLog, so that the log file the tests read lands in the temporary folder.
    qputenv("XDG_DATA_HOME", g_dataHome->path().toLocal8Bit());
    for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        qunsetenv(var);
    }
    // Runs after the environment is prepared and before any test, since the logging tests read the
    // file it opens.
    InitLog();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // Deleting the folder after the run removes it together with the log.
    delete g_dataHome;
    return rc;
}
