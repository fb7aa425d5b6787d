/*
 * Unit tests for RouterHelper's text readers, its error mapping and its route operations. The
 * parsing tests call static readers directly: ConvertCidrToIpAndMask, ParseDottedAddress,
 * ReadDecimal, SplitList, NextEntries and CountEntries. The operation tests build a RouterHelper
 * over a FakeRouteTable, or over a FakeRouteEnv's table and event sink. They inject platform
 * errors per address and then check three things: the HRESULT returned, the rows left in the table
 * and the exact event texts. Addresses and masks are compared as dotted text through Dotted, which
 * prints the lowest byte first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "FakeRouteEnv.h"
#include "HResult.h"
#include "RouterHelper.h"

namespace wayhelm::testing {
namespace {

// Runs each test of the typed RouteCases suite against FakeRouteEnv, under the instance name Fake.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, RouteCases, FakeRouteEnv);

std::string Dotted(uint32_t a) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a & 0xFF, (a >> 8) & 0xFF, (a >> 16) & 0xFF,
                  a >> 24);
    return buf;
}

TEST(ConvertCidrToIpAndMask, EntriesAndTheirPrefixes) {
    struct Case {
        std::string entry;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {" 10.0.0.0/8", {{"10.0.0.0", "255.0.0.0"}}},
        {"192.0.2.7", {{"192.0.2.7", "255.255.255.255"}}},
        {"192.0.2.7/32", {{"192.0.2.7", "255.255.255.255"}}},
        {"255.255.255.255/32", {{"255.255.255.255", "255.255.255.255"}}},
        {" 255.255.255.255/32", {{"255.255.255.255", "255.255.255.255"}}},  // 19 as received
        {"  255.255.255.255/32", std::nullopt},  // does not fit the 19-character copy
        {"255.255.255.255/32 ", std::nullopt},   // 19 after the white space
        {"1.2.3.4/33", std::nullopt},
        {"1.2.3.4/-1", std::nullopt},
        {"1.2.3.4/abc", {{"1.2.3.4", "0.0.0.0"}}},
        {"1.2.3.4/ +24x", {{"1.2.3.4", "255.255.255.0"}}},
        {"1.2.3.4//24/7", {{"1.2.3.4", "255.255.255.0"}}},
        {"/1.2.3.4/16", {{"1.2.3.4", "255.255.0.0"}}},
        {"10.1.2.3/8", {{"10.1.2.3", "255.0.0.0"}}},  // the destination is not masked
        {"1.2.3.4/0", {{"1.2.3.4", "0.0.0.0"}}},
        {"1.2.3.4/99999999999", std::nullopt},
        {"10.1", {{"10.1.0.0", "255.255.255.255"}}},
        {"300.1.1.1", {{"44.2.1.1", "255.255.255.255"}}},
        {"1.2.3.4.5", {{"6.2.3.4", "255.255.255.255"}}},  // a fifth field wraps onto the first
        {"10..1", {{"10.1.0.0", "255.255.255.255"}}},
        {"-1.0.0.0", {{"255.255.255.255", "255.255.255.255"}}},
        {"abc", {{"0.0.0.0", "255.255.255.255"}}},
        {"\xC3\xA9.1", {{"0.1.0.0", "255.255.255.255"}}},
        {"/", std::nullopt},
        {"///", std::nullopt},
    };
    // A nullopt expectation must match a refusal exactly. ASSERT stops at the first mismatch, so
    // the address checks below never dereference an empty expectation.
    for (const auto& c : cases) {
        const auto prefix = RouterHelper::ConvertCidrToIpAndMask(c.entry);
        ASSERT_EQ(prefix.has_value(), c.expected.has_value()) << "'" << c.entry << "'";
        if (prefix) {
            EXPECT_EQ(Dotted(prefix->destination), c.expected->first) << c.entry;
            EXPECT_EQ(Dotted(prefix->mask), c.expected->second) << c.entry;
        }
    }
}

TEST(ParseDottedAddress, CarriesAndWrapsInThirtyTwoBits) {
    EXPECT_EQ(Dotted(RouterHelper::ParseDottedAddress("256.255.255.255")), "0.0.0.0");
    EXPECT_EQ(Dotted(RouterHelper::ParseDottedAddress("1.1.1.256")), "1.1.1.0");
    EXPECT_EQ(Dotted(RouterHelper::ParseDottedAddress("65536")), "0.0.1.0");
    EXPECT_EQ(Dotted(RouterHelper::ParseDottedAddress("")), "0.0.0.0");
    // 32-bit saturation of each field, as the reader of the original platform does.
    EXPECT_EQ(RouterHelper::ReadDecimal("99999999999"), 2147483647);
    // Leading blanks and tabs are skipped before the sign, and a value below the 32-bit range
    // clamps to INT_MIN.
    EXPECT_EQ(RouterHelper::ReadDecimal(" \t-99999999999"), -2147483647 - 1);
    // Only one sign is accepted, so "+-3" reads no digits and yields 0.
    EXPECT_EQ(RouterHelper::ReadDecimal("+-3"), 0);
}

// The cases expect empty entries to be dropped, leading blanks to be kept inside an entry (" b")
// and the list to end at the first NUL, even when the view runs past it.
TEST(SplitList, CommasSpacesAndNul) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(RouterHelper::SplitList(",,a,, b,c,"), (V{"a", " b", "c"}));
    EXPECT_EQ(RouterHelper::SplitList(",,,"), V{});
    EXPECT_EQ(RouterHelper::SplitList(""), V{});
    EXPECT_EQ(RouterHelper::SplitList(std::string_view("a,b\0,c", 6)), (V{"a", "b"}));
}

// Taken a few at a time, a list gives the entries SplitList gives, in the same order.
TEST(SplitList, NextEntriesGivesTheSameEntriesInBatches) {
    // The lists cover empty entries, an empty list, a single entry, a long list, an embedded NUL
    // and trailing or leading commas. Each is read in batch sizes from one up to more than the
    // list holds.
    const std::string_view lists[] = {",,a,, b,c,", ",,,", "", "a", "a,b,c,d,e,f,g",
                                      std::string_view("a,b\0,c", 6), "x,,y,", ",z"};
    for (const auto list : lists) {
        for (const size_t most : {size_t{1}, size_t{2}, size_t{3}, size_t{100}}) {
            std::vector<std::string_view> all;
            std::vector<std::string_view> batch;
            size_t pos = 0;
            // The guard bounds the loop so that a NextEntries that never returns an empty batch
            // fails the comparison instead of hanging.
            for (int guard = 0; guard < 100; ++guard) {
                RouterHelper::NextEntries(list, pos, most, batch);
                if (batch.empty()) {
                    break;
                }
                EXPECT_LE(batch.size(), most);
                all.insert(all.end(), batch.begin(), batch.end());
            }
            EXPECT_EQ(all, RouterHelper::SplitList(list)) << list << " by " << most;
        }
    }
}

// HResultFromWin32 keeps only the low 16 bits under 0x80070000: 5010 is 0x1392, giving 0x80071392,
// and 65536 + 2 gives 0x80070002. Zero stays zero. The IDispatch texts number codes from
// 0x80040200, so 0x80040205 is #5 and 0x8004FFFF is #65023.
TEST(HResult, ErrorNumbersAndTexts) {
    EXPECT_EQ(static_cast<uint32_t>(HResultFromWin32(5010)), 0x80071392u);
    EXPECT_EQ(static_cast<uint32_t>(HResultFromWin32(65536 + 2)), 0x80070002u);
    EXPECT_EQ(HResultFromWin32(0), 0);
    EXPECT_EQ(HResultText(kEInvalidArg), "The parameter is incorrect.");
    EXPECT_EQ(HResultText(static_cast<HRESULT>(0x80040205u)), "IDispatch error #5");
    EXPECT_EQ(HResultText(static_cast<HRESULT>(0x80040200u)), "Unknown error 0x80040200");
    EXPECT_EQ(HResultText(static_cast<HRESULT>(0x8004FFFFu)), "IDispatch error #65023");
    EXPECT_EQ(Win32FromErrno(EEXIST), win32::kObjectAlreadyExists);
    EXPECT_EQ(Win32FromErrno(ESRCH), win32::kNotFound);
    EXPECT_EQ(Win32FromErrno(EPERM), win32::kAccessDenied);
}

// Returns the same index for every id and records the last id asked, standing in for the lookup
// RouterHelper falls back to.
class FixedVpnLookup : public IVpnLinkLookup {
public:
    explicit FixedVpnLookup(uint32_t index) : m_index(index) {}
    uint32_t FindVpnLink(const std::string& id) override {
        asked = id;
        return m_index;
    }
    std::string asked;

private:
    uint32_t m_index;
};

// The cases show the search order. A link whose name matches exactly, case included, wins over the
// VPN lookup; "by name" returns 9 although the lookup would give 4. An alias match comes next,
// then the lookup. The first matching link ends the search, and index 0 counts as not found, so
// the later alias with index 3 is never used. A failing adapter list returns its error as an
// HRESULT.
TEST(FindTunnelInterface, NameAliasConnectionManagerAndFailures) {
    struct Case {
        const char* what;
        std::vector<LinkInfo> links;
        uint32_t listError;
        uint32_t vpnIndex;
        HRESULT hr;
        uint32_t index;
        const char* event;
    };
    const Case cases[] = {
        {"by name", {{"eth0", "", 2}, {"QuillNET_L2TP", "", 9}}, 0, 4, kSOk, 9, nullptr},
        {"by alias", {{"ppp0", "QuillNET_L2TP", 5}}, 0, 0, kSOk, 5, nullptr},
        {"name is case-sensitive",
         {{"quillnet_l2tp", "", 5}},
         0,
         0,
         kSOk,
         0,
         "Can not find the QuillNET_L2TP interface"},
        {"connection manager", {{"ppp0", "", 5}}, 0, 5, kSOk, 5, nullptr},
        {"first match has index 0",
         {{"QuillNET_L2TP", "", 0}, {"x", "QuillNET_L2TP", 3}},
         0,
         0,
         kSOk,
         0,
         "Can not find the QuillNET_L2TP interface"},
        {"list fails",
         {},
         win32::kAccessDenied,
         5,
         static_cast<HRESULT>(0x80070005u),
         0,
         "Failed to call GetAdaptersInfo (0x80070005): Access is denied."},
    };
    // Each case gets a new table, sink and helper, so events and rows from one case never leak
    // into the next.
    for (const auto& c : cases) {
        FakeRouteTable table;
        table.links = c.links;
        table.listError = c.listError;
        RecordingSink events;
        FixedVpnLookup vpn(c.vpnIndex);
        RouterHelper helper(table, events, &vpn);
        const auto result = helper.FindTunnelInterface();
        EXPECT_EQ(result.hr, c.hr) << c.what;
        EXPECT_EQ(result.index, c.index) << c.what;
        // A case with no expected event must leave the sink empty. This checks that a successful
        // search logs nothing.
        if (c.event != nullptr) {
            EXPECT_TRUE(events.Has(c.event)) << c.what;
        } else {
            EXPECT_TRUE(events.messages.empty()) << c.what;
        }
        // The second argument is the tunnel route list; AddRoute must fail on the interface search
        // before it touches a route.
        if (c.listError != 0) {
            // A failing list is returned unchanged by AddRoute.
            EXPECT_EQ(helper.AddRoute("", "10.0.0.0/8", 1), c.hr) << c.what;
        }
    }
}

// Routes .1 and .3 are refused by the platform and bad/77 does not parse. The call returns
// kEInvalidArg, the code for the last platform refusal (.3), and the parse failure after it leaves
// that result unchanged. The routes .2 and .4 are still added.
TEST(RouterHelperFailures, PlatformRefusalsKeepTheMostRecentFailure) {
    FakeRouteEnv env;
    env.AddDefault(1, 10);
    auto& table = env.Table();
    table.createErrors[Ip("10.0.0.1")] = win32::kAccessDenied;
    table.createErrors[Ip("10.0.0.3")] = win32::kInvalidParameter;
    RouterHelper helper(table, env.Events());
    // A later parse failure does not replace a recorded failure.
    EXPECT_EQ(helper.AddRoute("", "10.0.0.1, 10.0.0.2, 10.0.0.3, bad/77, 10.0.0.4", 1),
              kEInvalidArg);
    EXPECT_EQ(table.rows.size(), 4u);  // connected, default, .2 and .4
    EXPECT_TRUE(env.Events().Has(
        "Failed to add route 10.0.0.1 to L2TP interface (0x80070005): Access is denied."));

    // Removing .2 fails with access denied while .4 is still removed, which is why three rows
    // remain.
    table.deleteErrors[Ip("10.0.0.2")] = win32::kAccessDenied;
    EXPECT_EQ(helper.RemoveRoute("10.0.0.2, 10.0.0.4"), static_cast<HRESULT>(0x80070005u));
    EXPECT_TRUE(env.Events().Has("Failed to remove route (0x80070005): Access is denied."));
    EXPECT_EQ(table.rows.size(), 3u);
    // A key left over replaces whatever the result held.
    EXPECT_EQ(helper.RemoveRoute("10.0.0.2, 10.0.0.9"), static_cast<HRESULT>(0x80070002u));

    // A failing table read stops both operations before any per-entry work, and both return that
    // read error as 0x80070008.
    table.readError = win32::kNotEnoughMemory;
    EXPECT_EQ(helper.RemoveRoute("10.0.0.2"), static_cast<HRESULT>(0x80070008u));
    EXPECT_EQ(helper.AddRoute("198.51.100.1", "", -1), static_cast<HRESULT>(0x80070008u));
    EXPECT_TRUE(
        env.Events().Has("Failed to call GetIpForwardTable (0x80070008): Not enough "
                         "memory resources are available to process this command."));
}

// The sink receives at most 255 bytes per message. When the cut falls inside a multi-byte
// character, the whole character is dropped.
TEST(RouterHelperEvents, MessagesAreCutAt255BytesOnACharacterBoundary) {
    FakeRouteTable table;
    RecordingSink events;
    RouterHelper helper(table, events);
    helper.ReportServiceEvent("%s", std::string(300, 'x').c_str());
    ASSERT_EQ(events.messages.size(), 1u);
    EXPECT_EQ(events.messages[0], std::string(255, 'x'));
    // 254 ASCII bytes then a two-byte character: the split character is dropped whole.
    helper.ReportServiceEvent("%s\xC3\xA9tail", std::string(254, 'y').c_str());
    EXPECT_EQ(events.messages[1], std::string(254, 'y'));
    // A long entry is named in its refusal, cut like every message.
    const std::string entry(1000, '1');
    // A 1000-digit entry is refused with kEFail, and its event starts with the entry and is cut to
    // 255 bytes.
    EXPECT_EQ(helper.RemoveRoute(entry), kEFail);
    EXPECT_EQ(events.messages.back().size(), 255u);
    EXPECT_EQ(events.messages.back().rfind("Failed to use 1111", 0), 0u);
}

// Builds 100000 distinct addresses of the form 10.x.y.z by splitting i into its 65536, 256 and
// unit parts. All of them are added beside the two rows from AddDefault and then removed again.
TEST(RouterHelperHostileInput, HugeListsAreHandledOrRefusedWhole) {
    FakeRouteEnv env;
    env.AddDefault(1, 10);
    RouterHelper helper(env.Table(), env.Events());
    std::string list;
    for (int i = 0; i < 100000; ++i) {
        list += (i == 0 ? "10." : ", 10.") + std::to_string(i / 65536) + "." +
                std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
    }
    EXPECT_EQ(helper.AddRoute(list, "", -1), kSOk);
    EXPECT_EQ(env.Table().rows.size(), 100002u);
    EXPECT_EQ(helper.RemoveRoute(list), kSOk);
    EXPECT_EQ(env.Table().rows.size(), 2u);

    // One byte over kMaxListBytes makes both calls refuse the list before any entry is read, so
    // the table keeps its two rows.
    const std::string tooLong(RouterHelper::kMaxListBytes + 1, ',');
    EXPECT_EQ(helper.AddRoute(tooLong, "10.0.0.0/8", 0), kEInvalidArg);
    EXPECT_EQ(helper.RemoveRoute(tooLong), kEInvalidArg);
    EXPECT_EQ(env.Table().rows.size(), 2u);
}

// The list holds kMaxListEntries + 1 entries of "1". The refusal text puts that bound at 1048576,
// and each list argument and RemoveRoute refuse it before touching the table.
TEST(RouterHelperHostileInput, EntriesAreBoundedAndRepeatedEventsCollapse) {
    FakeRouteEnv env;
    env.AddDefault(1, 10);
    RouterHelper helper(env.Table(), env.Events());
    std::string list = "1";
    for (size_t i = 1; i <= RouterHelper::kMaxListEntries; ++i) {
        list += ",1";
    }
    // One entry over the bound: refused whole, whichever list carries it.
    EXPECT_EQ(helper.AddRoute(list, "", -1), kEInvalidArg);
    EXPECT_EQ(helper.AddRoute("", list, 1), kEInvalidArg);
    EXPECT_EQ(helper.RemoveRoute(list), kEInvalidArg);
    EXPECT_EQ(env.Table().rows.size(), 2u);
    EXPECT_TRUE(env.Events().Has("Refused a route list of more than 1048576 entries"));

    // At the bound the list is served, and a million equal refusals are two events.
    list.resize(list.size() - 2);
    // Removing the trailing ",1" leaves exactly kMaxListEntries entries.
    EXPECT_EQ(RouterHelper::CountEntries(list), RouterHelper::kMaxListEntries);
    env.Events().messages.clear();
    // Every entry is the same address, so the first is added (the third row) and the other
    // kMaxListEntries - 1 fail as already existing. That gives one event plus one summary line
    // counting kMaxListEntries - 2 repeats.
    EXPECT_EQ(helper.AddRoute(list, "", -1), HResultFromWin32(win32::kObjectAlreadyExists));
    EXPECT_EQ(env.Table().rows.size(), 3u);
    EXPECT_EQ(env.Events().messages,
              (std::vector<std::string>{
                  "Failed to add route to gateway (0x80071392): The object already exists.",
                  "... repeated " + std::to_string(RouterHelper::kMaxListEntries - 2) +
                      " times"}));
}

// Within the first call, three x/77 refusals make one event and "repeated 2 times". A lone x/77
// after y/33 gets no summary. The second call starts a new run even though its first event equals
// the last one logged, so it logs x/77 again and then "repeated 1 times".
TEST(RouterHelperEvents, OnlyRunsOfIdenticalEventsWithinOneCallCollapse) {
    FakeRouteEnv env;
    RouterHelper helper(env.Table(), env.Events());
    const auto refused = [](const char* entry) {
        return std::string("Failed to use ") + entry + " to call ConvertCidrToIpAndMask.";
    };
    EXPECT_EQ(helper.AddRoute("", "x/77,x/77,x/77,y/33,x/77,10.0.0.1", 1), kEFail);
    EXPECT_EQ(helper.RemoveRoute("x/77,x/77"), kEFail);
    EXPECT_EQ(env.Events().messages,
              (std::vector<std::string>{refused("x/77"), "... repeated 2 times", refused("y/33"),
                                        refused("x/77"), refused("x/77"), "... repeated 1 times"}));
}

}  // namespace
}  // namespace wayhelm::testing
