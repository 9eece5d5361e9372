// Long exposures in the free-running mode and the edge trigger modes on the designs whose cameras
// without frame memory time one by a stretched sensor frame (ORQK22 and ORQK33: VMAX = E / L + 1
// lines, FPGA register 40 bit 1 set; ORQK12 and ORQK13 alike), whose frame counter holds 0xFFFFFF
// (ORQK12: 0xFFFFF) lines. An exposure longer than that many lines of the bandwidth's line runs on
// a longer line, so the frame the simulated camera exposes is the exposure reported; a shorter
// exposure, a bandwidth change or a mode change goes back to the bandwidth's line. The classes
// with frame memory time it by their FPGA exposure length and keep their line. The frame-reload
// cameras with trigger inputs (ORQK37, ORQK46; counter 0xFFFFF) and the exposure-sync Pro cameras
// with one (ORQK27, ORQK32, ORQK53) stretch the frame in the edge trigger modes only: free-running,
// the host's hold of the gate times a long exposure on the bandwidth's line. A 300 s snap's hold
// runs under the test clock, so no test waits for minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/api/CameraTable.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ProductIds.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/CaptureTestSupport.h"

namespace orq::test::stretched_frame_line {
namespace {

// What times a long exposure in a mode: the sensor's stretched frame (on a longer line when the
// frame counter cannot hold it), the FPGA's exposure length, or the host's hold of the gate. The
// last two keep the bandwidth's line.
enum class Timed { Frame, FpgaLength, Hold };
struct LongFrameCase {
    const char *className;
    Timed freeRunning, edge;
    int64_t frameCounterTop;
};
void PrintTo(const LongFrameCase &c, std::ostream *os) { *os << c.className; }

constexpr int64_t k24Bit = 0xFFFFFF, k20Bit = 0xFFFFF;
constexpr Timed kFrame = Timed::Frame, kFpga = Timed::FpgaLength, kHold = Timed::Hold;
const LongFrameCase kClasses[] = {
    {"CCameraK22MM", kFrame, kFrame, k24Bit},     {"CCameraK22MM_Mini", kFrame, kFrame, k24Bit},
    {"CCameraK22MM_C", kFrame, kFrame, k24Bit},   {"CCameraK22MC", kFrame, kFrame, k24Bit},
    {"CCameraK22MC_C", kFrame, kFrame, k24Bit},   {"CCameraK33MM", kFrame, kFrame, k24Bit},
    {"CCameraK33MM_Mini", kFrame, kFrame, k24Bit}, {"CCameraK33MC", kFrame, kFrame, k24Bit},
    {"CCameraK22MM_Pro", kFpga, kFpga, k24Bit},   {"CCameraK22MC_Pro", kFpga, kFpga, k24Bit},
    {"CCameraK33MC_Pro", kFpga, kFpga, k24Bit},   {"CCameraK33MM_DDR", kFpga, kFpga, k24Bit},
    {"CCameraK12MC", kFrame, kFrame, k20Bit},     {"CCameraK12MC_C", kFrame, kFrame, k20Bit},
    {"CCameraK12MM", kFrame, kFrame, k20Bit},     {"CCameraK12MM_C", kFrame, kFrame, k20Bit},
    {"CCameraK12MM_Pro", kFpga, kFpga, k20Bit},   {"CCameraK13MC", kFrame, kFrame, k24Bit},
    {"CCameraK13MM", kFrame, kFrame, k24Bit},     {"CCameraK13MM_Pro", kFpga, kFpga, k24Bit},
    {"CCameraK37MM", kHold, kFrame, k20Bit},      {"CCameraK37MM_Pro", kHold, kFrame, k20Bit},
    {"CCameraK46MM_Pro", kHold, kFrame, k20Bit},
    {"CCameraK27MM_Pro", kHold, kFrame, k24Bit},  {"CCameraK32MM_Pro", kHold, kFrame, k24Bit},
    {"CCameraK53MC_Pro", kHold, kFrame, k24Bit},  {"CCameraK53MM_Pro", kHold, kFrame, k24Bit},
};

// A readout set-up: the region (0: the whole sensor), its depth and the speed mode.
struct Readout {
    int32_t width, height, type;
    bool highSpeed;
    const char *name;
};
const Readout kReadouts[] = {
    {0, 0, RAW8, true, "full sensor, RAW8, high speed"},
    {320, 240, RAW16, false, "320 x 240 RAW16"},
};

// Exposures about the frame counter's top at each readout (ORQK22 88.6 s at the full sensor's
// shortest line, 183.5 s at 320 x 240 RAW16; ORQK12 27.1 s; in high speed ORQK53 528.5 s, ORQK27
// 604 s and ORQK32 637.5 s, at their normal lines ORQK53 1270.9 s, ORQK27 and ORQK32 1438.6 s) and
// up to the range's top.
constexpr int32_t kLongUs[] = {20000000,   27000000,   28000000,   80000000,   88000000,  88700000,
                               100000000,  183000000,  184000000,  300000000,  520000000, 540000000,
                               600000000,  610000000,  630000000,  645000000,  1000000000, 1260000000,
                               1280000000, 1430000000, 1450000000, 2000000000};
constexpr int32_t kShortUs = 10000;

// The promise: within 2 % or 40 ms.
double Within(double us) { return std::max(us * 0.02, 40000.0); }

class StretchedFrameLine : public ::testing::TestWithParam<LongFrameCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        cam = api::CameraObjects[rig.id].load();
        ASSERT_NE(cam, nullptr);
    }
    // Not every class has the speed mode.
    void Apply(const Readout &r) {
        ORQSetControlValue(rig.id, HighSpeedMode, r.highSpeed ? 1 : 0, 0);
        const int32_t w = r.width ? r.width : cam->iMaxWidth & ~7, h = r.height ? r.height : cam->iMaxHeight & ~1;
        ASSERT_EQ(ORQSetROIFormat(rig.id, w, h, 1, r.type), Success);
    }
    void SetExposure(int32_t us) { ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success); }
    Timed In(int32_t mode) const { return mode == ModeNormal ? GetParam().freeRunning : GetParam().edge; }
    // What the camera exposes an exposure of us for in mode, as the simulated camera's registers
    // program it: the FPGA's exposure length where it times one, else the stretched frame; or, held
    // by the host, what the camera makes of a hold of us.
    double TimedUs(int32_t mode, double us) const {
        return In(mode) == kHold && us >= 1000000 ? rig.sim->LongExposureUs(us) : rig.sim->EdgeTriggerExposureUs();
    }

    ApiCameraRig rig{GetParam().className};
    CCameraBase *cam = nullptr;
};

// In the free-running mode and in an edge trigger mode alike: a triggered exposure is the same
// stretched frame (or FPGA exposure length).
TEST_P(StretchedFrameLine, TheFrameHoldsTheExposureAboveTheFrameCounter) {
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(Exposure, &caps));
    // Where only the edge modes stretch the frame, the first and the last of them as well.
    std::vector<int32_t> modes{ModeNormal, TrigA1};
    if (GetParam().freeRunning == kHold) modes.push_back(TrigA3);
    for (const int32_t mode : modes) {
        if (ORQSetCameraMode(rig.id, mode) != Success) continue;  // no trigger input
        for (const Readout &r : kReadouts) {
            SCOPED_TRACE(std::string(r.name) + ", mode " + std::to_string(mode));
            Apply(r);
            SetExposure(kShortUs);
            const int32_t linePkg = cam->iPkg.load();
            const int32_t frameTime = cam->iFrameTime.load();
            ASSERT_GT(linePkg, 0);
            for (int32_t us : kLongUs) {
                if (us > caps.Max) continue;
                SCOPED_TRACE(std::to_string(us) + " us");
                SetExposure(us);
                EXPECT_EQ(rig.Control(Exposure), us);
                EXPECT_NEAR(TimedUs(mode, us), us, Within(us)) << "the camera exposes another time than the one reported";
                if (In(mode) == kFrame) {
                    // The stretched frame is the exposure.
                    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), us, Within(us));
                    // The line is the bandwidth's until the exposure needs a longer one.
                    const double bandwidthLines = us / (linePkg * 1000.0 / cam->iCMOSClk.load());
                    const int64_t top = GetParam().frameCounterTop;
                    if (bandwidthLines < top - 10) {
                        EXPECT_EQ(cam->iPkg.load(), linePkg);
                    } else if (bandwidthLines > top) {
                        EXPECT_GT(cam->iPkg.load(), linePkg);
                        EXPECT_GT(cam->iFrameTime.load(), frameTime) << "the frame time follows the line in use";
                    }
                } else {
                    EXPECT_EQ(cam->iPkg.load(), linePkg);
                }
            }
            // A short exposure is on the bandwidth's line again.
            SetExposure(kShortUs);
            EXPECT_EQ(cam->iPkg.load(), linePkg);
            EXPECT_EQ(cam->iFrameTime.load(), frameTime);
            EXPECT_NEAR(TimedUs(mode, kShortUs), kShortUs, 250.0);
        }
    }
}

// A change of bandwidth, region or mode while the long line is in use programs line and frame
// together: the long exposure keeps its length, and a mode that needs no stretched frame goes back
// to the bandwidth's line.
TEST_P(StretchedFrameLine, ChangesDuringALongExposureKeepIt) {
    constexpr int32_t kUs = 2000000000;
    // First the mode whose long exposure is a stretched frame, where only one is; then the other.
    const int32_t first = In(ModeNormal) != kFrame && In(TrigA1) == kFrame ? TrigA1 : ModeNormal;
    const int32_t second = first == ModeNormal ? TrigA1 : ModeNormal;
    ASSERT_EQ(ORQSetCameraMode(rig.id, first), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
    Apply(kReadouts[0]);
    SetExposure(kShortUs);
    const int32_t linePkg = cam->iPkg.load();
    SetExposure(kUs);
    const int32_t longPkg = cam->iPkg.load();
    // The FPGA's exposure length or the host's hold times it on the bandwidth's line.
    if (In(first) != kFrame) {
        ASSERT_EQ(longPkg, linePkg);
    } else {
        ASSERT_GT(longPkg, linePkg);
    }

    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 40, 0), Success);
    EXPECT_NEAR(TimedUs(first, kUs), kUs, Within(kUs)) << "a bandwidth change";
    if (In(first) == kFrame) {
        EXPECT_EQ(cam->iPkg.load(), longPkg);
        // Not even for a moment: the FPGA's line length (registers 19 and 20) is left alone.
        for (const sim::RegisterWrite &w : rig.sim->WriteTrace())
            EXPECT_FALSE(w.space == sim::RegisterSpace::Fpga && (w.reg == 19 || w.reg == 20))
                << "the line under the exposure was changed: register " << w.reg << " := " << w.value;
    }
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 100, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW16), Success);
    EXPECT_NEAR(TimedUs(first, kUs), kUs, Within(kUs)) << "a region change";

    // The other mode times the exposure its own way: the stretched frame on the long line, the
    // FPGA's exposure length or the host's hold on the bandwidth's line. A short exposure there
    // goes back to the bandwidth's line; back in the first mode the long one is as it was.
    Apply(kReadouts[0]);
    if (ORQSetCameraMode(rig.id, second) != Success) return;  // no trigger input
    EXPECT_EQ(cam->iPkg.load(), In(second) == kFrame ? longPkg : linePkg);
    EXPECT_NEAR(TimedUs(second, kUs), kUs, Within(kUs)) << "in mode " << second;
    SetExposure(kShortUs);
    EXPECT_EQ(cam->iPkg.load(), linePkg);
    EXPECT_NEAR(TimedUs(second, kShortUs), kShortUs, 250.0) << "a short exposure in mode " << second;
    SetExposure(kUs);
    ASSERT_EQ(ORQSetCameraMode(rig.id, first), Success);
    EXPECT_EQ(cam->iPkg.load(), In(first) == kFrame ? longPkg : linePkg);
    EXPECT_NEAR(TimedUs(first, kUs), kUs, Within(kUs)) << "back in mode " << first;
}

INSTANTIATE_TEST_SUITE_P(EveryClass, StretchedFrameLine, ::testing::ValuesIn(kClasses),
                         [](const auto &info) { return std::string(info.param.className).substr(7); });

// A 300 s snap: the host holds the gate for 300 s (under the test clock) and the camera's frame
// lasts as long, so the simulated camera exposes it (the shorter of the two) for 300 s.
TEST(TriggerLongSnap, ThreeHundredSecondsExposeForThreeHundredSeconds) {
    constexpr int32_t kUs = 300000000;
    for (const char *className : {"CCameraK22MM", "CCameraK33MC"}) {
        SCOPED_TRACE(className);
        ApiCameraRig rig(className);
        ASSERT_TRUE(rig.opened);
        CCameraBase *cam = api::CameraObjects[rig.id].load();
        ASSERT_NE(cam, nullptr);
        const capture::CaptureDesign *design = DesignNamed("ORQK22");
        ASSERT_NE(design, nullptr);
        ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
        ASSERT_TRUE(rig.Raw8Region(1936, 1096, kUs));
        ASSERT_TRUE(cam->bLongExpMode);
        std::atomic<bool> running{true};
        capture::CaptureContext ctx(*cam, running, *design);
        rig.sim->ClearWriteTrace();
        {
            platform::ThreadTestClock clock(100000);
            const TestPolicy policy(*design);
            policy.RunLongExposure(ctx, static_cast<uint64_t>(kUs), design->longExposure.firstWaitMs);
        }
        EXPECT_FALSE(ctx.exposureCut);
        const double heldUs = GateSpanMs(rig.sim->WriteTrace()) * 1000.0;
        EXPECT_NEAR(heldUs, kUs, Within(kUs));
        EXPECT_NEAR(std::min(heldUs, rig.sim->EdgeTriggerExposureUs()), kUs, Within(kUs))
            << "the camera's frame ends the exposure early";
    }
}

}  // namespace
}  // namespace orq::test::trigger_long_frame
