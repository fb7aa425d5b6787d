#pragma once

#include <array>
#include <cstdint>
#include <span>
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

// One IPv6 route of the service's IPv6 block: an unreachable route of the main table. The
// destination is the address's 16 bytes in network order.
struct Route6 {
    std::array<uint8_t, 16> destination{};
    uint8_t length = 0;
    uint32_t metric = 0;
    bool operator==(const Route6&) const = default;
};

// A network link as the tunnel search sees it.
struct LinkInfo {
    std::string name;
    std::string alias;
    uint32_t index = 0;
};

// Routing-protocol number every route the service creates carries, whatever the row's protocol
// field says: it tells the service's routes apart from everybody else's
// (`ip route show proto 171`). It lies outside the numbers the kernel and the common routing
// daemons use (iproute2's rt_protos lists 0-18, 42, 99, 186-192).
constexpr uint32_t kServiceRouteProtocol = 171;

// The main IPv4 routing table and the links beside it. Every operation answers 0 or a Windows
// error number (see HResult.h), never throws for a platform failure.
class IRouteTable {
public:
    virtual ~IRouteTable() = default;

    // Replaces `rows` with every route of the main table, in the platform's order.
    virtual uint32_t ReadTable(std::vector<RouteRow>& rows) = 0;

    // Replaces `rows` with the default routes (0.0.0.0/0) of the main table, in the platform's
    // order; an adapter may find them without building every other route.
    virtual uint32_t ReadDefaultRoutes(std::vector<RouteRow>& rows) {
        const uint32_t err = ReadTable(rows);
        std::erase_if(rows, [](const RouteRow& r) { return r.destination != 0 || r.mask != 0; });
        return err;
    }

    // Adds one route, stamped with kServiceRouteProtocol; a route with the same destination,
    // mask, metric and type of service already present answers win32::kObjectAlreadyExists.
    virtual uint32_t CreateEntry(const RouteRow& row) = 0;

    // Deletes the route that matches `row` as read by ReadTable; none answers win32::kNotFound.
    virtual uint32_t DeleteEntry(const RouteRow& row) = 0;

    // CreateEntry / DeleteEntry for each row in order, each answer into the same position of
    // `results` (as long as `rows`). The outcome is that of the single calls made one after the
    // other; an adapter may hand the platform many rows at once.
    virtual void CreateEntries(std::span<const RouteRow> rows, std::span<uint32_t> results) {
        for (size_t i = 0; i < rows.size(); ++i) {
            results[i] = CreateEntry(rows[i]);
        }
    }
    virtual void DeleteEntries(std::span<const RouteRow> rows, std::span<uint32_t> results) {
        for (size_t i = 0; i < rows.size(); ++i) {
            results[i] = DeleteEntry(rows[i]);
        }
    }

    // Replaces `links` with every link of the system, in index order.
    virtual uint32_t ListLinks(std::vector<LinkInfo>& links) = 0;

    // Adds `route` to the main IPv6 table as an unreachable route stamped with
    // kServiceRouteProtocol; one with the same destination, length and metric already present
    // answers win32::kObjectAlreadyExists.
    virtual uint32_t CreateUnreachable6(const Route6& route) = 0;
    // Deletes the service's IPv6 route `route`; none answers win32::kNotFound.
    virtual uint32_t DeleteRoute6(const Route6& route) = 0;
    // Replaces `routes` with the unreachable IPv6 routes of the main table that carry
    // kServiceRouteProtocol.
    virtual uint32_t ReadRoutes6(std::vector<Route6>& routes) = 0;
};

// Finds the link of an active VPN connection known by name to a connection manager.
class IVpnLinkLookup {
public:
    virtual ~IVpnLinkLookup() = default;

    // The interface index of the active VPN connection called `id`, or 0 when there is none
    // (or the connection manager cannot be asked).
    virtual uint32_t FindVpnLink(const std::string& id) = 0;
};

// Learns which routes the calls created and deleted, so the service knows whose routes they are.
class IRouteLedger {
public:
    virtual ~IRouteLedger() = default;
    // `row` (as handed to CreateEntry) was created while the tunnel had index `tunnelIndex`.
    virtual void Created(const RouteRow& row, uint32_t tunnelIndex) = 0;
    // `row` (as read from the table) was deleted.
    virtual void Deleted(const RouteRow& row) = 0;
    // True when the calling caller holds `row` (as read from the table): a caller removes only
    // its own routes.
    virtual bool Holds(const RouteRow& row) const = 0;
    // Whether the caller already holds `row` for the tunnel `tunnelIndex`, identically (same
    // destination, mask, next hop, link and metric): adding it again is then no failure.
    virtual bool HoldsIdentically(const RouteRow& row, uint32_t tunnelIndex) const {
        (void)row;
        (void)tunnelIndex;
        return false;
    }
    // The call is about to add up to `count` routes.
    virtual void Expect(size_t count) { (void)count; }
    // A Created, Deleted or FirstHeld of a route to `destination`/`mask` follows soon: the
    // ledger may start fetching what it will look at.
    virtual void Prefetch(uint32_t destination, uint32_t mask) const {
        (void)destination;
        (void)mask;
    }
    // Whether the ledger knows every route the caller holds, so that FirstHeld can stand in for
    // reading the table.
    virtual bool KnowsRoutes() const { return false; }
    // The caller's route to `destination`/`mask` that comes first in the table (lowest type of
    // service, then lowest metric), as the table has it, into `row`; false when it holds none.
    virtual bool FirstHeld(uint32_t destination, uint32_t mask, RouteRow& row) const {
        (void)destination;
        (void)mask;
        (void)row;
        return false;
    }
    // Whether a bypass route of the caller to `destination`/`mask` went with its tunnel's link
    // (removed by the service when the link went away); answers true once, then forgets it.
    virtual bool TakeReleasedWithLink(uint32_t destination, uint32_t mask) {
        (void)destination;
        (void)mask;
        return false;
    }
};

// Receives the service's event messages (the journal in the product).
class IEventSink {
public:
    virtual ~IEventSink() = default;
    // Writes one informational event; failures are dropped silently.
    virtual void Write(const std::string& message) = 0;
};

}  // namespace wayhelm
