#pragma once

#include <cstdint>
#include <vector>

#include "RouteTable.h"

namespace wayhelm {

// The main IPv4 routing table over rtnetlink. Routes it creates carry kRouteProtocol so they can
// be told apart from everybody else's (`ip route show proto 171`). One object is used by one
// thread at a time.
class NetlinkRouteTable : public RouteTable {
public:
    // Routing-protocol number of the service's routes: outside the numbers the kernel and the
    // common routing daemons use (iproute2's rt_protos lists 0-18, 42, 99, 186-192).
    static constexpr uint8_t kRouteProtocol = 171;

    NetlinkRouteTable();
    ~NetlinkRouteTable() override;
    NetlinkRouteTable(const NetlinkRouteTable&) = delete;
    NetlinkRouteTable& operator=(const NetlinkRouteTable&) = delete;

    uint32_t ReadTable(std::vector<RouteRow>& rows) override;
    uint32_t CreateEntry(const RouteRow& row) override;
    uint32_t DeleteEntry(const RouteRow& row) override;
    uint32_t ListLinks(std::vector<LinkInfo>& links) override;

    // The index of the link that holds the local IPv4 address `address` (network byte order as
    // in RouteRow), or 0.
    uint32_t FindLinkByAddress(uint32_t address);

private:
    uint32_t Open();
    // Sends one request and collects the answers until the end of a dump or the
    // acknowledgement; answers 0 or a Windows error number.
    uint32_t Exchange(std::vector<char>& request, std::vector<std::vector<char>>* dump);
    uint32_t Change(uint16_t type, uint16_t flags, const RouteRow& row, bool forDelete);

    int m_fd = -1;
    uint32_t m_seq = 0;
    uint32_t m_portId = 0;
    std::vector<char> m_buffer;
};

}  // namespace wayhelm
