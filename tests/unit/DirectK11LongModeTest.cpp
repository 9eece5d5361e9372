// The ORQK11 cameras' long-exposure mode against the changes made while it holds, on simulated
// cameras of both firmware generations, judged on what the camera's registers make: an
// initialisation or a speed change keeps the long exposure on the clock it is counted at (old
// firmware's slow one, new firmware's own: its FPGA times the exposure); leaving
// the mode sets the line the region, depth and bandwidth then in force give; and old firmware
// makes every exposure below the mode's threshold as asked, and offers and makes exposures only
// as long as its 16-bit frame length makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ApiPatternRig.h"
#include "sdk/models/direct/DirectSimGeometry.h"

namespace orq::test {
namespace {

constexpr uint8_t kNewFirmware = 18, kOldFirmware = 17;
constexpr uint16_t kRegClock = 0x292;
constexpr uint8_t kSlowClock = 5, kFastClock = 0x20;  // 13.92 MHz; 74.25 MHz or the class's own

class K11Rig : public ApiRig {
public:
    K11Rig(const char *className, uint8_t firmware)
        : ApiRig(className, &direct::InstallSimGeometry,
                 [firmware](sim::SimCamera &s) { s.SetFirmwareReply('V', firmware); }),
          newFw(firmware > 17) {}

    uint32_t Pkg() const { return newFw ? Fpga(19, 2) : Sensor(0x21A, 2); }
    // The exposure the camera makes from its registers, against the one asked for.
    ::testing::AssertionResult Makes(double us) const {
        const double made = sim->ProgrammedExposureUs();
        if (std::abs(made - us) <= us * 0.02) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the camera makes " << made << " us for " << us << " us";
    }

    const bool newFw;
};

struct ClassFirmware {
    const char *className;
    uint8_t firmware;
};
void PrintTo(const ClassFirmware &c, std::ostream *os) { *os << c.className << " fw " << int(c.firmware); }
std::string NameOf(const ::testing::TestParamInfo<ClassFirmware> &info) {
    return std::string(info.param.className) + (info.param.firmware > 17 ? "New" : "Old");
}
// Each class with each firmware.
std::vector<ClassFirmware> Rows(std::initializer_list<const char *> classes, std::initializer_list<uint8_t> firmwares) {
    std::vector<ClassFirmware> v;
    for (const char *c : classes)
        for (uint8_t fw : firmwares) v.push_back({c, fw});
    return v;
}

// ---- An initialisation or a speed change while a long exposure is set --------------------------

class K11LongModeClock : public ::testing::TestWithParam<ClassFirmware> {};

// Old firmware counts the long exposure on its slow clock, new firmware on its normal one.
TEST_P(K11LongModeClock, InitAndSpeedChangesKeepTheClockOfTheLongExposure) {
    constexpr int32_t kLongUs = 5000000;
    K11Rig rig(GetParam().className, GetParam().firmware);
    ASSERT_TRUE(rig.opened);
    ORQControlCaps speed{};
    const bool highSpeed = rig.Offers(HighSpeedMode, &speed);
    struct Change {
        const char *name;
        bool (*apply)(K11Rig &);
    };
    const Change changes[] = {
        {"init", [](K11Rig &r) { return ORQInitCamera(r.id) == Success; }},
        {"high speed on", [](K11Rig &r) { return ORQSetControlValue(r.id, HighSpeedMode, 1, 0) == Success; }},
        {"high speed off", [](K11Rig &r) { return ORQSetControlValue(r.id, HighSpeedMode, 0, 0) == Success; }},
        {"init again", [](K11Rig &r) { return ORQInitCamera(r.id) == Success; }},
    };
    const uint8_t longClock = rig.newFw ? kFastClock : kSlowClock;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kLongUs, 0), Success);
    ASSERT_EQ(rig.sim->SensorRegister(kRegClock), longClock);
    ASSERT_TRUE(rig.Makes(kLongUs));
    for (const Change &c : changes) {
        if (!highSpeed && std::string(c.name).find("speed") != std::string::npos) continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.apply(rig));
        EXPECT_EQ(rig.Control(Exposure), kLongUs);
        EXPECT_EQ(rig.sim->SensorRegister(kRegClock), longClock) << "the long exposure is counted at another clock";
        EXPECT_TRUE(rig.Makes(kLongUs));
    }
    // Out of the mode the fast clock is back, and the exposure is made as asked.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    EXPECT_EQ(rig.sim->SensorRegister(kRegClock), kFastClock);
    EXPECT_TRUE(rig.Makes(10000));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, K11LongModeClock,
                         ::testing::ValuesIn(Rows({"CCameraK11MC", "CCameraK11MC_C", "CCameraK11MC_Pro", "CCameraK11MM_Mini"},
                                                  {kOldFirmware, kNewFirmware})),
                         NameOf);

// ---- Both firmwares: leaving the mode after region, depth and bandwidth changes ---------------

class K11LeaveLongMode : public ::testing::TestWithParam<ClassFirmware> {};

TEST_P(K11LeaveLongMode, LeavingSetsTheLineOfTheSettingsInForce) {
    K11Rig rig(GetParam().className, GetParam().firmware);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 5000000));
    // Region, depth and bandwidth changed in the mode (old firmware refuses the bandwidth there).
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1936, 1216, 1, RAW16), Success);
    const ORQErrorCode bandwidth = ORQSetControlValue(rig.id, BandWidth, 40, 0);
    EXPECT_EQ(bandwidth == Success, rig.newFw);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    const uint32_t left = rig.Pkg();
    EXPECT_TRUE(rig.Makes(10000));

    // The same settings set anew outside the mode.
    const int32_t now = rig.Control(BandWidth);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, now == 100 ? 99 : now + 1, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, now, 0), Success);
    EXPECT_EQ(left, rig.Pkg()) << "leaving the mode kept the line of before the changes";
    EXPECT_TRUE(rig.Makes(10000));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, K11LeaveLongMode,
                         ::testing::ValuesIn(Rows({"CCameraK11MC", "CCameraK11MC_Pro", "CCameraK11MM_Mini"},
                                                  {kNewFirmware, kOldFirmware})),
                         NameOf);

// ---- The exposure range by firmware ------------------------------------------------------------

// The longest exposure old firmware makes: 0xFFFF - 10 lines of the 0xFFFF-clock line at 13.92 MHz.
constexpr int64_t kOldTopUs = int64_t{0xFFFF - 10} * 0xFFFF * 1000 / 13920;

struct RangeCase {
    const char *className;
    uint8_t firmware;
    int64_t top;  // the range's top
};
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.className << " fw " << int(c.firmware); }

class K11ExposureRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(K11ExposureRange, TheRangeIsWhatTheRegistersMake) {
    const RangeCase &c = GetParam();
    K11Rig rig(c.className, c.firmware);
    ASSERT_TRUE(rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(Exposure, &caps));
    EXPECT_EQ(caps.Max, c.top);
    ASSERT_TRUE(rig.Raw8Region(640, 480, 10000));
    const uint32_t line = rig.Pkg();
    // Below the long-exposure threshold, on old firmware past what VMAX holds on the shortest line
    // (the frame-memory cameras' 125 clocks: 110 ms); the top, and a value above it, which is
    // brought down to it: every value is made as reported.
    for (const int64_t asked : {int64_t{120000}, int64_t{200000}, int64_t{399999}, c.top, int64_t{2000000000}, c.top / 2}) {
        SCOPED_TRACE(asked);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, static_cast<int32_t>(asked), 0), Success);
        const int64_t reported = rig.Control(Exposure);
        EXPECT_EQ(reported, std::min(asked, c.top));
        EXPECT_TRUE(rig.Makes(static_cast<double>(reported)));
    }
    // A short exposure again has the line the settings give.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 399999, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    EXPECT_EQ(rig.Pkg(), line);
    EXPECT_TRUE(rig.Makes(10000));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, K11ExposureRange,
                         ::testing::Values(RangeCase{"CCameraK11MC_C", kOldFirmware, kOldTopUs},
                                           RangeCase{"CCameraK11MC_Pro", kOldFirmware, kOldTopUs},
                                           RangeCase{"CCameraK11MM_Pro", kOldFirmware, kOldTopUs},
                                           RangeCase{"CCameraK11MM_Mini", kOldFirmware, kOldTopUs},
                                           RangeCase{"CCameraK11MC", kOldFirmware, 300000000},
                                           RangeCase{"CCameraK11MC_C", kNewFirmware, 2000000000}),
                         [](const auto &info) {
                             return NameOf({ClassFirmware{info.param.className, info.param.firmware}, info.index});
                         });

}  // namespace
}  // namespace orq::test
