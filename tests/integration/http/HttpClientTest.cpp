#include "OrchSimProcess.h"
#include "RawServer.h"
#include "TestCertificates.h"

#include "core/Log.h"
#include "net/HttpClient.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

const QByteArray kUntouched = "caller's buffer";
constexpr int kUntouchedStatus = -7;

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
    {"path": "/echo", "status": 200, "body": "ok"}
  ]
})";

// An orchsim shared by the tests of this file; started once.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new QTemporaryDir();
        QFile f(s_dir->filePath("scenario.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kScenario);
        f.close();
        s_sim = new OrchSimProcess({"--scenario", f.fileName()});
    }
    static void TearDownTestSuite() {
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
        int result = QByteArray(c.method) == "POST"
                         ? client.Post(Url(c.path), "{}", response, status, true, QString())
                         : client.Get(Url(c.path), response, status);
        EXPECT_EQ(result, 0) << c.path << " " << client.LastErrorText().toStdString();
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(response, c.response) << c.path;
    }
}

TEST_F(HttpClientTest, TransportFailuresLeaveStatusAndBufferAlone) {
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

// The exact bytes on the wire: header spelling matters to the orchestrator's gateway.
TEST(HttpClientWire, PostAndGetRequestBytes) {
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
    const QByteArray head = post.left(post.indexOf("\r\n\r\n") + 2);
    EXPECT_TRUE(head.startsWith("POST /api/mobile/v2/connect?x=1 HTTP/1.0\r\n")) << head.data();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: " + QByteArray(CHttpClient::kPostAgent) + "\r\n"));
    EXPECT_TRUE(head.contains("\r\nContent-Type:application/json\r\n"));
    EXPECT_FALSE(head.contains("text/plain"));  // a header of a name already present is not added
    EXPECT_TRUE(head.contains("\r\nX-LW-AUTH-HEADER:tok123\r\n"));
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
    EXPECT_FALSE(get.toLower().contains("content-type"));
}

TEST(HttpClientWire, MalformedExtraHeaderLinesAreRefused) {
    RawServer server(RawServer::Mode::Respond, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    const QString url = QString("http://127.0.0.1:%1/").arg(server.Port());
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
    const QString body = QString::fromUtf8(R"({"accountName":"Zoë ✓ 日本","password":"pä%20ss"})");
    const QByteArray utf8 = body.toUtf8();
    ASSERT_NE(utf8.size(), body.size());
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
        texts << line.section(' ', 2);
    }
    const qsizetype at = texts.lastIndexOf("Before AfxParseURL");
    ASSERT_GE(at, 0);
    ASSERT_GE(texts.size(), at + 6);
    EXPECT_EQ(texts[at + 1], Url("/echo"));
    EXPECT_TRUE(texts[at + 2].contains("\"accountName\":\"demo\""));
    EXPECT_TRUE(texts[at + 2].contains("\"password\":\"******\"")) << texts[at + 2].toStdString();
    EXPECT_EQ(texts[at + 3], "After AfxParseURL");
    EXPECT_EQ(texts[at + 4], "Convert Unicode To UTF8");
    EXPECT_EQ(texts[at + 5], texts[at + 2]);
}

TEST(HttpClientTls, CertificateChainAndHostNameAreVerified) {
    QTemporaryDir dir;
    TestCertificates pki(dir.path());
    ASSERT_TRUE(pki.Ok());
    const long day = 24 * 3600;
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
            EXPECT_EQ(status, kUntouchedStatus) << c.name;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The log goes to a private data folder; proxies of the host must not bend loopback tests.
    g_dataHome = new QTemporaryDir();
    qputenv("XDG_DATA_HOME", g_dataHome->path().toLocal8Bit());
    for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        qunsetenv(var);
    }
    InitLog();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    delete g_dataHome;
    return rc;
}
