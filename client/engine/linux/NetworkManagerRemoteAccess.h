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

// Maps a VPN state-change reason of NetworkManager onto a remote-access code.
int NmVpnReasonToRasError(uint32_t reason);

// Maps the D-Bus error name of a failed activation onto a remote-access code.
int NmActivationErrorToRasError(const QString& errorName);

class NmVpnStateWatcher;

class NetworkManagerRemoteAccess : public IRemoteAccess {
public:
    // `busType`: the bus NetworkManager is on. `pollMs`: how often a dial re-reads the VPN
    // state besides listening for its signal. `owner`: the user the connection belongs to.
    // `pluginDirs`: where the L2TP plugin's description is looked for before a dial.
    explicit NetworkManagerRemoteAccess(
        QDBusConnection::BusType busType = QDBusConnection::SystemBus, int pollMs = 250,
        QString owner = NmConnectionOwner(), QStringList pluginDirs = NmVpnPluginDirs());

    int GetEntryProperties(const QString& entryName, VpnEntry* entry) override;
    int SetEntryProperties(const QString& entryName, const VpnEntry& entry) override;
    int SetCredentials(const QString& entryName, const QString& preSharedKey) override;
    int Dial(const QString& entryName, const QString& user, const QString& password,
             ConnectionHandle& handle) override;
    int GetConnectStatus(uint64_t handle, uint32_t* state) override;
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
    int WaitForVpn(QDBusConnection& bus, const std::shared_ptr<Active>& active,
                   NmVpnStateWatcher& watcher);
    // The IPv4 addresses of the activated VPN connections with id `entryName`, each
    // connection's first; empty when there is none or NetworkManager does not answer in time.
    QStringList VpnAddresses(const QString& entryName);

    QDBusConnection::BusType m_busType;
    QDBusConnection m_bus;
    int m_pollMs;
    QString m_owner;
    QStringList m_pluginDirs;
    std::mutex m_mutex;
    QString m_lastCause;
    std::map<uint64_t, std::shared_ptr<Active>> m_active;
    uint64_t m_nextHandle = 1;
};

// Receives VpnStateChanged of every VPN connection on the dialling thread; it listens from
// before the activation so no early state change is missed.
class NmVpnStateWatcher : public QObject {
    Q_OBJECT
public:
    struct Change {
        uint32_t state = 0;
        uint32_t reason = 0;
    };
    // By active-connection path: the first change that ended the dial (activated, failed or
    // disconnected), else the latest one. A failure's reason must survive the disconnected
    // state that may follow it.
    QHash<QString, Change> changes;

    static bool EndsDial(uint32_t state) { return state >= 5 && state <= 7; }

public slots:
    void OnVpnStateChanged(uint newState, uint newReason, const QDBusMessage& message) {
        const auto it = changes.constFind(message.path());
        if (it == changes.constEnd() || !EndsDial(it->state)) {
            changes[message.path()] = Change{newState, newReason};
        }
    }
};
