#pragma once
// The client of the route service: one D-Bus call on the system bus per operation, answered
// with an HRESULT. Nothing is kept between calls.

#include <QString>
#include <cstdint>

#include "engine/EngineTypes.h"
#include "idl/HResult.h"
#include "idl/WayhelmBus.h"

constexpr int kRouteHelperAdd = 129;
constexpr int kRouteHelperRemove = 130;

// The route service's D-Bus identity.
inline const QString kRouteServiceName = QString::fromLatin1(wayhelm_bus::kBusName);
inline const QString kRouteServicePath = QString::fromLatin1(wayhelm_bus::kObjectPath);
inline const QString kRouteServiceInterface = QString::fromLatin1(wayhelm_bus::kInterface);

// The HRESULTs (idl/HResult.h) the client reports for failures of the bus itself:
// kClassNotRegistered no such service on the bus, kEAccessDenied the bus or the service refused,
// kENoInterface no route helper at that path, kServerUnavailable no system bus to talk to,
// kTimeout no answer in time, kEFail any other failure of the call, kEUnexpected an answer of
// the wrong shape.

// Selector kRouteHelperAdd calls AddRoute(blackIpSet, whiteIpSet, ipSetMode); kRouteHelperRemove
// calls RemoveRoute(blackIpSet); any other selector does nothing and returns S_OK. Returns the
// HRESULT of the last step; every outcome is logged:
//   "Failed to call CoInitialize (0x%08x): %s"     the system bus cannot be reached
//   "Failed to call CoCreateInstance (0x%08x): %s" no route service, not activatable, refused
//   "Failed to call AddRoute (0x%08x): %s" / "Route added successfully"
//   "Failed to call RemoveRoute (0x%08x): %s" / "Route deleted successfully"
// The call waits at most `timeoutMs` for the answer.
int32_t CallRouteHelper(int selector, const RoutePolicy& policy, int timeoutMs = 120000);

// SetIpv6Block(enable): while the tunnel carries the IPv4 default route, IPv6 (which the tunnel
// does not carry) is made unreachable beyond the local network. The block belongs to this
// process's system-bus connection and the tunnel, so the service lifts it when either goes.
// Logs "IPv6 blocked while the tunnel carries the default route" / "IPv6 no longer blocked", or
// "Failed to call SetIpv6Block (0x%08x): %s" (bus failures as CallRouteHelper reports them).
int32_t CallIpv6Block(bool enable, int timeoutMs = 120000);

// Whether this process holds the IPv6 block: true after a successful CallIpv6Block(true), false
// again after CallIpv6Block(false) or ForgetIpv6Block().
bool Ipv6LeakBlocked();

// The route service that held the block is gone, and the block with it.
void ForgetIpv6Block();
