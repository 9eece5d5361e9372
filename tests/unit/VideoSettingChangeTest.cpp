// Setting changes made through the exported functions while video runs and another thread reads
// frames, on a simulated camera of every design: a change of what the camera reads out (region,
// image type, bin, hardware bin, high speed) restarts the video, frames of the new settings come
// within a few frame times, and the change leaves the automatic bandwidth alone; a refused
// change and the changes that need no restart (start position, exposure, the same settings sent
// again) leave the video running as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "sim/SimPixels.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/PatternImage.h"

namespace orq::test {
namespace {

constexpr uint8_t kStreamOn = 0xA9;
constexpr int32_t kExposureUs = 10000;
// Frames the ring holds.
constexpr int32_t kRingFrames = 2;

// Reads video frames in a thread of its own into a buffer of the largest image, and keeps the
// last frame read after the caller's latest Mark(). The buffer is not cleared first: only what
// the reads write into it is ever looked at.
class VideoReader {
public:
    explicit VideoReader(int32_t id, size_t bytes)
        : id_(id), bytes_(bytes), buffer_(std::make_unique_for_overwrite<uint8_t[]>(bytes)) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~VideoReader() {
        stop_ = true;
        thread_.join();
    }
    // Frames read from here on count for WaitFrames.
    void Mark() {
        std::lock_guard lock(mutex_);
        ++mark_;
        fresh_ = 0;
    }
    // Stops reading (the ring fills and the camera's frames are dropped) or reads again.
    void Pause(bool paused) { paused_ = paused; }
    // Waits until `frames` frames were read whole after the last Mark(); the last one is in *last.
    bool WaitFrames(int frames, std::vector<uint8_t> *last) {
        std::unique_lock lock(mutex_);
        const bool ok = seen_.wait_for(lock, std::chrono::milliseconds(Deadline(5000)), [&] { return fresh_ >= frames; });
        if (ok && last) *last = last_;
        return ok;
    }

private:
    void Loop() {
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            uint64_t mark;
            {
                std::lock_guard lock(mutex_);
                mark = mark_;
            }
            const ORQErrorCode rc = ORQGetVideoData(id_, buffer_.get(), static_cast<int32_t>(bytes_), 100);
            if (rc != Success) continue;
            std::lock_guard lock(mutex_);
            // A read begun before a Mark() may hold a frame of the settings before it.
            if (mark != mark_) continue;
            ++fresh_;
            // The table's images are at most 320 x 240 at two bytes a pixel.
            last_.assign(buffer_.get(), buffer_.get() + std::min<size_t>(bytes_, 320 * 240 * 2));
            seen_.notify_all();
        }
    }

    const int32_t id_;
    const size_t bytes_;
    std::unique_ptr<uint8_t[]> buffer_;
    std::vector<uint8_t> last_;
    std::mutex mutex_;
    std::condition_variable seen_;
    uint64_t mark_ = 0;
    int fresh_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

// The settings a change leaves, or asks for.
struct Settings {
    int width, height, bin, type;
};

enum class Change { Region, Raw16, Bin, HardwareBinOn, HardwareBinOff, HighSpeed, StartPos, Exposure, Same, TooLarge };

struct ChangeRow {
    const char *name;
    Change change;
    bool restarts;  // the video restarts for it
};

// Applied in this order to video of 320 x 240 RAW8 at bin 1.
const ChangeRow kChanges[] = {
    {"region", Change::Region, true},
    {"RAW8 to RAW16", Change::Raw16, true},
    {"bin 2", Change::Bin, true},
    {"hardware bin on", Change::HardwareBinOn, true},
    {"hardware bin off", Change::HardwareBinOff, true},
    {"high speed", Change::HighSpeed, true},
    {"start position", Change::StartPos, false},
    {"exposure", Change::Exposure, false},
    {"the same settings again", Change::Same, false},
    {"a region larger than the sensor", Change::TooLarge, true},
};

class VideoSettingChange : public ::testing::TestWithParam<DesignCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, kExposureUs));
        // The automatic bandwidth at its top, where some designs' floors for a readout mode
        // (16-bit output, say) leave it: a change that lowered it would show.
        ORQControlCaps caps{};
        if (rig.Offers(BandWidth, &caps)) {
            ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, caps.Max, 1), Success);
        }
    }

    Settings Now() {
        Settings s{};
        EXPECT_EQ(ORQGetROIFormat(rig.id, &s.width, &s.height, &s.bin, &s.type), Success);
        return s;
    }
    // Applies the change; answers its result code, or false in *offered when the camera has no
    // such control.
    ORQErrorCode Apply(Change c, bool *offered) {
        *offered = true;
        const Settings s = Now();
        switch (c) {
            case Change::Region: return ORQSetROIFormat(rig.id, 256, 192, 1, RAW8);
            case Change::Raw16: return ORQSetROIFormat(rig.id, s.width, s.height, s.bin, RAW16);
            case Change::Bin:
                if (!(*offered = std::find(std::begin(rig.info.SupportedBins), std::end(rig.info.SupportedBins), 2) !=
                                 std::end(rig.info.SupportedBins)))
                    return Success;
                // Sensors differ in the steps a region takes: the first of two bin-2 regions the
                // class takes.
                if (ORQErrorCode rc = ORQSetROIFormat(rig.id, 128, 96, 2, RAW8); rc != BadSize) return rc;
                return ORQSetROIFormat(rig.id, 160, 120, 2, RAW8);
            case Change::HardwareBinOn:
            case Change::HardwareBinOff:
                if (!(*offered = rig.Offers(HardwareBin))) return Success;
                return ORQSetControlValue(rig.id, HardwareBin, c == Change::HardwareBinOn ? 1 : 0, 0);
            case Change::HighSpeed:
                if (!(*offered = rig.Offers(HighSpeedMode))) return Success;
                return ORQSetControlValue(rig.id, HighSpeedMode, rig.Control(HighSpeedMode) ? 0 : 1, 0);
            case Change::StartPos: return ORQSetStartPos(rig.id, 8, 8);
            case Change::Exposure: return ORQSetControlValue(rig.id, Exposure, kExposureUs + 1000, 0);
            case Change::Same: return ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type);
            case Change::TooLarge: return ORQSetROIFormat(rig.id, rig.info.MaxWidth + 64, s.height, s.bin, s.type);
        }
        return OperationFailed;
    }
    // A frame whose stamp reads the same counter in both bands at the geometry given: a whole
    // frame of that size (checked where the camera sends the region as it is).
    void ExpectWholeFrameOf(const std::vector<uint8_t> &img, const Settings &s) {
        const sim::FrameFormat fmt = rig.sim->CurrentFormat();
        if (s.bin != 1 || static_cast<int>(fmt.width) != s.width || static_cast<int>(fmt.height) != s.height) return;
        const StampReading stamp = ReadFrameStamp(img, s.width, s.height, s.type, 1, 0, fmt.width, fmt.height);
        EXPECT_TRUE(stamp.readable) << "no frame of " << s.width << " x " << s.height;
        EXPECT_EQ(stamp.first, stamp.last) << "a frame of " << s.width << " x " << s.height << " made of two";
    }

    // Frames the ring had no room for, seen in the log: a reader that falls behind on a busy
    // machine costs those whatever the change.
    size_t RingFullDrops() const { return log.Count("[CirBuf::InsertBuff]: Buffer is full.\n"); }

    LogCapture log;
    ApiCameraRig rig{GetParam().className};
};

TEST_P(VideoSettingChange, VideoKeepsComingAtTheNewSettings) {
    const size_t largest = static_cast<size_t>(rig.info.MaxWidth) * rig.info.MaxHeight * 2;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    VideoReader reader(rig.id, largest);
    ASSERT_TRUE(reader.WaitFrames(2, nullptr)) << "no video to start from";
    // Frames dropped before the changes: their count carries over every restart.
    reader.Pause(true);
    int32_t dropped = 0;
    EXPECT_TRUE(WaitUntil([&] { return ORQGetDroppedFrames(rig.id, &dropped) == Success && dropped > 0; },
                          Deadline(5000), 1))
        << "no frame dropped with nobody reading";
    reader.Mark();
    reader.Pause(false);
    ASSERT_TRUE(reader.WaitFrames(2, nullptr)) << "no video after the drops";
    const int32_t bandwidth = rig.Control(BandWidth);
    for (const ChangeRow &row : kChanges) {
        SCOPED_TRACE(row.name);
        rig.sim->ClearRequestLog();
        const uint64_t disagreements = rig.sim->Stats().disagreements;
        const Settings before = Now();
        int32_t dropsBefore = 0;
        ORQGetDroppedFrames(rig.id, &dropsBefore);
        const size_t ringFullBefore = RingFullDrops();
        bool offered = true;
        const ORQErrorCode rc = Apply(row.change, &offered);
        if (!offered) continue;
        reader.Mark();
        // A design may refuse a readout control in the state it is in: the video goes on as it was.
        const bool control = row.change == Change::HardwareBinOn || row.change == Change::HardwareBinOff ||
                             row.change == Change::HighSpeed;
        if (row.change == Change::TooLarge) {
            EXPECT_EQ(rc, BadSize);
        } else if (!control) {
            ASSERT_EQ(rc, Success);
        }
        const Settings after = Now();
        if (row.change == Change::TooLarge) {
            EXPECT_EQ(after.width, before.width);
            EXPECT_EQ(after.type, before.type);
        }
        std::vector<uint8_t> last;
        ASSERT_TRUE(reader.WaitFrames(3, &last)) << "video stopped";
        ExpectWholeFrameOf(last, after);
        EXPECT_EQ(rig.Control(BandWidth), bandwidth);
        EXPECT_EQ(rig.sim->Stats().disagreements, disagreements);
        size_t starts = 0;
        for (const auto &r : rig.sim->RequestLog()) starts += r.request == kStreamOn;
        if (!row.restarts && !(row.change == Change::StartPos && GetParam().startPosRestreams)) {
            EXPECT_EQ(starts, 0u) << "the video restarted";
        }
        int32_t dropsAfter = 0;
        ORQGetDroppedFrames(rig.id, &dropsAfter);
        const auto ringFull = static_cast<int32_t>(RingFullDrops() - ringFullBefore);
        // A change read with the old frame length drops every frame after it, in bursts that
        // lower the bandwidth (which the checks above catch as well). Frames dropped for a full
        // ring are the reader's, and on a busy machine a read may come late now and then, the
        // more so the slower the build. A start move leaves out the frames of the start before it
        // that were not yet read: those the ring holds and the one the camera had begun.
        const int32_t leftAtMove = row.change == Change::StartPos ? kRingFrames + 1 : 0;
        EXPECT_LE(dropsAfter - dropsBefore - ringFull - leftAtMove, static_cast<int32_t>(2 * TimeScale()))
            << "the change dropped frames (" << ringFull << " more for a full ring)";
        EXPECT_GE(dropsAfter, dropsBefore) << "the dropped-frame count was reset";
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.Control(BandWidth), bandwidth);
}

// A read already waiting in another thread when the region or the image type changes gets a
// frame of the new settings, or fails as the rules say; never a frame of the old size.
TEST_P(VideoSettingChange, AReadWaitingAcrossAChangeGetsTheNewSettings) {
    const size_t largest = static_cast<size_t>(rig.info.MaxWidth) * rig.info.MaxHeight * 2;
    std::vector<uint8_t> img(largest);
    const auto size = static_cast<int32_t>(img.size());
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), size, static_cast<int32_t>(Deadline(5000))), Success);
    for (Change change : {Change::Region, Change::Raw16}) {
        SCOPED_TRACE(change == Change::Region ? "region" : "image type");
        // A frame already on its way when the camera stalled can reach the ring after the drain
        // below, on a busy machine: the read then ends before the change is in force, with an old
        // frame, and the race is tried again from the old settings.
        bool raced = false;
        for (int attempt = 0; attempt < 5 && !raced; ++attempt) {
            // No frame comes until the change is made; the ring is emptied first.
            rig.sim->SetStalled(true);
            while (ORQGetVideoData(rig.id, img.data(), size, static_cast<int32_t>(Deadline(50))) == Success) {
            }
            std::atomic<bool> begun{false}, changed{false}, endedBefore{false};
            std::atomic<ORQErrorCode> rc{Success};
            std::thread waiting([&] {
                begun = true;
                rc = ORQGetVideoData(rig.id, img.data(), size, static_cast<int32_t>(Deadline(5000)));
                endedBefore = !changed.load();
            });
            ASSERT_TRUE(WaitUntil([&] { return begun.load(); }, Deadline(5000), 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // well into its wait
            const Settings before = Now();
            bool offered = true;
            const ORQErrorCode applied = Apply(change, &offered);
            changed = true;
            rig.sim->SetStalled(false);  // the camera sends nothing before this
            waiting.join();
            ASSERT_EQ(applied, Success);
            raced = !endedBefore;
            if (raced) {
                if (rc == Success) ExpectWholeFrameOf(img, Now());
            } else {
                ASSERT_EQ(ORQSetROIFormat(rig.id, before.width, before.height, before.bin, before.type), Success);
            }
        }
        EXPECT_TRUE(raced) << "the read never waited across the change";
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Designs, VideoSettingChange, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test
