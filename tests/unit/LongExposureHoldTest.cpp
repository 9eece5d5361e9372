// The long-exposure holds the capture cross accepts for held frames: the family's own step counts
// where they are within 2 % of the exposure, nothing where the driver holds the exposure itself.
#include <gtest/gtest.h>

#include "tests/unit/LongExposureHold.h"

namespace orq::test {
namespace {

struct HoldCase {
    const char *cls;
    int64_t setUs;
    std::optional<int64_t> heldUs;
};

TEST(LongExposureHold, FamilyCounts) {
    const HoldCase cases[] = {
        {"CCameraK29MM", 1020905, 1030000},      // ms - 400 waited in 10 ms steps, 400 ms of pauses
        {"CCameraK30MC", 5000000, 5010000},
        {"CCameraK31MM_Pro", 1000000, std::nullopt},  // a second: one sleep of 600 ms
        {"CCameraK52MM", 2040145, 2000000},      // rounded to 200 ms: 1.96 % short
        {"CCameraK52MM", 3000000, 3000000},
        {"CCameraK52MM", 2100000, std::nullopt},  // 2200 ms would be 4.8 % long: held for the exposure
        {"CCameraK52MM", 4150000, 4200000},      // 1.2 % long: the count stands
        {"CCameraK21MC", 2040000, std::nullopt},  // held for the exposure
        {"CCameraK24MC", 2040000, 2030000},      // 10 ms steps to 1815 ms, one past, 200 ms
        {"CCameraK25MC_Pro", 1000000, 1000000},  // a second: 800 ms and 200 ms
        {"CCameraK35MC", 1000000, std::nullopt},  // 775 ms and 200 ms, 2.5 % short: held
        {"CCameraK36MC", 1005000, 990000},       // the most the steps fall short: 1.5 %
        {"CCameraK26MC_C", 1200000, std::nullopt},  // 100 ms steps past it and 200 ms: 1.5 s
        {"CCameraK26MC_Pro", 15000000, 15300000},
        {"CCameraK34MC", 15001000, std::nullopt},  // 15.4 s, 2.7 % long
        {"CCameraK18MC", 5100000, 5000000},      // 200 ms steps: 1.96 % short
        {"CCameraK16MC", 2550000, std::nullopt},  // 2.4 s, 5.9 % short
        {"CCameraK17MC", 1000000, 1000000},      // a second: one sleep
    };
    for (const HoldCase &c : cases)
        EXPECT_EQ(LongExposureHoldUs(c.cls, c.setUs), c.heldUs) << c.cls << " at " << c.setUs << " us";
}

}  // namespace
}  // namespace orq::test
