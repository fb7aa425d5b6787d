#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "RouteTable.h"

namespace wayhelm {

// Which caller owns which of the service's routes, and for which tunnel each was added. A route
// belongs to the caller whose call created it (its unique bus name) until a call removes it; the
// service removes a caller's routes when the caller leaves the bus, and every route added for a
// tunnel when that tunnel's link goes away. Lives in memory only: a new process holds nothing, so
// at its start every route of the service's protocol is a leftover (Sweep).
class RouteOwners {
public:
    RouteOwners(RouteTable& table) : m_table(table) {}

    // Records what one caller's calls create and delete.
    class Ledger : public RouteLedger {
    public:
        Ledger(RouteOwners& owners, std::string owner)
            : m_owners(owners), m_owner(std::move(owner)) {}
        void Created(const RouteRow& row, uint32_t tunnelIndex) override {
            m_owners.Created(m_owner, row, tunnelIndex);
        }
        void Deleted(const RouteRow& row) override { m_owners.Deleted(row); }

    private:
        RouteOwners& m_owners;
        std::string m_owner;
    };

    void Created(const std::string& owner, const RouteRow& row, uint32_t tunnelIndex);
    // Forgets the route `row` (as read from the table), whoever held it.
    void Deleted(const RouteRow& row);

    // Each deletes the routes it names from the table and forgets them; answers how many were
    // still there to delete (routes through a deleted link are gone with it).
    size_t ReleaseOwner(const std::string& owner);
    size_t ReleaseTunnel(uint32_t tunnelIndex);
    size_t ReleaseAll();
    // Deletes every route of the service's protocol that nobody holds; answers how many.
    size_t Sweep();

    bool Empty() const { return m_routes.empty(); }
    size_t Count() const { return m_routes.size(); }
    size_t CountOf(const std::string& owner) const;
    // The tunnels the held routes were added for.
    std::set<uint32_t> Tunnels() const;

private:
    // What tells two routes of the main table apart (the kernel refuses a second with these).
    struct Key {
        uint32_t destination, mask, policy, metric;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            const uint64_t a = (uint64_t{k.destination} << 32) | k.mask;
            const uint64_t b = (uint64_t{k.policy} << 32) | k.metric;
            return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
        }
    };
    struct Held {
        RouteRow row;
        uint32_t owner;
        uint32_t tunnel;
    };
    static Key KeyOf(const RouteRow& row) {
        return {row.destination, row.mask, row.policy, row.metric1};
    }
    template <typename Pred>
    size_t Release(Pred pred);
    size_t DeleteRows(const std::vector<RouteRow>& rows);
    uint32_t OwnerId(const std::string& owner);

    RouteTable& m_table;
    std::unordered_map<Key, Held, KeyHash> m_routes;
    std::unordered_map<std::string, uint32_t> m_ownerIds;
    uint32_t m_nextOwnerId = 1;
};

}  // namespace wayhelm
