// The long exposures whose gate (FPGA register 11 bit 0) the host holds, run on the test thread
// under its own test clock, so exposures of minutes take no time: per family and just above each of
// its long-exposure thresholds, the span from the gate's opening to its closing, as the simulated
// camera recorded the two writes, is the exposure, or on ORQK11 from about 15 s the span of the
// camera's own steps (within 2 % of it). Under a clock whose sleeps overrun (a busy host)
// the span still ends by the clock instead of drifting with the count of steps: for ORQK11, whose
// settle sleeps what is left of the exposure in steps of at most 50 ms, within that last step's
// overrun; for the other designs within 2 % or 40 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/CameraTable.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/direct/DirectK11.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/CaptureTestSupport.h"
#include "tests/unit/LongExposureHold.h"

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
    // The design keeps its own count where the gate it holds is within 2 % (ORQK52).
    bool ownCount = false;
};
void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.className; }

class LongExposureClock : public ::testing::TestWithParam<ClockCase> {};

// The last pause before a sequence closes the gate (0: none).
uint32_t LastPauseMs(capture::Sequence steps) {
    uint32_t last = 0;
    for (const capture::Step &s : steps) {
        if (capture::MovesGate(s, false)) break;
        if (s.op == capture::Step::Sleep) last = s.arg;
    }
    return last;
}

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
        // ORQK11 keeps its own steps where the gate they hold is within 2 % of the exposure (from
        // about 15 s: 100 ms steps past it and the settle); whole steps then, which a busy host
        // stretches by up to two of its steps.
        const bool ownSteps = k11 && direct::K11KeepsItsSteps(static_cast<uint64_t>(p.expUs), 0.0);
        if (ownSteps) {
            const long planned = static_cast<long>(direct::K11GateSpanMs(static_cast<uint64_t>(p.expUs)));
            EXPECT_LE(planned - ms, std::lround(0.02 * ms));
            if (p.stretch == 1.0) {
                EXPECT_EQ(span, planned);
            } else {
                EXPECT_GE(span, planned - 100);
                EXPECT_LE(span, planned + 2 * static_cast<long>(std::ceil(100 * p.stretch)) + 10);
            }
        } else if (c.ownCount && design &&
                   capture::OwnWaitHoldsExposure(design->longExposure, static_cast<uint64_t>(p.expUs), 0.0)) {
            // The design's own count where the gate it holds is within 2 % (ORQK52: the exposure
            // rounded to 200 ms), ended by the clock.
            const long counted = static_cast<long>(capture::CountedGateMs(design->longExposure, static_cast<uint64_t>(ms)));
            EXPECT_LE(std::labs(counted - ms), std::lround(0.02 * ms));
            EXPECT_GE(span, counted);
            EXPECT_LE(span, counted + (p.stretch == 1.0 ? 0 : std::max(ms / 50, 40L)));
        } else if (const std::optional<int64_t> holdUs = LongExposureHoldUs(c.className, p.expUs)) {
            // The family's own span (ORQK29/30/31: the timed wait one step past its target),
            // ended by the clock from the gate's opening: a busy host leaves only the overrun
            // of the close's last pause, where steps counted to the target would hold the gate
            // a step longer for every step's worth of overrun they gathered.
            const long hold = static_cast<long>(*holdUs / 1000);
            if (p.stretch == 1.0) {
                EXPECT_EQ(span, hold);
            } else {
                EXPECT_GE(span, hold);
                EXPECT_LE(span, hold + static_cast<long>(std::ceil(LastPauseMs(design->longExposure.close) * (p.stretch - 1.0))) + 1);
            }
        } else if (p.stretch == 1.0) {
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
        // 800 ms below 200 s, 1000 ms from 200 s. Below about 15 s the gate is held for the
        // exposure, the settle inside it; from there the camera's own steps (a 60 s video frame:
        // about 600 steps of 100 ms, then 400 ms). Every class under overrunning sleeps too, at
        // each length of settle among them.
        ClockCase{"CCameraK11MC",
                  nullptr,
                  {{4001000}, {6000000}, {29999000}, {30001000}, {300000000}, {5000000, 1.15}}},
        ClockCase{"CCameraK11MM_Pro",
                  nullptr,
                  {{4001000}, {99999000}, {100001000}, {199999000}, {200001000}, {2000000000}, {150000000, 1.15}}},
        ClockCase{"CCameraK11MM_Mini", nullptr, {{4001000}, {14000000}, {15000000}, {20000000}, {20000000, 1.15}}},
        ClockCase{"CCameraK11MC_C", nullptr, {{60000000, 1.15}, {250000000, 1.15}}},
        ClockCase{"CCameraK11MC_Pro", nullptr, {{4001000}, {12000000, 1.15}, {240000000, 1.15}}},
        ClockCase{"CCameraK11MM", nullptr, {{4001000}, {45000000, 1.15}}},
        ClockCase{"CCameraK11MM_C", nullptr, {{4001000}, {8000000, 1.15}, {120000000, 1.15}}},
        // ORQK52: long from 2 s, 150 ms before the wait's 200 ms steps and 50 ms after them; the
        // count rounds to 200 ms (kept at 2.0, 2.04, 3, 4 and 20 s, held at 2.1 and 2.5 s).
        ClockCase{"CCameraK52MM",
                  "ORQK52",
                  {{2001000}, {2040000}, {2100000}, {2500000}, {3000000}, {4000000}, {20000000, 1.1}},
                  true},
        // ORQK29, ORQK30, ORQK31: long from 1 s; 150 ms of pauses in the open, up to a second a
        // sleep of ms - 400, beyond it a timed wait to ms - 400 in 10 ms steps that lasts one
        // step more, 250 ms of pauses in the close (1020 ms held 1030 ms).
        ClockCase{"CCameraK29MM", "ORQK29", {{1000000}, {1020905}, {1020905, 1.1}, {5000000, 1.1}}},
        ClockCase{"CCameraK30MM_Pro", "ORQK30", {{1020905}, {2500000, 1.1}}},
        ClockCase{"CCameraK31MM_Pro", "ORQK31", {{1001000}, {1020905, 1.1}}},
        // ORQK27 and ORQK32: long from 1 s, 1 ms steps, 30 ms of pauses in the close.
        ClockCase{"CCameraK27MM_Pro", "ORQK27", {{1001000}, {1200000}, {2500000}, {20000000, 1.1}}},
        ClockCase{"CCameraK32MM_Pro", "ORQK32", {{1001000}, {1200000}, {2500000}, {20000000, 1.1}}},
        // The timed designs (pre-stops of 200 and 225 ms) and the timed colour 12-bit ones: long
        // from 1 s, slept whole up to 1 s and in 10 ms steps beyond, 200 ms of pauses in the close.
        // The colour 12-bit ones keep those steps (within 2 % above a second), ending by the clock.
        ClockCase{"CCameraK41MM_DDR", "ORQK41", {{1000000}, {1001000}, {1100000}, {2500000}, {20000000, 1.1}}},
        ClockCase{"CCameraK39MC", "ORQK39", {{1000000}, {1200000}}},
        ClockCase{"CCameraK24MC_Pro", "ORQK24", {{1000000}, {1150000}, {2500000}, {25000000, 1.1}}},
        ClockCase{"CCameraK36MC_Pro", "ORQK36", {{1000000}, {1200000}, {3000000, 1.1}}},
        // The stepped colour 12-bit ones: 100 ms steps past the exposure and 200 ms, held below
        // 15 s, their own from there, ending by the clock.
        ClockCase{"CCameraK26MC", "ORQK26", {{1001000}, {2500000}, {25000000, 1.1}}},
        ClockCase{"CCameraK34MC", "ORQK34", {{1200000}, {15000000, 1.1}}},
        // The direct loop: 200 ms steps, the rest left out, or the exposure where that is more than
        // 2 %.
        ClockCase{"CCameraK18MC", "ORQK14, ORQK18", {{1000000}, {1300000}, {5100000}, {20000000, 1.1}}}),
    [](const auto &info) { return std::string(info.param.className).substr(7); });

// ---- The design's own wait where it holds the exposure, the held or clipped wait elsewhere -------

// The simulated camera's record of the register writes of one long exposure of expUs on a 320 x 240
// region, timed by the design on the test thread under its own clock, so every time is exact.
std::vector<sim::RegisterWrite> LongExposureWrites(ApiCameraRig &rig, const capture::CaptureDesign &design,
                                                   int32_t expUs) {
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    EXPECT_NE(cam, nullptr);
    if (!cam || !rig.Raw8Region(320, 240, expUs) || !cam->bLongExpMode) {
        ADD_FAILURE() << "not in long-exposure mode at " << expUs << " us";
        return {};
    }
    std::atomic<bool> running{true};
    capture::CaptureContext ctx(*cam, running, design);
    rig.sim->ClearWriteTrace();
    {
        platform::ThreadTestClock clock(100000);
        const TestPolicy policy(design);
        policy.RunLongExposure(ctx, static_cast<uint64_t>(expUs), design.longExposure.firstWaitMs);
    }
    return rig.sim->WriteTrace();
}

// An exposure and the span the gate is held for on the simulated camera's record.
struct OwnPoint {
    int32_t expUs;
    long gateMs;
};
struct OwnCase {
    const char *className, *design;
    std::vector<OwnPoint> points;
};
void PrintTo(const OwnCase &c, std::ostream *os) { *os << c.className; }

class OwnWaitOrHeld : public ::testing::TestWithParam<OwnCase> {};

// At each exposure the gate is held for the design's own span where that is within 2 % of the
// exposure, and for the exposure elsewhere; the holds the judges of a held frame accept
// (LongExposureHold.h) are those spans.
TEST_P(OwnWaitOrHeld, AtEachExposure) {
    const OwnCase &c = GetParam();
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const capture::CaptureDesign *design = DesignNamed(c.design);
    ASSERT_NE(design, nullptr) << c.design;
    for (const OwnPoint &p : c.points) {
        SCOPED_TRACE(std::to_string(p.expUs) + " us");
        EXPECT_EQ(GateSpanMs(LongExposureWrites(rig, *design, p.expUs)), p.gateMs);
        const std::optional<int64_t> hold = LongExposureHoldUs(c.className, p.expUs);
        if (p.gateMs == p.expUs / 1000 && !hold) continue;
        EXPECT_EQ(hold, std::optional<int64_t>{p.gateMs * 1000});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnWaitOrHeld,
    ::testing::Values(
        // Timed colour 12-bit: up to a second a sleep of ms - 200 (ORQK24, ORQK25) or ms - 225
        // (ORQK35, ORQK36), beyond it 10 ms steps to ms - 225 and the step begun at or past it,
        // then 200 ms. Its own everywhere above a second (6 to 15 ms short: 1.005 s the most,
        // 1.5 %); at one second ORQK36's 975 ms is 2.5 % short and held.
        OwnCase{"CCameraK24MC_Pro", "ORQK24",
                {{1000000, 1000}, {1001000, 990}, {1005000, 990}, {1006000, 1000}, {25000000, 24990}}},
        OwnCase{"CCameraK36MC_Pro", "ORQK36", {{1000000, 1000}, {1001000, 990}, {1250000, 1240}}},
        // Stepped colour 12-bit: up to a second ms - 200, beyond it 100 ms steps to ms and the step
        // begun at or past it, then 200 ms: 300 to 400 ms long. Held up to 15 s; its own from there
        // on whole 100 ms (15 s: 15.3 s, 2.0 %), and everywhere from about 19.95 s.
        OwnCase{"CCameraK26MC", "ORQK26",
                {{1000000, 1000},
                 {1200000, 1200},
                 {14900000, 14900},
                 {15000000, 15300},
                 {15050000, 15050},
                 {19901000, 19901},
                 {19950000, 20300},
                 {25000000, 25300}}},
        OwnCase{"CCameraK34MC", "ORQK34", {{2500000, 2500}, {15000000, 15300}, {18100000, 18400}}},
        // Direct loop: up to a second a sleep of ms, beyond it ms / 200 steps of 200 ms: the
        // rest below 200 ms left out. Held (the last step clipped to the exposure) where that is
        // more than 2 %, its own elsewhere (5.1 s made 5 s, 1.96 %; from about 10 s everywhere).
        OwnCase{"CCameraK18MC", "ORQK14, ORQK18",
                {{1000000, 1000},
                 {1300000, 1300},
                 {2000000, 2000},
                 {2550000, 2550},
                 {5100000, 5000},
                 {5150000, 5150},
                 {9199000, 9199},
                 {9999000, 9800}}}),
    [](const auto &info) { return std::string(info.param.className).substr(7); });

// A design's own count, its worked values: the span its gate holds for an exposure (µs), and
// whether the count is kept there (the span within 2 % of the exposure) or the gate held for it.
struct CountCase {
    uint64_t expUs, gateMs;
    bool kept;
};
void ExpectCounts(std::initializer_list<CountCase> cases, const std::function<uint64_t(uint64_t)> &gateMs,
                  const std::function<bool(uint64_t)> &kept) {
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.expUs);
        EXPECT_EQ(gateMs(c.expUs), c.gateMs);
        EXPECT_EQ(kept(c.expUs), c.kept);
    }
}

// ORQK11 on new firmware: the step that finds the exposure passed, then the settle. 1 s: 800 ms
// (the 200 ms pre-stop); 12 s: 12300 (2.5 %); 15 s: 15300 (2.0 %); 30 s: 30500; a 60 s video
// frame: 600 steps and 400 ms, 60500; 200 s: 201100.
TEST(OwnCounts, K11WorkedValues) {
    ExpectCounts({{1000000, 800, false},
                  {12000000, 12300, false},
                  {15000000, 15300, true},
                  {30000000, 30500, true},
                  {60000000, 60500, true},
                  {200000000, 201100, true}},
                 &direct::K11GateSpanMs, [](uint64_t us) { return direct::K11KeepsItsSteps(us, 50.0); });
}

// ORQK52: 150 ms, (ms + 100) / 200 - 1 steps of 200 ms, 50 ms: the exposure rounded to 200 ms (a
// 2 s snap: 9 steps, 2000 ms).
TEST(OwnCounts, K52WorkedValues) {
    const capture::CaptureDesign *d = DesignNamed("ORQK52");
    ASSERT_NE(d, nullptr);
    const capture::LongExposureDesign &le = d->longExposure;
    ExpectCounts({{2000000, 2000, true},
                  {2040000, 2000, true},
                  {2100000, 2200, false},
                  {4900000, 5000, false},
                  {5000000, 5000, true},
                  {5100000, 5200, true}},
                 [&](uint64_t us) { return capture::CountedGateMs(le, us / 1000); },
                 [&](uint64_t us) { return capture::OwnWaitHoldsExposure(le, us, 10.0); });
}

// ---- The register actions of a held wait near its threshold ---------------------------------------

// A register write the sequence makes: in a space, a register whose masked bits read value.
struct WriteOf {
    const char *what;
    sim::RegisterSpace space;
    uint16_t reg, mask, value;
};
constexpr WriteOf kLowPowerOn{"sensor 0x43E := 1 (low power on)", sim::RegisterSpace::Sensor8, 0x43E, 0xFF, 1};
constexpr WriteOf kLowPowerOff{"sensor 0x43E := 3 (low power off)", sim::RegisterSpace::Sensor8, 0x43E, 0xFF, 3};
constexpr WriteOf kHold1EE5{"sensor 0x1EE := 5", sim::RegisterSpace::Sensor8, 0x1EE, 0xFF, 5};
constexpr WriteOf kHold1EE1{"sensor 0x1EE := 1", sim::RegisterSpace::Sensor8, 0x1EE, 0xFF, 1};
constexpr WriteOf kHold19E5{"sensor 0x19E := 5", sim::RegisterSpace::Sensor8, 0x19E, 0xFF, 5};
constexpr WriteOf kBit11_4On{"FPGA 11 bit 4 set", sim::RegisterSpace::Fpga, 11, 0x10, 0x10};
constexpr WriteOf kBit11_4Off{"FPGA 11 bit 4 clear", sim::RegisterSpace::Fpga, 11, 0x10, 0};
constexpr WriteOf kBit25On{"FPGA 25 bit 0 set", sim::RegisterSpace::Fpga, 25, 0x01, 1};
constexpr WriteOf kBit25Off{"FPGA 25 bit 0 clear", sim::RegisterSpace::Fpga, 25, 0x01, 0};

// The first such write after the gate opened and at its fall at the latest, at atMs from the
// opening (-1: none).
struct ActionAt {
    WriteOf write;
    long atMs;
};
struct MarkCase {
    const char *name, *className, *design;
    int32_t expUs;
    std::vector<ActionAt> actions;
    long gateMs = 0;  // the gate's span where the design's own wait stands; 0: held for the exposure
};
void PrintTo(const MarkCase &c, std::ostream *os) { *os << c.name; }

class HeldWaitActions : public ::testing::TestWithParam<MarkCase> {};

// The gate is held for the exposure, and the sequence's register actions come at their times where
// they fit in it; one that cannot is left out rather than made a moment before the close undoes it.
// Where the design's own wait stands, its actions come at its own steps.
TEST_P(HeldWaitActions, ComeAtTheirTimesOrNotAtAll) {
    const MarkCase &c = GetParam();
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    const capture::CaptureDesign *design = DesignNamed(c.design);
    ASSERT_NE(design, nullptr) << c.design;
    const std::vector<sim::RegisterWrite> trace = LongExposureWrites(rig, *design, c.expUs);
    EXPECT_EQ(GateSpanMs(trace), c.gateMs ? c.gateMs : c.expUs / 1000);
    const auto gate = [](const sim::RegisterWrite &w, bool on) {
        return w.space == sim::RegisterSpace::Fpga && w.reg == 11 && ((w.value & 1) != 0) == on;
    };
    const auto open = std::find_if(trace.begin(), trace.end(), [&](const auto &w) { return gate(w, true); });
    ASSERT_NE(open, trace.end());
    const auto fall = std::find_if(open, trace.end(), [&](const auto &w) { return gate(w, false); });
    ASSERT_NE(fall, trace.end());
    for (const ActionAt &a : c.actions) {
        SCOPED_TRACE(a.write.what);
        long at = -1;
        for (auto w = std::next(open); w <= fall; ++w) {
            if (w->space != a.write.space || w->reg != a.write.reg || (w->value & a.write.mask) != a.write.value) continue;
            at = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(w->time - open->time).count());
            break;
        }
        EXPECT_EQ(at, a.atMs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldWaitActions,
    ::testing::Values(
        // ORQK27: the low-power list, 11 bit 4 and 25 bit 0 come more than 970, 980 and 990 ms
        // into every long exposure; in the last 30 ms, where the close's pauses would have begun,
        // the pauses give way and the gate still falls at the exposure's end.
        MarkCase{"K27At1000ms", "CCameraK27MM_Pro", "ORQK27", 1000000,
                 {{kLowPowerOn, 971}, {kBit11_4On, 981}, {kBit25On, 991}, {kBit25Off, 1000}, {kLowPowerOff, 1000},
                  {kBit11_4Off, 1000}}},
        MarkCase{"K27At1010ms", "CCameraK27MM_Pro", "ORQK27", 1010000,
                 {{kLowPowerOn, 971}, {kBit11_4On, 981}, {kBit25On, 991}, {kBit25Off, 1000}, {kLowPowerOff, 1000},
                  {kBit11_4Off, 1010}}},
        MarkCase{"K27At1020ms", "CCameraK27MM_Pro", "ORQK27", 1020000,
                 {{kLowPowerOn, 971}, {kBit11_4On, 981}, {kBit25On, 991}, {kBit25Off, 1000}, {kLowPowerOff, 1000},
                  {kBit11_4Off, 1020}}},
        // From 1039 ms on the close has its whole 10 and 20 ms again.
        MarkCase{"K27At1045ms", "CCameraK27MM_Pro", "ORQK27", 1045000,
                 {{kLowPowerOn, 971}, {kBit11_4On, 981}, {kBit25On, 991}, {kBit25Off, 1015}, {kLowPowerOff, 1025},
                  {kBit11_4Off, 1045}}},
        // ORQK51: the wait ends 801 ms in, so the mark of step 8 (800 ms) would stand 1 ms: it is
        // left out with that of step 10; the hold comes at step 6.
        MarkCase{"K51At1001ms", "CCameraK51MM_Pro", "ORQK51", 1001000,
                 {{kHold1EE5, 600}, {kBit25On, -1}, {kBit11_4On, -1}, {kBit25Off, 801}, {kHold1EE1, 901}}},
        MarkCase{"K51At1101ms", "CCameraK51MM_Pro", "ORQK51", 1101000,
                 {{kHold1EE5, 600}, {kBit25On, 800}, {kBit11_4On, -1}, {kBit25Off, 901}, {kHold1EE1, 1001}}},
        // At 1300 ms the family's own wait (100 ms steps to 900 ms) begins no step 10; at 1350 ms
        // it does, and the held wait follows it with a whole step.
        MarkCase{"K51At1300ms", "CCameraK51MM_Pro", "ORQK51", 1300000,
                 {{kHold1EE5, 600}, {kBit25On, 800}, {kBit11_4On, -1}, {kBit25Off, 1100}, {kHold1EE1, 1200}}},
        MarkCase{"K51At1350ms", "CCameraK51MM_Pro", "ORQK51", 1350000,
                 {{kHold1EE5, 600}, {kBit25On, 800}, {kBit11_4On, 1000}, {kBit25Off, 1150}, {kHold1EE1, 1250}}},
        // The timed design keeps its own wait's marks: to the exposure less the 225 ms pre-stop,
        // in 10 ms steps, so at 1001 ms no step 80 (register 11 bit 4) begins; at 1100 ms it does.
        MarkCase{"K41At1001ms", "CCameraK41MM_DDR", "ORQK41", 1001000,
                 {{kBit25On, 600}, {kBit11_4On, -1}, {kBit25Off, 801}, {kBit11_4Off, 1001}}},
        MarkCase{"K41At1100ms", "CCameraK41MM_DDR", "ORQK41", 1100000,
                 {{kBit25On, 600}, {kBit11_4On, 800}, {kBit25Off, 900}, {kBit11_4Off, 1100}}},
        // The timed colour 12-bit cameras keep their own wait, within 2 % of the exposure: at
        // 1010 ms it steps to 785 ms and ends with the step begun at 790 ms, so no step 80 begins
        // and register 11 bit 4 is never set; at 1100 ms it is, 800 ms in, and the wait ends with
        // the step begun at 880 ms. The close's 200 ms follow.
        MarkCase{"K24At1010ms", "CCameraK24MC_Pro", "ORQK24", 1010000,
                 {{kBit25On, 600}, {kBit11_4On, -1}, {kBit25Off, 800}, {kBit11_4Off, 1000}}, 1000},
        MarkCase{"K24At1100ms", "CCameraK24MC_Pro", "ORQK24", 1100000,
                 {{kBit25On, 600}, {kBit11_4On, 800}, {kBit25Off, 890}, {kBit11_4Off, 1090}}, 1090},
        // The stepped ORQK34 holds the gate for 1.2 s (its own 100 ms steps to the exposure and
        // close would hold it 1.5 s): its marks at steps 6 and 8, the close's 200 ms before the
        // fall. From 15 s its own wait stands: the wait ends with the step begun at 15 s.
        MarkCase{"K34At1200ms", "CCameraK34MC", "ORQK34", 1200000,
                 {{kBit25On, 600}, {kBit11_4On, 800}, {kBit25Off, 1000}, {kBit11_4Off, 1200}}},
        MarkCase{"K34At15s", "CCameraK34MC", "ORQK34", 15000000,
                 {{kBit25On, 600}, {kBit11_4On, 800}, {kBit25Off, 15100}, {kBit11_4Off, 15300}}, 15300},
        // ORQK53 the same, with its hold in 0x19E.
        MarkCase{"K53At1001ms", "CCameraK53MM_Pro", "ORQK53", 1001000,
                 {{kHold19E5, 600}, {kBit25On, -1}, {kBit11_4On, -1}, {kBit25Off, 801}}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orq::test::long_exposure_clock
