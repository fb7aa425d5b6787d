// The monitor's half of the NetworkManager adapter: the connection's state, following it by
// NetworkManager's signals, hanging up, and the tunnel's addresses and kernel link.
#include "engine/linux/NetworkManagerRemoteAccess.h"

#include "engine/linux/NetworkManagerShared.h"

// The path is copied under the lock and the bus call runs without it, so a slow NetworkManager
// never holds up other handles.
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
        // A vanished activation is reported as an unknown handle, not as a bus failure.
        if (IsGoneError(reply.errorName())) {
            return RasError::kInvalidHandle;
        }
        return CallErrorToRasError(reply);
    }
    // VpnStateActivated counts as connected, Failed and Disconnected as disconnected, and every
    // other state as still connecting.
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
    // A set m_result means the connection has already ended. An empty path means the handle was
    // unknown, and a bus that failed to connect gives kServiceUnavailable; neither one subscribes.
    SignalFollower(QDBusConnection::BusType type, uint64_t handle, QString path)
        : m_connection(type), m_path(std::move(path)) {
        m_handle = handle;
        QDBusConnection& bus = m_connection.Bus();
        if (m_path.isEmpty() || !bus.isConnected()) {
            m_result = m_path.isEmpty() ? RasError::kInvalidHandle : RasError::kServiceUnavailable;
            return;
        }
        const QString busService = QStringLiteral("org.freedesktop.DBus");
        // These matches carry the activation's path, so other activations' signals never reach
        // m_watcher.
        bus.connect(kNmService, m_path, kNmVpnIface, QStringLiteral("VpnStateChanged"), &m_watcher,
                    SLOT(OnVpnStateChanged(uint, uint, QDBusMessage)));
        bus.connect(kNmService, m_path, kNmActiveIface, QStringLiteral("StateChanged"), &m_watcher,
                    SLOT(OnActiveStateChanged(uint, uint, QDBusMessage)));
        // The match on argument 0 limits NameOwnerChanged to NetworkManager's own name.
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
            // A state that is still active leaves m_result unset, and Wait then listens for
            // signals.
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
        // Signals already queued are delivered first, so an end that came before Wait is seen
        // without waiting.
        QCoreApplication::sendPostedEvents(&m_watcher, 0);
        if (!Ended()) {
            QEventLoop loop;
            QObject::connect(&m_watcher, &NmVpnStateWatcher::Changed, &loop, [&] {
                if (Ended()) {
                    loop.quit();
                }
            });
            // A stop ends the wait at once: the run flag posts the quit.
            run.SetWaker([&loop] {
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
            QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
            // The waker is set before this check, so a stop that comes in between still quits the
            // loop.
            if (run.load()) {
                loop.exec();
            }
            // Cleared before `loop` goes out of scope, since the waker holds a reference to it.
            run.SetWaker({});
        }
        if (!run.load()) {
            return std::nullopt;
        }
        *state = Ended() ? kRasDisconnected : kRasConnected;
        // An unended wait yields 0 with state connected; an ended one gives the stored result.
        return Ended() ? *m_result : 0;
    }

private:
    // The first answer found is stored, so later calls return the same result.
    bool Ended() {
        if (m_result) {
            return true;
        }
        if (m_watcher.networkManagerLeft) {
            m_result = RasError::kServiceUnavailable;
            return true;
        }
        // Changes are looked up by this follower's path only.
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

// An unknown handle gives an empty path, and so a follower that ends at once with kInvalidHandle.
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
        // `aborted` is set before the entry is erased, so a dial still running on another thread,
        // which holds the same Active, sees the hang-up.
        it->second->aborted.store(true);
        path = it->second->path;
        m_active.erase(it);
    }
    // Before NetworkManager has answered the activation there is nothing to end yet; the dial
    // ends it as soon as it knows its path.
    if (!path.isEmpty()) {
        // The call goes out after the lock is released, so other handles are not held up while
        // NetworkManager answers.
        Deactivate(m_bus, path);
    }
}

QStringList NetworkManagerRemoteAccess::VpnAddresses(const QString& entryName) {
    // One deadline covers every call below, so the whole lookup stays within kLinkLookupBudgetMs.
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
        // The timeout is at least 1 ms, since a remaining time of 0 would not act as a short
        // limit.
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
    // At most kMaxActiveConnections connections are looked at, however many NetworkManager lists.
    for (qsizetype i = 0; i < paths.size() && i < kMaxActiveConnections; ++i) {
        QVariant all;
        if (!ask(paths[i].path(), QStringLiteral("GetAll"), {kNmActiveIface}, &all)) {
            continue;
        }
        const auto props = FromVariant<QVariantMap>(all);
        const QString config =
            FromVariant<QDBusObjectPath>(props.value(QStringLiteral("Ip4Config"))).path();
        // A connection is used only when it matches the entry by Id, is a VPN, is activated and
        // has a real IPv4 configuration path ("/" means none).
        if (props.value(QStringLiteral("Id")).toString() != entryName ||
            !props.value(QStringLiteral("Vpn")).toBool() ||
            props.value(QStringLiteral("State")).toUInt() != kActiveActivated || config.isEmpty() ||
            config == QLatin1String("/")) {
            continue;
        }
        QString address;
        // The first AddressData entry is used; any further addresses are ignored.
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
                // The word goes into s_addr unchanged, since it is already in network byte order.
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

// The shared_ptr keeps the Active alive even if a hang-up erases its entry during the lookup.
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
    // The cached name is reused only while its cached address still resolves to that same link.
    if (!cachedLink.isEmpty() && LinkWithAddress(cachedAddress) == cachedLink) {
        return cachedLink;
    }
    QString link;
    QString address;
    // The first address that maps to a local link wins.
    for (const QString& candidate : VpnAddresses(active->entryName)) {
        link = LinkWithAddress(candidate);
        if (!link.isEmpty()) {
            address = candidate;
            break;
        }
    }
    // The result is stored even when empty, which clears a stale cache entry.
    std::lock_guard lock(m_mutex);
    active->linkName = link;
    active->linkAddress = address;
    return link;
}
