#pragma once
// The remote-access service of a Linux desktop: NetworkManager over D-Bus (system bus). The
// entry is a VPN connection of service type org.freedesktop.NetworkManager.l2tp whose id is the
// entry name (added, or updated when one exists); dialling activates it and waits for the VPN
// state; failures map onto the remote-access codes of EngineTypes.h.
//
// The connection belongs to the user the client runs as (connection.permissions), so dialling
// needs NetworkManager's settings.modify.own only, and other local users cannot read it. The
// password and the pre-shared key are secrets saved by NetworkManager (flags 0, the L2TP plugin's
// password-flags and ipsec-psk-flags): they are never part of vpn.data, which GetSettings shows.
//
// A dial listens for VpnStateChanged on a bus connection of its own, opened on the dialling
// thread: the shared system-bus connection holds back signal delivery until the main thread's
// event loop has run, and the state-change reason (login failed, connect timeout, ...) is only
// carried by the signal, never by a property.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "engine/RemoteAccess.h"

using NmSettings = QMap<QString, QVariantMap>;
using NmStringMap = QMap<QString, QString>;

inline const QString kNmL2tpServiceType = QStringLiteral("org.freedesktop.NetworkManager.l2tp");

// Causes of a failed dial that the code alone does not tell.
inline const QString kNmCauseNotRunning = QStringLiteral("NetworkManager is not running");
inline const QString kNmCausePluginMissing =
    QStringLiteral("the L2TP VPN plugin for NetworkManager is not installed");

// The folders where NetworkManager finds the descriptions of its VPN plugins.
QStringList NmVpnPluginDirs();

// The name of the user the process runs as, the owner of the connections it writes.
QString NmConnectionOwner();

// NetworkManager gives the L2TP plugin's Connect call 10 s; a failure after this long in the
// VPN state "connect" is taken for that time running out.
inline constexpr qint64 kConnectTimeOutMs = 8000;

// The DNS priority of a connection that carries the default route: negative, so NetworkManager
// uses its DNS servers alone while it is up.
inline constexpr int kFullTunnelDnsPriority = -50;

// Whether a failed activation (its state-change reason and the milliseconds it spent in the
// VPN state "connect", -1 unknown) is NetworkManager's time-out for the plugin's Connect call,
// taken to be a failure after at least `timeOutMs` there.
bool IsConnectTimeOut(uint32_t reason, qint64 connectMs, qint64 timeOutMs = kConnectTimeOutMs);

// Maps a VPN state-change reason of NetworkManager onto a remote-access code.
int NmVpnReasonToRasError(uint32_t reason);

// What the user is told of a failed activation: the remote-access code and the Linux cause
// that the code alone does not name (empty when the reason says all there is).
struct NmDialFailure {
    int code = 0;
    QString cause;
};

// The causes NetworkManager lets the client tell apart. The L2TP plugin's Connect call brings
// IPsec up and starts its L2TP daemon; NetworkManager gives that call a fixed time and keeps the
// VPN state "connect" until the plugin hands over the IP configuration that PPP negotiated. A
// Connect call that fails ends the activation with "service start failed" or, when the plugin
// quits on it, "service stopped"; one that runs out of time with "service start failed" after
// that time. After the call has returned the plugin reports every failure of its own (CHAP
// refused, the L2TP session not answering, its pppd ending) as a plain failure to connect (its
// Failure signal, never sent before the call returned), and the activation ends with the reason
// "unknown" or "service stopped"; with no IP configuration in NetworkManager's time for that,
// "connect timeout". What pppd and strongSwan said stays in their logs.
inline const QString kNmCauseIpsecNoAnswer = QStringLiteral(
    "IPsec: the server did not complete the negotiation within NetworkManager's 10 s for it; "
    "it does not answer on UDP 500/4500, or it refuses the pre-shared key or the IPsec "
    "proposals (NetworkManager does not tell these apart)");
inline const QString kNmCauseIpsecRefused = QStringLiteral(
    "IPsec ended with an error before NetworkManager's time for it was up: the server refused "
    "the negotiation, or IPsec on this computer could not set it up (NetworkManager's L2TP "
    "plugin does not say which)");
inline const QString kNmCausePppEnded = QStringLiteral(
    "IPsec was up, but the L2TP/PPP session ended before it gave this computer an address. "
    "NetworkManager's L2TP plugin does not say why; most often the server refused the user "
    "name or password (CHAP)");
inline const QString kNmCausePppTimedOut = QStringLiteral(
    "IPsec was up, but the L2TP/PPP session did not come up within NetworkManager's time for it");

// The L2TP plugin's Failure signal: "connect failed".
inline constexpr int kNmPluginFailureConnect = 1;

// Maps a failed activation onto what the user is told: its VPN state-change `reason`, the
// milliseconds it spent in the VPN state "connect" (-1 when its start was not seen; at least
// `timeOutMs` is NetworkManager's time-out for the plugin's Connect call) and the plugin's
// Failure signal during it (-1 none).
NmDialFailure NmFailedActivation(uint32_t reason, qint64 connectMs, int pluginFailure,
                                 qint64 timeOutMs = kConnectTimeOutMs);

// Maps the D-Bus error name of a failed activation onto a remote-access code.
int NmActivationErrorToRasError(const QString& errorName);

class NmVpnStateWatcher;

class NetworkManagerRemoteAccess : public IRemoteAccess {
public:
    // `busType`: the bus NetworkManager is on. `pollMs`: how often a dial looks whether it was
    // hung up from another thread (a flag; NetworkManager itself is followed by its signals).
    // `owner`: the user the connection belongs to.
    // `pluginDirs`: where the L2TP plugin's description is looked for before a dial.
    // `connectTimeOutMs`: how long a failed activation must have spent in the VPN state
    // "connect" to be taken for NetworkManager's time-out (and dialled once more).
    explicit NetworkManagerRemoteAccess(
        QDBusConnection::BusType busType = QDBusConnection::SystemBus, int pollMs = 250,
        QString owner = NmConnectionOwner(), QStringList pluginDirs = NmVpnPluginDirs(),
        qint64 connectTimeOutMs = kConnectTimeOutMs);

    int GetEntryProperties(const QString& entryName, VpnEntry* entry) override;
    int SetEntryProperties(const QString& entryName, const VpnEntry& entry) override;
    int SetCredentials(const QString& entryName, const QString& preSharedKey) override;
    int Dial(const QString& entryName, const QString& user, const QString& password,
             ConnectionHandle& handle) override;
    int GetConnectStatus(uint64_t handle, uint32_t* state) override;
    // Follows the activation by NetworkManager's signals (its VPN state, the active connection's
    // state, NetworkManager leaving the bus) on a bus connection of the follower's own: one
    // question for the state when it starts, none after that.
    std::unique_ptr<Follower> Follow(uint64_t handle) override;
    void HangUp(uint64_t handle) override;

    // The link of NetworkManager's activated VPN connection whose id is the dialled entry's
    // name: the link holding that connection's IPv4 address (the L2TP plugin's ppp link carries
    // neither the entry name nor an alias). Empty when there is none or NetworkManager does not
    // answer within a short time; never starts NetworkManager.
    QString LinkName(uint64_t handle) override;

    QString LastDialFailureCause() override;

private:
    // A dial from its start: `path` (the active connection) is empty until NetworkManager has
    // answered the activation; both it and `aborted` are guarded by m_mutex, so exactly one of
    // a hang-up and the dial deactivates it.
    struct Active {
        QString path;
        QString entryName;
        std::atomic<bool> aborted{false};
        // The link found last time and the address it held; trusted while it still holds it.
        QString linkName;
        QString linkAddress;
    };

    // The settings object of the connection with id `entryName`, or empty. 0 or an error code;
    // `cause` (when given) receives what the code does not tell.
    int FindConnection(const QString& entryName, QString* path, NmSettings* settings,
                       QString* cause = nullptr);
    int UpdateConnection(const QString& path, const NmSettings& settings, QString* cause = nullptr);
    // The vpn setting's secrets NetworkManager keeps for the connection at `path`.
    int VpnSecrets(const QString& path, NmStringMap* secrets, QString* cause);
    int DialActive(const std::shared_ptr<Active>& active, const QString& user,
                   const QString& password, QString* cause);
    bool L2tpPluginInstalled() const;
    void Deactivate(QDBusConnection& bus, const QString& activePath);
    // Asks NetworkManager to activate the connection at `path` and follows the activation to
    // its end: 0 when activated, else a remote-access code.
    int ActivateAndWait(QDBusConnection& bus, const std::shared_ptr<Active>& active,
                        const QString& path, NmVpnStateWatcher& watcher, QString* cause);
    void WaitForPluginStop(const std::shared_ptr<Active>& active, NmVpnStateWatcher& watcher);
    int WaitForVpn(QDBusConnection& bus, const std::shared_ptr<Active>& active,
                   NmVpnStateWatcher& watcher, QString* cause);
    // The IPv4 addresses of the activated VPN connections with id `entryName`, each
    // connection's first; empty when there is none or NetworkManager does not answer in time.
    QStringList VpnAddresses(const QString& entryName);

    class SignalFollower;

    QDBusConnection::BusType m_busType;
    QDBusConnection m_bus;
    int m_pollMs;
    qint64 m_connectTimeOutMs;
    QString m_owner;
    QStringList m_pluginDirs;
    std::mutex m_mutex;
    QString m_lastCause;
    std::map<uint64_t, std::shared_ptr<Active>> m_active;
    uint64_t m_nextHandle = 1;
};

// Follows one dial's activations on the dialling thread: VpnStateChanged of every VPN
// connection, the active connections' StateChanged and NetworkManager leaving the bus. It listens
// from before the activation is asked for, so no early change is missed, and keeps every change
// under its own active-connection path: a change of another activation (an earlier attempt's
// late failure) never ends this one.
class NmVpnStateWatcher : public QObject {
    Q_OBJECT
public:
    struct Change {
        uint32_t state = 0;
        uint32_t reason = 0;
        // Milliseconds the activation spent in the VPN state "connect" (the plugin's Connect
        // call) before it ended; -1 when its start was not seen.
        qint64 connectMs = -1;
    };
    // By active-connection path: the first failure or disconnection, else the latest change. A
    // failure's reason must survive the disconnected state that may follow it.
    QHash<QString, Change> changes;
    bool networkManagerLeft = false;
    // The VPN plugin's Failure signal since the activation was asked for (-1 none): the L2TP
    // plugin sends it only once its Connect call has returned.
    int pluginFailure = -1;
    // Whether a VPN plugin said it stopped since this was last cleared: after NetworkManager's
    // time-out the plugin still finishes (or gives up) the old attempt before it takes another.
    bool pluginStopped = false;

    static bool EndsDial(uint32_t state) { return state >= 5 && state <= 7; }

    // Before a new activation is asked for: what was seen belongs to earlier ones, and a new
    // activation may get the path of one that ended.
    void ForgetEarlierActivations() {
        changes.clear();
        pluginFailure = -1;
        m_connectStarted.clear();
    }

signals:
    void Changed();

public slots:
    void OnVpnStateChanged(uint newState, uint newReason, const QDBusMessage& message) {
        const QString path = message.path();
        Change& change = changes[path];
        if (change.state == kVpnFailed || change.state == kVpnDisconnected) {
            return;
        }
        if (newState == kConnectState) {
            m_connectStarted[path] = m_clock.elapsed();
        }
        Settle(change, path, newState, newReason);
        emit Changed();
    }
    void OnActiveStateChanged(uint newState, uint newReason, const QDBusMessage& message) {
        if (newState != kActiveDeactivated) {
            return;
        }
        // NetworkManager may tell the end of the activation before the VPN state that says why;
        // its reasons use the same numbers as the VPN state's.
        const QString path = message.path();
        Change& change = changes[path];
        if (!EndsDial(change.state)) {
            Settle(change, path, newReason == kReasonUserDisconnected ? kVpnDisconnected : kVpnFailed,
                   newReason);
        }
        emit Changed();
    }
    void OnPluginStateChanged(uint state) {
        if (state == kPluginStopped) {
            pluginStopped = true;
            emit Changed();
        }
    }
    void OnPluginFailure(uint reason) {
        pluginFailure = static_cast<int>(reason);
        emit Changed();
    }
    void OnNameOwnerChanged(const QString& name, const QString& oldOwner,
                            const QString& newOwner) {
        (void)oldOwner;
        if (name == QLatin1String("org.freedesktop.NetworkManager") && newOwner.isEmpty()) {
            networkManagerLeft = true;
            emit Changed();
        }
    }

private:
    static constexpr uint32_t kConnectState = 3;
    static constexpr uint32_t kVpnFailed = 6;
    static constexpr uint32_t kVpnDisconnected = 7;
    static constexpr uint32_t kActiveDeactivated = 4;
    static constexpr uint32_t kReasonUserDisconnected = 2;
    static constexpr uint32_t kPluginStopped = 6;

    void Settle(Change& change, const QString& path, uint32_t state, uint32_t reason) {
        if (EndsDial(state)) {
            const auto started = m_connectStarted.constFind(path);
            change.connectMs =
                started == m_connectStarted.constEnd() ? -1 : m_clock.elapsed() - *started;
        }
        change.state = state;
        change.reason = reason;
    }

    QElapsedTimer m_clock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
    QHash<QString, qint64> m_connectStarted;
};
