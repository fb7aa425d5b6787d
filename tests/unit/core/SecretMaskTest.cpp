#include "CoreTestSupport.h"

#include "core/SecretMask.h"

namespace {

TEST(SecretMaskTest, MasksEveryShapeTheClientLogs) {
    struct Case {
        QString text;
        QString expected;
    };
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

TEST(SecretMaskTest, UnterminatedValuesAreMaskedToTheEnd) {
    EXPECT_EQ(MaskSecrets(R"({"password":"abc)"), R"({"password":"******)");
    EXPECT_EQ(MaskSecrets("password=abc"), "password=******");
    EXPECT_EQ(MaskSecrets(R"("password":)"), R"("password":)");
    EXPECT_EQ(MaskSecrets(R"("password")"), R"("password")");
}

}  // namespace
