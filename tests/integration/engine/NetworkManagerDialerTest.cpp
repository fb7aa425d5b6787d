// The NetworkManager dialer against python3-dbusmock's NetworkManager on a private bus, with the
// active connection's VPN interface added by the test the way NetworkManager publishes it.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <thread>

#include "EngineTestSupport.h"
#include "engine/VpnDialer.h"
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

void SetVpnState(const QString& activePath, uint32_t state) {
    QDBusMessage probe =
        QDBusMessage::createMethodCall(kNm, activePath, "org.freedesktop.DBus.Properties", "Get");
    probe << kVpnIface << QString("VpnState");
    if (QDBusConnection::systemBus().call(probe).type() == QDBusMessage::ReplyMessage) {
        Call(
            activePath, "org.freedesktop.DBus.Properties", "Set",
            {kVpnIface, "VpnState", QVariant::fromValue(QDBusVariant(QVariant::fromValue(state)))});
        return;
    }
    Call(activePath, kMock, "AddProperties",
         {kVpnIface, QVariant::fromValue(QVariantMap{{"VpnState", QVariant::fromValue(state)},
                                                     {"Banner", QString()}})});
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

    NetworkManagerRemoteAccess ras{QDBusConnection::SystemBus, 20};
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
    EXPECT_EQ(data.value("ipsec-psk"), "sharedkey");
    EXPECT_EQ(data.value("password-flags"), "0");
    EXPECT_EQ(data.value("user"), QString()) << "the user travels with the dial";
    EXPECT_TRUE(s["ipv4"]["never-default"].toBool()) << "blacklist mode: not the default gateway";
    EXPECT_EQ(s["ipv4"]["route-metric"].toLongLong(), 1);
    EXPECT_EQ(s["ipv6"]["method"].toString(), "ignore");

    VpnEntry entry;
    ASSERT_EQ(ras.GetEntryProperties(kEntryName, &entry), 0);
    EXPECT_EQ(entry.gateway, "vpn.example.net");
    EXPECT_FALSE(entry.defaultGateway);
    WriteEntry(RoutePolicy{1, suffix, ""});
    ASSERT_EQ(ras.GetEntryProperties(kEntryName, &entry), 0);
    EXPECT_TRUE(entry.defaultGateway);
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
    EXPECT_TRUE(handle.Empty());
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
}

void ChangeVpnState(const QString& activePath, uint32_t state, uint32_t reason) {
    Call(activePath, kTestIface, "ChangeVpnState",
         {QVariant::fromValue(state), QVariant::fromValue(reason)});
}

// The watchdog is not what these dials test; it never fires.
class IdleWatchdog : public Watchdog {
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
};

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
    EngineShared shared;
    IdleWatchdog watchdog;
    std::vector<int> posted;
    std::thread dial([&] {
        DialVpn(ras, shared, watchdog, kEntryName, "alice", "pw1",
                [&](int code, const QString&) { posted.push_back(code); });
    });
    const QString active = WaitForActiveConnection();
    GiveVpnInterface(active);
    ChangeVpnState(active, 4, 1);  // fetching the IP configuration: still dialling
    for (const Change& change : c.changes) {
        ChangeVpnState(active, change.state, change.reason);
    }
    dial.join();
    EXPECT_EQ(posted, std::vector<int>{c.code});
    if (c.code == 0) {
        EXPECT_TRUE(log.Texts().isEmpty()) << log.Texts().join('\n').toStdString();
        uint32_t state = 0;
        EXPECT_EQ(ras.GetConnectStatus(shared.connection.Get(), &state), 0);
        EXPECT_EQ(state, kRasConnected);
    } else {
        EXPECT_EQ(log.Texts(),
                  QStringList{QString("RasDial failed with error code %1").arg(c.code)});
        EXPECT_TRUE(Paths("/org/freedesktop/NetworkManager", kNm, "ActiveConnections").isEmpty())
            << "a failed dial leaves no activation";
    }
    HangUpConnection(ras, shared.connection);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, NetworkManagerDialOutcomeTest,
    ::testing::Values(DialOutcomeCase{"Activated", {{5, 1}}, 0},
                      DialOutcomeCase{"LoginFailed", {{6, 10}}, 691},
                      DialOutcomeCase{"NoSecrets", {{6, 9}}, 691},
                      DialOutcomeCase{"ConnectTimeout", {{6, 6}}, 619},
                      DialOutcomeCase{"ServiceStartFailed", {{6, 8}}, 800},
                      DialOutcomeCase{"ConnectionRemoved", {{7, 11}}, 623},
                      // The failure's reason, not that of the disconnection that follows it.
                      DialOutcomeCase{"LoginFailedThenDisconnected", {{6, 10}, {7, 2}}, 691}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
