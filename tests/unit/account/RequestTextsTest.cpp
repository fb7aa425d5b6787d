// The exact texts the account workers send and the URLs they derive.
#include <gtest/gtest.h>

#include <QStringList>

#include "account/AuthThread.h"
#include "account/PasswordChange.h"
#include "account/PhoneAuth.h"
#include "account/UpgradeCheck.h"

namespace {

// One string in, the one string expected out.
struct TextCase {
    QString input;
    QString expected;
};

TEST(ServiceUrl, OrchDomainForms) {
    const TextCase cases[] = {
        {"Orch-1:8443", "http://orch-1:8443/api/mobile/v2/auth"},
        {"https://Orch-1/", "https://orch-1/api/mobile/v2/auth"},
        {"http://10.0.0.1", "http://10.0.0.1/api/mobile/v2/auth"},
        {"HTTP://Host/", "http://host/api/mobile/v2/auth"},
        // No "orchDomain" in the answer: scheme and path with no host between them.
        {"", "http:///api/mobile/v2/auth"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServiceUrlFromDomain(c.input), c.expected) << c.input.toStdString();
    }
}

TEST(SignInTexts, DiscoveryQueryAndAuthenticationBody) {
    // The three parameters follow the base URL in a fixed order: customerId, sn, model.
    EXPECT_EQ(DiscoveryRequestUrl("http://d.example/api/mobile/v1/orchinfo", "1001",
                                  "0123456789ABCDEF0123456789ABCDEF", "windows"),
              "http://d.example/api/mobile/v1/orchinfo?customerId=1001&"
              "sn=0123456789ABCDEF0123456789ABCDEF&model=windows");
    // The password and account name are percent-encoded, '.' included: "bob.x" goes out as
    // "bob%2Ex". The customer ID goes in unquoted, and one blank comes before "support2FA".
    EXPECT_EQ(AuthenticationBody("p\"a&s s", "1001", "bob.x"),
              "{\"password\":\"p%22a%26s%20s\",\"customerId\":1001,\"accountName\":\"bob%2Ex\", "
              "\"support2FA\":true}");
    // The customer ID goes in bare, letters and all.
    EXPECT_EQ(AuthenticationBody("secret1", "ab", "u"),
              "{\"password\":\"secret1\",\"customerId\":ab,\"accountName\":\"u\", "
              "\"support2FA\":true}");
}

TEST(SmsTexts, SendUrl) {
    const TextCase cases[] = {
        {"http://h:1/api/mobile/v2/auth", "http://h:1/api/mobile/v2/verification/send"},
        {"http://h/api/", "http://h/api/verification/send"},
        {"no-slash", "no-slash"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SmsSendUrl(c.input), c.expected) << c.input.toStdString();
    }
}

// The send body has the phone number and no password. The verify body has the shape of
// AuthenticationBody plus the code. Both encode the account name and leave the customer ID bare.
TEST(SmsTexts, Bodies) {
    PhoneAuthRequest request;
    request.customerId = "1001";
    request.userName = "a b";
    request.phoneNumber = "13800138000";
    request.password = "pw&1";
    request.code = "123456";
    // "a b" goes out as "a%20b". The phone number is not encoded.
    EXPECT_EQ(SmsSendBody(request),
              "{\"phoneNumber\":\"13800138000\",\"customerId\":1001,\"accountName\":\"a%20b\"}");
    EXPECT_EQ(SmsVerifyBody(request),
              "{\"password\":\"pw%261\",\"customerId\":1001,\"accountName\":\"a%20b\", "
              "\"support2FA\":true, \"verification\":\"123456\"}");
}

// Only 11 to 15 characters are accepted. The last four are kept, four stars come before them, and
// the length minus eight leads: 11 keeps "138", and 15 keeps "1234567".
TEST(SmsTexts, PhoneNumberMask) {
    const TextCase cases[] = {
        {"1380013800", "Invalid Number"},        // 10
        {"13800138000", "138****8000"},          // 11
        {"123456789012345", "1234567****2345"},  // 15
        {"1234567890123456", "Invalid Number"},  // 16
        {"", "Invalid Number"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskPhoneNumber(c.input), c.expected) << c.input.toStdString();
    }
}

// The terminal never says a code went to "Invalid Number".
TEST(SmsTexts, TerminalPrompt) {
    // SmsCodePrompt gets the masked text. When that text is "Invalid Number" it falls back to a
    // sentence without a number, as the next two rows show.
    EXPECT_EQ(SmsCodePrompt(MaskPhoneNumber("13800138000")),
              "Verification code sent to 138****8000: ");
    EXPECT_EQ(SmsCodePrompt(MaskPhoneNumber("12")), "A verification code was sent: ");
    EXPECT_EQ(SmsCodePrompt(MaskPhoneNumber("")), "A verification code was sent: ");
}

// Start gives a disabled "Send". Each Tick then gives a disabled label from "60s" down to "1s".
// The 61st tick asks for the timer to stop and gives "Send" enabled again.
TEST(SmsCountdown, SendIsUsableAgainAfterSixtyOneTicks) {
    CSmsCountdown countdown;
    CSmsCountdown::Step step = countdown.Start();
    EXPECT_EQ(step.label, "Send");
    EXPECT_FALSE(step.enabled);
    QStringList labels;
    int ticks = 0;
    do {
        step = countdown.Tick();
        ++ticks;
        if (!step.stopTimer) {
            EXPECT_FALSE(step.enabled);
            labels << step.label;
        }
    } while (!step.stopTimer && ticks < 100);
    EXPECT_EQ(ticks, 61);
    EXPECT_EQ(labels.first(), "60s");
    EXPECT_EQ(labels.last(), "1s");
    EXPECT_EQ(labels.size(), 60);
    EXPECT_TRUE(step.enabled);
    EXPECT_EQ(step.label, "Send");

    // Cancelling part-way through enables the button at once. A tick that still arrives after the
    // cancel only asks for the timer to stop.
    countdown.Start();
    countdown.Tick();
    step = countdown.Cancel();
    EXPECT_TRUE(step.enabled);
    EXPECT_TRUE(countdown.Tick().stopTimer);
}

// Everything before the first "/api" is kept, and "/api/mobile/v1/setpassword" follows it. When
// the path has no "/api", that suffix alone comes back with no host.
TEST(PasswordChangeTexts, UrlAndBody) {
    const TextCase urls[] = {
        {"https://h:8443/api/mobile/v2/auth", "https://h:8443/api/mobile/v1/setpassword"},
        {"http://h/x/api/y/api/z", "http://h/x/api/mobile/v1/setpassword"},
        {"http://h/auth", "/api/mobile/v1/setpassword"},
    };
    for (const auto& c : urls) {
        EXPECT_EQ(PasswordChangeUrl(c.input), c.expected) << c.input.toStdString();
    }
    // The ends of both passwords are trimmed before encoding: " old&1 " is sent as "old%261".
    // Blanks inside the user name and the new password become %20.
    EXPECT_EQ(PasswordChangeBody("1001", "bob smith", {" old&1 ", "\tnew pw1 "}),
              "customerId=1001&userName=bob%20smith&oldPassword=old%261&newPassword=new%20pw1");
}

// The key is whatever lies between `"i18nKey":"` and the next quote. A missing quote, a missing
// key or any other layout gives an empty text.
TEST(PasswordChangeTexts, I18nKey) {
    const struct {
        QByteArray body;
        QString expected;
    } cases[] = {
        {R"({"code":2,"i18nKey":"password.wrong","x":1})", "password.wrong"},
        {R"({"i18nKey":"")", ""},
        {R"({"i18nKey":"unterminated)", ""},
        {R"({"i18nKey")", ""},
        {"i18nKey", ""},
        // A blank after the colon shifts the start onto the opening quote.
        {R"({"i18nKey": "x"})", ""},
        {R"({"message":"m"})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractI18nKey(c.body), c.expected) << c.body.toStdString();
    }
}

// An empty text means every check passed. The required fields are checked in the order old, new,
// confirm. The new password must have 6 to 16 characters once trimmed, and the confirmation must
// match it exactly, case included.
TEST(PasswordChangeChecks, FirstFailingCheckInOrder) {
    const struct {
        QString oldPw, newPw, confirm, expected;
    } cases[] = {
        {"", "", "", "Old password is a required field"},
        {"old", "", "", "New password is a required field"},
        {"old", "abcdef", "", "Confirm password is a required field"},
        {"old", "abcde", "abcde", "Invalid new password"},
        {"old", "abcdefghijklmnopq", "abcdefghijklmnopq", "Invalid new password"},
        {"old", "abcdefghijklmnop", "abcdefghijklmnop", ""},
        {"old", "Abcdef", "abcdef", "The passwords entered don't match"},
        {"old", "abcdef", "abcdeg", "The passwords entered don't match"},
        // The length is that of what is sent: blanks at the ends do not count.
        {"old", " abcde", " abcde", "Invalid new password"},
        {"old", " abcde ", " abcde ", "Invalid new password"},
        {"old", "      ", "      ", "Invalid new password"},
        {"old", " abcdef ", " abcdef ", ""},
        {"old", " abcdefghijklmnop ", " abcdefghijklmnop ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckPasswordChange(c.oldPw, c.newPw, c.confirm), c.expected)
            << c.newPw.toStdString();
    }
}

// Both URLs derived from AuthUrl are cut in its path only; the host may hold "api" anywhere.
TEST(ServiceUrlCut, OnlyThePathIsSearched) {
    // What PasswordChangeUrl gives when it finds no "/api": the suffix alone.
    const QString kNoApi = "/api/mobile/v1/setpassword";
    const struct {
        QString authUrl;
        QString passwordUrl;
        // std::nullopt is what UpgradeBaseUrl gives when it finds no match.
        std::optional<QString> updateBase;
    } cases[] = {
        {"https://api.example.com/api/mobile/v2/auth",
         "https://api.example.com/api/mobile/v1/setpassword", QString("https://api.example.com")},
        {"https://myapi.example.com/api/mobile/v2/auth",
         "https://myapi.example.com/api/mobile/v1/setpassword",
         QString("https://myapi.example.com")},
        {"http://rapid.example/api/x", "http://rapid.example/api/mobile/v1/setpassword",
         QString("http://rapid.example")},
        {"https://api.example.com:8443/api/mobile/v2/auth",
         "https://api.example.com:8443/api/mobile/v1/setpassword",
         QString("https://api.example.com:8443")},
        {"https://h:8443/api/mobile/v2/auth", "https://h:8443/api/mobile/v1/setpassword",
         QString("https://h:8443")},
        {"HTTPS://API.EXAMPLE.COM/api/mobile/v2/auth",
         "HTTPS://API.EXAMPLE.COM/api/mobile/v1/setpassword", QString("HTTPS://API.EXAMPLE.COM")},
        // Paths without "/api".
        {"https://api.example.com/mobile/v2/auth", kNoApi, std::nullopt},
        {"https://api.example.com", kNoApi, std::nullopt},
        {"https://api.example.com?x=/api", "https://api.example.com?x=/api/mobile/v1/setpassword",
         QString("https://api.example.com?x=")},
        {"http://h/auth", kNoApi, std::nullopt},
        // Hosts without "api" give what they always gave.
        {"http://h/x/api/y/api/z", "http://h/x/api/mobile/v1/setpassword", QString("http://h/x")},
        {"http://h/v1/rapid/auth", kNoApi, QString("http://h/v1/")},
        {"http://h:80/api/mobile/v2/auth", "http://h:80/api/mobile/v1/setpassword",
         QString("http://h:80")},
        // Not a URL: all of it is searched.
        {"api/x", kNoApi, QString("")},
        {"x/api/y", "x/api/mobile/v1/setpassword", QString("x")},
        {"", kNoApi, std::nullopt},
    };
    // Both derivations are checked against the same AuthUrl in each row.
    for (const auto& c : cases) {
        EXPECT_EQ(PasswordChangeUrl(c.authUrl), c.passwordUrl) << c.authUrl.toStdString();
        EXPECT_EQ(UpgradeBaseUrl(c.authUrl), c.updateBase) << c.authUrl.toStdString();
    }
}

// The check URL is the base, then "/s/mobile/v1/upgrade", then the customer ID, the fixed type
// "QuillNET", the model and the version, in that order.
TEST(UpgradeTexts, BaseAndCheckUrl) {
    EXPECT_EQ(UpgradeBaseUrl("https://h:8443/api/mobile/v2/auth"), QString("https://h:8443"));
    // A path without "api" gives no base at all, while "api/x" at the very start gives an empty
    // one.
    EXPECT_EQ(UpgradeBaseUrl("http://h/auth"), std::nullopt);
    EXPECT_EQ(UpgradeBaseUrl("api/x"), QString(""));
    EXPECT_EQ(UpgradeCheckUrl("http://h", "1001", "windows", "1.2.3"),
              "http://h/s/mobile/v1/upgrade?customerId=1001&type=QuillNET&model=windows&"
              "version=1.2.3");
}

}  // namespace
