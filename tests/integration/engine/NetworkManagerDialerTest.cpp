// The NetworkManager dialer against python3-dbusmock's NetworkManager on a private bus, with the
// active connection's VPN interface added by the test the way NetworkManager publishes it.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "EngineTestSupport.h"
#include "engine/MonitorThread.h"
#include "engine/VpnDialer.h"
#include "engine/linux/NetlinkInterfaceTable.h"
#include "engine/linux/NetworkManagerRemoteAccess.h"

Q_DECLARE_METATYPE(NmSettings)
Q_DECLARE_METATYPE(NmStringMap)

namespace {

const QString kNm = "org.freedesktop.NetworkManager";
const QString kMock = "org.freedesktop.DBus.Mock";
const QString kVpnIface = "org.freedesktop.NetworkManager.VPN.Connection";
const QString kTestIface = "com.tavix.QuillnetTest";

QDBusMessage Call(const QString& path, const QString& iface, const QString& method,
                  const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNm, path, iface, method);
    call.setArguments(args);
    const QDBusMessage reply = QDBusConnection::systemBus().call(call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << method.toStdString() << ": " << reply.errorMessage().toStdString();
    return reply;
}

template <typename T>
T Cast(const QVariant& v) {
    return v.canConvert<QDBusArgument>() ? qdbus_cast<T>(v.value<QDBusArgument>()) : v.value<T>();
}

QList<QDBusObjectPath> Paths(const QString& path, const QString& iface, const QString& prop) {
    const QDBusMessage reply = Call(path, "org.freedesktop.DBus.Properties", "Get", {iface, prop});
    return Cast<QList<QDBusObjectPath>>(reply.arguments().value(0).value<QDBusVariant>().variant());
}

QList<QDBusObjectPath> Connections() {
    return Cast<QList<QDBusObjectPath>>(Call("/org/freedesktop/NetworkManager/Settings",
                                             "org.freedesktop.NetworkManager.Settings",
                                             "ListConnections")
                                            .arguments()
                                            .value(0));
}

NmSettings Settings(const QString& path, const QString& method = "GetSettings",
                    const QVariantList& args = {}) {
    return Cast<NmSettings>(
        Call(path, "org.freedesktop.NetworkManager.Settings.Connection", method, args)
            .arguments()
            .value(0));
}

// Waits for the dial's activation to appear and returns its path.
QString WaitForActiveConnection() {
    for (;;) {
        const auto active = Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections");
        if (!active.isEmpty()) {
            return active.last().path();
        }
        std::this_thread::yield();
    }
}

// Moves the activation to `state` as NetworkManager does: VpnStateChanged (reason "none") goes
// out with the change, and the property shows the new state.
void SetVpnState(const QString& activePath, uint32_t state) {
    QDBusMessage probe =
        QDBusMessage::createMethodCall(kNm, activePath, "org.freedesktop.DBus.Properties", "Get");
    probe << kVpnIface << QString("VpnState");
    if (QDBusConnection::systemBus().call(probe).type() != QDBusMessage::ReplyMessage) {
        Call(activePath, kMock, "AddProperties",
             {kVpnIface, QVariant::fromValue(QVariantMap{{"VpnState", QVariant::fromValue(0u)},
                                                         {"Banner", QString()}})});
    }
    Call(activePath, kMock, "AddMethod",
         {kTestIface, "MoveVpnState", "u", "",
          "self.Set('" + kVpnIface + "', 'VpnState', args[0]); "
          "self.EmitSignal('" + kVpnIface + "', 'VpnStateChanged', 'uu', [args[0], 1])"});
    Call(activePath, kTestIface, "MoveVpnState", {QVariant::fromValue(state)});
}

class NetworkManagerDialerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qDBusRegisterMetaType<NmSettings>();
        qDBusRegisterMetaType<NmStringMap>();
        // NetworkManager drops the activation when it is deactivated; the template's own
        // DeactivateConnection only acts on devices.
        Call("/org/freedesktop/NetworkManager", kMock, "AddMethod",
             {kNm, "DeactivateConnection", "o", "",
              "self.RemoveObject(args[0]); "
              "active = list(self.Get('org.freedesktop.NetworkManager', 'ActiveConnections')); "
              "active.remove(args[0]) if args[0] in active else None; "
              "self.Set('org.freedesktop.NetworkManager', 'ActiveConnections', "
              "dbus.Array(active, signature='o'))"});
    }

    // Writes the entry as the connect worker does.
    void WriteEntry(const RoutePolicy& policy) {
        WriteVpnEntry(ras, policy, suffix, kEntryName, "vpn.example.net", "alice", "pw1",
                      "sharedkey");
    }

    QString OurConnection() {
        QString found;
        for (const auto& p : Connections()) {
            if (Settings(p.path())["connection"]["id"].toString() == kEntryName) {
                EXPECT_TRUE(found.isEmpty()) << "one connection per entry name";
                found = p.path();
            }
        }
        return found;
    }

    // The L2TP plugin as the dialer looks for it before a dial.
    static QString PluginDir() {
        static QTemporaryDir dir;
        QFile name(dir.filePath("nm-l2tp-service.name"));
        if (!name.exists() && name.open(QIODevice::WriteOnly)) {
            name.write("[VPN Connection]\nservice=org.freedesktop.NetworkManager.l2tp\n");
        }
        return dir.path();
    }

    NetworkManagerRemoteAccess ras{
        QDBusConnection::SystemBus, 20, NmConnectionOwner(), {PluginDir()}};
    const QString suffix = FixedHostSuffix("203.0.113.10", "203.0.113.11");
};

TEST_F(NetworkManagerDialerTest, EntryIsAnL2tpConnectionAddedThenUpdated) {
    LogCapture log;
    WriteEntry(RoutePolicy{1, suffix, ""});
    WriteEntry(RoutePolicy{-1, "", "198.51.100.0/24"});  // rewritten in place
    EXPECT_TRUE(log.Texts().isEmpty()) << log.Texts().join('\n').toStdString();

    const QString path = OurConnection();
    ASSERT_FALSE(path.isEmpty());
    const NmSettings s = Settings(path);
    EXPECT_EQ(s["connection"]["type"].toString(), "vpn");
    EXPECT_EQ(s["vpn"]["service-type"].toString(), kNmL2tpServiceType);
    const auto data = Cast<NmStringMap>(s["vpn"]["data"]);
    EXPECT_EQ(data.value("gateway"), "vpn.example.net");
    EXPECT_EQ(data.value("ipsec-enabled"), "yes");
    EXPECT_FALSE(data.contains("ipsec-psk")) << "the key is a secret, not data anyone may read";
    EXPECT_EQ(data.value("password-flags"), "0");
    EXPECT_EQ(data.value("ipsec-psk-flags"), "0");
    EXPECT_EQ(data.value("user"), QString()) << "the user travels with the dial";
    EXPECT_EQ(Cast<NmStringMap>(Settings(path, "GetSecrets", {"vpn"})["vpn"]["secrets"])
                  .value("ipsec-psk"),
              "sharedkey");
    ASSERT_FALSE(NmConnectionOwner().isEmpty());
    EXPECT_EQ(s["connection"]["permissions"].toStringList(),
              QStringList{"user:" + NmConnectionOwner() + ":"});
    EXPECT_TRUE(s["ipv4"]["never-default"].toBool()) << "blacklist mode: not the default gateway";
    EXPECT_EQ(s["ipv4"]["dns-priority"].toInt(), 0) << "blacklist mode: every link's DNS servers";
    EXPECT_EQ(s["ipv4"]["route-metric"].toLongLong(), 1);
    EXPECT_EQ(s["ipv6"]["method"].toString(), "ignore");

    VpnEntry entry;
    ASSERT_EQ(ras.GetEntryProperties(kEntryName, &entry), 0);
    EXPECT_EQ(entry.gateway, "vpn.example.net");
    EXPECT_FALSE(entry.defaultGateway);
    WriteEntry(RoutePolicy{1, suffix, ""});
    ASSERT_EQ(ras.GetEntryProperties(kEntryName, &entry), 0);
    EXPECT_TRUE(entry.defaultGateway);
    const NmSettings full = Settings(path);
    EXPECT_FALSE(full["ipv4"]["never-default"].toBool());
    EXPECT_LT(full["ipv4"]["dns-priority"].toInt(), 0)
        << "full tunnel: the tunnel's DNS servers alone, no query around it";
}

TEST_F(NetworkManagerDialerTest, DialActivatesWaitsForTheVpnAndHangsUp) {
    WriteEntry(RoutePolicy{});
    ConnectionHandle handle;
    int rc = -1;
    std::thread dial([&] { rc = ras.Dial(kEntryName, "alice", "pw1", handle); });
    const QString active = WaitForActiveConnection();
    SetVpnState(active, 3);  // connecting
    uint32_t state = 99;
    while (handle.Empty()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(ras.GetConnectStatus(handle.Get(), &state), 0);
    EXPECT_EQ(state, kRasConnecting);
    SetVpnState(active, 5);  // activated
    dial.join();
    ASSERT_EQ(rc, 0);

    const QString path = OurConnection();
    EXPECT_EQ(Cast<NmStringMap>(Settings(path)["vpn"]["data"]).value("user"), "alice");
    const NmSettings secrets = Settings(path, "GetSecrets", {"vpn"});
    EXPECT_EQ(Cast<NmStringMap>(secrets["vpn"]["secrets"]).value("password"), "pw1");
    EXPECT_EQ(Cast<NmStringMap>(secrets["vpn"]["secrets"]).value("ipsec-psk"), "sharedkey")
        << "the dial keeps the stored key";

    EXPECT_EQ(ras.GetConnectStatus(handle.Get(), &state), 0);
    EXPECT_EQ(state, kRasConnected);

    const uint64_t old = handle.Get();
    HangUpConnection(ras, handle);
    EXPECT_TRUE(Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty());
    EXPECT_EQ(ras.GetConnectStatus(old, &state), RasError::kInvalidHandle);
}

TEST_F(NetworkManagerDialerTest, ActivationThatVanishesIsAConnectionThatNoLongerExists) {
    WriteEntry(RoutePolicy{});
    ConnectionHandle handle;
    int rc = -1;
    std::thread dial([&] { rc = ras.Dial(kEntryName, "alice", "pw1", handle); });
    const QString active = WaitForActiveConnection();
    SetVpnState(active, 5);
    dial.join();
    ASSERT_EQ(rc, 0);
    Call("/org/freedesktop/NetworkManager", kNm, "DeactivateConnection",
         {QVariant::fromValue(QDBusObjectPath(active))});
    uint32_t state = 0;
    EXPECT_EQ(ras.GetConnectStatus(handle.Get(), &state), RasError::kInvalidHandle);
    HangUpConnection(ras, handle);
}

TEST_F(NetworkManagerDialerTest, FailedVpnStateEndsTheDialAndLeavesNoActivation) {
    WriteEntry(RoutePolicy{});
    ConnectionHandle handle;
    int rc = -1;
    std::thread dial([&] { rc = ras.Dial(kEntryName, "alice", "wrong", handle); });
    const QString active = WaitForActiveConnection();
    SetVpnState(active, 3);
    SetVpnState(active, 6);  // failed, reason unknown
    dial.join();
    EXPECT_EQ(rc, RasError::kVpnFailed);
    EXPECT_TRUE(Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty());
    HangUpConnection(ras, handle);
}

struct ReasonCase {
    uint32_t reason;
    int code;
};

class NmVpnReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(NmVpnReasonTest, MapsOntoTheDialErrorsTheEngineTellsApart) {
    EXPECT_EQ(NmVpnReasonToRasError(GetParam().reason), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Reasons, NmVpnReasonTest,
                         ::testing::Values(ReasonCase{10, 691}, ReasonCase{9, 691},
                                           ReasonCase{6, 619}, ReasonCase{3, 619},
                                           ReasonCase{2, 631}, ReasonCase{11, 623},
                                           ReasonCase{8, 800}, ReasonCase{0, 800}));

struct FailedActivationCase {
    const char* name;
    uint32_t reason;
    qint64 connectMs;   // in the VPN state "connect"; -1 when its start was not seen
    int pluginFailure;  // the plugin's Failure signal during the activation; -1 none
    int code;
    QString cause;
};

void PrintTo(const FailedActivationCase& c, std::ostream* os) {
    *os << c.name;
}

class NmFailedActivationTest : public ::testing::TestWithParam<FailedActivationCase> {};

// What NetworkManager lets the client tell apart, with NetworkManager's 10 s for the plugin's
// Connect call taken as 8 s.
TEST_P(NmFailedActivationTest, NamesTheCauseNetworkManagerTells) {
    const FailedActivationCase& c = GetParam();
    const NmDialFailure failure = NmFailedActivation(c.reason, c.connectMs, c.pluginFailure, 8000);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.cause, c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, NmFailedActivationTest,
    ::testing::Values(
        // The Connect call ran out of time: no IKE answer, or a pre-shared key refused. The
        // plugin says "connect failed" when NetworkManager then stops it.
        FailedActivationCase{"ConnectCallTimedOut", 8, 10002, -1, 800, kNmCauseIpsecNoAnswer},
        FailedActivationCase{"ConnectCallTimedOutPluginStopped", 8, 10002, 1, 800,
                             kNmCauseIpsecNoAnswer},
        FailedActivationCase{"ServiceStartTimedOut", 7, 10002, -1, 800, kNmCauseIpsecNoAnswer},
        // The Connect call failed before its time: IPsec ended with an answer. The plugin
        // answers with an error, or quits without one.
        FailedActivationCase{"ConnectCallFailedAtOnce", 8, 1200, -1, 788, kNmCauseIpsecRefused},
        FailedActivationCase{"PluginQuitInConnectCall", 4, 5068, -1, 788, kNmCauseIpsecRefused},
        FailedActivationCase{"PluginStoppedInConnectCall", 0, 3000, -1, 788,
                             kNmCauseIpsecRefused},
        // The plugin said "connect failed" after the Connect call, then stopped or quit: its
        // PPP session ended (a CHAP refusal among others).
        FailedActivationCase{"PluginFailedAfterConnect", 0, 5300, 1, 734, kNmCausePppEnded},
        FailedActivationCase{"PluginFailedAfterConnectAndQuit", 4, 9300, 1, 734,
                             kNmCausePppEnded},
        FailedActivationCase{"NoIpConfigurationInTime", 6, 60000, 1, 619, kNmCausePppTimedOut},
        FailedActivationCase{"LoginFailed", 10, 4000, 0, 691, QString()},
        FailedActivationCase{"NoSecrets", 9, -1, -1, 691, QString()},
        // A failure whose time in "connect" is unknown says nothing more.
        FailedActivationCase{"StartFailedTimeUnknown", 8, -1, -1, 800, QString()},
        FailedActivationCase{"UserDisconnected", 2, 300, -1, 631, QString()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NmActivationError, MapsOntoDialErrors) {
    EXPECT_EQ(NmActivationErrorToRasError("org.freedesktop.NetworkManager.UnknownConnection"), 623);
    EXPECT_EQ(NmActivationErrorToRasError("org.freedesktop.NetworkManager.ConnectionAlreadyActive"),
              756);
    EXPECT_EQ(NmActivationErrorToRasError("org.freedesktop.DBus.Error.ServiceUnknown"), 711);
    EXPECT_EQ(NmActivationErrorToRasError("org.freedesktop.NetworkManager.PermissionDenied"), 5);
    EXPECT_EQ(NmActivationErrorToRasError("org.freedesktop.NetworkManager.Failed"), 800);
}

TEST_F(NetworkManagerDialerTest, DialOfAMissingEntryFails) {
    ConnectionHandle handle;
    EXPECT_EQ(ras.Dial("NoSuchEntry", "u", "p", handle), RasError::kCannotFindEntry);
    // The handle the dial published while it ran names no connection afterwards.
    uint32_t state = 0;
    EXPECT_EQ(ras.GetConnectStatus(handle.Get(), &state), RasError::kInvalidHandle);
}

// Gives the activation the VPN interface with a state-change method that behaves like
// NetworkManager: the signal carrying the reason goes out before the property shows the state.
void GiveVpnInterface(const QString& activePath) {
    Call(activePath, kMock, "AddProperties",
         {kVpnIface, QVariant::fromValue(QVariantMap{{"VpnState", QVariant::fromValue(3u)},
                                                     {"Banner", QString()}})});
    Call(activePath, kMock, "AddMethod",
         {kTestIface, "ChangeVpnState", "uu", "",
          "self.EmitSignal('" + kVpnIface +
              "', 'VpnStateChanged', 'uu', [args[0], args[1]]); "
              "self.Set('" +
              kVpnIface + "', 'VpnState', args[0])"});
    // Two changes back to back, as NetworkManager sends a failure and the disconnection after it
    // (the dial follows the signals and may end the activation right after the first).
    Call(activePath, kMock, "AddMethod",
         {kTestIface, "ChangeVpnStateTwice", "uuuu", "",
          "self.EmitSignal('" + kVpnIface +
              "', 'VpnStateChanged', 'uu', [args[0], args[1]]); "
              "self.EmitSignal('" + kVpnIface +
              "', 'VpnStateChanged', 'uu', [args[2], args[3]]); "
              "self.Set('" + kVpnIface + "', 'VpnState', args[2])"});
}

void ChangeVpnState(const QString& activePath, uint32_t state, uint32_t reason) {
    Call(activePath, kTestIface, "ChangeVpnState",
         {QVariant::fromValue(state), QVariant::fromValue(reason)});
}

// The watchdog is not what these dials test; it never fires.
class IdleWatchdog : public IWatchdog {
public:
    void Arm() override {}
    void Disarm() override {}
};

struct Change {
    uint32_t state;
    uint32_t reason;
};

struct DialOutcomeCase {
    const char* name;
    std::vector<Change> changes;  // in the order NetworkManager reports them
    int code;                     // the connect result
    QString text = {};            // the text that comes with it
    // The VPN state the activation is in before the changes: "ip-config-get" (4), or
    // "connect" (3), the plugin's Connect call.
    uint32_t from = 4;
    int pluginFailure = -1;  // the plugin's Failure signal before the changes; -1 none
};

const QString kPluginPath = "/org/freedesktop/NetworkManager/VPN/Plugin";
const QString kPluginIface = "org.freedesktop.NetworkManager.VPN.Plugin";

// The L2TP plugin's object, on the double's bus name (the dialer listens to it by its path).
void EnsurePluginObject() {
    QDBusMessage probe = QDBusMessage::createMethodCall(kNm, kPluginPath, kMock, "ClearCalls");
    if (QDBusConnection::systemBus().call(probe).type() != QDBusMessage::ReplyMessage) {
        Call("/org/freedesktop/NetworkManager", kMock, "AddMethod",
             {kTestIface, "AddPlugin", "", "",
              "self.AddObject('" + kPluginPath + "', '" + kPluginIface + "', {}, [])"});
        Call("/org/freedesktop/NetworkManager", kTestIface, "AddPlugin");
    }
}

void PrintTo(const DialOutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class NetworkManagerDialOutcomeTest : public NetworkManagerDialerTest,
                                      public ::testing::WithParamInterface<DialOutcomeCase> {};

// The whole dial as the connect worker runs it: the reason of NetworkManager's state change
// decides the connect result and the logged dial error.
TEST_P(NetworkManagerDialOutcomeTest, ReasonOfTheStateChangeDecidesTheResult) {
    const DialOutcomeCase& c = GetParam();
    WriteEntry(RoutePolicy{});
    LogCapture log;
    auto attempt = std::make_shared<Attempt>();
    IdleWatchdog watchdog;
    std::vector<int> posted;
    QStringList texts;
    std::thread dial([&] {
        DialVpn(ras, *attempt, watchdog, kEntryName, "alice", "pw1",
                [&](int code, const QString& text) {
                    posted.push_back(code);
                    texts.append(text);
                });
    });
    const QString active = WaitForActiveConnection();
    GiveVpnInterface(active);
    ChangeVpnState(active, c.from, 1);  // still dialling
    if (c.pluginFailure >= 0) {
        EnsurePluginObject();
        Call(kPluginPath, kMock, "EmitSignal",
             {kPluginIface, "Failure", "u",
              QVariantList{QVariant::fromValue(uint32_t(c.pluginFailure))}});
    }
    if (c.changes.size() == 2) {
        Call(active, kTestIface, "ChangeVpnStateTwice",
             {QVariant::fromValue(c.changes[0].state), QVariant::fromValue(c.changes[0].reason),
              QVariant::fromValue(c.changes[1].state), QVariant::fromValue(c.changes[1].reason)});
    } else {
        for (const Change& change : c.changes) {
            ChangeVpnState(active, change.state, change.reason);
        }
    }
    dial.join();
    EXPECT_EQ(posted, std::vector<int>{c.code});
    EXPECT_EQ(texts, QStringList{c.text});
    if (c.code == 0) {
        EXPECT_TRUE(log.Texts().isEmpty()) << log.Texts().join('\n').toStdString();
        uint32_t state = 0;
        EXPECT_EQ(ras.GetConnectStatus(attempt->connection.Get(), &state), 0);
        EXPECT_EQ(state, kRasConnected);
    } else {
        EXPECT_EQ(log.Texts(),
                  QStringList{QString("RasDial failed with error code %1").arg(c.code)});
        EXPECT_TRUE(Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty())
            << "a failed dial leaves no activation";
    }
    HangUpConnection(ras, attempt->connection);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, NetworkManagerDialOutcomeTest,
    ::testing::Values(DialOutcomeCase{"Activated", {{5, 1}}, 0},
                      DialOutcomeCase{"LoginFailed", {{6, 10}}, 691},
                      DialOutcomeCase{"NoSecrets", {{6, 9}}, 691},
                      DialOutcomeCase{"ConnectTimeout", {{6, 6}}, 619,
                                      "Request time out: " + kNmCausePppTimedOut},
                      DialOutcomeCase{"ServiceStartFailed", {{6, 8}}, 800},
                      DialOutcomeCase{"ConnectionRemoved", {{7, 11}}, 623},
                      // The failure's reason, not that of the disconnection that follows it.
                      DialOutcomeCase{"LoginFailedThenDisconnected", {{6, 10}, {7, 2}}, 691},
                      // The plugin's Connect call fails at once (an IPsec proposal the server
                      // does not accept): "service start failed" from the VPN state "connect",
                      // or "service stopped" when the plugin quits on it.
                      DialOutcomeCase{"ConnectCallFailedAtOnce", {{6, 8}}, 788,
                                      "2024 IPsec could not be set up with the VPN server: " +
                                          kNmCauseIpsecRefused,
                                      3},
                      DialOutcomeCase{"PluginQuitInConnectCall", {{6, 4}}, 788,
                                      "2024 IPsec could not be set up with the VPN server: " +
                                          kNmCauseIpsecRefused,
                                      3},
                      // A CHAP refusal: after its Connect call the plugin says "connect
                      // failed" and stops; NetworkManager fails the activation, reason
                      // "unknown".
                      DialOutcomeCase{"PluginFailedAfterConnect", {{6, 0}}, 734,
                                      "2025 The VPN server ended the session before the tunnel "
                                      "was up: " + kNmCausePppEnded,
                                      3, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// NetworkManager's time for the plugin's Connect call runs out (the activation fails with
// "service start failed" after its time in the VPN state "connect"): the dial waits for the
// plugin to say it stopped and dials once more, and the second activation's result is the dial's.
TEST_F(NetworkManagerDialerTest, ConnectTimeOutIsDialledOnceMore) {
    // Here a failure after 50 ms in "connect" counts as the time-out (NetworkManager's is 10 s).
    NetworkManagerRemoteAccess quick{
        QDBusConnection::SystemBus, 20, NmConnectionOwner(), {PluginDir()}, /*timeOutMs=*/50};
    WriteVpnEntry(quick, RoutePolicy{}, suffix, kEntryName, "vpn.example.net", "alice", "pw1",
                  "sharedkey");
    const QString pluginPath = "/org/freedesktop/NetworkManager/VPN/Plugin";
    const QString pluginIface = "org.freedesktop.NetworkManager.VPN.Plugin";
    QDBusMessage probe = QDBusMessage::createMethodCall(kNm, pluginPath, kMock, "ClearCalls");
    if (QDBusConnection::systemBus().call(probe).type() != QDBusMessage::ReplyMessage) {
        Call("/org/freedesktop/NetworkManager", kMock, "AddMethod",
             {kTestIface, "AddPlugin", "", "",
              "self.AddObject('" + pluginPath + "', '" + pluginIface + "', {}, [])"});
        Call("/org/freedesktop/NetworkManager", kTestIface, "AddPlugin");
    }
    Call("/org/freedesktop/NetworkManager", kMock, "ClearCalls");
    ConnectionHandle handle;
    int rc = -1;
    std::thread dial([&] { rc = quick.Dial(kEntryName, "alice", "pw1", handle); });
    const QString first = WaitForActiveConnection();
    GiveVpnInterface(first);
    ChangeVpnState(first, 3, 1);  // the plugin's Connect call
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ChangeVpnState(first, 6, 8);  // NetworkManager gave up on it
    // The failed activation is ended; the plugin finishes the old attempt, then says it stopped.
    while (!Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Call(pluginPath, kMock, "EmitSignal",
         {pluginIface, "StateChanged", "u", QVariantList{QVariant::fromValue(6u)}});
    const QString second = WaitForActiveConnection();
    GiveVpnInterface(second);
    ChangeVpnState(second, 5, 1);
    dial.join();
    EXPECT_EQ(rc, 0);
    const QDBusMessage calls = Call("/org/freedesktop/NetworkManager", kMock, "GetMethodCalls",
                                    {QString("ActivateConnection")});
    EXPECT_EQ(calls.arguments().value(0).value<QDBusArgument>().currentSignature(), "a(tav)");
    int activations = 0;
    const QDBusArgument list = calls.arguments().value(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        list.beginStructure();
        qulonglong time = 0;
        QVariantList args;
        list >> time >> args;
        list.endStructure();
        ++activations;
    }
    list.endArray();
    EXPECT_EQ(activations, 2) << "dialled once more, and only once";
    uint32_t state = 0;
    EXPECT_EQ(quick.GetConnectStatus(handle.Get(), &state), 0);
    EXPECT_EQ(state, kRasConnected);
    HangUpConnection(quick, handle);
}

// NetworkManager still answering the activation when the hang-up comes (the watchdog, Stop or a
// shut-down): its ActivateConnection waits on a gate the test opens.
TEST_F(NetworkManagerDialerTest, HangUpBeforeNetworkManagerAnswersEndsTheActivation) {
    QTemporaryDir gate;
    const QString fifo = gate.filePath("gate");
    const QString asked = gate.filePath("asked");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const auto activate = [](const QString& before) {
        Call("/org/freedesktop/NetworkManager", kMock, "AddMethod",
             {kNm, "ActivateConnection", "ooo", "o",
              before + "ret = self.activate_connection(self, args[0], args[1], args[2])"});
    };
    activate("open('" + asked + "', 'w').close(); open('" + fifo + "').read(); ");
    WriteEntry(RoutePolicy{});

    auto attempt = std::make_shared<Attempt>();
    IdleWatchdog watchdog;
    std::vector<int> posted;
    std::atomic<bool> done{false};
    std::thread dial([&] {
        DialVpn(ras, *attempt, watchdog, kEntryName, "alice", "pw1",
                [&](int code, const QString&) { posted.push_back(code); });
        done = true;
    });
    while (!QFile::exists(asked)) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(attempt->connection.Empty()) << "the dial is reachable while NetworkManager works";
    uint32_t state = 99;
    EXPECT_EQ(ras.GetConnectStatus(attempt->connection.Get(), &state), 0);
    EXPECT_EQ(state, kRasConnecting);
    EXPECT_EQ(ras.LinkName(attempt->connection.Get()), QString());
    HangUpConnection(ras, attempt->connection);
    {
        QFile open(fifo);
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        open.write("go");
    }
    // A dial the hang-up missed would wait for its VPN for good; end it so the test can report.
    while (!done) {
        HangUpConnection(ras, attempt->connection);
        std::this_thread::yield();
    }
    dial.join();
    activate("");
    EXPECT_EQ(posted, std::vector<int>{RasError::kUserDisconnected});
    EXPECT_TRUE(Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty())
        << "NetworkManager is not left activating for a client that hung up";
}

// Orchestrator values no tunnel can be made of never reach NetworkManager: the entry written
// before stays as it was, with no trace of them in its data or its secrets.
struct InjectionCase {
    const char* name;
    const char* field;
    QString value;
    const char* notice;
};

void PrintTo(const InjectionCase& c, std::ostream* os) {
    *os << c.name;
}

const InjectionCase kInjections[] = {
    {"GatewayWithAnIkeOption", "gateway", "198.51.100.7\nipsec-ike=aes128",
     "2009 Unknown error code=502: the server sent an unusable gateway address"},
    {"UserWithAPppdPlugin", "user", "user\nplugin /tmp/evil.so",
     "2009 Unknown error code=502: the server sent an unusable IPsec user name"},
    {"KeyWithAQuoteAndNewline", "psk", "key\"\nleftauth=never",
     "2009 Unknown error code=502: the server sent an unusable pre-shared key"},
    {"PasswordWithNoauth", "password", "pw\"\nnoauth",
     "2009 Unknown error code=502: the server sent an unusable IPsec password"},
};

class NetworkManagerInjectionTest : public NetworkManagerDialerTest,
                                    public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(NetworkManagerInjectionTest, RefusedValuesNeverReachNetworkManager) {
    const InjectionCase& c = GetParam();
    WriteEntry(RoutePolicy{});
    TunnelValues values{"vpn.example.net", "alice", "pw1", "sharedkey"};
    const QByteArray field(c.field);
    (field == "gateway" ? values.gateway
     : field == "user"  ? values.user
     : field == "psk"   ? values.preSharedKey
                        : values.password) = c.value;
    LogCapture log;
    auto attempt = std::make_shared<Attempt>();
    IdleWatchdog watchdog;
    std::vector<std::pair<int, QString>> posted;
    MakeTunnel(ras, *attempt, watchdog, RoutePolicy{}, suffix, kEntryName, values,
               [&](int code, const QString& text) {
                   posted.push_back({code, text});
               });
    EXPECT_EQ(posted, (std::vector<std::pair<int, QString>>{{502, c.notice}}));
    ASSERT_EQ(log.Texts().size(), 1);
    EXPECT_TRUE(log.Texts()[0].startsWith("Refused tunnel value: "))
        << log.Texts()[0].toStdString();
    EXPECT_FALSE(log.Texts()[0].contains('\n'));
    if (field == "psk" || field == "password") {
        EXPECT_FALSE(log.Texts()[0].contains(c.value.mid(c.value.indexOf('\n') + 1)))
            << "the secret is masked";
    }

    const QString path = OurConnection();
    const auto data = Cast<NmStringMap>(Settings(path)["vpn"]["data"]);
    const auto secrets = Cast<NmStringMap>(Settings(path, "GetSecrets", {"vpn"})["vpn"]["secrets"]);
    EXPECT_EQ(data.value("gateway"), "vpn.example.net");
    EXPECT_EQ(secrets.value("ipsec-psk"), "sharedkey");
    for (const QString& held : data.values() + secrets.values()) {
        EXPECT_FALSE(held.contains('\n')) << held.toStdString();
    }
    EXPECT_TRUE(Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Values, NetworkManagerInjectionTest, ::testing::ValuesIn(kInjections),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the L2TP plugin NetworkManager cannot dial: the attempt says so and activates nothing.
TEST_F(NetworkManagerDialerTest, MissingPluginIsNamedInTheNotice) {
    QTemporaryDir noPlugins;
    NetworkManagerRemoteAccess withoutPlugin{
        QDBusConnection::SystemBus, 20, NmConnectionOwner(), {noPlugins.path()}};
    LogCapture log;
    auto attempt = std::make_shared<Attempt>();
    IdleWatchdog watchdog;
    std::vector<std::pair<int, QString>> posted;
    MakeTunnel(withoutPlugin, *attempt, watchdog, RoutePolicy{}, suffix, kEntryName,
               TunnelValues{"vpn.example.net", "alice", "pw1", "sharedkey"},
               [&](int code, const QString& text) {
                   posted.push_back({code, text});
               });
    EXPECT_EQ(posted, (std::vector<std::pair<int, QString>>{
                          {711,
                           "2009 Unknown error code=711: the L2TP VPN plugin for "
                           "NetworkManager is not installed"}}));
    EXPECT_EQ(log.Texts(), QStringList{"RasDial failed with error code 711"});
    EXPECT_TRUE(Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty());
}

// No NetworkManager on the bus at all.
TEST(NoNetworkManager, TheNoticeSaysItIsNotRunning) {
    NetworkManagerRemoteAccess ras{QDBusConnection::SystemBus, 20};
    LogCapture log;
    auto attempt = std::make_shared<Attempt>();
    IdleWatchdog watchdog;
    std::vector<std::pair<int, QString>> posted;
    MakeTunnel(ras, *attempt, watchdog, RoutePolicy{}, FixedHostSuffix("203.0.113.10", "203.0.113.11"), kEntryName,
               TunnelValues{"vpn.example.net", "alice", "pw1", "sharedkey"},
               [&](int code, const QString& text) {
                   posted.push_back({code, text});
               });
    EXPECT_EQ(posted, (std::vector<std::pair<int, QString>>{
                          {711, "2009 Unknown error code=711: NetworkManager is not running"}}));
    // The log keeps its lines as they were.
    EXPECT_EQ(log.Texts(), (QStringList{"RasSetEntry failed with error code 711",
                                        "RasSetCredentials failed with error code 711",
                                        "RasDial failed with error code 711"}));
}

// The tunnel's link as the L2TP plugin makes it: a point-to-point link named like pppd's,
// neither named nor aliased after the entry. A TUN link stands in; its open descriptor keeps it
// up and carries its traffic. The link goes away with the descriptor.
class TunLink {
public:
    TunLink(const char* name, const char* local, const char* peer) : m_name(name) {
        m_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
        if (m_fd < 0 || ioctl(m_fd, TUNSETIFF, &ifr) != 0) {
            ADD_FAILURE() << "TUN link " << name << ": " << std::strerror(errno);
            return;
        }
        // No IPv6 chatter of its own: the link's counters move only with the test's packets.
        QFile ipv6(QString("/proc/sys/net/ipv6/conf/%1/disable_ipv6").arg(name));
        if (ipv6.open(QIODevice::WriteOnly)) {
            ipv6.write("1");
        }
        EXPECT_EQ(QProcess::execute("ip", {"addr", "add", local, "peer", peer, "dev", name}), 0);
        EXPECT_EQ(QProcess::execute("ip", {"link", "set", name, "up"}), 0);
    }
    ~TunLink() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    TunLink(const TunLink&) = delete;
    TunLink& operator=(const TunLink&) = delete;

    // Sends `count` UDP datagrams to `peer` (routed out of this link) and takes them off the
    // link as its far end would, with whatever else the system sent there meanwhile. Returns the
    // bytes that left through the link.
    int64_t SendOut(const char* peer, int count, int payload) {
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, peer, &to.sin_addr);
        std::vector<char> data(size_t(payload), 'q');
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(sendto(sock, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to),
                      ssize_t(payload));
        }
        close(sock);
        int64_t bytes = 0;
        for (int ours = 0; ours < count;) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) {
                ADD_FAILURE() << "datagram " << ours << " never left " << m_name;
                break;
            }
            uint8_t packet[2048];
            const ssize_t n = read(m_fd, packet, sizeof packet);
            if (n <= 0) {
                continue;
            }
            bytes += n;
            if (n == 28 + payload && packet[9] == IPPROTO_UDP &&
                std::memcmp(&packet[16], &to.sin_addr, 4) == 0) {
                ++ours;
            }
        }
        return bytes;
    }

    // Delivers `count` IPv4 packets of `size` bytes from the far end. Returns the bytes written.
    int64_t Receive(const char* from, const char* to, int count, int size) {
        std::vector<uint8_t> packet(size_t(size), 0);
        packet[0] = 0x45;
        packet[2] = uint8_t(size >> 8);
        packet[3] = uint8_t(size & 0xff);
        packet[8] = 64;
        packet[9] = IPPROTO_UDP;
        inet_pton(AF_INET, from, &packet[12]);
        inet_pton(AF_INET, to, &packet[16]);
        int64_t bytes = 0;
        for (int i = 0; i < count; ++i) {
            const ssize_t n = write(m_fd, packet.data(), packet.size());
            EXPECT_EQ(n, ssize_t(size));
            bytes += n > 0 ? n : 0;
        }
        return bytes;
    }

private:
    const char* m_name;
    int m_fd = -1;
};

// The dial's activation with an IPv4 configuration: in the current form (AddressData) or the
// older one (Addresses, network byte order).
void GiveIp4Config(const QString& activePath, const QString& form, const QString& address) {
    static int count = 0;
    const QString config = QString("/org/freedesktop/NetworkManager/IP4Config/%1").arg(++count);
    Call("/org/freedesktop/NetworkManager", kTestIface, "AddIp4Config", {config, form, address});
    Call(
        activePath, kMock, "AddProperties",
        {"org.freedesktop.NetworkManager.Connection.Active",
         QVariant::fromValue(QVariantMap{
             {"Ip4Config", QVariant::fromValue(QDBusObjectPath(form == "none" ? "/" : config))}})});
}

void SetActiveProperty(const QString& activePath, const QString& name, const QVariant& value) {
    Call(activePath, "org.freedesktop.DBus.Properties", "Set",
         {"org.freedesktop.NetworkManager.Connection.Active", name,
          QVariant::fromValue(QDBusVariant(value))});
}

class NetworkManagerTunnelLink : public NetworkManagerDialerTest {
protected:
    static void SetUpTestSuite() {
        NetworkManagerDialerTest::SetUpTestSuite();
        Call("/org/freedesktop/NetworkManager", kMock, "AddMethod",
             {kTestIface, "AddIp4Config", "sss", "",
              "import socket, struct\n"
              "path, form, address = args\n"
              "data = dbus.Array([], signature='a{sv}')\n"
              "triples = dbus.Array([], signature='au')\n"
              "if form == 'AddressData':\n"
              "    data.append(dbus.Dictionary({'address': address, 'prefix': dbus.UInt32(32)},"
              " signature='sv'))\n"
              "if form == 'Addresses':\n"
              "    raw = struct.unpack('=I', socket.inet_aton(address))[0]\n"
              "    triples.append(dbus.Array([dbus.UInt32(raw), dbus.UInt32(32), dbus.UInt32(0)],"
              " signature='u'))\n"
              "self.AddObject(path, 'org.freedesktop.NetworkManager.IP4Config',"
              " {'AddressData': data, 'Addresses': triples}, [])"});
    }

    // Dials through the double until NetworkManager reports the VPN activated.
    QString DialActivated(ConnectionHandle& handle) {
        WriteEntry(RoutePolicy{});
        int rc = -1;
        std::thread dial([&] { rc = ras.Dial(kEntryName, "alice", "pw1", handle); });
        const QString active = WaitForActiveConnection();
        GiveVpnInterface(active);
        ChangeVpnState(active, 5, 1);
        dial.join();
        EXPECT_EQ(rc, 0);
        return active;
    }

    TunLink ppp0{"ppp0", "10.66.0.2", "10.66.0.1"};
    TunLink ppp1{"ppp1", "10.66.1.2", "10.66.1.1"};
};

struct LinkCase {
    const char* name;
    const char* form;     // how the address is published: AddressData, Addresses, none
    const char* address;  // the connection's IPv4 address
    QVariantMap active;   // properties of the active connection that differ from ours
    const char* link;     // the link found, "" for none
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class NetworkManagerTunnelLinkLookup : public NetworkManagerTunnelLink,
                                       public ::testing::WithParamInterface<LinkCase> {};

TEST_P(NetworkManagerTunnelLinkLookup, IsTheLinkHoldingTheActiveVpnConnectionsAddress) {
    const LinkCase& c = GetParam();
    ConnectionHandle handle;
    const QString active = DialActivated(handle);
    GiveIp4Config(active, c.form, c.address);
    for (auto it = c.active.begin(); it != c.active.end(); ++it) {
        SetActiveProperty(active, it.key(), it.value());
    }
    EXPECT_EQ(ras.LinkName(handle.Get()), QString(c.link));
    HangUpConnection(ras, handle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkManagerTunnelLinkLookup,
    ::testing::Values(LinkCase{"AddressData", "AddressData", "10.66.0.2", {}, "ppp0"},
                      LinkCase{"OtherLinksAddress", "AddressData", "10.66.1.2", {}, "ppp1"},
                      LinkCase{"OlderAddressesForm", "Addresses", "10.66.0.2", {}, "ppp0"},
                      LinkCase{"AddressOnNoLink", "AddressData", "10.66.9.2", {}, ""},
                      LinkCase{"NoIp4Config", "none", "10.66.0.2", {}, ""},
                      LinkCase{
                          "OtherId", "AddressData", "10.66.0.2", {{"Id", QString("Office")}}, ""},
                      LinkCase{"NotAVpn", "AddressData", "10.66.0.2", {{"Vpn", false}}, ""},
                      LinkCase{"StillActivating", "AddressData", "10.66.0.2", {{"State", 1u}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Readings "sent,received" of the monitor, handed over from its thread.
class Readings {
public:
    void Post(int kind, const QString& reading, int code) {
        std::lock_guard lock(m_mutex);
        m_events.push_back({kind, reading, code});
        m_changed.notify_all();
    }
    // The next event; false when none came within a generous bound (the monitor is stuck).
    bool Next(int* kind, int64_t* sent, int64_t* received) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10),
                                [this] { return m_taken < m_events.size(); })) {
            return false;
        }
        const auto& e = m_events[m_taken++];
        *kind = e.kind;
        const QStringList parts = e.reading.split(',');
        *sent = parts.value(0).toLongLong();
        *received = parts.value(1).toLongLong();
        return true;
    }

private:
    struct Event {
        int kind;
        QString reading;
        int code;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    size_t m_taken = 0;
};

// The monitor under NetworkManager: no link carries the entry's name, so it watches the link of
// the active VPN connection, and reads that link's counters, not another's.
TEST_F(NetworkManagerTunnelLink, MonitorReadsTheCountersOfTheVpnConnectionsLink) {
    ASSERT_EQ(if_nametoindex(kEntryName.toUtf8().constData()), 0u);
    auto attempt = std::make_shared<Attempt>();
    const QString active = DialActivated(attempt->connection);
    GiveIp4Config(active, "AddressData", "10.66.0.2");

    auto readings = std::make_shared<Readings>();
    MonitorConfig config;
    config.ras = std::shared_ptr<IRemoteAccess>(&ras, [](IRemoteAccess*) {});
    config.interfaces = std::make_shared<NetlinkInterfaceTable>();
    config.attempt = attempt;
    config.post = [readings](int kind, const QString& reading, int code) {
        readings->Post(kind, reading, code);
    };
    config.sliceMs = 5;
    const WorkerHandle monitor = StartMonitorThread(config);
    ASSERT_TRUE(monitor.Valid());

    int kind = -1;
    int64_t sent0 = 0;
    int64_t received0 = 0;
    ASSERT_TRUE(readings->Next(&kind, &sent0, &received0)) << "no reading of the VPN link";
    ASSERT_EQ(kind, kMonitorReading);
    EXPECT_EQ(attempt->tunnelLink.Get(), "ppp0") << "the attempt names the kernel's link";

    const int64_t out = ppp0.SendOut("10.66.0.1", 5, 100);
    const int64_t in = ppp0.Receive("10.66.0.1", "10.66.0.2", 4, 60);
    // Traffic on the other link must not show.
    ppp1.SendOut("10.66.1.1", 7, 300);
    ppp1.Receive("10.66.1.1", "10.66.1.2", 3, 500);
    EXPECT_GE(out, 5 * 128);
    EXPECT_EQ(in, 4 * 60);

    int64_t sent = sent0;
    int64_t received = received0;
    while (sent != sent0 + out || received != received0 + in) {
        ASSERT_TRUE(readings->Next(&kind, &sent, &received)) << "counters never caught up";
        ASSERT_EQ(kind, kMonitorReading);
        ASSERT_LE(sent, sent0 + out);
        ASSERT_LE(received, received0 + in);
    }

    attempt->monitorRun.store(false);
    EXPECT_TRUE(monitor.Wait(1500));
    HangUpConnection(ras, attempt->connection);
}

// What NetworkManager's double logged (every question it answered) from byte `from` on.
QByteArray NmLogSince(qint64 from) {
    const QByteArray name = qgetenv("QN_NM_LOG");
    EXPECT_FALSE(name.isEmpty()) << "QN_NM_LOG names the double's log";
    QFile log(QString::fromLocal8Bit(name));
    if (!log.open(QIODevice::ReadOnly) || !log.seek(from)) {
        ADD_FAILURE() << "cannot read the double's log";
        return {};
    }
    return log.readAll();
}

qint64 NmLogSize() {
    return QFile(QString::fromLocal8Bit(qgetenv("QN_NM_LOG"))).size();
}

// How often the VPN state of the activation at `activePath` was asked for since byte `from`.
int VpnStateQuestions(const QString& activePath, qint64 from) {
    const QByteArray question =
        ("Get " + activePath + " " + kVpnIface + ".VpnState\n").toUtf8();
    return int(NmLogSince(from).count(question));
}

MonitorConfig NmMonitorConfig(NetworkManagerRemoteAccess& ras, std::shared_ptr<Attempt> attempt,
                              std::shared_ptr<Readings> readings, int sliceMs) {
    MonitorConfig config;
    config.ras = std::shared_ptr<IRemoteAccess>(&ras, [](IRemoteAccess*) {});
    config.interfaces = std::make_shared<NetlinkInterfaceTable>();
    config.attempt = std::move(attempt);
    config.post = [readings](int kind, const QString& reading, int code) {
        readings->Post(kind, reading, code);
    };
    config.sliceMs = sliceMs;
    return config;
}

// While the tunnel lives the monitor reads its link every cycle and asks NetworkManager nothing:
// one question for the VPN state when it starts, then only NetworkManager's signals.
TEST_F(NetworkManagerTunnelLink, MonitorAsksNetworkManagerNothingWhileTheTunnelLives) {
    auto attempt = std::make_shared<Attempt>();
    const QString active = DialActivated(attempt->connection);
    GiveIp4Config(active, "AddressData", "10.66.0.2");
    auto readings = std::make_shared<Readings>();
    const qint64 from = NmLogSize();
    const WorkerHandle monitor =
        StartMonitorThread(NmMonitorConfig(ras, attempt, readings, /*sliceMs=*/5));
    ASSERT_TRUE(monitor.Valid());
    constexpr int kCycles = 30;
    for (int i = 0; i < kCycles; ++i) {
        int kind = -1;
        int64_t sent = 0;
        int64_t received = 0;
        ASSERT_TRUE(readings->Next(&kind, &sent, &received)) << "no reading in cycle " << i;
        ASSERT_EQ(kind, kMonitorReading);
    }
    EXPECT_EQ(VpnStateQuestions(active, from), 1) << NmLogSince(from).toStdString();
    attempt->monitorRun.store(false);
    EXPECT_TRUE(monitor.Wait(1500));
    HangUpConnection(ras, attempt->connection);
}

struct LostTunnelCase {
    const char* name;
    const char* method;  // the double's method that tells the end, with its state and reason
    uint32_t state;
    uint32_t reason;
};

void PrintTo(const LostTunnelCase& c, std::ostream* os) {
    *os << c.name;
}

class NetworkManagerTunnelLinkLost : public NetworkManagerTunnelLink,
                                 public ::testing::WithParamInterface<LostTunnelCase> {};

// NetworkManager's signal that the connection ended reaches the monitor at once: its cycle here
// is a minute, and the loss must come long before the first one ends.
TEST_P(NetworkManagerTunnelLinkLost, IsSeenFromNetworkManagersSignalWithoutWaitingForACycle) {
    const LostTunnelCase& c = GetParam();
    auto attempt = std::make_shared<Attempt>();
    const QString active = DialActivated(attempt->connection);
    Call(active, kMock, "AddMethod",
         {kTestIface, "EndActive", "uu", "",
          "self.EmitSignal('org.freedesktop.NetworkManager.Connection.Active', 'StateChanged', "
          "'uu', [args[0], args[1]])"});
    auto readings = std::make_shared<Readings>();
    const qint64 from = NmLogSize();
    const WorkerHandle monitor =
        StartMonitorThread(NmMonitorConfig(ras, attempt, readings, /*sliceMs=*/15000));
    ASSERT_TRUE(monitor.Valid());
    // Its one question comes after it has subscribed to the signals.
    while (VpnStateQuestions(active, from) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LogCapture log;
    Call(active, kTestIface, c.method, {QVariant::fromValue(c.state), QVariant::fromValue(c.reason)});
    int kind = -1;
    int64_t sent = 0;
    int64_t received = 0;
    ASSERT_TRUE(readings->Next(&kind, &sent, &received)) << "the loss was not seen";
    EXPECT_EQ(kind, kMonitorTunnelLost);
    EXPECT_TRUE(monitor.Wait(1500)) << "the monitor ends with the loss";
    EXPECT_TRUE(log.Texts().contains("Check status: disconnected")) << log.Texts().join('\n').toStdString();
    EXPECT_EQ(VpnStateQuestions(active, from), 1);
    HangUpConnection(ras, attempt->connection);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, NetworkManagerTunnelLinkLost,
    ::testing::Values(LostTunnelCase{"VpnFailed", "ChangeVpnState", 6, 3},
                      LostTunnelCase{"VpnDisconnected", "ChangeVpnState", 7, 2},
                      // Only the active connection tells: deactivated, its device gone.
                      LostTunnelCase{"ActiveConnectionDeactivated", "EndActive", 4, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
