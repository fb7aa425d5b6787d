/*
 * Tests for the HRESULT text helpers and CTvxException. They cover message-table lookups, the
 * IDispatch range and its "Unknown error" fallback, and the line break kept by SystemMessageText
 * but dropped by HresultText. They also check how the exception stores Windows error numbers,
 * formats its message, copies it into a caller's UTF-16 buffer, and what the throw macro records
 * about its call site.
 */
#include "text/HresultText.h"
#include "text/TvxException.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

#include <cstdint>

namespace {

// A plain Windows error number such as 5 is looked up like 0x80070005. Codes from 0x80040201 to
// 0x8004FFFF are numbered from 0x80040200, so 0x80040300 is #256. Codes outside both the table and
// that range print as "Unknown error 0x" followed by uppercase hex without leading zeros.
TEST(HresultTextTest, MessageTableIDispatchRangeAndUnknown) {
    struct Case {
        uint32_t hr;
        const char* expected;
    };
    const Case cases[] = {
        {0x80070002u, "The system cannot find the file specified."},
        {0x80070005u, "Access is denied."},
        {0x80070057u, "The parameter is incorrect."},
        {0x800700B7u, "Cannot create a file when that file already exists."},
        {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
        {0x80070490u, "Element not found."},
        {0x80004005u, "Unspecified error"},
        {0x00000000u, "The operation completed successfully."},
        {5u, "Access is denied."},  // a plain Windows error number
        {0x80040200u, "Unknown error 0x80040200"},
        {0x80040201u, "IDispatch error #1"},
        {0x80040300u, "IDispatch error #256"},
        {0x8004FFFFu, "IDispatch error #65023"},
        {0x80050000u, "Unknown error 0x80050000"},
        {0x8007ABCDu, "Unknown error 0x8007ABCD"},
        {0x00012345u, "Unknown error 0x12345"},
    };
    for (const Case& c : cases) {
        // The expected texts are ASCII, so Latin-1 conversion gives the same QString the helper
        // builds.
        EXPECT_EQ(HresultText(static_cast<int32_t>(c.hr)), QString::fromLatin1(c.expected))
            << std::hex << c.hr;
    }
}

// SystemMessageText returns the system text with its trailing CRLF, while HresultText has no line
// feed. An IDispatch-range code has no system text and yields an empty optional.
TEST(HresultTextTest, SystemTextKeepsItsLineBreakButHresultTextDropsIt) {
    const auto system = SystemMessageText(static_cast<int32_t>(0x80070005u));
    ASSERT_TRUE(system.has_value());
    EXPECT_TRUE(system->endsWith(QLatin1String("\r\n")));
    EXPECT_FALSE(HresultText(static_cast<int32_t>(0x80070005u)).contains(u'\n'));
    EXPECT_FALSE(SystemMessageText(static_cast<int32_t>(0x80040201u)).has_value());
}

// The cases show a positive number being treated as a Windows error: its low 16 bits go under
// 0x80070000, so 0x12345 becomes 0x80072345. Zero and negative values, which includes HRESULTs
// with the top bit set, are stored unchanged.
TEST(TvxExceptionTest, StoresWindowsErrorsInHresultForm) {
    struct Case {
        int32_t given;
        uint32_t stored;
    };
    const Case cases[] = {
        {5, 0x80070005u},  {0x12345, 0x80072345u},  // only the low 16 bits of an error number count
        {0, 0u},           {static_cast<int32_t>(0x80004005u), 0x80004005u},
        {-1, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        const CTvxException e(c.given, "F", "f", 1);
        EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()), c.stored) << c.given;
    }
}

TEST(TvxExceptionTest, MessageTextWithSystemText) {
    // The message text is "ERROR: 0x%08X @ function (file: line)", a newline and then the system
    // text with its CRLF.
    const CTvxException e(5, "CImageResource::Load", "common\\winImage", 42);
    const QString expected = QStringLiteral(
        "ERROR: 0x80070005 @ CImageResource::Load (common\\winImage: 42)\nAccess is denied.\r\n");
    EXPECT_EQ(e.MessageText(), expected);

    char16_t buffer[64];
    unsigned help = 77;
    // With room for 20 units, 19 characters and a terminator are written. The help value is reset
    // to 0 and the call still returns true.
    ASSERT_TRUE(e.GetErrorMessage(buffer, 20, &help));
    EXPECT_EQ(help, 0u);
    EXPECT_EQ(QString::fromUtf16(buffer), expected.left(19));  // truncated, terminated

    char16_t full[256];
    // 256 units hold the whole message, which must equal MessageText, and what() must return the
    // same message in UTF-8.
    ASSERT_TRUE(e.GetErrorMessage(full, 256));
    EXPECT_EQ(QString::fromUtf16(full), expected);
    EXPECT_STREQ(e.what(), expected.toUtf8().constData());
}

TEST(TvxExceptionTest, NoSystemTextGivesAnEmptyBufferAndFalse) {
    // 0x8007ABCD has no system text, so the copy fails. The buffer starts with u'x' so the test
    // can see it being set to an empty string.
    const CTvxException e(static_cast<int32_t>(0x8007ABCDu), "F", "f", 1);
    char16_t buffer[8] = {u'x', u'y'};
    unsigned help = 9;
    EXPECT_FALSE(e.GetErrorMessage(buffer, 8, &help));
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(help, 0u);
    EXPECT_FALSE(e.GetErrorMessage(nullptr, 0));  // no room: nothing written, no crash
}

// Under gtest, a test's body runs in a member function named TestBody, so the recorded function
// name shows that the macro captures its own call site.
TEST(TvxExceptionTest, ThrowMacroCarriesTheSite) {
    try {
        QN_THROW_TVX(0x80070057);
    } catch (const CTvxException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()), 0x80070057u);
        EXPECT_STREQ(e.Function(), "TestBody");
        EXPECT_GT(e.Line(), 0u);
        return;
    }
    FAIL() << "nothing thrown";
}

}  // namespace
