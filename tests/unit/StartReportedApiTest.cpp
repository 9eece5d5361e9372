// The start a caller reads back while a capture runs, through the exported functions on a
// simulated camera: ORQGetStartPos right after ORQSetStartPos reports where the driver puts the
// start asked for, and the next frame read comes from there, during video on every design and
// between the triggers of a trigger video on every design with trigger inputs; a move onto the
// start in force (a step under the design's grid, or past the sensor's far edge where the camera
// already is) changes nothing and leaves out no frame; a move back to the camera's start while a
// move is held takes the held one back. And the capture's own rules around start moves and its
// end: a soft-triggered snap moved during its exposure finishes at the start it began at; a snap
// whose start moves during its exposure is read; a move asked just before a snap's soft trigger
// is in force for that trigger; an exposure started during video answers VideoModeActive; and
// ORQStopExposure ends a video read that waits with no limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/PatternImage.h"

namespace orq::test::start_reported {
namespace {

constexpr int kW = 320, kH = 240;
constexpr int32_t kVideoUs = 5000;

using Place = std::pair<int32_t, int32_t>;

// Where the start is moved to while the capture runs (binned pixels, bin 1): each differs from
// the one before on every design, also where it aligns them.
constexpr struct {
    const char *name;
    int x, y;
} kMovesTo[] = {{"inside", 96, 48}, {"off the grid", 131, 77}, {"past the far edge", 99999, 88888}, {"back", 0, 0}};

class StartReported : public ::testing::TestWithParam<DesignCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(kW, kH, kVideoUs));
        ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        camera = api::CameraObjects[rig.id].load();
        ASSERT_NE(camera, nullptr);
    }
    void TearDown() override { ORQStopVideoCapture(rig.id); }

    Place Start() {
        int32_t x = -1, y = -1;
        EXPECT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        return {x, y};
    }
    // Reads one video frame and checks, by the camera's record of it, that it was made at `at`;
    // *counter gets its counter.
    ::testing::AssertionResult ReadAt(Place at, uint32_t *counter) {
        const ORQErrorCode rc = ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                                                static_cast<int32_t>(Deadline(2000)));
        if (rc != Success) return ::testing::AssertionFailure() << "the read answered " << rc;
        return MadeAt(at, counter);
    }
    // Whether the image read is one frame made at `at`.
    ::testing::AssertionResult MadeAt(Place at, uint32_t *counter) {
        const StampReading stamp = ReadFrameStamp(image, kW, kH, RAW8, 1, 0, kW, kH);
        if (!stamp.readable || stamp.first != stamp.last)
            return ::testing::AssertionFailure() << "not one frame by its stamp";
        sim::MadeFrame made;
        const uint32_t c = CounterOfStamp(stamp.first, rig.sim->FrameCounter());
        if (::testing::AssertionResult known = MadeRecordOf(*rig.sim, c, &made); !known) return known;
        if (counter) *counter = c;
        if (Place{made.originX, made.originY} != at)
            return ::testing::AssertionFailure() << "frame " << c << " was made at (" << made.originX << ", "
                                                 << made.originY << "), the start reported is (" << at.first << ", "
                                                 << at.second << ")";
        return ::testing::AssertionSuccess();
    }

    // With the capture running: the next frame (nextAt checks it is made at the place given) is at
    // (0, 0); after each move of kMovesTo, the start read back at once is a new one, and the next
    // frame is made there.
    void MovesReportedAtOnce(const std::function<::testing::AssertionResult(Place)> &nextAt) {
        ASSERT_TRUE(nextAt({0, 0}));
        for (const auto &move : kMovesTo) {
            SCOPED_TRACE(move.name);
            const Place before = Start();
            ASSERT_EQ(ORQSetStartPos(rig.id, move.x, move.y), Success);
            const Place reported = Start();
            EXPECT_NE(reported, before) << "the start reported right after the move is the one before";
            EXPECT_TRUE(nextAt(reported));
            EXPECT_EQ(Start(), reported) << "the start reported changed once the frame came";
        }
    }

    ApiCameraRig rig{GetParam().className};
    CCameraBase *camera = nullptr;
    std::vector<uint8_t> image = std::vector<uint8_t>(size_t(kW) * kH);
};

// During video the start read back at once after a move is where the driver put it, not the one
// before, and the first frame read after the move comes from there.
TEST_P(StartReported, DuringVideoTheStartIsReportedAtOnceAndTheNextFrameIsThere) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    MovesReportedAtOnce([&](Place at) { return ReadAt(at, nullptr); });
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// A move onto the start in force (one the design's grid takes down to it, or one past the far
// edge where the camera already is) moves nothing and leaves out no frame: the frame the camera
// holds as it is asked for is the next read, and nothing is counted as dropped. Frames of 30 ms,
// which a reader keeps up with.
constexpr struct {
    const char *name;
    int x, y;          // where the camera is put before the video
    int ontoX, ontoY;  // the move onto it during the video
} kOnto[] = {{"a step under the grid", 64, 64, 65, 65}, {"past the far edge", 99990, 88880, 99999, 88888}};

TEST_P(StartReported, AMoveOntoTheStartInForceLeavesOutNoFrame) {
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 30000));
    for (const auto &onto : kOnto) {
        SCOPED_TRACE(onto.name);
        ASSERT_EQ(ORQSetStartPos(rig.id, onto.x, onto.y), Success);
        const Place at = Start();
        ASSERT_EQ(camera->AlignStart(onto.ontoX, onto.ontoY), (CCameraBase::StartPoint{at.first, at.second}))
            << "the move is not onto the start in force on this design";
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        uint32_t last = 0, counter = 0;
        ASSERT_TRUE(ReadAt(at, &last));
        const int32_t dropped = rig.Dropped();
        const uint32_t moves = camera->StartMoves();
        rig.sim->HoldFrameBytes(true);
        EXPECT_TRUE(WaitUntil([&] { return rig.sim->HoldsFrame(); }, Deadline(2000), 1));
        ASSERT_EQ(ORQSetStartPos(rig.id, onto.ontoX, onto.ontoY), Success);
        EXPECT_EQ(Start(), at);
        rig.sim->HoldFrameBytes(false);
        EXPECT_TRUE(ReadAt(at, &counter));
        // Taken at once: frames that come after it while a busy host keeps this thread from
        // reading find the ring full and are dropped and counted, whatever the move did. Only
        // when more than the one the ring holds came unread could one of them have been.
        const int32_t droppedNow = rig.Dropped();
        const int32_t ringDrops = std::max<int32_t>(static_cast<int32_t>(rig.sim->FrameCounter() - counter) - 1, 0);
        EXPECT_EQ(counter, last + 1) << "frames left out after the move";
        EXPECT_GE(droppedNow, dropped);
        EXPECT_LE(droppedNow - dropped, ringDrops) << "frames counted as dropped at the move";
        EXPECT_EQ(camera->StartMoves(), moves) << "the start was moved";
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, StartReported, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

// Between the triggers of a trigger video: the start read back at once after a move is where the
// driver put it, and the next trigger's frame comes from there.
class TriggerStartReported : public StartReported {
protected:
    // A soft edge trigger, its frame read and checked to be made at `at`.
    ::testing::AssertionResult TriggeredAt(Place at) {
        if (ORQSendSoftTrigger(rig.id, 1) != Success) return ::testing::AssertionFailure() << "the trigger was refused";
        const ::testing::AssertionResult read = ReadAt(at, nullptr);
        ORQSendSoftTrigger(rig.id, 0);
        return read;
    }
};

TEST_P(TriggerStartReported, BetweenTriggersTheStartIsReportedAtOnceAndTheNextFrameIsThere) {
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    MovesReportedAtOnce([&](Place at) { return TriggeredAt(at); });
    EXPECT_EQ(rig.Dropped(), 0) << "triggered frames left out";
}

// One class of each design with trigger inputs, and the frame-memory twins whose loops differ.
const DesignCase kTriggerDesigns[] = {
    {"CCameraK22MM", "trigger"},         {"CCameraK22MM_Pro", "trigger, frame memory"},
    {"CCameraK33MM_DDR", "trigger"},     {"CCameraK52MM", "trigger"},
    {"CCameraK53MM_Pro", "sync"},        {"CCameraK27MM_Pro", "sync"},
    {"CCameraK37MM", "frame reload"},    {"CCameraK37MM_Pro", "frame reload, frame memory"},
    {"CCameraK46MM_Pro", "frame reload"}, {"CCameraK12MM_Pro", "cooled, shutter"},
    {"CCameraK13MM", "cooled, shutter"}, {"CCameraK13GT", "cooled, shutter, frame memory"},
};

INSTANTIATE_TEST_SUITE_P(TriggerDesigns, TriggerStartReported, ::testing::ValuesIn(kTriggerDesigns),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Moves held by a snap, and the capture's end ----------------------------------------------

class SnapMoves : public StartReported {
protected:
    // Waits for the snap's end and reads its frame, which must be made at `at`.
    ::testing::AssertionResult SnapAt(Place at) {
        const int32_t status = rig.WaitSnap(Deadline(3000));
        if (status != EXP_SUCCESS) return ::testing::AssertionFailure() << "the snap ended as " << status;
        const ORQErrorCode rc = ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size()));
        if (rc != Success) return ::testing::AssertionFailure() << "the snap's frame was not read: " << rc;
        return MadeAt(at, nullptr);
    }
    // Where a start lands, asked for with no capture running; the camera is then back at (0, 0).
    Place Lands(Place to) {
        EXPECT_EQ(ORQSetStartPos(rig.id, to.first, to.second), Success);
        const Place at = Start();
        EXPECT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        return at;
    }
    static constexpr int kTrials = 2;
};

// A move asked for during a snap is reported at once; one back to the camera's start while it is
// held takes it back: the snap's end moves nothing, and its frame is of the start it began at.
TEST_P(SnapMoves, AMoveBackWhileAMoveIsHeldTakesItBack) {
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 60000));
    const Place to = Lands({64, 32});
    const uint32_t moves = camera->StartMoves();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
    EXPECT_EQ(Start(), to);
    ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
    EXPECT_EQ(Start(), Place(0, 0));
    EXPECT_TRUE(SnapAt({0, 0}));
    EXPECT_EQ(rig.WaitSnap(Deadline(3000)), EXP_IDLE);
    EXPECT_EQ(camera->StartMoves(), moves) << "the move taken back was made";
    EXPECT_EQ(Start(), Place(0, 0));
}

// A snap whose start moves during its exposure ends with its frame, which is read and is of the
// start it began at.
TEST_P(SnapMoves, ASnapMovedDuringItsExposureIsRead) {
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 100000));
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
        EXPECT_TRUE(SnapAt({0, 0}));
    }
}

// Video frames leave the capture running: an exposure started during video answers
// VideoModeActive, and video goes on.
TEST_P(SnapMoves, AnExposureStartedDuringVideoAnswersVideoModeActive) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    for (int read = 0; read < 3; ++read) ASSERT_TRUE(ReadAt({0, 0}, nullptr)) << "read " << read;
    EXPECT_EQ(ORQStartExposure(rig.id, 0), VideoModeActive);
    EXPECT_TRUE(ReadAt({0, 0}, nullptr)) << "video stopped";
}

// ORQStopExposure on running video stops it and ends a video read that waits with no limit
// (the exposure is far longer than the test: no frame comes to end it).
TEST_P(SnapMoves, AStopExposureEndsAVideoReadWaitingWithNoLimit) {
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 20000000));
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::atomic<bool> done{false};
    std::atomic<int> answer{-1};
    std::thread reader([&] {
        answer = ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), -1);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the read waits by now
    EXPECT_EQ(ORQStopExposure(rig.id), Success);
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, Deadline(2000), 1)) << "the read still waits after the stop";
    if (!done) ORQStopVideoCapture(rig.id);  // ends it, so that the test ends
    reader.join();
    EXPECT_NE(answer.load(), Success);
}

INSTANTIATE_TEST_SUITE_P(Designs, SnapMoves, ::testing::Values(DesignCase{"CCameraK22MM", "trigger"}),
                         [](const auto &info) { return std::string(info.param.className); });

// A soft-triggered snap: a move asked for during its exposure is held until the snap's end, and
// one asked for just before its trigger is in force for it.
class TriggeredSnapMoves : public SnapMoves {
protected:
    void SetUp() override {
        SnapMoves::SetUp();
        ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    }
    // A snap started and waiting for its trigger.
    void Armed() {
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_TRUE(WaitUntil([&] { return rig.sim->ReadyForFrame(); }, Deadline(3000), 1));
    }
};

// 50 ms into a soft-triggered snap's 200 ms exposure, the start moves: the snap finishes at the
// start it began at, and the move follows it.
TEST_P(TriggeredSnapMoves, AMoveDuringTheExposureFollowsTheSnap) {
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 200000));
    const Place to = Lands({64, 32});
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        Armed();
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
        EXPECT_TRUE(SnapAt({0, 0})) << "the snap is not of the start its exposure began at";
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
        EXPECT_EQ(Start(), to) << "the move did not follow the snap";
    }
}

// A move asked for just before the trigger of a snap that waits for it is in force for that
// trigger: the snap's frame comes from the start reported.
TEST_P(TriggeredSnapMoves, AMoveJustBeforeTheTriggerIsInForceForIt) {
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 20000));
    const Place to = Lands({64, 32});
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const Place from = trial % 2 ? to : Place{0, 0}, next = trial % 2 ? Place{0, 0} : Place{64, 32};
        ASSERT_EQ(Start(), from);
        Armed();
        ASSERT_EQ(ORQSetStartPos(rig.id, next.first, next.second), Success);
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        const Place reported = Start();
        EXPECT_NE(reported, from);
        EXPECT_TRUE(SnapAt(reported));
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, TriggeredSnapMoves, ::testing::Values(DesignCase{"CCameraK22MM", "trigger"}),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::start_reported
