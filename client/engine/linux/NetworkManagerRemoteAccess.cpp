#include "engine/linux/NetworkManagerRemoteAccess.h"

#include "engine/linux/NetworkManagerShared.h"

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

NmDialFailure NmFailedActivation(uint32_t reason, qint64 connectMs, int pluginFailure,
                                 qint64 timeOutMs) {
    constexpr uint32_t kReasonUnknown = 0;
    constexpr uint32_t kReasonServiceStopped = 4;
    constexpr uint32_t kReasonConnectTimeout = 6;
    if (IsConnectTimeOut(reason, connectMs, timeOutMs)) {
        return {RasError::kVpnFailed, kNmCauseIpsecNoAnswer};
    }
    const bool pluginEnded = reason == kReasonUnknown || reason == kReasonServiceStopped ||
                             reason == kVpnReasonServiceStartFailed;
    if (pluginEnded && pluginFailure == kNmPluginFailureConnect) {
        // The plugin gave up after its Connect call had returned: its PPP session ended.
        return {RasError::kPppEnded, kNmCausePppEnded};
    }
    if (pluginEnded && pluginFailure < 0 && connectMs >= 0) {
        // The Connect call failed before its time was up: IPsec ended with an answer.
        return {RasError::kIpsecFailed, kNmCauseIpsecRefused};
    }
    if (reason == kReasonConnectTimeout) {
        return {RasError::kPortDisconnected, kNmCausePppTimedOut};
    }
    return {NmVpnReasonToRasError(reason), QString()};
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
    const QString failureSignal = QStringLiteral("Failure");
    bus.connect(QString(), kNmPluginPath, kNmPluginIface, failureSignal, &watcher,
                SLOT(OnPluginFailure(uint)));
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
        bus.disconnect(QString(), kNmPluginPath, kNmPluginIface, failureSignal, &watcher,
                       SLOT(OnPluginFailure(uint)));
    });

    int rc = ActivateAndWait(bus, active, path, watcher, cause);
    if (rc != 0 && !active->aborted.load()) {
        // NetworkManager gives the plugin's Connect call a fixed time and fails the activation
        // when it runs out, also when the server was just slow to answer: such a dial is tried
        // once more.
        const NmVpnStateWatcher::Change change = watcher.changes.value(active->path);
        if (change.state == kVpnFailed &&
            IsConnectTimeOut(change.reason, change.connectMs, m_connectTimeOutMs)) {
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
    return WaitForVpn(bus, active, watcher, cause);
}

void NetworkManagerRemoteAccess::Deactivate(QDBusConnection& bus, const QString& activePath) {
    QDBusMessage call = QDBusMessage::createMethodCall(kNmService, kNmPath, kNmService,
                                                       QStringLiteral("DeactivateConnection"));
    call << QVariant::fromValue(QDBusObjectPath(activePath));
    bus.call(call, QDBus::Block, kCallTimeoutMs);
}

int NetworkManagerRemoteAccess::WaitForVpn(QDBusConnection& bus,
                                           const std::shared_ptr<Active>& active,
                                           NmVpnStateWatcher& watcher, QString* cause) {
    int result = -1;
    // What the signals received so far say; -1 while the activation goes on.
    const auto settle = [&] {
        if (active->aborted.load()) {
            result = RasError::kUserDisconnected;
        } else if (const auto it = watcher.changes.constFind(active->path);
                   it != watcher.changes.constEnd() && NmVpnStateWatcher::EndsDial(it->state)) {
            result = 0;
            if (it->state != kVpnActivated) {
                const NmDialFailure failure =
                    NmFailedActivation(it->reason, it->connectMs, watcher.pluginFailure,
                                       m_connectTimeOutMs);
                result = failure.code;
                *cause = failure.cause;
                WriteLog(QStringLiteral("NetworkManager: VPN state %1, reason %2, %3 ms in the "
                                        "VPN state \"connect\", plugin failure %4")
                             .arg(it->state)
                             .arg(it->reason)
                             .arg(it->connectMs)
                             .arg(watcher.pluginFailure));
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
