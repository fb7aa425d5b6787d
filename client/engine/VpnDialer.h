#pragma once
// Writing the VPN entry and dialling it.

#include <QString>

#include "engine/DialWatchdog.h"
#include "engine/EngineTypes.h"
#include "engine/RemoteAccess.h"

// Describes the L2TP/IPsec entry `entryName` for `gateway` with the pre-shared key. The tunnel
// is the default gateway only under EntryTakesDefaultGateway(policy, fixedHostSuffix); otherwise
// class-based routes are off too. The user name and password are not stored here. Failures are
// only logged ("RasSetEntry failed with error code %d", "RasSetCredentials failed ...").
void WriteVpnEntry(RemoteAccess& ras, const RoutePolicy& policy, const QString& fixedHostSuffix,
                   const QString& entryName, const QString& gateway, const QString& user,
                   const QString& password, const QString& preSharedKey);

// Dials `entryName` synchronously under the watchdog and reports WM_CONNECT_RESULT through
// `post`: 0 connected, 800 when shared.dialTimedOut was set during the dial (nothing logged),
// else the dial's error ("RasDial failed with error code %d" logged). Empties the connection
// handle first; the dial stores the new one there.
void DialVpn(RemoteAccess& ras, EngineShared& shared, Watchdog& watchdog, const QString& entryName,
             const QString& user, const QString& password, const ConnectResultSink& post);

// Hangs the connection up if there is one and empties the handle.
void HangUpConnection(RemoteAccess& ras, ConnectionHandle& handle);
