// Every driver class, through the exported functions on a simulated camera: after a video stop at
// a short exposure a video read answers within its wait. The frames the video left in the ring
// are handed out (or refused) at once, and a read with none left answers Timeout once its own
// wait is over: with no video running no next frame can come, so a family that trusts a frame
// only once the next one has come does not wait for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test::video_read_after_stop {
namespace {

constexpr int kW = 320, kH = 240;
constexpr int32_t kShortExposureUs = 1000;
// The waits of the reads after the stop, and what a read may take beyond its wait (a busy host).
constexpr int32_t kWaitMs = 300;
constexpr uint32_t kMarginMs = 250;
// More reads than any ring holds frames.
constexpr int kMostReads = 64;

std::vector<std::string> Classes() {
    const std::vector<const char *> classes = DriverClasses();
    return {classes.begin(), classes.end()};
}

int64_t MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

class VideoReadAfterStop : public ::testing::TestWithParam<std::string> {};

// Rounds of: video, three reads, a stop; then reads of one wait (kWaitMs, then none) until one
// finds no frame: each answers within its wait and the margin, the last one Timeout.
TEST_P(VideoReadAfterStop, AnswersWithinItsWait) {
    ApiCameraRig rig(ProductIdOfClass(GetParam()), ApiSetup{});
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(kW, kH, kShortExposureUs));
    std::vector<uint8_t> image(static_cast<size_t>(kW) * kH);
    const auto size = static_cast<int32_t>(image.size());
    for (const int32_t waitMs : {kWaitMs, 0}) {
        SCOPED_TRACE("reads of " + std::to_string(waitMs) + " ms after the stop");
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(1000))), Success);
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        const int64_t bound = waitMs + int64_t{Deadline(kMarginMs)};
        int reads = 0;
        for (ORQErrorCode rc = Success; rc == Success; ++reads) {
            ASSERT_LT(reads, kMostReads) << "frames kept coming with no video";
            const auto t0 = std::chrono::steady_clock::now();
            rc = ORQGetVideoData(rig.id, image.data(), size, waitMs);
            const int64_t took = MsSince(t0);
            EXPECT_LE(took, bound) << "read " << reads << " after the stop answered " << rc << " after " << took
                                   << " ms";
            if (rc != Success) {
                EXPECT_EQ(rc, Timeout);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, VideoReadAfterStop, ::testing::ValuesIn(Classes()),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace orq::test::video_read_after_stop
