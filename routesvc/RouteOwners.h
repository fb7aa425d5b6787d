#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HeldRouteTable.h"
#include "RouteTable.h"

namespace wayhelm {

// Which caller owns which of the service's routes, and for which tunnel each was added. A route
// belongs to the caller whose call created it (its unique bus name) until a call removes it; the
// service removes a caller's routes when the caller leaves the bus, and every route added for a
// tunnel when that tunnel's link goes away. The IPv6 block is held the same way, by any number
// of callers at once; its routes exist while anybody holds it. Lives in memory only: a new
// process holds nothing, so at its start every route of the service's protocol is a leftover
// (Sweep).
class RouteOwners {
public:
    // The routes of the IPv6 block: ::/1 and 8000::/1, unreachable. Together they cover every
    // IPv6 destination and beat an IPv6 default route, while the longer prefixes of the local
    // network and of link-local addresses still win.
    static constexpr uint32_t kBlockMetric = 1;
    static std::vector<Route6> BlockRoutes();

    RouteOwners(IRouteTable& table) : m_table(table) {}

    // Records what one caller's calls create and delete.
    class Ledger : public IRouteLedger {
    public:
        Ledger(RouteOwners& owners, std::string owner)
            : m_owners(owners), m_owner(std::move(owner)) {}
        void Created(const RouteRow& row, uint32_t tunnelIndex) override {
            m_owners.Created(m_owner, row, tunnelIndex);
        }
        void Deleted(const RouteRow& row) override { m_owners.Deleted(row); }
        bool Holds(const RouteRow& row) const override { return m_owners.HeldBy(m_owner, row); }
        bool HoldsIdentically(const RouteRow& row, uint32_t tunnelIndex) const override {
            return m_owners.HoldsIdentically(m_owner, row, tunnelIndex);
        }
        bool TakeReleasedWithLink(uint32_t destination, uint32_t mask) override {
            return m_owners.TakeReleasedWithLink(m_owner, destination, mask);
        }
        bool KnowsRoutes() const override { return true; }
        void Expect(size_t count) override { m_owners.Reserve(count); }
        void Prefetch(uint32_t destination, uint32_t mask) const override {
            m_owners.Prefetch(destination, mask);
        }
        bool FirstHeld(uint32_t destination, uint32_t mask, RouteRow& row) const override {
            return m_owners.FirstHeld(m_owner, destination, mask, row);
        }

    private:
        RouteOwners& m_owners;
        std::string m_owner;
    };

    void Created(const std::string& owner, const RouteRow& row, uint32_t tunnelIndex);
    // Forgets the route `row` (as read from the table), whoever held it.
    void Deleted(const RouteRow& row);
    // Whether `owner` holds `row` for `tunnelIndex` with the same next hop, link and metric.
    bool HoldsIdentically(const std::string& owner, const RouteRow& row, uint32_t tunnelIndex) const;
    // Whether a bypass route of `owner` to `destination`/`mask` was released with its tunnel's
    // link since; true once (the caller's removal of it then counts as done).
    bool TakeReleasedWithLink(const std::string& owner, uint32_t destination, uint32_t mask);

    // Each deletes the routes it names from the table and forgets them; answers how many were
    // still there to delete (routes through a deleted link are gone with it).
    size_t ReleaseOwner(const std::string& owner);
    size_t ReleaseTunnel(uint32_t tunnelIndex);
    size_t ReleaseAll();
    // Deletes every IPv4 route of the service's protocol that nobody holds, and the IPv6
    // block's routes when nobody holds the block; answers how many.
    size_t Sweep();

    // `owner` holds the IPv6 block for the tunnel `tunnelIndex`: its routes are added when it is
    // the first holder. Answers 0, or the Windows error of a block route that could not be added
    // (then nothing is held and nothing added is left).
    uint32_t HoldIpv6Block(const std::string& owner, uint32_t tunnelIndex);
    // `owner` no longer holds it; the routes go with the last holder. Answers how many routes
    // were deleted.
    size_t DropIpv6Block(const std::string& owner);
    bool Ipv6Blocked() const { return !m_blockHolders.empty(); }

    // Moves the held bypass routes (those not on their tunnel's link) to the best default route
    // outside their tunnel as the table has it now: its next hop, link and metric, as AddRoute
    // copies it. A bypass route already there is left alone; one the kernel removed (its link
    // went down) is added again. Nothing moves while there is no such default route. Answers how
    // many routes were added; `gateway` receives the next hop they now use.
    size_t FollowDefaultRoute(uint32_t* gateway = nullptr);
    // True while a bypass route is held.
    bool HoldsBypassRoutes() const;

    bool Empty() const { return m_routes.Empty() && m_blockHolders.empty(); }
    // Lets go of the room kept for routes no longer held (the table's slots stay at their
    // largest size otherwise).
    void Compact();
    size_t Count() const { return m_routes.Size(); }
    // Room for `count` more routes.
    void Reserve(size_t count) { m_routes.Reserve(m_routes.Size() + count); }
    void Prefetch(uint32_t destination, uint32_t mask) const {
        for (const auto& [policy, metric] : m_shapes) {
            m_routes.Prefetch(destination, mask, policy, metric);
        }
    }
    size_t CountOf(const std::string& owner) const;
    // True when `row` (as read from the table) is a route `owner` holds.
    bool HeldBy(const std::string& owner, const RouteRow& row) const;
    // The route to `destination`/`mask` of `owner` the table lists first (lowest type of
    // service, then lowest metric) into `row`, without reading the table; false when none.
    bool FirstHeld(const std::string& owner, uint32_t destination, uint32_t mask,
                   RouteRow& row) const;
    // The tunnels the held routes were added for.
    std::set<uint32_t> Tunnels() const;

private:
    static HeldRoute HeldOf(const RouteRow& row, uint32_t owner, uint32_t tunnel) {
        return {row.destination, row.mask, row.policy, row.metric1, row.nextHop,
                row.ifIndex,     owner,    tunnel,     row.type};
    }
    std::optional<HeldRoute> Find(const RouteRow& row) const {
        return m_routes.Find(row.destination, row.mask, row.policy, row.metric1);
    }
    // The route as the service created it.
    static RouteRow RowOf(const HeldRoute& held) {
        RouteRow row;
        row.destination = held.destination;
        row.mask = held.mask;
        row.policy = held.policy;
        row.metric1 = held.metric;
        row.nextHop = held.nextHop;
        row.ifIndex = held.ifIndex;
        row.type = held.type;
        row.protocol = kServiceRouteProtocol;
        return row;
    }
    // Releases what `pred(ownerId, tunnelIndex)` selects: routes and holds of the IPv6 block.
    template <typename Pred>
    size_t Release(Pred pred);
    size_t DeleteBlockRoutes();
    size_t DeleteRows(const std::vector<RouteRow>& rows);
    uint32_t OwnerId(const std::string& owner);

    IRouteTable& m_table;
    HeldRouteTable m_routes;
    // Every (type of service, metric) a held route has had since the service last held none:
    // the few keys FirstHeld tries for a destination and mask.
    std::set<std::pair<uint32_t, uint32_t>> m_shapes;
    std::pair<uint32_t, uint32_t> m_lastShape;
    std::unordered_map<std::string, uint32_t> m_ownerIds;
    // The owner OwnerId answered last (0: none).
    std::string m_lastOwner;
    uint32_t m_lastOwnerId = 0;
    // Bypass routes (destination and mask) released with their tunnel's link, per owner id,
    // until the owner asks to remove them, adds them again or leaves.
    std::unordered_map<uint32_t, std::set<uint64_t>> m_releasedWithLink;
    // Holders of the IPv6 block (owner id) and the tunnel each held it for.
    std::unordered_map<uint32_t, uint32_t> m_blockHolders;
    uint32_t m_nextOwnerId = 1;
};

}  // namespace wayhelm
