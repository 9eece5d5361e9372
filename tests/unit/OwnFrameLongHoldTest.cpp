// The long exposures the USB 2 and FX3 own-framing boards time on the host between the
// controller's mode requests 0xAE and 0xAF. Each family's timing runs here on the test thread
// under its own test clock, so a 20 s exposure takes no real time. ORQK07 (USB 2 and FX3) and
// ORQK03 park the sensor's rows and time their own plan: 200 ms, 0xAE, a hold, 0xAF, the parked
// rows' read-out; the camera integrates all of it (ORQK03 from 0xAE on), and the plan's worked
// values add up to the exposure. ORQK09, ORQK01 and ORQK04 hold the exposure itself between the two requests. On a busy
// host, whose every sleep overruns, the hold still ends where it should: the waits end by the
// clock, not by a count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sdk/models/ownframe/K07CaptureSteps.h"
#include "sdk/api/CameraTable.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"
#include "tests/unit/RecordedFramesRig.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test::long_hold {
namespace {

using Timer = std::function<void(capture::CaptureContext &, CCameraBase &, uint64_t)>;

// The thread's own designs of the boards timed through the engine's default sequence.
const capture::CaptureDesign *RegisteredDesign(const std::string &name) {
    for (const capture::NamedDesign &d : capture::RegisteredDesigns())
        if (name == d.name) return d.design;
    return nullptr;
}

class DesignSequence final : public capture::CapturePolicy {
public:
    using CapturePolicy::CapturePolicy;
    uint32_t FrameBytes(CCameraBase &) const override { return 0; }
};

// The ORQK07 boards park the sensor at these rows.
constexpr uint16_t kUsb2ParkedRows = 0x2FFF, kFx3ParkedRows = 0x1FFF;
constexpr k07::LongExposureRule kUsb2Rule{.parkedRows = kUsb2ParkedRows};
constexpr k07::LongExposureRule kFx3Rule{.parkedRows = kFx3ParkedRows, .coveredHoldsNothing = true};

struct Family {
    const char *name;
    std::vector<const char *> classes;
    int32_t longModeUs;  // an exposure in the class's long-exposure mode, set before the rows
    Timer time;
    // The exposures (ms) at and around each threshold of the wait, and a few long ones.
    std::function<std::vector<uint32_t>(const CCameraBase &)> exposures;
    // The board's own plan of a long exposure (null: the hold is the exposure itself).
    std::function<LongHoldPlan(const CCameraBase &, uint64_t)> plan;
};
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

std::vector<uint32_t> K07Exposures(const CCameraBase &cam, const k07::LongExposureRule &rule) {
    const uint32_t w = k07::LongHold(5000000, cam.iPkg, cam.iCMOSClk, rule).readoutMs;
    // The single sleep up to 1 s; the read-out w; the closing sleep (m - w - 200) turning over;
    // the mode from 4 s; long exposures, where turning over is within 2 % (30.1 s).
    return {1000, 1001, w - 1, w, w + 1, w + 199, w + 200, w + 201, 4001, 4500, 5000, 5100, 6000, 11300, 20000, 30100};
}

const Family kFamilies[] = {
    {"K07Usb2",
     {"CCameraK07MC", "CCameraK07MM"},
     5000000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) { k07::TimeLongExposure(ctx, cam, us, kUsb2Rule); },
     [](const CCameraBase &cam) { return K07Exposures(cam, kUsb2Rule); },
     [](const CCameraBase &cam, uint64_t us) { return k07::LongHold(us, cam.iPkg, cam.iCMOSClk, kUsb2Rule); }},
    {"K07Fx3",
     {"CCameraK07MC_S", "CCameraK07MC_Mini", "CCameraK07MM_S", "CCameraK07MM_Mini"},
     5000000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) { k07::TimeLongExposure(ctx, cam, us, kFx3Rule); },
     [](const CCameraBase &cam) { return K07Exposures(cam, kFx3Rule); },
     [](const CCameraBase &cam, uint64_t us) { return k07::LongHold(us, cam.iPkg, cam.iCMOSClk, kFx3Rule); }},
    {"K03",
     {"CCameraK03MC"},
     11300000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) {
         K03TimeLongExposure(ctx, dynamic_cast<K03Camera &>(cam), us);
     },
     [](const CCameraBase &cam) {
         // The single sleep; the read-out w, whose whole half-seconds are deducted; the mode
         // from 0xFFFF rows at the slow clock's line (just above 11.18 s); the plan within 2 %
         // from about 20 s; the mode's end at 60 s.
         const uint32_t w = K03LongHold(20000000, cam.iPkg, cam.iCMOSClk).readoutMs;
         const uint32_t mode = static_cast<uint32_t>((uint64_t{0xFFFF} * cam.iPkg + 29) / 24 / 1000 + 2);
         return std::vector<uint32_t>{1000, 1001, w - 1, w, w + 1, 2500, mode, 11300, 12400, 14800, 15000, 20000, 60000};
     },
     [](const CCameraBase &cam, uint64_t us) { return K03LongHold(us, cam.iPkg, cam.iCMOSClk); }},
    {"K09",
     {"CCameraK09MM"},
     3000000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) {
         K09TimeLongExposure(ctx, dynamic_cast<K09Camera &>(cam), us);
     },
     [](const CCameraBase &) { return std::vector<uint32_t>{1000, 1001, 1700, 2500, 3300, 20000}; },
     nullptr},
    {"K01K04",
     {"CCameraK01MC", "CCameraK04MC", "CCameraK04MM"},
     3000000,
     [](capture::CaptureContext &ctx, CCameraBase &, uint64_t us) {
         const DesignSequence policy(ctx.design);
         policy.RunLongExposure(ctx, us, 0);
     },
     [](const CCameraBase &) { return std::vector<uint32_t>{1000, 1001, 1700, 2500, 3300, 20000}; },
     nullptr},
};

const char *DesignOf(const std::string &family) { return family == "K01K04" ? "ORQK01, ORQK04" : nullptr; }

// A host whose sleeps all overrun by 10 % and 5 ms.
struct Host {
    const char *name;
    double stretch;
    uint32_t extraMs;
    uint32_t lateMs;  // how far the last sleep may overrun the end: a tenth of a stop test, and 5 ms
};
constexpr Host kHosts[] = {{"idle", 1.0, 0, 0}, {"busy", 1.1, 5, capture::kStopTestMs / 10 + 5}};

class LongHold : public ::testing::TestWithParam<Family> {
protected:
    // The family's own design, or the engine's default one.
    const capture::CaptureDesign &Design() const {
        const char *name = DesignOf(GetParam().name);
        const capture::CaptureDesign *d = name ? RegisteredDesign(name) : &fallback_;
        EXPECT_NE(d, nullptr);
        return d ? *d : fallback_;
    }
    // Times one exposure of us on the test thread, under a test clock for the host given (on the
    // real clock without one), and answers the span between the mode requests in us (< 0: a
    // request did not come).
    double HeldSpanUs(OwnFrameRig &rig, uint64_t us, const Host *host) const {
        CCameraBase &cam = *rig.base;
        rig.ClearTraces();
        cam.lExpTime = us;
        {
            std::optional<platform::ThreadTestClock> clock;
            if (host) clock.emplace(100000, host->stretch, host->extraMs);
            std::atomic<bool> running{true};
            capture::CaptureContext ctx(cam, running, Design());
            GetParam().time(ctx, cam, us);
        }
        const auto [on, off] = rig.ModeWindow();
        if (on == std::chrono::steady_clock::time_point{} || off == std::chrono::steady_clock::time_point{}) return -1;
        return std::chrono::duration<double, std::micro>(off - on).count();
    }

private:
    const capture::CaptureDesign fallback_;
};

// The span between the mode requests is the board's hold: its plan's steps and closing sleep on
// the plan boards, the exposure itself on the others.
TEST_P(LongHold, SpansTheHoldBetweenTheModeRequestsAtEveryThreshold) {
    const Family &f = GetParam();
    for (const char *className : f.classes) {
        SCOPED_TRACE(className);
        OwnFrameRig rig(className);
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, f.longModeUs));
        ASSERT_TRUE(rig.base->bLongExpMode);
        for (const Host &host : kHosts) {
            for (uint32_t ms : f.exposures(*rig.base)) {
                SCOPED_TRACE(std::string(host.name) + " host, " + std::to_string(ms) + " ms");
                const uint64_t holdMs = f.plan ? f.plan(*rig.base, uint64_t{ms} * 1000).HeldMs() : ms;
                const double spanUs = HeldSpanUs(rig, uint64_t{ms} * 1000, &host);
                ASSERT_GE(spanUs, 0.0) << "no mode request";
                const uint32_t spanMs = static_cast<uint32_t>(spanUs / 1000);
                EXPECT_GE(spanMs, holdMs);
                EXPECT_LE(spanMs, holdMs + host.lateMs);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, LongHold, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

// The families that hold the exposure itself between the requests.
class HeldLongHold : public LongHold {};

// An exposure of a few tens of ms in long-exposure mode (the mode stays until the capture thread
// leaves it after its next long exposure): held on the real clock, the span between the requests
// takes its part below a whole ms too, which a hold of whole ms cuts (27.9 ms held as 27 ms). The
// first class of each family: the others share its timing.
TEST_P(HeldLongHold, HoldsAShortExposureToTheMicrosecond) {
    const Family &f = GetParam();
    OwnFrameRig rig(f.classes.front());
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, f.longModeUs));
    ASSERT_TRUE(rig.base->bLongExpMode);
    constexpr uint64_t kUs = 27900;
    const double spanUs = HeldSpanUs(rig, kUs, nullptr);
    ASSERT_GE(spanUs, 0.0) << "no mode request";
    // Never short; late by no more than a busy host's wake-up.
    EXPECT_GE(spanUs, static_cast<double>(kUs));
    EXPECT_LE(spanUs, kUs + capture::kStopTestMs * 1000.0);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, HeldLongHold, ::testing::Values(kFamilies[3], kFamilies[4]),
                         [](const auto &info) { return std::string(info.param.name); });

// The plans' worked values: what each board holds, and the exposure the camera makes of them (the
// 200 ms before 0xAE on ORQK07, the hold, the read-out), which is the exposure within 2 % or 8 lines; where the
// board's own count is plainly off the hold is mended, and where no hold can make the exposure the
// plan says so.
TEST(LongHoldPlan, WorkedValues) {
    struct Case {
        const char *what;
        bool k03;
        k07::LongExposureRule rule;
        int32_t pkg;
        uint64_t expUs;
        LongHoldPlan want;
        uint64_t madeMs;
    };
    const Case cases[] = {
        // 5 s at a 1650-clock line: w = 1044, 7 x 500 + 256 held.
        {"ORQK07 USB 2, 5 s", false, kUsb2Rule, 1650, 5000000, {200, false, 7, 256, 1044, true}, 5000},
        // 5 s at a 2498-clock line: w = 1052, 7 x 500 + 248 held.
        {"ORQK07 FX3, 5 s", false, kFx3Rule, 2498, 5000000, {200, false, 7, 248, 1052, true}, 5000},
        // The closing sleep turns over: 8 x 500 + 356 would make 5600 ms (9.8 % long).
        {"ORQK07 USB 2, 5.1 s", false, kUsb2Rule, 1650, 5100000, {200, false, 7, 356, 1044, true}, 5100},
        // ... at 30.1 s 58 x 500 + 356 makes 30600 ms, 1.7 %: the board's count stands.
        {"ORQK07 USB 2, 30.1 s", false, kUsb2Rule, 1650, 30100000, {200, false, 58, 356, 1044, true}, 30600},
        // A second at most is one sleep; with 200 ms and the read-out the frame is 1744 ms.
        {"ORQK07 USB 2, 0.5 s", false, kUsb2Rule, 1650, 500000, {200, true, 0, 500, 1044, false}, 1744},
        // The read-out alone covers the exposure: nothing held.
        {"ORQK07 FX3, 4.1 s on a 12287-clock line", false, kFx3Rule, 12287, 4100000, {200, false, 0, 0, 4393, false},
         4593},
        // The slow clock's 4095-clock line: w = 2096; the parked rows are reset until 0xAE, so the
        // 200 ms before it are not exposed. 20 s: 40 - 4 steps, 20096 ms (0.5 %), kept.
        {"ORQK03, 20 s", true, {}, 4095, 20000000, {200, false, 36, 0, 2096, true, false}, 20096},
        // 12 s: 24 - 4 steps, 12096 ms (0.8 %), kept.
        {"ORQK03, 12 s", true, {}, 4095, 12000000, {200, false, 20, 0, 2096, true, false}, 12096},
        // 15 s: 30 - 4 steps, 15096 ms (0.6 %), kept.
        {"ORQK03, 15 s", true, {}, 4095, 15000000, {200, false, 26, 0, 2096, true, false}, 15096},
        // Just above the mode's threshold, 11.18 s: 22 - 4 steps, 11096 ms (-0.8 %), kept.
        {"ORQK03, 11.18 s", true, {}, 4095, 11182867, {200, false, 18, 0, 2096, true, false}, 11096},
        // 11.45 s: 22 - 4 steps would make 11096 ms (-3.1 %): mended to 18 x 500 + 354.
        {"ORQK03, 11.45 s", true, {}, 4095, 11450000, {200, false, 18, 354, 2096, true, false}, 11450},
        {"ORQK03, 0.8 s", true, {}, 4095, 800000, {200, true, 0, 800, 2096, false, false}, 2896},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const LongHoldPlan p = c.k03 ? K03LongHold(c.expUs, c.pkg, 24) : k07::LongHold(c.expUs, c.pkg, 24, c.rule);
        EXPECT_EQ(p.beforeMs, c.want.beforeMs);
        EXPECT_EQ(p.single, c.want.single);
        EXPECT_EQ(p.steps, c.want.steps);
        EXPECT_EQ(p.restMs, c.want.restMs);
        EXPECT_EQ(p.readoutMs, c.want.readoutMs);
        EXPECT_EQ(p.holds, c.want.holds);
        EXPECT_EQ(p.beforeExposed, c.want.beforeExposed);
        EXPECT_EQ(p.MadeMs(), c.madeMs);
    }
}

// A long exposure no hold can make (lowered to half a second in long-exposure mode: 200 ms and
// the read-out alone are longer) is not the exposure reported: in video its frame is read and
// dropped, as one a new exposure cut short; a snap keeps its one frame. Under a test clock.
TEST(LongHoldPlan, AFrameNoHoldMakesIsDroppedInVideo) {
    for (const Family &f : {kFamilies[0], kFamilies[1], kFamilies[2]}) {
        SCOPED_TRACE(f.name);
        OwnFrameRig rig(f.classes.front());
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, f.longModeUs));
        ASSERT_TRUE(rig.base->bLongExpMode);
        for (const uint64_t us : {uint64_t{500000}, static_cast<uint64_t>(f.longModeUs)}) {
            for (const bool snap : {false, true}) {
                SCOPED_TRACE(std::to_string(us) + (snap ? " us, snap" : " us, video"));
                rig.base->lExpTime = us;
                std::atomic<bool> running{true};
                const capture::CaptureDesign design;
                capture::CaptureContext ctx(*rig.base, running, design);
                ctx.snap = snap;
                {
                    platform::ThreadTestClock clock;
                    f.time(ctx, *rig.base, us);
                }
                EXPECT_EQ(ctx.exposureCut, !snap && !f.plan(*rig.base, us).holds);
            }
        }
    }
}

// A line changed during the hold (a bandwidth change in long-exposure mode: FX3 ORQK07 from 1390
// to 2498 clocks) lengthens the read-out after it: the hold ends where the plan at the new line
// does (3.796 s: 2922 ms held at w = 674, 2544 at w = 1052), under a test clock. A change found
// when the hold is already past the new plan's end (2031 ms at a 4000-clock line, found at
// 2500 ms) drops the frame in video.
TEST(LongHoldPlan, ALineChangedDuringTheHoldMovesItsEnd) {
    OwnFrameRig rig("CCameraK07MM_S");
    ASSERT_TRUE(rig.opened);
    CCameraBase &cam = *rig.base;
    constexpr uint64_t kUs = 3796426;
    struct Case {
        int plansBeforeChange;  // plans taken at the old line: the first, then one after each step
        int32_t newLine;
        uint32_t readoutMs;
        int64_t heldMs;
        bool dropped;
    };
    for (const Case &c : {Case{2, 2498, 1052, 2544, false}, Case{5, 4000, 1565, 2500, true}}) {
        SCOPED_TRACE(c.newLine);
        cam.lExpTime = kUs;
        int plans = 0;
        const auto plan = [&] { return k07::LongHold(kUs, ++plans <= c.plansBeforeChange ? 1390 : c.newLine, 24, kFx3Rule); };
        rig.ClearTraces();
        std::atomic<bool> running{true};
        const capture::CaptureDesign design;
        capture::CaptureContext ctx(cam, running, design);
        LongHoldPlan last;
        {
            platform::ThreadTestClock clock;
            last = TimeLongHold(ctx, cam, kUs, plan);
        }
        EXPECT_EQ(last.readoutMs, c.readoutMs);
        const auto [on, off] = rig.ModeWindow();
        ASSERT_NE(off, std::chrono::steady_clock::time_point{});
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(off - on).count(), c.heldMs);
        EXPECT_EQ(ctx.exposureCut, c.dropped);
    }
    EXPECT_EQ(k07::LongHold(kUs, 1390, 24, kFx3Rule).HeldMs(), 2922u);
}

// The capture thread's body under a test clock: the hold takes no real time (the parked rows'
// read-out, which the simulated camera runs, still does).
std::atomic<ThreadCtrl::Body> g_body{nullptr};
std::atomic<uint32_t> g_startMs{0};
void ClockedBody(std::atomic<bool> *running, void *camera) {
    platform::ThreadTestClock clock(g_startMs.load());
    g_body.load()(running, camera);
}

// The camera's own account of a plan: a snap in long-exposure mode is integrated from the parked
// rows' start (the write that parks them, or the output's start; on ORQK03 0xAE) to the end of
// their read-out after 0xAF, which is the exposure asked, within 1 % or a line (ORQK03's 12 s:
// 20 x 500 + 2096 ms, not 200 ms more). One class of each board.
TEST(LongHoldOnTheCamera, SnapIsIntegratedAsThePlanMakesIt) {
    struct Case {
        const char *className;
        int32_t expUs;
        std::function<LongHoldPlan(const CCameraBase &, uint64_t)> plan;
    };
    for (const Case &c : {Case{"CCameraK07MM", 5000000, kFamilies[0].plan}, Case{"CCameraK07MM_S", 5000000, kFamilies[1].plan},
                          Case{"CCameraK03MC", 12000000, kFamilies[2].plan}}) {
        SCOPED_TRACE(c.className);
        orq::test::RecordedFramesRig rig(c.className);
        ASSERT_TRUE(rig.rig.opened);
        ASSERT_TRUE(rig.rig.Raw8Region(128, 64, c.expUs));
        CCameraBase *cam = api::CameraObjects[rig.rig.id].load();
        ASSERT_NE(cam, nullptr);
        ASSERT_TRUE(cam->bLongExpMode);
        g_body = cam->WorkingThr.Func();
        ASSERT_TRUE(cam->WorkingThr.SetFunc(&ClockedBody));
        g_startMs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
        orq::test::LogCapture log;
        ASSERT_EQ(ORQStartExposure(rig.rig.id, 0), Success);
        const uint32_t counter = rig.SnapFrame(Deadline(15000));
        cam->WorkingThr.SetFunc(g_body.load());
        ASSERT_NE(counter, 0u);
        const LongHoldPlan plan = c.plan(*cam, static_cast<uint64_t>(c.expUs));
        EXPECT_TRUE(plan.holds);
        EXPECT_TRUE(log.Contains("wait:" + std::to_string(plan.readoutMs)));
        const double lineUs = cam->iPkg.load() / 24.0;
        EXPECT_NEAR(rig.recorder->ExposureOf(counter), c.expUs, std::max(0.01 * c.expUs, lineUs));
        EXPECT_EQ(rig.rig.sim->Stats().disagreements, 0u);
    }
}

// ORQK03 below its long-exposure mode exposes the sensor's own rows at the slow clock's line: the
// longest such exposure and the shortest held one meet without a jump.
TEST(LongHoldK03, NormalModeMeetsTheHeldModeAtItsThreshold) {
    OwnFrameRig rig("CCameraK03MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 11000000));
    CCameraBase &cam = *rig.base;
    ASSERT_FALSE(cam.bLongExpMode);
    const double rowUs = cam.iPkg / 24.0;
    for (int32_t us : {11000000, 11182081}) {
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
        ASSERT_FALSE(cam.bLongExpMode) << us;
        EXPECT_NEAR(rig.sim->SensorRegister(0x3012) * rowUs, us, 2 * rowUs) << us;  // a row and the 29-clock offset
    }
}

}  // namespace
}  // namespace orq::ownframe::test::long_hold
