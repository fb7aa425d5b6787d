#include "text/Texts.h"

#include <gtest/gtest.h>

namespace {

// The request-failure texts are compared literally by support staff and by the notice bar's
// users; a typo here is a user-visible fault.
TEST(Texts, RequestFailureTextsAreExact) {
    const struct {
        int id;
        const char* text;
    } cases[] = {
        {167, "2001 Wrong username or password!"},
        {168, "2009 Unknown error code=%d"},
        {175, "2002 Request time out. The network might be unavailable"},
        {182, "Wrong customer ID!"},
        {183, "Authentication failed code=%d "},
        {185, "2005 The connection is already being dialed!"},
        {188, "2003 Can not resolve server address"},
        {193, "2004 Server may be unreachable!"},
        {201, "2011 The token is lost, please sign out and log in again"},
        {298, "2007 Server may be unreachable!"},
        {162, "%s is connected"},
        {230, "Version %s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(c.id), QString(c.text)) << c.id;
    }
}

TEST(Texts, EveryNumberedTextIsNonEmptyAndUnknownNumbersAreEmpty) {
    // The 868 dial error must not leave the notice bar blank.
    EXPECT_FALSE(Text(kTextServerNameUnresolved).isEmpty());
    for (int id = kTextHome; id <= kTextServerNameUnresolved; ++id) {
        if (!Text(id).isEmpty()) {
            EXPECT_FALSE(Text(id).trimmed().isEmpty()) << id;
        }
    }
    EXPECT_TRUE(Text(0).isEmpty());
    EXPECT_TRUE(Text(174).isEmpty());
    EXPECT_TRUE(Text(100000).isEmpty());
}

TEST(Texts, FilledTexts) {
    EXPECT_EQ(Text(kTextUnknownError, 500), "2009 Unknown error code=500");
    EXPECT_EQ(Text(kTextUnknownError, -1), "2009 Unknown error code=-1");
    EXPECT_EQ(Text(kTextAuthFailedCode, 12030), "Authentication failed code=12030 ");
    EXPECT_EQ(Text(kTextConnectedNotice, QString("QuillNET")), "QuillNET is connected");
    EXPECT_EQ(Text(kTextUserLogin, QString("Zoë")), "User Zoë login");
}

TEST(FillText, Directives) {
    const struct {
        const char* format;
        std::initializer_list<QVariant> values;
        const char* expected;
    } cases[] = {
        {"%d%%", {42}, "42%"},
        {"%s and %s", {QString("a"), QString("b")}, "a and b"},
        {"%s=%d", {QString("x")}, "x=%d"},                   // a missing value leaves the directive
        {"%x", {static_cast<int>(0x80070005)}, "80070005"},  // 32 bits, not sign-extended
        {"%X", {255}, "FF"},
        {"%u", {7u}, "7"},
        {"100% sure %q", {1}, "100% sure %q"},  // unknown directives stay as written
        {"end %", {1}, "end %"},
        {"%s", {QString("%d")}, "%d"},  // a value is never re-read as a format
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FillText(c.format, c.values), QString(c.expected)) << c.format;
    }
}

}  // namespace
