// The shared capture engine on a simulated camera: frames, snaps, long exposures, reloads, the
// fault paths and the counters a capture leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <atomic>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/LateFrames.h"
#include "tests/unit/CaptureTestSupport.h"
#include "tests/unit/ExposureRecorder.h"
#include "support/TestTime.h"

namespace orq::test {
namespace {

using capture::CapturePolicy;
using sim::FrameFault;
using sim::RegisterSpace;

uint32_t Elapsed(uint32_t since) { return platform::GetTickCount32() - since; }

// ---- Time-outs and the long-exposure wait ----------------------------------------------------

struct FirstWaitCase {
    uint64_t expUs;
    int32_t frameUs;
    uint32_t wantMs;
};

TEST(CaptureWaits, FirstChunkFollowsExposureAndFramePeriod) {
    const capture::CaptureDesign design = TestDesign();
    const TestPolicy policy(design);
    const FirstWaitCase cases[] = {
        {10000, 30000, 110},       // shorter than the frame: twice the frame period
        {500000, 30000, 1500},     // up to a second: the exposure plus a second
        {999999, 30000, 1999},
        {1000000, 30000, 3000},    // outside long-exposure mode: plus two seconds
        {2000000000, 30000, 2002000},
        {30000, 30000, 1030},      // equal to the frame period counts as longer
        {10, -5000000, 0},         // a negative period never gives a negative wait
    };
    for (const auto &c : cases)
        EXPECT_EQ(policy.FirstChunkWaitMs(c.expUs, c.frameUs), c.wantMs) << c.expUs << " us, t " << c.frameUs;
}

TEST(CaptureWaits, LaterChunksWaitTheirShareOfTheFrame) {
    const capture::CaptureDesign design = TestDesign();
    const TestPolicy policy(design);
    EXPECT_EQ(policy.NextChunkWaitMs(500, true, false, 30000, 16), 101u);
    EXPECT_EQ(policy.NextChunkWaitMs(500, true, false, 30000, 1), 130u);
    EXPECT_EQ(policy.NextChunkWaitMs(500, true, false, -900000, 1), 0u);
    EXPECT_EQ(policy.NextChunkWaitMs(500, false, false, 30000, 16), 1u);  // after a failed wait
}

struct LongWaitCase {
    uint64_t expUs;
    uint32_t preStopMs;
    uint32_t wantMs;
};

TEST(CaptureWaits, LongExposureWaitIsNeverNegative) {
    const LongWaitCase cases[] = {
        {1000000, 200, 800}, {1000000, 225, 775}, {2000000, 200, 1800}, {2000000, 225, 1775},
        {0, 225, 775},            // an exposure read as 0 still waits the shortest long exposure
        {999, 225, 775},
        {1500000, 1600, 0},       // a pre-stop longer than the exposure: no wait at all
        {2000000000, 225, 1999775},
    };
    for (const auto &c : cases)
        EXPECT_EQ(capture::LongExposureWaitMs(c.expUs, 1000, c.preStopMs), c.wantMs) << c.expUs << " us";
}

// ---- Frames -------------------------------------------------------------------------------------

class CaptureEngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.opened); }
    void TearDown() override { cam().Stop(); }
    EngineCamera &cam() { return *rig.cam; }

    // The FPGA writes of a register seen since the trace was cleared.
    std::vector<uint16_t> FpgaWrites(uint16_t reg) {
        std::vector<uint16_t> v;
        for (const auto &w : rig.simCam->WriteTrace())
            if (w.space == RegisterSpace::Fpga && w.reg == reg) v.push_back(w.value);
        return v;
    }

    EngineRig rig{64, 48};
};

// A frame of two chunks, 16-bit: every sample arrives where the pattern puts it, also after a
// frame that ended early and after waits that timed out.
TEST(CaptureEngineFrames, VideoOfSeveralChunksMatchesThePattern) {
    EngineRig rig(1024, 640);
    ASSERT_TRUE(rig.opened);
    EngineCamera &cam = *rig.cam;
    ASSERT_TRUE(cam.SetResolution(1024, 640, 1, kImg16Bit));
    ASSERT_EQ(cam.FrameBytes(), 1024u * 640 * 2);  // 1.25 MiB: a full chunk and a short one
    cam.lExpTime = 1000;  // shorter than the frame: the first chunk waits 2 x 10 + 50 ms
    LogCapture log;
    ASSERT_TRUE(cam.Start(false));
    std::vector<uint8_t> frame;
    uint16_t last = 0;
    for (int i = 0; i < 7; ++i) {
        if (i == 3) rig.simCam->InjectFrameFault(sim::FrameFault::Short, 1, 600000);
        if (i == 4) {  // the camera holds back: every chunk's wait times out, its read is cancelled
            rig.simCam->SetStalled(true);
            platform::SleepMs(300);
            rig.simCam->SetStalled(false);
        }
        ASSERT_TRUE(cam.ReadFrame(frame)) << "frame " << i;
        const uint16_t counter = FrameCounterOf(frame);
        EXPECT_GT(counter, last);
        last = counter;
        EXPECT_TRUE(MatchesPattern(frame, 1024, 640, true, counter));
    }
    cam.Stop();
    // Chunks waited in vain while the camera held back, their reads still pending.
    EXPECT_TRUE(log.Contains("wait for xfer error:997 "));
    EXPECT_EQ(cam.iDroppedFrames, 0);
    EXPECT_EQ(cam.iExpStatus, EXP_FAILED);  // what a video leaves behind
}

TEST_F(CaptureEngineTest, SnapDeliversOneFrameAndEnds) {
    LogCapture log;
    ASSERT_TRUE(cam().Start(true));
    ASSERT_TRUE(cam().WaitEnded(2000));
    EXPECT_EQ(cam().iSnapStatus, EXP_SUCCESS);
    EXPECT_EQ(cam().iExpStatus, EXP_SUCCESS);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame, 0));
    EXPECT_TRUE(MatchesPattern(frame, 64, 48, false, FrameCounterOf(frame)));
    EXPECT_FALSE(cam().ReadFrame(frame, 0)) << "a snap leaves exactly one frame";
    EXPECT_EQ(log.CountContaining("snap: EXP_SUCCESS"), 1u);
    EXPECT_FALSE(rig.simCam->Streaming());
}

TEST_F(CaptureEngineTest, SnapWithoutFramesFailsAfterItsDeadline) {
    LogCapture log;
    rig.simCam->SetStalled(true);
    const uint32_t start = platform::GetTickCount32();
    ASSERT_TRUE(cam().Start(true));
    ASSERT_TRUE(cam().WaitEnded(5000));
    EXPECT_GE(Elapsed(start), 1000u);
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);
    EXPECT_TRUE(log.Contains("snap Exp: EXP_FAILED:"));
}

TEST_F(CaptureEngineTest, FrameTooLargeForTheBuffersIsNeverRead) {
    cam().policy.frameBytesOverride = 64 * 48 * 2 + 2;
    ASSERT_TRUE(cam().Start(true));
    ASSERT_TRUE(cam().WaitEnded(5000));
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);
    cam().policy.frameBytesOverride = 6;  // no room for the four marker words
    ASSERT_TRUE(cam().Start(false));
    ASSERT_TRUE(cam().WaitEnded(5000));
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);
}

TEST_F(CaptureEngineTest, FullRingDropsFramesWithoutResynchronising) {
    LogCapture log;
    ASSERT_TRUE(cam().Start(false));
    ASSERT_TRUE(rig.simCam->WaitForFramesSent(8, orq::test::Deadline(5000)));  // two in the ring, the rest refused
    const auto sent = rig.simCam->Stats().framesSent;
    ASSERT_TRUE(rig.simCam->WaitForFramesSent(sent + 2, orq::test::Deadline(5000)));
    EXPECT_GE(cam().iDroppedFrames, 4);
    EXPECT_TRUE(log.Contains("Frame is dropped due to the busy buffer. Total dropped frames:"));
    EXPECT_FALSE(log.Contains("drop frames:"));
    cam().Stop();
    EXPECT_EQ(cam().iDroppedFrames, 0);
}

// ---- Faults, one table ---------------------------------------------------------------------------

struct FaultCase {
    const char *name;
    FrameFault fault;
    int frames;
    const char *logLine;    // a line the engine must log
    bool countsDropped;     // the dropped-frame count rises
    uint64_t deviceResets;  // resets the camera sees (at least, for a run of empty reads)
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class CaptureFaults : public CaptureEngineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CaptureFaults, BadFramesAreDroppedAndFramesFlowAgain) {
    const FaultCase &c = GetParam();
    LogCapture log;
    ASSERT_TRUE(cam().Start(false));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame));
    rig.simCam->InjectFrameFault(c.fault, c.frames);
    // Frames come back after the fault, and each one is whole.
    const uint32_t start = platform::GetTickCount32();
    while (log.CountContaining(c.logLine) == 0 && Elapsed(start) < orq::test::Deadline(10000)) cam().ReadFrame(frame, 20);
    ASSERT_GE(log.CountContaining(c.logLine), 1u) << c.name;
    if (c.countsDropped) {
        // The thread logs the fault before it counts the drop.
        EXPECT_TRUE(orq::test::WaitUntil([&] { return cam().iDroppedFrames >= 1; })) << c.name;
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cam().ReadFrame(frame)) << c.name;
        EXPECT_TRUE(MatchesPattern(frame, 64, 48, false, FrameCounterOf(frame))) << c.name;
    }
    if (c.fault == FrameFault::Empty && c.deviceResets > 0) {
        EXPECT_GE(rig.simCam->Stats().deviceResets, c.deviceResets) << c.name;
    } else {
        EXPECT_EQ(rig.simCam->Stats().deviceResets, c.deviceResets) << c.name;
    }
    cam().Stop();
    EXPECT_EQ(cam().iDroppedFrames, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureFaults,
    ::testing::Values(FaultCase{"WrongHead", FrameFault::WrongHead, 1, "head:0x", true, 0},
                      FaultCase{"WrongTail", FrameFault::WrongTail, 1, "head:0x5a7e", true, 0},
                      FaultCase{"WrongCounter", FrameFault::WrongCounter, 1, "drop frames:1", true, 0},
                      FaultCase{"Short", FrameFault::Short, 1, "get len:0x", true, 0},
                      // A read that ends inside a frame starts the empty count again, so the count the log reaches is
                      // not asserted here (EmptyReadCountSurvivesGoodFramesButNotDrops counts them).
                      FaultCase{"ThreeEmpty", FrameFault::Empty, 3, "nothing get count:", false, 0},
                      // On a busy machine a read may end inside a frame, which starts the empty count again:
                      // a longer run of empty reads still reaches four in a row.
                      FaultCase{"EmptyRun", FrameFault::Empty, 10, "no frame more than 5, reset!", false, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Empty reads add up across accepted frames; a damaged frame starts the count again.
TEST_F(CaptureEngineTest, EmptyReadCountSurvivesGoodFramesButNotDrops) {
    LogCapture log;
    ASSERT_TRUE(cam().Start(false));
    std::vector<uint8_t> frame;
    auto emptyThenFrames = [&](int expectCount) {
        rig.simCam->InjectFrameFault(FrameFault::Empty, 1);
        const std::string line = "nothing get count:" + std::to_string(expectCount);
        const uint32_t start = platform::GetTickCount32();
        while (!log.Contains(line) && Elapsed(start) < orq::test::Deadline(10000)) cam().ReadFrame(frame, 20);
        ASSERT_TRUE(log.Contains(line));
        ASSERT_TRUE(cam().ReadFrame(frame));
    };
    emptyThenFrames(1);
    emptyThenFrames(2);
    rig.simCam->InjectFrameFault(FrameFault::WrongHead, 1);
    const uint32_t start = platform::GetTickCount32();
    while (!log.Contains("drop frames:") && Elapsed(start) < orq::test::Deadline(10000)) cam().ReadFrame(frame, 20);
    emptyThenFrames(1);
    EXPECT_EQ(rig.simCam->Stats().deviceResets, 0u);
}

// ---- Automatic steps on long frames --------------------------------------------------------------

// Frames of 100 ms or more get their automatic steps from the capture thread itself, on every
// second frame; the automatic-exposure thread leaves them alone.
TEST_F(CaptureEngineTest, LongFramesGetTheirAutomaticStepsOnEverySecondFrame) {
    LogCapture log;
    cam().lExpTime = 150000;  // below long-exposure mode; the simulated frames stay short
    cam().bAutoGain = true;
    cam().iGain = 300;
    cam().iGainMax = 600;
    ASSERT_TRUE(cam().Start(false));
    std::vector<uint8_t> frame;
    int read = 0;
    for (; read < 12; ++read) ASSERT_TRUE(cam().ReadFrame(frame));
    cam().Stop();
    while (cam().ReadFrame(frame, 0)) ++read;
    const auto steps = static_cast<int>(log.CountContaining("Dest:100 Mean:"));
    // A frame the full ring refused still counts in the alternation, so under load fewer get one.
    EXPECT_GE(steps, 1);
    EXPECT_LE(steps, read / 2 + 1);
    // The pattern is mostly brighter than the target: steps take gain off, one step at a time.
    EXPECT_LT(cam().iGain, 300);
    EXPECT_GE(cam().iGain, 300 - 6 * steps);
    EXPECT_EQ((300 - cam().iGain) % 6, 0);
    EXPECT_EQ(log.CountContaining("Thread SetGainExpFunc Exit!"), 1u);
}

// ---- Automatic bandwidth ------------------------------------------------------------------------

TEST_F(CaptureEngineTest, EarlyDropBurstLowersTheBandwidthOnce) {
    LogCapture log;
    cam().bAutoBandwidth = true;
    std::vector<uint8_t> frame;
    // A pipe reset after a drop can discard a bad frame, and a good frame between bad ones
    // restarts their count: then no burst comes, and the capture is started again.
    bool burst = false;
    for (int attempt = 0; attempt < 3 && !burst; ++attempt) {
        ASSERT_TRUE(cam().Start(false));
        ASSERT_TRUE(cam().ReadFrame(frame));
        rig.simCam->InjectFrameFault(FrameFault::WrongHead, 3);
        const uint32_t start = platform::GetTickCount32();
        while (!(burst = log.Contains("BAD delta time:")) && Elapsed(start) < orq::test::Deadline(10000))
            cam().ReadFrame(frame, 20);
        if (burst) {
            ASSERT_TRUE(cam().ReadFrame(frame));
        }
        cam().Stop();
    }
    ASSERT_TRUE(burst);
    ASSERT_EQ(cam().fpsCalls, std::vector<int>{76});
    EXPECT_TRUE(log.Contains("time from start:"));
}

TEST_F(CaptureEngineTest, WithoutAutomaticBandwidthDropsOnlyCount) {
    LogCapture log;
    ASSERT_TRUE(cam().Start(false));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame));
    // More than the five in a row the line needs: on a loaded machine an empty read can also
    // count as a failure without passing through the drop handling that logs it.
    rig.simCam->InjectFrameFault(FrameFault::WrongCounter, 10);
    const uint32_t start = platform::GetTickCount32();
    while (!log.Contains("try lowing pkg!!") && Elapsed(start) < orq::test::Deadline(10000)) cam().ReadFrame(frame, 20);
    cam().Stop();
    EXPECT_TRUE(log.Contains("try lowing pkg!!"));
    EXPECT_TRUE(cam().fpsCalls.empty());
}

// ---- Long exposures ----------------------------------------------------------------------------

TEST_F(CaptureEngineTest, LongSnapOfOneSecondTimesItThroughRegisterEleven) {
    LogCapture log;
    cam().SetExp(1000000, false);
    rig.simCam->ClearWriteTrace();
    const uint32_t start = platform::GetTickCount32();
    ASSERT_TRUE(cam().Start(true));
    ASSERT_TRUE(cam().WaitEnded(4000));
    const uint32_t took = Elapsed(start);
    EXPECT_EQ(cam().iExpStatus, EXP_SUCCESS);
    EXPECT_GE(took, 25u + 775u + 200u);
    EXPECT_LT(took, orq::test::Deadline(2500));
    // 11 bit 0 opens and closes the exposure; 25 bit 0 and 11 bit 4 only past a second.
    EXPECT_EQ(FpgaWrites(11), (std::vector<uint16_t>{0x01, 0x01, 0x00}));
    EXPECT_EQ(FpgaWrites(25), (std::vector<uint16_t>{0x00}));
    EXPECT_TRUE(log.Contains("Begin long exp 1000"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 1000"));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame, 0));
    EXPECT_TRUE(MatchesPattern(frame, 64, 48, false, FrameCounterOf(frame)));
}

// A new exposure or a stop ends the wait at the next step. Either way the snap's exposure was cut
// short and a snap has no next exposure, so on every design the snap fails and no frame reaches
// the ring.
struct LongCutCase {
    bool stop;
    bool stopSkipsLongRead;
    int32_t status;
};

TEST_F(CaptureEngineTest, LongExposureWaitEndsEarlyOnChangeOrStop) {
    const LongCutCase cases[] = {
        {false, false, EXP_FAILED},
        {true, false, EXP_FAILED},
        {false, true, EXP_FAILED},
        {true, true, EXP_FAILED},
    };
    for (const LongCutCase &c : cases) {
        const bool stop = c.stop;
        SCOPED_TRACE(c.stopSkipsLongRead ? "the design skips the read after a stop" : "the design reads on");
        cam().design.stopSkipsLongRead = c.stopSkipsLongRead;
        LogCapture log;
        cam().SetExp(20000000, false);
        const uint32_t start = platform::GetTickCount32();
        ASSERT_TRUE(cam().Start(true));
        // The change must come once the wait has read its exposure, however late the thread runs.
        ASSERT_TRUE(orq::test::WaitUntil([&] { return log.Contains("Begin long exp 20000"); }, 10000));
        if (stop)
            cam().Stop();
        else
            cam().lExpTime = 19000000;
        ASSERT_TRUE(cam().WaitEnded(10000));
        // Early: well before the 20 s exposure would have ended, however loaded the machine.
        EXPECT_LT(Elapsed(start), 15000u) << (stop ? "stop" : "change");
        EXPECT_EQ(cam().iExpStatus, c.status) << (stop ? "stop" : "change");
        std::vector<uint8_t> frame;
        EXPECT_EQ(cam().ReadFrame(frame, 0), c.status == EXP_SUCCESS);
        EXPECT_EQ(log.Contains("Long exp:Get one Frame"), c.status == EXP_SUCCESS);
    }
}

TEST_F(CaptureEngineTest, TruncatedLongFrameIsReloadedFromTheCameraMemory) {
    LogCapture log;
    cam().SetExp(1000000, false);
    rig.simCam->InjectFrameFault(FrameFault::Short, 2);
    ASSERT_TRUE(cam().Start(true));
    ASSERT_TRUE(cam().WaitEnded(5000));
    EXPECT_EQ(cam().iExpStatus, EXP_SUCCESS);
    EXPECT_EQ(log.CountContaining("Reload long exp data."), 2u);
    EXPECT_EQ(log.CountContaining("Begin long exp"), 1u);
    EXPECT_EQ(rig.simCam->Stats().framesResent, 2u);  // one short, one whole
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame, 0));
    EXPECT_TRUE(MatchesPattern(frame, 64, 48, false, FrameCounterOf(frame)));
}

TEST_F(CaptureEngineTest, ReloadsStopAfterThreeAndTheSnapFails) {
    LogCapture log;
    cam().SetExp(1100000, false);  // longer than the snap deadline by itself
    rig.simCam->InjectFrameFault(FrameFault::Short, 100);
    ASSERT_TRUE(cam().Start(true));
    ASSERT_TRUE(cam().WaitEnded(6000));
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);
    EXPECT_EQ(log.CountContaining("Reload long exp data."), 3u);
    EXPECT_EQ(log.CountContaining("USB cable has an exception, reload failed!"), 1u);
    EXPECT_GE(rig.simCam->Stats().deviceResets, 1u);
    EXPECT_TRUE(log.Contains("after ResetDevice"));
    EXPECT_TRUE(log.Contains("snap Exp: EXP_FAILED:"));
}

// A reload scheduled for a long exposure is dropped when the camera leaves long-exposure mode
// before it runs, so the snap deadline holds again.
TEST_F(CaptureEngineTest, PendingReloadDoesNotOutliveLongExposureMode) {
    std::atomic<bool> flipped{false};
    EngineCamera *c = &cam();
    LogCapture log;
    platform::SetDebugOutputSink([&](const char *line) {
        if (!flipped && std::string(line).find("Buffer status:") != std::string::npos) {
            flipped = true;
            c->lExpTime = 10000;
            c->bLongExpMode = false;
        }
    });
    cam().SetExp(1000000, false);
    rig.simCam->InjectFrameFault(FrameFault::Short, 100);
    ASSERT_TRUE(cam().Start(true));
    const bool ended = cam().WaitEnded(5000);
    platform::SetDebugOutputSink(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(flipped);
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);
}

// ---- Switching between short frames and long exposures during video ----------------------------

// The ring left full of short frames, then a long exposure, then short frames again, a few times:
// each frame handed out is whole, newer than the one before, of the exposure the camera gave it,
// and the first long frame is the camera's first long exposure. The reads of the last short pass
// went to either buffer; the frame must be checked where they went.
TEST_F(CaptureEngineTest, ExposureSwitchesHandOutEachFrameFromTheBufferItWasReadInto) {
    auto recorder = std::make_shared<ExposureRecorder>();
    rig.simCam->SetPixelGenerator(recorder);
    LineTimes lost("get len:");
    LogCapture log(true, [&](const std::string &line) { lost.See(line); });
    cam().SetExp(2000, false);
    ASSERT_TRUE(cam().Start(false));
    std::vector<uint8_t> frame;
    uint32_t last = 0;
    // The next frame handed out: whole, newer than the last, and its exposure.
    const auto next = [&](double *us) {
        if (!cam().ReadFrame(frame, 5000)) return ::testing::AssertionFailure() << "no frame after " << last;
        const uint32_t counter = FrameCounterOf(frame);
        if (counter <= last) return ::testing::AssertionFailure() << "frame " << counter << " after " << last;
        last = counter;
        *us = recorder->ExposureOf(counter);
        return MatchesPattern(frame, 64, 48, false, counter);
    };
    double us = 0;
    ASSERT_TRUE(next(&us));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint64_t sent = rig.simCam->Stats().framesSent;
        ASSERT_TRUE(rig.simCam->WaitForFramesSent(sent + 3 + round, orq::test::Deadline(5000)));
        const uint32_t before = rig.simCam->FrameCounter();
        cam().SetExp(1000000, false);
        do {
            ASSERT_TRUE(next(&us));
        } while (us < 500000);
        const std::vector<uint32_t> made = recorder->Frames(500000, true, before);
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(last, made.front()) << "the first long exposure's frame was lost";
        cam().SetExp(2000, false);
        int shortFrames = 0;
        while (shortFrames < 2) {
            ASSERT_TRUE(next(&us));
            if (us < 500000) {
                ++shortFrames;
            } else {
                ASSERT_EQ(shortFrames, 0) << "a long frame after short ones";
            }
        }
    }
    cam().Stop();
    EXPECT_FALSE(log.Contains("head:0x")) << "a buffer other than the frame's was checked";
    // No frame is lost to a switch: a read is given up (and its frame dropped) only where the
    // camera's record shows the frame for it reached the host late (a busy host).
    EXPECT_EQ(EmptyReadsNotLate(*rig.simCam, lost.Times(), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)), 0u)
        << "frames lost while the camera's frames were on time, of " << log.CountContaining("get len:") << "\n"
        << FramesAround(*rig.simCam, lost.Times());
    if (HasFailure())
        for (const std::string &l : log.Lines()) std::cerr << l;
}

// Long-exposure mode bits set on every long pass: whatever the moment SetExp leaves long-exposure
// mode, the bits never stay set behind it, and video goes on.
TEST_F(CaptureEngineTest, ModeBitsSetEachLongPassNeverOutliveTheMode) {
    static constexpr Step kModeBits[] = {{Step::SetBit, 0, 6}, {Step::SetBit, 0, 7}};
    cam().design.longExposure.everyPass = kModeBits;
    auto recorder = std::make_shared<ExposureRecorder>();
    rig.simCam->SetPixelGenerator(recorder);
    cam().SetExp(2000, false);
    ASSERT_TRUE(cam().Start(false));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame));
    for (uint32_t round = 0; round < 40; ++round) {
        cam().SetExp(1000000, false);
        platform::SleepMs(round % 7);  // the change back lands at a different point of each pass
        cam().SetExp(2000, false);
        ASSERT_EQ(rig.simCam->FpgaRegister(0) & 0xC0, 0) << "round " << round;
    }
    // A long frame read, and at once a short exposure: the change meets the thread at the start
    // of its next long pass.
    for (int round = 0; round < 2; ++round) {
        cam().SetExp(1000000, false);
        const uint32_t before = rig.simCam->FrameCounter();
        do {
            ASSERT_TRUE(cam().ReadFrame(frame, 5000));
        } while (FrameCounterOf(frame) <= before || recorder->ExposureOf(FrameCounterOf(frame)) < 500000);
        cam().SetExp(2000, false);
        ASSERT_EQ(rig.simCam->FpgaRegister(0) & 0xC0, 0) << "after long frame " << round;
    }
    // The change lands exactly between the pass's first look at the mode and the bits.
    cam().policy.duringPass = [](capture::CaptureContext &ctx) {
        if (ctx.cam.bLongExpMode) ctx.cam.SetExp(2000, false);
    };
    cam().SetExp(1000000, false);
    cam().policy.armed = true;
    ASSERT_TRUE(orq::test::WaitUntil([&] { return !cam().policy.armed.load(); }, 5000));
    const uint32_t after = rig.simCam->FrameCounter();
    do {
        ASSERT_TRUE(cam().ReadFrame(frame, 5000));
    } while (FrameCounterOf(frame) <= after);
    EXPECT_EQ(rig.simCam->FpgaRegister(0) & 0xC0, 0) << "bits set after the mode was left";
    platform::SleepMs(20);
    EXPECT_EQ(rig.simCam->FpgaRegister(0) & 0xC0, 0);
    const uint64_t sent = rig.simCam->Stats().framesSent;
    ASSERT_TRUE(cam().ReadFrame(frame, 5000));
    EXPECT_TRUE(rig.simCam->WaitForFramesSent(sent + 3, orq::test::Deadline(5000))) << "video stopped";
}

// ---- Sensor bit steps ----------------------------------------------------------------------------

struct SensorBitCase {
    const char *name;
    Step::Op op;
    bool readFails;
    uint8_t before, after;
};
void PrintTo(const SensorBitCase &c, std::ostream *os) { *os << c.name; }

class SensorBitSteps : public ::testing::TestWithParam<SensorBitCase> {};

// A read that fails counts as 0: the bit is still changed and written, so a standby release is
// never skipped.
TEST_P(SensorBitSteps, ChangeTheBitAndWriteEvenWhenTheReadFails) {
    const SensorBitCase &c = GetParam();
    EngineRig rig;
    ASSERT_TRUE(rig.opened);
    rig.simCam->SetSensorRegister(0x0000, c.before);
    rig.simCam->ClearWriteTrace();
    if (c.readFails) rig.simCam->FailControlRequests(1, 0xB7);  // the sensor register read
    const Step steps[] = {{c.op, 0x0000, 2}};
    capture::RunSequence(*rig.cam, steps);
    EXPECT_EQ(rig.simCam->SensorRegister(0x0000), c.after);
    int writes = 0;
    for (const auto &w : rig.simCam->WriteTrace()) writes += w.space == RegisterSpace::Sensor8 && w.reg == 0;
    EXPECT_EQ(writes, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SensorBitSteps,
                         ::testing::Values(SensorBitCase{"Set", Step::SensorSetBit, false, 0x01, 0x05},
                                           SensorBitCase{"Clear", Step::SensorClearBit, false, 0x05, 0x01},
                                           SensorBitCase{"SetAfterFailedRead", Step::SensorSetBit, true, 0x01, 0x04},
                                           SensorBitCase{"ClearAfterFailedRead", Step::SensorClearBit, true, 0x05, 0x00}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The device goes away ------------------------------------------------------------------------

TEST_F(CaptureEngineTest, VanishingDeviceNeitherHangsNorCrashes) {
    ASSERT_TRUE(cam().Start(false));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(cam().ReadFrame(frame));
    rig.simCam->Unplug();
    platform::SleepMs(100);
    const uint32_t start = platform::GetTickCount32();
    cam().Stop();
    EXPECT_LT(Elapsed(start), orq::test::Deadline(3000));
    EXPECT_FALSE(cam().WorkingThr.IsRunningOrBusy());
    ASSERT_TRUE(cam().Start(true));
    ASSERT_TRUE(cam().WaitEnded(3000));
    EXPECT_EQ(cam().iExpStatus, EXP_FAILED);
}

}  // namespace
}  // namespace orq::test
