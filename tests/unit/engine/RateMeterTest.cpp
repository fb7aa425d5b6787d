/*
 * Checks FormatRate's choice of unit and one-decimal text, and RateMeter, which turns "out,in"
 * counter readings taken at millisecond times into smoothed send and receive rates and the text
 * shown for them. The sequence test feeds steps to one meter and checks its rates and display
 * after each step. The reset test checks that the meter restarts from a resting reading. The
 * kept-back test checks that skipping unchanged readings while the meter is AtZero leaves its
 * output the same.
 */
#include <gtest/gtest.h>

#include "engine/RateMeter.h"

namespace {

// A rate and the number and unit text expected for it.
struct FormatCase {
    int64_t bitsPerSecond;
    const char* number;
    const char* unit;
};

class FormatRateTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatRateTest, PicksTheLargestUnitAboveOne) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(FormatRate(c.bitsPerSecond), (RateText{c.number, c.unit}));
}

// The number is the rate over 1000, rounded to one decimal (117187 gives 117.187, shown as 117.2).
// Negative rates stay in Kbps, and exactly 1000000000 stays in Mbps as 1000.0.
INSTANTIATE_TEST_SUITE_P(
    Units, FormatRateTest,
    ::testing::Values(FormatCase{0, "0.0", "Kbps"}, FormatCase{500, "0.5", "Kbps"},
                      FormatCase{1000, "1.0", "Kbps"}, FormatCase{62500, "62.5", "Kbps"},
                      FormatCase{117187, "117.2", "Kbps"},
                      // exactly 1000000 stays in Kbps: the larger unit needs a value above 1
                      FormatCase{1000000, "1000.0", "Kbps"}, FormatCase{1000001, "1.0", "Mbps"},
                      FormatCase{25300000, "25.3", "Mbps"},
                      FormatCase{1000000000, "1000.0", "Mbps"},
                      FormatCase{2000000000, "2.0", "Gbps"}, FormatCase{-5000, "-5.0", "Kbps"}));

// One reading given at atMs, whether OnReading accepts it, and the rates and display numbers
// expected after it.
struct Step {
    const char* reading;
    int64_t atMs;
    bool applied;
    int64_t sendRate;
    int64_t receiveRate;
    const char* sendNumber;
    const char* receiveNumber;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

class RateSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// The expected rates are the octet deltas times 8 over whole elapsed seconds, each moved an eighth
// of the way from the last rate. For example, 125000 octets in 2 s is 500000 bit/s, an eighth of
// which is 62500; then 62500 + (500000 − 62500) / 8 = 117187.
TEST_P(RateSequenceTest, SmoothsAndResets) {
    RateMeter meter;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++ << " \"" << step.reading << "\"");
        // Both sides start as "untouched" so a step that writes nothing to the display can be told
        // apart.
        RateDisplay display{{"untouched", "x"}, {"untouched", "x"}};
        EXPECT_EQ(meter.OnReading(QString::fromUtf8(step.reading), step.atMs, &display),
                  step.applied);
        EXPECT_EQ(meter.sendRate(), step.sendRate);
        EXPECT_EQ(meter.receiveRate(), step.receiveRate);
        EXPECT_EQ(display.send.number, QString::fromUtf8(step.sendNumber));
        EXPECT_EQ(display.receive.number, QString::fromUtf8(step.receiveNumber));
    }
}

// A fixed base time in milliseconds; only the differences from it matter.
constexpr int64_t T0 = 1700000000000;

// A first reading shows the resting "0", not "0.0", and blanks or tabs around the numbers are
// accepted. A reading 999 ms after the last one resets both rates, and so does a counter that goes
// down (receive falling to the lowest 32-bit value); the next reading measures from it, so 3000 in
// 2 s gives 1500. 2999 ms counts as 2 s. A reading with no comma is refused and leaves the rates,
// the display and the base alone. Counters past 2^32 subtract in full.
INSTANTIATE_TEST_SUITE_P(
    Readings, RateSequenceTest,
    ::testing::Values(
        SequenceCase{"FirstReadingRestsThenSmooths",
                     {{"0,0", T0, true, 0, 0, "0", "0"},
                      {"125000,0", T0 + 2000, true, 62500, 0, "62.5", "0.0"},
                      {"250000,0", T0 + 4000, true, 117187, 0, "117.2", "0.0"}}},
        SequenceCase{"BothDirectionsAndWhiteSpace",
                     {{" 10 , 20 ", T0, true, 0, 0, "0", "0"},
                      {"\t8010,\t16020 ", T0 + 1000, true, 8000, 16000, "8.0", "16.0"}}},
        SequenceCase{"ElapsedUnderOneSecondResets",
                     {{"0,0", T0, true, 0, 0, "0", "0"},
                      {"125000,125000", T0 + 2000, true, 62500, 62500, "62.5", "62.5"},
                      {"126000,126000", T0 + 2999, true, 0, 0, "0", "0"}}},
        SequenceCase{"DecreasingCounterResets",
                     {{"1000,1000", T0, true, 0, 0, "0", "0"},
                      {"3000,5000", T0 + 2000, true, 1000, 2000, "1.0", "2.0"},
                      {"3000,-2147483648", T0 + 4000, true, 0, 0, "0", "0"},
                      {"5000,-2147480648", T0 + 6000, true, 1000, 1500, "1.0", "1.5"}}},
        SequenceCase{"ElapsedTruncatesTowardZero",
                     {{"0,0", T0, true, 0, 0, "0", "0"},
                      {"3000,0", T0 + 2999, true, 1500, 0, "1.5", "0.0"}}},
        SequenceCase{"ReadingWithoutCommaIsDropped",
                     {{"0,0", T0, true, 0, 0, "0", "0"},
                      {"125000", T0 + 2000, false, 0, 0, "untouched", "untouched"},
                      {"125000,0", T0 + 2000, true, 62500, 0, "62.5", "0.0"}}},
        SequenceCase{"SixtyFourBitCountersPast2To32",
                     {{"4294967000,0", T0, true, 0, 0, "0", "0"},
                      {"4295217000,0", T0 + 2000, true, 125000, 0, "125.0", "0.0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateMeterReset, NextReadingRestsAfterALoss) {
    RateMeter meter;
    RateDisplay display;
    ASSERT_TRUE(meter.OnReading("0,0", T0, &display));
    ASSERT_TRUE(meter.OnReading("125000,0", T0 + 2000, &display));
    ASSERT_EQ(meter.sendRate(), 62500);

    // Reset zeroes the rates. The next reading shows RestingRate and only sets a new base, and the
    // one after it measures from that base with the smoothing starting again from 0.
    meter.Reset();
    EXPECT_EQ(meter.sendRate(), 0);
    ASSERT_TRUE(meter.OnReading("250000,0", T0 + 4000, &display));
    EXPECT_EQ(display.send, RestingRate());
    EXPECT_EQ(meter.sendRate(), 0);
    ASSERT_TRUE(meter.OnReading("375000,0", T0 + 6000, &display));
    EXPECT_EQ(meter.sendRate(), 62500);
}

// Readings kept back while the rates rest at zero change nothing: a meter given only the
// readings that differ, each with how long the counters had read the same, shows what a meter
// given every reading shows at each of those readings, and ends with the same rates.
TEST(RateMeterKeptBack, SameAsEveryReading) {
    const std::vector<const char*> readings = {
        "0,0",           "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "125000,40000",  "125000,40000",  "125000,40000", "125000,40000", "125000,40000",
        "375000,90000",  "375000,90000",  "375000,90000", "375000,90000", "375000,90000",
        "375000,90000",  "375000,90000",  "375000,90000", "375000,90000", "375000,90000"};
    // every gets each reading; given skips any reading equal to the last one it took while it is
    // AtZero.
    RateMeter every, given;
    int keptBack = 0;
    // Time of the latest kept-back reading, or 0 when none has been skipped since given's last
    // reading.
    int64_t unchangedSince = 0;
    QString last;
    for (size_t i = 0; i < readings.size(); ++i) {
        const QString reading = QString::fromUtf8(readings[i]);
        // Readings are 2000 ms apart.
        const int64_t now = T0 + 2000 * int64_t(i);
        RateDisplay everyShows, givenShows;
        ASSERT_TRUE(every.OnReading(reading, now, &everyShows));
        if (i > 0 && reading == last && given.AtZero()) {
            ++keptBack;
            unchangedSince = now;
            // Nothing is shown for a kept-back reading: the display stays at what it was.
            EXPECT_EQ(everyShows.send, FormatRate(0));
            EXPECT_EQ(everyShows.receive, FormatRate(0));
            continue;
        }
        // The gap since the latest kept-back reading (2000 ms here), or 0 when none was skipped;
        // it goes in as OnReading's fourth argument.
        const int64_t unchangedFor = unchangedSince != 0 ? now - unchangedSince : 0;
        ASSERT_TRUE(given.OnReading(reading, now, &givenShows, unchangedFor));
        unchangedSince = 0;
        last = reading;
        EXPECT_EQ(givenShows.send, everyShows.send) << "reading " << i;
        EXPECT_EQ(givenShows.receive, everyShows.receive) << "reading " << i;
        EXPECT_EQ(given.sendRate(), every.sendRate()) << "reading " << i;
        EXPECT_EQ(given.receiveRate(), every.receiveRate()) << "reading " << i;
    }
    EXPECT_GT(keptBack, 20);  // the rates came to rest and most equal readings were kept back
}

}  // namespace
