// Exposure changes during video through the exported functions, on simulated cameras of the
// designs that switch between short frames and long exposures the capture thread times itself:
// every frame handed out is a whole frame of the camera with the exposure the camera gave it,
// none comes twice or out of order, no long frame is lost at the switch, and the long-exposure
// mode bits follow the mode whatever the moment of the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/colour12/Colour12SimGeometry.h"
#include "sdk/models/cooled/CooledSimGeometry.h"
#include "sdk/models/cooled/K48SimGeometry.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "sdk/models/ownframe/FirstUsb2Sim.h"
#include "sdk/models/reload/ReloadSimGeometry.h"
#include "sdk/models/sync/SyncSimGeometry.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sdk/models/trigger/TriggerSimGeometry.h"
#include "support/TestTime.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiPatternRig.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/RecordedFramesRig.h"
#include "sdk/api/CameraTable.h"

namespace orq::test {
namespace {

constexpr int kW = 320, kH = 240;
constexpr int32_t kShortUs = 10000;
constexpr int32_t kLongUs = 1200000;
// Frames the camera exposed this long or longer are long ones; this short or shorter, short ones.
constexpr double kLongFrameUs = 500000;
constexpr double kShortFrameUs = 100000;

struct SwitchCase {
    const char *className;
    void (*install)();
    std::function<void(sim::SimCamera &)> prepare = {};  // the camera before it is opened
    bool dropsNothing = false;  // round trips must not cost a single frame
};
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.className; }

// A camera of the case's class with the recorder as its pixel source, RAW8 of w x h.
struct SwitchRig {
    explicit SwitchRig(const SwitchCase &c, int width = kW, int height = kH)
        : rig(c.className, c.install, c.prepare), w(width), h(height) {
        if (!rig.opened) return;
        rig.sim->SetPixelGenerator(recorder);
        ready = ORQSetROIFormat(rig.id, w, h, 1, RAW8) == Success &&
                ORQSetControlValue(rig.id, Gain, 0, 0) == Success && SetExposure(kShortUs);
    }
    bool SetExposure(int32_t us) { return ORQSetControlValue(rig.id, Exposure, us, 0) == Success; }

    // The counter of the camera's frame an image shows, checked on its middle half of rows (the
    // edges carry the marker words); 0 when it shows no whole frame of the camera. The pattern
    // repeats every 256 frames, and a slow reader (a sanitizer build on a busy machine) may fall
    // that far behind the camera, so of the frames that match, the first made after `after` (the
    // frame handed out before) is taken: frames are handed out in the order they were made.
    uint32_t CounterOf(const std::vector<uint8_t> &img, uint32_t after) const {
        const sim::FrameFormat fmt = rig.sim->CurrentFormat();
        const auto sample = [&](int r, int c) { return img[static_cast<size_t>(r) * w + c]; };
        const auto value = [&](int r, int c, uint32_t counter) {
            return sim::PatternValue8(static_cast<uint32_t>(fmt.originY + r), static_cast<uint32_t>(fmt.originX + c),
                                      counter);
        };
        // The 8-bit sample is (3 row + 5 column + 7 counter) mod 256; 183 is 7's inverse mod 256.
        const uint32_t r0 = static_cast<uint32_t>(fmt.originY + h / 2), c0 = static_cast<uint32_t>(fmt.originX + w / 2);
        const uint32_t low = (183u * ((sample(h / 2, w / 2) - 3u * r0 - 5u * c0) & 0xFFu)) & 0xFFu;
        for (uint32_t counter : recorder->Frames(0, true, after)) {
            if ((counter & 0xFFu) != low) continue;
            bool whole = true;
            for (int r = h / 4; r < 3 * h / 4 && whole; ++r)
                for (int c = 0; c < w && whole; ++c) whole = sample(r, c) == value(r, c, counter);
            if (whole) return counter;
        }
        return 0;
    }

    // Reads the next frame (waiting up to waitMs, scaled) and answers its counter; 0 when no frame
    // came or it is no whole frame of the camera.
    uint32_t Next(uint32_t waitMs = 5000) {
        std::vector<uint8_t> img(static_cast<size_t>(w) * h);
        if (ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()),
                            static_cast<int32_t>(Deadline(waitMs))) != Success)
            return 0;
        const uint32_t counter = CounterOf(img, handed_);
        if (counter) handed_ = counter;
        return counter;
    }

    // Reads out the frames the ring holds now, without waiting.
    void Drain() {
        std::vector<uint8_t> img(static_cast<size_t>(w) * h);
        while (ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), 0) == Success)
            if (const uint32_t counter = CounterOf(img, handed_)) handed_ = counter;
    }

    ApiRig rig;
    const int w, h;
    std::shared_ptr<ExposureRecorder> recorder = std::make_shared<ExposureRecorder>();
    bool ready = false;

private:
    uint32_t handed_ = 0;  // the counter of the last whole frame Next() read
};

class ExposureSwitch : public ::testing::TestWithParam<SwitchCase> {};

// Video of 10 ms frames, the ring left full, then 1.2 s, then 10 ms again.
TEST_P(ExposureSwitch, EveryFrameIsFreshAndHasItsOwnExposure) {
    SwitchRig s(GetParam());
    ASSERT_TRUE(s.rig.opened);
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
    uint32_t last = s.Next();
    ASSERT_NE(last, 0u) << "no frame of short video";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The ring fills with short frames nobody reads.
        const uint64_t sent = s.rig.sim->Stats().framesSent;
        ASSERT_TRUE(s.rig.sim->WaitForFramesSent(sent + 4, Deadline(5000)));
        const uint32_t before = s.rig.sim->FrameCounter();
        ASSERT_TRUE(s.SetExposure(kLongUs));
        // Short frames from the ring first, then long ones only; the first long frame is the
        // camera's first long frame.
        uint32_t firstLong = 0;
        std::vector<uint32_t> handedLong;
        for (int longFrames = 0; longFrames < 2;) {
            const uint32_t counter = s.Next();
            ASSERT_NE(counter, 0u) << "no whole frame after frame " << last;
            EXPECT_GT(counter, last) << "a frame handed out again or out of order";
            last = counter;
            const double us = s.recorder->ExposureOf(counter);
            if (us >= kLongFrameUs) {
                if (!firstLong) firstLong = counter;
                handedLong.push_back(counter);
                ++longFrames;
            } else {
                ASSERT_FALSE(firstLong) << "frame " << counter << " of " << us << " us after long frame " << firstLong;
                ASSERT_LE(counter, before + 2) << "a short frame made after the switch";
            }
        }
        // The camera's first long exposure: the first the driver timed, on designs whose driver
        // times them. A free-run frame the camera made once its exposure register held the long
        // value, but before the capture thread began its first long exposure, may go either way:
        // it is handed out when it was read whole before, and dropped with the pipe when the long
        // exposure begins.
        std::vector<uint32_t> made = s.recorder->Frames(kLongFrameUs, true, before, true);
        if (made.empty()) made = s.recorder->Frames(kLongFrameUs, true, before);
        ASSERT_FALSE(made.empty());
        EXPECT_LE(firstLong, made.front());
        EXPECT_NE(std::find(handedLong.begin(), handedLong.end(), made.front()), handedLong.end())
            << "the first long exposure's frame " << made.front() << " was lost";

        // Back to short frames: after the first short one, only short ones.
        ASSERT_TRUE(s.SetExposure(kShortUs));
        int shortFrames = 0;
        while (shortFrames < 3) {
            const uint32_t counter = s.Next();
            ASSERT_NE(counter, 0u) << "no whole frame after frame " << last;
            EXPECT_GT(counter, last) << "a frame handed out again or out of order";
            last = counter;
            const double us = s.recorder->ExposureOf(counter);
            if (us <= kShortFrameUs)
                ++shortFrames;
            else
                ASSERT_EQ(shortFrames, 0) << "frame " << counter << " of " << us << " us after short frames";
        }
    }
    EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Designs, ExposureSwitch,
                         ::testing::Values(SwitchCase{"CCameraK19MC", &reload::InstallSimGeometry},
                                           SwitchCase{"CCameraK21MC", &reload::InstallSimGeometry},
                                           SwitchCase{"CCameraK23MC", &reload::InstallSimGeometry},
                                           SwitchCase{"CCameraK29MM", &reload::InstallSimGeometry},
                                           SwitchCase{"CCameraK30MM", &reload::InstallSimGeometry},
                                           SwitchCase{"CCameraK31MM_Pro", &reload::InstallSimGeometry},
                                           SwitchCase{"CCameraK22MM", &trigger::InstallSimGeometry},
                                           SwitchCase{"CCameraK33MM_DDR", &trigger::InstallSimGeometry},
                                           SwitchCase{"CCameraK24MC_Pro", &colour12::InstallSimGeometry},
                                           SwitchCase{"CCameraK40MC", &timed::InstallSimGeometry},
                                           SwitchCase{"CCameraK05MC_Pro", &cooled::InstallSimGeometry},
                                           SwitchCase{"CCameraK48MM_Pro", &cooled::InstallK48SimGeometry},
                                           SwitchCase{"CCameraK38MM", &sync::InstallSimGeometry},
                                           SwitchCase{"CCameraK53MM_Pro", &sync::InstallSimGeometry},
                                           SwitchCase{"CCameraK14MC", &direct::InstallSimGeometry}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- Round trips between short frames and long exposures ----------------------------------------

// Four round trips of 10 ms <-> 1.2 s during 640 x 480 video with a reader: frames keep coming
// both ways, and no switch costs an empty pass ("nothing get count") or leads to a device reset.
// (On the classes whose long-exposure threshold lies above 1.2 s the camera stays in free run.)
// The camera and the capture thread share the host: on a busy one the camera's frame thread may
// run so late that a pass's wait (a second and more) runs out before its frame leaves. Such a
// pass is no fault of the switch, and the camera's own clock shows it (EmptyReadsNotLate); a
// switch that leaves the camera sending nothing, or a wait reckoned shorter than the frame still
// to come, costs an empty pass while every frame is on time.
constexpr std::chrono::milliseconds kLateFrame{500};  // half the shortest first-chunk wait of a pass
constexpr std::chrono::milliseconds kLateWithin{1000};
class SwitchRoundTrips : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchRoundTrips, CostNoEmptyPassAndNoReset) {
    LineTimes empty("nothing get count");
    TimedLines lines;
    LogCapture log(true, [&](const std::string &line) {
        empty.See(line);
        lines.See(line);
    });
    SwitchRig s(GetParam(), 640, 480);
    ASSERT_TRUE(s.rig.opened);
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
    uint32_t last = s.Next();
    ASSERT_NE(last, 0u) << "no frame of short video";
    // Reads until `frames` frames of the wanted length came; any frame may be a whole one of the
    // camera or (at a switch) none, but the reads never come back empty.
    const auto readUntil = [&](bool wantLong, int frames) {
        for (int got = 0; got < frames;) {
            const uint32_t counter = s.Next();
            ASSERT_NE(counter, 0u) << "no whole frame after frame " << last;
            EXPECT_GT(counter, last) << "a frame handed out again or out of order";
            last = counter;
            const double us = s.recorder->ExposureOf(counter);
            if (wantLong ? us >= kLongFrameUs : us <= kShortFrameUs) ++got;
        }
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(s.SetExposure(kLongUs));
        ASSERT_NO_FATAL_FAILURE(readUntil(true, 1));
        ASSERT_TRUE(s.SetExposure(kShortUs));
        ASSERT_NO_FATAL_FAILURE(readUntil(false, 2));
    }
    EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
    EXPECT_EQ(EmptyReadsNotLate(*s.rig.sim, empty.Times(), kLateFrame, kLateWithin), 0u)
        << "empty passes while the camera's frames were on time, of " << log.CountContaining("nothing get count")
        << "\n" << FramesAround(*s.rig.sim, empty.Times());
    EXPECT_EQ(log.CountContaining("no frame more than 5, reset!"), 0u);
    EXPECT_EQ(s.rig.sim->Stats().deviceResets, 0u);
    if (GetParam().dropsNothing) {
        // A frame that was arriving when the mode changed is read to its end, not cut and dropped;
        // the only length line is that of an empty pass, let pass above.
        EXPECT_EQ(log.CountContaining("get len:"), log.CountContaining("get len:0x0 "));
        EXPECT_EQ(log.CountContaining("drop frames:"), 0u);
    }
    if (HasFailure()) std::cerr << lines.Text();
}

#define ORQ_ROUND_TRIPS(name, ...) \
    INSTANTIATE_TEST_SUITE_P(name, SwitchRoundTrips, ::testing::Values(__VA_ARGS__), \
                             [](const auto &info) { return std::string(info.param.className); })
// Rows in small groups, so that CTest runs them side by side.
ORQ_ROUND_TRIPS(TimedDirect, SwitchCase{"CCameraK40MC", &timed::InstallSimGeometry},
                SwitchCase{"CCameraK14MC", &direct::InstallSimGeometry});
ORQ_ROUND_TRIPS(Colour12, SwitchCase{"CCameraK35MC", &colour12::InstallSimGeometry},
                SwitchCase{"CCameraK26MC", &colour12::InstallSimGeometry});
ORQ_ROUND_TRIPS(Cooled, SwitchCase{"CCameraK12MM", nullptr}, SwitchCase{"CCameraK08MC_Pro", &cooled::InstallSimGeometry});
ORQ_ROUND_TRIPS(Cooled48, SwitchCase{"CCameraK48MM", &cooled::InstallK48SimGeometry},
                SwitchCase{"CCameraK13MM", nullptr});
ORQ_ROUND_TRIPS(SyncTrigger, SwitchCase{"CCameraK38MM", &sync::InstallSimGeometry},
                SwitchCase{"CCameraK22MM", &trigger::InstallSimGeometry});
ORQ_ROUND_TRIPS(ReloadUsb2, SwitchCase{"CCameraK29MM", &reload::InstallSimGeometry},
                SwitchCase{"CCameraK01MC", &ownframe::InstallFirstUsb2Sim});
ORQ_ROUND_TRIPS(OwnFraming, SwitchCase{"CCameraK15MM_Mini", nullptr},
                SwitchCase{"CCameraK07MC", nullptr});
// Old firmware enters long-exposure mode from 0.4 s on.
ORQ_ROUND_TRIPS(DirectOldFirmware, SwitchCase{"CCameraK11MC", &direct::InstallSimGeometry,
                                              [](sim::SimCamera &cam) { cam.SetFirmwareReply('V', 17); }, true});
ORQ_ROUND_TRIPS(OwnLoops, SwitchCase{"CCameraK49MM", nullptr}, SwitchCase{"CCameraK52MM", nullptr},
                SwitchCase{"CCameraK03MC", nullptr});

// ---- A shorter exposure set during the wait of a long one ---------------------------------------

struct CutCase {
    const char *className;
    int32_t longUs, shortUs;
    bool timesExposure;  // the camera sends a frame of the cut exposure, timed by the host
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.className; }

class ShorterDuringLongWait : public ::testing::TestWithParam<CutCase> {};

// The change ends the wait and a frame comes at once: no empty pass, no chunk that comes back
// empty. Where the host times the exposure, the cut exposure's own frame, exposed for neither
// value, is read but not handed out: it counts as dropped. (A chunk wait may still run out on a
// slow sanitizer build while the frame is on its way.)
TEST_P(ShorterDuringLongWait, ReadsTheFrameAtOnce) {
    const CutCase &c = GetParam();
    LogCapture log;
    SwitchRig s(SwitchCase{c.className, nullptr}, 640, 480);
    ASSERT_TRUE(s.rig.opened);
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
    ASSERT_NE(s.Next(), 0u) << "no frame of short video";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        log.Clear();
        ASSERT_TRUE(s.SetExposure(c.longUs));
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp"); }, 10000, 5));
        platform::SleepMs(300);  // well into the wait
        // The ring emptied, so that no frame after the change is dropped for want of room while
        // the frames from before it are read (a slow reader on a sanitizer build).
        s.Drain();
        const uint32_t before = s.rig.sim->FrameCounter();
        const int32_t droppedBefore = s.rig.Dropped();
        ASSERT_TRUE(s.SetExposure(c.shortUs));
        // Frames from before the change may still be in the ring.
        uint32_t counter = 0;
        do {
            counter = s.Next();
            ASSERT_NE(counter, 0u) << "no frame after the change";
        } while (counter <= before);
        if (c.timesExposure) {
            const std::vector<uint32_t> timed = s.recorder->Frames(0, true, before, true);
            ASSERT_FALSE(timed.empty()) << "the cut exposure sent no frame";
            EXPECT_LT(timed.front(), counter) << "the cut exposure's frame was handed out";
            EXPECT_EQ(s.rig.Dropped(), droppedBefore + 1) << "the cut exposure's frame was not counted as dropped";
        }
        for (int i = 0; i < 2; ++i) ASSERT_NE(s.Next(), 0u) << "video stopped";
        EXPECT_EQ(log.CountContaining("nothing get count"), 0u);
        EXPECT_EQ(log.CountContaining("get len:0x0 "), 0u);
    }
    EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
    EXPECT_EQ(s.rig.sim->Stats().deviceResets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Designs, ShorterDuringLongWait,
                         ::testing::Values(CutCase{"CCameraK48MM", 2500000, 300000, true},
                                           CutCase{"CCameraK48MM_Pro", 2500000, 300000, true},
                                           CutCase{"CCameraK15MM_Mini", 2500000, 10000, false}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- The first frame after long-exposure mode ---------------------------------------------------

struct ExitCase {
    const char *className;
    void (*install)();
    int32_t longUs;  // at or above the class's long-exposure threshold
};
void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.className; }

// Far below every threshold, and far from the short frames of a long-exposure mode.
constexpr int32_t kExitShortUs = 100000;

// A camera of the case's class in long-exposure video of c.longUs, given the short exposure the
// moment the first long exposure's frame has begun to leave the camera (its gate closed, its
// frame read out); `before` is the counter of the last frame made before that frame.
struct LeftAsLongFrameLeaves {
    explicit LeftAsLongFrameLeaves(const ExitCase &e) : c(e), s(SwitchCase{e.className, e.install}) {}

    void Run() {
        ASSERT_TRUE(s.rig.opened);
        ASSERT_TRUE(s.ready);
        ASSERT_TRUE(s.SetExposure(c.longUs));
        ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
        ASSERT_TRUE(WaitUntil([&] { return !s.recorder->Frames(0.9 * c.longUs, true, 0, true).empty(); },
                              5000 + static_cast<uint32_t>(c.longUs / 1000), 1))
            << "no long exposure";
        before = s.rig.sim->FrameCounter() - 1;
        s.rig.sim->SetControlDelayMs(exitRequestDelayMs);
        std::thread holder;
        std::atomic<bool> held{false};
        if (lockHeldMs > 0) {
            // Another thread holds the device lock as the change is made: the change waits for it.
            CCameraBase *cam = api::CameraObjects[s.rig.id].load();
            ASSERT_NE(cam, nullptr);
            holder = std::thread([&, cam] {
                std::lock_guard<platform::RecursiveLock> lk(cam->DeviceLock());
                held = true;
                platform::SleepMs(lockHeldMs);
            });
            while (!held) platform::SleepMs(1);
        }
        const bool set = s.SetExposure(kExitShortUs);
        if (holder.joinable()) holder.join();
        s.rig.sim->SetControlDelayMs(0);
        ASSERT_TRUE(set);
    }

    // Reads video until two frames of the exposure reported have come: every frame made after
    // `before` is of that exposure, or (before them) of the long one.
    void ExpectFramesAsReported() {
        const int32_t reported = s.rig.Control(Exposure);
        const auto near = [](double got, double want) { return std::abs(got - want) <= 0.03 * want; };
        for (int shortFrames = 0, frames = 0; shortFrames < 2; ++frames) {
            ASSERT_LT(frames, 6) << "no frames of the exposure reported";
            const uint32_t counter = s.Next();
            ASSERT_NE(counter, 0u) << "no frame after the change";
            if (counter <= before) continue;
            const double us = s.recorder->ExposureOf(counter);
            if (near(us, reported)) {
                ++shortFrames;
                continue;
            }
            ASSERT_TRUE(near(us, c.longUs) || us > c.longUs)
                << "frame " << counter << " exposed " << us << " us, Exposure reads " << reported;
            ASSERT_EQ(shortFrames, 0) << "a long frame after a short one";
        }
        EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
    }

    const ExitCase c;
    SwitchRig s;
    uint32_t before = 0;
    uint32_t exitRequestDelayMs = 0;  // each request of the change answered that late
    uint32_t lockHeldMs = 0;          // the device lock held by another thread this long as the change is made
};

class FirstFrameAfterLongMode : public ::testing::TestWithParam<ExitCase> {};

// The camera begins its free-run frames again as its mode bits clear, on the long mode's short
// frame registers, before the driver writes those of the new exposure. Every frame handed out
// after the change has the long exposure (its frame) or the new one: never that first frame.
TEST_P(FirstFrameAfterLongMode, HasTheExposureReported) {
    LeftAsLongFrameLeaves t(GetParam());
    ASSERT_NO_FATAL_FAILURE(t.Run());
    t.ExpectFramesAsReported();
}

// The frames left out after the mode on ORQK33 (frame memory), by how the change met the host:
//  - a host slow to write the new exposure (each request 3 ms late, some 80 ms in all): the camera,
//    free-running again as the mode's bits clear, makes frames on the mode's frame registers the
//    whole time. Those that may still come when the change ends (the one exposed, the one read
//    out, the one the queued reads hold, the one in the frame memory) are left out, and no other;
//  - a change that waits for the device lock (another thread holds it 100 ms): it leaves the mode
//    only once it has the lock, so the camera begins no frame on the mode's registers while it
//    waits, and only the first frame after the mode is left out, not the frames a span counted
//    from the wait would take for begun on them.
struct SlowExitCase {
    const char *name;
    uint32_t requestDelayMs, lockHeldMs;
    size_t laterLeftOut;  // frames left out after the first
};
void PrintTo(const SlowExitCase &c, std::ostream *os) { *os << c.name; }

class FirstFrameAfterLongModeOnASlowHost : public ::testing::TestWithParam<SlowExitCase> {};

TEST_P(FirstFrameAfterLongModeOnASlowHost, LeavesOutTheFramesBegunBeforeTheExposureWasWritten) {
    const SlowExitCase &c = GetParam();
    LogCapture log;
    LeftAsLongFrameLeaves t(ExitCase{"CCameraK33MM_DDR", &trigger::InstallSimGeometry, 1100000});
    t.exitRequestDelayMs = c.requestDelayMs;
    t.lockHeldMs = c.lockHeldMs;
    ASSERT_NO_FATAL_FAILURE(t.Run());
    t.ExpectFramesAsReported();
    EXPECT_EQ(log.CountContaining("the first frame after long-exposure mode left out"), 1u);
    EXPECT_EQ(log.CountContaining("a frame begun on long-exposure mode's frame registers left out"), c.laterLeftOut);
}

INSTANTIATE_TEST_SUITE_P(Hosts, FirstFrameAfterLongModeOnASlowHost,
                         ::testing::Values(SlowExitCase{"SlowRequests", 3, 0, 3}, SlowExitCase{"LockWait", 0, 100, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The designs whose first frame after the mode this moment does not bring out every time (the
// timed, colour 12-bit, cooled, shutter and direct-capture designs, ORQK19, ORQK20) are held by
// the cross's rows of a change made during the long exposure's wait (tests/unit/CaptureCrossTest.cpp).
INSTANTIATE_TEST_SUITE_P(Designs, FirstFrameAfterLongMode,
                         ::testing::Values(ExitCase{"CCameraK38MM", &sync::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK50MC_Pro", &sync::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK51MM_Pro", &sync::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK53MM_Pro", &sync::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK27MM_Pro", &sync::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK32MM_Pro", &sync::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK33MM_DDR", &trigger::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK52MM", nullptr, 2100000},
                                           ExitCase{"CCameraK29MM", &reload::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK37MM_Pro", &reload::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK46MM_Pro", &reload::InstallSimGeometry, 1100000},
                                           ExitCase{"CCameraK09MM", &ownframe::InstallFirstUsb2Sim, 300000},
                                           // a hold of a second, which sleeps once: left while it sleeps
                                           ExitCase{"CCameraK25MC_Pro", &colour12::InstallSimGeometry, 1000900}),
                         [](const auto &info) { return std::string(info.param.className); });

// The designs whose cameras begin their free-run frames on the mode's frame registers as the mode
// ends leave that first frame out. On some the moment that brings the frame out (a change between
// the long frame's hand-out and the next pass) lasts a fraction of a millisecond, which the cross
// meets only now and then: the designs themselves are held here.
TEST(FirstFrameAfterLongModeDesigns, LeaveTheFirstFreeRunFrameOut) {
    const auto designs = orq::capture::RegisteredDesigns();
    for (const char *name : {"ORQK22", "ORQK24", "ORQK27", "ORQK32", "ORQK36", "ORQK38", "ORQK39", "ORQK41", "ORQK48",
                             "ORQK50", "ORQK51", "ORQK52", "ORQK53", "ORQK09"}) {
        const auto it = std::find_if(designs.begin(), designs.end(),
                                     [&](const orq::capture::NamedDesign &d) { return std::string_view(d.name) == name; });
        ASSERT_NE(it, designs.end()) << name;
        EXPECT_TRUE(it->design->firstFrameAfterLongModeLeftOut) << name;
    }
}

// A snap begun in long-exposure mode and given a short exposure once the capture thread has
// started the camera's stream (released it and reset the pipe) but before its first pass: no long
// exposure began, and the camera, free-running from the moment its mode bits clear, begins its
// first frame on the mode's frame registers (about 14 ms). The snap leaves it out and ends with a
// frame of the exposure reported. The thread's first read returns late, so the change, made
// meanwhile, comes in that moment, as a busy host that ran the thread late there brings it about.
struct LoweredCase {
    const char *className;
    bool usb2;
};
void PrintTo(const LoweredCase &c, std::ostream *os) { *os << c.className << (c.usb2 ? "@usb2" : ""); }

class SnapLoweredAsItsStreamStarts : public ::testing::TestWithParam<LoweredCase> {};

TEST_P(SnapLoweredAsItsStreamStarts, EndsWithAFrameOfTheExposureReported) {
    const LoweredCase &c = GetParam();
    RecordedFramesRig r(c.className, [&](sim::SimCameraConfig &config) {
        if (c.usb2) config.usb3Host = false;
    });
    ApiCameraRig &rig = r.rig;
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(kW, kH, 2100000));
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_TRUE(cam && cam->bLongExpMode);
    rig.sim->ClearWriteTrace();
    rig.sim->ReturnLateFromNextRead(300);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 2000, 1)) << "no read was queued";
    ASSERT_TRUE(r.SetExposure(kExitShortUs));
    const std::vector<sim::RegisterWrite> trace = rig.sim->WriteTrace();
    if (std::any_of(trace.begin(), trace.end(), [](const sim::RegisterWrite &w) {
            return w.space == sim::RegisterSpace::Fpga && w.reg == 11 && (w.value & 1);
        }))
        GTEST_SKIP() << "the long exposure began before the change (a host too slow for the moment)";
    ASSERT_FALSE(cam->bLongExpMode);
    const int32_t reported = rig.Control(Exposure);
    const uint32_t counter = r.SnapFrame(Deadline(5000));
    ASSERT_NE(counter, 0u) << "the snap failed";
    EXPECT_TRUE(r.Exposed(counter, reported))
        << "frame " << counter << " exposed " << r.recorder->ExposureOf(counter) << " us, Exposure reads " << reported;
}

INSTANTIATE_TEST_SUITE_P(Designs, SnapLoweredAsItsStreamStarts,
                         ::testing::Values(LoweredCase{"CCameraK46MM_Pro", true}, LoweredCase{"CCameraK47MM_Pro", true},
                                           LoweredCase{"CCameraK46MM_Pro", false}),
                         [](const auto &info) {
                             return std::string(info.param.className) + (info.param.usb2 ? "_usb2" : "");
                         });

// What meets the change while the first frame after the mode is on its way.
enum class Meets { SameChange, RefusedCall, Stop, Init, Close };
void PrintTo(Meets m, std::ostream *os) {
    constexpr const char *names[] = {"SameChange", "RefusedCall", "Stop", "Init", "Close"};
    *os << names[static_cast<int>(m)];
}

// Makes m meet a change of the exposure to us during video: the same change again, refused calls,
// a stop and a start, or an init (or a close and a reopen and a start) after which the region and
// the exposure are set again, through `set` (the change, then).
void Meet(SwitchRig &s, Meets m, int32_t us, const std::function<void(int32_t)> &set) {
    const auto setAgain = [&] {
        ASSERT_EQ(ORQSetROIFormat(s.rig.id, s.w, s.h, 1, RAW8), Success);
        ASSERT_NO_FATAL_FAILURE(set(us));
    };
    switch (m) {
    case Meets::SameChange:
        ASSERT_TRUE(s.SetExposure(us));
        break;
    case Meets::RefusedCall:
        EXPECT_NE(ORQSetCameraMode(s.rig.id, TrigA1), Success) << "a mode change during video";
        EXPECT_NE(ORQSetROIFormat(s.rig.id, 0, 0, 1, RAW8), Success);
        break;
    case Meets::Stop:
        ASSERT_EQ(ORQStopVideoCapture(s.rig.id), Success);
        ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
        break;
    case Meets::Init:
        ASSERT_EQ(ORQInitCamera(s.rig.id), Success);
        ASSERT_NO_FATAL_FAILURE(setAgain());
        break;
    case Meets::Close:
        ASSERT_EQ(ORQCloseCamera(s.rig.id), Success);
        ASSERT_EQ(ORQOpenCamera(s.rig.id), Success);
        ASSERT_EQ(ORQInitCamera(s.rig.id), Success);
        ASSERT_NO_FATAL_FAILURE(setAgain());
        ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
        break;
    }
}

class FirstFrameAfterLongModeMeets : public ::testing::TestWithParam<std::tuple<ExitCase, Meets>> {};

// Nothing hangs, and no frame handed out after it holds another exposure than the one reported:
// on a camera whose long frame leaves its first free-run frame to come, and on one whose hold of
// a second the change meets while it sleeps.
TEST_P(FirstFrameAfterLongModeMeets, NoWrongFrameAndNoHang) {
    LeftAsLongFrameLeaves t(std::get<0>(GetParam()));
    ASSERT_NO_FATAL_FAILURE(t.Run());
    SwitchRig &s = t.s;
    ASSERT_NO_FATAL_FAILURE(
        Meet(s, std::get<1>(GetParam()), kExitShortUs, [&](int32_t us) { ASSERT_TRUE(s.SetExposure(us)); }));
    t.ExpectFramesAsReported();
}

INSTANTIATE_TEST_SUITE_P(Races, FirstFrameAfterLongModeMeets,
                         ::testing::Combine(::testing::Values(ExitCase{"CCameraK38MM", &sync::InstallSimGeometry, 1100000},
                                                              ExitCase{"CCameraK33MM_DDR", &trigger::InstallSimGeometry,
                                                                       1100000},
                                                              ExitCase{"CCameraK25MC_Pro", &colour12::InstallSimGeometry,
                                                                       1000900}),
                                            ::testing::Values(Meets::SameChange, Meets::RefusedCall, Meets::Stop,
                                                              Meets::Init, Meets::Close)),
                         [](const auto &info) {
                             std::ostringstream name;
                             PrintTo(std::get<1>(info.param), &name);
                             return std::string(std::get<0>(info.param).className) + "_" + name.str();
                         });

// ---- Long-exposure mode left and entered again at once ------------------------------------------

// The short exposure between the two changes (far from the mode's own short frames), and how far
// into a long exposure the first change comes.
constexpr int32_t kBetweenUs = 30000;
constexpr uint32_t kChangeIntoMs = 300;

// A camera of the case's class in long-exposure video of c.longUs, kChangeIntoMs into an exposure
// given kBetweenUs and gapMs later c.longUs again: the camera free-ran in between, and its first
// frame (or frames) then ran on the mode's frame registers, an exposure no one set. `first` is the
// counter of the long frame handed out before the changes.
struct LeftAndEnteredAgain {
    explicit LeftAndEnteredAgain(const ExitCase &e) : c(e), s(SwitchCase{e.className, e.install}) {}

    uint32_t LongWaitMs() const { return static_cast<uint32_t>(c.longUs / 1000) + 5000; }

    void Start() {
        ASSERT_TRUE(s.rig.opened);
        ASSERT_TRUE(s.ready);
        ASSERT_TRUE(s.SetExposure(c.longUs));
        ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
        first = s.Next(LongWaitMs());
        ASSERT_NE(first, 0u) << "no long frame";
    }
    void LeaveAndEnterAgain(uint32_t gapMs) {
        platform::SleepMs(kChangeIntoMs);
        ASSERT_TRUE(s.SetExposure(kBetweenUs));
        platform::SleepMs(gapMs);
        ASSERT_TRUE(s.SetExposure(c.longUs));
    }

    // Reads video until two long frames have come: every frame made after `first` that is handed
    // out was exposed as long as reported or (begun between the changes, when shortAllowed) as
    // kBetweenUs, and every long frame exposed as reported that it passed was handed out or
    // counted as dropped.
    void ExpectFramesAsReported(bool shortAllowed) {
        const auto asReported = [&](uint32_t counter) {
            return IsExposure(s.recorder->ExposureOf(counter), c.longUs, s.recorder->HostDelayOf(counter));
        };
        const auto near = [](double got, double want) { return std::abs(got - want) <= 0.03 * want; };
        std::vector<uint32_t> handed;
        for (int longFrames = 0; longFrames < 2;) {
            ASSERT_LT(handed.size(), 8u) << "no long frames after the changes";
            const uint32_t counter = s.Next(2 * LongWaitMs());
            ASSERT_NE(counter, 0u) << "no frame after the changes";
            if (counter <= first) continue;
            handed.push_back(counter);
            const double us = s.recorder->ExposureOf(counter);
            if (asReported(counter)) {
                ++longFrames;
                continue;
            }
            ASSERT_TRUE(shortAllowed && near(us, kBetweenUs) && longFrames == 0)
                << "frame " << counter << " exposed " << us << " us handed out, Exposure " << c.longUs;
        }
        int lost = 0;
        for (uint32_t counter : s.recorder->Frames(0, true, first, true))
            if (counter < handed.back() && asReported(counter) &&
                std::find(handed.begin(), handed.end(), counter) == handed.end())
                ++lost;
        EXPECT_LE(lost, s.rig.Dropped()) << "long frames exposed as reported lost and not counted";
        EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
    }

    const ExitCase c;
    SwitchRig s;
    uint32_t first = 0;
};

class LongModeLeftAndEnteredAgain : public ::testing::TestWithParam<std::tuple<ExitCase, uint32_t>> {};

// 2 ms: within a step of the long exposure's wait, which may never see the short value (the
// exposure is whole, and a frame memory holds the free-run frame behind it); 150 ms: the wait sees
// it and cuts the exposure, and the mode is entered again before the cut frame has come. The frame
// the camera began on the mode's registers is left out either way, as when the video goes on short.
TEST_P(LongModeLeftAndEnteredAgain, LeavesOutTheFramesOfTheModesRegisters) {
    LeftAndEnteredAgain t(std::get<0>(GetParam()));
    ASSERT_NO_FATAL_FAILURE(t.Start());
    const uint32_t gapMs = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(t.LeaveAndEnterAgain(gapMs));
    t.ExpectFramesAsReported(gapMs > 2);
}

// The ORQK37 and other frame-reload classes, with and without frame memory, and a class of most of
// the other designs that leave the mode through their exposure control.
const ExitCase kEnteredAgain[] = {
    {"CCameraK37MM_Pro", &reload::InstallSimGeometry, 1200000},
    {"CCameraK37MM", &reload::InstallSimGeometry, 1200000},
    {"CCameraK23MC", &reload::InstallSimGeometry, 1200000},
    {"CCameraK29MM", &reload::InstallSimGeometry, 1200000},
    {"CCameraK46MM_Pro", &reload::InstallSimGeometry, 1200000},
    {"CCameraK22MM", &trigger::InstallSimGeometry, 1200000},
    {"CCameraK33MM_DDR", &trigger::InstallSimGeometry, 1200000},
    {"CCameraK52MM", nullptr, 2100000},
    {"CCameraK38MM", &sync::InstallSimGeometry, 1200000},
    {"CCameraK48MM_Pro", &cooled::InstallK48SimGeometry, 1200000},
    {"CCameraK12MM", nullptr, 1200000},
    {"CCameraK24MC_Pro", &colour12::InstallSimGeometry, 1200000},
    {"CCameraK40MC", &timed::InstallSimGeometry, 1200000},
    {"CCameraK41MM_DDR", &timed::InstallSimGeometry, 1200000},
    {"CCameraK18MC", &direct::InstallSimGeometry, 1200000},
};

INSTANTIATE_TEST_SUITE_P(Designs, LongModeLeftAndEnteredAgain,
                         ::testing::Combine(::testing::ValuesIn(kEnteredAgain), ::testing::Values(2u, 150u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).className) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "ms";
                         });

class LongModeLeftAndEnteredAgainMeets : public ::testing::TestWithParam<std::tuple<ExitCase, Meets>> {};

// The mode entered again at once, then met at once by the same two changes again, refused calls, a
// stop and a start, an init or a close (the region and the long exposure set again): nothing
// hangs, and no frame handed out holds another exposure than the one reported.
TEST_P(LongModeLeftAndEnteredAgainMeets, NoWrongFrameAndNoHang) {
    LeftAndEnteredAgain t(std::get<0>(GetParam()));
    ASSERT_NO_FATAL_FAILURE(t.Start());
    ASSERT_NO_FATAL_FAILURE(t.LeaveAndEnterAgain(2));
    SwitchRig &s = t.s;
    const Meets m = std::get<1>(GetParam());
    if (m == Meets::SameChange) {
        ASSERT_TRUE(s.SetExposure(kBetweenUs));
        ASSERT_TRUE(s.SetExposure(t.c.longUs));
    } else {
        ASSERT_NO_FATAL_FAILURE(Meet(s, m, t.c.longUs, [&](int32_t us) { ASSERT_TRUE(s.SetExposure(us)); }));
    }
    t.ExpectFramesAsReported(false);
}

INSTANTIATE_TEST_SUITE_P(Races, LongModeLeftAndEnteredAgainMeets,
                         ::testing::Combine(::testing::Values(kEnteredAgain[0], kEnteredAgain[6]),
                                            ::testing::Values(Meets::SameChange, Meets::RefusedCall, Meets::Stop,
                                                              Meets::Init, Meets::Close)),
                         [](const auto &info) {
                             std::ostringstream name;
                             PrintTo(std::get<1>(info.param), &name);
                             return std::string(std::get<0>(info.param).className) + "_" + name.str();
                         });

// ---- An exposure set during video that a helper thread gives the sensor ------------------------

// ORQK03's setter only stores the exposure while video runs; its helper thread writes it a pause's
// slice later. No frame the camera began after a change (10 ms to 30 ms and back, each just after a
// video start's first frame) is handed out at the exposure before it, also when the same change
// again, a refused call, a stop, an init or a close meets the first; frames keep coming. "Alone":
// the changes alone.
struct HelperWriteCase {
    const char *name;
    std::optional<Meets> meets;
};
void PrintTo(const HelperWriteCase &c, std::ostream *os) { *os << c.name; }

class ExposureWrittenByHelper : public ::testing::TestWithParam<HelperWriteCase> {};

TEST_P(ExposureWrittenByHelper, NoFrameBegunAfterTheChangeHasTheOldExposure) {
    SwitchRig s(SwitchCase{"CCameraK03MC", nullptr});
    ASSERT_TRUE(s.rig.opened);
    ASSERT_TRUE(s.ready);
    uint32_t atChange = 0;
    const auto change = [&](int32_t us) {
        ASSERT_TRUE(s.SetExposure(us));
        atChange = s.rig.sim->FrameCounter();
    };
    const auto near = [](double got, double want) { return std::abs(got - want) <= 0.01 * want + 200; };
    // Each change soon after video starts, while the helper thread is in its first pause.
    for (int i = 0; i < 4; ++i) {
        const int32_t us = i % 2 ? kShortUs : 3 * kShortUs;
        SCOPED_TRACE("change " + std::to_string(i) + " to " + std::to_string(us) + " us");
        ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
        ASSERT_NE(s.Next(), 0u) << "no video before the change";
        ASSERT_NO_FATAL_FAILURE(change(us));
        if (i == 0 && GetParam().meets) {
            ASSERT_NO_FATAL_FAILURE(Meet(s, *GetParam().meets, us, change));
        }
        EXPECT_EQ(s.rig.Control(Exposure), us) << "read back at once";
        int fresh = 0;
        for (int frames = 0; fresh < 3; ++frames) {
            ASSERT_LT(frames, 12) << "no frames of the exposure reported";
            const uint32_t counter = s.Next();
            ASSERT_NE(counter, 0u) << "no frame after the change";
            // The frame exposing at the change may be of either exposure.
            if (counter <= atChange + 1) continue;
            const double got = s.recorder->ExposureOf(counter);
            ASSERT_TRUE(near(got, us)) << "frame " << counter << " begun after the change (frame " << atChange
                                       << " the last before) exposed " << got << " us";
            ++fresh;
        }
        EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
    }
}

INSTANTIATE_TEST_SUITE_P(Races, ExposureWrittenByHelper,
                         ::testing::Values(HelperWriteCase{"Alone", std::nullopt},
                                           HelperWriteCase{"SameChange", Meets::SameChange},
                                           HelperWriteCase{"RefusedCall", Meets::RefusedCall},
                                           HelperWriteCase{"Stop", Meets::Stop}, HelperWriteCase{"Init", Meets::Init},
                                           HelperWriteCase{"Close", Meets::Close}),
                         [](const auto &info) { return std::string(info.param.name); });

// The frames the sensor began before the helper thread's write run the exposure before it and leave
// up to that exposure and a read-out after the write. From 300 ms to 10 ms, changed halfway into a
// frame: the frame under way comes 150 ms after the write, late for a span of the new exposure's
// length, and is left out, never handed out at 300 ms. From 10 ms to 300 ms: they have left within
// 10 ms, and the first 300-ms frame, a whole exposure after the write, is handed out: no frame of
// the new exposure is lost. Judged on the camera's record.
struct HelperSpanCase {
    const char *name;
    int32_t fromUs, toUs;
    // Whether a frame of the old exposure may still be handed out after the change, before the
    // first of the new one: the short frames under way at the write leave so soon after it that a
    // slow host may take them past the span's end.
    bool oldMayCome;
    // Frames of the new exposure the frames kept back after the write may take: of those three,
    // at least one is the old frame the write found under way.
    int keptBackNew;
};
void PrintTo(const HelperSpanCase &c, std::ostream *os) { *os << c.name; }

class ExposureWrittenByHelperSpan : public ::testing::TestWithParam<HelperSpanCase> {};

TEST_P(ExposureWrittenByHelperSpan, LeavesOutTheOldFramesAndNoNewOne) {
    const HelperSpanCase &c = GetParam();
    SwitchRig s(SwitchCase{"CCameraK03MC", nullptr});
    ASSERT_TRUE(s.rig.opened);
    ASSERT_TRUE(s.ready);
    const auto near = [&](uint32_t counter, int32_t us) {
        return std::abs(s.recorder->ExposureOf(counter) - us) <= 0.01 * us + 200;
    };
    ASSERT_TRUE(s.SetExposure(c.fromUs));
    ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Steady at the old exposure: two frames of it in a row.
        for (int steady = 0, frames = 0; steady < 2; ++frames) {
            ASSERT_LT(frames, 40) << "no frames of " << c.fromUs << " us";
            const uint32_t counter = s.Next();
            ASSERT_NE(counter, 0u);
            steady = near(counter, c.fromUs) ? steady + 1 : 0;
        }
        // Halfway into the frame under way (the one just read has ended the frame before it).
        platform::SleepMs(static_cast<uint32_t>(c.fromUs / 2000));
        const int droppedBefore = s.rig.Dropped();
        ASSERT_TRUE(s.SetExposure(c.toUs));
        // Every frame made from here on began before the write or after it.
        const uint32_t atChange = s.rig.sim->FrameCounter();
        std::vector<uint32_t> handed;
        for (int frames = 0, fresh = 0; fresh < 3; ++frames) {
            ASSERT_LT(frames, 40) << "no frames of " << c.toUs << " us";
            const uint32_t counter = s.Next();
            ASSERT_NE(counter, 0u) << "no frame after the change";
            if (counter <= atChange) continue;
            handed.push_back(counter);
            if (near(counter, c.toUs)) {
                ++fresh;
                continue;
            }
            ASSERT_TRUE(c.oldMayCome && fresh == 0 && near(counter, c.fromUs))
                << "frame " << counter << " (frame " << atChange << " the last made at the change) exposed "
                << s.recorder->ExposureOf(counter) << " us handed out";
        }
        int lost = 0;
        for (uint32_t counter : s.recorder->Frames(0, true, atChange))
            if (counter < handed.back() && near(counter, c.toUs) &&
                std::find(handed.begin(), handed.end(), counter) == handed.end())
                ++lost;
        EXPECT_LE(lost, c.keptBackNew + s.rig.Dropped() - droppedBefore)
            << "frames exposed " << c.toUs << " us, as reported, left out";
        ASSERT_TRUE(s.SetExposure(c.fromUs));
    }
    EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Spans, ExposureWrittenByHelperSpan,
                         ::testing::Values(HelperSpanCase{"Lowered", 300000, 10000, false, 2},
                                           HelperSpanCase{"Raised", 10000, 300000, true, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The capture thread's body under a clock of its own, so that a long exposure's hold takes no real
// time: the camera integrates by that clock.
std::atomic<ThreadCtrl::Body> g_capture{nullptr};
void CapturedOnTestClock(std::atomic<bool> *running, void *camera) {
    platform::ThreadTestClock clock(platform::GetTickCount32());
    g_capture.load()(running, camera);
}

// ORQK03 in long-exposure mode (from 11.2 s) has its video exposure changed to another long one:
// the helper thread writes nothing in the mode (the capture thread exposes each long frame itself),
// so the change stays unwritten, and yet no long frame is lost: the one under way is handed out or
// counted as dropped (cut), and those of the new exposure are handed out.
TEST(ExposureWrittenByHelperLongMode, LongFramesComeThoughTheHelperWritesNothing) {
    constexpr int32_t kFirstUs = 12000000, kThenUs = 13000000;
    SwitchRig s(SwitchCase{"CCameraK03MC", nullptr});
    ASSERT_TRUE(s.rig.opened);
    ASSERT_TRUE(s.ready);
    ASSERT_TRUE(s.SetExposure(kFirstUs));
    CCameraBase *cam = api::CameraObjects[s.rig.id].load();
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(cam->bLongExpMode);
    g_capture = cam->WorkingThr.Func();
    ASSERT_TRUE(cam->WorkingThr.SetFunc(&CapturedOnTestClock));
    ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
    const uint32_t first = s.Next(10000);
    ASSERT_NE(first, 0u) << "no long frame";
    ASSERT_TRUE(IsExposure(s.recorder->ExposureOf(first), kFirstUs, s.recorder->HostDelayOf(first)));
    const int droppedBefore = s.rig.Dropped();
    ASSERT_TRUE(s.SetExposure(kThenUs));
    const auto exposed = [&](uint32_t counter, int32_t us) {
        return IsExposure(s.recorder->ExposureOf(counter), us, s.recorder->HostDelayOf(counter));
    };
    std::vector<uint32_t> handed;
    for (int fresh = 0; fresh < 2;) {
        ASSERT_LT(handed.size(), 40u) << "no long frames of the new exposure";
        const uint32_t counter = s.Next(10000);
        ASSERT_NE(counter, 0u) << "no long frame after the change";
        if (counter <= first) continue;
        handed.push_back(counter);
        if (exposed(counter, kThenUs)) {
            ++fresh;
            continue;
        }
        ASSERT_TRUE(exposed(counter, kFirstUs) && fresh == 0)
            << "frame " << counter << " exposed " << s.recorder->ExposureOf(counter) << " us handed out";
    }
    int lost = 0;
    for (uint32_t counter : s.recorder->Frames(0, true, first, true))
        if (counter < handed.back() && std::find(handed.begin(), handed.end(), counter) == handed.end()) ++lost;
    EXPECT_LE(lost, s.rig.Dropped() - droppedBefore) << "long frames left out and not counted";
    EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
    cam->WorkingThr.SetFunc(g_capture.load());
}

// ---- The long-exposure mode bits ---------------------------------------------------------------

struct BitsCase {
    const char *className;
    void (*install)();
    uint8_t modeBits;  // the bits of FPGA register 0 that are set exactly in long-exposure mode
};
void PrintTo(const BitsCase &c, std::ostream *os) { *os << c.className; }

class ModeBits : public ::testing::TestWithParam<BitsCase> {};

// Exposure changes both ways at random moments of a running video: once a change to a short
// exposure has returned the mode bits are clear, in long mode the capture thread sets them, and
// video goes on after every sequence of changes, also after a stop and a start.
TEST_P(ModeBits, FollowTheModeAndVideoNeverStops) {
    const BitsCase &c = GetParam();
    SwitchRig s(SwitchCase{c.className, c.install});
    ASSERT_TRUE(s.rig.opened);
    ASSERT_TRUE(s.ready);
    const auto bits = [&] { return static_cast<uint8_t>(s.rig.sim->FpgaRegister(0) & c.modeBits); };
    ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
    ASSERT_NE(s.Next(), 0u);
    std::mt19937 random(49);
    std::uniform_int_distribution<int> pause(0, 40), shortUs(2000, 20000), longUs(1000000, 1100000);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Mostly short changes; a long one is ended again after a few ms, cutting its exposure.
        const bool toLong = round % 3 == 1;
        platform::SleepMs(static_cast<uint32_t>(pause(random)));
        ASSERT_TRUE(s.SetExposure(toLong ? longUs(random) : shortUs(random)));
        if (toLong) {
            EXPECT_TRUE(WaitUntil([&] { return bits() == c.modeBits; }, 5000, 1)) << "bits " << int(bits());
            continue;
        }
        EXPECT_EQ(bits(), 0) << "mode bits left set after the change to a short exposure";
        std::vector<uint8_t> img(static_cast<size_t>(kW) * kH);
        ORQGetVideoData(s.rig.id, img.data(), static_cast<int32_t>(img.size()), 0);
        EXPECT_EQ(bits(), 0);
    }
    // A long frame read, and at once a short exposure: the change meets the capture thread at
    // the start of its next long pass, between its test of the mode and its setting of the bits.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("long frame " + std::to_string(round));
        ASSERT_TRUE(s.SetExposure(kLongUs));
        const uint32_t before = s.rig.sim->FrameCounter();
        uint32_t counter = 0;
        do {
            counter = s.Next();
            ASSERT_NE(counter, 0u) << "no long frame";
        } while (counter <= before || s.recorder->ExposureOf(counter) < kLongFrameUs);
        ASSERT_TRUE(s.SetExposure(shortUs(random)));
        EXPECT_EQ(bits(), 0) << "mode bits left set after the change to a short exposure";
        platform::SleepMs(static_cast<uint32_t>(pause(random)));
        EXPECT_EQ(bits(), 0);
    }
    ASSERT_TRUE(s.SetExposure(kShortUs));
    EXPECT_EQ(bits(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_NE(s.Next(), 0u) << "video stopped";
    ASSERT_EQ(ORQStopVideoCapture(s.rig.id), Success);
    ASSERT_EQ(ORQStartVideoCapture(s.rig.id), Success);
    for (int i = 0; i < 3; ++i) ASSERT_NE(s.Next(), 0u) << "video stopped after a restart";
    EXPECT_EQ(bits(), 0);
    EXPECT_EQ(ORQStopVideoCapture(s.rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Designs, ModeBits,
                         ::testing::Values(BitsCase{"CCameraK29MM", &reload::InstallSimGeometry, 0xC0},
                                           BitsCase{"CCameraK31MM_Pro", &reload::InstallSimGeometry, 0xC0},
                                           BitsCase{"CCameraK24MC_Pro", &colour12::InstallSimGeometry, 0xC0},
                                           BitsCase{"CCameraK22MM", &trigger::InstallSimGeometry, 0xC0}),
                         [](const auto &info) { return std::string(info.param.className); });

// ---- A change of region, bin or image type during a snap --------------------------------------

struct ChangeCase {
    const char *name;
    const char *className;
    void (*install)();
    int width, height, bin, type;  // the change
    // RAW8 to RGB24 at the same region: the camera reads out the same frames, only the host's
    // conversion changes, so the snap keeps its frame and it is read in the new type.
    bool sameReadout = false;
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class FramesAcrossAChange : public ::testing::TestWithParam<ChangeCase> {};

// The snap's frame may already be in the ring when the change comes, or the snap may have ended
// with it: either way no frame of the old settings is handed out after a change of what the camera
// reads out.
TEST_P(FramesAcrossAChange, NoFrameOfTheOldSettingsAfterIt) {
    const ChangeCase &c = GetParam();
    ApiRig rig(c.className, c.install);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    for (const int32_t expUs : {1000, 30000, 200000}) {
        SCOPED_TRACE(expUs);
        ASSERT_TRUE(rig.Raw8Region(640, 480, expUs));
        const uint64_t sent = rig.sim->Stats().framesSent;
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_TRUE(rig.sim->WaitForFramesSent(sent + 1, Deadline(5000)));
        ASSERT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, c.type), Success);
        const int32_t status = rig.WaitSnap(Deadline(5000));
        EXPECT_NE(status, EXP_WORKING);
        std::vector<uint8_t> img(static_cast<size_t>(640) * 480 * 3);
        EXPECT_NE(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), 200), Success);
        if (c.sameReadout) {
            EXPECT_EQ(status, EXP_SUCCESS);
            EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
            ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
        } else {
            EXPECT_NE(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramesAcrossAChange,
    ::testing::Values(ChangeCase{"OwnFramingRegion", "CCameraK01MC", &ownframe::InstallFirstUsb2Sim, 320, 240, 1, RAW8},
                      ChangeCase{"ChunkedBin", "CCameraK29MM", &reload::InstallSimGeometry, 320, 240, 2, RAW8},
                      ChangeCase{"OwnFramingType", "CCameraK01MC", &ownframe::InstallFirstUsb2Sim, 640, 480, 1, RGB24, true},
                      ChangeCase{"OwnFramingDepth", "CCameraK01MC", &ownframe::InstallFirstUsb2Sim, 640, 480, 1, RAW16},
                      ChangeCase{"ChunkedRegion", "CCameraK29MM", &reload::InstallSimGeometry, 320, 240, 1, RAW8}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orq::test
