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
QString LinkWithAddress(const QString& address) {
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

void RegisterTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<NmSettings>();
        qDBusRegisterMetaType<NmStringMap>();
        return true;
    }();
    (void)done;
}

template <typename T>
T FromVariant(const QVariant& value) {
    if (value.canConvert<QDBusArgument>()) {
        return qdbus_cast<T>(value.value<QDBusArgument>());
    }
    return value.value<T>();
}

// Whether a failed call's error says that no NetworkManager owns its bus name (and none could be
// started for it).
bool IsNotRunningError(const QString& name) {
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn."));
}

// The remote-access code for a failed call to NetworkManager itself; `cause` (when given)
// receives what the code does not tell.
int CallErrorToRasError(const QDBusMessage& reply, QString* cause = nullptr) {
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

bool IsGoneError(const QString& name) {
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

NmSettings BuildSettings(const ConnectionValues& values) {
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
    QVariantMap ipv6;
    ipv6[QStringLiteral("method")] = QStringLiteral("ignore");

    NmSettings settings;
    settings[QStringLiteral("connection")] = connection;
    settings[QStringLiteral("vpn")] = vpn;
    settings[QStringLiteral("ipv4")] = ipv4;
    settings[QStringLiteral("ipv6")] = ipv6;
    return settings;
}

VpnEntry EntryFromSettings(const NmSettings& settings) {
    const QVariantMap vpn = settings.value(QStringLiteral("vpn"));
    const QVariantMap ipv4 = settings.value(QStringLiteral("ipv4"));
    const auto data = FromVariant<NmStringMap>(vpn.value(QStringLiteral("data")));
    VpnEntry entry;
    entry.gateway = data.value(QStringLiteral("gateway"));
    entry.defaultGateway = !ipv4.value(QStringLiteral("never-default")).toBool();
    entry.ipv4InterfaceMetric = ipv4.value(QStringLiteral("route-metric"), 1).toInt();
    return entry;
}

QString UuidOf(const NmSettings& settings) {
    return settings.value(QStringLiteral("connection")).value(QStringLiteral("uuid")).toString();
}

}  // namespace

bool IsConnectTimeOut(uint32_t reason, qint64 connectMs, qint64 timeOutMs) {
    // NetworkManager reports a Connect call that ran out of time as the service failing to
    // start (its log says "Timeout was reached"); only the time spent tells it from a plugin
    // that gave up by itself.
    return (reason == kVpnReasonServiceStartTimeout || reason == kVpnReasonServiceStartFailed) &&
           connectMs >= timeOutMs;
}

int NmVpnReasonToRasError(uint32_t reason) {
    switch (reason) {
        case 2:  // user disconnected
            return RasError::kUserDisconnected;
        case 3:  // the underlying device went away
        case 6:  // connect timeout
            return RasError::kPortDisconnected;
        case 9:   // no secrets
        case 10:  // login failed
            return RasError::kAuthenticationFailure;
        case 11:  // connection removed
            return RasError::kCannotFindEntry;
        default:
            return RasError::kVpnFailed;
    }
}

int NmActivationErrorToRasError(const QString& errorName) {
    if (errorName.endsWith(QLatin1String(".UnknownConnection"))) {
        return RasError::kCannotFindEntry;
    }
    if (errorName.endsWith(QLatin1String(".ConnectionAlreadyActive"))) {
        return RasError::kAlreadyDialing;
    }
    QDBusMessage fake = QDBusMessage::createError(errorName, QString());
    return CallErrorToRasError(fake);
}

QStringList NmVpnPluginDirs() {
    return {QStringLiteral("/usr/lib/NetworkManager/VPN"),
            QStringLiteral("/etc/NetworkManager/VPN")};
}

QString NmConnectionOwner() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr) {
        return QString::fromLocal8Bit(found->pw_name);
    }
    return {};
}

NetworkManagerRemoteAccess::NetworkManagerRemoteAccess(QDBusConnection::BusType busType, int pollMs,
                                                       QString owner, QStringList pluginDirs,
                                                       qint64 connectTimeOutMs)
    : m_busType(busType),
      m_bus(busType == QDBusConnection::SystemBus ? QDBusConnection::systemBus()
                                                  : QDBusConnection::sessionBus()),
      m_pollMs(pollMs),
      m_connectTimeOutMs(connectTimeOutMs),
      m_owner(std::move(owner)),
      m_pluginDirs(std::move(pluginDirs)) {
    RegisterTypes();
}

QString NetworkManagerRemoteAccess::LastDialFailureCause() {
    std::lock_guard lock(m_mutex);
    return m_lastCause;
}

bool NetworkManagerRemoteAccess::L2tpPluginInstalled() const {
    // NetworkManager knows a VPN plugin by its description file; without one it refuses the
    // activation anyway, after the connection has been written.
    for (const QString& dir : m_pluginDirs) {
        if (QFileInfo(QDir(dir).filePath(QStringLiteral("nm-l2tp-service.name"))).isFile()) {
            return true;
        }
    }
    return false;
}

int NetworkManagerRemoteAccess::FindConnection(const QString& entryName, QString* path,
                                               NmSettings* settings, QString* cause) {
    path->clear();
    const QDBusMessage reply =
        m_bus.call(QDBusMessage::createMethodCall(kNmService, kNmSettingsPath, kNmSettingsIface,
                                                  QStringLiteral("ListConnections")),
                   QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return CallErrorToRasError(reply, cause);
    }
    const auto paths = FromVariant<QList<QDBusObjectPath>>(reply.arguments().at(0));
    for (const QDBusObjectPath& candidate : paths) {
        const QDBusMessage got = m_bus.call(
            QDBusMessage::createMethodCall(kNmService, candidate.path(), kNmConnectionIface,
                                           QStringLiteral("GetSettings")),
            QDBus::Block, kCallTimeoutMs);
        if (got.type() != QDBusMessage::ReplyMessage || got.arguments().isEmpty()) {
            continue;  // a connection we may not read is not ours
        }
        const auto found = FromVariant<NmSettings>(got.arguments().at(0));
        if (found.value(QStringLiteral("connection")).value(QStringLiteral("id")).toString() ==
            entryName) {
            *path = candidate.path();
            *settings = found;
            return 0;
        }
    }
    return 0;
}

int NetworkManagerRemoteAccess::UpdateConnection(const QString& path, const NmSettings& settings,
                                                 QString* cause) {
    QDBusMessage call =
        path.isEmpty()
            ? QDBusMessage::createMethodCall(kNmService, kNmSettingsPath, kNmSettingsIface,
                                             QStringLiteral("AddConnection"))
            : QDBusMessage::createMethodCall(kNmService, path, kNmConnectionIface,
                                             QStringLiteral("Update"));
    call << QVariant::fromValue(settings);
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage ? 0 : CallErrorToRasError(reply, cause);
}

int NetworkManagerRemoteAccess::VpnSecrets(const QString& path, NmStringMap* secrets,
                                           QString* cause) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNmService, path, kNmConnectionIface,
                                                       QStringLiteral("GetSecrets"));
    call << QStringLiteral("vpn");
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return CallErrorToRasError(reply, cause);
    }
    const auto got = FromVariant<NmSettings>(reply.arguments().at(0));
    const QVariant value = got.value(QStringLiteral("vpn")).value(QStringLiteral("secrets"));
    // Anything but text secrets (a connection without any may answer otherwise) holds none.
    if (value.canConvert<QDBusArgument>() &&
        value.value<QDBusArgument>().currentSignature() == QLatin1String("a{ss}")) {
        *secrets = FromVariant<NmStringMap>(value);
    } else {
        secrets->clear();
    }
    return 0;
}

int NetworkManagerRemoteAccess::GetEntryProperties(const QString& entryName, VpnEntry* entry) {
    QString path;
    NmSettings settings;
    if (const int rc = FindConnection(entryName, &path, &settings); rc != 0) {
        return rc;
    }
    if (path.isEmpty()) {
        return RasError::kCannotFindEntry;
    }
    *entry = EntryFromSettings(settings);
    return 0;
}

int NetworkManagerRemoteAccess::SetEntryProperties(const QString& entryName,
                                                   const VpnEntry& entry) {
    QString path;
    NmSettings existing;
    if (const int rc = FindConnection(entryName, &path, &existing); rc != 0) {
        return rc;
    }
    ConnectionValues values{entryName, UuidOf(existing), m_owner, entry, {}, {}};
    if (values.uuid.isEmpty()) {
        values.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    // All properties are replaced; the secrets NetworkManager holds stay (none are sent), and
    // the pre-shared key follows with SetCredentials.
    return UpdateConnection(path, BuildSettings(values));
}

int NetworkManagerRemoteAccess::SetCredentials(const QString& entryName,
                                               const QString& preSharedKey) {
    QString path;
    NmSettings existing;
    if (const int rc = FindConnection(entryName, &path, &existing); rc != 0 || path.isEmpty()) {
        return rc != 0 ? rc : RasError::kCannotFindEntry;
    }
    ConnectionValues values{entryName, UuidOf(existing), m_owner, EntryFromSettings(existing), {},
                            {}};
    values.secrets[QStringLiteral("ipsec-psk")] = preSharedKey;
    return UpdateConnection(path, BuildSettings(values));
}

int NetworkManagerRemoteAccess::Dial(const QString& entryName, const QString& user,
                                     const QString& password, ConnectionHandle& handle) {
    // The handle exists before the first question to NetworkManager, so a hang-up from another
    // thread (the watchdog, Stop, shut-down) reaches every step of the dial.
    auto active = std::make_shared<Active>();
    active->entryName = entryName;
    uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_nextHandle++;
        m_active[id] = active;
        m_lastCause.clear();
    }
    handle.Set(id);

    QString cause;
    const int rc = DialActive(active, user, password, &cause);
    std::lock_guard lock(m_mutex);
    if (rc != 0) {
        m_active.erase(id);
        m_lastCause = cause;
    }
    return rc;
}

int NetworkManagerRemoteAccess::DialActive(const std::shared_ptr<Active>& active,
                                           const QString& user, const QString& password,
                                           QString* cause) {
    if (!L2tpPluginInstalled()) {
        *cause = kNmCausePluginMissing;
        return RasError::kServiceUnavailable;
    }
    QString path;
    NmSettings existing;
    if (const int rc = FindConnection(active->entryName, &path, &existing, cause); rc != 0) {
        return rc;
    }
    if (path.isEmpty()) {
        return RasError::kCannotFindEntry;
    }
    // The pre-shared key stored with the entry goes back with the dial's own secrets: an update
    // that carries secrets replaces all of them.
    NmStringMap stored;
    if (const int rc = VpnSecrets(path, &stored, cause); rc != 0) {
        return rc;
    }
    ConnectionValues values{
        active->entryName, UuidOf(existing), m_owner, EntryFromSettings(existing), user, {}};
    values.secrets[QStringLiteral("ipsec-psk")] = stored.value(QStringLiteral("ipsec-psk"));
    if (!password.isEmpty()) {
        values.secrets[QStringLiteral("password")] = password;
    }
    if (active->aborted.load()) {
        return RasError::kUserDisconnected;
    }
    if (const int rc = UpdateConnection(path, BuildSettings(values), cause); rc != 0) {
        return rc;
    }
    if (active->aborted.load()) {
        return RasError::kUserDisconnected;
    }

    DialConnection dialBus(m_busType);
    QDBusConnection& bus = dialBus.Bus();
    if (!bus.isConnected()) {
        return RasError::kServiceUnavailable;
    }
    // Subscribed before the activation is asked for, on the same connection: the bus then
    // matches every state change of the new activation.
    NmVpnStateWatcher watcher;
    const QString vpnSignal = QStringLiteral("VpnStateChanged");
    const QString activeSignal = QStringLiteral("StateChanged");
    const QString ownerSignal = QStringLiteral("NameOwnerChanged");
    const QString busService = QStringLiteral("org.freedesktop.DBus");
    bus.connect(kNmService, QString(), kNmVpnIface, vpnSignal, &watcher,
                SLOT(OnVpnStateChanged(uint, uint, QDBusMessage)));
    bus.connect(kNmService, QString(), kNmActiveIface, activeSignal, &watcher,
                SLOT(OnActiveStateChanged(uint, uint, QDBusMessage)));
    bus.connect(busService, QStringLiteral("/org/freedesktop/DBus"), busService, ownerSignal,
                QStringList{kNmService}, QString(), &watcher,
                SLOT(OnNameOwnerChanged(QString, QString, QString)));
    bus.connect(QString(), kNmPluginPath, kNmPluginIface, activeSignal, &watcher,
                SLOT(OnPluginStateChanged(uint)));
    const auto unsubscribe = qScopeGuard([&] {
        bus.disconnect(kNmService, QString(), kNmVpnIface, vpnSignal, &watcher,
                       SLOT(OnVpnStateChanged(uint, uint, QDBusMessage)));
        bus.disconnect(kNmService, QString(), kNmActiveIface, activeSignal, &watcher,
                       SLOT(OnActiveStateChanged(uint, uint, QDBusMessage)));
        bus.disconnect(busService, QStringLiteral("/org/freedesktop/DBus"), busService,
                       ownerSignal, QStringList{kNmService}, QString(), &watcher,
                       SLOT(OnNameOwnerChanged(QString, QString, QString)));
        bus.disconnect(QString(), kNmPluginPath, kNmPluginIface, activeSignal, &watcher,
                       SLOT(OnPluginStateChanged(uint)));
    });

    int rc = ActivateAndWait(bus, active, path, watcher, cause);
    if (rc != 0 && !active->aborted.load()) {
        // NetworkManager gives the plugin's Connect call a fixed time and fails the activation
        // when it runs out, also when the server was just slow to answer: such a dial is tried
        // once more.
        const NmVpnStateWatcher::Change change = watcher.changes.value(active->path);
        if (change.state == kVpnFailed && IsConnectTimeOut(change.reason, change.connectMs, m_connectTimeOutMs)) {
            WriteLog(QStringLiteral("NetworkManager: the L2TP plugin's Connect call ran out of "
                                    "time after %1 ms; dialling once more")
                         .arg(change.connectMs));
            WaitForPluginStop(active, watcher);
            // A failed activation leaves NetworkManager without the dial's secrets.
            cause->clear();
            rc = UpdateConnection(path, BuildSettings(values), cause);
            if (rc == 0 && !active->aborted.load()) {
                rc = ActivateAndWait(bus, active, path, watcher, cause);
            }
        }
    }
    return rc;
}

void NetworkManagerRemoteAccess::WaitForPluginStop(const std::shared_ptr<Active>& active,
                                                  NmVpnStateWatcher& watcher) {
    // The plugin goes on with the attempt NetworkManager gave up on and fails the next one
    // while it does: the retry waits until it says it stopped (or a while at most).
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (watcher.pluginStopped || active->aborted.load() || watcher.networkManagerLeft) {
            loop.quit();
        }
    });
    QObject::connect(&watcher, &NmVpnStateWatcher::Changed, &loop, [&] {
        if (watcher.pluginStopped || watcher.networkManagerLeft) {
            loop.quit();
        }
    });
    QTimer::singleShot(kPluginStopWaitMs, &loop, &QEventLoop::quit);
    QCoreApplication::sendPostedEvents(&watcher, 0);
    if (!watcher.pluginStopped) {
        check.start(m_pollMs);
        loop.exec();
    }
}

int NetworkManagerRemoteAccess::ActivateAndWait(QDBusConnection& bus,
                                                const std::shared_ptr<Active>& active,
                                                const QString& path, NmVpnStateWatcher& watcher,
                                                QString* cause) {
    watcher.pluginStopped = false;
    QCoreApplication::sendPostedEvents(&watcher, 0);
    watcher.ForgetEarlierActivations();
    QDBusMessage call = QDBusMessage::createMethodCall(kNmService, kNmPath, kNmService,
                                                       QStringLiteral("ActivateConnection"));
    call << QVariant::fromValue(QDBusObjectPath(path))
         << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))
         << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")));
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // NetworkManager names the service type it has no plugin for.
        if (reply.errorName().endsWith(QLatin1String(".ConnectionNotAvailable")) &&
            reply.errorMessage().contains(kNmL2tpServiceType)) {
            *cause = kNmCausePluginMissing;
            return RasError::kServiceUnavailable;
        }
        if (IsNotRunningError(reply.errorName())) {
            *cause = kNmCauseNotRunning;
        }
        return NmActivationErrorToRasError(reply.errorName());
    }

    bool hungUp = false;
    {
        std::lock_guard lock(m_mutex);
        active->path = FromVariant<QDBusObjectPath>(reply.arguments().at(0)).path();
        hungUp = active->aborted.load();
    }
    if (hungUp) {
        // The hang-up came while NetworkManager was still answering: it found no activation to
        // end, so the dial ends it now.
        Deactivate(bus, active->path);
        return RasError::kUserDisconnected;
    }
    return WaitForVpn(bus, active, watcher);
}

void NetworkManagerRemoteAccess::Deactivate(QDBusConnection& bus, const QString& activePath) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNmService, kNmPath, kNmService,
                                                       QStringLiteral("DeactivateConnection"));
    call << QVariant::fromValue(QDBusObjectPath(activePath));
    bus.call(call, QDBus::Block, kCallTimeoutMs);
}

int NetworkManagerRemoteAccess::WaitForVpn(QDBusConnection& bus,
                                           const std::shared_ptr<Active>& active,
                                           NmVpnStateWatcher& watcher) {
    int result = -1;
    // What the signals received so far say; -1 while the activation goes on.
    const auto settle = [&] {
        if (active->aborted.load()) {
            result = RasError::kUserDisconnected;
        } else if (const auto it = watcher.changes.constFind(active->path);
                   it != watcher.changes.constEnd() && NmVpnStateWatcher::EndsDial(it->state)) {
            result = it->state == kVpnActivated ? 0 : NmVpnReasonToRasError(it->reason);
            if (result != 0) {
                WriteLog(QStringLiteral("NetworkManager: VPN state %1, reason %2")
                             .arg(it->state)
                             .arg(it->reason));
            }
        } else if (watcher.networkManagerLeft) {
            result = RasError::kServiceUnavailable;
        }
    };

    // One question for the state: NetworkManager may have been done before the path was known
    // here. Its reply comes after every signal sent before it, so a failure keeps its reason.
    QDBusMessage get = QDBusMessage::createMethodCall(kNmService, active->path, kPropertiesIface,
                                                      QStringLiteral("Get"));
    get << kNmVpnIface << QStringLiteral("VpnState");
    const QDBusMessage reply = bus.call(get, QDBus::Block, kCallTimeoutMs);
    QCoreApplication::sendPostedEvents(&watcher, 0);
    settle();
    if (result < 0) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            if (FromVariant<QDBusVariant>(reply.arguments().at(0)).variant().toUInt() ==
                kVpnActivated) {
                result = 0;
            }
        } else if (IsGoneError(reply.errorName())) {
            result = RasError::kPortDisconnected;  // the activation vanished
        } else if (CallErrorToRasError(reply) == RasError::kServiceUnavailable) {
            result = RasError::kServiceUnavailable;
        }
    }

    if (result < 0) {
        // From here on only NetworkManager's signals move the dial; a hang-up from another
        // thread is a flag, looked at without asking NetworkManager anything.
        QEventLoop loop;
        QObject::connect(&watcher, &NmVpnStateWatcher::Changed, &loop, [&] {
            settle();
            if (result >= 0) {
                loop.quit();
            }
        });
        QTimer hangUpCheck;
        QObject::connect(&hangUpCheck, &QTimer::timeout, &loop, [&] {
            if (active->aborted.load()) {
                settle();
                loop.quit();
            }
        });
        hangUpCheck.start(m_pollMs);
        loop.exec();
    }
    if (result != 0) {
        // Leave nothing half-activated behind.
        Deactivate(bus, active->path);
    }
    return result;
}

int NetworkManagerRemoteAccess::GetConnectStatus(uint64_t handle, uint32_t* state) {
    QString path;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_active.find(handle);
        if (it == m_active.end()) {
            return RasError::kInvalidHandle;
        }
        path = it->second->path;
    }
    if (path.isEmpty()) {
        *state = kRasConnecting;  // NetworkManager has not answered the activation yet
        return 0;
    }
    QDBusMessage get =
        QDBusMessage::createMethodCall(kNmService, path, kPropertiesIface, QStringLiteral("Get"));
    get << kNmVpnIface << QStringLiteral("VpnState");
    const QDBusMessage reply = m_bus.call(get, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (IsGoneError(reply.errorName())) {
            return RasError::kInvalidHandle;
        }
        return CallErrorToRasError(reply);
    }
    const uint32_t vpnState = FromVariant<QDBusVariant>(reply.arguments().at(0)).variant().toUInt();
    if (vpnState == kVpnActivated) {
        *state = kRasConnected;
    } else if (vpnState == kVpnFailed || vpnState == kVpnDisconnected) {
        *state = kRasDisconnected;
    } else {
        *state = kRasConnecting;
    }
    return 0;
}

// Follows one activation on the monitor's thread, on a bus connection of its own (signals reach
// the thread without the main thread's event loop).
class NetworkManagerRemoteAccess::SignalFollower : public IRemoteAccess::Follower {
public:
    SignalFollower(QDBusConnection::BusType type, uint64_t handle, QString path)
        : m_connection(type), m_path(std::move(path)) {
        m_handle = handle;
        QDBusConnection& bus = m_connection.Bus();
        if (m_path.isEmpty() || !bus.isConnected()) {
            m_result = m_path.isEmpty() ? RasError::kInvalidHandle : RasError::kServiceUnavailable;
            return;
        }
        const QString busService = QStringLiteral("org.freedesktop.DBus");
        bus.connect(kNmService, m_path, kNmVpnIface, QStringLiteral("VpnStateChanged"), &m_watcher,
                    SLOT(OnVpnStateChanged(uint, uint, QDBusMessage)));
        bus.connect(kNmService, m_path, kNmActiveIface, QStringLiteral("StateChanged"), &m_watcher,
                    SLOT(OnActiveStateChanged(uint, uint, QDBusMessage)));
        bus.connect(busService, QStringLiteral("/org/freedesktop/DBus"), busService,
                    QStringLiteral("NameOwnerChanged"), QStringList{kNmService}, QString(),
                    &m_watcher, SLOT(OnNameOwnerChanged(QString, QString, QString)));
        // Once subscribed, one question: the connection may have ended before.
        QDBusMessage get = QDBusMessage::createMethodCall(kNmService, m_path, kPropertiesIface,
                                                          QStringLiteral("Get"));
        get << kNmVpnIface << QStringLiteral("VpnState");
        get.setAutoStartService(false);
        const QDBusMessage reply = bus.call(get, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const uint32_t vpnState =
                FromVariant<QDBusVariant>(reply.arguments().at(0)).variant().toUInt();
            if (vpnState == kVpnFailed || vpnState == kVpnDisconnected) {
                m_result = 0;
            }
        } else if (IsGoneError(reply.errorName())) {
            m_result = RasError::kInvalidHandle;
        } else {
            m_result = CallErrorToRasError(reply);
        }
    }

    std::optional<int> Wait(int waitMs, RunFlag& run, uint32_t* state) override {
        QCoreApplication::sendPostedEvents(&m_watcher, 0);
        if (!Ended()) {
            QEventLoop loop;
            QObject::connect(&m_watcher, &NmVpnStateWatcher::Changed, &loop, [&] {
                if (Ended()) {
                    loop.quit();
                }
            });
            // A stop is a flag of this process: looked at often, without asking anyone.
            QTimer stopCheck;
            QObject::connect(&stopCheck, &QTimer::timeout, &loop, [&] {
                if (!run.load()) {
                    loop.quit();
                }
            });
            stopCheck.start(kStopCheckMs);
            QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
            if (run.load()) {
                loop.exec();
            }
        }
        if (!run.load()) {
            return std::nullopt;
        }
        *state = Ended() ? kRasDisconnected : kRasConnected;
        return Ended() ? *m_result : 0;
    }

private:
    static constexpr int kStopCheckMs = 50;

    bool Ended() {
        if (m_result) {
            return true;
        }
        if (m_watcher.networkManagerLeft) {
            m_result = RasError::kServiceUnavailable;
            return true;
        }
        const auto it = m_watcher.changes.constFind(m_path);
        if (it != m_watcher.changes.constEnd() &&
            (it->state == kVpnFailed || it->state == kVpnDisconnected)) {
            WriteLog(QStringLiteral("NetworkManager: VPN state %1, reason %2")
                         .arg(it->state)
                         .arg(it->reason));
            m_result = 0;
            return true;
        }
        return false;
    }

    DialConnection m_connection;
    NmVpnStateWatcher m_watcher;
    QString m_path;
    // Set once the connection has ended: 0 (it failed or was disconnected) or why it is gone.
    std::optional<int> m_result;
};

std::unique_ptr<IRemoteAccess::Follower> NetworkManagerRemoteAccess::Follow(uint64_t handle) {
    QString path;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_active.find(handle);
        if (it != m_active.end()) {
            path = it->second->path;
        }
    }
    return std::make_unique<SignalFollower>(m_busType, handle, path);
}

void NetworkManagerRemoteAccess::HangUp(uint64_t handle) {
    QString path;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_active.find(handle);
        if (it == m_active.end()) {
            return;
        }
        it->second->aborted.store(true);
        path = it->second->path;
        m_active.erase(it);
    }
    // Before NetworkManager has answered the activation there is nothing to end yet; the dial
    // ends it as soon as it knows its path.
    if (!path.isEmpty()) {
        Deactivate(m_bus, path);
    }
}

QStringList NetworkManagerRemoteAccess::VpnAddresses(const QString& entryName) {
    const QDeadlineTimer deadline(kLinkLookupBudgetMs);
    // One property question; never starts NetworkManager, never outlasts the budget.
    const auto ask = [&](const QString& path, const QString& method, const QVariantList& args,
                         QVariant* value) {
        if (deadline.hasExpired()) {
            return false;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(kNmService, path, kPropertiesIface, method);
        call.setArguments(args);
        call.setAutoStartService(false);
        const QDBusMessage reply =
            m_bus.call(call, QDBus::Block, int(qMax<qint64>(1, deadline.remainingTime())));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return false;
        }
        *value = reply.arguments().at(0);
        return true;
    };
    const auto property = [&](const QString& path, const QString& iface, const QString& name,
                              QVariant* value) {
        QVariant wrapped;
        if (!ask(path, QStringLiteral("Get"), {iface, name}, &wrapped)) {
            return false;
        }
        *value = FromVariant<QDBusVariant>(wrapped).variant();
        return true;
    };

    QStringList addresses;
    QVariant value;
    if (!property(kNmPath, kNmService, QStringLiteral("ActiveConnections"), &value)) {
        return addresses;
    }
    const auto paths = FromVariant<QList<QDBusObjectPath>>(value);
    for (qsizetype i = 0; i < paths.size() && i < kMaxActiveConnections; ++i) {
        QVariant all;
        if (!ask(paths[i].path(), QStringLiteral("GetAll"), {kNmActiveIface}, &all)) {
            continue;
        }
        const auto props = FromVariant<QVariantMap>(all);
        const QString config =
            FromVariant<QDBusObjectPath>(props.value(QStringLiteral("Ip4Config"))).path();
        if (props.value(QStringLiteral("Id")).toString() != entryName ||
            !props.value(QStringLiteral("Vpn")).toBool() ||
            props.value(QStringLiteral("State")).toUInt() != kActiveActivated || config.isEmpty() ||
            config == QLatin1String("/")) {
            continue;
        }
        QString address;
        if (property(config, kNmIp4ConfigIface, QStringLiteral("AddressData"), &value)) {
            const auto data = FromVariant<QList<QVariantMap>>(value);
            if (!data.isEmpty()) {
                address = data.first().value(QStringLiteral("address")).toString();
            }
        }
        if (address.isEmpty() &&
            property(config, kNmIp4ConfigIface, QStringLiteral("Addresses"), &value)) {
            // The older form: (address, prefix, gateway) triples in network byte order.
            const auto triples = FromVariant<QList<QList<uint>>>(value);
            if (!triples.isEmpty() && !triples.first().isEmpty()) {
                in_addr raw{};
                raw.s_addr = triples.first().first();
                char text[INET_ADDRSTRLEN] = {};
                if (inet_ntop(AF_INET, &raw, text, sizeof text) != nullptr) {
                    address = QString::fromLatin1(text);
                }
            }
        }
        if (!address.isEmpty()) {
            addresses.append(address);
        }
    }
    return addresses;
}

QString NetworkManagerRemoteAccess::LinkName(uint64_t handle) {
    std::shared_ptr<Active> active;
    QString cachedLink;
    QString cachedAddress;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_active.find(handle);
        if (it == m_active.end()) {
            return {};
        }
        active = it->second;
        cachedLink = active->linkName;
        cachedAddress = active->linkAddress;
    }
    if (!cachedLink.isEmpty() && LinkWithAddress(cachedAddress) == cachedLink) {
        return cachedLink;
    }
    QString link;
    QString address;
    for (const QString& candidate : VpnAddresses(active->entryName)) {
        link = LinkWithAddress(candidate);
        if (!link.isEmpty()) {
            address = candidate;
            break;
        }
    }
    std::lock_guard lock(m_mutex);
    active->linkName = link;
    active->linkAddress = address;
    return link;
}
