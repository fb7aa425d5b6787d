#pragma once

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "HResult.h"
#include "RouteTable.h"

namespace wayhelm::testing {

// An in-memory routing table with the platform's answers: created routes carry the service's
// protocol, a second route with the same destination, mask, metric and type of service is
// refused as existing; deleting needs an exact match. Failures can be injected per destination.
class FakeRouteTable : public IRouteTable {
public:
    uint32_t ReadTable(std::vector<RouteRow>& rows) override {
        if (readError != 0) {
            return readError;
        }
        rows.assign(this->rows.begin(), this->rows.end());
        return 0;
    }
    uint32_t CreateEntry(const RouteRow& row) override {
        if (auto it = createErrors.find(row.destination); it != createErrors.end()) {
            return it->second;
        }
        if (m_identities.count(Identity(row)) != 0) {
            return win32::kObjectAlreadyExists;
        }
        RouteRow created = row;
        created.protocol = kServiceRouteProtocol;
        Add(created);
        return 0;
    }
    uint32_t DeleteEntry(const RouteRow& row) override {
        if (auto it = deleteErrors.find(row.destination); it != deleteErrors.end()) {
            return it->second;
        }
        auto it = std::find_if(rows.begin(), rows.end(), [&](const RouteRow& r) {
            return r.destination == row.destination && r.mask == row.mask &&
                   r.nextHop == row.nextHop && r.ifIndex == row.ifIndex &&
                   r.metric1 == row.metric1 && r.protocol == row.protocol;
        });
        if (it == rows.end()) {
            return win32::kNotFound;
        }
        m_identities.erase(m_identities.find(Identity(*it)));
        rows.erase(it);
        return 0;
    }
    uint32_t ListLinks(std::vector<LinkInfo>& out) override {
        if (listError != 0) {
            return listError;
        }
        out = links;
        return 0;
    }

    uint32_t CreateUnreachable6(const Route6& route) override {
        if (std::find_if(routes6.begin(), routes6.end(), [&](const Route6& r) {
                return r.destination == route.destination && r.length == route.length &&
                       r.metric == route.metric;
            }) != routes6.end()) {
            return win32::kObjectAlreadyExists;
        }
        if (create6Error != 0) {
            return create6Error;
        }
        routes6.push_back(route);
        return 0;
    }
    uint32_t DeleteRoute6(const Route6& route) override {
        const auto it = std::find(routes6.begin(), routes6.end(), route);
        if (it == routes6.end()) {
            return win32::kNotFound;
        }
        routes6.erase(it);
        return 0;
    }
    uint32_t ReadRoutes6(std::vector<Route6>& out) override {
        out = routes6;
        return 0;
    }

    // Puts a row at the end of the table, as the platform would.
    void Add(const RouteRow& row) {
        rows.push_back(row);
        m_identities.insert(Identity(row));
    }
    // After rows were removed directly (as the platform drops routes with their link).
    void Rebuild() {
        m_identities.clear();
        for (const auto& row : rows) {
            m_identities.insert(Identity(row));
        }
    }

    // Changed only through Add (or followed by Rebuild): a list, so deleting near the front stays
    // cheap for tables of 100 000 rows.
    std::list<RouteRow> rows;
    std::vector<LinkInfo> links;
    uint32_t readError = 0;
    uint32_t listError = 0;
    std::map<uint32_t, uint32_t> createErrors;
    std::map<uint32_t, uint32_t> deleteErrors;
    // The service's IPv6 routes; create6Error refuses every new one.
    std::vector<Route6> routes6;
    uint32_t create6Error = 0;

private:
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
    static Key Identity(const RouteRow& r) { return {r.destination, r.mask, r.metric1, r.policy}; }
    std::multiset<Key> m_identities;
};

class RecordingSink : public IEventSink {
public:
    void Write(const std::string& message) override { messages.push_back(message); }
    bool Has(const std::string& message) const {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    std::vector<std::string> messages;
};

}  // namespace wayhelm::testing
