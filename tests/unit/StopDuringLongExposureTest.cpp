// A stop during a long snap exposure, one camera class per capture design, through the exported
// functions on simulated cameras: the snap ends with the status its design gives a stopped snap,
// and where that is a failure no frame is handed out.
//
// The designs that time the exposure and still wait for the frame's chunks after a stop hand on
// a frame that then arrives complete (the snap succeeds); the designs whose loop goes to its end
// once the running flag is clear during a long exposure fail the snap and read nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ORQCamera.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

enum class Stopped { Delivers, Fails };

struct StopCase {
    const char *className;
    Stopped result;
    int32_t exposureUs = 3000000;
    const char *begun = "Begin long exp";  // a log line that shows the exposure has begun
    uint8_t begunRequest = 0;              // or, when set, a vendor request that does
};

std::ostream &operator<<(std::ostream &os, const StopCase &c) { return os << c.className; }

class StopDuringLongExposure : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringLongExposure, EndsTheSnapAsItsDesignSays) {
    const StopCase &c = GetParam();
    LogCapture log;
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ORQSetROIFormat(rig.id, 320, 240, 1, RAW8);  // a small frame where the class allows it
    int32_t width = 0, height = 0, bin = 0;
    int32_t type = RAW8;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &width, &height, &bin, &type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, c.exposureUs, 0), Success);
    rig.sim->ClearRequestLog();

    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    // Stop once the exposure is under way, long before it would end.
    const auto begun = [&] {
        if (!c.begunRequest) return log.Contains(c.begun);
        for (const auto &r : rig.sim->RequestLog())
            if (r.request == c.begunRequest) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(begun, 20000, 5));
    ASSERT_EQ(ORQStopExposure(rig.id), Success);

    std::vector<uint8_t> image(static_cast<size_t>(width) * height * 2);
    const int32_t status = rig.WaitSnap(20000);
    const ORQErrorCode read = ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size()));
    if (c.result == Stopped::Delivers) {
        EXPECT_EQ(status, EXP_SUCCESS);
        EXPECT_EQ(read, Success);
    } else {
        EXPECT_EQ(status, EXP_FAILED);
        EXPECT_NE(read, Success);
        // Nothing of the stopped exposure reaches the ring either.
        EXPECT_NE(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 100), Success);
    }
    // Every text of the design fitted the values the engine gave it.
    EXPECT_FALSE(log.Contains("does not fit"));
}

// One class per design. Subsystem 2 and the FX3 designs of subsystems 4 to 8 wait for the chunks
// after a stop; subsystems 9 and 10 go to the end of the loop.
INSTANTIATE_TEST_SUITE_P(
    Designs, StopDuringLongExposure,
    ::testing::Values(StopCase{"CCameraK40MC", Stopped::Delivers},           // timed long exposure
                      StopCase{"CCameraK24MC", Stopped::Delivers},           // colour 12-bit, timed
                      StopCase{"CCameraK26MC", Stopped::Delivers},           // colour 12-bit, stepped
                      StopCase{"CCameraK38MC", Stopped::Delivers},           // exposure sync
                      StopCase{"CCameraK53MM_Pro", Stopped::Delivers},       // exposure sync
                      StopCase{"CCameraK22MM", Stopped::Delivers},           // trigger design
                      StopCase{"CCameraK52MM", Stopped::Delivers},           // trigger design
                      StopCase{"CCameraK29MM", Stopped::Delivers},           // frame reload
                      StopCase{"CCameraK19MC", Stopped::Delivers},           // frame reload
                      StopCase{"CCameraK05MC", Stopped::Delivers},           // cooled series
                      StopCase{"CCameraK12MM", Stopped::Delivers},           // cooled series
                      StopCase{"CCameraK13MM", Stopped::Delivers},           // cooled series
                      StopCase{"CCameraK48MM", Stopped::Delivers, 20000000, "wait:"},  // cooled series
                      StopCase{"CCameraK14MC", Stopped::Fails},              // direct capture
                      StopCase{"CCameraK17MC", Stopped::Fails},              // direct capture
                      StopCase{"CCameraK11MC", Stopped::Fails, 6000000},     // direct capture, reload
                      StopCase{"CCameraK01MC", Stopped::Fails},              // first USB 2
                      StopCase{"CCameraK07MC", Stopped::Fails, 6000000},     // firmware-era USB 2
                      StopCase{"CCameraK03MC", Stopped::Fails, 20000000},    // firmware-era USB 2
                      StopCase{"CCameraK09MM", Stopped::Fails, 3000000, "", 0xAE},  // firmware-era USB 2
                      StopCase{"CCameraK07MC_S", Stopped::Fails, 6000000},   // ORQK07 on FX3
                      StopCase{"CCameraK15MM_Mini", Stopped::Fails}),        // ORQK15
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::test
