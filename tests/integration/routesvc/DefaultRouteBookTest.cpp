// The default routes as the service follows them from the link watcher's messages, against the
// kernel's own listing, through every way the table's default routes change (root, a network
// namespace of the test's own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "DefaultRouteBook.h"
#include "LinkWatch.h"
#include "NetnsRouteEnv.h"

namespace wayhelm::testing {
namespace {

std::string Describe(const std::vector<RouteRow>& rows) {
    std::string text;
    for (const auto& r : rows) {
        text += "via " + std::to_string(r.nextHop) + " dev " + std::to_string(r.ifIndex) +
                " metric " + std::to_string(r.metric1) + " tos " + std::to_string(r.policy) +
                " proto " + std::to_string(r.protocol) + " type " + std::to_string(r.type) +
                "; ";
    }
    return text;
}

TEST(DefaultRouteBook, FollowsTheKernelWithoutListingTheTableAgain) {
    NetnsRouteEnv env;
    if (!env.Ready()) {
        GTEST_SKIP() << env.SkipReason();
    }
    LinkWatch watch;
    ASSERT_EQ(watch.Open(), 0u);
    DefaultRouteBook book;
    NetlinkRouteTable followed;
    followed.FollowDefaultRoutes(&book);
    NetlinkRouteTable listing;  // lists the table at every read: the kernel's answer

    env.AddDefault(1, 100);
    std::vector<RouteRow> rows;
    std::vector<RouteRow> expected;
    ASSERT_EQ(followed.ReadDefaultRoutes(rows), 0u);
    ASSERT_EQ(followed.Listings(), 1u);

    struct Step {
        const char* ip;
        bool listsAgain;  // routes may have gone without a message: the table is read again
    };
    const Step steps[] = {
        {"route append default via 192.168.60.2 dev w0 metric 100", false},
        {"route add default via 192.168.60.2 dev w0 metric 50", false},
        {"route prepend default via 192.168.50.2 dev v0 metric 50", false},
        {"route replace default via 192.168.50.2 dev v0 metric 100 proto static", false},
        {"route add 0.0.0.0/1 via 192.168.60.2 dev w0 metric 1", false},
        {"route add 198.51.100.0/24 via 192.168.60.2 dev w0", false},
        {"route add default dev QuillNET_L2TP metric 1", false},
        {"route add default via 192.168.60.2 dev w0 metric 20 tos 0x10", false},
        {"route add table 100 default via 192.168.60.2 dev w0 metric 5", false},
        {"route del default via 192.168.60.2 dev w0 metric 50", false},
        {"route del default dev QuillNET_L2TP metric 1", false},
        {"link set w0 down", true},
        {"link set w0 up", false},
        {"route add default via 192.168.60.2 dev w0 metric 7 src 192.168.60.1", false},
        {"addr del 192.168.60.1/24 dev w0", true},
        {"route flush 0/0", false},
        {"route add default via 192.168.50.2 dev v0 metric 3", false},
    };
    uint64_t listings = followed.Listings();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ip);
        ASSERT_EQ(std::system(("/usr/sbin/ip " + std::string(step.ip)).c_str()), 0);
        // The service reads what the watcher has queued before each call.
        watch.Read([](uint32_t) {}, nullptr, &book);
        ASSERT_EQ(followed.ReadDefaultRoutes(rows), 0u);
        ASSERT_EQ(listing.ReadDefaultRoutes(expected), 0u);
        EXPECT_EQ(Describe(rows), Describe(expected));
        listings += step.listsAgain ? 1 : 0;
        EXPECT_EQ(followed.Listings(), listings);
    }
}

}  // namespace
}  // namespace wayhelm::testing
