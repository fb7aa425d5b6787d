/*
 * Tests for the text helpers used by the client: literal key readers for JSON-like text
 * (GetJsonString, GetJsonBool, GetJsonInt, GetJsonList and the route-policy readers), quote and
 * escape removal, URL encoding against a fixed character table, version comparison and UTF-8
 * conversion. The JSON readers are checked on malformed and tricky input because they search text
 * rather than parse it. The expected values therefore record where each search lands, not what a
 * JSON parser would return.
 */
#include "text/TextHelpers.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

#include <climits>

namespace {

struct StringCase {
    const char* name;
    QString text;
    QString key;
    QString expected;
};

// The cases show the reader finding the key's text anywhere, so "code" is found inside "errcode".
// It then skips the key plus three characters and reads up to the first quote-comma, or up to the
// first quote-brace when there is none. For {"n":12,"m":"x"} the skip lands on '2', and with no
// quote-comma following, the text runs to the closing quote-brace.
TEST(GetJsonStringTest, ReadsLiterally) {
    const StringCase cases[] = {
        StringCase{"plain", R"({"a":"x","b":"y"})", "a", "x"},
        StringCase{"last member falls back to quote-brace", R"({"a":"x","b":"y"})", "b", "y"},
        StringCase{"key inside a longer key is found first", R"({"errcode":"E1","code":"C2"})",
                   "code", "E1"},
        StringCase{"cut at the first quote-comma, escaped or not", R"({"message":"a\",b"})",
                   "message", "a\\"},
        StringCase{"inner object's last member runs to the next quote-comma",
                   R"({"a":{"x":"1"},"b":"2","c":"3"})", "x", R"(1"},"b":"2)"},
        StringCase{"non-string value starts inside the value", R"({"n":12,"m":"x"})", "n",
                   R"(2,"m":"x)"},
        StringCase{"absent key", R"({"a":"x"})", "zz", "DEF"},
        StringCase{"empty text", "", "a", "DEF"},
        StringCase{"empty key", R"({"a":"x"})", "", "DEF"},
        StringCase{"no end sequence", R"({"a":"x)", "a", "DEF"},
        StringCase{"skip lies beyond the end", R"(xx"a)", "a", "DEF"},
        StringCase{"empty value", R"({"a":"","b":"y"})", "a", ""},
        StringCase{"key is case-sensitive", R"({"A":"up","a":"low"})", "a", "low"},
        StringCase{"non-ASCII kept", QString::fromUtf8(R"({"m":"Grüße 你好"})"), "m",
                   QString::fromUtf8("Grüße 你好")},
    };
    // Every failure case expects "DEF", which shows that the default is returned only when no
    // value can be cut out, never for an empty value.
    for (const StringCase& c : cases) {
        EXPECT_EQ(GetJsonString(c.text, c.key, QStringLiteral("DEF")), c.expected) << c.name;
    }
}

// Only the unquoted word true, in any letter case, directly after the colon and followed by ',' or
// '}' counts as true. A blank before it, quotes or trailing letters make it false.
TEST(GetJsonBoolTest, AcceptsOnlyTheBareWordInAnyCase) {
    struct Case {
        QString text;
        bool expected;
    };
    const Case cases[] = {
        {R"({"ignore":true})", true},    {R"({"ignore":TRUE,"x":1})", true},
        {R"({"ignore":True})", true},    {R"({"ignore": true})", false},
        {R"({"ignore":"true"})", false}, {R"({"ignore":1})", false},
        {R"({"ignore":false})", false},  {R"({"ignore":true)", false},  // neither "," nor "}"
        {R"({"other":true})", false},    {R"({"ignore":truex})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetJsonBool(c.text, QStringLiteral("ignore")), c.expected)
            << c.text.toStdString();
    }
}

// The number is read only when a comma follows it, which is why a last member gives the default.
// After that, reading skips leading blanks, takes one sign and stops at the first non-digit: a
// quote or an empty value gives 0, "42abc" gives 42, and values beyond int clamp to INT_MAX or
// INT_MIN.
TEST(GetJsonIntTest, ReadsUpToACommaOnly) {
    struct Case {
        QString text;
        int expected;
    };
    const Case cases[] = {
        {R"({"code":2001,"message":"m"})", 2001},
        {R"({"message":"m","code":2001})", -7},  // no comma after the number: the default
        {R"({"code":"2001","m":1})", 0},         // quoted number
        {R"({"code":-12,"m":1})", -12},
        {R"({"code":+5,"m":1})", 5},
        {R"({"code": 42,"m":1})", 42},  // leading blank skipped
        {R"({"code":42abc,"m":1})", 42},
        {R"({"code":,"m":1})", 0},
        {R"({"code":99999999999,"m":1})", INT_MAX},
        {R"({"code":-99999999999,"m":1})", INT_MIN},
        {R"({"code":-2147483648,"m":1})", INT_MIN},
        {R"({"m":1})", -7},
        {R"({"code":1})", -7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetJsonInt(c.text, QStringLiteral("code"), -7), c.expected)
            << c.text.toStdString();
    }
}

// The reader skips the key plus four characters, past the quote, colon, bracket and opening quote,
// and reads up to the next quote-bracket with the quotes removed. For {"k":[],"m":["a"]} the skip
// passes "[]" and the cut runs into the next member, which gives ",m:[a".
TEST(GetJsonListTest, SkipsFourCharactersAndStripsQuotes) {
    struct Case {
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {R"({"k":["a","b"]})", "a,b"},
        {R"({"k":["10.0.0.0/8","192.0.2.7"],"m":1})", "10.0.0.0/8,192.0.2.7"},
        {R"({"k":[],"m":["a"]})", ",m:[a"},  // the skip passes over the empty list
        {R"({"k":[]})", "DEF"},
        {R"({"k":["a")", "DEF"},
        {R"({"x":["a"]})", "DEF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetJsonList(c.text, QStringLiteral("k"), QStringLiteral("DEF")), c.expected)
            << c.text.toStdString();
    }
}

// The route policy's readers: the answers of GetJsonInt and GetJsonList where those can be
// used, an empty list as an empty text and a last member's number as that number.
TEST(RouteReadersTest, EmptyListIsEmptyAndLastMemberIsRead) {
    // Unlike GetJsonList and GetJsonInt, these readers give "" for an empty list, even one holding
    // a blank, and read a last member's number. A quoted or non-numeric mode gives 0, and a key
    // with no readable value gives the default.
    const struct {
        QString text;
        QString list;  // "k"
        int mode;      // "m", default 99
    } cases[] = {
        {R"({"m":1,"k":[],"b":[]})", "", 1},
        {R"({"m":1,"k":[]})", "", 1},
        {R"({"k":[ ],"m":0})", "", 0},
        {R"({"m":1})", "DEF", 1},
        {R"({"m":-1})", "DEF", -1},
        {R"({"m": 0 })", "DEF", 0},
        {R"({"m":1,"k":["a","b"]})", "a,b", 1},
        {R"({"k":["10.0.0.0/8","192.0.2.7"],"m":1})", "10.0.0.0/8,192.0.2.7", 1},
        {R"({"k": ["a"],"m":"1"})", "a", 0},
        {R"({"k":"a","m":x})", "DEF", 0},
        {R"({"k":["a")", "DEF", 99},
        {R"({"k":[)", "DEF", 99},
        {R"({"k":)", "DEF", 99},
        {R"({"m":1)", "DEF", 99},
        {R"({"x":["a"]})", "DEF", 99},
        {"", "DEF", 99},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetJsonRouteList(c.text, QStringLiteral("k"), QStringLiteral("DEF")), c.list)
            << c.text.toStdString();
        EXPECT_EQ(GetJsonRouteInt(c.text, QStringLiteral("m"), 99), c.mode)
            << c.text.toStdString();
    }
    // The other readers keep their answers.
    EXPECT_EQ(GetJsonList(R"({"k":[],"m":["a"]})", QStringLiteral("k")), ",m:[a");
    EXPECT_EQ(GetJsonInt(R"({"m":1})", QStringLiteral("m"), 99), 99);
}

// Only double quotes are removed; an apostrophe stays.
TEST(RemoveQuotesTest, LeavesOutEveryDoubleQuote) {
    EXPECT_EQ(RemoveQuotes(R"("a","b")"), "a,b");
    EXPECT_EQ(RemoveQuotes(R"("")"), "");
    EXPECT_EQ(RemoveQuotes(R"(it's)"), "it's");
}

// A backslash is always dropped, and an 'n' right after any backslash becomes CRLF, so "a\\nb"
// ends up with a line break. A trailing backslash simply disappears.
TEST(UnescapeTextTest, DropsBackslashesAndTurnsBackslashNIntoCrLf) {
    struct Case {
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {R"(\nstart)", "\r\nstart"},
        {R"(a\nb)", "a\r\nb"},
        {R"(a\tb)", "atb"},
        {R"(say \"hi\")", R"(say "hi")"},
        {R"(a\\b)", "ab"},
        {R"(a\\nb)", "a\r\nb"},  // the "n" still follows a backslash
        {R"(no escapes n)", "no escapes n"},
        {R"(end\)", "end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnescapeText(c.text), c.expected) << c.text.toStdString();
    }
}

// Each of the 31 table characters must become '%' and two uppercase hex digits, such as ' ' giving
// "%20". Every other code unit from 0x01 to 0x2FF, including '!', '$' and letters with accents,
// must pass through unchanged.
TEST(UrlEncodeTest, EncodesExactlyTheTable) {
    const QString table = QStringLiteral("+ \"#%&'()*,-./:;<=>?@[\\]^_`{|}~");
    ASSERT_EQ(table.size(), 31);
    for (const QChar c : table) {
        // arg pads the code to two hex digits. toUpper then turns the digits into uppercase; the
        // '%' is not affected.
        const QString expected =
            QStringLiteral("%%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
        EXPECT_EQ(UrlEncode(QString(c)), expected) << "char " << int(c.unicode());
    }
    // Every other character of the printable ASCII range and beyond stays as it is.
    for (char16_t u = 0x01; u < 0x300; ++u) {
        if (table.contains(QChar(u))) {
            continue;
        }
        EXPECT_EQ(UrlEncode(QString(QChar(u))), QString(QChar(u))) << "char " << int(u);
    }
}

// '%' itself is in the table and becomes "%25", while the non-ASCII letters around it are left as
// they are.
TEST(UrlEncodeTest, Examples) {
    EXPECT_EQ(UrlEncode("a b+c"), "a%20b%2Bc");
    EXPECT_EQ(UrlEncode("x.y_z-1~"), "x%2Ey%5Fz%2D1%7E");
    EXPECT_EQ(UrlEncode("!$AZaz09"), "!$AZaz09");
    EXPECT_EQ(UrlEncode(QString::fromUtf8("pä%ß")), QString::fromUtf8("pä%25ß"));
    EXPECT_EQ(UrlEncode(""), "");
}

// The cases show the component count deciding first: "1.0.0" is newer than "2.0". Only with equal
// counts are values compared numerically, so "1.02" equals "1.2" and "1.10" is newer than "1.2".
// Empty components are skipped and non-numeric ones count as 0.
TEST(CompareVersionsTest, ComponentCountFirstThenValues) {
    struct Case {
        const char* first;
        const char* second;
        int expected;
    };
    const Case cases[] = {
        {"1.2.10", "1.2.9", 1},  {"1.0", "1.0.0", -1}, {"1.0.0", "2.0", 1},
        {"3.0.58", "3.0.58", 0}, {"1.02", "1.2", 0},   {"1.2", "1.10", -1},
        {"1..2", "1.2", 0},      {".1.2.", "1.3", -1}, {"", "", 0},
        {"", "1", -1},           {"2.a", "2.0", 0},    {"9.9", "10.0", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareVersions(c.first, c.second), c.expected) << c.first << " vs " << c.second;
        // Swapping the arguments must negate the result, which checks that the ordering is
        // antisymmetric.
        EXPECT_EQ(CompareVersions(c.second, c.first), -c.expected) << c.second << " vs " << c.first;
    }
}

// The text mixes two-, three- and four-byte UTF-8 sequences. The round trip must give back the
// same QString, and empty input gives empty output both ways.
TEST(Utf8Test, ConvertsBothWays) {
    const QString text = QString::fromUtf8("Grüße, 你好 🙂");
    EXPECT_EQ(UnicodeToUtf8(text), QByteArray("Gr\xc3\xbc\xc3\x9f"
                                              "e, \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x99\x82"));
    EXPECT_EQ(Utf8ToUnicode(UnicodeToUtf8(text)), text);
    EXPECT_TRUE(UnicodeToUtf8(QString()).isEmpty());
    EXPECT_TRUE(Utf8ToUnicode(QByteArray()).isEmpty());
}

TEST(Utf8Test, DecodingStopsAtZeroAndReplacesInvalidBytes) {
    // Decoding stops at the first zero byte, even though the array is five bytes long.
    EXPECT_EQ(Utf8ToUnicode(QByteArray("ab\0cd", 5)), "ab");
    const QString decoded =
        Utf8ToUnicode(QByteArray("a\xff"
                                 "b"));
    // An invalid byte becomes one U+FFFD replacement character, and decoding goes on with the next
    // byte.
    EXPECT_EQ(decoded, QString::fromUtf16(u"a\uFFFDb"));
}

}  // namespace
