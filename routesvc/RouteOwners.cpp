#include "RouteOwners.h"

#include <algorithm>
#include <span>

namespace wayhelm {

namespace {
constexpr size_t kBatchRows = 4096;
}  // namespace

uint32_t RouteOwners::OwnerId(const std::string& owner) {
    const auto [it, added] = m_ownerIds.try_emplace(owner, m_nextOwnerId);
    if (added) {
        ++m_nextOwnerId;
    }
    return it->second;
}

void RouteOwners::Created(const std::string& owner, const RouteRow& row, uint32_t tunnelIndex) {
    RouteRow held = row;
    held.protocol = kServiceRouteProtocol;
    m_routes.insert_or_assign(KeyOf(row), Held{held, OwnerId(owner), tunnelIndex});
}

void RouteOwners::Deleted(const RouteRow& row) {
    m_routes.erase(KeyOf(row));
}

size_t RouteOwners::CountOf(const std::string& owner) const {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return 0;
    }
    return static_cast<size_t>(std::count_if(m_routes.begin(), m_routes.end(), [&](const auto& e) {
        return e.second.owner == id->second;
    }));
}

std::set<uint32_t> RouteOwners::Tunnels() const {
    std::set<uint32_t> tunnels;
    for (const auto& entry : m_routes) {
        tunnels.insert(entry.second.tunnel);
    }
    return tunnels;
}

size_t RouteOwners::DeleteRows(const std::vector<RouteRow>& rows) {
    size_t deleted = 0;
    std::vector<uint32_t> answers;
    for (size_t start = 0; start < rows.size(); start += kBatchRows) {
        const size_t end = std::min(rows.size(), start + kBatchRows);
        const std::span<const RouteRow> batch(rows.data() + start, end - start);
        answers.assign(batch.size(), 0);
        m_table.DeleteEntries(batch, answers);
        deleted += static_cast<size_t>(std::count(answers.begin(), answers.end(), 0u));
    }
    return deleted;
}

template <typename Pred>
size_t RouteOwners::Release(Pred pred) {
    std::vector<RouteRow> rows;
    for (auto it = m_routes.begin(); it != m_routes.end();) {
        if (pred(it->second)) {
            rows.push_back(it->second.row);
            it = m_routes.erase(it);
        } else {
            ++it;
        }
    }
    return DeleteRows(rows);
}

size_t RouteOwners::ReleaseOwner(const std::string& owner) {
    const auto id = m_ownerIds.find(owner);
    if (id == m_ownerIds.end()) {
        return 0;
    }
    const uint32_t ownerId = id->second;
    // A unique bus name is never given out again, so it need not be remembered any longer.
    m_ownerIds.erase(id);
    return Release([ownerId](const Held& held) { return held.owner == ownerId; });
}

size_t RouteOwners::ReleaseTunnel(uint32_t tunnelIndex) {
    return Release([tunnelIndex](const Held& held) { return held.tunnel == tunnelIndex; });
}

size_t RouteOwners::ReleaseAll() {
    m_ownerIds.clear();
    return Release([](const Held&) { return true; });
}

size_t RouteOwners::Sweep() {
    std::vector<RouteRow> rows;
    if (m_table.ReadTable(rows) != 0) {
        return 0;
    }
    std::erase_if(rows, [this](const RouteRow& row) {
        return row.protocol != kServiceRouteProtocol || m_routes.count(KeyOf(row)) != 0;
    });
    return DeleteRows(rows);
}

}  // namespace wayhelm
