// Which frame reads a video stop, an init and a close end, through the exported functions on a
// simulated camera of every design, with more than one read under way:
// - every read begun before the call ends, whether it waits for a frame or is queued for DataLock
//   to look for one, and whatever its wait (also none);
// - a read begun while an init or a close is under way waits for it to end: a live view polling
//   across inits makes a call or two per init, never a burst of calls answered at once, and reads
//   what the init set up;
// - a read with nothing to wait for sleeps through its wait instead of spinning.
// "Another call holds DataLock" is made deterministic by the test holding the lock itself, as a
// read taking its frame or a snap read would.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test::read_ends {
namespace {

constexpr int32_t kShortExposureUs = 1000;
constexpr int kW = 320, kH = 240;
constexpr size_t kBytes = size_t{kW} * kH;
constexpr uint8_t kUntouched = 0x55;

// One exported video read in a thread of its own, begun when the constructor returns. One still
// waiting when it goes (a test that failed half way) is released by closing the camera.
class ReadInThread {
public:
    ReadInThread(int32_t id, int32_t waitMs, size_t bytes = kBytes)
        : id_(id), image_(bytes, kUntouched), result_(std::async(std::launch::async, [this, id, waitMs] {
              return ORQGetVideoData(id, image_.data(), static_cast<int32_t>(image_.size()), waitMs);
          })) {}
    ~ReadInThread() {
        if (result_.valid() && !Answered(0)) ORQCloseCamera(id_);
    }
    bool Answered(uint32_t ms) { return result_.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
    // The read's answer, or -1 when it has not answered within the deadline.
    int Answer() { return Answered(Deadline(10000)) ? result_.get() : -1; }
    bool Untouched() const {
        for (uint8_t b : image_)
            if (b != kUntouched) return false;
        return true;
    }

private:
    int32_t id_;
    std::vector<uint8_t> image_;
    std::future<ORQErrorCode> result_;
};

// The ID's DataLock, taken by the test as another call takes it.
class HeldDataLock {
public:
    explicit HeldDataLock(int32_t id) : locks_(api::Locks(id)) { locks_.DataLock.lock(); }
    ~HeldDataLock() { Release(); }
    void Release() {
        if (held_) locks_.DataLock.unlock();
        held_ = false;
    }

private:
    api::CameraLocks &locks_;
    bool held_ = true;
};

// Processor time of the calling thread, in milliseconds.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

class ReadEnds : public ::testing::TestWithParam<DesignCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(kW, kH, kShortExposureUs));
    }
    // A buffer for a RAW8 frame of the full sensor, which an init sets.
    std::vector<uint8_t> FullFrame() const { return std::vector<uint8_t>(size_t(rig.info.MaxWidth) * rig.info.MaxHeight); }
    api::ReadGate &Gate() { return api::Locks(rig.id).Reads; }
    // Waits until n reads are under way and `waiting` of them wait for a frame, the others being
    // past their waits: queued for DataLock, which the test holds.
    bool ReadsUnderWay(int32_t n, int32_t waiting) {
        return WaitUntil(
            [&] {
                const ReadGate::Counts c = Gate().Counted();
                return c.reads == n && c.waiting == waiting;
            },
            10000, 1);
    }

    ApiCameraRig rig{GetParam().className};
};

struct Ender {
    const char *name;
    ORQErrorCode (*end)(int32_t id);
    ORQErrorCode answer;  // of the reads it ends
};
constexpr Ender kEnders[] = {{"a video stop", ORQStopVideoCapture, Timeout},
                             {"an init", ORQInitCamera, Timeout},
                             {"a close", ORQCloseCamera, CameraClosed}};

// Two live-view reads without a time-out on an idle camera (no video, or video that sends no
// frame): the first waiting for a frame, the second queued for DataLock (held by the test) to look
// for one. A stop, an init or a close made meanwhile ends both; neither writes the caller's buffer.
// The waiting one ends as the call begins, while an init or a close still waits for the lock.
TEST_P(ReadEnds, EveryReadBegunBeforeAStopInitOrCloseEndsWhereverItWaits) {
    // The video's exposure: the longest the class makes (some end at tens of milliseconds), while
    // the camera, stalled, sends nothing however long the reads wait on a busy host.
    constexpr int32_t kLongExposureUs = 30000000;
    for (const Ender &e : kEnders) {
        for (const bool video : {false, true}) {
            SCOPED_TRACE(std::string(e.name) + (video ? ", video on" : ", video off"));
            // An init sets the full sensor.
            ASSERT_TRUE(rig.Raw8Region(kW, kH, video ? kLongExposureUs : kShortExposureUs));
            rig.sim->SetStalled(video);
            if (video) {
                ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
            }
            std::future<ORQErrorCode> ended;
            std::unique_ptr<ReadInThread> queued, waiting;
            waiting = std::make_unique<ReadInThread>(rig.id, -1);
            ASSERT_TRUE(ReadsUnderWay(1, 1)) << "the read does not wait for a frame";
            {
                HeldDataLock held(rig.id);
                queued = std::make_unique<ReadInThread>(rig.id, -1);
                ASSERT_TRUE(ReadsUnderWay(2, 1));
                // The stop needs no DataLock; an init and a close wait for it.
                ended = std::async(std::launch::async, [&] { return e.end(rig.id); });
                if (e.end == ORQStopVideoCapture) {
                    ASSERT_EQ(ended.get(), Success);
                } else {
                    ASSERT_TRUE(WaitUntil([&] { return Gate().ResetUnderWay(); }, 10000, 1));
                }
                // The read waiting for a frame ends as the call begins: an init or a close that
                // still waits for the lock has woken it already.
                EXPECT_TRUE(waiting->Answered(Deadline(10000))) << "the read waiting for a frame outlived the call's start";
            }
            const int queuedAnswer = queued->Answer(), waitingAnswer = waiting->Answer();
            if (queuedAnswer < 0 || waitingAnswer < 0) ORQCloseCamera(rig.id);  // releases a read left waiting
            if (e.end != ORQStopVideoCapture) {
                EXPECT_EQ(ended.get(), Success);
            }
            EXPECT_EQ(queuedAnswer, e.answer) << "the read queued for DataLock";
            EXPECT_EQ(waitingAnswer, e.answer) << "the read waiting for a frame";
            EXPECT_TRUE(queued->Untouched());
            EXPECT_TRUE(waiting->Untouched());
            if (e.end == ORQCloseCamera) {
                ASSERT_EQ(ORQOpenCamera(rig.id), Success);
                ASSERT_EQ(ORQInitCamera(rig.id), Success);
            }
            ORQStopVideoCapture(rig.id);
            rig.sim->SetStalled(false);
        }
    }
}

// A stop made while a read that began before it is queued behind a running video read ends both,
// also with video running.
TEST_P(ReadEnds, VideoStopEndsAReadQueuedBehindAnother) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> image(kBytes);
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(kBytes), static_cast<int32_t>(Deadline(5000))),
              Success);
    std::unique_ptr<ReadInThread> first, second;
    {
        HeldDataLock held(rig.id);
        first = std::make_unique<ReadInThread>(rig.id, -1);
        second = std::make_unique<ReadInThread>(rig.id, -1);
        ASSERT_TRUE(ReadsUnderWay(2, 0));
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    }
    const int a = first->Answer(), b = second->Answer();
    if (a < 0 || b < 0) ORQCloseCamera(rig.id);
    EXPECT_EQ(a, Timeout);
    EXPECT_EQ(b, Timeout);
}

// A live view (reads of 500 ms, one after another) during video across inits: each init ends at
// most the read under way early, the reads begun while it runs wait for it, and video comes again.
TEST_P(ReadEnds, LiveViewAcrossInitsMakesACallOrTwoPerInit) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    constexpr int32_t kWaitMs = 500;
    std::atomic<bool> done{false};
    // Reads that answered without a frame before half their wait: a read the init ended, or one
    // answered at once again and again while it ran. (A slow init may also see reads wait out
    // their whole wait for it.)
    std::atomic<int> quickMisses{0}, frames{0};
    std::thread liveView([&, image = FullFrame()]() mutable {
        while (!done.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            const ORQErrorCode rc = ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), kWaitMs);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            if (rc == Success)
                frames.fetch_add(1);
            else if (ms.count() < kWaitMs / 2)
                quickMisses.fetch_add(1);
        }
    });
    constexpr int kInits = 5;
    for (int i = 0; i < kInits; ++i) {
        const int before = frames.load();
        EXPECT_TRUE(WaitUntil([&] { return frames.load() > before; }, 10000, 1)) << "no video before init " << i;
        EXPECT_EQ(ORQInitCamera(rig.id), Success);
        // The init resumed video at the full sensor; back to the small region (a change the
        // reads wait across).
        EXPECT_EQ(ORQSetROIFormat(rig.id, kW, kH, 1, RAW8), Success);
    }
    const int before = frames.load();
    EXPECT_TRUE(WaitUntil([&] { return frames.load() > before; }, 10000, 1)) << "no video after the inits";
    done = true;
    liveView.join();
    EXPECT_LE(quickMisses.load(), 2 * kInits) << "reads answered early without a frame across " << kInits << " inits";
}

// A read without a time-out begun while an init (which waits for DataLock, held by the test) is
// under way does not answer before the init has ended, and then takes a frame of the video the
// init resumed; one begun during a close answers CameraClosed once the close has ended.
TEST_P(ReadEnds, ReadsBegunDuringAnInitOrCloseWaitForIt) {
    for (const Ender &e : {kEnders[1], kEnders[2]}) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(rig.Raw8Region(kW, kH, kShortExposureUs));
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        api::ReadGate &gate = api::Locks(rig.id).Reads;
        std::atomic<bool> answeredDuringTheCall{false};
        std::future<ORQErrorCode> ended, read;
        {
            HeldDataLock held(rig.id);
            ended = std::async(std::launch::async, [&] { return e.end(rig.id); });
            ASSERT_TRUE(WaitUntil([&] { return gate.ResetUnderWay(); }, 10000, 1));
            read = std::async(std::launch::async, [&, image = FullFrame()]() mutable {
                const ORQErrorCode rc = ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), -1);
                answeredDuringTheCall = gate.ResetUnderWay();
                return rc;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(Deadline(100)));
        }
        EXPECT_EQ(ended.get(), Success);
        // How soon a frame comes is the camera's pace on this host (a full frame of the largest
        // sensors takes seconds under a sanitizer on a busy one): the read is judged by the
        // camera's record, once it has sent three frames since the call (and the last of them has
        // had time to pass the ring and the read's copy), or when it could send none for long.
        const uint64_t sentAtCall = rig.sim->Stats().framesSent;
        const auto sentSince = [&] { return rig.sim->Stats().framesSent - sentAtCall; };
        WaitUntil([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready || sentSince() >= 3; },
                  60000, 5);
        if (read.wait_for(std::chrono::milliseconds(Deadline(10000))) != std::future_status::ready) {
            ORQCloseCamera(rig.id);  // releases the read
            ADD_FAILURE() << "no frame after the call; the camera sent " << sentSince() << " since";
        }
        EXPECT_EQ(read.get(), e.end == ORQCloseCamera ? CameraClosed : Success);
        EXPECT_FALSE(answeredDuringTheCall.load());
        if (e.end == ORQCloseCamera) {
            ASSERT_EQ(ORQOpenCamera(rig.id), Success);
            ASSERT_EQ(ORQInitCamera(rig.id), Success);
        } else {
            ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        }
    }
}

// A read of -1 begun while an init is under way (waiting for DataLock, held by the test) and a
// video stop made before the init ends: the read began before the stop, so the stop ends it, with
// video off (nothing else would) and on (the stop leaves nothing for the init to resume), and at
// once: while the init is still under way, not when it ends.
TEST_P(ReadEnds, StopDuringAnInitEndsAReadBegunDuringIt) {
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "video on" : "video off");
        ASSERT_TRUE(rig.Raw8Region(kW, kH, kShortExposureUs));
        if (video) {
            ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        }
        api::ReadGate &gate = api::Locks(rig.id).Reads;
        std::future<ORQErrorCode> init;
        std::unique_ptr<ReadInThread> read;
        {
            HeldDataLock held(rig.id);
            init = std::async(std::launch::async, [&] { return ORQInitCamera(rig.id); });
            ASSERT_TRUE(WaitUntil([&] { return gate.ResetUnderWay(); }, 10000, 1));
            read = std::make_unique<ReadInThread>(rig.id, -1, FullFrame().size());
            ASSERT_TRUE(WaitUntil([&] { return gate.Counted().heldBack == 1; }, 10000, 1));
            ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
            EXPECT_TRUE(read->Answered(Deadline(10000))) << "the read held back by the init outlived the stop";
            EXPECT_TRUE(gate.ResetUnderWay());
        }
        EXPECT_EQ(init.get(), Success);
        const int answer = read->Answer();
        if (answer < 0) {  // releases the read left waiting
            ORQCloseCamera(rig.id);
            ASSERT_EQ(ORQOpenCamera(rig.id), Success);
            ASSERT_EQ(ORQInitCamera(rig.id), Success);
        }
        EXPECT_EQ(answer, Timeout) << "the read begun during the init outlived the stop";
        EXPECT_TRUE(read->Untouched());
        ORQStopVideoCapture(rig.id);
    }
}

// Two inits, one under way and one queued behind it (both wait, in some order, for DataLock, held
// by the test), while video runs, and two reads begun then: each init counts from the moment it
// was called, so neither ends the reads, which wait for both and take a frame of the video the
// inits resumed.
TEST_P(ReadEnds, ReadsBegunWhileInitsAreQueuedWaitForThem) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    api::ReadGate &gate = api::Locks(rig.id).Reads;
    std::future<ORQErrorCode> inits[2];
    std::unique_ptr<ReadInThread> reads[2];
    {
        HeldDataLock held(rig.id);
        for (auto &init : inits) init = std::async(std::launch::async, [&] { return ORQInitCamera(rig.id); });
        EXPECT_TRUE(WaitUntil([&] { return gate.Counted().resets == 2; }, 10000, 1))
            << "the init queued behind the other did not count from its call";
        reads[0] = std::make_unique<ReadInThread>(rig.id, -1, FullFrame().size());
        reads[1] = std::make_unique<ReadInThread>(rig.id, static_cast<int32_t>(Deadline(60000)), FullFrame().size());
        ASSERT_TRUE(WaitUntil([&] { return gate.Counted().heldBack == 2; }, 10000, 1));
    }
    for (auto &init : inits) EXPECT_EQ(init.get(), Success);
    int answers[2];
    for (int i = 0; i < 2; ++i) answers[i] = reads[i]->Answer();
    if (answers[0] < 0 || answers[1] < 0) ORQCloseCamera(rig.id);  // releases a read left waiting
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i], Success) << "read " << i;
        EXPECT_FALSE(reads[i]->Untouched()) << "read " << i;
    }
}

// With no video, a read of 200 ms waits its wait asleep, woken only by what may end it or bring a
// frame: a few milliseconds of processor time, where a wait that spins takes what the host
// gives it, a large part of the wait even on a busy host. The least of three reads counts: a busy
// host adds to a read's processor time (page faults, migrations), never takes from an idle one.
TEST_P(ReadEnds, IdleReadSleepsThroughItsWait) {
    constexpr int32_t kWaitMs = 200;
    std::vector<uint8_t> image(kBytes);
    double leastShare = 1.0;
    for (int i = 0; i < 3; ++i) {
        auto share = std::async(std::launch::async, [&] {
            const double cpu0 = ThreadCpuMs();
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(kBytes), kWaitMs), Timeout);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_GE(ms, kWaitMs - 1);
            return (ThreadCpuMs() - cpu0) / ms;
        });
        leastShare = std::min(leastShare, share.get());
    }
    // Under 3 % of the wait on an optimised build with forty busy processes on eight cores; a spin
    // took 8 % and more there. Code that runs slower (the sanitizers) has its share stretched.
    EXPECT_LT(leastShare, std::min(0.06 * TimeScale(), 0.5)) << "the idle read spun through its wait";
}

INSTANTIATE_TEST_SUITE_P(Designs, ReadEnds, ::testing::ValuesIn(kEveryDesign),
                         [](const ::testing::TestParamInfo<DesignCase> &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::read_ends
