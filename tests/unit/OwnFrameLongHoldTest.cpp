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
#include <optional>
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

TEST_P(LongHold, SpansTheExposureBetweenTheModeRequestsAtEveryThreshold) {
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
                const double spanUs = HeldSpanUs(rig, uint64_t{ms} * 1000, &host);
                ASSERT_GE(spanUs, 0.0) << "no mode request";
                const uint32_t spanMs = static_cast<uint32_t>(spanUs / 1000);
                EXPECT_GE(spanMs, ms);
                EXPECT_LE(spanMs, ms + host.lateMs);
            }
        }
    }
}

// An exposure of a few tens of ms in long-exposure mode (the mode stays until the capture thread
// leaves it after its next long exposure): held on the real clock, the span between the requests
// takes its part below a whole ms too, which a hold of whole ms cuts (27.9 ms held as 27 ms). The
// first class of each family: the others share its timing.
TEST_P(LongHold, HoldsAShortExposureToTheMicrosecond) {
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
