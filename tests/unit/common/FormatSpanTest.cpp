#include <gtest/gtest.h>

#include "common/Chronometer.h"

TEST(FormatSpan, FormatsDaysHoursMinutesSeconds) {
    struct Case {
        qint64 seconds;
        const char* format;
        const char* expected;
    };
    const Case cases[] = {
        {0, "%H:%M:%S", "00:00:00"},
        {3723, "%H:%M:%S", "01:02:03"},
        {86399, "%H:%M:%S", "23:59:59"},
        {86400, "%D Day %H:%M:%S", "1 Day 00:00:00"},
        {93784, "%D Day %H:%M:%S", "1 Day 02:03:04"},
        {12 * 86400 + 59, "%D Day %H:%M:%S", "12 Day 00:00:59"},
        {61, "100%% %M'%S", "100% 01'01"},
        {5, "%X%S", "%X05"},            // unknown codes are copied
        {5, "%S%", "05%"},              // a trailing percent sign is copied
        {-30, "%H:%M:%S", "00:00:00"},  // a clock set back before the start shows zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatSpan(c.seconds, QString::fromLatin1(c.format)).toStdString(), c.expected)
            << c.seconds << " " << c.format;
    }
}
