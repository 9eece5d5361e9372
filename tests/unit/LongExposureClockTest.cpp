// The long exposures whose gate (FPGA register 11 bit 0) the host holds, run on the test thread
// under its own test clock, so exposures of minutes take no time: per family and just above each of
// its long-exposure thresholds, the span from the gate's opening to its closing, as the simulated
// camera recorded the two writes, is the exposure. Under a clock whose sleeps overrun (a busy host)
// the span still ends by the clock instead of drifting with the count of steps: for ORQK11, whose
// settle sleeps what is left of the exposure in steps of at most 50 ms, within that last step's
// overrun; for the other designs within 2 % or 40 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/api/CameraTable.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/direct/DirectK11.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/CaptureTestSupport.h"

namespace orq::test::long_exposure_clock {
namespace {

constexpr uint8_t kNewK11Firmware = 18;

// An exposure and how much each sleep of the host overruns (1: not at all).
struct ClockPoint {
    int32_t expUs;
    double stretch = 1.0;
};
// A class, the design that times its long exposure (null: the ORQK11 frame loop's own timing) and
// the exposures it is taken through, on one camera.
struct ClockCase {
    const char *className;
    const char *design;
    std::vector<ClockPoint> points;
};
void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.className; }

class LongExposureClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(LongExposureClock, GateIsHeldForTheExposure) {
    const ClockCase &c = GetParam();
    const bool k11 = !c.design;
    ApiCameraRig rig(ProductIdOfClass(c.className), ApiSetup{.prepare = [k11](sim::SimCamera &s) {
                         if (k11) s.SetFirmwareReply('V', kNewK11Firmware);  // the FPGA's timing
                     }});
    ASSERT_TRUE(rig.opened);
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(Exposure, &caps));
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    const capture::CaptureDesign *design = c.design ? DesignNamed(c.design) : nullptr;
    ASSERT_TRUE(!c.design || design) << c.design;
    const capture::CaptureDesign plain;
    // ORQK11 under overrunning sleeps: the settle's last sleep is what is left of the exposure, a
    // share of a step that follows the exposure's ms; three exposures 17 ms apart have it well
    // short of a whole step at least once.
    std::vector<ClockPoint> points;
    for (const ClockPoint &p : c.points)
        for (int32_t apartMs : {0, 17, 34})
            if (apartMs == 0 || (k11 && p.stretch > 1.0)) points.push_back({p.expUs + apartMs * 1000, p.stretch});
    for (const ClockPoint &p : points) {
        SCOPED_TRACE(std::to_string(p.expUs) + " us, sleeps stretched " + std::to_string(p.stretch));
        ASSERT_LE(p.expUs, caps.Max);
        ASSERT_TRUE(rig.Raw8Region(320, 240, p.expUs));
        ASSERT_TRUE(cam->bLongExpMode);
        std::atomic<bool> running{true};
        capture::CaptureContext ctx(*cam, running, design ? *design : plain);
        rig.sim->ClearWriteTrace();
        {
            platform::ThreadTestClock clock(100000, p.stretch, p.stretch > 1.0 ? 1 : 0);
            if (design) {
                const TestPolicy policy(*design);
                policy.RunLongExposure(ctx, static_cast<uint64_t>(p.expUs), design->longExposure.firstWaitMs);
            } else {
                direct::K11LongExposure(ctx, static_cast<uint64_t>(p.expUs));
            }
        }
        EXPECT_FALSE(ctx.exposureCut);
        const long span = GateSpanMs(rig.sim->WriteTrace());
        const long ms = p.expUs / 1000;
        if (p.stretch == 1.0) {
            EXPECT_EQ(span, ms);
        } else {
            // A step that overran is taken from the next one; only the last step's overrun is left:
            // ORQK11's settle steps are of at most 50 ms, each sleep overruns by 1 ms more.
            EXPECT_GE(span, ms);
            const long lastStepOverrun = static_cast<long>(std::ceil(capture::kStopTestMs * (p.stretch - 1.0))) + 1;
            EXPECT_LE(span, ms + (k11 ? lastStepOverrun : std::max(ms / 50, 40L)));
        }
    }
}

// Each family just above each of its thresholds (and, for ORQK11, just below its settle steps), a
// few exposures in between, and its longest where it is long.
INSTANTIATE_TEST_SUITE_P(
    Table, LongExposureClock,
    ::testing::Values(
        // ORQK11 on new firmware: long from 4 s; settle 200 ms below 30 s, 400 ms below 100 s,
        // 800 ms below 200 s, 1000 ms from 200 s, all of it with the gate open. Every class under
        // overrunning sleeps too, at each length of settle among them.
        ClockCase{"CCameraK11MC",
                  nullptr,
                  {{4001000}, {6000000}, {29999000}, {30001000}, {300000000}, {5000000, 1.15}}},
        ClockCase{"CCameraK11MM_Pro",
                  nullptr,
                  {{4001000}, {99999000}, {100001000}, {199999000}, {200001000}, {2000000000}, {150000000, 1.15}}},
        ClockCase{"CCameraK11MM_Mini", nullptr, {{4001000}, {20000000}, {20000000, 1.15}}},
        ClockCase{"CCameraK11MC_C", nullptr, {{60000000, 1.15}, {250000000, 1.15}}},
        ClockCase{"CCameraK11MC_Pro", nullptr, {{4001000}, {12000000, 1.15}, {240000000, 1.15}}},
        ClockCase{"CCameraK11MM", nullptr, {{4001000}, {45000000, 1.15}}},
        ClockCase{"CCameraK11MM_C", nullptr, {{4001000}, {8000000, 1.15}, {120000000, 1.15}}},
        // ORQK52: long from 2 s, 150 ms before the wait's 200 ms steps and 50 ms after them.
        ClockCase{"CCameraK52MM", "ORQK52", {{2001000}, {2100000}, {2500000}, {4000000}, {20000000, 1.1}}},
        // ORQK27 and ORQK32: long from 1 s, 1 ms steps, 30 ms of pauses in the close.
        ClockCase{"CCameraK27MM_Pro", "ORQK27", {{1001000}, {1200000}, {2500000}, {20000000, 1.1}}},
        ClockCase{"CCameraK32MM_Pro", "ORQK32", {{1001000}, {1200000}, {2500000}, {20000000, 1.1}}}),
    [](const auto &info) { return std::string(info.param.className).substr(7); });

}  // namespace
}  // namespace orq::test::long_exposure_clock
