/*
 * Checks that MaskSecrets replaces the value after each known secret name with six asterisks, in
 * every shape the client logs: JSON bodies, form and query strings, the token header line and the
 * credentials line. Names count only as whole words, matched in any letter case, so texts that
 * merely contain or mention a name stay as they are. Each test passes literal input and expected
 * output, and most also mask the result a second time to show that masking an already masked text
 * changes nothing.
 */
#include "CoreTestSupport.h"

#include "core/SecretMask.h"

namespace {

// Every case is checked once and then on its own output; the second pass must give the same text,
// so "******" is left alone when it is met as a value again.
TEST(SecretMaskTest, MasksEveryShapeTheClientLogs) {
    struct Case {
        QString text;
        QString expected;
    };
    // The masked names here are password, verification, the token header, psk, ipsecPassword,
    // oldPassword and newPassword, plus Password and PSK on the credentials line. A value ends at
    // its closing quote, at '&' or ',' in other shapes, or at the next name on the credentials
    // line: "pa ss PSK k e y" masks "pa ss" and "k e y" separately.
    const Case cases[] = {
        // sign-in and SMS bodies (JSON, percent-encoded values)
        {R"({"password":"p%40ss","customerId":12,"accountName":"al", "support2FA":true})",
         R"({"password":"******","customerId":12,"accountName":"al", "support2FA":true})"},
        {R"({"password":"x","customerId":1,"accountName":"a", "support2FA":true, "verification":"123456"})",
         R"({"password":"******","customerId":1,"accountName":"a", "support2FA":true, "verification":"******"})"},
        // answers carrying the token, also with blanks and escaped quotes
        {R"({"X-LW-AUTH-HEADER":"tok.en","phoneNumber":""})",
         R"({"X-LW-AUTH-HEADER":"******","phoneNumber":""})"},
        {R"({"psk" : "k1", "ipsecPassword":"p2","ipsecName":"n"})",
         R"({"psk" : "******", "ipsecPassword":"******","ipsecName":"n"})"},
        {R"({"password":"a\"b","x":1})", R"({"password":"******","x":1})"},
        {R"(wrapped {\"password\":\"sec\",\"a\":1})",
         R"(wrapped {\"password\":\"******\",\"a\":1})"},
        {R"({"psk":12345,"a":1})", R"({"psk":******,"a":1})"},
        // password change (form body)
        {"customerId=1&userName=al&oldPassword=o%26ld&newPassword=n3w",
         "customerId=1&userName=al&oldPassword=******&newPassword=******"},
        {"https://h/x?password=abc&next=1", "https://h/x?password=******&next=1"},
        // the token header line
        {"X-LW-AUTH-HEADER:abc.def\r\n", "X-LW-AUTH-HEADER:******\r\n"},
        {"Header X-LW-AUTH-HEADER: abc", "Header X-LW-AUTH-HEADER: ******"},
        // the connect thread's credentials line
        {"Username bob Password pa ss PSK k e y", "Username bob Password ****** PSK ******"},
        {"Username bob Password onlypw", "Username bob Password ******"},
        // empty values stay empty; names in any case
        {R"({"password":"","a":1})", R"({"password":"","a":1})"},
        {R"({"Password":"x"})", R"({"Password":"******"})"},
        // texts that only mention the words are left alone
        {"Verifying username and password", "Verifying username and password"},
        {"Password changed", "Password changed"},
        {R"({"passwordHint":"h","mypassword":"m"})", R"({"passwordHint":"h","mypassword":"m"})"},
        {"userpassword=x&a=1", "userpassword=x&a=1"},
        {"Get raw token", "Get raw token"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskSecrets(c.text), c.expected) << c.text.toStdString();
        EXPECT_EQ(MaskSecrets(MaskSecrets(c.text)), c.expected)
            << "twice: " << c.text.toStdString();
    }
}

// A quoted value with no closing quote is masked to the end of the text; a name with nothing after
// it, with or without a colon, has no value and is left as it is.
TEST(SecretMaskTest, UnterminatedValuesAreMaskedToTheEnd) {
    EXPECT_EQ(MaskSecrets(R"({"password":"abc)"), R"({"password":"******)");
    EXPECT_EQ(MaskSecrets("password=abc"), "password=******");
    EXPECT_EQ(MaskSecrets(R"("password":)"), R"("password":)");
    EXPECT_EQ(MaskSecrets(R"("password")"), R"("password")");
}

// The raw strings hold backslash sequences as two-character text. A written-out line end or escape
// such as \n or \x1b lets a name start right after it, while a value runs through such sequences
// to its end: "x\ry" is masked whole up to '&'. "\xZZ" is not taken as an escape, so "ZZpassword"
// stays one word.
TEST(SecretMaskTest, WrittenOutLineEndsStartANameAndValuesRunThroughThem) {
    const struct {
        QString text;
        QString expected;
    } cases[] = {
        {R"(HTTP/1.1 200\r\nX-LW-AUTH-HEADER: tok\r\nnext)",
         R"(HTTP/1.1 200\r\nX-LW-AUTH-HEADER: ******)"},
        {R"(a=1\npassword=x\ry&b=2)", R"(a=1\npassword=******&b=2)"},
        {R"(a\x1bpsk=x)", R"(a\x1bpsk=******)"},
        {R"({"psk":"k\nTAIL","a":1})", R"({"psk":"******","a":1})"},
        {R"(Username u Password \nTAIL PSK k\rTAIL)", R"(Username u Password ****** PSK ******)"},
        // A name inside a word is still not a name of its own.
        {R"(a\xZZpassword=x)", R"(a\xZZpassword=x)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskSecrets(c.text), c.expected) << c.text.toStdString();
    }
}

// Many short lines of credential phrases: each value search must stop at its own line.
TEST(SecretMaskTest, ManyPhraseLinesAreMaskedEachOnItsOwn) {
    // Builds 100001 lines, more than a million characters; a value search that ran past its own
    // line would redo work for every later line. The comparison uses == instead of EXPECT_EQ, so a
    // mismatch does not print both huge strings.
    constexpr int kLines = 100000;
    QString text;
    QString expected;
    for (int i = 0; i < kLines; ++i) {
        const QString n = QString::number(i);
        text += QStringLiteral("u Password p") + n + QStringLiteral("\n");
        expected += QStringLiteral("u Password ******\n");
    }
    text += QStringLiteral("u Password last PSK k");
    expected += QStringLiteral("u Password ****** PSK ******");
    ASSERT_GT(text.size(), 1000000);
    EXPECT_TRUE(MaskSecrets(text) == expected);
}

}  // namespace
