#pragma once

#include <systemd/sd-bus.h>

#include "NetlinkRouteTable.h"
#include "RouteTable.h"

namespace wayhelm {

// Finds the tunnel of NetworkManager's active VPN connection: the connection with the given id
// that is a VPN and activated; its link is the one holding the connection's IPv4 address.
// Every question to NetworkManager is bounded by a short time-out and never activates it.
class NmVpnLinkLookup : public IVpnLinkLookup {
public:
    NmVpnLinkLookup(sd_bus* bus, NetlinkRouteTable& links);
    uint32_t FindVpnLink(const std::string& id) override;

private:
    sd_bus* m_bus;
    NetlinkRouteTable& m_links;
};

}  // namespace wayhelm
