// What a frame read processes a frame with, through the exported functions on a simulated camera
// of every design: a frame is dark-subtracted, and its hot pixels (the dark frame's bright ones,
// and those the camera's own hot-pixel record lists) repaired, with the maps of the region and
// start it was captured at, across region and start changes made while video runs; a start move
// keeps video running and a finished snap readable; a start or a move right after a snap's frame
// was read, while the snap's thread still ends, starts its capture or leaves the camera stopped,
// as does a move made at a stop or during a start that fails; and a readout change that fails
// once it has reached the camera leaves no frame of before it to be read at the geometry it left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "support/TestHome.h"
#include "support/TestTime.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/DarkBmpFile.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/LateFrames.h"
#include "tests/unit/PatternImage.h"

namespace orq::test::frame_correction {
namespace {

constexpr int32_t kExposureUs = 5000;

// The dark frame's value at sensor pixel (x, y): it changes along both axes, so a map of another
// start misplaces it, and it stays under the mean plus 30 but at the hot pixels, set apart from
// each other by more than a same-colour step, which the read repairs from their neighbours. The
// camera's hot-pixel record lists the same pixels.
ORQ_TEST_OWN_PIXELS bool HotAt(int64_t x, int64_t y) { return x % 41 == 7 && y % 31 == 9; }
ORQ_TEST_OWN_PIXELS uint8_t DarkAt(int64_t x, int64_t y) { return HotAt(x, y) ? 120 : static_cast<uint8_t>((3 * x + 5 * y) % 24); }

// What corrects the frames: a dark frame (with its bright pixels), or the hot pixels of the
// camera's record, which is on after the initialisation.
// None: neither, so that no frame is corrected by the maps of its start.
enum class Correction { Dark, HotPixels, None };
const char *NameOf(Correction c) {
    switch (c) {
    case Correction::Dark: return "Dark";
    case Correction::HotPixels: return "HotPixels";
    case Correction::None: break;
    }
    return "None";
}

// The record lists the pixels of HotAt in the part of the sensor the tests use.
std::vector<sim::SensorPixel> RecordedHotPixels(const sim::SensorGeometry &sensor) {
    std::vector<sim::SensorPixel> pixels;
    for (int32_t y = 0; y < std::min(sensor.height, 1024); ++y)
        for (int32_t x = 0; x < std::min(sensor.width, 1024); ++x)
            if (HotAt(x, y)) pixels.push_back({x, y});
    return pixels;
}

// A camera of the design whose flash holds that record for HotPixels; for Dark, none.
ApiSetup SetupFor(Correction c) {
    ApiSetup setup;
    if (c == Correction::HotPixels)
        setup.configure = [](sim::SimCameraConfig &config) { config.hotPixels = RecordedHotPixels(config.sensor); };
    return setup;
}

// The pixel (i, j) of a w-wide image: a function of its own, as a lambda would not be covered by
// the ORQ_TEST_OWN_PIXELS of the function it stands in.
ORQ_TEST_OWN_PIXELS uint8_t &PixelOf(std::vector<uint8_t> &image, int w, int i, int j) {
    return image[size_t(i) * w + j];
}

// The image a read makes of the frame `counter` of a w x h RAW8 region at bin 1, sent as wire but
// made at the origin the camera recorded for it: the pattern there, with the dark frame of that
// origin subtracted and its bright pixels repaired from the same colour beside them in the row
// (Dark), or the record's hot pixels there repaired from their four same-colour neighbours
// (HotPixels).
ORQ_TEST_OWN_PIXELS std::vector<uint8_t> CorrectedImage(const ApiCameraRig &rig, int w, int h, sim::FrameFormat wire,
                                                        uint32_t counter, const sim::MadeFrame &made,
                                                        Correction correction) {
    wire.originX = made.originX;
    wire.originY = made.originY;
    const int64_t x = made.originX, y = made.originY;
    const Shot shot{.width = w, .height = h, .bin = 1, .type = RAW8, .hardwareBin = false, .flip = 0};
    ImageProc ip;
    ip.SetBayerPattern(rig.bayer);
    std::vector<uint8_t> want = ExpectedPatternImage(shot, wire, counter, rig.colour, ip, true);
    const int s = rig.colour ? 2 : 1;
    if (correction == Correction::Dark) {
        int64_t sum = 0;
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) sum += DarkAt(x + j, y + i);
        const int mean = static_cast<int>(sum / (int64_t{w} * h));
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const int d = DarkAt(x + j, y + i);
                uint8_t &v = PixelOf(want, w, i, j);
                v = static_cast<uint8_t>(std::min(255, (v > d ? v - d : 0) + mean));
            }
    }
    for (int i = 0; i < h && correction != Correction::None; ++i)
        for (int j = 0; j < w; ++j) {
            if (!HotAt(x + j, y + i)) continue;
            uint8_t *row = &want[size_t(i) * w];
            if (j < s || i < s)
                row[j] = j + s < w ? row[j + s] : want[size_t(i + 1) * w + j + s - w];
            else if (j < w - s && i < h - s)
                row[j] = correction == Correction::Dark
                             ? static_cast<uint8_t>((row[j - s] + row[j + s]) / 2)
                             : static_cast<uint8_t>(
                                   (PixelOf(want, w, i - s, j) + row[j - s] + row[j + s] + PixelOf(want, w, i + s, j)) / 4);
            else
                row[j] = row[j - s];
        }
    return want;
}

// Whether img is the image a read makes of one whole frame (CorrectedImage) at the region w x h,
// exact on the rows between the first and the last (those some designs patch); *counter (when
// given) gets the frame's counter, *made where the camera made it. The frame is read at the
// region's size (bin 1: w x h on the wire) and made by the format of the camera's record of it: a
// move under way may have written part of the camera's window.
::testing::AssertionResult CorrectedFrame(const ApiCameraRig &rig, const std::vector<uint8_t> &img, int w, int h,
                                          Correction correction, uint32_t *counter = nullptr,
                                          sim::MadeFrame *made = nullptr) {
    const uint32_t latest = rig.sim->FrameCounter();
    const StampReading stamp = ReadFrameStamp(img, w, h, RAW8, 1, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (!stamp.readable || stamp.first != stamp.last)
        return ::testing::AssertionFailure() << "not one frame by its stamp (" << stamp.first << ", " << stamp.last << ")";
    const uint32_t c = CounterOfStamp(stamp.first, latest);
    sim::MadeFrame record;
    if (::testing::AssertionResult known = MadeRecordOf(*rig.sim, c, &record); !known) return known;
    const sim::FrameFormat wire = MadeFormat(record);
    if (wire.width != static_cast<uint32_t>(w) || wire.height != static_cast<uint32_t>(h))
        return ::testing::AssertionFailure() << "frame " << c << " was made at " << wire.width << " x " << wire.height;
    if (counter) *counter = c;
    if (made) *made = record;
    const std::vector<uint8_t> want = CorrectedImage(rig, w, h, wire, c, record, correction);
    // Compared whole first; the place of a difference is looked for only where there is one.
    if (h < 3 || std::memcmp(want.data() + w, img.data() + w, size_t(h - 2) * w) == 0) return ::testing::AssertionSuccess();
    for (int i = 1; i + 1 < h; ++i)
        for (int j = 0; j < w; ++j)
            if (want[size_t(i) * w + j] != img[size_t(i) * w + j])
                return ::testing::AssertionFailure()
                       << "frame " << c << " differs from the frame corrected at its start (" << record.originX << ", "
                       << record.originY << ") from row " << i << ", column " << j << ": " << int(img[size_t(i) * w + j])
                       << " for " << int(want[size_t(i) * w + j]);
    return ::testing::AssertionSuccess();
}

// A region, then where it starts (binned pixels; bin 1 here): each step changes one of them.
struct Step {
    const char *name;
    int width, height;
    int startX, startY;
};
constexpr Step kSteps[] = {
    {"first region", 640, 480, 0, 0},      {"start moved", 640, 480, 64, 32}, {"smaller region", 320, 240, 64, 32},
    {"start moved again", 320, 240, 128, 96}, {"start back", 320, 240, 0, 0}, {"larger region", 640, 480, 0, 0},
};

class DarkAcrossChanges : public ::testing::TestWithParam<DesignCase> {
protected:
    ApiCameraRig rig{GetParam().className};
    std::string dir = MakeTempDir("darkmaps");
};

TEST_P(DarkAcrossChanges, EveryFrameIsCorrectedWithTheMapsOfItsOwnStart) {
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(kSteps[0].width, kSteps[0].height, kExposureUs));
    ASSERT_EQ(ORQSetStartPos(rig.id, kSteps[0].startX, kSteps[0].startY), Success);
    const std::string dark = WriteDarkBmp(dir, "dark.bmp", rig.info.MaxWidth, rig.info.MaxHeight, DarkAt);
    ASSERT_EQ(ORQEnableDarkSubtract(rig.id, dark.c_str()), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);

    std::vector<uint8_t> image(static_cast<size_t>(kSteps[0].width) * kSteps[0].height);
    for (const Step &step : kSteps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(ORQSetROIFormat(rig.id, step.width, step.height, 1, RAW8), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, step.startX, step.startY), Success);
        // The first reads take what the ring held when the change returned (after a start move,
        // frames of the start before it, corrected at that start), then fresh frames.
        for (int read = 0; read < 3; ++read) {
            ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                                      static_cast<int32_t>(Deadline(2000))),
                      Success)
                << "read " << read;
            EXPECT_TRUE(CorrectedFrame(rig, image, step.width, step.height, Correction::Dark)) << "read " << read;
        }
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Designs, DarkAcrossChanges, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Start moves with corrections on ---------------------------------------------------------------

struct MoveCase {
    DesignCase design;
    Correction correction;
};
void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.design.className << " " << NameOf(c.correction); }

// Under ThreadSanitizer the hot-pixel rows are those of a design of each kind of frame path (the
// two corrections share each design's move at the frame boundary, which the dark frame's rows
// watch on every design; what differs, the maps moved under the capture thread, is the camera
// base's own): the other two trees run every design with both.
#if defined(__SANITIZE_THREAD__)
bool HotPixelRowUnderThreadSanitizer(std::string_view className) {
    constexpr std::string_view kClasses[] = {"CCameraK40MC", "CCameraK24MC_Pro", "CCameraK38MM", "CCameraK33MM_DDR",
                                             "CCameraK29MM", "CCameraK48MM_Pro", "CCameraK11MM_Pro", "CCameraK07MC_S"};
    return std::find(std::begin(kClasses), std::end(kClasses), className) != std::end(kClasses);
}
#endif

std::vector<MoveCase> MoveCases(std::initializer_list<Correction> corrections = {Correction::Dark, Correction::HotPixels}) {
    std::vector<MoveCase> v;
    for (const DesignCase &d : kEveryDesign)
        for (Correction c : corrections) {
#if defined(__SANITIZE_THREAD__)
            if (c == Correction::HotPixels && !HotPixelRowUnderThreadSanitizer(d.className)) continue;
#endif
            v.push_back({d, c});
        }
    return v;
}
std::string MoveCaseName(const ::testing::TestParamInfo<MoveCase> &info) {
    return std::string(info.param.design.className) + "_" + NameOf(info.param.correction);
}

constexpr int kMoveW = 320, kMoveH = 240;
// Where a tracking program moves the region to, one after another (binned pixels, bin 1).
constexpr struct {
    int x, y;
} kMoves[] = {{64, 32}, {128, 96}, {0, 0}, {96, 64}, {32, 16}, {160, 128}, {16, 48}, {64, 32}};

// A frame overdue by this much at an empty read (a capture pass waits twice the frame and 50 ms for
// its first bytes) accounts for it, when it reached the host no more than a second before it.
constexpr std::chrono::milliseconds kOverdue{50}, kOverdueWithin{1000};
// What the capture thread logs for each frame it leaves out after a start move.
constexpr const char *kLeftOut = "a frame of the start before a move left out";
// What it logs for a pass that got no whole frame. Such a pass is no drop of the ring's: the
// frame it cut short, and the one whose bytes began in its reads, are lost uncounted.
constexpr const char *kFailedPass = "get len:";
size_t LostInFailedPasses(const LineTimes &failed) { return 2 * failed.Times().size(); }

class StartMoves : public ::testing::TestWithParam<MoveCase> {
protected:
    // The camera set up for a 320 x 240 RAW8 region at (0, 0) with the correction on.
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 2000));
        ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        camera = api::CameraObjects[rig.id].load();
        ASSERT_NE(camera, nullptr);
        if (correction == Correction::Dark) {
            const std::string dark = WriteDarkBmp(dir, "dark.bmp", rig.info.MaxWidth, rig.info.MaxHeight, DarkAt);
            ASSERT_EQ(ORQEnableDarkSubtract(rig.id, dark.c_str()), Success);
        } else if (correction == Correction::HotPixels && !camera->bHPC) {
            GTEST_SKIP() << "the design loads no hot-pixel record";
        }
        ASSERT_EQ(camera->MapsFollowStart(), correction != Correction::None);
        // A move is in force from the frame after the one the camera holds when it is made; a
        // frame memory may hold that one already, which is then of either start.
        unknownPerMove = camera->bDDR ? 1u : 0u;
    }

    // The start the camera reports (binned pixels, bin 1 here).
    std::pair<int32_t, int32_t> Start() {
        int32_t x = -1, y = -1;
        EXPECT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        return {x, y};
    }
    // Reads one video frame and checks it is corrected at the start the camera made it at.
    ::testing::AssertionResult ReadCorrected(uint32_t *counter, sim::MadeFrame *made) {
        const ORQErrorCode rc = ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                                                static_cast<int32_t>(Deadline(2000)));
        if (rc != Success) return ::testing::AssertionFailure() << "read answered " << rc;
        return CorrectedFrame(rig, image, kMoveW, kMoveH, correction, counter, made);
    }

    Correction correction = GetParam().correction;
    ApiCameraRig rig{ProductIdOfClass(GetParam().design.className), SetupFor(GetParam().correction)};
    CCameraBase *camera = nullptr;
    std::string dir = MakeTempDir("startmoves");
    uint32_t unknownPerMove = 0;
    std::vector<uint8_t> image = std::vector<uint8_t>(size_t(kMoveW) * kMoveH);
};

// A tracking program moves the region again and again while video runs, each time while the
// camera holds a frame it has begun: video goes on (the stream is never stopped and the capture
// never restarted), every frame read is corrected with the maps of the start the camera made it
// at, frames come in order, a move leaves out at most the one frame a frame memory may hold, and
// every frame the camera made is read or counted as dropped.
TEST_P(StartMoves, VideoKeepsRunningAndEachFrameIsCorrectedAtItsStart) {
    TimedLines lines;
    // The capture log, for a failure (also one that ends the test early).
    const struct PrintedOnFailure {
        const TimedLines &lines;
        ~PrintedOnFailure() {
            if (::testing::Test::HasFailure()) std::cerr << lines.Text();
        }
    } printed{lines};
    LineTimes empty("nothing get count"), failed(kFailedPass);
    const LogCapture log(true, [&](const std::string &line) {
        lines.See(line);
        empty.See(line);
        failed.See(line);
    });
    const uint64_t discardedBefore = rig.sim->Stats().framesDiscarded;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    uint32_t lastRead = 0, notRead = 0;
    sim::MadeFrame made;
    ASSERT_TRUE(ReadCorrected(&lastRead, &made));
    // The passes the test judges are those of the moves; how long video took to start is not its
    // concern (a busy host may run the start slowly enough for a pass or two to give up).
    const auto movesBegin = std::chrono::steady_clock::now();
    const uint64_t stopsBefore = rig.sim->Stats().streamStops;
    const size_t startsBefore = log.CountContaining("start capture create thread");
    for (const auto &move : kMoves) {
        SCOPED_TRACE(::testing::Message() << "move to (" << move.x << ", " << move.y << ")");
        const size_t leftOutBefore = log.CountContaining(kLeftOut);
        const auto before = Start();
        // The camera holds a frame it has begun, and one more in its frame memory when it has one.
        rig.sim->HoldFrameBytes(true);
        EXPECT_TRUE(WaitUntil([&] { return rig.sim->HoldsFrame() && (!camera->bDDR || rig.sim->MemoryHoldsFrame()); },
                              Deadline(2000), 1));
        ASSERT_EQ(ORQSetStartPos(rig.id, move.x, move.y), Success);
        rig.sim->HoldFrameBytes(false);
        // Frames of the start before come first, then those of the start the move set.
        for (int read = 0;; ++read) {
            uint32_t counter = 0;
            ASSERT_LT(read, 20) << "no frame of the new start";
            ASSERT_TRUE(ReadCorrected(&counter, &made)) << "read " << read;
            ASSERT_GT(counter, lastRead) << "frames out of order";
            notRead += counter - lastRead - 1;
            lastRead = counter;
            if (std::pair{made.originX, made.originY} != before) break;
        }
        EXPECT_EQ(std::pair(made.originX, made.originY), Start()) << "the frame is not at the start reported";
        EXPECT_LE(log.CountContaining(kLeftOut) - leftOutBefore, unknownPerMove) << "frames of a known start left out";
    }
    // Counted since the start: a frame left out counts with the dropped frames, as one the ring
    // had no room for does.
    const size_t leftOut = log.CountContaining(kLeftOut);
    const auto dropped = static_cast<uint32_t>(std::max(rig.Dropped(), 0));
    const auto discarded = static_cast<uint32_t>(rig.sim->Stats().framesDiscarded - discardedBefore);
    EXPECT_GE(dropped, leftOut) << "frames left out at the moves not counted as dropped";
    EXPECT_LE(notRead, dropped + discarded + LostInFailedPasses(failed))
        << "frames made and neither read nor counted as dropped";
    // A move that restreams stops the stream at every move. A capture thread that gives up read
    // after read resets the camera, which stops the stream once more; that is no fault of the
    // moves where the camera's record shows a frame overdue at each empty read (the frame the test
    // held across a move that a busy host made slowly, or a frame thread it ran late), never while
    // the camera's frames came on time.
    if (!GetParam().design.startPosRestreams) {
        const size_t resets = log.CountContaining("no frame more than 5, reset!");
        for (const LineTimes *given : {&empty, &failed})
            EXPECT_EQ(EmptyReadsWithNoFrameOverdue(*rig.sim, given->Times(movesBegin), kOverdue, kOverdueWithin), 0u)
                << "reads given up while the camera's frames came on time\n"
                << FramesAround(*rig.sim, given->Times(movesBegin));
        EXPECT_LE(rig.sim->Stats().streamStops, stopsBefore + resets) << "the stream stopped at the moves";
    }
    EXPECT_EQ(log.CountContaining("start capture create thread"), startsBefore) << "the capture restarted";
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// Moves that come faster than frames and faster than the frames in flight (every 25 ms at 10 ms
// frames) cost video no more than that: the moves merge, each frame read is corrected at its own
// start, and only a frame a frame memory may hold at a move is left out. A move that restreams
// stops the frame it cuts, so those designs are left to the test above.
TEST_P(StartMoves, MovesFasterThanFramesKeepVideoAtItsRate) {
    if (GetParam().design.startPosRestreams) GTEST_SKIP() << "a move restreams";
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 10000));
    LineTimes failed(kFailedPass);
    const LogCapture log(true, [&](const std::string &line) { failed.See(line); });
    const uint64_t discardedBefore = rig.sim->Stats().framesDiscarded;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    uint32_t counter = 0, first = 0;
    sim::MadeFrame made;
    ASSERT_TRUE(ReadCorrected(&first, &made));
    const auto movesBegin = std::chrono::steady_clock::now();  // the passes judged are the moves'
    const uint32_t movesBefore = camera->StartMoves();
    std::atomic<bool> reading{true};
    std::thread mover([&] {
        for (size_t m = 0; reading.load(); ++m) {
            const auto &to = kMoves[m % std::size(kMoves)];
            EXPECT_EQ(ORQSetStartPos(rig.id, to.x, to.y), Success);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    uint32_t reads = 0, last = first;
    std::vector<std::pair<int32_t, int32_t>> starts;
    for (; reads < 60 && !HasFailure(); ++reads) {
        EXPECT_TRUE(ReadCorrected(&counter, &made)) << "read " << reads;
        EXPECT_GT(counter, last) << "frames out of order";
        last = counter;
        if (starts.empty() || starts.back() != std::pair{made.originX, made.originY})
            starts.emplace_back(made.originX, made.originY);
    }
    reading = false;
    mover.join();
    // A frame is counted as dropped before it is logged as left out.
    const size_t leftOut = log.CountContaining(kLeftOut);
    const auto dropped = static_cast<uint32_t>(std::max(rig.Dropped(), 0));
    const auto discarded = static_cast<uint32_t>(rig.sim->Stats().framesDiscarded - discardedBefore);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    const uint32_t moves = camera->StartMoves() - movesBefore;
    EXPECT_GT(starts.size(), 3u) << "the frames read were not made at the starts moved to";
    EXPECT_LE(leftOut, size_t{moves} * unknownPerMove) << moves << " moves";
    // Every frame the camera made since the first read was read or counted as dropped, and those
    // left out at the moves are among the dropped.
    EXPECT_LE(last - first - reads, dropped + discarded + LostInFailedPasses(failed))
        << "frames made and neither read nor counted";
    EXPECT_EQ(EmptyReadsWithNoFrameOverdue(*rig.sim, failed.Times(movesBegin), kOverdue, kOverdueWithin), 0u)
        << "reads given up while the camera's frames came on time\n" << FramesAround(*rig.sim, failed.Times(movesBegin));
    EXPECT_GE(dropped, leftOut);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// The checks of how moves are ordered with the capture's own steps, which one correction covers:
// the dark frame's.
class StartMovesWithDark : public StartMoves {};

// A move still waiting for the capture's next frame boundary when the caller stops the capture is
// made as the capture ends, on the camera the stop left stopped (its stream and its sensor as a
// stop with no move leaves them): the start reported from the request on is the one asked for,
// and the next video's frames are made there. An initialisation meanwhile ends the capture as
// well, and goes on with the camera as the move left it.
TEST_P(StartMovesWithDark, AMoveWaitingWhenCaptureEndsIsMadeThen) {
    std::pair<bool, bool> afterMoveStop;  // the stream and the sensor's streaming after that stop
    LineTimes failed(kFailedPass);
    const LogCapture log(true, [&](const std::string &line) { failed.See(line); });
    for (const bool init : {false, true}) {
        SCOPED_TRACE(init ? "init" : "stop");
        ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        uint32_t counter = 0;
        sim::MadeFrame made;
        ASSERT_TRUE(ReadCorrected(&counter, &made));
        rig.sim->HoldFrameBytes(true);
        EXPECT_TRUE(WaitUntil([&] { return rig.sim->HoldsFrame(); }, Deadline(2000), 1));
        const auto holding = std::chrono::steady_clock::now();
        ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
        // The camera's start moves only at a frame boundary: while the camera holds its frame, the
        // only one is a pass the loop gave up on the held bytes (a busy host may reach it at once).
        if (std::pair(camera->iStartX.load(), camera->iStartY.load()) != std::pair(0, 0)) {
            EXPECT_TRUE(WaitUntil([&] { return !failed.Times(holding).empty(); }, Deadline(1000), 1))
                << "moved under the frame the camera holds";
        }
        EXPECT_NE(Start(), std::pair(0, 0)) << "the move is not reported at once";
        ASSERT_EQ(init ? ORQInitCamera(rig.id) : ORQStopVideoCapture(rig.id), Success);
        rig.sim->HoldFrameBytes(false);
        if (init) {
            // The initialisation sets the camera up afresh, its region and start too.
            ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 2000));
            const std::string dark = WriteDarkBmp(dir, "dark.bmp", rig.info.MaxWidth, rig.info.MaxHeight, DarkAt);
            ASSERT_EQ(ORQEnableDarkSubtract(rig.id, dark.c_str()), Success);
            continue;
        }
        afterMoveStop = {rig.sim->Streaming(), rig.sim->SensorStreaming()};
        const auto moved = Start();
        EXPECT_NE(moved, std::pair(0, 0)) << "the move was lost";
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(ReadCorrected(&counter, &made));
        EXPECT_EQ(std::pair(made.originX, made.originY), moved);
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        EXPECT_FALSE(afterMoveStop.first) << "the stream was on again after the stop";
        EXPECT_EQ(afterMoveStop.second, rig.sim->SensorStreaming()) << "the sensor streamed again after the stop";
    }
}

// Moves asked for one after the other while the camera holds a frame merge, and the latest wins,
// also when it is the start the camera is still at: video goes on at that start.
struct MergeCase {
    const char *name;
    std::pair<int32_t, int32_t> first, last;
};
constexpr MergeCase kMerges[] = {
    {"and back", {64, 32}, {0, 0}},  // the camera is at (0, 0)
    {"on", {64, 32}, {128, 96}},
};

TEST_P(StartMovesWithDark, MovesAskedTogetherEndAtTheLatest) {
    // Where each latest start lands (a design aligns it), asked for with no capture running.
    std::vector<std::pair<int32_t, int32_t>> lands;
    for (const MergeCase &m : kMerges) {
        ASSERT_EQ(ORQSetStartPos(rig.id, m.last.first, m.last.second), Success);
        lands.push_back(Start());
    }
    ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    uint32_t counter = 0;
    sim::MadeFrame made;
    ASSERT_TRUE(ReadCorrected(&counter, &made));
    for (size_t i = 0; i < std::size(kMerges); ++i) {
        const MergeCase &m = kMerges[i];
        SCOPED_TRACE(m.name);
        rig.sim->HoldFrameBytes(true);
        EXPECT_TRUE(WaitUntil([&] { return rig.sim->HoldsFrame(); }, Deadline(2000), 1));
        ASSERT_EQ(ORQSetStartPos(rig.id, m.first.first, m.first.second), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, m.last.first, m.last.second), Success);
        rig.sim->HoldFrameBytes(false);
        // The frames the camera held or had begun come first; a few later, only the latest start.
        std::pair<int32_t, int32_t> at;
        for (int read = 0; read < 6; ++read) {
            ASSERT_TRUE(ReadCorrected(&counter, &made)) << "read " << read;
            at = {made.originX, made.originY};
        }
        EXPECT_EQ(at, lands[i]) << "video is not at the latest start asked for";
        EXPECT_EQ(Start(), lands[i]);
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A snap that ended before a start move stays readable after it: the frame of the start it was
// taken at, corrected with that start's maps.
TEST_P(StartMoves, AFinishedSnapStaysReadable) {
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
    EXPECT_EQ(rig.ExpStatus(), EXP_SUCCESS);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    sim::MadeFrame made;
    EXPECT_TRUE(CorrectedFrame(rig, image, kMoveW, kMoveH, correction, nullptr, &made));
    EXPECT_EQ(made.originX, 0);
    EXPECT_EQ(made.originY, 0);
}

// A snap whose frame is on its way when the start moves is finished at the start it began at,
// with that start's maps; the move follows it, and the next snap is made at the new start.
TEST_P(StartMoves, ASnapIsFinishedAtItsStartAndTheMoveFollows) {
    rig.sim->HoldFrameBytes(true);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_TRUE(WaitUntil([&] { return rig.sim->HoldsFrame(); }, Deadline(2000), 1));
    ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
    rig.sim->HoldFrameBytes(false);
    ASSERT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    sim::MadeFrame made;
    EXPECT_TRUE(CorrectedFrame(rig, image, kMoveW, kMoveH, correction, nullptr, &made));
    EXPECT_EQ(std::pair(made.originX, made.originY), std::pair(0, 0)) << "the snap was not made at its own start";
    const auto moved = Start();
    EXPECT_NE(moved, std::pair(0, 0)) << "the move did not follow the snap";
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_TRUE(CorrectedFrame(rig, image, kMoveW, kMoveH, correction, nullptr, &made));
    EXPECT_EQ(std::pair(made.originX, made.originY), moved);
}

// A longer snap whose exposure is under way when the start moves, once and again, succeeds with
// the frame of the start it began at; the last move is in force after it. So does one moved from
// at once, as the start call returns, before its capture thread may have begun.
constexpr struct {
    const char *name;
    int afterMs;
} kSnapMoves[] = {{"at once", 0}, {"during its exposure", 60}};

TEST_P(StartMovesWithDark, ALongerSnapIsNotCutByMovesDuringItsExposure) {
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 300000));
    for (const auto &when : kSnapMoves) {
        SCOPED_TRACE(when.name);
        ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        if (when.afterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(when.afterMs));
        ASSERT_EQ(ORQSetStartPos(rig.id, 128, 96), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
        ASSERT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        sim::MadeFrame made;
        EXPECT_TRUE(CorrectedFrame(rig, image, kMoveW, kMoveH, correction, nullptr, &made));
        EXPECT_EQ(std::pair(made.originX, made.originY), std::pair(0, 0)) << "the snap was not made at its own start";
        EXPECT_NE(Start(), std::pair(0, 0)) << "the moves did not follow the snap";
    }
}

// ---- Starts and moves as a snap ends --------------------------------------------------------------

// Once a snap's frame can be read, its thread still has its end to run: it makes the start move
// held for the snap, with the dark frame mapped to the new start, and the driver's requests for
// it. The calls below come in that window, which the camera's slow requests keep open for tens of
// milliseconds.
class SnapEnds : public StartMovesWithDark {
protected:
    void TearDown() override { rig.sim->SetControlDelayMs(0); }
    // A 10 ms snap with a start move to `to` asked for 5 ms into it, its frame read as soon as a
    // read answers with it (polled every millisecond); *counter gets the frame's counter. The
    // camera answers each request after kSlowRequestMs from the move on, until Fast().
    ::testing::AssertionResult SnapWithAMove(std::pair<int32_t, int32_t> to, uint32_t *counter) {
        if (ORQStartExposure(rig.id, 0) != Success) return ::testing::AssertionFailure() << "the snap did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const ORQErrorCode moved = ORQSetStartPos(rig.id, to.first, to.second);
        rig.sim->SetControlDelayMs(kSlowRequestMs);
        if (moved != Success) return ::testing::AssertionFailure() << "the move during the snap was refused";
        const auto size = static_cast<int32_t>(image.size());
        if (!WaitUntil([&] { return ORQGetDataAfterExp(rig.id, image.data(), size) == Success; }, Deadline(3000), 1))
            return ::testing::AssertionFailure() << "the snap's frame was never read";
        return CorrectedFrame(rig, image, kMoveW, kMoveH, correction, counter);
    }
    void Fast() { rig.sim->SetControlDelayMs(0); }
    static constexpr uint32_t kSlowRequestMs = 10;
    // The slow requests keep the window open in every trial: a start made in it failed each time.
    static constexpr int kTrials = 4;
    // Starts asked for one after the other: each differs from the one before, also across the end.
    static constexpr std::pair<int32_t, int32_t> kTo[] = {{64, 32}, {128, 96}, {0, 0}, {96, 64}};
};

// A snap started at once after a snap's frame was read is a capture of its own: it ends with a
// frame of its own, made after the one read.
TEST_P(SnapEnds, ASnapStartedAtOnceEndsWithAFrameOfItsOwn) {
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 10000));
    int without = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        uint32_t first = 0, second = 0;
        ASSERT_TRUE(SnapWithAMove(kTo[size_t(trial) % std::size(kTo)], &first));
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        Fast();
        const int32_t status = rig.WaitSnap(Deadline(3000));
        const bool read = status == EXP_SUCCESS &&
                          ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())) == Success &&
                          CorrectedFrame(rig, image, kMoveW, kMoveH, correction, &second);
        if (!read || second <= first) {
            ++without;
            ADD_FAILURE() << "the second snap ended as " << status << " with "
                          << (read ? "the first snap's frame" : "no frame read");
        }
    }
    EXPECT_EQ(without, 0) << "of " << kTrials << " snaps started right after a snap's frame was read";
}

// Video started at once after a snap's frame was read runs: its first frame comes.
TEST_P(SnapEnds, VideoStartedAtOnceDeliversFrames) {
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 10000));
    int without = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        uint32_t snapped = 0, counter = 0;
        sim::MadeFrame made;
        ASSERT_TRUE(SnapWithAMove(kTo[size_t(trial) % std::size(kTo)], &snapped));
        const ORQErrorCode started = ORQStartVideoCapture(rig.id);
        Fast();
        EXPECT_EQ(started, Success);
        const ::testing::AssertionResult read = ReadCorrected(&counter, &made);
        if (started != Success || !read || counter <= snapped) {
            ++without;
            ADD_FAILURE() << "video started as " << started << ": " << (read ? "the snap's frame" : read.message());
        }
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    }
    EXPECT_EQ(without, 0) << "of " << kTrials << " video runs started right after a snap's frame was read";
}

// A move asked for at once after a snap's frame was read is made on the camera the snap leaves
// stopped, and it stays stopped: its stream and its sensor as a snap with no move leaves them.
TEST_P(SnapEnds, AMoveAtOnceLeavesTheCameraStopped) {
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 10000));
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    const std::pair<bool, bool> stopped{rig.sim->Streaming(), rig.sim->SensorStreaming()};
    EXPECT_FALSE(stopped.first) << "a snap left the stream on";
    int streaming = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const auto &during = kTo[size_t(2 * trial) % std::size(kTo)];
        const auto &after = kTo[size_t(2 * trial + 1) % std::size(kTo)];
        ASSERT_TRUE(SnapWithAMove(during, nullptr));
        ASSERT_EQ(ORQSetStartPos(rig.id, after.first, after.second), Success);
        Fast();
        // Settled: the snap's thread has ended, and the move with it.
        ASSERT_NE(rig.WaitSnap(Deadline(3000)), EXP_WORKING);
        const std::pair<bool, bool> now{rig.sim->Streaming(), rig.sim->SensorStreaming()};
        if (now != stopped) {
            ++streaming;
            ADD_FAILURE() << "after the snap the stream is " << (now.first ? "on" : "off") << " and the sensor "
                          << (now.second ? "streams" : "stands still");
        }
    }
    EXPECT_EQ(streaming, 0) << "of " << kTrials << " moves made right after a snap's frame was read";
}

// A move still waiting when video stops is made on the stopped camera: the FPGA's control
// register (its data gate) is left as a stop with no move leaves it, closed.
TEST_P(StartMovesWithDark, AMoveMadeAtAStopLeavesTheDataGateClosed) {
    uint32_t counter = 0;
    sim::MadeFrame made;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(ReadCorrected(&counter, &made));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    const uint8_t control = rig.sim->FpgaRegister(0);
    const bool sensorStreams = rig.sim->SensorStreaming();
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_TRUE(ReadCorrected(&counter, &made));
    rig.sim->HoldFrameBytes(true);
    EXPECT_TRUE(WaitUntil([&] { return rig.sim->HoldsFrame(); }, Deadline(2000), 1));
    ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    rig.sim->HoldFrameBytes(false);
    EXPECT_NE(Start(), std::pair(0, 0)) << "the move was lost";
    EXPECT_EQ(int(rig.sim->FpgaRegister(0)), int(control)) << "the data gate is not as a stop leaves it";
    EXPECT_FALSE(rig.sim->Streaming());
    EXPECT_EQ(rig.sim->SensorStreaming(), sensorStreams) << "the sensor is not as a stop leaves it";
}

// ---- Start moves with no correction on ------------------------------------------------------------

// No frame is corrected by the maps of its start, and still the capture decides where its frames
// are made: a move is held while it starts or ends and made by its loop while it runs.
class CorrectionsOff : public StartMoves {
protected:
    // Moves the start back and forth between two places, as fast as the calls go, until Stop.
    class Mover {
    public:
        explicit Mover(int32_t id) : thread_([this, id] {
            for (int m = 0; moving_.load(); ++m) {
                const auto &to = kMoves[m % 2];
                EXPECT_EQ(ORQSetStartPos(id, to.x, to.y), Success);
                moves_.fetch_add(1);
            }
        }) {}
        ~Mover() { Stop(); }
        // Once a move has been made; then the last one is waited for.
        void Stop() {
            WaitUntil([&] { return moves_.load() > 0; }, Deadline(2000), 1);
            moving_ = false;
            if (thread_.joinable()) thread_.join();
        }

    private:
        std::atomic<bool> moving_{true};
        std::atomic<int> moves_{0};
        std::thread thread_;
    };
    // What a stop with no move leaves on the camera: its stream, its sensor's streaming and the
    // FPGA's control register (its data gate).
    struct Stopped {
        bool stream, sensor;
        int control;
        bool operator==(const Stopped &) const = default;
    };
    Stopped Now() const { return {rig.sim->Streaming(), rig.sim->SensorStreaming(), rig.sim->FpgaRegister(0)}; }
    static std::string Shown(const Stopped &s) {
        std::ostringstream os;
        os << "stream " << (s.stream ? "on" : "off") << ", sensor " << (s.sensor ? "streams" : "stands still")
           << ", FPGA register 0 = 0x" << std::hex << s.control;
        return os.str();
    }
    // Runs `trial` (a capture's end with moves made beside it) kTrials times, and checks that each
    // left the camera as `stopped`, what such an end with no move leaves.
    template <class Trial>
    void ExpectEachLeaves(const Stopped &stopped, const char *end, Trial trial) {
        int moved = 0;
        for (int t = 0; t < kTrials && !HasFatalFailure(); ++t) {
            SCOPED_TRACE(::testing::Message() << "trial " << t);
            trial();
            if (const Stopped now = Now(); now != stopped) {
                ++moved;
                ADD_FAILURE() << "after the " << end << ": " << Shown(now) << "; one with no move leaves "
                              << Shown(stopped);
            }
        }
        EXPECT_EQ(moved, 0) << "of " << kTrials << " " << end << "s with moves made beside them";
    }
    static constexpr int kTrials = 2;
};

// Moves made again and again while video stops: none of them turns the stream or the data gate on
// again, the camera is as a stop with no move leaves it.
TEST_P(CorrectionsOff, MovesRacingAStopLeaveTheCameraStopped) {
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 5000));
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    uint32_t counter = 0;
    sim::MadeFrame made;
    ASSERT_TRUE(ReadCorrected(&counter, &made));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    const Stopped stopped = Now();
    EXPECT_FALSE(stopped.stream) << "a stop left the stream on";
    ExpectEachLeaves(stopped, "stop", [&] {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(ReadCorrected(&counter, &made));
        Mover mover(rig.id);
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    });
}

// Moves made again and again through a snap, its end included: the snap ends with its frame, and
// the camera is as a snap with no move leaves it.
TEST_P(CorrectionsOff, MovesRacingASnapsEndLeaveTheCameraStopped) {
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 20000));
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    const Stopped stopped = Now();
    EXPECT_FALSE(stopped.stream) << "a snap left the stream on";
    ExpectEachLeaves(stopped, "snap", [&] {
        Mover mover(rig.id);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        EXPECT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    });
}

// The first frame read after a move has returned, while video runs, is the full frame's crop at
// the start the camera then reports; a frame of the start before that was not yet read is left
// out and counted as dropped.
TEST_P(CorrectionsOff, TheFirstFrameAfterAMoveIsAtTheStartReported) {
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 5000));
    LineTimes failed(kFailedPass);
    const LogCapture log(true, [&](const std::string &line) { failed.See(line); });
    const uint64_t discardedBefore = rig.sim->Stats().framesDiscarded;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    uint32_t first = 0, last = 0, reads = 0;
    sim::MadeFrame made;
    ASSERT_TRUE(ReadCorrected(&first, &made));
    last = first;
    int elsewhere = 0;
    for (const auto &move : kMoves) {
        SCOPED_TRACE(::testing::Message() << "move to (" << move.x << ", " << move.y << ")");
        ASSERT_EQ(ORQSetStartPos(rig.id, move.x, move.y), Success);
        uint32_t counter = 0;
        ASSERT_TRUE(ReadCorrected(&counter, &made));
        const auto reported = Start();
        ++reads;
        EXPECT_GT(counter, last) << "frames out of order";
        last = counter;
        if (std::pair(made.originX, made.originY) != reported) {
            ++elsewhere;
            ADD_FAILURE() << "frame " << counter << " is the crop at (" << made.originX << ", " << made.originY
                          << "), the start reported (" << reported.first << ", " << reported.second << ")";
        }
    }
    const auto dropped = static_cast<uint32_t>(std::max(rig.Dropped(), 0));
    const auto discarded = static_cast<uint32_t>(rig.sim->Stats().framesDiscarded - discardedBefore);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(elsewhere, 0) << "of " << std::size(kMoves) << " first frames after a move";
    EXPECT_LE(last - first - reads, dropped + discarded + LostInFailedPasses(failed))
        << "frames made and neither read nor counted as dropped";
}

// A capture thread held before its loop begins, until released: the capture stays starting.
std::atomic<bool> gLoopReleased{true};
orq::ThreadCtrl::Body gLoopBody = nullptr;
void HeldLoop(std::atomic<bool> *running, void *camera) {
    WaitUntil([] { return gLoopReleased.load(); }, Deadline(5000), 1);
    gLoopBody(running, camera);
}

// A start repeated while the capture is still starting (its loop has not begun) answers at once:
// a second video start with Success, a video start beside a snap with ExposureInProgress, a second
// snap start with Success; none waits for an end that is not coming.
TEST_P(CorrectionsOff, AStartRepeatedWhileStartingAnswersAtOnce) {
    constexpr struct {
        const char *name;
        bool snap;
        ORQErrorCode again;  // a video start's answer
    } kStarts[] = {{"video", false, Success}, {"snap", true, ExposureInProgress}};
    gLoopBody = camera->WorkingThr.Func();
    ASSERT_NE(gLoopBody, nullptr);
    ASSERT_TRUE(camera->WorkingThr.SetFunc(&HeldLoop));
    const struct Restored {
        CCameraBase &camera;
        ~Restored() {
            gLoopReleased = true;
            camera.StopCapture();
            camera.WorkingThr.SetFunc(gLoopBody);
        }
    } restored{*camera};
    for (const auto &first : kStarts) {
        SCOPED_TRACE(first.name);
        gLoopReleased = false;
        ASSERT_EQ(first.snap ? ORQStartExposure(rig.id, 0) : ORQStartVideoCapture(rig.id), Success);
        const ORQErrorCode video = ORQStartVideoCapture(rig.id);
        const ORQErrorCode snap = first.snap ? ORQStartExposure(rig.id, 0) : Success;
        EXPECT_EQ(camera->Capture().Now(), CaptureState::Phase::Starting) << "the capture left its start";
        gLoopReleased = true;
        EXPECT_EQ(video, first.again) << "a video start while the " << first.name << " starts";
        EXPECT_EQ(snap, Success) << "a snap start while the snap starts";
        if (first.snap) {
            EXPECT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
        } else {
            uint32_t counter = 0;
            sim::MadeFrame made;
            EXPECT_TRUE(ReadCorrected(&counter, &made));
        }
        EXPECT_EQ(first.snap ? ORQStopExposure(rig.id) : ORQStopVideoCapture(rig.id), Success);
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, CorrectionsOff, ::testing::ValuesIn(MoveCases({Correction::None})), MoveCaseName);

// A capture whose thread cannot start holds a move asked for during its start no longer than
// the start: the move is made on the camera the start left stopped. The design whose FPGA is
// told of each snap makes a request during the start, which the camera answers slowly, and the
// move is asked for from beside the start call (an exported move would wait for it to return).
TEST(HeldMoves, AFailedCaptureStartLetsAMoveAskedMeanwhileGo) {
    ApiCameraRig rig{"CCameraK27MM_Pro"};
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(kMoveW, kMoveH, 2000));
    ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    const std::pair<int32_t, int32_t> lands{x, y};
    ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
    const std::string dark = WriteDarkBmp(MakeTempDir("failedstart"), "dark.bmp", rig.info.MaxWidth, rig.info.MaxHeight, DarkAt);
    ASSERT_EQ(ORQEnableDarkSubtract(rig.id, dark.c_str()), Success);
    CCameraBase *camera = api::CameraObjects[rig.id].load();
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(camera->MapsFollowStart());
    const orq::ThreadCtrl::Body body = camera->WorkingThr.Func();
    ASSERT_TRUE(camera->WorkingThr.SetFunc(nullptr));  // the capture thread cannot start
    // The start's first request to the camera (the snap flag's) comes once it holds moves; each
    // takes 40 ms, and the flag takes two.
    rig.sim->SetControlDelayMs(40);
    rig.sim->ClearRequestLog();
    // The start answers what it did: no capture.
    std::thread start([&] { EXPECT_EQ(ORQStartExposure(rig.id, 0), OperationFailed); });
    const bool starting = WaitUntil([&] { return !rig.sim->RequestLog().empty(); }, Deadline(2000), 1);
    const bool moved = camera->RequestStart(64 * camera->iBin, 32 * camera->iBin);
    start.join();
    rig.sim->SetControlDelayMs(0);
    camera->WorkingThr.SetFunc(body);
    EXPECT_TRUE(starting) << "the start made no request";
    EXPECT_TRUE(moved);
    EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(std::pair(x, y), lands) << "the move was lost";
    EXPECT_FALSE(rig.sim->Streaming());
    // The next capture starts, at the start moved to.
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    std::vector<uint8_t> image(size_t(kMoveW) * kMoveH);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    sim::MadeFrame made;
    EXPECT_TRUE(CorrectedFrame(rig, image, kMoveW, kMoveH, Correction::Dark, nullptr, &made));
    EXPECT_EQ(std::pair(made.originX, made.originY), lands);
}

INSTANTIATE_TEST_SUITE_P(Designs, SnapEnds, ::testing::ValuesIn(MoveCases({Correction::Dark})), MoveCaseName);

INSTANTIATE_TEST_SUITE_P(Designs, StartMoves, ::testing::ValuesIn(MoveCases()), MoveCaseName);
INSTANTIATE_TEST_SUITE_P(Designs, StartMovesWithDark, ::testing::ValuesIn(MoveCases({Correction::Dark})), MoveCaseName);

// ---- A change that fails half way ----------------------------------------------------------------

// What a failed change finds left: a finished snap's frame, or video frames after a stop.
enum class Left { FinishedSnap, StoppedVideo };

struct FailedCase {
    DesignCase design;
    Left left;
};
void PrintTo(const FailedCase &c, std::ostream *os) {
    *os << c.design.className << (c.left == Left::FinishedSnap ? " snap" : " video");
}

class FailedChange : public ::testing::TestWithParam<FailedCase> {
protected:
    ApiCameraRig rig{GetParam().design.className};
};

// The region change reaches the camera, whose every request fails from then on: whatever the
// call answers and whatever the driver stored, a read afterwards hands out no frame of before it,
// at the new geometry or at any.
TEST_P(FailedChange, LeavesNoFrameOfBeforeToBeRead) {
    ASSERT_TRUE(rig.opened);
    constexpr int kW = 640, kH = 480;
    ASSERT_TRUE(rig.Raw8Region(kW, kH, kExposureUs));
    std::vector<uint8_t> image(size_t(kW) * kH, 0x55);
    const auto size = static_cast<int32_t>(image.size());
    const bool snap = GetParam().left == Left::FinishedSnap;
    if (snap) {
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(Deadline(3000)), EXP_SUCCESS);
    } else {
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(2000))), Success);
        // More frames come into the ring, and stay there after the stop.
        const uint32_t counter = rig.sim->FrameCounter();
        ASSERT_TRUE(WaitUntil([&] { return rig.sim->FrameCounter() >= counter + 3; }, Deadline(2000), 2));
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    }

    rig.sim->FailControlRequests(1 << 20);
    ORQSetROIFormat(rig.id, kW / 2, kH / 2, 1, RAW8);
    rig.sim->FailControlRequests(0);

    std::fill(image.begin(), image.end(), 0x55);
    const ORQErrorCode rc = snap ? ORQGetDataAfterExp(rig.id, image.data(), size) : ORQGetVideoData(rig.id, image.data(), size, 0);
    EXPECT_NE(rc, Success) << "a frame of before the failed change was handed out";
    if (rc != Success) {
        EXPECT_EQ(std::count(image.begin(), image.end(), 0x55), static_cast<long>(image.size()))
            << "a read without a frame wrote into the buffer";
    }
}

std::vector<FailedCase> FailedCases() {
    std::vector<FailedCase> v;
    for (const DesignCase &d : kEveryDesign)
        for (Left left : {Left::FinishedSnap, Left::StoppedVideo}) v.push_back({d, left});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Designs, FailedChange, ::testing::ValuesIn(FailedCases()), [](const auto &info) {
    return std::string(info.param.design.className) + (info.param.left == Left::FinishedSnap ? "_Snap" : "_Video");
});

}  // namespace
}  // namespace orq::test::frame_correction
