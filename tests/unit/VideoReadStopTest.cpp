// Video reads around stops and snaps, through the exported functions on a simulated camera of
// several designs: a live view's read that waits when the video stops ends with Timeout (also
// one without a time-out), and no video read ever takes the frame of a snap, whether video ran
// before it or not; the snap's frame goes to ORQGetDataAfterExp. A video read begun while no
// video runs waits for video (one without a time-out until a stop ends it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

constexpr int32_t kExposureUs = 10000;
constexpr int32_t kWidth = 320, kHeight = 240;
constexpr size_t kImageBytes = size_t{kWidth} * kHeight;
constexpr int32_t kShortWaitMs = 100;

// One exported video read in a thread of its own. A read that does not return by itself is
// released by closing the camera (a close ends every read), so a failing test does not hang.
class ReadInThread {
public:
    // The read is under way when the constructor returns: its call begun, and a moment for it to
    // reach its wait.
    ReadInThread(int32_t id, int32_t waitMs)
        : id_(id), image_(kImageBytes), result_(std::async(std::launch::async, [this, waitMs] {
              started_ = true;
              return ORQGetVideoData(id_, image_.data(), static_cast<int32_t>(image_.size()), waitMs);
          })) {
        WaitUntil([this] { return started_.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(Deadline(20)));
    }
    bool Waiting() { return result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }
    ~ReadInThread() {
        if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ORQCloseCamera(id_);
    }
    // The read's answer, or -1 when it has not answered within the deadline.
    int Answer() {
        if (result_.wait_for(std::chrono::milliseconds(Deadline(10000))) != std::future_status::ready) return -1;
        return result_.get();
    }

private:
    const int32_t id_;
    std::atomic<bool> started_{false};
    std::vector<uint8_t> image_;
    std::future<ORQErrorCode> result_;
};

// A live view: reads video frames one after another, each read without a time-out, until one
// answers otherwise; it keeps that answer.
class LiveView {
public:
    explicit LiveView(int32_t id)
        : id_(id), thread_([this, id] {
              std::vector<uint8_t> image(kImageBytes);
              ORQErrorCode rc;
              while ((rc = ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), -1)) == Success)
                  ++frames_;
              last_ = rc;
              done_ = true;
          }) {}
    ~LiveView() {
        if (!thread_.joinable()) return;
        if (!done_) ORQCloseCamera(id_);  // a read still waiting: a close ends it
        thread_.join();
    }
    int Frames() const { return frames_.load(); }
    bool Done() const { return done_.load(); }
    // The answer that ended the view (-1: still reading after the deadline).
    int Ended() {
        if (!WaitUntil([&] { return done_.load(); }, 10000)) return -1;
        thread_.join();
        return last_.load();
    }

private:
    const int32_t id_;
    std::atomic<int> frames_{0};
    std::atomic<int> last_{-1};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct DesignCase {
    const char *className;
    const char *design;
};
void PrintTo(const DesignCase &c, std::ostream *os) { *os << c.className; }

class VideoReadStop : public ::testing::TestWithParam<DesignCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(kWidth, kHeight, kExposureUs));
    }
    // A video read with a short wait and one with no wait answer Timeout and take no frame.
    void ExpectVideoReadsGetNothing(const char *when) {
        SCOPED_TRACE(when);
        ReadInThread waiting(rig.id, kShortWaitMs);
        std::vector<uint8_t> image(kImageBytes);
        EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 0), Timeout);
        EXPECT_EQ(waiting.Answer(), Timeout);
    }
    // A snap during which, and after which, video reads get nothing; its frame is then read while
    // a video read without a time-out still waits for video, which the video stop then ends.
    void SnapWithVideoReads() {
        ReadInThread forever(rig.id, -1);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ExpectVideoReadsGetNothing("during the snap");
        ASSERT_EQ(rig.WaitSnap(Deadline(10000)), EXP_SUCCESS);
        ExpectVideoReadsGetNothing("after the snap");
        std::vector<uint8_t> image(kImageBytes);
        EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        EXPECT_EQ(rig.ExpStatus(), EXP_IDLE);
        EXPECT_TRUE(forever.Waiting()) << "the video read without a time-out ended with no video";
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        EXPECT_EQ(forever.Answer(), Timeout);
    }
    // Stops running video with stop and answers how the live view ended. A read the view began
    // just after the stop waits for video to start again: a second video stop ends that one.
    int StopAndEnd(LiveView &view, ORQErrorCode (*stop)(int32_t)) {
        EXPECT_EQ(stop(rig.id), Success);
        if (!WaitUntil([&] { return view.Done(); }, 1000)) {
            EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
        }
        return view.Ended();
    }

    ApiCameraRig rig{GetParam().className};
};

// The live view reads without a time-out across the stop: the read waiting then ends with
// Timeout (one begun after the stop takes what video left in the ring, then waits for video).
// The snap that follows keeps its frame.
TEST_P(VideoReadStop, LiveViewEndsAtTheStopAndLeavesTheSnapItsFrame) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    LiveView view(rig.id);
    ASSERT_TRUE(WaitUntil([&] { return view.Frames() >= 3; }, 10000)) << "no video";
    EXPECT_EQ(StopAndEnd(view, ORQStopVideoCapture), Timeout);
    SnapWithVideoReads();

    // Video started again runs as before, and its own stop ends its reads the same way.
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    LiveView again(rig.id);
    ASSERT_TRUE(WaitUntil([&] { return again.Frames() >= 3; }, 10000)) << "no video after the snap";
    EXPECT_EQ(StopAndEnd(again, ORQStopVideoCapture), Timeout);
}

// No video has run: video reads during and after a snap take nothing, and the snap's read gets
// the frame.
TEST_P(VideoReadStop, VideoReadWithNoVideoRunningNeverTakesTheSnap) {
    ExpectVideoReadsGetNothing("before any capture");
    SnapWithVideoReads();
    // A second snap after the first one's frame was read: the same.
    SnapWithVideoReads();
}

// A stop of the exposure stops running video too, and ends its reads as the video stop does.
TEST_P(VideoReadStop, StopExposureDuringVideoEndsTheLiveView) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    LiveView view(rig.id);
    ASSERT_TRUE(WaitUntil([&] { return view.Frames() >= 3; }, 10000)) << "no video";
    EXPECT_EQ(StopAndEnd(view, ORQStopExposure), Timeout);
    SnapWithVideoReads();
}

INSTANTIATE_TEST_SUITE_P(
    Designs, VideoReadStop,
    ::testing::Values(DesignCase{"CCameraK40MC", "timed"}, DesignCase{"CCameraK19MC", "frame reload"},
                      DesignCase{"CCameraK48MM_Pro", "cooled, frame memory"}, DesignCase{"CCameraK07MC", "own framing"},
                      DesignCase{"CCameraK29MM_Pro", "frame reload"}, DesignCase{"CCameraK14MC", "direct"}),
    [](const ::testing::TestParamInfo<DesignCase> &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test
