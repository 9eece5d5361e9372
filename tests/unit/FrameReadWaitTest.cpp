// How the exported frame reads wait, through the exported functions on a simulated camera of every
// design:
// - a snap read that a setting change overlaps answers within the change's own time, with the
//   snap's whole frame or Timeout, and leaves the caller's buffer as it was unless it answers
//   Success; one that has its frame before the change comes answers Success with that frame;
// - a video read begun while no video runs waits its wait (a live view polling between captures
//   makes one call per wait), ends at once at a stop, a close or an init, takes the first frame of
//   video started meanwhile, and lets another thread's read in while it waits;
// - a read of a family that trusts a frame only once the next one has come waits for that one
//   once, asleep on the read gate, and not at all when the ring holds nothing;
// - a change between RAW8 and RGB24 at the same region only changes the host's conversion: video
//   goes on without a restart and a finished snap keeps its frame, both read in the new type.
#include <gtest/gtest.h>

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
#include "sdk/core/CCameraBase.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/PatternImage.h"

namespace orq::test::frame_read_wait {
namespace {

constexpr int32_t kShortExposureUs = 1000;
constexpr int kW = 640, kH = 480;
constexpr uint8_t kUntouched = 0x55;

int64_t MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

size_t BytesOf(int w, int h, int type) {
    return static_cast<size_t>(w) * h * (type == RGB24 ? 3 : type == RAW16 ? 2 : 1);
}

// Whether img is a whole frame (one stamp in its first and last bands) of a w x h region of this
// type, read from a frame the camera sent at wire size.
bool WholeFrameOf(const std::vector<uint8_t> &img, int w, int h, int type, const sim::FrameFormat &wire) {
    const StampReading stamp = ReadFrameStamp(img, w, h, type, 1, 0, wire.width, wire.height);
    return stamp.readable && stamp.first == stamp.last;
}

// One exported video read in a thread of its own, under way when the constructor returns (its
// call begun, and a moment for it to reach its wait). A read still waiting when the test ends is
// released by the rig's close.
class VideoReadInThread {
public:
    VideoReadInThread(int32_t id, int32_t waitMs, size_t bytes)
        : image_(bytes, kUntouched), result_(std::async(std::launch::async, [this, id, waitMs] {
              const auto t0 = std::chrono::steady_clock::now();
              started_ = true;
              const ORQErrorCode rc = ORQGetVideoData(id, image_.data(), static_cast<int32_t>(image_.size()), waitMs);
              tookMs_ = MsSince(t0);
              return rc;
          })) {
        WaitUntil([this] { return started_.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(Deadline(20)));
    }
    bool Waiting() { return result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
    // The read's answer, or -1 when it has not answered within the deadline.
    int Answer() {
        if (result_.wait_for(std::chrono::milliseconds(Deadline(10000))) != std::future_status::ready) return -1;
        return result_.get();
    }
    const std::vector<uint8_t> &Image() const { return image_; }
    // How long the call took, once it has answered.
    int64_t TookMs() const { return tookMs_; }

private:
    std::atomic<bool> started_{false};
    std::atomic<int64_t> tookMs_{-1};
    std::vector<uint8_t> image_;
    std::future<ORQErrorCode> result_;
};

class FrameReadWait : public ::testing::TestWithParam<DesignCase> {
protected:
    void SetUp() override { ASSERT_TRUE(rig.opened); }

    // Video of a w x h RAW8 region at a short exposure, the ring filled (no read takes its
    // frames), then the camera holding back the frame it begins: no frame comes until
    // HoldFrameBytes(false).
    void VideoWithTheNextFrameHeldBack(int w, int h) {
        ASSERT_TRUE(rig.Raw8Region(w, h, kShortExposureUs));
        cam = api::CameraObjects[rig.id].load();
        ASSERT_NE(cam, nullptr);
        std::vector<uint8_t> image(BytesOf(w, h, RAW8));
        const auto bytes = static_cast<int32_t>(image.size());
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), bytes, static_cast<int32_t>(Deadline(5000))), Success);
        ASSERT_TRUE(WaitUntil([&] { return cam->pCirBuf->FrameCount() == 2; }, Deadline(5000), 1));
        rig.sim->HoldFrameBytes(true);
        ASSERT_TRUE(
            WaitUntil([&] { return rig.sim->HoldsFrame() && !cam->pCirBuf->InsertPending(); }, Deadline(5000), 1));
    }

    // With the next frame held back: a read of waitMs begun with one frame left in the ring. One
    // of a family that trusts a frame only once the next one has come is left waiting for it, on
    // the read gate; every other has answered with the frame.
    void ReadBehindTheLastFrame(int32_t waitMs, size_t bytes, std::unique_ptr<VideoReadInThread> &read) {
        const bool looksAhead = cam->NextFrameWaitMs(0) >= 0;
        std::vector<uint8_t> image(bytes);
        api::ReadGate &gate = api::Locks(rig.id).Reads;
        // A frame the capture thread was still handing over when the camera began the held one may
        // come into the ring late: a read that then finds a frame behind its own takes it at once,
        // and the ring, still holding that one, is taken down again.
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 4) << "frames kept coming into the ring while the camera held its frame";
            // A read of no wait takes the ring down to one frame, finding the next one behind its own.
            while (cam->pCirBuf->FrameCount() > 1)
                ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(bytes), 0), Success);
            read = std::make_unique<VideoReadInThread>(rig.id, waitMs, bytes);
            ASSERT_TRUE(WaitUntil([&] { return !read->Waiting() || gate.Counted().waiting == 1; }, Deadline(5000), 1));
            if (read->Waiting() || !looksAhead) return;
            if (cam->pCirBuf->FrameCount() == 0) {
                ADD_FAILURE() << "the read took its frame without the next one";
                return;
            }
        }
    }

    ApiCameraRig rig{GetParam().className};
    CCameraBase *cam = nullptr;
};

// Rounds of: a 1 ms snap; once it has succeeded, one thread reads it while the main thread, 0 to
// 3 ms later, sets RAW8 at the same size or at half the size. A colour camera snaps RGB24 (RAW8 at
// the same size is then only another conversion), a mono one RAW16.
TEST_P(FrameReadWait, SnapReadAcrossAChangeAnswersAtOnceAndWritesOnlyAFrame) {
    const int snapType = rig.colour ? RGB24 : RAW16;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortExposureUs, 0), Success);
    std::vector<uint8_t> buffer(BytesOf(kW, kH, RGB24));
    int successes = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(ORQSetROIFormat(rig.id, kW, kH, 1, snapType), Success);
        const sim::FrameFormat wire = rig.sim->CurrentFormat();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(Deadline(10000)), EXP_SUCCESS);

        std::fill(buffer.begin(), buffer.end(), kUntouched);
        const auto t0 = std::chrono::steady_clock::now();
        auto read = std::async(std::launch::async, [&] {
            return ORQGetDataAfterExp(rig.id, buffer.data(), static_cast<int32_t>(buffer.size()));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        const bool half = round % 2 != 0;
        const int w = half ? kW / 2 : kW, h = half ? kH / 2 : kH;
        ASSERT_EQ(ORQSetROIFormat(rig.id, w, h, 1, RAW8), Success);
        ASSERT_EQ(read.wait_for(std::chrono::milliseconds(Deadline(20000))), std::future_status::ready);
        const ORQErrorCode rc = read.get();
        const int64_t ms = MsSince(t0);

        // The old read froze for its whole 10 s snap wait.
        EXPECT_LT(ms, 5000) << "the snap read waited for a frame that could no longer come";
        if (rc == Success) {
            ++successes;
            // The snap's frame, in the type it was read with: the snap's or, where only the
            // conversion changed, RAW8.
            const bool whole = WholeFrameOf(buffer, kW, kH, snapType, wire) ||
                               (!half && rig.colour && WholeFrameOf(buffer, kW, kH, RAW8, wire));
            EXPECT_TRUE(whole) << "not a whole frame of the snap";
        } else {
            EXPECT_EQ(rc, Timeout);
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kUntouched; }))
                << "the caller's buffer was written by a read that answered " << rc;
        }
        EXPECT_NE(rig.ExpStatus(), EXP_WORKING);
    }
    // On a colour camera the change at the same size leaves the snap's frame to its read.
    if (rig.colour) {
        EXPECT_GE(successes, 4);
    }
}

// A snap read that has taken its frame before a change comes keeps it: the change overlaps the
// read at a set point. A gamma off the linear one has the read take the gamma tables' lock once
// its frame is out of the ring (8-bit samples: every class applies the 8-bit table), so the test
// holds that lock, waits until the ring is empty, changes the region (to RAW8 of another size)
// and only then lets the read go on. The stamp's samples (all clear or all set) stay through any
// gamma.
TEST_P(FrameReadWait, SnapReadThatHasItsFrameBeforeAChangeAnswersWithIt) {
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    const int snapType = rig.colour ? RGB24 : RAW8;
    ASSERT_EQ(ORQSetControlValue(rig.id, Gamma, 60, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortExposureUs, 0), Success);
    std::vector<uint8_t> buffer(BytesOf(kW, kH, snapType));
    struct Size {
        int w, h;
    };
    for (const Size to : {Size{kW / 2, kH / 2}, Size{kW, kH / 2}}) {
        SCOPED_TRACE("to " + std::to_string(to.w) + " x " + std::to_string(to.h));
        ASSERT_EQ(ORQSetROIFormat(rig.id, kW, kH, 1, snapType), Success);
        const sim::FrameFormat wire = rig.sim->CurrentFormat();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(Deadline(10000)), EXP_SUCCESS);
        ASSERT_EQ(cam->pCirBuf->FrameCount(), 1);
        std::fill(buffer.begin(), buffer.end(), kUntouched);
        ORQErrorCode change = OperationFailed;
        bool taken = false;
        std::future<ORQErrorCode> read;
        {
            std::unique_lock<platform::RecursiveLock> gamma(cam->csGamma);
            read = std::async(std::launch::async, [&] {
                return ORQGetDataAfterExp(rig.id, buffer.data(), static_cast<int32_t>(buffer.size()));
            });
            taken = WaitUntil([&] { return cam->pCirBuf->FrameCount() == 0; }, Deadline(10000), 1);
            // The change on a thread of its own, which takes the camera's locks holding no other.
            if (taken)
                change = std::async(std::launch::async, [&] { return ORQSetROIFormat(rig.id, to.w, to.h, 1, RAW8); })
                             .get();
        }
        ASSERT_TRUE(taken) << "the snap read did not take its frame";
        EXPECT_EQ(change, Success);
        ASSERT_EQ(read.wait_for(std::chrono::milliseconds(Deadline(20000))), std::future_status::ready);
        EXPECT_EQ(read.get(), Success) << "the read dropped the frame it had";
        EXPECT_TRUE(WholeFrameOf(buffer, kW, kH, snapType, wire)) << "not a whole frame of the snap";
        EXPECT_NE(rig.ExpStatus(), EXP_WORKING);
    }
}

// No video runs: a live view polling with a wait makes one call per wait, and another thread's
// snap read (into a buffer one byte short) is answered while a read without time-out waits.
TEST_P(FrameReadWait, IdleVideoReadWaitsItsWaitAndLetsOtherReadsIn) {
    ASSERT_TRUE(rig.Raw8Region(kW / 2, kH / 2, kShortExposureUs));
    const size_t bytes = BytesOf(kW / 2, kH / 2, RAW8);
    std::vector<uint8_t> image(bytes);
    constexpr int kCalls = 5;
    constexpr int32_t kWaitMs = 100;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(bytes), kWaitMs), Timeout);
    // A lower bound only: the calls did not come back before their waits.
    EXPECT_GE(MsSince(t0), kCalls * kWaitMs - 50);

    VideoReadInThread forever(rig.id, -1, bytes);
    std::vector<uint8_t> shortBuffer(bytes - 1);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, shortBuffer.data(), static_cast<int32_t>(shortBuffer.size())),
              BufferTooSmall);
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(bytes), 0), Timeout);
    EXPECT_TRUE(forever.Waiting()) << "the read without time-out ended with no video";
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(forever.Answer(), Timeout);
}

// A read that waits with no video running: video started meanwhile delivers its first frame to
// it; a stop, an init or a close ends it at once.
TEST_P(FrameReadWait, WaitingVideoReadTakesVideoStartedMeanwhileAndEndsAtAStopCloseOrInit) {
    ASSERT_TRUE(rig.Raw8Region(kW / 2, kH / 2, kShortExposureUs));
    const size_t bytes = BytesOf(kW / 2, kH / 2, RAW8);
    {
        VideoReadInThread waiting(rig.id, -1, bytes);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        EXPECT_EQ(waiting.Answer(), Success);
        EXPECT_TRUE(WholeFrameOf(waiting.Image(), kW / 2, kH / 2, RAW8, rig.sim->CurrentFormat()));
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    }
    // Frames the video left in the ring are still handed out; take them first.
    std::vector<uint8_t> image(bytes);
    while (ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(bytes), 0) == Success) {
    }
    struct Ender {
        const char *name;
        ORQErrorCode (*end)(int32_t id);
        ORQErrorCode answer;
    };
    const Ender enders[] = {{"a video stop", ORQStopVideoCapture, Timeout},
                            {"an init", ORQInitCamera, Timeout},
                            {"a close", ORQCloseCamera, CameraClosed}};
    for (const Ender &e : enders) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(rig.Raw8Region(kW / 2, kH / 2, kShortExposureUs));  // an init sets the full sensor
        VideoReadInThread waiting(rig.id, -1, bytes);
        EXPECT_EQ(e.end(rig.id), Success);
        EXPECT_EQ(waiting.Answer(), e.answer);
        EXPECT_TRUE(std::all_of(waiting.Image().begin(), waiting.Image().end(),
                                [](uint8_t b) { return b == kUntouched; }));
    }
}

// Video at a short exposure, the ring holding one frame and the camera holding back the next one
// it has begun: a family that trusts a frame only once the next one has come has the read wait
// for that one, holding no lock (another call takes DataLock at once); every other takes the frame
// at once. Once the camera lets its frame go, the read answers with a whole frame.
TEST_P(FrameReadWait, AReadWaitingForTheNextFrameHoldsNoLock) {
    const int w = kW / 2, h = kH / 2;
    ASSERT_NO_FATAL_FAILURE(VideoWithTheNextFrameHeldBack(w, h));
    std::unique_ptr<VideoReadInThread> read;
    ASSERT_NO_FATAL_FAILURE(ReadBehindTheLastFrame(static_cast<int32_t>(Deadline(5000)), BytesOf(w, h, RAW8), read));
    if (read->Waiting()) {
        api::CameraLocks &locks = api::Locks(rig.id);
        const bool free = locks.DataLock.try_lock();
        if (free) locks.DataLock.unlock();
        EXPECT_TRUE(free) << "the read waits for the next frame holding DataLock";
    }
    rig.sim->HoldFrameBytes(false);
    EXPECT_EQ(read->Answer(), Success);
    sim::FrameFormat region;  // bin 1: the region's size on the wire
    region.width = w;
    region.height = h;
    EXPECT_TRUE(WholeFrameOf(read->Image(), w, h, RAW8, region));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// RAW8 and RGB24 at the same region during video: no restart (no register changes, the frames in
// the ring stay), and the frames read from then on are whole frames in the new type.
TEST_P(FrameReadWait, Raw8AndRgb24DuringVideoOnlyChangeTheConversion) {
    ASSERT_TRUE(rig.Raw8Region(kW / 2, kH / 2, kShortExposureUs));
    const int w = kW / 2, h = kH / 2;
    std::vector<uint8_t> image(BytesOf(w, h, RGB24));
    const auto size = static_cast<int32_t>(image.size());
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(5000))), Success);
    int type = RAW8;
    for (int to : {RGB24, RAW8, RGB24, Y8, RAW8}) {
        SCOPED_TRACE("to type " + std::to_string(to));
        // Let the ring fill: the frames in it were captured before the change.
        ASSERT_TRUE(rig.sim->WaitForFramesSent(rig.sim->Stats().framesSent + 3, Deadline(5000)));
        const uint32_t beforeChange = rig.sim->FrameCounter();
        const size_t writes = rig.sim->WriteTrace().size();
        ASSERT_EQ(ORQSetROIFormat(rig.id, w, h, 1, to), Success);
        EXPECT_EQ(rig.sim->WriteTrace().size(), writes) << "the camera was programmed for a conversion";
        type = to;
        // A frame left in the ring is handed out at once, in the new type.
        ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, 0), Success) << "the ring was emptied";
        const sim::FrameFormat wire = rig.sim->CurrentFormat();
        const StampReading first = ReadFrameStamp(image, w, h, type, 1, 0, wire.width, wire.height);
        ASSERT_TRUE(first.readable && first.first == first.last);
        EXPECT_LE(CounterOfStamp(first.first, rig.sim->FrameCounter()), beforeChange);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), size, static_cast<int32_t>(Deadline(5000))), Success);
            EXPECT_TRUE(WholeFrameOf(image, w, h, type, rig.sim->CurrentFormat()));
        }
    }
    int32_t gw = 0, gh = 0, gb = 0, gt = -1;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &gw, &gh, &gb, &gt), Success);
    EXPECT_EQ(gt, RAW8);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

// A finished snap keeps its frame across RAW8 -> RGB24 (and back) at the same region, and its read
// hands it out in the new type.
TEST_P(FrameReadWait, FinishedSnapIsReadInTheNewType) {
    const int w = kW / 2, h = kH / 2;
    std::vector<uint8_t> image(BytesOf(w, h, RGB24));
    for (auto [from, to] : {std::pair{RAW8, RGB24}, std::pair{RGB24, RAW8}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        ASSERT_EQ(ORQSetROIFormat(rig.id, w, h, 1, from), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortExposureUs, 0), Success);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(Deadline(10000)), EXP_SUCCESS);
        ASSERT_EQ(ORQSetROIFormat(rig.id, w, h, 1, to), Success);
        EXPECT_EQ(rig.ExpStatus(), EXP_SUCCESS);
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(BytesOf(w, h, to))), Success);
        EXPECT_TRUE(WholeFrameOf(image, w, h, to, rig.sim->CurrentFormat()));
        EXPECT_EQ(rig.ExpStatus(), EXP_IDLE);
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, FrameReadWait, ::testing::ValuesIn(kEveryDesign),
                         [](const ::testing::TestParamInfo<DesignCase> &info) { return std::string(info.param.className); });

// The families that trust a video frame at short exposures only once the next one has come (one
// class of each).
class NextFrameReadWait : public FrameReadWait {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FrameReadWait::SetUp());
        ASSERT_NO_FATAL_FAILURE(VideoWithTheNextFrameHeldBack(kW / 2, kH / 2));
        ASSERT_GE(cam->NextFrameWaitMs(0), 0) << "the family looks at no next frame at a short exposure";
    }

    const size_t bytes = BytesOf(kW / 2, kH / 2, RAW8);
};

constexpr DesignCase kNextFrameDesigns[] = {
    {"CCameraK07MC", "own framing, USB 2"}, {"CCameraK03MC", "own framing, USB 2"}, {"CCameraK09MM", "own framing, USB 2"}};

// A read whose next frame never comes waits for it once, the family's wait for it counting from
// the moment the read found its frame alone in the ring: it answers within that wait (Timeout, or
// the frame), not after a second one.
TEST_P(NextFrameReadWait, ReadWhoseNextFrameNeverComesWaitsForItOnce) {
    constexpr int32_t kWaitMs = 100;
    std::unique_ptr<VideoReadInThread> read;
    ASSERT_NO_FATAL_FAILURE(ReadBehindTheLastFrame(kWaitMs, bytes, read));
    ASSERT_TRUE(read->Waiting()) << "the read took its frame without the next one";
    const int64_t wait = std::max(kWaitMs, cam->NextFrameWaitMs(kWaitMs));
    const int answer = read->Answer();
    EXPECT_TRUE(answer == Timeout || answer == Success) << "answered " << answer;
    EXPECT_LT(read->TookMs(), wait + wait / 2)
        << "the read waited past its wait for the next frame (" << wait << " ms)";
}

// With nothing in the ring a read waits its own wait only: there is no frame to look past.
TEST_P(NextFrameReadWait, ReadOfAnEmptyRingWaitsItsOwnWait) {
    std::vector<uint8_t> image(bytes);
    // Each read takes a frame (the last one after its wait for the next, in vain).
    for (int i = 0; i < 4 && cam->pCirBuf->FrameCount() > 0; ++i)
        ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(bytes), 0);
    ASSERT_EQ(cam->pCirBuf->FrameCount(), 0);
    constexpr int32_t kWaitMs = 300;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(bytes), kWaitMs), Timeout);
    EXPECT_LT(MsSince(t0), 2 * kWaitMs) << "the read of an empty ring waited for a next frame";
}

// A read waiting for the next frame sleeps on the read gate: with DataLock held by the test it
// stays in its wait (one that kept looking would queue for the lock), and nothing moves the
// gate's count of changes while the camera sends nothing.
TEST_P(NextFrameReadWait, ReadWaitingForTheNextFrameSleepsOnTheGate) {
    std::unique_ptr<VideoReadInThread> read;
    ASSERT_NO_FATAL_FAILURE(ReadBehindTheLastFrame(static_cast<int32_t>(Deadline(5000)), bytes, read));
    ASSERT_TRUE(read->Waiting()) << "the read took its frame without the next one";
    api::CameraLocks &locks = api::Locks(rig.id);
    api::ReadGate &gate = locks.Reads;
    const uint64_t changes = gate.Changes();
    int looks = 0, inWait = 0;
    {
        std::lock_guard<platform::RecursiveLock> data(locks.DataLock);
        for (; looks < 20; ++looks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (gate.Counted().waiting == 1) ++inWait;
        }
    }
    EXPECT_EQ(inWait, looks) << "the read left its wait while nothing came";
    EXPECT_EQ(gate.Changes(), changes) << "the gate moved while the camera sent nothing";
    EXPECT_TRUE(read->Waiting());
    rig.sim->HoldFrameBytes(false);
    EXPECT_EQ(read->Answer(), Success);
}

INSTANTIATE_TEST_SUITE_P(Designs, NextFrameReadWait, ::testing::ValuesIn(kNextFrameDesigns),
                         [](const ::testing::TestParamInfo<DesignCase> &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::frame_read_wait
