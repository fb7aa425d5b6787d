#include "RouteOwners.h"

#include <gtest/gtest.h>

#include "FakeRouteEnv.h"
#include "RouterHelper.h"

namespace wayhelm::testing {
namespace {

// Two callers and the tunnel on the in-memory table.
class RouteOwnersTest : public ::testing::Test {
protected:
    void SetUp() override { env.AddDefault(1, 10); }

    HRESULT Add(const char* owner, const char* toGw, const char* toVpn, int32_t mode) {
        RouteOwners::Ledger ledger(owners, owner);
        RouterHelper helper(env.Table(), env.Events(), nullptr, &ledger);
        return helper.AddRoute(toGw, toVpn, mode);
    }
    HRESULT Remove(const char* owner, const char* list) {
        RouteOwners::Ledger ledger(owners, owner);
        RouterHelper helper(env.Table(), env.Events(), nullptr, &ledger);
        return helper.RemoveRoute(list);
    }
    size_t Has(const char* dest, int bits) {
        size_t n = 0;
        for (const auto& row : env.Table().rows) {
            n += row.destination == Ip(dest) && row.mask == Mask(bits) ? 1 : 0;
        }
        return n;
    }

    FakeRouteEnv env;
    RouteOwners owners{env.Table()};
};

TEST_F(RouteOwnersTest, ACallersRoutesGoWithItAndNobodyElses) {
    ASSERT_EQ(Add(":1.5", "198.51.100.0/24, 203.0.113.5", "10.0.0.0/8", 0), kSOk);
    ASSERT_EQ(Add(":1.6", "198.51.100.9", "", -1), kSOk);
    // A refused route (already there) is not the second caller's.
    EXPECT_EQ(Add(":1.6", "203.0.113.5", "", -1), HResultFromWin32(win32::kObjectAlreadyExists));
    EXPECT_EQ(owners.CountOf(":1.5"), 3u);
    EXPECT_EQ(owners.CountOf(":1.6"), 1u);

    EXPECT_EQ(owners.ReleaseOwner(":1.5"), 3u);
    EXPECT_EQ(Has("198.51.100.0", 24), 0u);
    EXPECT_EQ(Has("203.0.113.5", 32), 0u);
    EXPECT_EQ(Has("10.0.0.0", 8), 0u);
    EXPECT_EQ(Has("198.51.100.9", 32), 1u);
    EXPECT_EQ(Has("0.0.0.0", 0), 1u);
    EXPECT_EQ(owners.ReleaseOwner(":1.5"), 0u);
    EXPECT_EQ(owners.Count(), 1u);
}

TEST_F(RouteOwnersTest, ARemovedRouteIsForgottenAndOnlyItsCallerRemovesIt) {
    ASSERT_EQ(Add(":1.5", "198.51.100.0/24, 203.0.113.5", "", -1), kSOk);
    // Another caller's RemoveRoute finds none of its own: the route stays, and stays :1.5's.
    EXPECT_EQ(Remove(":1.9", "203.0.113.5"), HResultFromWin32(win32::kFileNotFound));
    EXPECT_EQ(Has("203.0.113.5", 32), 1u);
    EXPECT_EQ(owners.CountOf(":1.5"), 2u);
    ASSERT_EQ(Remove(":1.5", "203.0.113.5"), kSOk);
    EXPECT_EQ(owners.CountOf(":1.5"), 1u);
    // Somebody else adds the same route again: now it is theirs.
    ASSERT_EQ(Add(":1.7", "203.0.113.5", "", -1), kSOk);
    EXPECT_EQ(owners.ReleaseOwner(":1.5"), 1u);
    EXPECT_EQ(Has("203.0.113.5", 32), 1u);
    EXPECT_EQ(owners.ReleaseOwner(":1.7"), 1u);
    EXPECT_TRUE(owners.Empty());
}

// RemoveRoute takes the caller's routes from the owner table, not from a read of the routing
// table (which costs as much as everybody's routes): it works with the table unreadable, and of
// two held routes to one prefix it removes the one the table lists first (lower metric).
TEST_F(RouteOwnersTest, RemoveFindsTheCallersRoutesWithoutReadingTheTable) {
    ASSERT_EQ(Add(":1.5", "198.51.100.0/24, 203.0.113.5", "", -1), kSOk);
    env.ReplaceDefault(1, 5);
    ASSERT_EQ(Add(":1.5", "203.0.113.5", "", -1), kSOk);
    ASSERT_EQ(Has("203.0.113.5", 32), 2u);
    env.Table().readError = win32::kGenFailure;

    EXPECT_EQ(Remove(":1.9", "203.0.113.5"), HResultFromWin32(win32::kFileNotFound));
    EXPECT_EQ(Remove(":1.5", "203.0.113.5, 198.51.100.0/24"), kSOk);
    EXPECT_EQ(Has("198.51.100.0", 24), 0u);
    ASSERT_EQ(Has("203.0.113.5", 32), 1u);
    for (const auto& row : env.Table().rows) {
        if (row.destination == Ip("203.0.113.5")) {
            EXPECT_EQ(row.metric1, 10u);
        }
    }
    EXPECT_EQ(Remove(":1.5", "203.0.113.5"), kSOk);
    EXPECT_EQ(Has("203.0.113.5", 32), 0u);
    EXPECT_EQ(Remove(":1.5", "203.0.113.5"), HResultFromWin32(win32::kFileNotFound));
    EXPECT_TRUE(owners.Empty());
}

TEST_F(RouteOwnersTest, RoutesOfAGoneTunnelGoWhoeverHoldsThem) {
    ASSERT_EQ(Add(":1.5", "198.51.100.0/24", "10.0.0.0/8", 0), kSOk);
    ASSERT_EQ(Add(":1.6", "203.0.113.5", "", -1), kSOk);
    EXPECT_EQ(owners.Tunnels(), std::set<uint32_t>{env.TunnelIndex()});
    EXPECT_EQ(owners.ReleaseTunnel(env.TunnelIndex() + 1), 0u);
    EXPECT_EQ(owners.ReleaseTunnel(env.TunnelIndex()), 3u);
    EXPECT_EQ(Has("198.51.100.0", 24) + Has("203.0.113.5", 32) + Has("10.0.0.0", 8), 0u);
    EXPECT_TRUE(owners.Empty());
}

// Asking again for a route the caller already holds, identically, is success: a list with a
// repeated entry, and the whole call made again. Somebody else's route stays a refusal.
TEST_F(RouteOwnersTest, AddingARouteTheCallerHoldsIsSuccess) {
    const HRESULT exists = HResultFromWin32(win32::kObjectAlreadyExists);
    const struct {
        const char* owner;
        const char* toGw;
        const char* toVpn;
        int32_t mode;
        HRESULT expected;
    } calls[] = {
        {":1.5", "", "10.20.0.0/16,10.30.0.0/16,10.20.0.0/16", 1, kSOk},
        {":1.5", "", "10.20.0.0/16,10.30.0.0/16,10.20.0.0/16", 1, kSOk},
        {":1.5", "198.51.100.0/24,198.51.100.0/24", "10.20.0.0/16", 0, kSOk},
        {":1.5", "198.51.100.0/24", "", -1, kSOk},
        {":1.6", "198.51.100.0/24", "", -1, exists},
        {":1.6", "", "10.20.0.0/16", 1, exists},
    };
    for (const auto& c : calls) {
        EXPECT_EQ(Add(c.owner, c.toGw, c.toVpn, c.mode), c.expected) << c.owner << " " << c.toVpn;
    }
    EXPECT_EQ(Has("10.20.0.0", 16), 1u);
    EXPECT_EQ(Has("198.51.100.0", 24), 1u);
    EXPECT_EQ(owners.CountOf(":1.5"), 3u);
    EXPECT_EQ(owners.CountOf(":1.6"), 0u);
}

// The same destination through another link than the caller's route is not the same route.
TEST_F(RouteOwnersTest, TheSameDestinationOnAnotherLinkIsNotHeld) {
    ASSERT_EQ(Add(":1.5", "", "10.20.0.0/16", 1), kSOk);
    RouteRow other;
    other.destination = Ip("10.20.0.0");
    other.mask = Mask(16);
    other.metric1 = 1;
    other.ifIndex = env.TunnelIndex() + 7;
    EXPECT_FALSE(owners.HoldsIdentically(":1.5", other, env.TunnelIndex()));
    other.ifIndex = env.TunnelIndex();
    EXPECT_TRUE(owners.HoldsIdentically(":1.5", other, env.TunnelIndex()));
    EXPECT_FALSE(owners.HoldsIdentically(":1.6", other, env.TunnelIndex()));
}

// The tunnel's link went away first (the service removed the bypass routes with it): the
// caller's removal of them afterwards is success, once; anything else missing is still missing.
TEST_F(RouteOwnersTest, BypassRoutesGoneWithTheLinkCountAsRemoved) {
    ASSERT_EQ(Add(":1.5", "198.51.100.0/24,203.0.113.5", "10.0.0.0/8", 0), kSOk);
    ASSERT_EQ(Add(":1.6", "192.0.2.0/24", "", -1), kSOk);
    EXPECT_EQ(owners.ReleaseTunnel(env.TunnelIndex()), 4u);
    EXPECT_EQ(Remove(":1.5", "198.51.100.0/24,203.0.113.5"), kSOk);
    const HRESULT missing = HResultFromWin32(win32::kFileNotFound);
    EXPECT_EQ(Remove(":1.5", "198.51.100.0/24"), missing);   // only once
    EXPECT_EQ(Remove(":1.5", "192.0.2.0/24"), missing);      // not this caller's
    EXPECT_EQ(Remove(":1.5", "10.0.0.0/8"), missing);        // not a bypass route
    EXPECT_EQ(Remove(":1.6", "192.0.2.0/24,198.51.100.9"), missing);
    EXPECT_EQ(Remove(":1.6", "192.0.2.0/24"), missing);      // the call above took it
    // Added again and then gone with the caller: nothing of it is remembered.
    ASSERT_EQ(Add(":1.7", "198.51.100.0/24", "", -1), kSOk);
    EXPECT_EQ(owners.ReleaseTunnel(env.TunnelIndex()), 1u);
    owners.ReleaseOwner(":1.7");
    EXPECT_EQ(Remove(":1.7", "198.51.100.0/24"), missing);
}

TEST_F(RouteOwnersTest, SweepTakesTheServicesRoutesNobodyHolds) {
    // Routes of an earlier process: on the table, held by nobody here.
    {
        RouterHelper helper(env.Table(), env.Events());
        ASSERT_EQ(helper.AddRoute("198.51.100.0/24, 203.0.113.5", "10.0.0.0/8", 0), kSOk);
    }
    env.AddHostRoute("192.0.2.1", 2, 5);  // somebody else's
    ASSERT_EQ(Add(":1.5", "198.51.100.77", "", -1), kSOk);
    EXPECT_EQ(owners.Sweep(), 3u);
    EXPECT_EQ(Has("198.51.100.0", 24) + Has("203.0.113.5", 32) + Has("10.0.0.0", 8), 0u);
    EXPECT_EQ(Has("198.51.100.77", 32), 1u);
    EXPECT_EQ(Has("192.0.2.1", 32), 1u);
    EXPECT_EQ(owners.ReleaseAll(), 1u);
    EXPECT_EQ(env.Table().rows.size(), 3u);  // connected, default, somebody else's
}

TEST_F(RouteOwnersTest, ABlockThatCannotBeCompletedLeavesNothing) {
    const auto foreign = RouteOwners::BlockRoutes().back();
    env.Table().routes6.push_back(foreign);  // somebody's route of the same prefix and metric
    EXPECT_EQ(owners.HoldIpv6Block(":1.5", env.TunnelIndex()), win32::kObjectAlreadyExists);
    EXPECT_FALSE(owners.Ipv6Blocked());
    EXPECT_TRUE(owners.Empty());
    EXPECT_EQ(env.Table().routes6, std::vector<Route6>{foreign});
    // Not held, so leaving removes nothing of it.
    EXPECT_EQ(owners.ReleaseOwner(":1.5"), 0u);
    EXPECT_EQ(env.Table().routes6.size(), 1u);
}

}  // namespace
}  // namespace wayhelm::testing
