// A stop during a snap, one camera class per capture design, through the exported functions on
// simulated cameras.
//
// A stop that cuts a long exposure's wait short leaves a frame exposed for part of the time asked
// for: on every design the snap ends as failed and no frame is handed out, not by the snap read
// and not by the ring. A short snap stopped ends as a snap stopped before or after its frame
// does: failed with no frame, or with its whole frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

struct StopCase {
    const char *className;
    int32_t exposureUs = 3000000;
    const char *begun = "Begin long exp";  // a log line that shows the exposure has begun
    uint8_t begunRequest = 0;              // or, when set, a vendor request that does
};

std::ostream &operator<<(std::ostream &os, const StopCase &c) { return os << c.className; }

class StopDuringLongExposure : public ::testing::TestWithParam<StopCase> {};

// A small frame where the class allows it, at this exposure: a buffer for the region it took.
std::vector<uint8_t> SmallRegion(ApiCameraRig &rig, int32_t exposureUs) {
    ORQSetROIFormat(rig.id, 320, 240, 1, RAW8);
    int32_t width = 0, height = 0, bin = 0;
    int32_t type = RAW8;
    EXPECT_EQ(ORQGetROIFormat(rig.id, &width, &height, &bin, &type), Success);
    EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, exposureUs, 0), Success);
    return std::vector<uint8_t>(static_cast<size_t>(width) * height * 2);
}

// Whether the case's long exposure has begun, by its log line or its vendor request.
bool Begun(const StopCase &c, const LogCapture &log, ApiCameraRig &rig) {
    if (!c.begunRequest) return log.Contains(c.begun);
    for (const auto &r : rig.sim->RequestLog())
        if (r.request == c.begunRequest) return true;
    return false;
}

// A new exposure during a long snap's wait cuts that wait short as a stop does: the frame that
// follows has neither the exposure the snap began with nor the new one, and a snap has no next
// exposure to take the new value. Either way the snap ends failed, with no frame.
TEST_P(StopDuringLongExposure, FailsTheSnapWithNoFrame) {
    const StopCase &c = GetParam();
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "exposure change");
        LogCapture log;
        ApiCameraRig rig(c.className);
        ASSERT_TRUE(rig.opened);
        std::vector<uint8_t> image = SmallRegion(rig, c.exposureUs);
        rig.sim->ClearRequestLog();

        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        // Cut the exposure once it is under way, long before it would end; a new exposure is still
        // a long one, two thirds of the first.
        ASSERT_TRUE(WaitUntil([&] { return Begun(c, log, rig); }, 20000, 5));
        if (stop)
            ASSERT_EQ(ORQStopExposure(rig.id), Success);
        else
            ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, c.exposureUs / 3 * 2, 0), Success);

        EXPECT_EQ(rig.WaitSnap(20000), EXP_FAILED);
        EXPECT_NE(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        // Nothing of the cut exposure reaches the ring either.
        EXPECT_NE(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 100), Success);
        EXPECT_FALSE(log.Contains("Get one Frame")) << "a long frame was read after the cut";
        // Every text of the design fitted the values the engine gave it.
        EXPECT_FALSE(log.Contains("does not fit"));
    }
}

// A short snap stopped once its frame's reads wait: the stop either came before the frame (failed,
// nothing to read) or the frame was taken whole (success, and the frame reads).
TEST_P(StopDuringLongExposure, AShortSnapStoppedEndsWithItsWholeFrameOrFails) {
    ApiCameraRig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    std::vector<uint8_t> image = SmallRegion(rig, 200000);

    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    WaitUntil([&] { return rig.sim->ReadyForFrame() || rig.ExpStatus() != EXP_WORKING; }, 5000, 1);
    ASSERT_EQ(ORQStopExposure(rig.id), Success);

    const int32_t status = rig.WaitSnap(20000);
    const ORQErrorCode read = ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size()));
    ASSERT_TRUE(status == EXP_SUCCESS || status == EXP_FAILED) << status;
    EXPECT_EQ(read == Success, status == EXP_SUCCESS) << "status " << status << ", read " << read;
}

// One class per design, and the classes whose stopped long snaps were once handed out.
INSTANTIATE_TEST_SUITE_P(
    Designs, StopDuringLongExposure,
    ::testing::Values(StopCase{"CCameraK40MC"},                // timed long exposure
                      StopCase{"CCameraK40MC_Pro"},            // timed long exposure, DDR variant
                      StopCase{"CCameraK24MC"},                // colour 12-bit, timed
                      StopCase{"CCameraK24MC_Pro"},            // colour 12-bit, timed
                      StopCase{"CCameraK26MC"},                // colour 12-bit, stepped
                      StopCase{"CCameraK26MC_Pro"},            // colour 12-bit, stepped
                      StopCase{"CCameraK34MC"},                // colour 12-bit
                      StopCase{"CCameraK35MC"},                // colour 12-bit
                      StopCase{"CCameraK38MC"},                // exposure sync
                      StopCase{"CCameraK51MM_Pro"},            // exposure sync
                      StopCase{"CCameraK53MM_Pro"},            // exposure sync
                      StopCase{"CCameraK27MM_Pro"},            // exposure sync, snap flag
                      StopCase{"CCameraK22MM"},                // trigger design
                      StopCase{"CCameraK33MM"},                // trigger design
                      StopCase{"CCameraK52MM"},                // trigger design, own loop
                      StopCase{"CCameraK29MM"},                // frame reload
                      StopCase{"CCameraK19MC"},                // frame reload
                      StopCase{"CCameraK23MC"},                // frame reload
                      StopCase{"CCameraK05MC"},                // cooled series
                      StopCase{"CCameraK06MC_Pro"},            // cooled series
                      StopCase{"CCameraK08MC_Pro"},            // cooled series
                      StopCase{"CCameraK12MM"},                // cooled series
                      StopCase{"CCameraK12MM_Pro"},            // cooled series
                      StopCase{"CCameraK13MM"},                // cooled series
                      StopCase{"CCameraK13MM_Pro"},            // cooled series
                      StopCase{"CCameraK48MM", 20000000, "wait:"},      // cooled series
                      StopCase{"CCameraK48MM_Pro", 20000000, "wait:"},  // cooled series
                      StopCase{"CCameraK14MC"},                // direct capture
                      StopCase{"CCameraK17MC"},                // direct capture
                      StopCase{"CCameraK11MC", 6000000},       // direct capture, reload
                      StopCase{"CCameraK01MC"},                // first USB 2
                      StopCase{"CCameraK07MC", 6000000},       // firmware-era USB 2
                      StopCase{"CCameraK03MC", 20000000},      // firmware-era USB 2
                      StopCase{"CCameraK09MM", 3000000, "", 0xAE},  // firmware-era USB 2
                      StopCase{"CCameraK07MC_S", 6000000},     // ORQK07 on FX3
                      StopCase{"CCameraK15MM_Mini"}),          // ORQK15
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.className); });

// A stop right after the exposure was lowered below the long-exposure threshold during a long pass
// of video. Designs whose capture thread ends the mode after the pass's frame must end it at such
// a stop too: the next short snap then runs no long-exposure pass, and its frame is exposed for
// the new exposure, not for the length of a long pass's handshake (a saturated frame).
class StopAfterLowering : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopAfterLowering, LeavesLongExposureModeForTheNextSnap) {
    constexpr int32_t kSnapUs = 20000;
    const StopCase &c = GetParam();
    LogCapture log;
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    auto recorder = std::make_shared<ExposureRecorder>();
    rig.sim->SetPixelGenerator(recorder);
    std::vector<uint8_t> image = SmallRegion(rig, c.exposureUs);
    rig.sim->ClearRequestLog();

    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(WaitUntil([&] { return Begun(c, log, rig); }, 20000, 5));
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kSnapUs, 0), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);

    log.Clear();
    rig.sim->ClearRequestLog();
    const uint32_t before = rig.sim->FrameCounter();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_FALSE(Begun(c, log, rig)) << "the snap ran a long-exposure pass";
    const std::vector<uint32_t> longer = recorder->Frames(5.0 * kSnapUs, true, before);
    EXPECT_TRUE(longer.empty()) << "frame " << longer.front() << " exposed " << recorder->ExposureOf(longer.front())
                                << " us";
    EXPECT_FALSE(recorder->Frames(5.0 * kSnapUs, false, before).empty()) << "no short frame was made";
}

// The designs whose capture thread ends long-exposure mode itself, and two whose exposure setting
// ends it.
INSTANTIATE_TEST_SUITE_P(Designs, StopAfterLowering,
                         ::testing::Values(StopCase{"CCameraK13MM", 2000000}, StopCase{"CCameraK13MM_Pro", 2000000},
                                           StopCase{"CCameraK07MC", 6000000}, StopCase{"CCameraK07MC_S", 6000000},
                                           StopCase{"CCameraK03MC", 20000000},
                                           StopCase{"CCameraK09MM", 3000000, "", 0xAE},
                                           StopCase{"CCameraK15MM_Mini"}, StopCase{"CCameraK01MC"},
                                           StopCase{"CCameraK24MC"}, StopCase{"CCameraK19MC"}),
                         [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::test
