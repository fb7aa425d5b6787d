// Members are written in alphabetical order (QJsonObject's), and a number that is an answer's
// last member is not read: the trailing "z" members keep the numbers readable.
// One connection attempt against the real orchestrator simulator, with a recording remote-access
// fake in place of the dialer: what is asked, what is read from the answers, what is reported.
#include <gtest/gtest.h>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <thread>

#include "EngineTestSupport.h"
#include "OrchSimProcess.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "engine/ConnectThread.h"
#include "net/HttpClient.h"
#include "engine/VpnDialer.h"

namespace {

// The settings section name as a QString, so the handed-session test can write stale values into
// the same section the program's settings use.
const QString kSettings = QString::fromLatin1(kSettingsSection);
const QString kFixedSuffix = QStringLiteral(", 203.0.113.10/32, 203.0.113.11/32");

// Keeps the user and password of the latest Dial and leaves the rest (entry, key, dial count,
// waiting for a hang-up) to FakeRemoteAccess.
class RecordingRemoteAccess : public FakeRemoteAccess {
public:
    QString dialUser;
    QString dialPassword;
    // Records before delegating, so the values are there even while the base dial is held until a
    // hang-up.
    int Dial(const QString& name, const QString& user, const QString& password,
             ConnectionHandle& handle) override {
        dialUser = user;
        dialPassword = password;
        return FakeRemoteAccess::Dial(name, user, password, handle);
    }
};

// Counts the attempt's arm and disarm calls; a full dial is expected to arm and disarm once each,
// and an attempt that ends before dialling arms nothing.
class CountingWatchdog : public IWatchdog {
public:
    int arms = 0;
    int disarms = 0;
    void Arm() override { ++arms; }
    void Disarm() override { ++disarms; }
};

// One reported result, code and text as post received them; progress codes go to steps instead.
struct Result {
    int code;
    QString text;
};

class ConnectThreadTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME points at a static temporary directory that lasts for the whole program, so
    // configuration written under it during the tests goes there.
    static void SetUpTestSuite() {
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }

    // Starts orchsim with `scenario` (the account "alice" with token "tok-1" is added), signs
    // in so the token is known, and keeps the session a sign-in would hand on.
    void Start(QJsonObject scenario) {
        // Replaces any accounts the scenario had, so the simulator knows exactly this account; its
        // password and ids match the sign-in body posted below.
        scenario["accounts"] = QJsonArray{QJsonObject{{"customerId", "1001"},
                                                      {"accountName", "alice"},
                                                      {"password", "secret1"},
                                                      {"token", "tok-1"}}};
        // Every Start writes the same file in m_dir; the loop tests call Start once per case, and
        // assigning m_orch replaces the previous simulator.
        QFile file(m_dir.filePath("scenario.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(scenario).toJson());
        file.close();
        m_orch = std::make_unique<OrchSimProcess>(QStringList{"--scenario", file.fileName()});

        const QString authUrl = m_orch->Base() + "/api/mobile/v2/auth";
        CHttpClient http;
        QByteArray answer;
        int status = 0;
        ASSERT_EQ(
            http.Post(authUrl, R"({"password":"secret1","customerId":1001,"accountName":"alice"})",
                      answer, status, true),
            0);
        ASSERT_EQ(status, 200) << answer.toStdString();
        // This auth URL is what Config() hands the attempt; the tests then look for its connect
        // request under /api/mobile/v2/connect on the same simulator.
        sessionUrl = authUrl;
        // Set to the scenario's token, not read from the answer; tests change sessionToken after
        // Start to try an empty or unknown one.
        sessionToken = "tok-1";
    }

    // Calls ConnectThread on the test thread, unlike the cancel test's StartConnectThread; the
    // tests read results, steps and outcome right after it returns.
    void Run() { ConnectThread(Config()); }

    // Built from the fixture's members at call time, so a test changes sessionToken,
    // previousPolicy, ras or attempt before Run; the shared pointers let the test see what the
    // attempt did to the fake, the watchdog and the attempt.
    ConnectConfig Config() {
        ConnectConfig config;
        config.authUrl = sessionUrl;
        config.token = sessionToken;
        config.ras = ras;
        config.request.previousPolicy = previousPolicy;
        config.attempt = attempt;
        config.watchdog = watchdog;
        // In the cancel test this runs on the worker's thread, so every write to results, steps
        // and outcome holds m_mutex; it captures this, so the fixture has to outlive the attempt.
        config.post = [this](int code, const QString& text, const AttemptOutcome& reached) {
            std::lock_guard lock(m_mutex);
            // The attempt's progress (waiting for the gateway, dialling) is kept apart from
            // its result.
            if (code == ConnectResult::kWaitingForGateway || code == ConnectResult::kDialing) {
                steps.append(code);
                return;
            }
            results.append({code, text});
            // Overwritten on each result, so it holds the outcome of the last one: with results
            // 111 then 0, the outcome reported with 0.
            outcome = reached;
        };
        config.fixedHost1 = "203.0.113.10";
        config.fixedHost2 = "203.0.113.11";
        // The third value is the pre-shared key used when the connect answer has none; the first
        // test sees "kolm" as both dial user and password.
        config.ipsecDefaults = {"kolm", "kolm", "mantuvelor"};
        // Keeps the gateway polls quick; the cancel test raises it to 3000 so the cancel has to
        // cut a wait short.
        config.pollIntervalMs = 1;
        return config;
    }

    QList<QJsonObject> Requests(const QString& pathPrefix) const {
        QList<QJsonObject> matching;
        for (const QJsonObject& r : m_orch->Requests()) {
            if (r.value("path").toString().startsWith(pathPrefix)) {
                matching.append(r);
            }
        }
        return matching;
    }

    // Only the result codes, in the order reported, without the progress codes kept in steps.
    QList<int> Codes() const {
        QList<int> codes;
        for (const Result& r : results) {
            codes.append(r.code);
        }
        return codes;
    }

    // The connect answer with a gateway and a public address; extra members are added or replace
    // these, e.g. Gateway({{"readyAfterPolls", 3}}) has three members.
    static QJsonObject Gateway(QJsonObject extra = {}) {
        QJsonObject connect{{"vgwIp", "198.51.100.7"}, {"publicIp", "203.0.113.50"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            connect[it.key()] = it.value();
        }
        return connect;
    }

    // Declared before m_orch, so the simulator is destroyed first and the directory holding its
    // scenario file after it.
    QTemporaryDir m_dir;
    std::unique_ptr<OrchSimProcess> m_orch;
    QString sessionUrl;
    QString sessionToken;
    std::shared_ptr<RecordingRemoteAccess> ras = std::make_shared<RecordingRemoteAccess>();
    std::shared_ptr<CountingWatchdog> watchdog = std::make_shared<CountingWatchdog>();
    std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();
    RoutePolicy previousPolicy;  // the policy the state machine hands the attempt
    AttemptOutcome outcome;      // what the attempt handed back with its last result
    // Guards results, steps and outcome, which post writes.
    std::mutex m_mutex;
    QList<Result> results;
    QList<int> steps;
    LogCapture log;
};

TEST_F(ConnectThreadTest, DialsWithTheSessionAndTheDeploymentDefaults) {
    // The gateway reports ready on its third status poll, so exactly three polls are expected
    // below.
    Start({{"connect", Gateway({{"readyAfterPolls", 3}})},
           {"routeInfo", QJsonObject{{"ipSetMode", 1}, {"blackIpSet", QJsonArray{}}, {"z", 0}}}});
    attempt->dialTimedOut = true;  // left over from an earlier attempt
    Run();

    EXPECT_EQ(Codes(), QList<int>{0});
    EXPECT_EQ(steps, (QList<int>{ConnectResult::kWaitingForGateway, ConnectResult::kDialing}));
    // The attempt clears the flag left over from before.
    EXPECT_FALSE(attempt->dialTimedOut.load());
    const QList<QJsonObject> posts = Requests("/api/mobile/v2/connect");
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(OrchSimProcess::Header(posts[0], "X-LW-AUTH-HEADER"), "tok-1");
    // The body must match ConnectBody byte for byte.
    EXPECT_EQ(OrchSimProcess::Body(posts[0]), ConnectBody("windows", GetDeviceSerial()).toUtf8());
    EXPECT_EQ(Requests("/gateway/status/").size(), 3);

    EXPECT_EQ(ras->entryName, "QuillNET_L2TP");
    EXPECT_EQ(ras->entry.gateway, "198.51.100.7");
    EXPECT_EQ(ras->preSharedKey, "mantuvelor");
    EXPECT_EQ(ras->dialUser, "kolm");
    EXPECT_EQ(ras->dialPassword, "kolm");
    EXPECT_EQ(watchdog->arms, 1);
    EXPECT_EQ(watchdog->disarms, 1);

    // Mode 1 without a whitelist of its own: only the fixed hosts, so the tunnel takes the
    // default route.
    EXPECT_EQ(outcome.policy.ipSetMode, 1);
    EXPECT_EQ(outcome.policy.whiteIpSet, kFixedSuffix);
    // The answer's whitelist was empty, so the dial entry keeps the default gateway.
    EXPECT_TRUE(ras->entry.defaultGateway);
    const QStringList lines = log.Texts();
    EXPECT_TRUE(lines.contains("Ip Set Mode: whitelist"));
    EXPECT_TRUE(lines.contains("Whitelist: []"));
    // An empty blacklist array gives no blacklist line at all.
    EXPECT_FALSE(lines.join('\n').contains("Blacklist:"));
    EXPECT_TRUE(lines.contains("Assign server 198.51.100.7"));
    // The file-only line with the IPsec values keeps the password and the key out.
    QFile logFile(LogFilePath());
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QByteArray written = logFile.readAll();
    EXPECT_TRUE(written.contains(" Username kolm Password ****** PSK ******\n"));
    EXPECT_FALSE(written.contains("mantuvelor"));
    EXPECT_TRUE(lines.contains("Connect using L2TP"));
}

TEST_F(ConnectThreadTest, SessionValuesAndBothListsFromTheAnswers) {
    // The answer carries its own credentials and key, which take the place of the deployment
    // defaults.
    Start({{"connect", Gateway({{"ipsecName", "n1"}, {"ipsecPassword", "p1"}, {"psk", "k1"}})},
           {"routeInfo", QJsonObject{{"ipSetMode", 0},
                                     {"whiteIpSet", QJsonArray{"10.0.0.0/8", "172.16.0.0/12"}},
                                     {"blackIpSet", QJsonArray{"198.18.0.0/15"}}}}});
    Run();
    EXPECT_EQ(Codes(), QList<int>{0});
    EXPECT_EQ(ras->dialUser, "n1");
    EXPECT_EQ(ras->dialPassword, "p1");
    EXPECT_EQ(ras->preSharedKey, "k1");
    EXPECT_EQ(outcome.policy.ipSetMode, 0);
    // The answer's list joined with commas, then the fixed hosts.
    EXPECT_EQ(outcome.policy.whiteIpSet, "10.0.0.0/8,172.16.0.0/12" + kFixedSuffix);
    EXPECT_EQ(outcome.policy.blackIpSet, "198.18.0.0/15");
    // A non-empty whitelist of its own, so the entry does not take the default route.
    EXPECT_FALSE(ras->entry.defaultGateway);
    EXPECT_TRUE(log.Contains("Whitelist: 10.0.0.0/8,172.16.0...."));  // of 24 characters
    EXPECT_TRUE(log.Contains("Blacklist: 198.18.0.0/15"));
    EXPECT_TRUE(log.Contains("Ip Set Mode: whitelist & blacklist"));
}

// A long route list (and any long answer) reaches the log only in its bounded, masked form: one
// line of at most kLoggedBodyLimit characters and its marker, on every connect.
TEST_F(ConnectThreadTest, LongAnswersAreLoggedCut) {
    QJsonArray many;
    for (int i = 0; i < 30000; ++i) {
        many.append(QStringLiteral("10.%1.%2.0/24").arg(i >> 8).arg(i & 255));
    }
    Start({{"connect", Gateway({{"psk", "k1"}})},
           {"routeInfo", QJsonObject{{"ipSetMode", 1}, {"whiteIpSet", many}}}});
    QFile logFile(LogFilePath());
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly)) << LogFilePath().toStdString();
    // The size before the run, so only lines written by this attempt are checked.
    const qint64 before = logFile.size();
    Run();
    EXPECT_EQ(Codes(), QList<int>{0});
    // 30000 entries have 29999 commas; the suffix adds two.
    EXPECT_EQ(outcome.policy.whiteIpSet.count(QLatin1Char(',')), 30001);  // + 2 fixed hosts
    ASSERT_TRUE(logFile.seek(before));
    const QList<QByteArray> lines = logFile.readAll().split('\n');
    qsizetype longest = 0;
    for (const QByteArray& line : lines) {
        longest = std::max(longest, line.size());
    }
    // The limit plus 200 characters of slack for the rest of the line.
    EXPECT_LE(longest, kLoggedBodyLimit + 200);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QByteArray& line) {
        return line.contains("Get route info successfully") && line.contains("[cut, ");
    }));
}

TEST_F(ConnectThreadTest, FailedRouteFetchKeepsThePreviousPolicy) {
    QJsonObject failing{{"path", "/route/info/*"}, {"status", 500}, {"body", "oops"}};
    Start({{"connect", Gateway()},
           {"routeInfo", QJsonObject{{"ipSetMode", 1}}},
           {"answers", QJsonArray{failing}}});
    // Fields in the order mode, whitelist, blacklist, as the assertions below read them back.
    previousPolicy = RoutePolicy{-1, "", "192.0.2.0/24"};
    Run();
    EXPECT_EQ(Codes(), QList<int>{0});
    EXPECT_EQ(outcome.policy.ipSetMode, -1);
    EXPECT_EQ(outcome.policy.blackIpSet, "192.0.2.0/24");
    // One route request: after the 500 it is not asked again.
    EXPECT_EQ(Requests("/route/info/").size(), 1);
}

// The route answer as the orchestrator writes it, members in its order: an empty list is no
// list, and a mode that is the last member is that mode.
TEST_F(ConnectThreadTest, RouteAnswersAreReadAsWritten) {
    // Each row gives the route body and the mode, lists and default-gateway choice expected from
    // it.
    const struct {
        const char* body;
        int mode;
        QString white;  // before the fixed hosts are appended
        QString black;
        bool defaultGateway;
    } cases[] = {
        {R"({"ipSetMode":1,"whiteIpSet":[],"blackIpSet":[]})", 1, "", "", true},
        {R"({"ipSetMode":1})", 1, "", "", true},
        {R"({"whiteIpSet":["10.0.0.0/8"],"ipSetMode":1})", 1, "10.0.0.0/8", "", false},
        {R"({"ipSetMode":-1,"blackIpSet":[],"whiteIpSet":["10.0.0.0/8"]})", -1, "10.0.0.0/8", "",
         false},
        {R"({"ipSetMode":0,"whiteIpSet":[ ],"blackIpSet":["198.18.0.0/15"]})", 0, "",
         "198.18.0.0/15", true},
        {R"({"blackIpSet":["198.18.0.0/15"],"ipSetMode":-1})", -1, "", "198.18.0.0/15", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        QJsonObject routes{{"path", "/route/info/*"}, {"status", 200}, {"body", c.body}};
        // The route body is served through an answer, so its members keep the order written in the
        // row.
        Start({{"connect", Gateway()}, {"answers", QJsonArray{routes}}});
        previousPolicy = RoutePolicy{};
        // Each case starts from an empty policy and a new fake, so nothing from the previous case
        // is read.
        ras = std::make_shared<RecordingRemoteAccess>();
        Run();
        EXPECT_EQ(outcome.policy.ipSetMode, c.mode);
        // Fixed hosts are appended only in modes 0 and 1; the -1 rows expect the list as written.
        const bool withFixed = c.mode == 0 || c.mode == 1;
        EXPECT_EQ(outcome.policy.whiteIpSet, c.white + (withFixed ? kFixedSuffix : ""));
        EXPECT_EQ(outcome.policy.blackIpSet, c.black);
        // The rows expect the default gateway only where the mode is 0 or 1 and the answer's
        // whitelist is empty.
        EXPECT_EQ(ras->entry.defaultGateway, c.defaultGateway);
    }
}

// A cancel ends the attempt at once wherever it is: in a request nobody answers, between the
// gateway's polls, in the dial (which the cancel hangs up). Nothing more is asked or dialled and
// no result is reported. The time each took is printed, not asserted.
TEST_F(ConnectThreadTest, ACancelEndsTheAttemptInEachPhase) {
    const struct {
        const char* phase;
        QJsonObject connect;
        QJsonArray answers;
        bool dialHolds;
    } cases[] = {
        {"connect request", Gateway(),
         QJsonArray{QJsonObject{{"path", "/api/mobile/v2/connect"}, {"hang", true}}}, false},
        {"gateway polling", Gateway({{"readyAfterPolls", 100}, {"checkRepeatTimes", 8}}), {},
         false},
        {"dial", Gateway(), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        Start({{"connect", c.connect}, {"routeInfo", QJsonValue()}, {"answers", c.answers}});
        // A fresh fake, results and attempt for each case, since the cancelled flag and the
        // connection stay set after a case.
        ras = std::make_shared<RecordingRemoteAccess>();
        ras->dialWaitsForHangUp = c.dialHolds;
        results.clear();
        steps.clear();
        attempt = std::make_shared<Attempt>();
        ConnectConfig config = Config();
        config.pollIntervalMs = 3000;
        // The attempt runs on its own worker, so the test can cancel it while it waits.
        const WorkerHandle worker = StartConnectThread(config);
        ASSERT_TRUE(worker.Valid());
        // The sign that the phase is reached: the first dial for the dial case, the first status
        // poll without extra answers, and otherwise the connect request the simulator never
        // answers.
        const auto reached = [&] {
            if (c.dialHolds) {
                return ras->dialCalls == 1;
            }
            if (c.answers.isEmpty()) {
                return Requests("/gateway/status/").size() >= 1;
            }
            return Requests("/api/mobile/v2/connect").size() >= 1;
        };
        // Waits at most 1000 × 10 ms, about ten seconds.
        for (int i = 0; i < 1000 && !reached(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(reached());
        const auto cancelledAt = std::chrono::steady_clock::now();
        // The flag is set before the hang-up, in the order the state machine uses.
        attempt->cancelled.store(true);
        HangUpConnection(*ras, attempt->connection);  // as the state machine's hang-up does
        ASSERT_TRUE(worker.Wait(20000));
        std::printf("figure: cancel in the %s took %lld ms\n", c.phase,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - cancelledAt)
                                               .count()));
        EXPECT_EQ(Codes(), QList<int>{});
        // At most the one poll that was made before the cancel.
        EXPECT_LE(Requests("/gateway/status/").size(), 1);
        EXPECT_EQ(ras->dialCalls, c.dialHolds ? 1 : 0);
        // A dial that came up although cancelled is hung up by the attempt.
        EXPECT_TRUE(attempt->connection.Empty());
    }
}

TEST_F(ConnectThreadTest, RouteInformationWithoutModeInstallsNothing) {
    Start({{"connect", Gateway()},
           {"routeInfo", QJsonObject{{"whiteIpSet", QJsonArray{"10.0.0.0/8"}}}}});
    // A previous policy in mode 1 with only the fixed hosts; the outcome below keeps neither.
    previousPolicy = RoutePolicy{1, kFixedSuffix, ""};
    Run();
    // The mode comes back as 99, not the previous 1.
    EXPECT_EQ(outcome.policy.ipSetMode, 99);
    EXPECT_EQ(outcome.policy.whiteIpSet, "10.0.0.0/8");  // no fixed hosts appended
    EXPECT_FALSE(log.Texts().join('\n').contains("Ip Set Mode"));
}

TEST_F(ConnectThreadTest, SpecialCaseNoticeThenTheDialStillRuns) {
    // The route information is null, and the special-case code leads to a notice before the dial.
    Start({{"connect", Gateway({{"specialCaseCode", 1}})}, {"routeInfo", QJsonValue()}});
    Run();
    EXPECT_EQ(Codes(), (QList<int>{111, 0}));
    // No route request is made in this case.
    EXPECT_EQ(Requests("/route/info/").size(), 0);
}

// Each case: the connect answer, the poll that reports ready, the expected code, the expected
// number of status polls, and a log line to find.
struct EarlyEnd {
    const char* name;
    QJsonObject connect;
    int readyAfterPolls;
    int code;
    int polls;
    const char* logLine;  // nullptr: nothing particular
};

// gtest prints the case's name instead of its bytes.
void PrintTo(const EarlyEnd& c, std::ostream* out) {
    *out << c.name;
}

class ConnectThreadEarlyEndTest : public ConnectThreadTest,
                                  public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(ConnectThreadEarlyEndTest, ReportsAndDoesNotDial) {
    const EarlyEnd& c = GetParam();
    QJsonObject connect = c.connect;
    // Overrides whatever the case's answer had; in NeverReady the gateway would be ready on poll 4
    // but only 3 are allowed, so 3 polls and code 100.
    connect["readyAfterPolls"] = c.readyAfterPolls;
    Start({{"connect", connect}, {"routeInfo", QJsonValue()}});
    Run();
    EXPECT_EQ(Codes(), QList<int>{c.code});
    EXPECT_EQ(Requests("/gateway/status/").size(), c.polls);
    EXPECT_EQ(ras->dialCalls, 0);
    // The watchdog is armed only for a dial, so an early end never arms it.
    EXPECT_EQ(watchdog->arms, 0);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Contains(c.logLine));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectThreadEarlyEndTest,
    ::testing::Values(
        EarlyEnd{"NoGateway", QJsonObject{{"publicIp", "203.0.113.50"}}, 1, 502, 0,
                 "Invalid gateway"},
        EarlyEnd{"NoCheckUrl", QJsonObject{{"vgwIp", "gw"}, {"checkStatusUrl", QJsonValue()}}, 1,
                 502, 0, "Gateway url error"},
        EarlyEnd{"ZeroPolls", QJsonObject{{"vgwIp", "gw"}, {"checkRepeatTimes", 0}}, 1, 100, 0,
                 nullptr},
        EarlyEnd{"NeverReady", QJsonObject{{"vgwIp", "gw"}, {"checkRepeatTimes", 3}}, 4, 100, 3,
                 nullptr},
        // Without "checkRepeatTimes" eight polls are made.
        EarlyEnd{"DefaultPollCount", QJsonObject{{"vgwIp", "gw"}}, 100, 100, 8, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectThreadTest, EmptyTokenAsksNothing) {
    Start({{"connect", Gateway()}});
    // Emptied after the sign-in; the attempt then reports 112 without asking.
    sessionToken = "";
    Run();
    EXPECT_EQ(Codes(), QList<int>{112});
    EXPECT_TRUE(Requests("/api/mobile/v2/connect").isEmpty());
}

TEST_F(ConnectThreadTest, RefusedConnectCarriesTheOrchestratorsText) {
    // Each case gives the answer body, the status that is also the reported code, and the text
    // expected: code and message joined by a space when the code is non-zero, the message alone
    // otherwise, empty for an empty body.
    const struct {
        QJsonValue body;
        int status;
        QString text;
    } cases[] = {
        {QJsonObject{{"code", 1001}, {"message", "token expired"}, {"x", 0}}, 401,
         "1001 token expired"},
        {QJsonObject{{"code", 0}, {"message", "token expired"}}, 401, "token expired"},
        {QJsonObject{{"message", "Account disabled"}, {"x", 0}}, 403, "Account disabled"},
        {"", 500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        results.clear();
        steps.clear();
        QJsonObject answer{
            {"path", "/api/mobile/v2/connect"}, {"status", c.status}, {"body", c.body}};
        Start({{"connect", Gateway()}, {"answers", QJsonArray{answer}}});
        Run();
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results[0].code, c.status);
        EXPECT_EQ(results[0].text, c.text);
    }
}

TEST_F(ConnectThreadTest, UnknownTokenIsRefusedByTheOrchestrator) {
    Start({{"connect", Gateway()}});
    // A token the simulator does not know, which it refuses with 401 and "1001 token expired".
    sessionToken = "stale";
    Run();
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0].code, 401);
    EXPECT_EQ(results[0].text, "1001 token expired");
}

// The attempt asks with the session it was handed; whatever the settings hold by then (another
// sign-in, a stale token, an emptied URL) plays no part.
TEST_F(ConnectThreadTest, AsksWithTheHandedSessionNotTheStoredOne) {
    Start({{"connect", Gateway({{"readyAfterPolls", 1}})}});
    // Writes a stale token and an unreachable URL into the settings after the sign-in; the request
    // must still carry "tok-1".
    WriteProfileString(kSettings, "AuthToken", "stale");
    WriteProfileString(kSettings, "AuthUrl", "http://127.0.0.1:9/api/mobile/v2/auth");
    Run();
    EXPECT_EQ(Codes(), QList<int>{0});
    const QList<QJsonObject> connects = Requests("/api/mobile/v2/connect");
    ASSERT_EQ(connects.size(), 1);
    EXPECT_EQ(OrchSimProcess::Header(connects[0], "X-LW-AUTH-HEADER"), "tok-1");
}

TEST_F(ConnectThreadTest, UnreachableOrchestratorIsATransportCode) {
    Start({{"connect", Gateway()}});
    // Taken before the simulator stops, so the URL below points at a port nobody listens on.
    const int port = m_orch->Port();
    m_orch.reset();  // nobody listens there any more
    sessionUrl = QStringLiteral("http://127.0.0.1:%1/api/mobile/v2/auth").arg(port);
    Run();
    EXPECT_EQ(Codes(), QList<int>{12029});
}

}  // namespace
