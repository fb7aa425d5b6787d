#pragma once

// Route helper behaviour on a routing table, written once and run against the in-memory table
// (unit tests) and against the kernel's table inside a network namespace (integration tests).
// An environment type provides:
//   IRouteTable& Table();  RecordingSink& Events();
//   uint32_t TunnelIndex();          void RemoveTunnel();
//   uint32_t GatewayIndex(int n);    uint32_t GatewayAddress(int n);   n = 1 or 2
//   void AddDefault(int n, uint32_t metric);       appended after existing defaults
//   void AddTunnelDefault(uint32_t metric);
//   void AddTunnelRoute(const char* dest, int bits, uint32_t metric);  a static route on the tunnel
//   void AddHostRoute(const char* dest, int n, uint32_t metric);   a static /32 via gateway n
//   void AddRouteVia(const char* dest, int bits, int n, uint32_t metric);  a static route
//   void AddForeignRoute6();  fd01::/64, a unicast IPv6 route carrying the service's protocol
//                             number that the service did not add;  bool HasForeignRoute6();
//   void ReplaceDefault(int n, uint32_t metric);   the only default outside the tunnel: via n
//   void LinkDown(int n);            gateway n's link goes down, and its routes with it
//   a connected route 192.168.50.0/24 on gateway 1's link

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "FakeRouteTable.h"
#include "RouteOwners.h"
#include "RouterHelper.h"

namespace wayhelm::testing {

inline uint32_t Ip(const char* dotted) {
    return RouterHelper::ParseDottedAddress(dotted);
}
inline uint32_t Mask(int bits) {
    return RouterHelper::ConvertCidrToIpAndMask("0.0.0.0/" + std::to_string(bits))->mask;
}

template <typename Env>
class RouteCases : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<Env>();
        if (!env->Ready()) {
            GTEST_SKIP() << env->SkipReason();
        }
    }

    std::vector<RouteRow> Rows() {
        std::vector<RouteRow> rows;
        EXPECT_EQ(env->Table().ReadTable(rows), 0u);
        return rows;
    }
    std::vector<RouteRow> RowsFor(const char* dest, int bits) {
        auto rows = Rows();
        std::erase_if(rows, [&](const RouteRow& r) {
            return r.destination != Ip(dest) || r.mask != Mask(bits);
        });
        return rows;
    }
    RouterHelper Helper() { return RouterHelper(env->Table(), env->Events()); }

    std::unique_ptr<Env> env;
};

TYPED_TEST_SUITE_P(RouteCases);

TYPED_TEST_P(RouteCases, WhitelistGoesThroughTheTunnelWithMetricOne) {
    auto helper = this->Helper();
    EXPECT_EQ(helper.AddRoute("", " 10.0.0.0/8, 192.0.2.7, 10.1, 300.1.1.1/32", 1), kSOk);
    struct Expect {
        const char* dest;
        int bits;
    };
    for (const auto& e : {Expect{"10.0.0.0", 8}, Expect{"192.0.2.7", 32}, Expect{"10.1.0.0", 32},
                          Expect{"44.2.1.1", 32}}) {
        const auto rows = this->RowsFor(e.dest, e.bits);
        ASSERT_EQ(rows.size(), 1u) << e.dest << "/" << e.bits;
        EXPECT_EQ(rows[0].ifIndex, this->env->TunnelIndex()) << e.dest;
        EXPECT_EQ(rows[0].metric1, 1u) << e.dest;
        EXPECT_EQ(rows[0].nextHop, 0u) << e.dest;
    }
}

TYPED_TEST_P(RouteCases, RefusedEntriesAreReportedAndTheRestStillAdded) {
    auto helper = this->Helper();
    const auto before = this->Rows().size();
    EXPECT_EQ(helper.AddRoute("", "1.2.3.4/33,198.51.100.7,,1.2.3.4/-1, 255.255.255.255/32x", 1),
              kEFail);
    EXPECT_EQ(this->RowsFor("198.51.100.7", 32).size(), 1u);
    EXPECT_EQ(this->Rows().size(), before + 1);
    const auto& events = this->env->Events();
    EXPECT_TRUE(events.Has("Failed to use 1.2.3.4/33 to call ConvertCidrToIpAndMask."));
    EXPECT_TRUE(events.Has("Failed to use 1.2.3.4/-1 to call ConvertCidrToIpAndMask."));
    EXPECT_TRUE(events.Has("Failed to use  255.255.255.255/32x to call ConvertCidrToIpAndMask."));
}

TYPED_TEST_P(RouteCases, TunnelDownAddsNothingInAnyMode) {
    this->env->AddDefault(1, 10);
    this->env->RemoveTunnel();
    const auto before = this->Rows().size();
    auto helper = this->Helper();
    for (const int mode : {1, -1, 0, 2}) {
        EXPECT_EQ(helper.AddRoute("198.51.100.0/24", "10.0.0.0/8", mode), kEFail) << mode;
    }
    EXPECT_EQ(this->Rows().size(), before);
    EXPECT_TRUE(this->env->Events().Has("Can not find the QuillNET_L2TP interface"));
}

TYPED_TEST_P(RouteCases, ModeResultsWithEmptyListsAndUnknownMode) {
    auto helper = this->Helper();
    const auto before = this->Rows().size();
    EXPECT_EQ(helper.AddRoute("198.51.100.0/24", "10.0.0.0/8", 2), kSOk);
    EXPECT_EQ(helper.AddRoute("198.51.100.0/24", ", ,", 1), kSOk);  // " " is an entry: 0.0.0.0/32
    EXPECT_EQ(helper.AddRoute("anything", ",,,", 1), kEInvalidArg);
    EXPECT_EQ(helper.AddRoute("", "", 1), kEInvalidArg);
    // No default route outside the tunnel: refused before the list is looked at.
    EXPECT_EQ(helper.AddRoute("", "", -1), kENotImpl);
    EXPECT_TRUE(this->env->Events().Has("No default gateway found"));
    this->env->AddDefault(1, 10);
    EXPECT_EQ(helper.AddRoute("", "", -1), kSOk);
    EXPECT_EQ(this->RowsFor("198.51.100.0", 24).size(), 0u);
    EXPECT_EQ(this->Rows().size(), before + 2);  // the " " host route and the default
}

TYPED_TEST_P(RouteCases, BypassRoutesCopyTheBestDefaultRoute) {
    this->env->AddTunnelDefault(0);  // never chosen, even with the smallest metric and first
    this->env->AddDefault(1, 25);
    this->env->AddDefault(2, 10);
    auto helper = this->Helper();
    EXPECT_EQ(helper.AddRoute("198.51.100.0/24, 203.0.113.9", "", -1), kSOk);
    for (const auto* dest : {"198.51.100.0/24", "203.0.113.9/32"}) {
        const auto prefix = RouterHelper::ConvertCidrToIpAndMask(dest);
        std::vector<RouteRow> rows = this->Rows();
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const RouteRow& r) {
            return r.destination == prefix->destination && r.mask == prefix->mask;
        });
        ASSERT_NE(it, rows.end()) << dest;
        EXPECT_EQ(it->ifIndex, this->env->GatewayIndex(2)) << dest;
        EXPECT_EQ(it->nextHop, this->env->GatewayAddress(2)) << dest;
        EXPECT_EQ(it->metric1, 10u) << dest;
    }
}

TYPED_TEST_P(RouteCases, EqualMetricsTakeTheEarlierDefaultRoute) {
    this->env->AddDefault(2, 7);
    this->env->AddDefault(1, 7);
    auto helper = this->Helper();
    EXPECT_EQ(helper.AddRoute("198.51.100.0/24", "", -1), kSOk);
    const auto rows = this->RowsFor("198.51.100.0", 24);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ifIndex, this->env->GatewayIndex(2));
    EXPECT_EQ(rows[0].nextHop, this->env->GatewayAddress(2));
}

TYPED_TEST_P(RouteCases, BothModesKeepGoingAfterAnExistingBypassRoute) {
    this->env->AddDefault(1, 10);
    this->env->AddHostRoute("203.0.113.5", 1, 10);
    auto helper = this->Helper();
    const HRESULT exists = HResultFromWin32(win32::kObjectAlreadyExists);
    EXPECT_EQ(helper.AddRoute("203.0.113.5, 198.51.100.0/24", "10.0.0.0/8", 0), exists);
    EXPECT_EQ(this->RowsFor("198.51.100.0", 24).size(), 1u);
    EXPECT_EQ(this->RowsFor("10.0.0.0", 8).size(), 1u);
    EXPECT_EQ(this->RowsFor("203.0.113.5", 32).size(), 1u);
    EXPECT_TRUE(this->env->Events().Has(
        "Failed to add route to gateway (0x80071392): The object already exists."));
    // A failing tunnel route wins over the bypass failure.
    EXPECT_EQ(helper.AddRoute("203.0.113.5", "10.0.0.0/8", 0), exists);
    EXPECT_TRUE(this->env->Events().Has(
        "Failed to add route 10.0.0.0/8 to L2TP interface (0x80071392): The object already "
        "exists."));
}

TYPED_TEST_P(RouteCases, RemoveDeletesOneRowPerKeyInTableOrder) {
    this->env->AddDefault(1, 10);
    this->env->AddHostRoute("203.0.113.9", 2, 0);  // somebody else's, first in table order
    auto helper = this->Helper();
    // Two routes of the service to one destination: through the tunnel (metric 1) and around it
    // (metric 10 of the default route).
    ASSERT_EQ(helper.AddRoute("203.0.113.9", "203.0.113.9", 0), kSOk);
    EXPECT_EQ(helper.RemoveRoute("203.0.113.9, 203.0.113.9/32,203.0.113.9"), kSOk);
    auto left = this->RowsFor("203.0.113.9", 32);
    ASSERT_EQ(left.size(), 2u);
    std::sort(left.begin(), left.end(),
              [](const RouteRow& a, const RouteRow& b) { return a.metric1 < b.metric1; });
    EXPECT_EQ(left[0].metric1, 0u);
    EXPECT_EQ(left[0].ifIndex, this->env->GatewayIndex(2));
    EXPECT_EQ(left[1].metric1, 10u);
    EXPECT_EQ(left[1].ifIndex, this->env->GatewayIndex(1));
    EXPECT_EQ(left[1].protocol, kServiceRouteProtocol);
}

TYPED_TEST_P(RouteCases, RemoveTouchesOnlyTheServicesOwnRoutes) {
    this->env->AddDefault(1, 10);
    this->env->AddHostRoute("203.0.113.5", 1, 10);  // a static route
    auto helper = this->Helper();
    ASSERT_EQ(helper.AddRoute("198.51.100.0/24", "", -1), kSOk);
    const auto before = this->Rows().size();
    const auto notFound = static_cast<HRESULT>(0x80070002u);
    // The default route, the connected route and the static route are as good as missing.
    for (const char* other : {"0.0.0.0/0", "192.168.50.0/24", "203.0.113.5"}) {
        EXPECT_EQ(helper.RemoveRoute(other), notFound) << other;
    }
    EXPECT_EQ(this->Rows().size(), before);
    EXPECT_EQ(helper.RemoveRoute("0.0.0.0/0, 198.51.100.0/24, 203.0.113.5, 192.168.50.0/24"),
              notFound);
    EXPECT_TRUE(this->RowsFor("198.51.100.0", 24).empty());
    EXPECT_EQ(this->RowsFor("0.0.0.0", 0).size(), 1u);
    EXPECT_EQ(this->RowsFor("203.0.113.5", 32).size(), 1u);
    EXPECT_EQ(this->RowsFor("192.168.50.0", 24).size(), 1u);
    EXPECT_TRUE(this->env->Events().messages.empty());
}

TYPED_TEST_P(RouteCases, RemoveOfAMissingRouteDeletesTheOthersAndSaysNotFound) {
    this->env->AddDefault(1, 10);
    auto helper = this->Helper();
    ASSERT_EQ(helper.AddRoute("198.51.100.0/24, 203.0.113.5", "", -1), kSOk);
    EXPECT_EQ(helper.RemoveRoute("198.51.100.0/24, 192.0.2.99, 203.0.113.5, 1.2.3.4/33"),
              static_cast<HRESULT>(0x80070002u));
    EXPECT_TRUE(this->RowsFor("198.51.100.0", 24).empty());
    EXPECT_TRUE(this->RowsFor("203.0.113.5", 32).empty());
    EXPECT_EQ(helper.RemoveRoute(",,,"), kEInvalidArg);
    EXPECT_EQ(helper.RemoveRoute(""), kEInvalidArg);
    // Only refused entries: E_FAIL, nothing missing.
    EXPECT_EQ(helper.RemoveRoute("1.2.3.4/33"), kEFail);
    EXPECT_EQ(this->RowsFor("0.0.0.0", 0).size(), 1u);
}

TYPED_TEST_P(RouteCases, BypassRoutesFollowANewDefaultRouteAndTunnelRoutesStay) {
    auto& env = *this->env;
    env.AddTunnelDefault(0);  // never the gateway of a bypass route
    env.AddDefault(1, 10);
    RouteOwners owners(env.Table());
    {
        RouteOwners::Ledger ledger(owners, ":1.5");
        RouterHelper helper(env.Table(), env.Events(), nullptr, &ledger);
        ASSERT_EQ(helper.AddRoute("198.51.100.0/24, 203.0.113.9", "10.0.0.0/8", 0), kSOk);
    }
    EXPECT_EQ(owners.FollowDefaultRoute(), 0u);  // the default route has not changed

    const auto expectBypass = [&](int gateway, uint32_t metric) {
        for (const auto& [dest, bits] : {std::pair{"198.51.100.0", 24}, {"203.0.113.9", 32}}) {
            const auto rows = this->RowsFor(dest, bits);
            ASSERT_EQ(rows.size(), 1u) << dest;
            EXPECT_EQ(rows[0].nextHop, env.GatewayAddress(gateway)) << dest;
            EXPECT_EQ(rows[0].ifIndex, env.GatewayIndex(gateway)) << dest;
            EXPECT_EQ(rows[0].metric1, metric) << dest;
            EXPECT_EQ(rows[0].protocol, kServiceRouteProtocol) << dest;
        }
        const auto tunnel = this->RowsFor("10.0.0.0", 8);
        ASSERT_EQ(tunnel.size(), 1u);
        EXPECT_EQ(tunnel[0].ifIndex, env.TunnelIndex());
        EXPECT_EQ(tunnel[0].metric1, 1u);
    };

    // A new router: the bypass routes move to it, with its metric.
    env.ReplaceDefault(2, 20);
    uint32_t gateway = 0;
    EXPECT_EQ(owners.FollowDefaultRoute(&gateway), 2u);
    EXPECT_EQ(gateway, env.GatewayAddress(2));
    expectBypass(2, 20);
    EXPECT_EQ(owners.FollowDefaultRoute(), 0u);

    // Its link goes down and takes the routes through it along: nothing to move to until a
    // default route is back, then they are added again.
    env.LinkDown(2);
    EXPECT_EQ(owners.FollowDefaultRoute(), 0u);
    env.AddDefault(1, 30);
    EXPECT_EQ(owners.FollowDefaultRoute(), 2u);
    expectBypass(1, 30);

    // Still the caller's routes, all three of them.
    EXPECT_EQ(owners.CountOf(":1.5"), 3u);
    EXPECT_EQ(owners.ReleaseOwner(":1.5"), 3u);
    for (const auto& row : this->Rows()) {
        EXPECT_NE(row.protocol, kServiceRouteProtocol);
    }
}

TYPED_TEST_P(RouteCases, Ipv6BlockLastsWhileAnyCallerHoldsIt) {
    auto& env = *this->env;
    const auto block = [&env] {
        std::vector<Route6> routes;
        EXPECT_EQ(env.Table().ReadRoutes6(routes), 0u);
        std::sort(routes.begin(), routes.end(),
                  [](const Route6& a, const Route6& b) { return a.destination < b.destination; });
        return routes;
    };
    const auto all = RouteOwners::BlockRoutes();
    RouteOwners owners(env.Table());
    EXPECT_TRUE(block().empty());

    // Two holders; the routes go with the last of them.
    ASSERT_EQ(owners.HoldIpv6Block(":1.5", env.TunnelIndex()), 0u);
    EXPECT_EQ(block(), all);
    ASSERT_EQ(owners.HoldIpv6Block(":1.6", env.TunnelIndex()), 0u);
    ASSERT_EQ(owners.HoldIpv6Block(":1.6", env.TunnelIndex()), 0u);  // holding twice is holding
    EXPECT_EQ(owners.DropIpv6Block(":1.5"), 0u);
    EXPECT_EQ(owners.DropIpv6Block(":1.5"), 0u);
    EXPECT_EQ(block(), all);
    EXPECT_FALSE(owners.Empty());
    EXPECT_EQ(owners.ReleaseOwner(":1.6"), 2u);
    EXPECT_TRUE(block().empty());
    EXPECT_TRUE(owners.Empty());

    // The tunnel goes: so does the block, whoever holds it.
    ASSERT_EQ(owners.HoldIpv6Block(":1.7", env.TunnelIndex()), 0u);
    EXPECT_EQ(owners.Tunnels(), std::set<uint32_t>{env.TunnelIndex()});
    EXPECT_EQ(owners.ReleaseTunnel(env.TunnelIndex() + 1), 0u);
    EXPECT_EQ(owners.ReleaseTunnel(env.TunnelIndex()), 2u);
    EXPECT_TRUE(block().empty());

    // A block left by an ended process is swept by the next; a held one is not.
    ASSERT_EQ(owners.HoldIpv6Block(":1.8", env.TunnelIndex()), 0u);
    EXPECT_EQ(owners.Sweep(), 0u);
    EXPECT_EQ(block(), all);
    RouteOwners next(env.Table());
    EXPECT_EQ(next.Sweep(), 2u);
    EXPECT_TRUE(block().empty());
}

// A route 0.0.0.0/1 of a lower metric than the default route is no default route: the bypass
// routes copy the real one (0.0.0.0/0).
TYPED_TEST_P(RouteCases, BypassRoutesCopyOnlyARealDefaultRoute) {
    auto& env = *this->env;
    env.AddDefault(1, 100);
    env.AddRouteVia("0.0.0.0", 1, 2, 5);
    auto helper = this->Helper();
    ASSERT_EQ(helper.AddGatewayRoutes("198.51.100.0/24", env.TunnelIndex()), kSOk);
    const auto rows = this->RowsFor("198.51.100.0", 24);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].nextHop, env.GatewayAddress(1));
    EXPECT_EQ(rows[0].ifIndex, env.GatewayIndex(1));
    EXPECT_EQ(rows[0].metric1, 100u);
}

// One caller's RemoveRoute takes only its own route of a prefix: another caller's route of the
// same prefix (through the tunnel) stays, and so does its hold of it.
TYPED_TEST_P(RouteCases, RemoveTakesOnlyTheCallersOwnRoutes) {
    auto& env = *this->env;
    env.AddDefault(1, 100);
    RouteOwners owners(env.Table());
    const auto call = [&](const char* owner, auto&& run) {
        RouteOwners::Ledger ledger(owners, owner);
        RouterHelper helper(env.Table(), env.Events(), nullptr, &ledger);
        return run(helper);
    };
    ASSERT_EQ(call(":1.2", [](RouterHelper& h) { return h.AddRoute("", "198.18.5.0/24", 1); }),
              kSOk);
    ASSERT_EQ(call(":1.3", [](RouterHelper& h) { return h.AddRoute("198.18.5.0/24", "", -1); }),
              kSOk);
    ASSERT_EQ(this->RowsFor("198.18.5.0", 24).size(), 2u);
    // A caller holding neither removes nothing.
    EXPECT_EQ(call(":1.4", [](RouterHelper& h) { return h.RemoveRoute("198.18.5.0/24"); }),
              HResultFromWin32(win32::kFileNotFound));
    EXPECT_EQ(this->RowsFor("198.18.5.0", 24).size(), 2u);
    // The bypass route's caller removes its own, whichever comes first in the table.
    EXPECT_EQ(call(":1.3", [](RouterHelper& h) { return h.RemoveRoute("198.18.5.0/24"); }),
              kSOk);
    auto rows = this->RowsFor("198.18.5.0", 24);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ifIndex, env.TunnelIndex());
    EXPECT_EQ(owners.CountOf(":1.2"), 1u);
    EXPECT_EQ(call(":1.3", [](RouterHelper& h) { return h.RemoveRoute("198.18.5.0/24"); }),
              HResultFromWin32(win32::kFileNotFound));
    EXPECT_EQ(this->RowsFor("198.18.5.0", 24).size(), 1u);
    EXPECT_EQ(call(":1.2", [](RouterHelper& h) { return h.RemoveRoute("198.18.5.0/24"); }),
              kSOk);
    EXPECT_TRUE(this->RowsFor("198.18.5.0", 24).empty());
}

// The sweep takes the IPv6 block's routes only: another IPv6 route with the service's protocol
// number is somebody else's.
TYPED_TEST_P(RouteCases, SweepTakesOnlyTheShapesTheServiceAdds) {
    auto& env = *this->env;
    env.AddForeignRoute6();
    {
        RouteOwners earlier(env.Table());
        ASSERT_EQ(earlier.HoldIpv6Block(":1.5", env.TunnelIndex()), 0u);
    }
    RouteOwners next(env.Table());
    EXPECT_EQ(next.Sweep(), 2u);
    EXPECT_TRUE(env.HasForeignRoute6());
}

// A tunnel route that another program (NetworkManager) already put on the tunnel's link with the
// same metric is in place: no failure, and it stays that program's. The same destination and
// metric through another link is a route in the way, and still a failure.
TYPED_TEST_P(RouteCases, ATunnelRouteAlreadyInPlaceIsNoFailureAndStaysAnotherProgramsRoute) {
    auto& env = *this->env;
    env.AddDefault(1, 100);
    env.AddTunnelRoute("10.20.0.0", 16, 1);
    RouteOwners owners(env.Table());
    {
        RouteOwners::Ledger ledger(owners, ":1.2");
        RouterHelper helper(env.Table(), env.Events(), nullptr, &ledger);
        EXPECT_EQ(helper.AddRoute("", "10.20.0.0/16, 10.30.0.0/16", 1), kSOk);
        // Asked again (the client's retry), the answer stays the same.
        EXPECT_EQ(helper.AddRoute("", "10.20.0.0/16, 10.30.0.0/16", 1), kSOk);
    }
    EXPECT_TRUE(env.Events().Has("Route 10.20.0.0/16 is already in place through the L2TP interface"));
    auto rows = this->RowsFor("10.20.0.0", 16);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].protocol, kServiceRouteProtocol) << "the route stays the other program's";
    EXPECT_EQ(owners.CountOf(":1.2"), 1u) << "the caller holds only the route it added";
    // The caller goes: its own route goes with it, the other program's stays.
    EXPECT_EQ(owners.ReleaseOwner(":1.2"), 1u);
    EXPECT_EQ(this->RowsFor("10.20.0.0", 16).size(), 1u);
    EXPECT_TRUE(this->RowsFor("10.30.0.0", 16).empty());

    env.AddRouteVia("10.40.0.0", 16, 1, 1);
    RouteOwners::Ledger ledger(owners, ":1.3");
    RouterHelper helper(env.Table(), env.Events(), nullptr, &ledger);
    EXPECT_EQ(helper.AddRoute("", "10.40.0.0/16", 1), HResultFromWin32(win32::kObjectAlreadyExists));
    EXPECT_EQ(this->RowsFor("10.40.0.0", 16).size(), 1u);
}

REGISTER_TYPED_TEST_SUITE_P(
    RouteCases, ATunnelRouteAlreadyInPlaceIsNoFailureAndStaysAnotherProgramsRoute, WhitelistGoesThroughTheTunnelWithMetricOne,
    RefusedEntriesAreReportedAndTheRestStillAdded, TunnelDownAddsNothingInAnyMode,
    ModeResultsWithEmptyListsAndUnknownMode, BypassRoutesCopyTheBestDefaultRoute,
    EqualMetricsTakeTheEarlierDefaultRoute, BothModesKeepGoingAfterAnExistingBypassRoute,
    RemoveDeletesOneRowPerKeyInTableOrder, RemoveTouchesOnlyTheServicesOwnRoutes,
    RemoveOfAMissingRouteDeletesTheOthersAndSaysNotFound,
    BypassRoutesFollowANewDefaultRouteAndTunnelRoutesStay, Ipv6BlockLastsWhileAnyCallerHoldsIt,
    BypassRoutesCopyOnlyARealDefaultRoute, RemoveTakesOnlyTheCallersOwnRoutes,
    SweepTakesOnlyTheShapesTheServiceAdds);

}  // namespace wayhelm::testing
