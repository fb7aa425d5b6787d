#pragma once
// The names under which the route service is reached on the D-Bus system bus. The method
// signatures live in com.tavix.Wayhelm.RouterHelper.xml beside this file; the client's proxy is
// generated from that file at build time.

namespace wayhelm_bus {

constexpr const char* kBusName = "com.tavix.Wayhelm";
constexpr const char* kObjectPath = "/com/tavix/Wayhelm/RouterHelper";
constexpr const char* kInterface = "com.tavix.Wayhelm.RouterHelper";
constexpr const char* kAddRoute = "AddRoute";
constexpr const char* kRemoveRoute = "RemoveRoute";
constexpr const char* kSetIpv6Block = "SetIpv6Block";
// The polkit action every method call is authorised against.
constexpr const char* kPolkitAction = "com.tavix.wayhelm.change-routes";
// The client's VPN connection, and the name (or alias) of the tunnel's link by which the
// client's monitor and the route service find it.
constexpr const char* kTunnelLinkName = "QuillNET_L2TP";

}  // namespace wayhelm_bus
