// The long exposures the USB 2 and FX3 own-framing boards time on the host, between the
// controller's mode requests 0xAE (the sensor starts exposing) and 0xAF (it stops): each family's
// timing runs here on the test thread under its own test clock, so a 20 s exposure takes no real
// time, and the span between the two requests in the simulated camera's request log is the
// exposure at every threshold of the family's wait: the one-second single sleep, the parked rows'
// read-out, the long-exposure mode's own limits and well beyond. On a busy host, whose every sleep
// overruns, the span still ends at the exposure: the waits end by the clock, not by a count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sdk/models/ownframe/K07CaptureSteps.h"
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

// The ORQK07 boards park the sensor at these rows; the first chunk waits for their read-out + 200 ms.
constexpr uint16_t kUsb2ParkedRows = 0x2FFF, kFx3ParkedRows = 0x1FFF;
uint32_t K07ReadoutMs(const CCameraBase &cam, uint16_t rows) {
    return static_cast<uint32_t>((int64_t{cam.iPkg} * rows + 26) / std::max<int32_t>(cam.iCMOSClk, 1) / 1000 + 200);
}
uint32_t K03ReadoutMs(const CCameraBase &cam) {
    return static_cast<uint32_t>((int64_t{cam.iPkg} * 0x2FFF + 29) / std::max<int32_t>(cam.iCMOSClk, 1) / 1000);
}

struct Family {
    const char *name;
    std::vector<const char *> classes;
    int32_t longModeUs;  // an exposure in the class's long-exposure mode, set before the rows
    Timer time;
    // The exposures (ms) at and around each threshold of the wait, and a few long ones.
    std::function<std::vector<uint32_t>(const CCameraBase &)> exposures;
};
void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

std::vector<uint32_t> K07Exposures(const CCameraBase &cam, uint16_t rows) {
    const uint32_t w = K07ReadoutMs(cam, rows);
    // The single sleep up to 1 s; the read-out w (below it nothing was slept beyond it); the
    // half-second count's rest (m - w - 200) turning over; the mode from 4 s; long exposures.
    return {1000, 1001, w - 1, w, w + 1, w + 199, w + 200, w + 201, 4001, 4500, 5000, 6000, 11300, 20000};
}

const Family kFamilies[] = {
    {"K07Usb2",
     {"CCameraK07MC", "CCameraK07MM"},
     5000000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) {
         k07::TimeLongExposure(ctx, cam, us, {.parkedRows = kUsb2ParkedRows});
     },
     [](const CCameraBase &cam) { return K07Exposures(cam, kUsb2ParkedRows); }},
    {"K07Fx3",
     {"CCameraK07MC_S", "CCameraK07MC_Mini", "CCameraK07MM_S", "CCameraK07MM_Mini"},
     5000000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) {
         k07::TimeLongExposure(ctx, cam, us, {.parkedRows = kFx3ParkedRows});
     },
     [](const CCameraBase &cam) { return K07Exposures(cam, kFx3ParkedRows); }},
    {"K03",
     {"CCameraK03MC"},
     11300000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) {
         K03TimeLongExposure(ctx, dynamic_cast<K03Camera &>(cam), us);
     },
     [](const CCameraBase &cam) {
         // The single sleep; the read-out w, whose whole half-seconds were deducted; the mode
         // from 0xFFFF rows at the slow clock's line (just above 11.18 s); its end at 60 s.
         const uint32_t w = K03ReadoutMs(cam);
         const uint32_t mode = static_cast<uint32_t>((uint64_t{0xFFFF} * cam.iPkg + 29) / 24 / 1000 + 2);
         return std::vector<uint32_t>{1000, 1001, w - 1, w, w + 1, 2500, mode, 11300, 12400, 20000, 60000};
     }},
    {"K09",
     {"CCameraK09MM"},
     3000000,
     [](capture::CaptureContext &ctx, CCameraBase &cam, uint64_t us) {
         K09TimeLongExposure(ctx, dynamic_cast<K09Camera &>(cam), us);
     },
     [](const CCameraBase &) { return std::vector<uint32_t>{1000, 1001, 1700, 2500, 3300, 20000}; }},
    {"K01K04",
     {"CCameraK01MC", "CCameraK04MC", "CCameraK04MM"},
     3000000,
     [](capture::CaptureContext &ctx, CCameraBase &, uint64_t us) {
         const DesignSequence policy(ctx.design);
         policy.RunLongExposure(ctx, us, 0);
     },
     [](const CCameraBase &) { return std::vector<uint32_t>{1000, 1001, 1700, 2500, 3300, 20000}; }},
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

class LongHold : public ::testing::TestWithParam<Family> {};

TEST_P(LongHold, SpansTheExposureBetweenTheModeRequestsAtEveryThreshold) {
    const Family &f = GetParam();
    const capture::CaptureDesign fallback;
    const capture::CaptureDesign *design = DesignOf(f.name) ? RegisteredDesign(DesignOf(f.name)) : &fallback;
    ASSERT_NE(design, nullptr);
    for (const char *className : f.classes) {
        SCOPED_TRACE(className);
        OwnFrameRig rig(className);
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, f.longModeUs));
        CCameraBase &cam = *rig.base;
        ASSERT_TRUE(cam.bLongExpMode);
        for (const Host &host : kHosts) {
            for (uint32_t ms : f.exposures(cam)) {
                SCOPED_TRACE(std::string(host.name) + " host, " + std::to_string(ms) + " ms");
                rig.ClearTraces();
                const uint64_t us = uint64_t{ms} * 1000;
                cam.lExpTime = us;
                {
                    platform::ThreadTestClock clock(100000, host.stretch, host.extraMs);
                    std::atomic<bool> running{true};
                    capture::CaptureContext ctx(cam, running, *design);
                    f.time(ctx, cam, us);
                }
                const auto [on, off] = rig.ModeWindow();
                ASSERT_NE(on, std::chrono::steady_clock::time_point{});
                ASSERT_NE(off, std::chrono::steady_clock::time_point{});
                EXPECT_GE(MsBetween(on, off), ms);
                EXPECT_LE(MsBetween(on, off), ms + host.lateMs);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, LongHold, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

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
