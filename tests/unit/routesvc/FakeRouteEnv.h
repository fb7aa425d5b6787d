#pragma once

#include "FakeRouteTable.h"
#include "RouteCases.h"

namespace wayhelm::testing {

// The in-memory environment of RouteCases: links lo (1), eth0 (2), eth1 (3) and the tunnel (7).
class FakeRouteEnv {
public:
    FakeRouteEnv() {
        // The indices match GatewayIndex and TunnelIndex. The tunnel link is last so that
        // RemoveTunnel's pop_back removes it.
        m_table.links = {{"lo", "", 1}, {"eth0", "", 2}, {"eth1", "", 3}, {"QuillNET_L2TP", "", 7}};
        m_table.Add(Row("192.168.50.0", 24, 0, 2, 0));
    }
    bool Ready() const { return true; }
    const char* SkipReason() const { return ""; }
    FakeRouteTable& Table() { return m_table; }
    RecordingSink& Events() { return m_events; }
    uint32_t TunnelIndex() const { return 7; }
    void RemoveTunnel() { m_table.links.pop_back(); }
    // Only n == 1 selects eth0; 2, 0 or any other value selects eth1.
    uint32_t GatewayIndex(int n) const { return n == 1 ? 2 : 3; }
    uint32_t GatewayAddress(int n) const { return Ip(n == 1 ? "192.168.50.2" : "192.168.60.2"); }
    void AddDefault(int n, uint32_t metric) {
        m_table.Add(Row("0.0.0.0", 0, GatewayAddress(n), GatewayIndex(n), metric));
    }
    void AddTunnelDefault(uint32_t metric) {
        m_table.Add(Row("0.0.0.0", 0, 0, TunnelIndex(), metric));
    }
    void AddTunnelRoute(const char* dest, int bits, uint32_t metric) {
        m_table.Add(Row(dest, bits, 0, TunnelIndex(), metric));
    }
    void AddHostRoute(const char* dest, int n, uint32_t metric) {
        m_table.Add(Row(dest, 32, GatewayAddress(n), GatewayIndex(n), metric));
    }
    void AddRouteVia(const char* dest, int bits, int n, uint32_t metric) {
        m_table.Add(Row(dest, bits, GatewayAddress(n), GatewayIndex(n), metric));
    }
    void AddForeignRoute6() { m_table.routes6.push_back(Foreign6()); }
    bool HasForeignRoute6() const {
        return std::find(m_table.routes6.begin(), m_table.routes6.end(), Foreign6()) !=
               m_table.routes6.end();
    }

    // Drops every default row (destination and mask 0) except the tunnel's, then adds one default
    // through gateway n.
    void ReplaceDefault(int n, uint32_t metric) {
        m_table.rows.remove_if([this](const RouteRow& r) {
            return r.destination == 0 && r.mask == 0 && r.ifIndex != TunnelIndex();
        });
        m_table.Rebuild();
        AddDefault(n, metric);
    }
    void LinkDown(int n) {
        // Removes every row on the gateway's link. For n == 1 this includes the constructor's
        // subnet row.
        m_table.rows.remove_if([&](const RouteRow& r) { return r.ifIndex == GatewayIndex(n); });
        m_table.Rebuild();
    }

    // Every row gets the same type and protocol values. The metric goes into metric1.
    static RouteRow Row(const char* dest, int bits, uint32_t nextHop, uint32_t ifIndex,
                        uint32_t metric) {
        RouteRow row;
        row.destination = Ip(dest);
        row.mask = Mask(bits);
        row.nextHop = nextHop;
        row.ifIndex = ifIndex;
        row.type = 1;
        row.protocol = 4;
        row.metric1 = metric;
        return row;
    }

private:
    // Sets only the first two destination bytes, the length and the metric. HasForeignRoute6 finds
    // it by equality with a fresh copy.
    static Route6 Foreign6() {
        Route6 route;
        route.destination[0] = 0xfd;
        route.destination[1] = 0x01;
        route.length = 64;
        route.metric = 1024;
        return route;
    }

    FakeRouteTable m_table;
    RecordingSink m_events;
};

}  // namespace wayhelm::testing
