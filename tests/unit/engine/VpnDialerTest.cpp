/*
 * Checks how the dialer writes the remote-access entry and dials it, how the dial watchdog is
 * armed and disarmed, how unusable tunnel values are refused, and which route calls a RoutePolicy
 * leads to. Everything runs against FakeRemoteAccess, which records what it is given and returns
 * scripted codes. WriteVpnEntry and DialVpn are tested alone and also through MakeTunnel, which
 * checks the TunnelValues first and posts one code and notice through its callback. The watchdog's
 * disarm arrives as a queued Qt event, so the watchdog tests process events before checking it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "EngineTestSupport.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/VpnDialer.h"

namespace {

// The text appended to a white list for the two fixed hosts; the default gateway rule compares
// against it.
const QString kSuffix = FixedHostSuffix("203.0.113.10", "203.0.113.11");

struct GatewayCase {
    const char* name;
    int32_t mode;
    QString whiteList;
    bool defaultGateway;
};

class DefaultGatewayRuleTest : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(DefaultGatewayRuleTest, EntryTakesTheDefaultGatewayOnlyForTheBareFixedHosts) {
    const GatewayCase& c = GetParam();
    FakeRemoteAccess ras;
    // The black list is the same and non-empty in every case, so only the mode and the white list
    // vary the outcome.
    RoutePolicy policy{c.mode, c.whiteList, QStringLiteral("198.51.100.0/24")};
    WriteVpnEntry(ras, policy, kSuffix, kEntryName, "192.0.2.7", "user", "pw", "psk");

    EXPECT_EQ(ras.entryName, kEntryName);
    EXPECT_EQ(ras.entry.gateway, "192.0.2.7");
    EXPECT_EQ(ras.entry.defaultGateway, c.defaultGateway);
    // Apart from defaultGateway, every case writes the same entry: no class-based routes,
    // interface metric 1 and a 60-second outage limit.
    EXPECT_FALSE(ras.entry.classBasedRoutes);
    EXPECT_EQ(ras.entry.ipv4InterfaceMetric, 1);
    EXPECT_EQ(ras.entry.networkOutageSeconds, 60);
    EXPECT_EQ(ras.preSharedKey, "psk");
}

// Mode 1 or 0 with a white list that is only the fixed-host suffix takes the default gateway. An
// own entry in front of it, mode -1, mode 99, or a suffix for other hosts does not.
INSTANTIATE_TEST_SUITE_P(
    Policies, DefaultGatewayRuleTest,
    ::testing::Values(GatewayCase{"WhitelistModeEmptyOrchestratorList", 1, kSuffix, true},
                      GatewayCase{"BothModeEmptyOrchestratorList", 0, kSuffix, true},
                      GatewayCase{"WhitelistWithOwnEntries", 1, "10.1.0.0/16" + kSuffix, false},
                      GatewayCase{"BothModeWithOwnEntries", 0, "10.1.0.0/16" + kSuffix, false},
                      GatewayCase{"BlacklistMode", -1, QString(), false},
                      GatewayCase{"NeverFetched", 99, QString(), false},
                      GatewayCase{"OtherFixedHosts", 1,
                                  FixedHostSuffix("203.0.113.10", "203.0.113.12"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixedHostSuffix, MatchesTheAppendedText) {
    // Each host gets /32, and each one is led by a comma and a blank.
    EXPECT_EQ(kSuffix, ", 203.0.113.10/32, 203.0.113.11/32");
}

TEST(WriteVpnEntry, RefusalsAreLoggedAndTheDialStillRuns) {
    LogCapture log;
    FakeRemoteAccess ras;
    // Both writes fail, but the failures are only logged.
    ras.setEntryResult = 87;
    ras.setCredentialsResult = 1326;
    WriteVpnEntry(ras, RoutePolicy{}, kSuffix, kEntryName, "192.0.2.7", "user", "pw", "psk");
    EXPECT_TRUE(log.Contains("RasSetEntry failed with error code 87"));
    EXPECT_TRUE(log.Contains("RasSetCredentials failed with error code 1326"));

    auto attempt = std::make_shared<Attempt>();
    DialWatchdog watchdog;
    int posted = -1;
    DialVpn(ras, *attempt, watchdog, kEntryName, "user", "pw",
            [&](int code, const QString&) { posted = code; });
    // The dial still runs once and its result, 0 here, is posted.
    EXPECT_EQ(ras.dialCalls, 1);
    EXPECT_EQ(posted, 0);
}

struct DialCase {
    const char* name;
    int dialResult;
    bool timedOut;
    int posted;
    QStringList logged;
};

class DialVpnTest : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialVpnTest, PostsTheOutcome) {
    const DialCase& c = GetParam();
    LogCapture log;
    FakeRemoteAccess ras;
    ras.dialResult = c.dialResult;
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(7);  // a stale handle is emptied before the dial
    attempt->dialTimedOut = c.timedOut;
    DialWatchdog watchdog;
    QList<int> posted;
    DialVpn(ras, *attempt, watchdog, kEntryName, "user", "pw", [&](int code, const QString& text) {
        posted.append(code);
        // DialVpn posts no text with its code in any of these cases.
        EXPECT_TRUE(text.isEmpty());
    });
    EXPECT_EQ(posted, QList<int>{c.posted});
    // Afterwards the connection holds the handle the dial gave, not the stale 7.
    EXPECT_EQ(attempt->connection.Get(), ras.dialHandle);
    EXPECT_EQ(log.Texts(), c.logged);
}

// A failed dial posts and logs its own code. A fired watchdog turns the failure into 800 without a
// log line, and a success stays 0 even when the flag is set.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DialVpnTest,
    ::testing::Values(DialCase{"Connected", 0, false, 0, {}},
                      DialCase{"Failed", 868, false, 868, {"RasDial failed with error code 868"}},
                      DialCase{"WatchdogFired", 631, true, 800, {}},
                      // a dial that succeeded despite a late watchdog still counts as connected
                      DialCase{"ConnectedAfterLateWatchdog", 0, true, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Adding the entry refused (NetworkManager's policy) is named as such when the dial then finds
// no entry; an entry that was there before still dials, and other refusals keep the dial's code.
TEST(MakeTunnel, ARefusedEntryIsNamedNotTheMissingEntryAfterIt) {
    // setEntry 5 followed by dial 623 posts 624, whose message the last check shows. After
    // setEntry 5, a success or another dial error keeps its own code, and 623 after any other set
    // result stays 623.
    const struct {
        int setEntry;
        int dial;
        int posted;
    } cases[] = {
        {5, 623, 624},
        {5, 0, 0},
        {5, 691, 691},
        {87, 623, 623},
        {0, 623, 623},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FakeRemoteAccess ras;
        ras.setEntryResult = c.setEntry;
        ras.dialResult = c.dial;
        Attempt attempt;
        DialWatchdog watchdog;
        QList<std::pair<int, QString>> posted;
        MakeTunnel(ras, attempt, watchdog, RoutePolicy{}, kSuffix, kEntryName,
                   TunnelValues{"192.0.2.7", "user", "pw", "psk"},
                   [&](int code, const QString& text) { posted.append({code, text}); });
        // Exactly one outcome is posted, and the dial runs once whatever the entry write returned.
        ASSERT_EQ(posted.size(), 1) << c.setEntry << " " << c.dial;
        EXPECT_EQ(posted[0].first, c.posted) << c.setEntry << " " << c.dial;
        EXPECT_EQ(ras.dialCalls, 1);
    }
    // Code 624 maps to a message that names the refused permission.
    EXPECT_EQ(ConnectionStateMachine::FailureMessage(624, QString()),
              "2020 This user may not add VPN connections on this computer (NetworkManager's "
              "policy). Ask your administrator to allow the polkit action "
              "org.freedesktop.NetworkManager.settings.modify.own for you");
}

struct TunnelValueCase {
    const char* name;
    TunnelValues values;
    const char* notice;  // "" when the values are accepted
};

// gtest names a failing case by its name alone, not by its values.
void PrintTo(const TunnelValueCase& c, std::ostream* os) {
    *os << c.name;
}

class TunnelValuesTest : public ::testing::TestWithParam<TunnelValueCase> {};

// Every value is checked before anything reaches the remote-access service: a refused one
// writes no entry, dials nothing, is logged without its secret, and ends the attempt with 502
// and a notice naming it.
TEST_P(TunnelValuesTest, AreCheckedBeforeTheEntryIsWritten) {
    const TunnelValueCase& c = GetParam();
    LogCapture log;
    FakeRemoteAccess ras;
    auto attempt = std::make_shared<Attempt>();
    DialWatchdog watchdog;
    QList<std::pair<int, QString>> posted;
    MakeTunnel(ras, *attempt, watchdog, RoutePolicy{}, kSuffix, kEntryName, c.values,
               [&](int code, const QString& text) {
                   posted.append({code, text});
               });
    // An empty notice means the values are accepted: they reach the entry and the dial, and 0 is
    // posted with no text.
    if (QByteArray(c.notice).isEmpty()) {
        EXPECT_EQ(ras.entry.gateway, c.values.gateway);
        EXPECT_EQ(ras.preSharedKey, c.values.preSharedKey);
        EXPECT_EQ(ras.dialCalls, 1);
        EXPECT_EQ(posted, (QList<std::pair<int, QString>>{{0, QString()}}));
        return;
    }
    // An entry name that is still empty shows no entry was written.
    EXPECT_TRUE(ras.entryName.isEmpty()) << "no entry written";
    EXPECT_EQ(ras.dialCalls, 0);
    EXPECT_EQ(posted, (QList<std::pair<int, QString>>{{502, QString(c.notice)}}));
    const QString logged = log.Texts().join('\n');
    EXPECT_TRUE(logged.startsWith("Refused tunnel value: ")) << logged.toStdString();
    // The refusal is the only line logged.
    EXPECT_EQ(log.Texts().size(), 1) << logged.toStdString();
    // The isEmpty test comes first because an empty secret would be found in any text.
    for (const QString& secret : {c.values.password, c.values.preSharedKey}) {
        EXPECT_TRUE(secret.isEmpty() || !logged.contains(secret)) << logged.toStdString();
    }
}

// The values every With case starts from; the HostName case shows they are accepted as they are.
const TunnelValues kGoodValues{"vpn-1.example.net", "kolm", "pw", "psk"};

// Copies kGoodValues with one field replaced; any field name other than gateway, user or password
// replaces the pre-shared key.
TunnelValues With(const char* field, const QString& value) {
    TunnelValues v = kGoodValues;
    const QByteArray f(field);
    (f == "gateway"    ? v.gateway
     : f == "user"     ? v.user
     : f == "password" ? v.password
                       : v.preSharedKey) = value;
    return v;
}

// The one notice every refused gateway gets, whatever is wrong with it.
const char* const kBadGateway =
    "2009 Unknown error code=502: the server sent an unusable gateway address";

// Accepted: a host name, an IPv4 address, a 253-character name (61+1+63+1+63+1+63), and secrets
// with quotes, blanks and shell signs. Refused gateways: any with a blank or newline, a numeric
// one that is no address, a 64-character label, a label ending in a hyphen, an underscore, or 259
// characters (4×64 + 3). Secrets with a newline, a carriage return or DEL are refused, as is a
// 257-character key. An empty key or user gets a "sent no" notice.
INSTANTIATE_TEST_SUITE_P(
    Values, TunnelValuesTest,
    ::testing::Values(
        TunnelValueCase{"HostName", kGoodValues, ""},
        TunnelValueCase{"Ipv4", With("gateway", "198.51.100.7"), ""},
        TunnelValueCase{"LongestHostName",
                        With("gateway", QString(61, 'a') + "." + QString(63, 'b') + "." +
                                            QString(63, 'c') + "." + QString(63, 'd')),
                        ""},
        TunnelValueCase{"SecretsWithQuotesAndBlanks",
                        TunnelValues{"198.51.100.7", "kolm", "p w\"'$;", "k\"e y#"}, ""},
        TunnelValueCase{"GatewayWithAnOption", With("gateway", "198.51.100.7\nipsec-ike=aes128"),
                        kBadGateway},
        TunnelValueCase{"GatewayWithABlank", With("gateway", "vpn.example.net conn=x"),
                        kBadGateway},
        TunnelValueCase{"GatewayNumericButNoAddress", With("gateway", "999.1.1.1"), kBadGateway},
        TunnelValueCase{"GatewayLabelTooLong", With("gateway", QString(64, 'a') + ".example"),
                        kBadGateway},
        TunnelValueCase{"GatewayLabelWithHyphenAtTheEnd", With("gateway", "vpn-.example"),
                        kBadGateway},
        TunnelValueCase{"GatewayUnderscore", With("gateway", "vpn_1.example"), kBadGateway},
        TunnelValueCase{"GatewayTooLong",
                        With("gateway", (QString(63, 'a') + ".").repeated(4) + "net"), kBadGateway},
        TunnelValueCase{"UserWithAPluginLine", With("user", "user\nplugin /tmp/evil.so"),
                        "2009 Unknown error code=502: the server sent an unusable IPsec user name"},
        TunnelValueCase{"PasswordWithNoauth", With("password", "pw\"\nnoauth"),
                        "2009 Unknown error code=502: the server sent an unusable IPsec password"},
        TunnelValueCase{"PasswordWithCarriageReturn", With("password", "pw\rTAILSECRET"),
                        "2009 Unknown error code=502: the server sent an unusable IPsec password"},
        TunnelValueCase{"KeyWithQuoteAndNewline", With("psk", "k\"\nleftauth=never"),
                        "2009 Unknown error code=502: the server sent an unusable pre-shared key"},
        TunnelValueCase{"KeyWithDel", With("psk", QString("key") + QChar(0x7f)),
                        "2009 Unknown error code=502: the server sent an unusable pre-shared key"},
        TunnelValueCase{"KeyTooLong", With("psk", QString(257, 'k')),
                        "2009 Unknown error code=502: the server sent an unusable pre-shared key"},
        TunnelValueCase{"NoKey", With("psk", ""),
                        "2009 Unknown error code=502: the server sent no pre-shared key"},
        TunnelValueCase{"NoUser", With("user", ""),
                        "2009 Unknown error code=502: the server sent no IPsec user name"}),
    [](const auto& info) { return std::string(info.param.name); });

// The dial watchdog, run on a real event loop: when it fires, the state machine's handler sets
// the flag and hangs the dial up, and the blocked dial reports 800.
TEST(DialWatchdog, ExpiryHangsUpTheDialWhichReports800) {
    LogCapture log;
    FakeRemoteAccess ras;
    // The fake's dial blocks until the connection is hung up and then returns kUserDisconnected,
    // yet the posted code must be 800.
    ras.dialWaitsForHangUp = true;
    ras.dialResult = RasError::kUserDisconnected;
    auto attempt = std::make_shared<Attempt>();
    DialWatchdog watchdog(50);
    // Connected before the quit below, so on expiry it runs first. The flag must be set before the
    // hang-up, because the unblocked dial turns its result into 800 only when the flag is set.
    QObject::connect(&watchdog, &DialWatchdog::Expired, [&] {
        attempt->dialTimedOut = true;
        HangUpConnection(ras, attempt->connection);
    });

    int posted = -1;
    // The dial blocks, so it runs on its own thread while this thread runs the event loop that
    // lets the watchdog's timer fire.
    std::thread dial([&] {
        DialVpn(ras, *attempt, watchdog, kEntryName, "u", "p",
                [&](int code, const QString&) { posted = code; });
    });
    QEventLoop loop;
    // Queued, so the loop quits only after the expiry handler above has run.
    QObject::connect(&watchdog, &DialWatchdog::Expired, &loop, &QEventLoop::quit,
                     Qt::QueuedConnection);
    loop.exec();
    dial.join();
    QCoreApplication::processEvents();  // the queued disarm

    EXPECT_EQ(posted, 800);
    // Exactly one hang-up, for the handle the dial gave.
    EXPECT_EQ(ras.hungUp, QList<uint64_t>{ras.dialHandle});
    EXPECT_TRUE(attempt->connection.Empty());
    EXPECT_FALSE(watchdog.IsArmed());
    // A watchdog stop is not logged as a dial failure.
    EXPECT_FALSE(log.Texts().join('\n').contains("RasDial failed"));
}

TEST(DialWatchdog, DisarmedWhenTheDialReturns) {
    FakeRemoteAccess ras;
    auto attempt = std::make_shared<Attempt>();
    // A 60-second watchdog cannot fire during the test; the dial returns at once, and
    // processEvents runs the disarm it queued.
    DialWatchdog watchdog(60000);
    DialVpn(ras, *attempt, watchdog, kEntryName, "u", "p", [](int, const QString&) {});
    QCoreApplication::processEvents();
    EXPECT_FALSE(watchdog.IsArmed());
}

struct RoutePolicyCase {
    int32_t mode;
    const char* white;
    const char* black;
    bool adds;
    bool removes;
};

class RoutePolicyTest : public ::testing::TestWithParam<RoutePolicyCase> {};

TEST_P(RoutePolicyTest, DecidesTheRouteCalls) {
    const RoutePolicyCase& c = GetParam();
    const RoutePolicy policy{c.mode, c.white, c.black};
    EXPECT_EQ(PolicyAddsRoutes(policy), c.adds);
    EXPECT_EQ(PolicyRemovesRoutes(policy), c.removes);
}

// Mode -1 adds and removes routes when the black list is non-empty and does neither with only a
// white list. Mode 1 only adds, and only with a white list. Mode 0 adds for a white list, adds and
// removes for a black list alone, and does nothing when both are empty. Modes 99 and 2 do nothing.
INSTANTIATE_TEST_SUITE_P(Modes, RoutePolicyTest,
                         ::testing::Values(RoutePolicyCase{-1, "", "1.2.3.0/24", true, true},
                                           RoutePolicyCase{-1, "9.9.9.9", "", false, false},
                                           RoutePolicyCase{1, ", a/32, b/32", "1.2.3.4", true,
                                                           false},
                                           RoutePolicyCase{1, "", "1.2.3.4", false, false},
                                           RoutePolicyCase{0, ", a/32, b/32", "", true, false},
                                           RoutePolicyCase{0, "", "1.2.3.4", true, true},
                                           RoutePolicyCase{0, "", "", false, false},
                                           RoutePolicyCase{99, "x", "y", false, false},
                                           RoutePolicyCase{2, "x", "y", false, false}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
