// Reading an update-check answer and deciding when the new version is offered.
#include <gtest/gtest.h>

#include <climits>

#include "account/UpgradeCheck.h"
#include "account/UpgradeOffer.h"

namespace {

// Every case is read against the running version 1.2.3. A period under 30, such as 10 or -5, comes
// out as 30, and a missing one as 600. A minVersion equal to the offered version makes it forced.
// Parts compare as numbers, so 1.2.10 is newer than 1.2.3. A version with fewer parts, like 2.0,
// is not newer, one with more parts is, and a missing version is not newer.
TEST(UpgradeAnswer, VersionsAndPeriods) {
    const struct {
        const char* answer;
        bool newer, forced;
        int period;
    } cases[] = {
        {R"({"version":"1.2.4","checkingPeriod":60,"url":"u"})", true, false, 60},
        {R"({"version":"1.2.4","minVersion":"1.2.4","url":"u"})", true, true, 600},
        {R"({"version":"1.2.3","checkingPeriod":10,"url":"u"})", false, false, 30},
        // Fewer parts count as older, whatever the numbers.
        {R"({"version":"2.0","url":"u"})", false, false, 600},
        {R"({"version":"1.2.3.1","url":"u"})", true, false, 600},
        {R"({"url":"u"})", false, false, 600},
        {R"({"version":"1.2.10","checkingPeriod":-5,"url":"u"})", true, false, 30},
    };
    for (const auto& c : cases) {
        // The answer carries the running version through to currentVersion unchanged, and a
        // freshly parsed result never counts as shown at sign-in.
        const UpgradeInfo info = ParseUpgradeAnswer(c.answer, "1.2.3");
        EXPECT_EQ(info.newer, c.newer) << c.answer;
        EXPECT_EQ(info.forced, c.forced) << c.answer;
        EXPECT_EQ(info.checkPeriod, c.period) << c.answer;
        EXPECT_EQ(info.currentVersion, "1.2.3");
        EXPECT_FALSE(info.shownAtSignIn);
    }
}

TEST(UpgradeAnswer, FieldsAndEscapes) {
    const UpgradeInfo info = ParseUpgradeAnswer(
        R"({"releaseNote":"\nfirst\nsecond","version":"1.3","ignore":true,"url":"http://h/s.run","x":1})",
        "1.2");
    // Each escaped \n in the release note becomes a CR LF pair, and the unknown key "x" is passed
    // over without disturbing the fields after it.
    EXPECT_EQ(info.releaseNote, "\r\nfirst\r\nsecond");
    EXPECT_EQ(info.downloadUrl, "http://h/s.run");
    EXPECT_TRUE(info.ignore);
    EXPECT_EQ(info.newVersion, "1.3");
    // Here a space follows the colon, and this line expects ignore to stay false in that spelling.
    EXPECT_FALSE(ParseUpgradeAnswer(R"({"ignore": true,"url":"u"})", "1").ignore);
}

// Builds a result offering 2.0.0 without parsing. Fields left unset, such as forced and
// shownAtSignIn, keep their defaults. The period is in minutes, as the 60 * 60000 ms timer below
// shows.
UpgradeInfo Result(bool newer, bool ignore = false, int period = 60) {
    UpgradeInfo info;
    info.newVersion = "2.0.0";
    info.newer = newer;
    info.ignore = ignore;
    info.checkPeriod = period;
    info.downloadUrl = "http://h/setup";
    return info;
}

// Once the sign-in screen has shown a version, the main window's automatic check only labels the
// About button. An explicit request from the About page clears the way for later periodic
// requests.
TEST(UpgradeOfferRules, DeclinedAtSignInIsOfferedAgainOnlyOnDemand) {
    CUpgradeOffer offer;
    EXPECT_TRUE(offer.OnSignInResult(Result(true)));
    // The main window's own check brings the same version: no automatic offer.
    offer.OnMainWindowResult(Result(true));
    CUpgradeOffer::Actions actions = offer.OnOfferTimer();
    EXPECT_FALSE(actions.showDialog);
    EXPECT_EQ(actions.aboutButtonText, QString("Discover A New Version V2.0.0"));
    EXPECT_TRUE(actions.startPeriodicTimer);
    // The 60-minute period becomes 60 * 60000 = 3,600,000 ms.
    EXPECT_EQ(actions.periodicTimerMs, 60 * 60000);
    // The About page's button offers it anyway, and from then on the periodic checks do too.
    EXPECT_TRUE(offer.ShowUpgrade(true).showDialog);
    EXPECT_TRUE(offer.ShowUpgrade(false).showDialog);
}

// An ignored or not-newer result gets no dialog, no About label and no dialog on demand either,
// yet the periodic check still starts so a later answer can change that.
TEST(UpgradeOfferRules, ResultsThatAreNeverOffered) {
    const struct {
        UpgradeInfo info;
        const char* what;
    } cases[] = {{Result(true, true), "ignored"}, {Result(false), "not newer"}};
    for (const auto& c : cases) {
        CUpgradeOffer offer;
        EXPECT_FALSE(offer.OnSignInResult(c.info)) << c.what;
        offer.OnMainWindowResult(c.info);
        const CUpgradeOffer::Actions automatic = offer.OnOfferTimer();
        EXPECT_FALSE(automatic.showDialog) << c.what;
        EXPECT_FALSE(automatic.aboutButtonText) << c.what;
        EXPECT_TRUE(automatic.startPeriodicTimer) << c.what;
        EXPECT_FALSE(offer.ShowUpgrade(true).showDialog) << c.what;
    }
}

// With no result received yet there is nothing to offer, so the request only halts any periodic
// check.
TEST(UpgradeOfferRules, NoResultOnlyStopsThePeriodicCheck) {
    CUpgradeOffer offer;
    const CUpgradeOffer::Actions actions = offer.ShowUpgrade(true);
    EXPECT_TRUE(actions.stopPeriodicTimer);
    EXPECT_FALSE(actions.startPeriodicTimer);
    EXPECT_FALSE(actions.showDialog);
}

// A version the sign-in screen never saw is offered at once, and the stored result records that
// sign-in did not show it.
TEST(UpgradeOfferRules, MainWindowOffersWhatSignInDidNotShow) {
    CUpgradeOffer offer;
    offer.OnMainWindowResult(Result(true));
    const CUpgradeOffer::Actions actions = offer.OnOfferTimer();
    EXPECT_TRUE(actions.showDialog);
    ASSERT_TRUE(offer.Last());
    EXPECT_FALSE(offer.Last()->shownAtSignIn);
}

// Multiplying INT_MAX minutes by 60000 would overflow an int. The interval must stay positive and
// within a minute of INT_MAX, and even a not-newer result yields it.
TEST(UpgradeOfferRules, HugePeriodStaysAValidTimerInterval) {
    CUpgradeOffer offer;
    offer.OnMainWindowResult(Result(false, false, INT_MAX));
    const CUpgradeOffer::Actions actions = offer.ShowUpgrade(false);
    EXPECT_GT(actions.periodicTimerMs, 0);
    EXPECT_GE(actions.periodicTimerMs, INT_MAX - 60000);
}

}  // namespace
