// A stop or a close always wins, through the exported functions on simulated cameras of every
// design: no wait of a capture thread outlasts a stop, whatever exposure was set before; no thread
// outlives its camera; and a restart that a setting change or an initialisation planned never
// undoes a stop that came in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "support/TestTime.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

constexpr int32_t kLongUs = 3000000;
constexpr int32_t kShortUs = 10000;

// Milliseconds a call takes.
template <class Call>
uint32_t Timed(Call call) {
    const uint32_t start = Now();
    call();
    return Now() - start;
}

// The bound of a stop: one short frame's transfer and the thread's way out, with room for a busy
// machine; the fault it catches waits out seconds of an exposure that was already lowered.
uint32_t StopBoundMs() { return Deadline(1500); }

// Whether no capture runs: a snap starts (video would refuse it) and is stopped again.
::testing::AssertionResult NothingCaptures(int32_t id) {
    const ORQErrorCode rc = ORQStartExposure(id, 0);
    ORQStopExposure(id);
    if (rc == VideoModeActive) return ::testing::AssertionFailure() << "video still runs";
    if (rc != Success) return ::testing::AssertionFailure() << "snap refused: " << rc;
    return ::testing::AssertionSuccess();
}

// Whether the simulated camera hands no frame to the host for a while.
::testing::AssertionResult SendsNothing(ApiCameraRig &rig) {
    const uint64_t before = rig.sim->Stats().framesSent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t sent = rig.sim->Stats().framesSent - before;
    if (sent) return ::testing::AssertionFailure() << sent << " frames sent after the stop";
    return ::testing::AssertionSuccess();
}

class StopWins : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, kLongUs));
        int32_t width = 0, height = 0, bin = 0, type = 0;
        ASSERT_EQ(ORQGetROIFormat(rig.id, &width, &height, &bin, &type), Success);
        image.resize(static_cast<size_t>(width) * height * 2);
    }
    // Video at the long exposure, lowered once the first long frame is under way.
    void LongVideoLowered() {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortUs, 0), Success);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    ApiCameraRig rig{GetParam()};
    std::vector<uint8_t> image;
};

TEST_P(StopWins, AStopAfterALongExposureWasLoweredReturnsAtOnceAndVideoStartsAgain) {
    LongVideoLowered();
    ORQErrorCode rc = OperationFailed;
    EXPECT_LE(Timed([&] { rc = ORQStopVideoCapture(rig.id); }), StopBoundMs());
    EXPECT_EQ(rc, Success);
    // The stop left nothing capturing: the next start starts, and its frames come.
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 2000 + Deadline(3000)), Success);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_TRUE(NothingCaptures(rig.id));
}

// The camera object goes with the close: its thread must have ended before (the sanitizer build
// reports a thread that still ran on the freed object). The stop is timed to the line the close
// logs once the capture threads have ended: what follows frees the frame buffers, which waits for
// nothing, but under the AddressSanitizer (which poisons every freed byte) takes as long as a busy
// machine makes it.
TEST_P(StopWins, ACloseAfterALongExposureWasLoweredReturnsAtOnce) {
    LongVideoLowered();
    LineTimes threadsEnded("<< wait Working thread exit");
    std::chrono::steady_clock::time_point closing;
    {
        LogCapture log(true, [&](const std::string &line) { threadsEnded.See(line); });
        closing = std::chrono::steady_clock::now();
        EXPECT_EQ(ORQCloseCamera(rig.id), Success);
    }
    const auto ended = threadsEnded.Times();
    ASSERT_EQ(ended.size(), 1u) << "the close stopped no capture";
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended.front() - closing).count(), StopBoundMs());
    // Opened again, the camera captures.
    ASSERT_EQ(ORQOpenCamera(rig.id), Success);
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    ASSERT_TRUE(rig.Raw8Region(320, 240, kShortUs));
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
}

// A start hands out no frame from before it: a snap left unread is not the first video frame.
TEST_P(StopWins, AStartHandsOutNoFrameFromBeforeIt) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    // The frames are told apart by their stamp, not by when they come: on a busy machine the
    // first video frame can leave before the new exposure's writes are all in.
    const uint32_t beforeStart = rig.sim->FrameCounter();
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> frame(320 * 240);
    ASSERT_EQ(ORQGetVideoData(rig.id, frame.data(), static_cast<int32_t>(frame.size()), Deadline(3000)), Success);
    EXPECT_TRUE(IsPatternFrameBetween(*rig.sim, rig.colour, rig.bayer, Shot{320, 240, 1, RAW8, false, 0}, frame,
                                      beforeStart + 1, UINT32_MAX));
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// An initialisation during video restarts it and keeps the count of the frames it dropped.
TEST_P(StopWins, AnInitialisationDuringVideoKeepsTheDroppedCount) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortUs, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // Nobody reads: the ring fills and the frames after it are dropped.
    ASSERT_TRUE(WaitUntil([&] { return rig.Dropped() >= 3; }, 10000, 5)) << "no frame dropped";
    const int32_t before = rig.Dropped();
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    EXPECT_GE(rig.Dropped(), before);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(
    Designs, StopWins,
    ::testing::Values("CCameraK40MC", "CCameraK24MC_Pro", "CCameraK26MC", "CCameraK34MC", "CCameraK38MM",
                      "CCameraK51MM_Duo", "CCameraK27MM_Pro", "CCameraK53MM_Pro", "CCameraK22MM", "CCameraK33MM_DDR",
                      "CCameraK49MM", "CCameraK52MM", "CCameraK23MC", "CCameraK29MM", "CCameraK19MC", "CCameraK20MC",
                      "CCameraK21MC", "CCameraK31MM_Mini", "CCameraK37MM_Pro", "CCameraK46MM_Pro", "CCameraK05MC",
                      "CCameraK06MC_Pro", "CCameraK08MC_Pro", "CCameraK12MM", "CCameraK13MM", "CCameraK48MM_Pro",
                      "CCameraK10MC", "CCameraK11MM_Pro", "CCameraK14MC", "CCameraK16MC", "CCameraK17MC", "CCameraK18MC",
                      "CCameraK02MM", "CCameraK15MM_Mini", "CCameraK41MM_DDR", "CCameraK43MC_Pro", "CCameraK01MC",
                      "CCameraK03MC", "CCameraK07MC_S", "CCameraK07MC", "CCameraK09MM"),
    [](const auto &info) { return std::string(info.param); });

// A stop during an exposure that is below the long-exposure threshold of its class (a frame the
// camera sends by itself after the exposure): the stop does not wait for it, and a snap stopped
// before its frame came ends as failed, with no frame.
struct ShortStopCase {
    const char *className;
    int32_t exposureUs;
};
std::ostream &operator<<(std::ostream &os, const ShortStopCase &c) { return os << c.className; }

class StopBelowLongExposure : public ::testing::TestWithParam<ShortStopCase> {};

TEST_P(StopBelowLongExposure, EndsTheSnapAsFailedAtOnce) {
    ApiCameraRig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, GetParam().exposureUs));
    std::vector<uint8_t> image(320 * 240 * 2);

    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(Timed([&] { EXPECT_EQ(ORQStopExposure(rig.id), Success); }), StopBoundMs());
    EXPECT_EQ(rig.WaitSnap(Deadline(2000)), EXP_FAILED);
    EXPECT_NE(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);

    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(Timed([&] { EXPECT_EQ(ORQStopVideoCapture(rig.id), Success); }), StopBoundMs());
}

INSTANTIATE_TEST_SUITE_P(Classes, StopBelowLongExposure,
                         ::testing::Values(ShortStopCase{"CCameraK10MC", 3000000}, ShortStopCase{"CCameraK14MC", 900000},
                                           ShortStopCase{"CCameraK40MC", 900000}),
                         [](const auto &info) { return std::string(info.param.className); });

// A change that stops video to apply itself and a caller's stop, in two threads at once: when both
// have answered Success, no capture runs.
enum class Racer { Region, Init };
struct RaceCase {
    const char *className;
    Racer racer;
    int rounds;
};
std::ostream &operator<<(std::ostream &os, const RaceCase &c) { return os << c.className; }

class StopAgainstRestart : public ::testing::TestWithParam<RaceCase> {};

TEST_P(StopAgainstRestart, NoRestartUndoesTheStop) {
    const RaceCase &c = GetParam();
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(rig.Raw8Region(round % 2 ? 256 : 320, round % 2 ? 192 : 240, kShortUs));
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        std::atomic<bool> go{false};
        ORQErrorCode changed = OperationFailed, stopped = OperationFailed;
        std::thread change([&] {
            while (!go) std::this_thread::yield();
            changed = c.racer == Racer::Region ? ORQSetROIFormat(rig.id, round % 2 ? 320 : 256, round % 2 ? 240 : 192, 1, RAW8)
                                               : ORQInitCamera(rig.id);
        });
        std::thread stop([&] {
            while (!go) std::this_thread::yield();
            // Now and then the stop comes while the change is under way rather than at its start.
            if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (round % 5 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(6));
            stopped = ORQStopVideoCapture(rig.id);
        });
        go = true;
        change.join();
        stop.join();
        ASSERT_EQ(changed, Success);
        ASSERT_EQ(stopped, Success);
        EXPECT_TRUE(SendsNothing(rig));
        EXPECT_TRUE(NothingCaptures(rig.id));
    }
}

INSTANTIATE_TEST_SUITE_P(Races, StopAgainstRestart,
                         ::testing::Values(RaceCase{"CCameraK40MC", Racer::Region, 10}, RaceCase{"CCameraK29MM", Racer::Region, 6},
                                           RaceCase{"CCameraK38MM", Racer::Region, 6}, RaceCase{"CCameraK40MC", Racer::Init, 4},
                                           RaceCase{"CCameraK24MC", Racer::Init, 3},
                                           RaceCase{"CCameraK24MC_Pro", Racer::Region, 8}, RaceCase{"CCameraK38MM", Racer::Init, 8},
                                           RaceCase{"CCameraK22MM", Racer::Region, 8}, RaceCase{"CCameraK22MM", Racer::Init, 8},
                                           RaceCase{"CCameraK29MM", Racer::Init, 8}, RaceCase{"CCameraK05MC", Racer::Region, 8},
                                           RaceCase{"CCameraK05MC", Racer::Init, 8}, RaceCase{"CCameraK10MC", Racer::Region, 8},
                                           RaceCase{"CCameraK10MC", Racer::Init, 8}, RaceCase{"CCameraK15MM_Mini", Racer::Region, 8},
                                           RaceCase{"CCameraK15MM_Mini", Racer::Init, 8}, RaceCase{"CCameraK07MC_S", Racer::Region, 8},
                                           RaceCase{"CCameraK07MC_S", Racer::Init, 8}, RaceCase{"CCameraK03MC", Racer::Region, 8},
                                           RaceCase{"CCameraK03MC", Racer::Init, 8}),
                         [](const auto &info) {
                             return std::string(info.param.className) + (info.param.racer == Racer::Init ? "_Init" : "_Region");
                         });

}  // namespace
}  // namespace orq::test
