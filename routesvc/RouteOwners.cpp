/*
 * Keeps the service's record of which bus caller and tunnel hold each IPv4 route it added to the
 * main table, and carries releases over to the kernel table through m_table. Callers become
 * numeric ids through OwnerId. Each held route is keyed in m_routes by destination, mask, policy
 * and metric, and m_shapes keeps every (policy, metric) pair seen so that a lookup by prefix alone
 * can try each one. Releases by owner, by tunnel or of everything go through Release, which
 * deletes rows in batches and removes the shared IPv6 block once its last holder is gone.
 * FollowDefaultRoute and Sweep compare the record with a fresh read of the table.
 */
#include "RouteOwners.h"

#include <algorithm>
#include <span>

namespace wayhelm {

namespace {
// Largest number of rows handed to one CreateEntries or DeleteEntries call, and the size at which
// Release flushes its pending rows.
constexpr size_t kBatchRows = 4096;
}  // namespace

// The IPv6 block: two length-1 unreachable routes with kBlockMetric. They differ only in the top
// bit of the first destination byte, so together they are the two halves of the address space.
std::vector<Route6> RouteOwners::BlockRoutes() {
    Route6 lower;
    lower.length = 1;
    lower.metric = kBlockMetric;
    Route6 upper = lower;
    upper.destination[0] = 0x80;
    return {lower, upper};
}

uint32_t RouteOwners::OwnerId(const std::string& owner) {
    // A call adds its routes one after the other for one caller: the last answer is kept.
    if (m_lastOwnerId != 0 && owner == m_lastOwner) {
        return m_lastOwnerId;
    }
    // A new name takes m_nextOwnerId, which only counts up and is never reset here, so a name seen
    // again after release gets a new id.
    const auto [it, added] = m_ownerIds.try_emplace(owner, m_nextOwnerId);
    if (added) {
        ++m_nextOwnerId;
    }
    m_lastOwner = owner;
    m_lastOwnerId = it->second;
    return it->second;
}

namespace {
uint64_t PrefixKey(uint32_t destination, uint32_t mask) {
    return (static_cast<uint64_t>(destination) << 32) | mask;
}

// What tells two routes of the main table apart (the kernel refuses a second with these).
struct Key {
    uint32_t destination, mask, policy, metric;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
        // Destination and mask go in one word, and policy and metric in another. The second word
        // is multiplied before the xor so that its bits spread over the whole value and the two
        // halves do not cancel.
        const uint64_t a = (uint64_t{k.destination} << 32) | k.mask;
        const uint64_t b = (uint64_t{k.policy} << 32) | k.metric;
        return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};
Key KeyOf(const RouteRow& row) {
    return {row.destination, row.mask, row.policy, row.metric1};
}
}  // namespace

void RouteOwners::Created(const std::string& owner, const RouteRow& row, uint32_t tunnelIndex) {
    const uint32_t id = OwnerId(owner);
    m_routes.Put(HeldOf(row, id, tunnelIndex));
    // The pair just used is cached, so a run of routes with one shape touches the set only once.
    // The empty test covers the first route, when m_lastShape has not yet been set.
    if (m_shapes.empty() || m_lastShape != std::pair{row.policy, row.metric1}) {
        m_lastShape = {row.policy, row.metric1};
        m_shapes.insert(m_lastShape);
    }
    // Adding the prefix again means it is held once more, so an earlier record that it went with
    // its link no longer applies.
    if (const auto released = m_releasedWithLink.find(id); released != m_releasedWithLink.end()) {
        released->second.erase(PrefixKey(row.destination, row.mask));
    }
}

bool RouteOwners::HoldsIdentically(const std::string& owner, const RouteRow& row,
                                   uint32_t tunnelIndex) const {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return false;
    }
    const auto held = Find(row);
    // True only when the same owner already holds this route through the same tunnel, with the
    // same next hop and interface.
    return held && held->owner == id->second && held->tunnel == tunnelIndex &&
           held->nextHop == row.nextHop && held->ifIndex == row.ifIndex;
}

bool RouteOwners::TakeReleasedWithLink(const std::string& owner, uint32_t destination,
                                       uint32_t mask) {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return false;
    }
    const auto released = m_releasedWithLink.find(id->second);
    // Each record is consumed once: a second removal of the same prefix answers false. The owner's
    // set is dropped once it is empty.
    if (released == m_releasedWithLink.end() ||
        released->second.erase(PrefixKey(destination, mask)) == 0) {
        return false;
    }
    if (released->second.empty()) {
        m_releasedWithLink.erase(released);
    }
    return true;
}

void RouteOwners::Compact() {
    m_routes.Shrink();
    // Shapes are never removed one by one (Deleted leaves them), so the set is cleared only once
    // no route is held.
    if (m_routes.Empty()) {
        m_shapes.clear();
    }
}

void RouteOwners::Deleted(const RouteRow& row) {
    m_routes.Erase(row.destination, row.mask, row.policy, row.metric1);
}

size_t RouteOwners::CountOf(const std::string& owner) const {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return 0;
    }
    size_t count = 0;
    // A linear scan over every held route.
    m_routes.ForEach([&](const HeldRoute& held) { count += held.owner == id->second ? 1 : 0; });
    return count;
}

bool RouteOwners::HeldBy(const std::string& owner, const RouteRow& row) const {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return false;
    }
    const auto held = Find(row);
    return held && held->owner == id->second;
}

bool RouteOwners::FirstHeld(const std::string& owner, uint32_t destination, uint32_t mask,
                            RouteRow& row) const {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return false;
    }
    // Tries each known (policy, metric) pair in set order, so when the owner holds the prefix
    // under several shapes, the lowest pair wins.
    for (const auto& [policy, metric] : m_shapes) {
        const auto held = m_routes.Find(destination, mask, policy, metric);
        if (held && held->owner == id->second) {
            row = RowOf(*held);
            return true;
        }
    }
    return false;
}

std::set<uint32_t> RouteOwners::Tunnels() const {
    std::set<uint32_t> tunnels;
    m_routes.ForEach([&tunnels](const HeldRoute& held) { tunnels.insert(held.tunnel); });
    // Block holders count too, so a tunnel used only by the IPv6 block is still reported.
    for (const auto& holder : m_blockHolders) {
        tunnels.insert(holder.second);
    }
    return tunnels;
}

bool RouteOwners::HoldsBypassRoutes() const {
    bool any = false;
    // A route whose interface is not its tunnel leaves through a physical link, which makes it a
    // bypass route.
    m_routes.ForEach([&any](const HeldRoute& held) { any = any || held.ifIndex != held.tunnel; });
    return any;
}

size_t RouteOwners::DeleteBlockRoutes() {
    size_t deleted = 0;
    for (const auto& route : BlockRoutes()) {
        // Counts only the deletes that answer 0.
        deleted += m_table.DeleteRoute6(route) == 0 ? 1 : 0;
    }
    return deleted;
}

uint32_t RouteOwners::HoldIpv6Block(const std::string& owner, uint32_t tunnelIndex) {
    // The block is created only for the first holder. If the second route fails, the first is
    // deleted again and the error is returned, with no holder recorded.
    if (m_blockHolders.empty()) {
        std::vector<Route6> added;
        for (const auto& route : BlockRoutes()) {
            if (const uint32_t err = m_table.CreateUnreachable6(route); err != 0) {
                for (const auto& undo : added) {
                    m_table.DeleteRoute6(undo);
                }
                return err;
            }
            added.push_back(route);
        }
    }
    // A second hold by the same owner only replaces its tunnel index.
    m_blockHolders.insert_or_assign(OwnerId(owner), tunnelIndex);
    return 0;
}

size_t RouteOwners::DropIpv6Block(const std::string& owner) {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end() || m_blockHolders.erase(id->second) == 0) {
        return 0;
    }
    // The block routes are deleted only when the last holder leaves. Otherwise 0 is returned.
    return m_blockHolders.empty() ? DeleteBlockRoutes() : 0;
}

// Re-points each bypass route at the current best physical default route. The answer is how many
// routes were re-created, and `gateway`, when given, receives the next hop of the last one that
// succeeded.
size_t RouteOwners::FollowDefaultRoute(uint32_t* gateway) {
    if (!HoldsBypassRoutes()) {
        return 0;
    }
    std::vector<RouteRow> rows;
    if (m_table.ReadTable(rows) != 0) {
        return 0;
    }
    // What the table has of the service's routes, to tell a route in place from one the kernel
    // removed with its link.
    std::unordered_map<Key, RouteRow, KeyHash> present;
    for (const auto& row : rows) {
        if (row.protocol == kServiceRouteProtocol) {
            present.emplace(KeyOf(row), row);
        }
    }
    // The best default route outside a tunnel, as AddRoute chooses it; the service's own routes
    // are never the physical gateway.
    const auto bestFor = [&rows](uint32_t tunnel) -> const RouteRow* {
        const RouteRow* best = nullptr;
        for (const auto& row : rows) {
            if (row.destination == 0 && row.mask == 0 && row.ifIndex != tunnel &&
                row.protocol != kServiceRouteProtocol &&
                (best == nullptr || row.metric1 < best->metric1)) {
                best = &row;
            }
        }
        return best;
    };
    std::unordered_map<uint32_t, const RouteRow*> bestOfTunnel;
    std::vector<RouteRow> stale;
    std::vector<RouteRow> wanted;
    std::vector<HeldRoute> moved;
    m_routes.ForEach([&](const HeldRoute& held) {
        if (held.ifIndex == held.tunnel) {
            return;  // through the tunnel
        }
        const Key key{held.destination, held.mask, held.policy, held.metric};
        auto found = bestOfTunnel.find(held.tunnel);
        // The best route is looked up once per tunnel and cached, null results included.
        if (found == bestOfTunnel.end()) {
            found = bestOfTunnel.emplace(held.tunnel, bestFor(held.tunnel)).first;
        }
        const RouteRow* best = found->second;
        if (best == nullptr) {
            return;
        }
        RouteRow row = *best;
        row.destination = key.destination;
        row.mask = key.mask;
        const auto there = present.find(key);
        const bool inPlace = there != present.end() && there->second.nextHop == row.nextHop &&
                             there->second.ifIndex == row.ifIndex &&
                             key.metric == row.metric1;
        if (inPlace) {
            return;
        }
        // The old row is still on the table under the held key, so it is deleted before the new
        // one is added.
        if (there != present.end()) {
            stale.push_back(there->second);
        }
        wanted.push_back(row);
        moved.push_back(held);
    });
    if (wanted.empty()) {
        return 0;
    }
    DeleteRows(stale);
    std::vector<uint32_t> answers(wanted.size(), 0);
    size_t added = 0;
    for (size_t start = 0; start < wanted.size(); start += kBatchRows) {
        const size_t end = std::min(wanted.size(), start + kBatchRows);
        m_table.CreateEntries(std::span<const RouteRow>(wanted.data() + start, end - start),
                              std::span<uint32_t>(answers.data() + start, end - start));
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        const HeldRoute& held = moved[i];
        // The old key is dropped in every case. A failed create leaves the route untracked.
        m_routes.Erase(held.destination, held.mask, held.policy, held.metric);
        if (answers[i] != 0) {
            continue;  // not on the table: nothing of it to remove later
        }
        m_routes.Put(HeldOf(wanted[i], held.owner, held.tunnel));
        // The new key's shape must be known to FirstHeld.
        m_shapes.emplace(wanted[i].policy, wanted[i].metric1);
        ++added;
        if (gateway != nullptr) {
            *gateway = wanted[i].nextHop;
        }
    }
    return added;
}

size_t RouteOwners::DeleteRows(const std::vector<RouteRow>& rows) {
    size_t deleted = 0;
    std::vector<uint32_t> answers;
    for (size_t start = 0; start < rows.size(); start += kBatchRows) {
        const size_t end = std::min(rows.size(), start + kBatchRows);
        const std::span<const RouteRow> batch(rows.data() + start, end - start);
        // `answers` is reused per batch, and an answer of 0 counts as deleted.
        answers.assign(batch.size(), 0);
        m_table.DeleteEntries(batch, answers);
        deleted += static_cast<size_t>(std::count(answers.begin(), answers.end(), 0u));
    }
    return deleted;
}

template <typename Pred>
size_t RouteOwners::Release(Pred pred) {
    // A batch at a time: the rows of a million routes are never built at once.
    std::vector<RouteRow> rows;
    size_t deleted = 0;
    // EraseIf removes each matching held route and passes it to the second callback, which
    // collects its row and deletes a full batch before more are gathered.
    m_routes.EraseIf([&pred](const HeldRoute& held) { return pred(held.owner, held.tunnel); },
                     [&](const HeldRoute& held) {
                         rows.push_back(RowOf(held));
                         if (rows.size() == kBatchRows) {
                             deleted += DeleteRows(rows);
                             rows.clear();
                         }
                     });
    // Deletes the remainder, which may be empty.
    deleted += DeleteRows(rows);
    if (!m_blockHolders.empty()) {
        // Holders are released by the same predicate. The block routes go only when this call
        // removed the last holder, and not when there were none.
        std::erase_if(m_blockHolders,
                      [&pred](const auto& holder) { return pred(holder.first, holder.second); });
        if (m_blockHolders.empty()) {
            deleted += DeleteBlockRoutes();
        }
    }
    return deleted;
}

size_t RouteOwners::ReleaseOwner(const std::string& owner) {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return 0;
    }
    const uint32_t ownerId = id->second;
    // A unique bus name is never given out again, so it need not be remembered any longer.
    m_ownerIds.erase(id);
    m_lastOwnerId = 0;
    m_releasedWithLink.erase(ownerId);
    return Release([ownerId](uint32_t owner, uint32_t) { return owner == ownerId; });
}

size_t RouteOwners::ReleaseTunnel(uint32_t tunnelIndex) {
    // The caller of a bypass route will still ask to remove it (it cannot know the service was
    // first): remember that it went, so that removal is no failure. Routes through the tunnel
    // are never removed by their caller.
    m_routes.ForEach([&](const HeldRoute& held) {
        if (held.tunnel == tunnelIndex && held.ifIndex != tunnelIndex) {
            // Records the prefix per owner id, for TakeReleasedWithLink to consume later.
            m_releasedWithLink[held.owner].insert(PrefixKey(held.destination, held.mask));
        }
    });
    return Release([tunnelIndex](uint32_t, uint32_t tunnel) { return tunnel == tunnelIndex; });
}

size_t RouteOwners::ReleaseAll() {
    m_ownerIds.clear();
    m_lastOwnerId = 0;
    m_releasedWithLink.clear();
    // The ids are cleared, but m_nextOwnerId keeps counting.
    return Release([](uint32_t, uint32_t) { return true; });
}

size_t RouteOwners::Sweep() {
    size_t deleted = 0;
    std::vector<RouteRow> rows;
    if (m_table.ReadTable(rows) == 0) {
        std::erase_if(rows, [this](const RouteRow& row) {
            // Keeps only rows carrying the service's protocol that no held route matches, that is,
            // routes left over from the service that the record no longer knows.
            return row.protocol != kServiceRouteProtocol || Find(row).has_value();
        });
        deleted += DeleteRows(rows);
    }
    // Of IPv6 only the block's own routes are the service's: another route that carries the
    // protocol number is somebody else's.
    std::vector<Route6> routes6;
    // Only while no one holds the block, so a held block is never swept.
    if (m_blockHolders.empty() && m_table.ReadRoutes6(routes6) == 0) {
        const auto block = BlockRoutes();
        for (const auto& route : routes6) {
            if (std::find(block.begin(), block.end(), route) != block.end()) {
                deleted += m_table.DeleteRoute6(route) == 0 ? 1 : 0;
            }
        }
    }
    return deleted;
}

}  // namespace wayhelm
