/*
 * Checks IniDocument, which parses any text into sections and keys, keeps every line it does not
 * edit, and records lines it cannot read as problems instead of failing. Values are typed:
 * integers are written bare and strings quoted with escapes, and DecodeValue refuses anything
 * outside that form. SetValue rewrites an existing key in place, inserts a new key before the
 * blank lines that end its section, and appends a missing section at the end.
 */
#include "CoreTestSupport.h"

#include "core/IniDocument.h"

namespace {

TEST(IniDocumentTest, ValueEncodingRoundTripsAndRejectsForeignText) {
    const IniValue values[] = {
        IniValue(QString()),
        IniValue(QStringLiteral("a\"b\\c\nd\re\tf\x01g\x7fh")),
        IniValue(QString::fromUtf8("ü你🙂")),
        IniValue(0),
        IniValue(INT_MIN),
        IniValue(INT_MAX),
        IniValue(QStringLiteral("12")),
    };
    for (const IniValue& value : values) {
        const QByteArray encoded = IniDocument::EncodeValue(value);
        // Encoded values stay on one line, so newlines and other controls inside a string must be
        // escaped.
        EXPECT_FALSE(encoded.contains('\n'));
        EXPECT_EQ(IniDocument::DecodeValue(encoded), value) << encoded.constData();
    }
    // Bare words, unbalanced or inner quotes, unknown or short escapes, decimals, values one past
    // INT_MAX or INT_MIN, an explicit plus sign, a lone minus and the empty text are all refused.
    for (const char* foreign : {"", "abc", "\"open", "\"a\"b\"", "\"bad \\q escape\"", "1.5",
                                "2147483648", "-2147483649", "\"\\x4\"", "+1", "-"}) {
        EXPECT_FALSE(IniDocument::DecodeValue(foreign).has_value()) << foreign;
    }
}

TEST(IniDocumentTest, EditingKeepsEveryOtherLineInPlace) {
    const QByteArray text =
        "# head\n"
        "[Settings]\n"
        "A=1\n"
        "broken line\n"
        "\n"
        "[Other]\n"
        "A=\"other\"\n";
    IniDocument doc = IniDocument::Parse(text);
    ASSERT_EQ(doc.Problems().size(), 1);
    EXPECT_TRUE(doc.Problems().first().startsWith("line 4"));
    doc.SetValue("Settings", "B", QStringLiteral("new"));
    doc.SetValue("Settings", "A", 2);
    doc.SetValue("Third", "C", 3);
    EXPECT_EQ(doc.Serialize(), QByteArray("# head\n"
                                          "[Settings]\n"
                                          "A=2\n"
                                          "broken line\n"
                                          "B=\"new\"\n"
                                          "\n"
                                          "[Other]\n"
                                          "A=\"other\"\n"
                                          "[Third]\n"
                                          "C=3\n"));
    EXPECT_EQ(doc.Value("Other", "A"), IniValue(QStringLiteral("other")));
}

TEST(IniDocumentTest, RepeatedKeysReadTheLastAndCollapseOnWrite) {
    // The second A line ends in CR LF and still reads as 2, so the last repeat wins.
    IniDocument doc = IniDocument::Parse("[Settings]\nA=1\nA=2\r\n");
    EXPECT_EQ(doc.Value("Settings", "A"), IniValue(2));
    // Keys match regardless of case: setting "a" rewrites A, keeping its spelling, and the
    // repeated lines collapse into one.
    doc.SetValue("Settings", "a", 3);
    EXPECT_EQ(doc.Serialize(), QByteArray("[Settings]\nA=3\n"));
}

TEST(IniDocumentTest, EmptyAndBinaryInputNeverFail) {
    EXPECT_EQ(IniDocument::Parse(QByteArray()).Serialize(), QByteArray());
    // Ten bytes including a NUL, so the length has to be given explicitly.
    const QByteArray binary("\x00\xff\xfe=\x01\n[\x80]\n", 10);
    IniDocument doc = IniDocument::Parse(binary);
    doc.SetValue("Settings", "K", 1);
    // The unreadable bytes come back unchanged at the front, with the new section after them.
    EXPECT_TRUE(doc.Serialize().startsWith(binary));
}

}  // namespace
