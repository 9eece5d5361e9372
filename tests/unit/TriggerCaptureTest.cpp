// The shared external-trigger loop on a simulated camera in a trigger mode: frames only on
// triggers, one per trigger, one reload of a frame the camera holds, stops while waiting, snaps,
// and the buffer rules under a stream of triggers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/unit/CaptureTestSupport.h"

namespace orq::test {
namespace {

using capture::TriggerDesign;
using capture::TriggerPolicy;
using sim::FrameFault;

uint32_t Elapsed(uint32_t since) { return platform::GetTickCount32() - since; }

// Stream steps of the FX3 designs; no soft trigger is left pending when a run starts, and each
// frame clears the soft-trigger bit for the next one.
constexpr Step kTrigStop[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}};
constexpr Step kTrigStart[] = {{Step::Request, 0xA9}, {Step::ClearBit, 0, 4}};
constexpr Step kTrigEnd[] = {{Step::SetBit, 0, 4}, {Step::Request, 0xAA}};
constexpr Step kSoftTriggerOff[] = {{Step::ClearBit, 11, 0}};

TriggerDesign TestTriggerDesign() {
    TriggerDesign d;
    d.stopAtStart = kTrigStop;
    d.beforeStart = kSoftTriggerOff;
    d.startStream = kTrigStart;
    d.afterFrame = kSoftTriggerOff;
    d.stopAtEnd = kTrigEnd;
    return d;
}

class TestTriggerPolicy final : public TriggerPolicy {
public:
    explicit TestTriggerPolicy(const TriggerDesign &d) : TriggerPolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override {
        return static_cast<uint32_t>(int64_t{cam.iWidth} * cam.iBin * cam.iHeight * cam.iBin * (cam.b16Bit ? 2 : 1));
    }
    void StartStream(CCameraBase &cam) const override {
        if (beforeStart) beforeStart();
        TriggerPolicy::StartStream(cam);
    }
    std::function<void()> beforeStart;  // called on the capture thread just before the stream start
};

// An engine camera with the trigger loop installed, in trigger mode 1.
class TriggerCamera : public EngineCamera {
public:
    explicit TriggerCamera(const Options &opt) : EngineCamera(opt), trigger(triggerDesign) {}

    bool OpenInTriggerMode() {
        capture::InstallTriggerCapture(*this, &TriggerCamera::TriggerBody);
        if (!Open()) return false;
        iCameraMode = TrigA1;
        return SetFPGARegBit(40, 2, true);  // the FPGA waits for triggers
    }
    static void TriggerBody(std::atomic<bool> *running, void *arg) {
        auto *cam = static_cast<TriggerCamera *>(arg);
        capture::RunTriggerCapture(*cam, running, cam->trigger);
    }
    bool TriggerThreadEnded(uint32_t ms) {
        const uint32_t start = platform::GetTickCount32();
        while (TriggerThr.IsRunningOrBusy()) {
            if (Elapsed(start) > ms) return false;
            platform::SleepMs(2);
        }
        return true;
    }

    TriggerDesign triggerDesign = TestTriggerDesign();
    TestTriggerPolicy trigger;
};

class TriggerCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cam().OpenInTriggerMode()); }
    void TearDown() override { cam().StopCapture(); }
    TriggerCamera &cam() { return *rig.cam; }
    // Fires a trigger and reads the frame it brings.
    ::testing::AssertionResult TriggerAndRead(std::vector<uint8_t> &frame) {
        rig.simCam->FireTrigger();
        if (!cam().ReadFrame(frame, 3000)) return ::testing::AssertionFailure() << "no frame";
        return MatchesPattern(frame, cam().iWidth, cam().iHeight, cam().b16Bit, FrameCounterOf(frame));
    }
    // Starts the capture and waits (bounded) until the loop waits for a frame: a trigger before
    // that is not taken, or its frame is cut off by the loop's pipe reset.
    bool Start(bool snap) {
        if (!cam().StartCapture(snap)) return false;
        const uint32_t start = platform::GetTickCount32();
        while (!rig.simCam->ReadyForFrame() && Elapsed(start) < orq::test::Deadline(5000)) platform::SleepMs(1);
        return rig.simCam->ReadyForFrame();
    }
    // Waits (bounded) until the dropped-frame count reaches n.
    bool WaitDropped(int n) {
        const uint32_t start = platform::GetTickCount32();
        // A reload and its second failure take a few wait slices: scaled under the sanitizers.
        while (cam().iDroppedFrames < n && Elapsed(start) < orq::test::Deadline(10000)) platform::SleepMs(2);
        return cam().iDroppedFrames >= n;
    }

    SimCameraRig<TriggerCamera> rig{64, 48};
};

TEST(TriggerCaptureInstall, ACameraWithTheLoopServesTriggerModes) {
    SimCameraRig<TriggerCamera> rig;
    EXPECT_FALSE(rig.cam->HasTriggerCapture());
    ASSERT_TRUE(rig.cam->OpenInTriggerMode());
    EXPECT_TRUE(rig.cam->HasTriggerCapture());
}

// The pipe is restarted once at the start: after the stream start, or, where the design says so,
// while the stream is still stopped.
TEST(TriggerCaptureStart, PipeRestartBeforeOrAfterTheStreamStart) {
    for (const bool atStop : {false, true}) {
        SCOPED_TRACE(atStop);
        SimCameraRig<TriggerCamera> rig;
        TriggerCamera &cam = *rig.cam;
        cam.triggerDesign.restartPipeAtStop = atStop;
        std::atomic<uint64_t> resetsAtStart{~uint64_t{0}};
        const std::shared_ptr<sim::SimCamera> simCam = rig.simCam;
        cam.trigger.beforeStart = [&resetsAtStart, simCam] { resetsAtStart = simCam->Stats().pipeResets; };
        ASSERT_TRUE(cam.OpenInTriggerMode());
        const uint64_t before = rig.simCam->Stats().pipeResets;
        ASSERT_TRUE(cam.StartCapture(false));
        EXPECT_TRUE(WaitUntil([&] { return rig.simCam->ReadyForFrame(); }, 5000));
        EXPECT_EQ(resetsAtStart.load(), before + (atStop ? 1 : 0));
        EXPECT_EQ(rig.simCam->Stats().pipeResets, before + 1);
        cam.StopCapture();
    }
}

TEST_F(TriggerCaptureTest, OneFramePerTriggerAndNoneWithout) {
    LogCapture log;
    ASSERT_TRUE(Start(false));
    EXPECT_TRUE(cam().TriggerThr.IsRunning());
    EXPECT_FALSE(cam().WorkingThr.IsRunning());
    std::vector<uint8_t> frame;
    EXPECT_FALSE(cam().ReadFrame(frame, 300));
    EXPECT_EQ(rig.simCam->Stats().framesSent, 0u);
    uint16_t last = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(TriggerAndRead(frame)) << i;
        EXPECT_GT(FrameCounterOf(frame), last);
        last = FrameCounterOf(frame);
    }
    EXPECT_FALSE(cam().ReadFrame(frame, 100)) << "a frame without a trigger";
    EXPECT_EQ(rig.simCam->Stats().framesSent, 3u);
    EXPECT_EQ(log.CountContaining("Ext Trig:Get one Frame."), 3u);
    EXPECT_EQ(cam().iExpStatus, EXP_WORKING);  // while video runs
    cam().StopCapture();
    EXPECT_TRUE(log.Contains("Trig working thread exit!"));
    EXPECT_EQ(cam().iDroppedFrames, 0);
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);  // video over: no exposure left working
}

TEST_F(TriggerCaptureTest, SoftTriggerLeftPendingExposesNothing) {
    cam().SetFPGARegBit(11, 0, true);  // set before the run: the loop clears it before streaming
    ASSERT_TRUE(Start(false));
    std::vector<uint8_t> frame;
    EXPECT_FALSE(cam().ReadFrame(frame, 300));
    cam().SetFPGARegBit(11, 0, true);  // a soft trigger now brings a frame
    ASSERT_TRUE(cam().ReadFrame(frame, 3000));
    cam().SetFPGARegBit(11, 0, true);  // the loop cleared the bit after the frame: a second one
    EXPECT_TRUE(cam().ReadFrame(frame, 3000));
}

// A short frame the camera still holds is asked for once more; a second failure counts as dropped.
struct ReloadCase {
    const char *name;
    int shortFrames;
    uint64_t resent;
    int dropped;
    size_t statusLines;
};

void PrintTo(const ReloadCase &c, std::ostream *os) { *os << c.name; }

class TriggerReloads : public TriggerCaptureTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(TriggerReloads, HeldFrameIsReloadedOnce) {
    const ReloadCase &c = GetParam();
    LogCapture log;
    ASSERT_TRUE(Start(false));
    rig.simCam->InjectFrameFault(FrameFault::Short, c.shortFrames, 100);
    rig.simCam->FireTrigger();
    std::vector<uint8_t> frame;
    if (c.dropped == 0) {
        ASSERT_TRUE(cam().ReadFrame(frame, 3000));
        EXPECT_TRUE(MatchesPattern(frame, 64, 48, false, FrameCounterOf(frame)));
    } else {
        ASSERT_TRUE(WaitDropped(c.dropped));
        EXPECT_FALSE(cam().ReadFrame(frame, 0));
    }
    EXPECT_EQ(rig.simCam->Stats().framesResent, c.resent);
    EXPECT_EQ(cam().iDroppedFrames, c.dropped);
    EXPECT_EQ(log.CountContaining("Buffer status:"), c.statusLines);
    // The next trigger's frame is read whole.
    ASSERT_TRUE(TriggerAndRead(frame));
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerReloads,
                         ::testing::Values(ReloadCase{"ReloadBringsTheFrame", 1, 1, 0, 1},
                                           ReloadCase{"ReloadFailsToo", 2, 1, 1, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TriggerCaptureTest, FrameNotHeldIsDroppedAtOnce) {
    cam().SetFPGARegBit(10, 6, true);  // frame memory off
    LogCapture log;
    ASSERT_TRUE(Start(false));
    rig.simCam->InjectFrameFault(FrameFault::WrongTail, 1);
    rig.simCam->FireTrigger();
    ASSERT_TRUE(WaitDropped(1));
    EXPECT_EQ(rig.simCam->Stats().framesResent, 0u);
    EXPECT_TRUE(log.Contains("Ext Trig:Get one Frame."));  // whole, but its tail is wrong
    EXPECT_TRUE(log.Contains("Buffer status:"));
}

TEST_F(TriggerCaptureTest, StopWhileWaitingEndsWithinAWaitSlice) {
    LogCapture log;
    ASSERT_TRUE(cam().StartCapture(false));
    platform::SleepMs(150);
    const uint32_t start = platform::GetTickCount32();
    cam().StopCapture();
    EXPECT_LT(Elapsed(start), orq::test::Deadline(2500));  // one 1000 ms slice and the pass's end
    EXPECT_FALSE(cam().TriggerThr.IsRunningOrBusy());
    EXPECT_EQ(log.CountContaining("Buffer status:"), 1u);  // the unfinished read counts as failed
    EXPECT_EQ(cam().iDroppedFrames, 0);
    EXPECT_FALSE(rig.simCam->Streaming());
}

TEST_F(TriggerCaptureTest, SnapEndsWithItsFirstFrameOrFailsWhenStopped) {
    ASSERT_TRUE(Start(true));
    rig.simCam->FireTrigger();
    ASSERT_TRUE(cam().TriggerThreadEnded(3000));
    EXPECT_EQ(cam().iSnapStatus, EXP_SUCCESS);
    EXPECT_EQ(cam().iExpStatus, EXP_SUCCESS);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame, 0));
    EXPECT_TRUE(MatchesPattern(frame, 64, 48, false, FrameCounterOf(frame)));

    ASSERT_TRUE(cam().StartCapture(true));
    platform::SleepMs(50);
    cam().StopCapture();
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);
}

// Triggers faster than the reader: frames the ring cannot take are dropped or reloaded, and
// every frame that reaches the reader is whole; no read ever lands in a buffer the ring copies.
// The triggers go on until the reader is done: a fixed number of them, fired while a busy host
// let the camera send only a few frames, left the reader with too few to judge.
TEST(TriggerCaptureStress, EveryFrameReadIsWhole) {
    SimCameraRig<TriggerCamera> rig(256, 192);
    ASSERT_TRUE(rig.cam->OpenInTriggerMode());
    ASSERT_TRUE(rig.cam->SetResolution(256, 192, 1, kImg16Bit));
    ASSERT_TRUE(rig.cam->StartCapture(false));
    std::atomic<bool> firing{true};
    std::thread triggers([&] {
        while (firing) {
            rig.simCam->FireTrigger();
            platform::SleepMs(1);
        }
    });
    std::vector<uint8_t> frame;
    int good = 0;
    const uint32_t start = platform::GetTickCount32();
    while (good < 40 && Elapsed(start) < 20000) {
        if (!rig.cam->ReadFrame(frame, 100)) continue;
        ASSERT_TRUE(MatchesPattern(frame, 256, 192, true, FrameCounterOf(frame))) << "frame " << good;
        ++good;
        platform::SleepMs(2);  // a slow reader keeps the ring full
    }
    firing = false;
    triggers.join();
    rig.cam->StopCapture();
    EXPECT_GE(good, 10);
}

}  // namespace
}  // namespace orq::test
