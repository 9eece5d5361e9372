// The ORQK07 cameras (USB 2 and FX3 builds) in long-exposure mode, through the exported functions
// on simulated cameras: a change that sets the clock, line length or exposure rows up again (region,
// bandwidth, high speed, overclock, a new initialisation) while the mode holds keeps the sensor
// parked at its slow clock. The next long snap is then exposed as long as reported, and once the
// capture thread has left the mode, the rows it writes at the slow clock's pace are exposed at that
// clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/models/ownframe/K07Sensor.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test {
namespace {

struct ParkedChange {
    const char *cls;
    const char *change;
    // Stored while in the mode, before the change: a short exposure, whose clock and rows the
    // change would otherwise program, or a long one, which a new initialisation programs afresh.
    int32_t storedUs;
    uint16_t parkedRows;
    void (*apply)(int32_t id);
};
constexpr uint16_t kUsb2Parked = 0x2FFF, kFx3Parked = 0x1FFF;
const ParkedChange kParkedChanges[] = {
    {"CCameraK07MC", "region", 64, kUsb2Parked, [](int32_t id) { ORQSetROIFormat(id, 128, 64, 1, RAW16); }},
    {"CCameraK07MC", "bandwidth", 64, kUsb2Parked, [](int32_t id) { ORQSetControlValue(id, BandWidth, 60, 0); }},
    {"CCameraK07MC", "high speed", 64, kUsb2Parked, [](int32_t id) { ORQSetControlValue(id, HighSpeedMode, 1, 0); }},
    {"CCameraK07MM", "region", 64, kUsb2Parked, [](int32_t id) { ORQSetROIFormat(id, 128, 64, 2, RAW8); }},
    {"CCameraK07MM", "initialisation", 5000000, kUsb2Parked, [](int32_t id) { ORQInitCamera(id); }},
    {"CCameraK07MC_S", "high speed", 64, kFx3Parked, [](int32_t id) { ORQSetControlValue(id, HighSpeedMode, 1, 0); }},
    {"CCameraK07MC_S", "overclock", 64, kFx3Parked, [](int32_t id) { ORQSetControlValue(id, OverCLK, 20, 0); }},
    {"CCameraK07MM_Mini", "high speed", 64, kFx3Parked, [](int32_t id) { ORQSetControlValue(id, HighSpeedMode, 1, 0); }},
};

TEST(OwnFrameK07LongMode, ChangesInTheModeKeepTheSensorParked) {
    constexpr int32_t kSnapUs = 300000;
    for (const ParkedChange &c : kParkedChanges) {
        SCOPED_TRACE(std::string(c.cls) + ", " + c.change);
        OwnFrameRig rig(c.cls);
        ASSERT_TRUE(rig.opened);
        auto recorder = std::make_shared<orq::test::ExposureRecorder>();
        rig.sim->SetPixelGenerator(recorder);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
        CCameraBase *cam = rig.base;
        ASSERT_NE(cam, nullptr);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000000, 0), Success);
        ASSERT_TRUE(cam->bLongExpMode);
        // Only stored while in the mode.
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, c.storedUs, 0), Success);
        c.apply(rig.id);
        EXPECT_TRUE(cam->bLongExpMode);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), c.parkedRows) << "the sensor left its parked rows";
        EXPECT_EQ(cam->iCMOSClk, k07::kSlowClockMHz);
        int32_t w = 0, h = 0, bin = 0, type = 0;
        ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &bin, &type), Success);
        std::vector<uint8_t> img(static_cast<size_t>(w) * h * (type == RAW16 ? 2 : 1));
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kSnapUs, 0), Success);
        // The long snap: held by the thread, every frame the camera made for it of that length. The
        // second: free-running after the thread left the mode, its rows at the slow clock.
        for (const bool held : {true, false}) {
            SCOPED_TRACE(held ? "snap in long-exposure mode" : "snap after leaving it");
            const uint32_t before = rig.sim->FrameCounter();
            ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
            ASSERT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
            EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
            EXPECT_FALSE(cam->bLongExpMode);
            const std::vector<uint32_t> made = recorder->Frames(0, true, before);
            ASSERT_FALSE(made.empty());
            for (const uint32_t f : made) {
                const double us = recorder->ExposureOf(f);
                // A held exposure may run long on a busy host, never short; the rows of a
                // free-running frame make its exposure exactly.
                EXPECT_GE(us, kSnapUs * 0.98) << "frame " << f;
                if (!held) {
                    EXPECT_LE(us, kSnapUs * 1.02) << "frame " << f;
                }
            }
        }
    }
}

}  // namespace
}  // namespace orq::ownframe::test
