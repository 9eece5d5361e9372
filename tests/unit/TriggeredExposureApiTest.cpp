// Triggered exposures through the exported functions, on a simulated camera of every design with
// trigger inputs: a soft trigger sent at once after a start or a region change gives its frame;
// an edge trigger's frame comes once the programmed exposure is over, and a level trigger's once
// the trigger is let go; a stop during a long triggered exposure returns at once and hands out no
// frame; a trigger video ends with no exposure left working; a start move made between triggers
// is in force for the next trigger and costs no frame, and one made during a triggered exposure
// costs that exposure's frame at most; a soft trigger during a trigger-mode snap does not wait for
// a move the snap holds; only the start triggers that reached the camera during a video run count
// as exposures under way at its moves. On the designs whose line length follows the bandwidth, a
// bandwidth change during a trigger capture keeps the exposure; on the ORQK22 and ORQK33 cameras
// so does a bandwidth or speed change that ends a triggered snap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "support/TestTime.h"
#include "support/TestHome.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/DarkBmpFile.h"
#include "tests/unit/ExposureRecorder.h"

namespace orq::test {
namespace {

struct TriggerRow {
    const char *className;
    bool levelModes;  // group B: the trigger's level times the exposure
    // Edge-mode exposures the camera is told of: up to a frame's stretch of the sensor (20 ms at
    // the test region), or any length, through the FPGA's exposure length or a sensor frame
    // stretched on a line its frame counter holds.
    bool edgeStretched;
    bool edgeLong;
};
void PrintTo(const TriggerRow &r, std::ostream *os) { *os << r.className; }

// One class of each design with trigger inputs, and the frame-memory twins of the designs whose
// classes without frame memory are told no exposure longer than their frame in an edge mode.
const TriggerRow kRows[] = {
    {"CCameraK22MM", true, false, false},     {"CCameraK22MM_Pro", true, false, true},
    {"CCameraK52MM", true, false, false},     {"CCameraK53MM_Pro", true, true, true},
    {"CCameraK27MM_Pro", true, true, true},   {"CCameraK37MM_Pro", true, true, true},
    {"CCameraK37MM", true, true, true},       {"CCameraK46MM_Pro", true, true, true},
    {"CCameraK12MM_Pro", false, false, true}, {"CCameraK13MM", false, false, false},
    {"CCameraK13GT", false, false, true},     {"CCameraK33MM_DDR", true, false, true},
};

constexpr int32_t kShortUs = 20000;
constexpr int32_t kLongUs = 1500000;
constexpr int32_t kStoppedUs = 20000000;
constexpr uint32_t kLoadedRequestMs = 40;

uint32_t Since(uint32_t t) { return Now() - t; }

class TriggeredExposure : public ::testing::TestWithParam<TriggerRow> {
protected:
    void SetUp() override { ASSERT_TRUE(rig.opened); }
    void TearDown() override { ORQStopVideoCapture(rig.id); }

    // Video of 320 x 240 RAW8 frames of this exposure in this mode.
    void StartVideo(int32_t mode, int32_t exposureUs) {
        ASSERT_TRUE(rig.Raw8Region(320, 240, exposureUs));
        ASSERT_EQ(ORQSetCameraMode(rig.id, mode), Success);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    }
    ORQErrorCode Read(uint32_t waitMs) {
        return ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(waitMs));
    }
    // A soft edge trigger now: its frame comes, and not before the exposure is over.
    void ExpectEdgeFrame(int32_t exposureUs, bool external = false) {
        const uint32_t exposureMs = static_cast<uint32_t>(exposureUs / 1000);
        const uint64_t sent = rig.sim->Stats().framesSent;
        const uint32_t t0 = Now();
        if (external) {
            rig.sim->FireTrigger();
        } else {
            ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        }
        EXPECT_EQ(Read(exposureMs + Deadline(3000)), Success) << "no frame for the trigger";
        EXPECT_GE(Since(t0), exposureMs) << "the frame came before its exposure was over";
        EXPECT_EQ(rig.sim->Stats().framesSent, sent + 1);
        if (!external) {
            ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
        }
    }
    // A soft level trigger held for holdMs: no frame while it is held, its frame once let go.
    void ExpectLevelFrame(uint32_t holdMs) {
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        EXPECT_NE(Read(holdMs), Success) << "a frame while the trigger was held";
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
        EXPECT_EQ(Read(Deadline(3000)), Success) << "no frame once the trigger was let go";
    }

    // Dark subtraction on: frames are corrected with the maps of their start, and a start move
    // waits for the capture loop.
    void DarkOn() {
        const std::string dark = WriteDarkBmp(MakeTempDir("triggermoves"), "dark.bmp", rig.info.MaxWidth,
                                              rig.info.MaxHeight, [](int64_t x, int64_t y) ORQ_TEST_OWN_PIXELS {
                                                  return uint8_t((x + 3 * y) % 16);
                                              });
        ASSERT_EQ(ORQEnableDarkSubtract(rig.id, dark.c_str()), Success);
    }
    std::pair<int32_t, int32_t> Start() {
        int32_t x = -1, y = -1;
        EXPECT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        return {x, y};
    }
    // Where a start lands (a design aligns it), asked for with no capture running; the start is
    // then back at (0, 0).
    std::pair<int32_t, int32_t> Lands(std::pair<int32_t, int32_t> to) {
        EXPECT_EQ(ORQSetStartPos(rig.id, to.first, to.second), Success);
        const auto at = Start();
        EXPECT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        return at;
    }
    // A soft edge trigger (start, then end) whose frame comes, made at `at`.
    void ExpectTriggeredAt(std::pair<int32_t, int32_t> at) {
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        EXPECT_EQ(Read(Deadline(3000)), Success) << "no frame for the trigger";
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
        const std::vector<sim::MadeFrame> made = rig.sim->FramesMade();
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(std::pair(made.back().originX, made.back().originY), at) << "frame " << made.back().counter;
    }

    ApiCameraRig rig{GetParam().className};
    std::vector<uint8_t> image = std::vector<uint8_t>(320 * 240);
};

TEST_P(TriggeredExposure, OffersTheModesOfItsDesign) {
    int32_t modes[8] = {};
    ASSERT_EQ(ORQGetCameraSupportMode(rig.id, modes), Success);
    EXPECT_NE(std::find(std::begin(modes), std::end(modes), TrigA1), std::end(modes));
    EXPECT_EQ(std::find(std::begin(modes), std::end(modes), TrigB1) != std::end(modes), GetParam().levelModes);
}

// The trigger thread's set-up (stream stop, stale-trigger clear, stream start) must not take a
// trigger asked for after the start returned; a region change restarts the capture, and so does
// the same.
TEST_P(TriggeredExposure, ATriggerRightAfterTheStartOrARegionChangeGivesItsFrame) {
    StartVideo(TrigA1, kShortUs);
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    EXPECT_EQ(Read(Deadline(3000)), Success) << "the trigger sent right after the start was lost";
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);

    ASSERT_EQ(ORQSetROIFormat(rig.id, 256, 192, 1, RAW8), Success);
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    EXPECT_EQ(Read(Deadline(3000)), Success) << "the trigger sent right after the region change was lost";
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);

    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED) << "a trigger video left an exposure working";
}

TEST_P(TriggeredExposure, AnEdgeTriggersFrameComesAfterItsExposure) {
    const TriggerRow &row = GetParam();
    if (!row.edgeStretched && !row.edgeLong) GTEST_SKIP() << "the camera is told no exposure beyond its frame";
    StartVideo(TrigA1, kShortUs);
    ExpectEdgeFrame(kShortUs);
    ExpectEdgeFrame(kShortUs, true);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    if (!row.edgeLong) return;
    StartVideo(TrigA1, kLongUs);
    ExpectEdgeFrame(kLongUs);
}

TEST_P(TriggeredExposure, ALevelTriggersFrameComesOnceItIsLetGo) {
    if (!GetParam().levelModes) GTEST_SKIP() << "no level modes";
    StartVideo(TrigB1, kShortUs);
    ExpectLevelFrame(kShortUs / 1000);
    ExpectLevelFrame(kLongUs / 1000);
    rig.sim->FireTrigger(kShortUs);
    EXPECT_EQ(Read(Deadline(3000)), Success) << "no frame for a pulse on the input";
}

// A stop while a triggered exposure of 5 s runs: it does not wait for the exposure, and the
// exposure's frame is never handed out.
enum class Stop { Video, Exposure, Close };
struct StopRow {
    const char *name;
    Stop stop;
};
const StopRow kStops[] = {{"ORQStopVideoCapture", Stop::Video},
                          {"ORQStopExposure", Stop::Exposure},
                          {"ORQCloseCamera", Stop::Close}};

TEST_P(TriggeredExposure, AStopDuringALongTriggeredExposureReturnsAtOnceWithNoFrame) {
    const TriggerRow &row = GetParam();
    if (!row.levelModes && !row.edgeLong) GTEST_SKIP() << "no triggered exposure longer than a frame";
    // Where the camera is told no long edge exposure, the level trigger holds it open.
    const int32_t mode = row.edgeLong ? TrigA1 : TrigB1;
    for (const StopRow &s : kStops) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(rig.Raw8Region(320, 240, kStoppedUs));
        ASSERT_EQ(ORQSetCameraMode(rig.id, mode), Success);
        ASSERT_EQ(s.stop == Stop::Exposure ? ORQStartExposure(rig.id, 0) : ORQStartVideoCapture(rig.id), Success);
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        const uint64_t sent = rig.sim->Stats().framesSent;
        platform::SleepMs(200);  // the exposure is under way
        // Each request of the stop takes a while, as on a loaded host: an exposure that the stop
        // ends before the stream is stopped is read out and sent meanwhile.
        rig.sim->SetControlDelayMs(kLoadedRequestMs);
        const uint32_t t0 = Now();
        switch (s.stop) {
            case Stop::Video: EXPECT_EQ(ORQStopVideoCapture(rig.id), Success); break;
            case Stop::Exposure: EXPECT_EQ(ORQStopExposure(rig.id), Success); break;
            case Stop::Close: EXPECT_EQ(ORQCloseCamera(rig.id), Success); break;
        }
        const uint32_t took = Since(t0);
        rig.sim->SetControlDelayMs(0);
        // Long before the exposure ends (19.8 s are left), however loaded the machine: a close
        // also gives back the camera's buffers, seconds for the largest sensors under the
        // sanitizers on a busy host.
        EXPECT_LT(took, 10000u) << "the stop waited for the exposure";
        EXPECT_FALSE(rig.sim->Streaming());
        EXPECT_EQ(rig.sim->Stats().framesSent, sent) << "the cut exposure's frame was sent";
        if (s.stop == Stop::Close) break;
        EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
        EXPECT_NE(Read(0), Success);
        std::vector<uint8_t> snap(image.size());
        if (s.stop == Stop::Exposure) {
            EXPECT_NE(ORQGetDataAfterExp(rig.id, snap.data(), static_cast<int32_t>(snap.size())), Success);
        }
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    }
}

// Each trigger is an exposure the user asked for: with dark subtraction on (frames are corrected
// with the maps of their start), a start move made between triggers is in force for the next
// trigger, sent at once after it, and costs no triggered frame.
TEST_P(TriggeredExposure, AMoveBetweenTriggersIsInForceForTheNextTrigger) {
    const std::string dark = WriteDarkBmp(MakeTempDir("triggermoves"), "dark.bmp", rig.info.MaxWidth,
                                          rig.info.MaxHeight, [](int64_t x, int64_t y) ORQ_TEST_OWN_PIXELS { return uint8_t((x + 3 * y) % 16); });
    ASSERT_TRUE(rig.Raw8Region(320, 240, kShortUs));
    ASSERT_EQ(ORQEnableDarkSubtract(rig.id, dark.c_str()), Success);
    const auto start = [&] {
        int32_t x = -1, y = -1;
        EXPECT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        return std::pair(x, y);
    };
    // Where each start lands (a design aligns it), asked for with no capture running.
    const std::pair<int32_t, int32_t> moves[] = {{64, 32}, {128, 96}, {0, 0}};
    std::vector<std::pair<int32_t, int32_t>> lands;
    for (const auto &to : moves) {
        ASSERT_EQ(ORQSetStartPos(rig.id, to.first, to.second), Success);
        lands.push_back(start());
    }
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ExpectTriggeredAt(lands.back());
    for (size_t i = 0; i < std::size(moves); ++i) {
        SCOPED_TRACE(testing::Message() << "move to (" << moves[i].first << ", " << moves[i].second << ")");
        ASSERT_EQ(ORQSetStartPos(rig.id, moves[i].first, moves[i].second), Success);
        for (int trigger = 0; trigger < 2; ++trigger) ExpectTriggeredAt(lands[i]);
        EXPECT_EQ(start(), lands[i]);
    }
    EXPECT_EQ(rig.Dropped(), 0) << "triggered frames left out";
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A start move asked for while a triggered exposure is under way may make that exposure's frame
// of either start: that frame alone is left out, and the next trigger's frame comes, at the new
// start.
TEST_P(TriggeredExposure, AMoveDuringATriggeredExposureLeavesOutThatFrameAlone) {
    // Long enough for the move to land within it, where the camera is told of such exposures.
    const int32_t exposureUs = GetParam().edgeLong ? 200000 : kShortUs;
    ASSERT_TRUE(rig.Raw8Region(320, 240, exposureUs));
    DarkOn();
    const std::pair<int32_t, int32_t> to = Lands({64, 32});
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ExpectTriggeredAt({0, 0});
    const int32_t droppedBefore = rig.Dropped();
    const uint64_t sentBefore = rig.sim->Stats().framesSent;
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
    // The trigger's frame comes, or the camera has sent it and the host counted it as dropped:
    // nothing more comes for the trigger then (a read waiting for it ran to its end at every frame
    // left out), but a frame handed out with that drop.
    bool cameBeside = false;
    const bool settled = WaitUntil(
        [&] {
            cameBeside = Read(0) == Success;
            return cameBeside || (rig.sim->Stats().framesSent > sentBefore && rig.Dropped() > droppedBefore);
        },
        static_cast<uint32_t>(exposureUs / 1000) + Deadline(2000), 2);
    if (settled && !cameBeside) cameBeside = Read(0) == Success;
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    for (int trigger = 0; trigger < 2; ++trigger) {
        SCOPED_TRACE(::testing::Message() << "trigger " << trigger << " after the move");
        ExpectTriggeredAt(to);
    }
    EXPECT_LE(rig.Dropped() - droppedBefore, cameBeside ? 0 : 1) << "more than the frame of the move left out";
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A snap in a trigger mode that waits for its trigger takes a start move asked for meanwhile at
// once: the trigger sent after it goes to the camera without waiting for the snap's end, and the
// snap's frame is made at the start reported, with the maps of that start.
TEST_P(TriggeredExposure, ASoftTriggerDuringASnapDoesNotWaitForAMove) {
    ASSERT_TRUE(rig.Raw8Region(320, 240, kShortUs));
    DarkOn();
    const std::pair<int32_t, int32_t> to = Lands({64, 32});
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 1));
    ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
    const uint32_t t0 = Now();
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    // A trigger that waits for the move waits for ever, cut only by its bound of seconds.
    EXPECT_LT(Since(t0), 2500u) << "the trigger waited for the move the snap holds";
    EXPECT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    const std::vector<sim::MadeFrame> made = rig.sim->FramesMade();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(std::pair(made.back().originX, made.back().originY), to) << "the snap's frame is not at the start moved to";
    EXPECT_EQ(Start(), to) << "the start reported is not the one moved to";
}

INSTANTIATE_TEST_SUITE_P(EveryTriggerDesign, TriggeredExposure, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.className); });

// The soft triggers a trigger video counts: those that reached the camera as a start edge during
// that run. A frame they ask for and that never comes is taken, at every later start move, for an
// exposure under way, whose frame is then left out.
class TriggerCount : public TriggeredExposure {
protected:
    void SetUp() override {
        TriggeredExposure::SetUp();
        ASSERT_TRUE(rig.Raw8Region(320, 240, kShortUs));
        DarkOn();
        for (const auto &to : kTo) lands.push_back(Lands(to));
        ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    }
    // Rounds of a start move, then a soft trigger: each trigger's frame comes, at the start moved to.
    void ExpectNoFrameLostAtMoves() {
        for (size_t i = 0; i < 2 * std::size(kTo); ++i) {
            const auto &to = kTo[i % std::size(kTo)];
            SCOPED_TRACE(::testing::Message() << "move to (" << to.first << ", " << to.second << ")");
            ASSERT_EQ(ORQSetStartPos(rig.id, to.first, to.second), Success);
            ExpectTriggeredAt(lands[i % std::size(kTo)]);
        }
        EXPECT_EQ(rig.Dropped(), 0) << "triggered frames left out";
    }
    static constexpr std::pair<int32_t, int32_t> kTo[] = {{64, 32}, {128, 96}, {0, 0}};
    std::vector<std::pair<int32_t, int32_t>> lands;
};

// A start sent while the start is set already reaches the camera as no edge: it asks for no frame.
TEST_P(TriggerCount, AStartSentTwiceCostsNoFrameAtLaterMoves) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
    // The flag is set already: whatever this answers (Success, or OperationFailed for a start
    // that is no edge), the camera begins no exposure.
    const ORQErrorCode again = ORQSendSoftTrigger(rig.id, 1);
    EXPECT_TRUE(again == Success || again == OperationFailed) << again;
    ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    EXPECT_EQ(Read(Deadline(3000)), Success) << "no frame for the trigger";
    ExpectNoFrameLostAtMoves();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// The triggers of a video run before are no exposures of the next one.
TEST_P(TriggerCount, ASecondTriggerVideoLosesNoFrameAtAMove) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    for (int trigger = 0; trigger < 3; ++trigger) ExpectTriggeredAt({0, 0});
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ExpectNoFrameLostAtMoves();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// The designs with trigger inputs, and the shutter design's class without the frame memory.
std::vector<TriggerRow> CountRows() {
    std::vector<TriggerRow> rows(std::begin(kRows), std::end(kRows));
    rows.push_back({"CCameraK12MM", false, false, false});
    return rows;
}
INSTANTIATE_TEST_SUITE_P(EveryTriggerDesign, TriggerCount, ::testing::ValuesIn(CountRows()),
                         [](const auto &info) { return std::string(info.param.className); });

// Without frame memory these designs count the exposure in lines of the line length the bandwidth
// sets: a bandwidth change during a trigger capture must program both again, not leave the
// triggered frames exposed for the old number of lines at the new line time.
struct BandwidthRow {
    const char *className;
    int32_t width, height, type;  // the region (the whole sensor: its frame is longer than the exposure)
    int32_t exposureUs;
    int32_t from, to;  // the bandwidth before and during the capture
};
void PrintTo(const BandwidthRow &r, std::ostream *os) { *os << r.className; }

const BandwidthRow kBandwidthRows[] = {
    {"CCameraK22MM", 1936, 1096, RAW8, 3000, 100, 40},  {"CCameraK33MM", 1936, 1096, RAW8, 3000, 100, 40},
    {"CCameraK12MC", 640, 480, RAW16, 8000, 80, 50},    {"CCameraK12MM_C", 640, 480, RAW16, 8000, 80, 50},
    {"CCameraK13MM", 640, 480, RAW16, 8000, 80, 50},    {"CCameraK13MC", 640, 480, RAW16, 8000, 80, 50},
};

class TriggerBandwidth : public ::testing::TestWithParam<BandwidthRow> {
protected:
    const BandwidthRow &row = GetParam();
    ApiCameraRig rig{row.className};
    std::vector<uint8_t> image =
        std::vector<uint8_t>(static_cast<size_t>(row.width) * row.height * (row.type == RAW16 ? 2 : 1));

    void TriggeredFrame() {
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                                  static_cast<int32_t>(Deadline(3000))),
                  Success);
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
    }
    // The exposure a trigger starts when the exposure is set anew with no capture running, at the
    // bandwidth now set; the trigger video runs again afterwards.
    double SetAnew() {
        EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
        EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, row.exposureUs + 1000, 0), Success);
        EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, row.exposureUs, 0), Success);
        const double us = rig.sim->EdgeTriggerExposureUs();
        EXPECT_EQ(ORQStartVideoCapture(rig.id), Success);
        return us;
    }
};

TEST_P(TriggerBandwidth, ABandwidthChangeKeepsTheExposureOfTriggeredFrames) {
    ASSERT_TRUE(rig.opened);
    const double within = row.exposureUs / 100.0;
    ASSERT_EQ(ORQSetROIFormat(rig.id, row.width, row.height, 1, row.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, row.exposureUs, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, row.from, 0), Success);
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    TriggeredFrame();
    EXPECT_NEAR(rig.sim->EdgeTriggerExposureUs(), row.exposureUs, within);

    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, row.to, 0), Success);
    EXPECT_EQ(rig.Control(BandWidth), row.to);
    EXPECT_EQ(rig.Control(Exposure), row.exposureUs);
    // A lower bandwidth only lengthens the frame: the exposure is the one asked.
    double got = rig.sim->EdgeTriggerExposureUs();
    EXPECT_NEAR(got, row.exposureUs, within) << "the bandwidth changed the exposure";
    TriggeredFrame();
    EXPECT_NEAR(got, SetAnew(), within);
    TriggeredFrame();

    // Automatic bandwidth switched on starts from the host's automatic value: the same again.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, row.to, 1), Success);
    got = rig.sim->EdgeTriggerExposureUs();
    TriggeredFrame();
    EXPECT_NEAR(got, SetAnew(), within) << "automatic bandwidth changed the exposure";
    TriggeredFrame();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(WithoutFrameMemory, TriggerBandwidth, ::testing::ValuesIn(kBandwidthRows),
                         [](const auto &info) { return std::string(info.param.className); });

// A change of the line or the clock made while a triggered snap waits for its trigger
// ends that snap, and every later triggered frame is exposed for the exposure reported, counted on
// the timing the change set (the camera's own record of each frame says so).
enum class SnapChange { Bandwidth, HighSpeed };
struct SnapChangeRow {
    const char *className;
    int32_t exposureUs;
    SnapChange change;
};
void PrintTo(const SnapChangeRow &r, std::ostream *os) { *os << r.className; }

const SnapChangeRow kSnapChangeRows[] = {
    {"CCameraK22MM", 50000, SnapChange::Bandwidth},    {"CCameraK33MM", 50000, SnapChange::Bandwidth},
    {"CCameraK22MM_C", 50000, SnapChange::Bandwidth},  {"CCameraK22MM", 300000, SnapChange::HighSpeed},
    {"CCameraK33MM", 50000, SnapChange::HighSpeed},    {"CCameraK22MM_Pro", 3000, SnapChange::HighSpeed},
    {"CCameraK33MM_DDR", 3000, SnapChange::HighSpeed},
};

class TriggerSnapChange : public ::testing::TestWithParam<SnapChangeRow> {
protected:
    const SnapChangeRow &row = GetParam();
    ApiCameraRig rig{row.className};
    std::shared_ptr<ExposureRecorder> recorder = std::make_shared<ExposureRecorder>();

    // The change (on) or its undoing (off).
    ORQErrorCode Change(bool on) {
        switch (row.change) {
        case SnapChange::Bandwidth: return ORQSetControlValue(rig.id, BandWidth, on ? 40 : 100, 0);
        case SnapChange::HighSpeed: return ORQSetControlValue(rig.id, HighSpeedMode, on ? 1 : 0, 0);
        }
        return OperationFailed;
    }
    // The exposure of the frame a soft trigger now gives, judged as it is read by read().
    template <class Read>
    void ExpectTriggeredFrame(Read read, double within) {
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 1), Success);
        read();
        ASSERT_EQ(ORQSendSoftTrigger(rig.id, 0), Success);
        EXPECT_NEAR(recorder->ExposureOf(rig.sim->FrameCounter()), row.exposureUs, within);
    }
};

TEST_P(TriggerSnapChange, TriggeredFramesAfterTheChangeHaveTheExposureReported) {
    ASSERT_TRUE(rig.opened);
    const double within = row.exposureUs * 0.02;
    rig.sim->SetPixelGenerator(recorder);
    ASSERT_TRUE(rig.Raw8Region(rig.info.MaxWidth, rig.info.MaxHeight, row.exposureUs));
    ASSERT_EQ(Change(false), Success);
    ASSERT_EQ(ORQSetCameraMode(rig.id, TrigA1), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    // The value in force, set again, leaves the snap waiting.
    ASSERT_EQ(Change(false), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_WORKING);
    ASSERT_EQ(Change(true), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED) << "the snap the change stopped";
    EXPECT_EQ(rig.Control(Exposure), row.exposureUs);
    EXPECT_NEAR(rig.sim->EdgeTriggerExposureUs(), row.exposureUs, within) << "the exposure the next trigger starts";

    // Two triggered snaps: each frame exposed as reported.
    const uint32_t waitMs = static_cast<uint32_t>(row.exposureUs / 1000) + Deadline(3000);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ExpectTriggeredFrame([&] { EXPECT_EQ(rig.WaitSnap(waitMs), EXP_SUCCESS); }, within);
    }
    // The change undone during trigger video: the video runs on, its frames exposed as reported.
    std::vector<uint8_t> image(static_cast<size_t>(rig.info.MaxWidth) * rig.info.MaxHeight);
    const auto readVideo = [&] {
        EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(waitMs)),
                  Success);
    };
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ExpectTriggeredFrame(readVideo, within);
    ASSERT_EQ(Change(false), Success);
    ExpectTriggeredFrame(readVideo, within);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

std::string SnapChangeName(const ::testing::TestParamInfo<SnapChangeRow> &info) {
    static const char *const kChange[] = {"Bandwidth", "HighSpeed"};
    return std::string(info.param.className) + "_" + kChange[static_cast<int>(info.param.change)];
}
INSTANTIATE_TEST_SUITE_P(TriggerDesign, TriggerSnapChange, ::testing::ValuesIn(kSnapChangeRows), SnapChangeName);

}  // namespace
}  // namespace orq::test
