// The pure parts of a connect attempt: the URL, the body, the session values and list previews.
#include <gtest/gtest.h>

#include "engine/ConnectThread.h"

namespace {

// The text after the last slash becomes "connect". A trailing slash just has it appended, and a
// value with no slash, or an empty one, comes back unchanged.
TEST(ConnectUrl, CutsAtTheLastSlash) {
    const struct {
        QString authUrl;
        QString expected;
    } cases[] = {
        {"http://orch.example/api/mobile/v2/auth", "http://orch.example/api/mobile/v2/connect"},
        {"http://orch.example/api/mobile/v2/auth/",
         "http://orch.example/api/mobile/v2/auth/connect"},
        {"orch.example", "orch.example"},
        {"", ""},
        {"/auth", "/connect"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectUrl(c.authUrl), c.expected) << c.authUrl.toStdString();
    }
}

// The body is compared as exact text, so key order and spacing matter; the three trailing flags do
// not depend on the arguments.
TEST(ConnectBody, CarriesModelAndSerial) {
    EXPECT_EQ(ConnectBody("windows", "0123456789ABCDEF0123456789ABCDEF"),
              "{\"deviceModel\":\"windows\",\"sn\":\"0123456789ABCDEF0123456789ABCDEF\","
              "\"needIpsecKey\":true,\"supportHttps\":true,\"connectMode\":2}");
}

// Unknown keys are ignored. A missing checkRepeatTimes gives 8 polls, and a missing IPsec name,
// password or key comes from the defaults passed in.
TEST(SessionParameters, MissingKeysTakeTheirDefaults) {
    const IpsecDefaults ipsec{"kolm", "kolm", "mantuvelor"};
    const SessionParameters s = ReadSessionParameters(
        R"({"vgwIp":"198.51.100.7","checkStatusUrl":"http://o/s/1","x":1})", ipsec);
    EXPECT_EQ(s.gateway, "198.51.100.7");
    EXPECT_EQ(s.checkStatusUrl, "http://o/s/1");
    EXPECT_EQ(s.pollCount, 8);
    EXPECT_EQ(s.specialCaseCode, 0);
    EXPECT_EQ(s.publicIp, "");
    EXPECT_EQ(s.ipsecName, "kolm");
    EXPECT_EQ(s.ipsecPassword, "kolm");
    EXPECT_EQ(s.psk, "mantuvelor");
    EXPECT_EQ(s.routeInfoUrl, "");
}

// A checkRepeatTimes of 0 is kept rather than replaced by the default, and
// mobileTrafficDownloadUrl fills routeInfoUrl.
TEST(SessionParameters, PresentKeysWin) {
    const SessionParameters s = ReadSessionParameters(
        R"({"mobileTrafficDownloadUrl":"http://o/r/2","vgwIp":"gw","checkStatusUrl":"http://o/s/2",)"
        R"("checkRepeatTimes":0,"specialCaseCode":1,"publicIp":"203.0.113.5",)"
        R"("ipsecName":"n","ipsecPassword":"p","psk":"k","end":0})",
        IpsecDefaults{"dn", "dp", "dk"});
    EXPECT_EQ(s.pollCount, 0);
    EXPECT_EQ(s.specialCaseCode, 1);
    EXPECT_EQ(s.publicIp, "203.0.113.5");
    EXPECT_EQ(s.ipsecName, "n");
    EXPECT_EQ(s.ipsecPassword, "p");
    EXPECT_EQ(s.psk, "k");
    EXPECT_EQ(s.routeInfoUrl, "http://o/r/2");
}

// Lists of up to 20 characters are shown whole, longer ones are cut to 20 and get "...", and an
// empty one shows as "[]".
TEST(ListPreview, EmptyShortAndLong) {
    EXPECT_EQ(ListPreview(""), "[]");
    EXPECT_EQ(ListPreview("10.0.0.0/8"), "10.0.0.0/8");
    EXPECT_EQ(ListPreview("10.0.0.0/8,192.0.2.1"), "10.0.0.0/8,192.0.2.1");  // 20 characters
    EXPECT_EQ(ListPreview("10.0.0.0/8,192.0.2.1/32,1"), "10.0.0.0/8,192.0.2.1...");
}

}  // namespace
