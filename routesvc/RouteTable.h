#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wayhelm {

// One IPv4 forwarding row. Destination, mask and next hop are in network byte order: the first
// dotted part of an address is its lowest-order byte (192.0.2.1 is 0x010200C0).
struct RouteRow {
    uint32_t destination = 0;
    uint32_t mask = 0;
    uint32_t policy = 0;  // type of service
    uint32_t nextHop = 0;
    uint32_t ifIndex = 0;
    uint32_t type = 0;      // route type; 0 means an ordinary unicast route
    uint32_t protocol = 0;  // who installed the route
    uint32_t age = 0;
    uint32_t nextHopAS = 0;
    uint32_t metric1 = 0;
    uint32_t metric2 = 0;
    uint32_t metric3 = 0;
    uint32_t metric4 = 0;
    uint32_t metric5 = 0;
};

// A network link as the tunnel search sees it.
struct LinkInfo {
    std::string name;
    std::string alias;
    uint32_t index = 0;
};

// The main IPv4 routing table and the links beside it. Every operation answers 0 or a Windows
// error number (see HResult.h), never throws for a platform failure.
class RouteTable {
public:
    virtual ~RouteTable() = default;

    // Replaces `rows` with every route of the main table, in the platform's order.
    virtual uint32_t ReadTable(std::vector<RouteRow>& rows) = 0;

    // Adds one route; a route with the same destination, mask, metric and type of service
    // already present answers win32::kObjectAlreadyExists.
    virtual uint32_t CreateEntry(const RouteRow& row) = 0;

    // Deletes the route that matches `row` as read by ReadTable; none answers win32::kNotFound.
    virtual uint32_t DeleteEntry(const RouteRow& row) = 0;

    // Replaces `links` with every link of the system, in index order.
    virtual uint32_t ListLinks(std::vector<LinkInfo>& links) = 0;
};

// Finds the link of an active VPN connection known by name to a connection manager.
class VpnLinkLookup {
public:
    virtual ~VpnLinkLookup() = default;

    // The interface index of the active VPN connection called `id`, or 0 when there is none
    // (or the connection manager cannot be asked).
    virtual uint32_t FindVpnLink(const std::string& id) = 0;
};

// Receives the service's event messages (the journal in the product).
class EventSink {
public:
    virtual ~EventSink() = default;
    // Writes one informational event; failures are dropped silently.
    virtual void Write(const std::string& message) = 0;
};

}  // namespace wayhelm
