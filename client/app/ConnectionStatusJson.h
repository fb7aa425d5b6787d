#pragma once
// The running client's status as one line of JSON, as `quillnet-cli status --json` prints it:
//   client            "quillnet" (the window) or "quillnet-cli"
//   pid               the client's process id
//   state             "idle", "connecting", "connected", "reconnecting" (a pause between
//                     reconnects after a loss) or "idle-for-sleep" (disconnected for sleep)
//   gateway, link     the gateway and the tunnel link (connected only, else "")
//   connectedSince    ISO 8601 UTC time the state became connected (connected only, else "")
//   connectedSeconds  seconds since then (0 when not connected)
//   send, receive     the rates as shown: {"rate": "1.2", "unit": "Kbps"}
//   routes            "none", "installing", "installed" or "missing"
//   routeProblem      the notice about the routes while they are not installed, else ""
//   routesThroughTunnel, routesAroundTunnel
//                     the split-tunnel routes the policy prescribes (installed or missing, as
//                     "routes" says)
//   ipv6              "blocked" while the tunnel carries the default route and IPv6 is held
//                     off, else "not blocked"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

#include "engine/ConnectionStateMachine.h"

QString ConnectionStateName(ConnectionState state);
QString RouteStateName(RouteState state);

// The entries of the route lists that the policy's mode uses.
QStringList RoutesThroughTunnel(const RoutePolicy& policy);
QStringList RoutesAroundTunnel(const RoutePolicy& policy);

// One JSON object, compact, without a line end.
QByteArray ConnectionStatusJson(const ConnectionStatus& status, const QString& client, int64_t pid,
                                int64_t nowMs);
