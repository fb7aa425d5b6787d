// The NetworkManager dialer against the real NetworkManager and its L2TP plugin, run by
// with-real-networkmanager.sh in a network namespace of their own.
//
// Covered here: the connection as NetworkManager accepts and stores it (the plugin's keys, the
// secret flags, the owner), what another local user can read of it, a dial that reaches the
// plugin and an IPsec server and the result its failure gives, hang-up, status and the link
// look-up on NetworkManager's own objects during an activation, refused tunnel values, a missing
// plugin.
// Where a dial stops: NetworkManager starts nm-l2tp-service and hands it the secrets; the plugin
// writes its strongSwan configuration with the pre-shared key and starts strongSwan, whose IKE
// (IKEv1 main mode) with the peer's strongSwan completes when the keys match: both ends hold an
// established IKE_SA. In quick mode the two agree on ESP, but the plugin asks for transport mode
// and strongSwan's userspace ESP (the only ESP here: the kernel has none) carries tunnel mode
// only, so the client cannot install the CHILD_SA, refuses it (NO_PROPOSAL_CHOSEN) and the plugin
// fails the connection about 5 s after the dial began. With keys that differ the peer cannot
// read the client's identity, no IKE_SA comes up and NetworkManager gives up on the plugin after
// about 10 s. Past IPsec the plugin would need xl2tpd and pppd, and this kernel has neither PPP
// (/dev/ppp) nor L2TP, so no VPN connection is ever activated and the tunnel's link on an
// activated connection is left to the NetworkManager double.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>
#include <filesystem>
#include <thread>

#include "EngineTestSupport.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/VpnDialer.h"
#include "engine/linux/NetworkManagerRemoteAccess.h"

Q_DECLARE_METATYPE(NmSettings)
Q_DECLARE_METATYPE(NmStringMap)

namespace {

const QString kNm = "org.freedesktop.NetworkManager";
const QString kNmPath = "/org/freedesktop/NetworkManager";
const QString kConnectionIface = "org.freedesktop.NetworkManager.Settings.Connection";
const QString kActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
const QString kGateway = "192.168.91.1";  // the peer namespace's address on the veth link

template <typename T>
T Cast(const QVariant& v) {
    return v.canConvert<QDBusArgument>() ? qdbus_cast<T>(v.value<QDBusArgument>()) : v.value<T>();
}

QDBusMessage Call(const QString& path, const QString& iface, const QString& method,
                  const QVariantList& args = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNm, path, iface, method);
    call.setArguments(args);
    return QDBusConnection::systemBus().call(call);
}

QVariant Property(const QString& path, const QString& iface, const QString& name) {
    const QDBusMessage reply = Call(path, "org.freedesktop.DBus.Properties", "Get", {iface, name});
    return Cast<QDBusVariant>(reply.arguments().value(0)).variant();
}

// The active VPN connections NetworkManager holds.
QStringList ActiveVpns() {
    QStringList vpns;
    for (const auto& p :
         Cast<QList<QDBusObjectPath>>(Property(kNmPath, kNm, "ActiveConnections"))) {
        if (Property(p.path(), kActiveIface, "Vpn").toBool()) {
            vpns.append(p.path());
        }
    }
    return vpns;
}

void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The settings object of the connection the dialer writes.
QString OurConnection() {
    const QDBusMessage reply = Call("/org/freedesktop/NetworkManager/Settings",
                                    "org.freedesktop.NetworkManager.Settings", "ListConnections");
    for (const auto& p : Cast<QList<QDBusObjectPath>>(reply.arguments().value(0))) {
        const auto s =
            Cast<NmSettings>(Call(p.path(), kConnectionIface, "GetSettings").arguments().value(0));
        if (s["connection"]["id"].toString() == kEntryName) {
            return p.path();
        }
    }
    return {};
}

NmStringMap Data(const QString& path) {
    const auto s =
        Cast<NmSettings>(Call(path, kConnectionIface, "GetSettings").arguments().value(0));
    return Cast<NmStringMap>(s["vpn"]["data"]);
}

NmStringMap Secrets(const QString& path) {
    const auto s =
        Cast<NmSettings>(Call(path, kConnectionIface, "GetSecrets", {"vpn"}).arguments().value(0));
    return Cast<NmStringMap>(s["vpn"]["secrets"]);
}

// The connection as NetworkManager saved it (its keyfile), for what no D-Bus call shows.
QString Keyfile(QFileDevice::Permissions* permissions = nullptr) {
    const QDir dir(qEnvironmentVariable("QN_REAL_NM_CONNS"));
    for (const QFileInfo& file : dir.entryInfoList(QDir::Files)) {
        QFile f(file.filePath());
        if (f.open(QIODevice::ReadOnly)) {
            const QString text = QString::fromUtf8(f.readAll());
            if (text.contains("\nid=" + kEntryName + "\n")) {
                if (permissions != nullptr) {
                    *permissions = f.permissions();
                }
                return text;
            }
        }
    }
    return {};
}

// A log file from `from` on, and its size now: NetworkManager's (with what the plugin and its
// strongSwan print) and the peer's charon's.
QString LogFrom(const char* variable, qint64 from = 0) {
    QFile f(qEnvironmentVariable(variable));
    if (!f.open(QIODevice::ReadOnly) || !f.seek(from)) {
        return {};
    }
    return QString::fromUtf8(f.readAll());
}

qint64 LogSize(const char* variable) {
    return QFileInfo(qEnvironmentVariable(variable)).size();
}

QString NetworkManagerLog(qint64 from = 0) {
    return LogFrom("QN_REAL_NM_LOG", from);
}

// Whether the strongSwan the plugin started (starter, charon) runs in this network namespace.
bool StrongSwanRunsHere() {
    const auto netns = [](const QString& pid) {
        std::error_code error;
        return std::filesystem::read_symlink(("/proc/" + pid + "/ns/net").toStdString(), error)
            .string();
    };
    const std::string ours = netns("self");
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile comm("/proc/" + pid + "/comm");
        if (pid.toInt() > 0 && comm.open(QIODevice::ReadOnly)) {
            const QByteArray name = comm.readAll().trimmed();
            if ((name == "charon" || name == "starter") && netns(pid) == ours) {
                return true;
            }
        }
    }
    return false;
}

// NetworkManager gives up on the plugin after 10 s, and a hang-up ends its activation at once,
// while the plugin's IPsec step runs on; the plugin process serves the next activation too, so a
// dial before that step has ended meets a busy plugin whose late failure ends the new activation
// (or that never answers). Waits, from the log written since `from`, until every IPsec step the
// plugin began has its outcome and its strongSwan has stopped.
void WaitForThePluginsIpsecStep(qint64 from) {
    const auto settled = [from] {
        const QString log = NetworkManagerLog(from);
        return log.count("starting ipsec") == log.count("Could not establish IPsec connection") +
                                                  log.count("IPsec connection is up") &&
               !StrongSwanRunsHere();
    };
    while (!settled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs a program as the unprivileged user "nobody"; its standard output and error together.
QString RunAsNobody(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("setpriv",
            QStringList{"--reuid=nobody", "--regid=nogroup", "--clear-groups", program} + args);
    EXPECT_TRUE(p.waitForFinished(30000)) << program.toStdString();
    return QString::fromUtf8(p.readAll());
}

class IdleWatchdog : public IWatchdog {
public:
    void Arm() override {}
    void Disarm() override {}
};

class RealNetworkManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qDBusRegisterMetaType<NmSettings>();
        qDBusRegisterMetaType<NmStringMap>();
    }

    // The next test dials a plugin that is not busy with this test's IPsec step.
    void SetUp() override { nmLogStart = LogSize("QN_REAL_NM_LOG"); }
    void TearDown() override { WaitForThePluginsIpsecStep(nmLogStart); }

    void WriteEntry() {
        WriteVpnEntry(ras, RoutePolicy{}, suffix, kEntryName, kGateway, "alice", "pw1",
                      "sharedkey");
    }

    // A connect attempt's dial: MakeTunnel as the connect worker runs it.
    std::vector<std::pair<int, QString>> Tunnel(const TunnelValues& values) {
        std::vector<std::pair<int, QString>> posted;
        MakeTunnel(ras, *attempt, watchdog, RoutePolicy{}, suffix, kEntryName, values,
                   [&](int code, const QString& text) {
                       posted.push_back({code, text});
                   });
        return posted;
    }

    qint64 nmLogStart = 0;
    NetworkManagerRemoteAccess ras{QDBusConnection::SystemBus, 50};
    const QString suffix = FixedHostSuffix("203.0.113.10", "203.0.113.11");
    std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();
    IdleWatchdog watchdog;
};

// NetworkManager takes the connection as written, with the plugin's own keys: the key and the
// password are secrets saved by NetworkManager (flags 0), the connection belongs to the user.
TEST_F(RealNetworkManager, AcceptsTheEntryWithThePluginsKeysAndSecretFlags) {
    LogCapture log;
    WriteEntry();
    WriteEntry();  // updated in place
    EXPECT_TRUE(log.Texts().isEmpty()) << log.Texts().join('\n').toStdString();

    const QString path = OurConnection();
    ASSERT_FALSE(path.isEmpty());
    const auto s =
        Cast<NmSettings>(Call(path, kConnectionIface, "GetSettings").arguments().value(0));
    EXPECT_EQ(s["connection"]["permissions"].toStringList(), QStringList{"user:root:"});
    EXPECT_EQ(s["vpn"]["service-type"].toString(), kNmL2tpServiceType);
    EXPECT_EQ(s["ipv6"]["method"].toString(), "ignore");
    const NmStringMap data = Data(path);
    EXPECT_EQ(data.value("gateway"), kGateway);
    EXPECT_EQ(data.value("ipsec-enabled"), "yes");
    EXPECT_EQ(data.value("refuse-pap"), "yes");
    EXPECT_EQ(data.value("password-flags"), "0");
    EXPECT_EQ(data.value("ipsec-psk-flags"), "0");
    EXPECT_FALSE(data.contains("ipsec-psk"));
    EXPECT_EQ(Secrets(path).value("ipsec-psk"), "sharedkey");

    QFileDevice::Permissions mode;
    const QString keyfile = Keyfile(&mode);
    EXPECT_TRUE(keyfile.contains("[vpn-secrets]\nipsec-psk=sharedkey\n")) << keyfile.toStdString();
    EXPECT_EQ(mode & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    VpnEntry entry;
    ASSERT_EQ(ras.GetEntryProperties(kEntryName, &entry), 0);
    EXPECT_EQ(entry.gateway, kGateway);
    EXPECT_FALSE(entry.defaultGateway);
}

// Another local user sees neither the connection's key nor its password, by nmcli or by D-Bus.
TEST_F(RealNetworkManager, AnotherUserCannotReadTheKey) {
    WriteEntry();
    const QString path = OurConnection();
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(Secrets(path).value("ipsec-psk"), "sharedkey") << "root reads it";

    const QString shown = RunAsNobody("nmcli", {"--show-secrets", "-g", "vpn.data,vpn.secrets",
                                                "connection", "show", kEntryName});
    EXPECT_FALSE(shown.contains("sharedkey")) << shown.toStdString();
    for (const char* method : {"GetSettings", "GetSecrets"}) {
        QStringList args{"--system", "--print-reply", "--dest=" + kNm, path,
                         kConnectionIface + "." + method};
        if (QByteArray(method) == "GetSecrets") {
            args << "string:vpn";
        }
        const QString answer = RunAsNobody("dbus-send", args);
        EXPECT_FALSE(answer.contains("sharedkey")) << method << ": " << answer.toStdString();
        EXPECT_TRUE(answer.contains("Error")) << method << ": " << answer.toStdString();
    }
}

struct IpsecCase {
    const char* name;
    const char* preSharedKey;  // the key the dial hands over; the peer holds "sharedkey"
    bool ikeEstablished;       // whether the peer then holds an IKE_SA with the client
    int code;                  // the connect result
    QString notice;            // the notice it shows
};

void PrintTo(const IpsecCase& c, std::ostream* os) {
    *os << c.name;
}

class RealNetworkManagerIpsec : public RealNetworkManager,
                                public ::testing::WithParamInterface<IpsecCase> {};

// A dial goes through NetworkManager to the L2TP plugin, whose strongSwan authenticates to the
// LAN's IPsec server with the dial's pre-shared key when that is the server's. IPsec goes no
// further here (see the top of this file), the plugin fails the connection, and that failure is
// the connect result, with the cause NetworkManager lets the client name.
TEST_P(RealNetworkManagerIpsec, DialReachesTheIpsecServerAndItsFailureIsTheResult) {
    const IpsecCase& c = GetParam();
    const qint64 peerLogStart = LogSize("QN_PEER_IPSEC_LOG");
    LogCapture log;
    const auto posted = Tunnel({kGateway, "alice", "pw1", c.preSharedKey});
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted.at(0).first, c.code);
    EXPECT_EQ(log.Texts(), QStringList{QString("RasDial failed with error code %1").arg(c.code)});
    EXPECT_EQ(ConnectionStateMachine::FailureMessage(posted.at(0).first, posted.at(0).second),
              c.notice);

    EXPECT_TRUE(NetworkManagerLog(nmLogStart).contains("starting ipsec"))
        << "the plugin got its secrets";
    const QString path = OurConnection();
    EXPECT_EQ(Data(path).value("user"), "alice");
    EXPECT_EQ(Secrets(path).value("password"), "pw1");
    EXPECT_EQ(Secrets(path).value("ipsec-psk"), c.preSharedKey);
    EXPECT_TRUE(ActiveVpns().isEmpty()) << "nothing left activating";
    uint32_t state = 0;
    EXPECT_EQ(ras.GetConnectStatus(attempt->connection.Get(), &state), RasError::kInvalidHandle);

    WaitForThePluginsIpsecStep(nmLogStart);  // and the IKE it began
    const QString peerLog = LogFrom("QN_PEER_IPSEC_LOG", peerLogStart);
    EXPECT_TRUE(peerLog.contains("192.168.91.2 is initiating a Main Mode IKE_SA"))
        << peerLog.toStdString();
    const QRegularExpression established(
        R"(IKE_SA l2tp\[\d+\] established between 192\.168\.91\.1\[192\.168\.91\.1\]\.\.\.)"
        R"(192\.168\.91\.2\[192\.168\.91\.2\])");
    EXPECT_EQ(peerLog.contains(established), c.ikeEstablished) << peerLog.toStdString();
    // With the IKE_SA up, quick mode agrees on the ESP the CHILD_SA would use.
    EXPECT_EQ(peerLog.contains("selected proposal: ESP:"), c.ikeEstablished)
        << peerLog.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Keys, RealNetworkManagerIpsec,
                         ::testing::Values(
                             // The plugin's Connect call fails at once (quick mode refused).
                             IpsecCase{"TheServersKey", "sharedkey", true, 788,
                                       "2024 IPsec could not be set up with the VPN server: " +
                                           kNmCauseIpsecRefused},
                             // NetworkManager's time for it runs out, on the retry too.
                             IpsecCase{"AnotherKey", "otherkey", false, 800,
                                       "2007 Server may be unreachable!: " +
                                           kNmCauseIpsecNoAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

// Status, link look-up and hang-up on NetworkManager's own objects while the plugin works.
TEST_F(RealNetworkManager, HangUpDuringActivationEndsIt) {
    WriteEntry();
    std::vector<int> posted;
    std::thread dial([&] {
        DialVpn(ras, *attempt, watchdog, kEntryName, "alice", "pw1",
                [&](int code, const QString&) { posted.push_back(code); });
    });
    while (ActiveVpns().isEmpty()) {
        Pause();
    }
    const uint64_t handle = attempt->connection.Get();
    ASSERT_NE(handle, 0u);
    uint32_t state = 99;
    EXPECT_EQ(ras.GetConnectStatus(handle, &state), 0);
    EXPECT_EQ(state, kRasConnecting);
    // The activated ethernet connection holds an address; it is not the tunnel's link.
    EXPECT_EQ(ras.LinkName(handle), QString());

    HangUpConnection(ras, attempt->connection);
    dial.join();
    EXPECT_EQ(posted, std::vector<int>{RasError::kUserDisconnected});
    while (!ActiveVpns().isEmpty()) {
        Pause();
    }
    EXPECT_EQ(ras.GetConnectStatus(handle, &state), RasError::kInvalidHandle);
}

struct InjectionCase {
    const char* name;
    TunnelValues values;
    const char* marker;  // what must not reach NetworkManager
};

void PrintTo(const InjectionCase& c, std::ostream* os) {
    *os << c.name;
}

class RealNetworkManagerInjection : public RealNetworkManager,
                                    public ::testing::WithParamInterface<InjectionCase> {};

// What NetworkManager (and its keyfile) holds after an attempt with values that would add
// options to the plugin's helpers: the entry written before, unchanged.
TEST_P(RealNetworkManagerInjection, RefusedValuesNeverReachIt) {
    const InjectionCase& c = GetParam();
    WriteEntry();
    const QString before = Keyfile();
    ASSERT_FALSE(before.isEmpty());
    const auto posted = Tunnel(c.values);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, 502);
    EXPECT_TRUE(posted[0].second.startsWith("2009 Unknown error code=502: the server sent"))
        << posted[0].second.toStdString();
    const QString after = Keyfile();
    EXPECT_FALSE(after.contains(c.marker)) << after.toStdString();
    EXPECT_EQ(after, before);
    EXPECT_TRUE(ActiveVpns().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, RealNetworkManagerInjection,
    ::testing::Values(
        InjectionCase{
            "Gateway", {"198.51.100.7\nipsec-ike=aes128", "alice", "pw1", "k"}, "ipsec-ike"},
        InjectionCase{"User", {kGateway, "user\nplugin /tmp/evil.so", "pw1", "k"}, "evil.so"},
        InjectionCase{"Key", {kGateway, "alice", "pw1", "key\"\nleftauth=never"}, "leftauth"},
        InjectionCase{"Password", {kGateway, "alice", "pw\"\nnoauth", "k"}, "noauth"}),
    [](const auto& info) { return std::string(info.param.name); });

// NetworkManager without the L2TP plugin (its description hidden from NetworkManager alone).
TEST(RealNetworkManagerWithoutPlugin, TheNoticeNamesThePlugin) {
    qDBusRegisterMetaType<NmSettings>();
    qDBusRegisterMetaType<NmStringMap>();
    NetworkManagerRemoteAccess ras{QDBusConnection::SystemBus, 50};
    auto attempt = std::make_shared<Attempt>();
    IdleWatchdog watchdog;
    LogCapture log;
    std::vector<std::pair<int, QString>> posted;
    MakeTunnel(ras, *attempt, watchdog, RoutePolicy{}, FixedHostSuffix("203.0.113.10", "203.0.113.11"), kEntryName,
               {kGateway, "alice", "pw1", "sharedkey"}, [&](int code, const QString& text) {
                   posted.push_back({code, text});
               });
    EXPECT_EQ(posted, (std::vector<std::pair<int, QString>>{
                          {711,
                           "2009 Unknown error code=711: the L2TP VPN plugin for "
                           "NetworkManager is not installed"}}));
    EXPECT_EQ(log.Texts(), QStringList{"RasDial failed with error code 711"});
    EXPECT_TRUE(ActiveVpns().isEmpty());
}

}  // namespace
