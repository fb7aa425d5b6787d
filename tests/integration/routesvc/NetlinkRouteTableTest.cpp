#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "NetnsRouteEnv.h"

namespace wayhelm::testing {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Kernel, RouteCases, NetnsRouteEnv);

std::string Capture(const char* command) {
    std::string out;
    if (FILE* p = ::popen(command, "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        ::pclose(p);
    }
    return out;
}

// What only the kernel can tell: the protocol stamp, the alias search, the platform's refusals.
TEST(NetlinkRouteTable, RoutesCarryTheServiceProtocolAndAreFoundByIt) {
    NetnsRouteEnv env;
    if (!env.Ready()) {
        GTEST_SKIP() << env.SkipReason();
    }
    env.AddDefault(1, 10);
    RouterHelper helper(env.Table(), env.Events());
    ASSERT_EQ(helper.AddRoute("198.51.100.0/24", "10.0.0.0/8", 0), kSOk);
    const std::string ours = Capture("/usr/sbin/ip -4 route show proto 171");
    EXPECT_NE(ours.find("10.0.0.0/8 dev QuillNET_L2TP"), std::string::npos) << ours;
    EXPECT_NE(ours.find("198.51.100.0/24 via 192.168.50.2 dev v0"), std::string::npos) << ours;
    EXPECT_EQ(ours.find("default"), std::string::npos) << ours;
    // The destination is not masked: the kernel refuses 10.1.2.3/8 and the refusal is returned.
    EXPECT_EQ(helper.AddRoute("", "10.1.2.3/8", 1), kEInvalidArg);
    EXPECT_TRUE(env.Events().Has(
        "Failed to add route 10.1.2.3/8 to L2TP interface (0x80070057): The parameter is "
        "incorrect."));
    ASSERT_EQ(helper.RemoveRoute("198.51.100.0/24"), kSOk);
    EXPECT_EQ(Capture("/usr/sbin/ip -4 route show proto 171 198.51.100.0/24"), "");
}

TEST(NetlinkRouteTable, TunnelFoundByAliasOfAnotherName) {
    NetnsRouteEnv env;
    if (!env.Ready()) {
        GTEST_SKIP() << env.SkipReason();
    }
    env.RemoveTunnel();
    ASSERT_EQ(std::system("/usr/sbin/ip link set w0 alias QuillNET_L2TP"), 0);
    RouterHelper helper(env.Table(), env.Events());
    const auto found = helper.FindTunnelInterface();
    EXPECT_EQ(found.hr, kSOk);
    EXPECT_EQ(found.index, env.GatewayIndex(2));
    NetlinkRouteTable table;
    EXPECT_EQ(table.FindLinkByAddress(Ip("192.168.60.1")), env.GatewayIndex(2));
    EXPECT_EQ(table.FindLinkByAddress(Ip("192.168.60.9")), 0u);
}

// More rows than one send carries, with refusals spread through them: every row keeps the answer
// a single change would have had.
TEST(NetlinkRouteTable, BatchedChangesAnswerEachRowAsSingleChangesWould) {
    NetnsRouteEnv env;
    if (!env.Ready()) {
        GTEST_SKIP() << env.SkipReason();
    }
    NetlinkRouteTable table;
    std::vector<RouteRow> rows;
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 2 * NetlinkRouteTable::kMaxBatch + 500; ++i) {
        RouteRow row;
        const std::string dest = "10.20." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        row.destination = Ip(dest.c_str());
        row.mask = Mask(32);
        row.ifIndex = env.TunnelIndex();
        row.metric1 = 1;
        uint32_t answer = 0;
        if (i % 10 == 3) {
            row.destination = Ip("10.1.2.3");  // not masked: the kernel refuses 10.1.2.3/8
            row.mask = Mask(8);
            answer = win32::kInvalidParameter;
        } else if (i % 10 == 5) {
            row.mask = Ip("255.0.255.0");  // not a prefix: refused before it is sent
            answer = win32::kInvalidParameter;
        } else if (i % 10 == 9) {
            row = rows.back();  // the same route twice in one send
            answer = win32::kObjectAlreadyExists;
        }
        rows.push_back(row);
        expected.push_back(answer);
    }
    std::vector<uint32_t> results(rows.size(), 12345);
    table.CreateEntries(rows, results);
    EXPECT_EQ(results, expected);

    // Deleting them again: a row created twice is gone after its first deletion.
    std::vector<uint32_t> deleted(rows.size(), 12345);
    for (auto& row : rows) {
        row.protocol = kServiceRouteProtocol;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == win32::kObjectAlreadyExists) {
            expected[i] = win32::kNotFound;
        }
    }
    table.DeleteEntries(rows, deleted);
    EXPECT_EQ(deleted, expected);
    EXPECT_EQ(Capture("/usr/sbin/ip -4 route show proto 171"), "");
}

}  // namespace
}  // namespace wayhelm::testing
