#pragma once
// Writing the VPN entry and dialling it.

#include <QString>
#include <optional>

#include "engine/DialWatchdog.h"
#include "engine/EngineTypes.h"
#include "engine/RemoteAccess.h"

// Describes the L2TP/IPsec entry `entryName` for `gateway` with the pre-shared key. The tunnel
// is the default gateway only under EntryTakesDefaultGateway(policy, fixedHostSuffix); otherwise
// class-based routes are off too. The user name and password are not stored here. Failures are
// logged ("RasSetEntry failed with error code %d", "RasSetCredentials failed ...") and the
// entry's own result is answered (0 when it was written).
int WriteVpnEntry(IRemoteAccess& ras, const RoutePolicy& policy, const QString& fixedHostSuffix,
                   const QString& entryName, const QString& gateway, const QString& user,
                   const QString& password, const QString& preSharedKey);

// Dials `entryName` synchronously under the watchdog and reports WM_CONNECT_RESULT through
// `post`: 0 connected, 800 when attempt.dialTimedOut was set during the dial (nothing logged),
// else the dial's error ("RasDial failed with error code %d" logged; when the adapter knows the
// cause, the result's text is the code's notice followed by it). Empties the attempt's connection
// handle first; the dial stores the new one there. `entryResult` is what writing the entry
// answered: when adding it was refused (5) and the dial then finds no entry, the result is 624,
// adding the entry refused, rather than the missing entry that follows from it.
void DialVpn(IRemoteAccess& ras, Attempt& attempt, IWatchdog& watchdog,
             const QString& entryName, const QString& user, const QString& password,
             const ConnectResultSink& post, int entryResult = 0);

// The values a tunnel is made of, as the connect answer (or the deployment's fall-backs) gave
// them.
struct TunnelValues {
    QString gateway;
    QString user;  // the IPsec name
    QString password;
    QString preSharedKey;
};

// Why the tunnel cannot be made of these values, or nullopt when it can. The gateway must be a
// host name (RFC 1123 labels, at most 253 characters) or a dotted IPv4 address; user, password
// and key must be given, at most 256 characters each, without control characters: each ends
// up in configuration files of the tunnel's helpers, where a line break starts a new option.
struct RefusedTunnelValue {
    QString logLine;  // names the value; a secret is shown masked
    QString notice;   // for the user
};
std::optional<RefusedTunnelValue> CheckTunnelValues(const TunnelValues& values);

// The whole dial of a connect attempt: checks the values, writes the entry for `policy` and
// dials it. A refused value writes nothing and reports 502 with a notice naming it.
void MakeTunnel(IRemoteAccess& ras, Attempt& attempt, IWatchdog& watchdog,
                const RoutePolicy& policy, const QString& fixedHostSuffix, const QString& entryName,
                const TunnelValues& values, const ConnectResultSink& post);

// Hangs the connection up if there is one and empties the handle.
void HangUpConnection(IRemoteAccess& ras, ConnectionHandle& handle);
