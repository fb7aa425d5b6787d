/*
 * Runs the orchsim simulator as a child process through OrchSimProcess and speaks to it with the
 * plain CHttpClient, the way the client's workers do. Each test starts its own simulator, either
 * the built-in demo world or a scenario JSON written into a temporary folder, and the simulator is
 * stopped when the test's OrchSimProcess goes out of scope. The tests cover discovery, sign-in
 * with an SMS second factor, connect, route download and status polling, password changes,
 * upgrades with an Ed25519 detached signature, the help text, rejected scenarios and scripted
 * answers. Answers are read with the GetJson helpers, and some tests also check the simulator's
 * JSONL record of the exact requests it received.
 */
#include "OrchSimProcess.h"

#include "net/ErrorAnswer.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <QFile>
#include <QRegularExpression>

namespace {

// A 32-character serial that goes into discovery and connect as "sn"; the record check compares
// the discovery query string with it verbatim.
const QString kSerial = "0123456789abcdef0123456789abcdef";

QString Text(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

// Everything before the last "/" of a URL, as the client derives its endpoints.
QString Sibling(const QString& authUrl, const QString& tail) {
    return authUrl.left(authUrl.lastIndexOf('/')) + tail;
}

// customerId goes in without quotes, as a JSON number, so a non-numeric ID makes the body invalid
// JSON; the scripted test depends on this. Password and name are URL-encoded first, and the record
// check compares these exact bytes.
QString AuthBody(const QString& password, const QString& customerId, const QString& name) {
    return QString(R"({"password":"%1","customerId":%2,"accountName":"%3", "support2FA":true})")
        .arg(UrlEncode(password), customerId, UrlEncode(name));
}

// A whole sign-in with SMS second factor and a connect, spoken with the plain HTTP client
// against the demo world, as the client's workers will speak it.
TEST(OrchSimConversation, SignInWithSmsThenConnect) {
    // --demo loads the simulator's built-in world, which has accounts "sms" and "demo" and
    // customer 1001.
    OrchSimProcess sim({"--demo"});
    CHttpClient http;
    QByteArray answer;
    int status = 0;

    // Discovery points at the simulator itself.
    ASSERT_EQ(http.Get(sim.Base() + "/api/mobile/v1/orchinfo?customerId=1001&sn=" + kSerial +
                           "&model=windows",
                       answer, status),
              0);
    ASSERT_EQ(status, 200);
    const QString domain = GetJsonString(Text(answer), "orchDomain", "");
    ASSERT_EQ(domain, sim.Base());
    // orchDomain has just been checked to equal the simulator's base, so the auth URL is built
    // from that base.
    const QString authUrl = (domain + "/api/mobile/v2/auth").toLower();

    // The account needs a second factor: the answer carries the phone number only.
    const QString signIn = AuthBody("sms12345", "1001", "sms");
    // The true flag goes with every JSON body in this file and false with the form-encoded body in
    // the password test. The record check later expects Content-Type application/json on this
    // request.
    ASSERT_EQ(http.Post(authUrl, signIn, answer, status, true, QString()), 0);
    ASSERT_EQ(status, 200) << answer.data();
    // The second factor is still pending, so no token may be issued yet.
    EXPECT_EQ(GetJsonString(Text(answer), "X-LW-AUTH-HEADER", ""), "");
    const QString phone = GetJsonString(Text(answer), "phoneNumber", "");
    ASSERT_EQ(phone, "13800138000");

    // Shares the /api/mobile/v2 prefix with auth, which the record check confirms as
    // /api/mobile/v2/verification/send.
    const QString sendUrl = Sibling(authUrl, "/verification/send");
    const QString sendBody = QString(R"({"phoneNumber":"%1","customerId":%2,"accountName":"%3"})")
                                 .arg(phone, "1001", "sms");
    ASSERT_EQ(http.Post(sendUrl, sendBody, answer, status, true, QString()), 0);
    EXPECT_EQ(status, 200) << answer.data();

    // A wrong code is an error answer the client turns into a text.
    const QString wrong = QString(R"({"password":"%1","customerId":%2,"accountName":"%3", )"
                                  R"("support2FA":true, "verification":"%4"})")
                              .arg(UrlEncode("sms12345"), "1001", UrlEncode("sms"), "000000");
    ASSERT_EQ(http.Post(authUrl, wrong, answer, status, true, QString()), 0);
    EXPECT_EQ(status, 403);
    // ErrorAnswerText joins the answer's code and message with a space.
    EXPECT_EQ(ErrorAnswerText(answer), "2010 Wrong verification code");

    QString verify = wrong;
    // Same body with the demo world's correct code in place of the wrong one.
    verify.replace("000000", "246810");
    ASSERT_EQ(http.Post(authUrl, verify, answer, status, true, QString()), 0);
    ASSERT_EQ(status, 200) << answer.data();
    const QString token = GetJsonString(Text(answer), "X-LW-AUTH-HEADER", "");
    ASSERT_FALSE(token.isEmpty());

    // Connect: the token travels in its header; the answer names the follow-up URLs.
    const QString connectUrl = Sibling(authUrl, "/connect");
    const QString connectBody = QString(R"({"deviceModel":"windows","sn":"%1","needIpsecKey":true,)"
                                        R"("supportHttps":true,"connectMode":2})")
                                    .arg(kSerial);
    ASSERT_EQ(http.Post(connectUrl, connectBody, answer, status, true, QString()), 0);
    // The first connect has no token header; it is refused, but it still counts as a request in
    // the record.
    EXPECT_EQ(status, 401);
    EXPECT_EQ(ErrorAnswerText(answer), "1001 token expired");

    // The extra header is passed as a raw "Name:value\r\n" line.
    ASSERT_EQ(http.Post(connectUrl, connectBody, answer, status, true,
                        "X-LW-AUTH-HEADER:" + token + "\r\n"),
              0);
    ASSERT_EQ(status, 200) << answer.data();
    const QString session = Text(answer);
    EXPECT_EQ(GetJsonString(session, "vgwIp", ""), "198.51.100.7");
    // Each default here differs from the expected value, so a match proves the field was actually
    // present in the answer.
    EXPECT_EQ(GetJsonString(session, "psk", "mantuvelor"), "demo-psk");
    EXPECT_EQ(GetJsonString(session, "ipsecName", "kolm"), "demo-ipsec");
    EXPECT_EQ(GetJsonInt(session, "checkRepeatTimes", 8), 5);
    EXPECT_EQ(GetJsonInt(session, "specialCaseCode", 0), 0);
    const QString checkUrl = GetJsonString(session, "checkStatusUrl", "");
    const QString routeUrl = GetJsonString(session, "mobileTrafficDownloadUrl", "");
    ASSERT_TRUE(checkUrl.startsWith(sim.Base())) << checkUrl.toStdString();
    ASSERT_TRUE(routeUrl.startsWith(sim.Base())) << routeUrl.toStdString();

    QByteArray routes;
    ASSERT_EQ(http.Get(routeUrl, routes, status), 0);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(GetJsonInt(Text(routes), "ipSetMode", 99), 0);
    EXPECT_EQ(GetJsonList(Text(routes), "whiteIpSet", ""), "10.8.0.0/16,172.16.5.0/24");
    EXPECT_EQ(GetJsonList(Text(routes), "blackIpSet", ""), "192.0.2.0/24");

    // The demo gateway turns ready on its second poll.
    QByteArray poll;
    ASSERT_EQ(http.Get(checkUrl, poll, status), 0);
    // The demo gateway is not ready yet on the first poll.
    EXPECT_FALSE(poll.contains("true")) << poll.data();
    ASSERT_EQ(http.Get(checkUrl, poll, status), 0);
    EXPECT_TRUE(poll.contains("true")) << poll.data();

    // The record holds the exact bytes the client sent.
    const QList<QJsonObject> requests = sim.Requests();
    // The ten requests are: discovery, sign-in, send code, wrong code, right code, connect without
    // token, connect with token, routes, and two polls.
    ASSERT_EQ(requests.size(), 10);
    EXPECT_EQ(requests[0].value("path").toString(), "/api/mobile/v1/orchinfo");
    EXPECT_EQ(requests[0].value("query").toString(),
              "customerId=1001&sn=" + kSerial + "&model=windows");
    EXPECT_EQ(OrchSimProcess::Body(requests[1]), signIn.toUtf8());
    EXPECT_EQ(OrchSimProcess::Header(requests[1], "Content-Type"), "application/json");
    EXPECT_EQ(requests[2].value("path").toString(), "/api/mobile/v2/verification/send");
    // Index 6 is the second connect, the one that carried the token.
    EXPECT_EQ(requests[6].value("path").toString(), "/api/mobile/v2/connect");
    EXPECT_EQ(OrchSimProcess::Header(requests[6], "X-LW-AUTH-HEADER"), token);
    EXPECT_EQ(OrchSimProcess::Body(requests[6]), connectBody.toUtf8());
}

TEST(OrchSimConversation, PasswordChangeAnswersWithI18nKeys) {
    OrchSimProcess sim({"--demo"});
    CHttpClient http;
    const QString url = sim.Base() + "/api/mobile/v1/setpassword";
    // The cases run in order against one simulator, so each case sees the password left by the one
    // before. The last case restores "demo1234".
    const struct {
        const char* oldPassword;
        const char* newPassword;
        int status;
        const char* key;
    } cases[] = {
        {"wrong123", "newpass1", 400, "password.wrong"},
        {"demo1234", "short", 400, "password.invalid"},
        {"demo1234", "new pass+1", 200, ""},
        {"demo1234", "again123", 400, "password.wrong"},  // the change above took effect
        {"new pass+1", "demo1234", 200, ""},
    };
    for (const auto& c : cases) {
        const QString body =
            QString("customerId=1001&userName=%1&oldPassword=%2&newPassword=%3")
                .arg(UrlEncode("demo"), UrlEncode(c.oldPassword), UrlEncode(c.newPassword));
        QByteArray answer;
        int status = 0;
        // The body is form-encoded here, not JSON, hence the false flag.
        ASSERT_EQ(http.Post(url, body, answer, status, false, QString()), 0);
        EXPECT_EQ(status, c.status) << c.oldPassword << " -> " << c.newPassword;
        // An empty key marks a success case, which has no i18nKey to check.
        if (*c.key) {
            EXPECT_TRUE(answer.contains(QByteArray("\"i18nKey\":\"") + c.key + "\""))
                << answer.data();
        }
    }
}

// Builds an Ed25519 key from the raw 32 public-key bytes and verifies in one shot with no digest,
// as OpenSSL requires for Ed25519. It returns false if the key cannot be built and frees the
// context and key on every other path.
bool VerifyEd25519(const QByteArray& publicKey, const QByteArray& data, const QByteArray& sig) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        publicKey.size());
    if (!key) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.constData()),
                               sig.size(), reinterpret_cast<const unsigned char*>(data.constData()),
                               data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(OrchSimUpgrade, InstallerAndDetachedSignature) {
    // The first pass runs with a good signature and the second with a broken one, and the
    // verification result must flip between them.
    for (bool badSignature : {false, true}) {
        QTemporaryDir dir;
        QFile scenario(dir.filePath("upgrade.json"));
        ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
        // In this raw string, \\n stays as the two-character JSON escape in the release note,
        // while \n in installerText is a real newline. The installer body checked below is
        // therefore a two-line shell script.
        scenario.write(QByteArray(R"({"upgrade":{"releaseNote":"Line 1\\nLine 2",)"
                                  R"("version":"1.2.4","minVersion":"1.0","checkingPeriod":45,)"
                                  R"("ignore":false,"installerText":"#!/bin/sh\necho installed\n",)"
                                  R"("badSignature":)") +
                       (badSignature ? "true" : "false") + "}}");
        scenario.close();
        OrchSimProcess sim({"--scenario", scenario.fileName()});
        // After its "listening on" line, the simulator prints its update public key in base64;
        // MoreOutput waits up to 200 ms for it.
        const QByteArray more = sim.MoreOutput();
        QRegularExpression keyLine("update public key: (\\S+)");
        auto match = keyLine.match(QString::fromUtf8(more));
        ASSERT_TRUE(match.hasMatch()) << more.data();
        const QByteArray publicKey = QByteArray::fromBase64(match.captured(1).toLatin1());
        // A raw Ed25519 public key is 32 bytes, and a signature is 64 bytes.
        ASSERT_EQ(publicKey.size(), 32);

        CHttpClient http;
        QByteArray answer;
        int status = 0;
        // The client reports version 1.2.3, which is older than the scenario's 1.2.4, so an
        // upgrade is offered.
        ASSERT_EQ(
            http.Get(sim.Base() + "/s/mobile/v1/upgrade?customerId=1001&type=QuillNET&model=windows"
                                  "&version=1.2.3",
                     answer, status),
            0);
        ASSERT_EQ(status, 200);
        const QString text = Utf8ToUnicode(answer);
        EXPECT_EQ(GetJsonString(text, "version", ""), "1.2.4");
        // The default of 600 differs from the scenario's 45, so the match proves the simulator
        // passed the scenario value through.
        EXPECT_EQ(GetJsonInt(text, "checkingPeriod", 600), 45);
        EXPECT_FALSE(GetJsonBool(text, "ignore"));
        const QString url = GetJsonString(text, "url", "");
        ASSERT_TRUE(url.startsWith(sim.Base() + "/downloads/")) << url.toStdString();

        QByteArray installer, signature;
        ASSERT_EQ(http.Get(url, installer, status), 0);
        ASSERT_EQ(status, 200);
        EXPECT_EQ(installer, "#!/bin/sh\necho installed\n");
        // The detached signature is served at the installer URL plus ".sig".
        ASSERT_EQ(http.Get(url + ".sig", signature, status), 0);
        ASSERT_EQ(status, 200);
        EXPECT_EQ(signature.size(), 64);
        EXPECT_EQ(VerifyEd25519(publicKey, installer, signature), !badSignature);
    }
}

TEST(OrchSimCommandLine, HelpDocumentsTheScenarioFormat) {
    QProcess p;
    // This is the same program path OrchSimProcess starts, run directly because --help prints and
    // exits without listening.
    p.start(ORCHSIM_PATH, {"--help"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString help = QString::fromUtf8(p.readAllStandardOutput());
    for (const char* word : {"--scenario", "--demo", "--record", "--tls-cert", "\"accounts\"",
                             "\"connect\"", "\"readyAfterPolls\"", "\"routeInfo\"", "\"upgrade\"",
                             "\"answers\"", "\"cutAfterBytes\"", "\"hang\"", "listening on"}) {
        EXPECT_TRUE(help.contains(word)) << word;
    }
}

// Each broken scenario must make the simulator exit with code 2 and print nothing on standard
// output, so no "listening on" line appears. Standard error must name the faulty item or file.
TEST(OrchSimCommandLine, BadScenariosAreClearErrors) {
    QTemporaryDir dir;
    const struct {
        const char* content;
        const char* mentions;
    } cases[] = {
        {"{\"accounts\": [", "not valid JSON"},
        {"[]", "must be an object"},
        {R"({"accounts": {"customerId": "1"}})", "accounts"},
        {R"({"accounts": [{"customerId": "1"}]})", "accountName"},
        {R"({"answers": [{"status": 200}]})", "answers[0].path"},
        {R"({"answers": [{"path": "/x", "status": 42}]})", "answers[0].status"},
        {R"({"answers": [{"path": "/x", "times": "once"}]})", "answers[0].times"},
        {R"({"upgrade": {"installerFile": "missing.bin"}})", "missing.bin"},
        {R"({"upgrade": {"installerText": "x", "installerName": "../evil"}})", "installerName"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // n gives each case its own file, s0.json, s1.json and so on.
        QFile f(dir.filePath(QString("s%1.json").arg(n++)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
        f.close();
        QProcess p;
        p.start(ORCHSIM_PATH, {"--scenario", f.fileName(), "--port", "0"});
        ASSERT_TRUE(p.waitForFinished(10000)) << c.content;
        EXPECT_EQ(p.exitCode(), 2) << c.content;
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty()) << c.content;
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(err.contains(c.mentions)) << c.content << " -> " << err.toStdString();
    }
}

}  // namespace

namespace {

// Scripted answers come first while they last, then the simulated endpoint answers again.
TEST(OrchSimScripted, AnswersAreUsedUpInOrderThenTheEndpointAnswers) {
    QTemporaryDir dir;
    QFile scenario(dir.filePath("scripted.json"));
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    // "{self}" in orchDomain is replaced by the simulator's base URL, as the discovery check
    // shows. Each scripted answer has "times": 1, so it is used once. "*" in the GET path matches
    // the orchinfo endpoint.
    scenario.write(R"({
      "accounts": [{"customerId": "7", "accountName": "ann", "password": "secret7",
                    "token": "fixed-token"}],
      "orchDomain": "{self}/",
      "answers": [
        {"method": "POST", "path": "/api/mobile/v2/auth", "times": 1, "status": 503,
         "body": {"code": 5003, "message": "maintenance"}},
        {"method": "GET", "path": "/api/mobile/v1/*", "times": 1, "status": 404,
         "body": "{\"code\":404,\"message\":\"no such customer\"}"}
      ]
    })");
    scenario.close();
    OrchSimProcess sim({"--scenario", scenario.fileName()});
    CHttpClient http;
    // The preset text checks that a 404 answer leaves the caller's buffer as it was.
    QByteArray answer = "kept";
    int status = 0;
    const QString discovery =
        sim.Base() + "/api/mobile/v1/orchinfo?customerId=7&sn=1&model=windows";
    ASSERT_EQ(http.Get(discovery, answer, status), 0);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(answer, "kept");
    // The scripted 404 is used up, so the simulated discovery endpoint answers this time.
    ASSERT_EQ(http.Get(discovery, answer, status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(GetJsonString(Text(answer), "orchDomain", ""), sim.Base() + "/");

    const QString authUrl = sim.Base() + "/api/mobile/v2/auth";
    const QString body = AuthBody("secret7", "7", "ann");
    // The first sign-in takes the scripted 503, whose body was given as a JSON object rather than
    // a string.
    ASSERT_EQ(http.Post(authUrl, body, answer, status, true, QString()), 0);
    EXPECT_EQ(status, 503);
    EXPECT_EQ(ErrorAnswerText(answer), "5003 maintenance");
    // With the scripted answer gone, the real endpoint signs in and returns the account's fixed
    // token.
    ASSERT_EQ(http.Post(authUrl, body, answer, status, true, QString()), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(GetJsonString(Text(answer), "X-LW-AUTH-HEADER", ""), "fixed-token");

    // A customer ID with letters makes the sign-in body invalid JSON: a clear 400, no crash.
    ASSERT_EQ(http.Post(authUrl, AuthBody("secret7", "7a", "ann"), answer, status, true, QString()),
              0);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(ErrorAnswerText(answer), "1000 Malformed request");
}

}  // namespace
