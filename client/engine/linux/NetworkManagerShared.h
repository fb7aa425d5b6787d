// Names, constants and small helpers shared by the NetworkManager adapter's dial half
// (NetworkManagerRemoteAccess.cpp) and its monitor half (NetworkManagerMonitor.cpp). Private to
// the two; nothing else includes it.
#pragma once

#include "engine/linux/NetworkManagerRemoteAccess.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <QUuid>

#include "core/Log.h"

Q_DECLARE_METATYPE(NmSettings)
Q_DECLARE_METATYPE(NmStringMap)

namespace {

const QString kNmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kNmSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kNmSettingsIface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kNmConnectionIface =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString kNmVpnIface = QStringLiteral("org.freedesktop.NetworkManager.VPN.Connection");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kNmActiveIface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kNmPluginIface = QStringLiteral("org.freedesktop.NetworkManager.VPN.Plugin");
const QString kNmPluginPath = QStringLiteral("/org/freedesktop/NetworkManager/VPN/Plugin");
const QString kNmIp4ConfigIface = QStringLiteral("org.freedesktop.NetworkManager.IP4Config");

// NetworkManager's VPN connection states.
constexpr uint32_t kVpnActivated = 5;
constexpr uint32_t kVpnFailed = 6;
constexpr uint32_t kVpnDisconnected = 7;

constexpr int kCallTimeoutMs = 25000;
// How long a retry after NetworkManager's time-out waits for the plugin to stop at most.
constexpr int kPluginStopWaitMs = 20000;

// NetworkManager's VPN state-change reasons for a plugin that did not start.
constexpr uint32_t kVpnReasonServiceStartTimeout = 7;
constexpr uint32_t kVpnReasonServiceStartFailed = 8;

// NetworkManager's active-connection state "activated".
constexpr uint32_t kActiveActivated = 2;
// The monitor asks for the tunnel's link every cycle; all questions of one look-up together
// stay within this budget so a stop of the monitor is never held up for long.
constexpr int kLinkLookupBudgetMs = 1000;
constexpr int kMaxActiveConnections = 64;

// Each dial's own bus connection (see the header); closed when the dial ends.
class DialConnection {
public:
    explicit DialConnection(QDBusConnection::BusType type)
        : m_name(QStringLiteral("quillnet-nm-dial-%1").arg(++s_count)),
          m_bus(QDBusConnection::connectToBus(type, m_name)) {}
    ~DialConnection() { QDBusConnection::disconnectFromBus(m_name); }
    DialConnection(const DialConnection&) = delete;
    DialConnection& operator=(const DialConnection&) = delete;
    QDBusConnection& Bus() { return m_bus; }

private:
    static inline std::atomic<uint64_t> s_count{0};
    QString m_name;
    QDBusConnection m_bus;
};

// The name of the link in this network namespace that holds the IPv4 address, or empty.
inline QString LinkWithAddress(const QString& address) {
    in_addr wanted{};
    if (inet_pton(AF_INET, address.toLatin1().constData(), &wanted) != 1) {
        return {};
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    QString found;
    for (const ifaddrs* it = list; it != nullptr && found.isEmpty(); it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == wanted.s_addr) {
            found = QString::fromUtf8(it->ifa_name);
        }
    }
    freeifaddrs(list);
    return found;
}

inline void RegisterTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<NmSettings>();
        qDBusRegisterMetaType<NmStringMap>();
        return true;
    }();
    (void)done;
}

template <typename T>
inline T FromVariant(const QVariant& value) {
    if (value.canConvert<QDBusArgument>()) {
        return qdbus_cast<T>(value.value<QDBusArgument>());
    }
    return value.value<T>();
}

// Whether a failed call's error says that no NetworkManager owns its bus name (and none could be
// started for it).
inline bool IsNotRunningError(const QString& name) {
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

// The remote-access code for a failed call to NetworkManager itself; `cause` (when given)
// receives what the code does not tell.
inline int CallErrorToRasError(const QDBusMessage& reply, QString* cause = nullptr) {
    const QString name = reply.errorName();
    if (IsNotRunningError(name)) {
        if (cause != nullptr) {
            *cause = kNmCauseNotRunning;
        }
        return RasError::kServiceUnavailable;
    }
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) {
        return RasError::kServiceUnavailable;
    }
    if (name.endsWith(QLatin1String("PermissionDenied")) ||
        name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied")) {
        return RasError::kAccessDenied;
    }
    return RasError::kVpnFailed;
}

inline bool IsGoneError(const QString& name) {
    return name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

// What a write of the connection holds. Without secrets NetworkManager keeps those it has.
struct ConnectionValues {
    QString entryName;
    QString uuid;
    QString owner;  // empty: a connection of the whole system
    VpnEntry entry;
    QString user;
    NmStringMap secrets;
};

inline NmSettings BuildSettings(const ConnectionValues& values) {
    QVariantMap connection;
    connection[QStringLiteral("id")] = values.entryName;
    connection[QStringLiteral("uuid")] = values.uuid;
    connection[QStringLiteral("type")] = QStringLiteral("vpn");
    connection[QStringLiteral("autoconnect")] = false;
    if (!values.owner.isEmpty()) {
        connection[QStringLiteral("permissions")] =
            QStringList{QStringLiteral("user:%1:").arg(values.owner)};
    }

    NmStringMap data;
    data[QStringLiteral("gateway")] = values.entry.gateway;
    data[QStringLiteral("ipsec-enabled")] = QStringLiteral("yes");
    // Only encrypted password schemes; data encryption stays optional (no require-mppe).
    data[QStringLiteral("refuse-pap")] = QStringLiteral("yes");
    if (!values.user.isEmpty()) {
        data[QStringLiteral("user")] = values.user;
    }
    // Both secrets are saved by NetworkManager itself (readable by root only), never asked of
    // an agent: the client may dial with no desktop session around it.
    data[QStringLiteral("password-flags")] = QStringLiteral("0");
    data[QStringLiteral("ipsec-psk-flags")] = QStringLiteral("0");

    QVariantMap vpn;
    vpn[QStringLiteral("service-type")] = kNmL2tpServiceType;
    vpn[QStringLiteral("data")] = QVariant::fromValue(data);
    if (!values.secrets.isEmpty()) {
        vpn[QStringLiteral("secrets")] = QVariant::fromValue(values.secrets);
    }

    QVariantMap ipv4;
    ipv4[QStringLiteral("method")] = QStringLiteral("auto");
    ipv4[QStringLiteral("never-default")] = !values.entry.defaultGateway;
    ipv4[QStringLiteral("route-metric")] = qint64(values.entry.ipv4InterfaceMetric);
    // Everything goes through a tunnel that is the default route, name lookups too: with a
    // negative priority NetworkManager leaves the other links' DNS servers out while it is up, so
    // no query goes around it. Otherwise 0, NetworkManager's default (the tunnel's servers first,
    // the others after them).
    ipv4[QStringLiteral("dns-priority")] = values.entry.defaultGateway ? kFullTunnelDnsPriority : 0;
    QVariantMap ipv6;
    ipv6[QStringLiteral("method")] = QStringLiteral("ignore");

    NmSettings settings;
    settings[QStringLiteral("connection")] = connection;
    settings[QStringLiteral("vpn")] = vpn;
    settings[QStringLiteral("ipv4")] = ipv4;
    settings[QStringLiteral("ipv6")] = ipv6;
    return settings;
}

inline VpnEntry EntryFromSettings(const NmSettings& settings) {
    const QVariantMap vpn = settings.value(QStringLiteral("vpn"));
    const QVariantMap ipv4 = settings.value(QStringLiteral("ipv4"));
    const auto data = FromVariant<NmStringMap>(vpn.value(QStringLiteral("data")));
    VpnEntry entry;
    entry.gateway = data.value(QStringLiteral("gateway"));
    entry.defaultGateway = !ipv4.value(QStringLiteral("never-default")).toBool();
    entry.ipv4InterfaceMetric = ipv4.value(QStringLiteral("route-metric"), 1).toInt();
    return entry;
}

inline QString UuidOf(const NmSettings& settings) {
    return settings.value(QStringLiteral("connection")).value(QStringLiteral("uuid")).toString();
}

}  // namespace
