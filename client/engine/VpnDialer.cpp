#include "engine/VpnDialer.h"

#include "core/Log.h"

void WriteVpnEntry(RemoteAccess& ras, const RoutePolicy& policy, const QString& fixedHostSuffix,
                   const QString& entryName, const QString& gateway, const QString& user,
                   const QString& password, const QString& preSharedKey) {
    // The dial carries user name and password; the entry keeps only the pre-shared key.
    (void)user;
    (void)password;

    VpnEntry entry;
    entry.gateway = gateway;
    entry.defaultGateway = EntryTakesDefaultGateway(policy, fixedHostSuffix);
    entry.classBasedRoutes = false;
    entry.ipv4InterfaceMetric = 1;
    entry.networkOutageSeconds = 60;

    int rc = ras.SetEntryProperties(entryName, entry);
    if (rc != 0) {
        WriteLogAndNotify(QStringLiteral("RasSetEntry failed with error code %1").arg(rc));
    }
    rc = ras.SetCredentials(entryName, preSharedKey);
    if (rc != 0) {
        WriteLogAndNotify(QStringLiteral("RasSetCredentials failed with error code %1").arg(rc));
    }
}

void DialVpn(RemoteAccess& ras, EngineShared& shared, Watchdog& watchdog, const QString& entryName,
             const QString& user, const QString& password, const ConnectResultSink& post) {
    shared.connection.Set(0);
    watchdog.Arm();
    const int rc = ras.Dial(entryName, user, password, shared.connection);
    watchdog.Disarm();

    if (rc == 0) {
        post(0, QString());
    } else if (shared.dialTimedOut.load()) {
        post(RasError::kVpnFailed, QString());
    } else {
        WriteLogAndNotify(QStringLiteral("RasDial failed with error code %1").arg(rc));
        post(rc, QString());
    }
}

void HangUpConnection(RemoteAccess& ras, ConnectionHandle& handle) {
    const uint64_t h = handle.Take();
    if (h != 0) {
        ras.HangUp(h);
    }
}
