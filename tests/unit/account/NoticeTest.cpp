// The texts a failed sign-in, SMS step or password change shows.
#include <gtest/gtest.h>

#include "account/SignInNotice.h"

namespace {

// An absent server text; the tables compare it against an empty one, which the helpers treat the
// same way.
const std::optional<QString> kNone;
// A server text with its own number in front. The helpers hand it back whole only for some codes:
// here 403 and 500, but not 501 or 12007.
const std::optional<QString> kBad = QString("2001 bad");

// For 403 and 500, a server text that is present and not empty replaces the fixed text. For 501
// and for the transport codes, the text is ignored. 405 with an empty text gives the same
// wrong-password line as 403 with none, and 12002 and 12029 share one text.
TEST(Notices, AuthResult) {
    const struct {
        int code;
        std::optional<QString> text;
        QString expected;
    } cases[] = {
        {501, kBad, "2009 Unknown error code=501"},
        {403, kBad, "2001 bad"},
        {403, kNone, "2001 Wrong username or password!"},
        {405, QString(""), "2001 Wrong username or password!"},
        {12007, kBad, "2003 Can not resolve server address"},
        {12002, kNone, "2002 Request time out. The network might be unavailable"},
        {12029, kNone, "2002 Request time out. The network might be unavailable"},
        {500, kNone, "2009 Unknown error code=500"},
        {500, kBad, "2001 bad"},
    };
    // Streaming the code makes a failing row name itself.
    for (const auto& c : cases) {
        EXPECT_EQ(AuthFailureNotice(c.code, c.text), c.expected) << c.code;
    }
}

// Discovery has no server text to pass on. Unlike AuthFailureNotice, 12007 gives the time-out text
// here, not the resolve text. The 500 text ends in a blank, and the tests compare it with that
// blank.
TEST(Notices, DiscoveryFailure) {
    const struct {
        int code;
        QString expected;
    } cases[] = {
        {403, "Wrong customer ID!"},
        {404, "Wrong customer ID!"},
        {12002, "2002 Request time out. The network might be unavailable"},
        {12007, "2002 Request time out. The network might be unavailable"},
        {12029, "2002 Request time out. The network might be unavailable"},
        {500, "Authentication failed code=500 "},
        {12152, "2022 The orchestrator's answer could not be used"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiscoveryFailureNotice(c.code), c.expected) << c.code;
    }
}

TEST(Notices, SmsSteps) {
    // The send step passes a server text on for 400. With no text, 500 falls back to the
    // unknown-code line.
    EXPECT_EQ(SmsSendFailureNotice(400, QString("1002 busy")), "1002 busy");
    EXPECT_EQ(SmsSendFailureNotice(500, kNone), "2009 Unknown error code=500");
    // The send step has no special texts for transport failures.
    EXPECT_EQ(SmsSendFailureNotice(12029, kNone), "2009 Unknown error code=12029");
    // The verify step ignores the text for a code it does not know. It maps 403 and 12007 the same
    // way AuthFailureNotice does.
    EXPECT_EQ(SmsVerifyFailureNotice(100, kBad), "2009 Unknown error code=100");
    EXPECT_EQ(SmsVerifyFailureNotice(403, kNone), "2001 Wrong username or password!");
    EXPECT_EQ(SmsVerifyFailureNotice(12007, kNone), "2003 Can not resolve server address");
}

// The result is optional and holds a text and a style. Code 0 gives a fixed text with style 3.
// Code 1 with a key gives the key itself with style 0. Code 1 with no key or an empty key gives
// the resolve text. Code 7 gives no notice at all.
TEST(Notices, PasswordChange) {
    const auto changed = PasswordChangeResultNotice(0, kNone);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->text, "Password changed");
    EXPECT_EQ(changed->style, 3);
    const auto keyed = PasswordChangeResultNotice(1, QString("password.wrong"));
    ASSERT_TRUE(keyed);
    EXPECT_EQ(keyed->text, "password.wrong");
    EXPECT_EQ(keyed->style, 0);
    EXPECT_EQ(PasswordChangeResultNotice(1, kNone)->text, "2003 Can not resolve server address");
    EXPECT_EQ(PasswordChangeResultNotice(1, QString(""))->text,
              "2003 Can not resolve server address");
    EXPECT_FALSE(PasswordChangeResultNotice(7, kNone));
}

// The limits these rows fix are 1 to 64 characters for the customer ID, 1 to 30 for the user and 6
// to 16 for the password. The password's blanks count towards its length, so " 12345" passes.
// Blanks, tabs, '&', '#', ',' and '"' make a customer ID invalid, while letters and '-' are
// allowed.
TEST(Notices, SignInFieldChecks) {
    const struct {
        QString customerId, user, password;
        std::optional<QString> expected;
    } cases[] = {
        {QString(65, 'c'), "u", "secret1", QString("Invalid customer ID")},
        {"", "u", "secret1", QString("Invalid customer ID")},
        {QString(64, 'c'), "", "secret1", QString("Invalid username")},
        {"1", QString(31, 'u'), "secret1", QString("Invalid username")},
        {"1", QString(30, 'u'), "12345", QString("Invalid password")},
        {"1", "u", QString(17, 'p'), QString("Invalid password")},
        {"1", QString(30, 'u'), "123456", std::nullopt},
        {"1", "u", QString(16, 'p'), std::nullopt},
        {"1", "u", " 12345", std::nullopt},
        {"10 01", "u", "secret1", QString("Invalid customer ID")},
        {"10\t01", "u", "secret1", QString("Invalid customer ID")},
        {"1001&x=1", "u", "secret1", QString("Invalid customer ID")},
        {"1001#", "u", "secret1", QString("Invalid customer ID")},
        {"1,\"a\":1", "u", "secret1", QString("Invalid customer ID")},
        {"acme-1001", "u", "secret1", std::nullopt},
    };
    // The expected value is optional: std::nullopt means every field passed.
    for (const auto& c : cases) {
        EXPECT_EQ(CheckSignInFields(c.customerId, c.user, c.password), c.expected)
            << c.customerId.toStdString() << "/" << c.user.toStdString();
    }
}

}  // namespace
