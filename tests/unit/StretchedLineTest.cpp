// The line a stretched frame runs on (sdk/core/StretchedLine.h): the bandwidth's while every
// register that times the frame holds it, else the shortest longer line that all of them hold, up
// to the longest line every line register takes; and the bandwidth's line, which a longer line in
// use for an exposure holds off until that exposure is set again.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sdk/core/StretchedLine.h"

namespace orq::test::stretched_line {
namespace {

constexpr int32_t kClockKHz = 20000;  // 20 MHz: a line of pkg periods is pkg / 20 us
constexpr FrameRegisterLimits kFpga20{.clockKHz = kClockKHz, .maxLines = 0xFFFFF, .extraLines = 15, .maxPkg = 0xFFFF};

struct LineCase {
    const char *what;
    uint64_t us;
    int64_t pkg;
    FrameRegisterLimits lim;
    int64_t want;  // -1: the shortest line that holds the frame
};

const LineCase kCases[] = {
    {"10 ms on the bandwidth's line", 10000, 600, kFpga20, 600},
    {"the counter holds 31 s at 600", 31000000, 600, kFpga20, 600},
    {"2000 s needs 38147", 2000000000, 600, kFpga20, -1},
    // A sensor counter of 71240 lines and a 16-bit line register of the line x 3.6 (18204).
    {"a sensor's counter of fewer lines", 10000000, 600, kFpga20.With(71240, 18204), -1},
    {"no line holds it: the longest the line registers take", 2000000000, 600, kFpga20.With(71240, 18204), 18204},
    {"a longer bandwidth line is never shortened", 2000000000, 30000, kFpga20.With(71240, 18204), 30000},
};

TEST(StretchedLine, LineHoldingFrameFitsEveryRegister) {
    for (const LineCase &c : kCases) {
        SCOPED_TRACE(c.what);
        const int64_t got = LineHoldingFrame(c.us, c.pkg, c.lim);
        if (c.want >= 0) {
            EXPECT_EQ(got, c.want);
            continue;
        }
        // The shortest that holds it, give or take the one period by which the search's first
        // guess (lines at most the counter's top less the extra ones) may overshoot.
        EXPECT_GT(got, c.pkg);
        EXPECT_TRUE(LineHolds(c.us, got, c.lim));
        EXPECT_FALSE(LineHolds(c.us, got - 2, c.lim));
    }
}

TEST(StretchedLine, WithTakesTheFewestLinesAndTheShortestTop) {
    const FrameRegisterLimits l = kFpga20.With(71240, 18204).With(0x7FFFFF, 0xFFFF);
    EXPECT_EQ(l.maxLines, 71240);
    EXPECT_EQ(l.maxPkg, 18204);
    EXPECT_EQ(l.extraLines, 15);
}

TEST(StretchedLine, BandwidthLineWaitsForTheExposureOnALongerLine) {
    StretchedLine line;
    std::vector<int64_t> applied;
    const auto apply = [&](int64_t p) { applied.push_back(p); };
    // The first bandwidth line is taken at once, and an exposure that fits keeps it.
    EXPECT_TRUE(line.SetBandwidthLine(600, 752));
    EXPECT_EQ(line.UseFor(10000, true, 600, kFpga20, apply), 600);
    EXPECT_TRUE(applied.empty());
    // A long exposure puts a longer line in use; a bandwidth change meanwhile leaves it.
    const int64_t longLine = line.UseFor(2000000000, true, 600, kFpga20, apply);
    ASSERT_EQ(applied, std::vector<int64_t>{longLine});
    EXPECT_FALSE(line.SetBandwidthLine(900, longLine));
    EXPECT_EQ(line.BandwidthLine(longLine), 900);
    // Set again short, the exposure goes to the new bandwidth line; unstretched, too.
    EXPECT_EQ(line.UseFor(10000, true, longLine, kFpga20, apply), 900);
    EXPECT_EQ(line.UseFor(2000000000, false, 900, kFpga20, apply), 900);
    EXPECT_EQ(applied, (std::vector<int64_t>{longLine, 900}));
    // On the bandwidth's line a change is taken at once; a camera that never stretches takes it
    // whatever is in use; after the sensor's set-up the first one is taken again.
    EXPECT_TRUE(line.SetBandwidthLine(700, 900));
    EXPECT_TRUE(line.SetBandwidthLine(800, 12345, true));
    line.Forget();
    EXPECT_EQ(line.BandwidthLine(555), 555);
    EXPECT_TRUE(line.SetBandwidthLine(650, 12345));
}

}  // namespace
}  // namespace orq::test::stretched_line
