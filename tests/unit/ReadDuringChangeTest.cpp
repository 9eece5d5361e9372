// A live view read across readout changes, on a simulated camera of every design: a reader thread
// calls ORQGetVideoData with a long wait and a buffer of the largest image while the main thread
// changes the region, the image type, the bin and the hardware bin, video running. Every frame a
// read hands out is the whole image of one frame the camera sent, processed at the settings of
// when the read began or of a change made since (never a frame of before a change that ended
// before the read began), a read answers Timeout only once its wait is spent, and frames of the
// new settings come after each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "support/OwnPixels.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/PatternImage.h"

namespace orq::test::read_during_change {
namespace {

constexpr int32_t kExposureUs = 5000;
constexpr int32_t kReadWaitMs = 1000;
constexpr int64_t kTickSlackMs = 5;  // the library's millisecond tick against the test's clock
constexpr int kFailuresShown = 5;
constexpr int kLargeW = 640, kLargeH = 480;

// Whether the bytes of img from `from` to `to` are those of want, each within 2 (8-bit samples).
ORQ_TEST_OWN_PIXELS bool BytesWithin2(const std::vector<uint8_t> &want, const std::vector<uint8_t> &img, size_t from,
                                      size_t to) {
    for (size_t i = from; i < to; ++i) {
        const int d = (want[i] - img[i] + 256) % 256;
        if (d > 2 && d < 254) return false;
    }
    return true;
}

// Whether the 16-bit samples of img from `from` to `to` are those of want (low byte first), each
// within 2 of its high byte, in img's coding: high byte first or not, shifted down by `shift`.
ORQ_TEST_OWN_PIXELS bool SamplesWithin2(const std::vector<uint8_t> &want, const std::vector<uint8_t> &img, size_t from,
                                        size_t to, bool highFirst, int shift) {
    const int64_t range = int64_t{65536} >> shift, tolerance = int64_t{512} >> shift;
    for (size_t i = from; i < to; i += 2) {
        const int64_t w = int64_t{want[i]} | int64_t{want[i + 1]} << 8;
        const int64_t g = highFirst ? int64_t{img[i]} << 8 | img[i + 1] : int64_t{img[i]} | int64_t{img[i + 1]} << 8;
        const int64_t d = ((w >> shift) - g + range) % range;
        if (d > tolerance && d < range - tolerance) return false;
    }
    return true;
}

// Settings as ORQGetROIFormat and the hardware-bin control report them.
struct Settings {
    int width = 0, height = 0, bin = 1, type = RAW8;
    bool hardwareBin = false;
    sim::FrameFormat wire;  // the frame the simulated camera sends for them
};
std::string Describe(const Settings &s) {
    std::ostringstream o;
    o << s.width << " x " << s.height << " bin " << s.bin << (s.hardwareBin ? " (hardware)" : "") << " type " << s.type;
    return o.str();
}

// The changes, applied in this order from 640 x 480 RAW8; a row the class does not offer is left
// out.
enum class Step { Small8, Large8, Small16, Large16, Bin2, HardwareBinOn, HardwareBinOff };
constexpr Step kSteps[] = {Step::Small8,  Step::Large8, Step::Small16, Step::Large8,        Step::Small16,
                           Step::Large16, Step::Small8, Step::Bin2,    Step::HardwareBinOn, Step::HardwareBinOff,
                           Step::Large8,  Step::Small8, Step::Large16, Step::Small8,        Step::Large8};

// What one read of the reader thread saw: its result, how long it took, the changes ended when it
// began and begun when it ended.
struct ReadRecord {
    ORQErrorCode rc;
    int64_t ms;
    int doneAtStart, begunAtEnd;
    std::string fault;  // empty: the image is a whole frame of a format it may have
};

class ReadDuringChange : public ::testing::TestWithParam<DesignCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kExposureUs, 0), Success);
        ASSERT_EQ(ORQSetROIFormat(rig.id, kLargeW, kLargeH, 1, RAW8), Success);
        settings.push_back(Now());
    }

    Settings Now() {
        Settings s;
        EXPECT_EQ(ORQGetROIFormat(rig.id, &s.width, &s.height, &s.bin, &s.type), Success);
        s.hardwareBin = rig.Offers(HardwareBin) && rig.Control(HardwareBin) != 0;
        s.wire = rig.sim->CurrentFormat();
        return s;
    }

    // Applies a step; false when the class does not offer it.
    bool Apply(Step step) {
        const Settings s = Now();
        switch (step) {
            case Step::Small8: return ORQSetROIFormat(rig.id, 320, 240, 1, RAW8) == Success;
            case Step::Large8: return ORQSetROIFormat(rig.id, kLargeW, kLargeH, 1, RAW8) == Success;
            case Step::Small16: return ORQSetROIFormat(rig.id, 320, 240, 1, RAW16) == Success;
            case Step::Large16: return ORQSetROIFormat(rig.id, kLargeW, kLargeH, 1, RAW16) == Success;
            case Step::Bin2:
                if (std::find(std::begin(rig.info.SupportedBins), std::end(rig.info.SupportedBins), 2) ==
                    std::end(rig.info.SupportedBins))
                    return false;
                return ORQSetROIFormat(rig.id, 320, 240, 2, RAW8) == Success ||
                       ORQSetROIFormat(rig.id, 160, 120, 2, RAW8) == Success;
            case Step::HardwareBinOn:
            case Step::HardwareBinOff:
                if (!rig.Offers(HardwareBin) || s.bin < 2) return false;
                return ORQSetControlValue(rig.id, HardwareBin, step == Step::HardwareBinOn ? 1 : 0, 0) == Success;
        }
        return false;
    }

    // Whether img is the whole image of one frame at the settings s: the frame its stamp names (read
    // at the size the camera sends for s, binned by what the software bins), processed at s, row by
    // row. The rows between the first and the last are compared, where the designs patch nothing,
    // and each sample by its high byte within 2, which the designs' codings keep; frames one apart
    // differ by 7 in every high byte of the pattern.
    bool WholeImageOf(const std::vector<uint8_t> &img, const Settings &s, uint32_t latest) const {
        const int soft = s.width > 0 ? std::max(static_cast<int>(s.wire.width) / s.width, 1) : 1;
        const StampReading stamp = ReadFrameStamp(img, s.width, s.height, s.type, soft, 0, s.wire.width, s.wire.height);
        if (!stamp.readable || stamp.first != stamp.last) return false;
        const Shot shot{.width = s.width, .height = s.height, .bin = s.bin, .type = s.type, .hardwareBin = s.hardwareBin,
                        .flip = 0, .softBin = soft};
        ImageProc ip;
        ip.SetBayerPattern(rig.bayer);
        const std::vector<uint8_t> want =
            ExpectedPatternImage(shot, s.wire, CounterOfStamp(stamp.first, latest), rig.colour, ip, true);
        const size_t rowBytes = want.size() / static_cast<size_t>(std::max(s.height, 1));
        if (img.size() < want.size() || rowBytes == 0) return false;
        const size_t to = want.size() - std::min(want.size(), rowBytes);
        if (s.type != RAW16) return BytesWithin2(want, img, rowBytes, to);
        // A 16-bit sample is within 2 of its high byte, in the coding the design hands it out in:
        // low byte first, high byte first as the camera sent it, or 10 bits shifted down by 6.
        struct Coding {
            bool highFirst;
            int shift;
        };
        for (const Coding c : {Coding{false, 0}, Coding{true, 0}, Coding{false, 6}})
            if (SamplesWithin2(want, img, rowBytes, to, c.highFirst, c.shift)) return true;
        return false;
    }

    // A frame a read handed out, checked once the settings it may have are known.
    struct Frame {
        std::vector<uint8_t> image;
        int doneAtStart, begunAtEnd;
    };
    // Under mutex: checks the frame against the settings it may have (those of when its read began
    // or of a change begun before it ended), and records what it is.
    void CheckFrame(const Frame &f) {
        int of = -1;
        const uint32_t latest = rig.sim->FrameCounter();
        for (int k = f.begunAtEnd; k >= f.doneAtStart && of < 0; --k)
            if (WholeImageOf(f.image, settings[static_cast<size_t>(k)], latest)) of = k;
        if (of < 0) {
            records.push_back({Success, 0, f.doneAtStart, f.begunAtEnd,
                               "not the whole image of a frame at the settings " + std::to_string(f.doneAtStart) + " to " +
                                   std::to_string(f.begunAtEnd)});
        }
        lastWholeOf = std::max(lastWholeOf, of);
    }
    // Under mutex: checks the frames whose changes have all returned.
    void CheckDeferred() {
        const int known = done.load();
        auto ready = [&](const Frame &f) { return f.begunAtEnd <= known; };
        for (const Frame &f : deferred)
            if (ready(f)) CheckFrame(f);
        std::erase_if(deferred, ready);
    }

    // The reader thread's body: reads until stopped and records every read. A frame read while a
    // change is under way is kept until the change has returned; the reads go on meanwhile.
    void ReadLoop() {
        std::vector<uint8_t> buffer(static_cast<size_t>(kLargeW) * kLargeH * 2);
        while (!stopReading) {
            const int doneAtStart = done.load();
            const auto t0 = std::chrono::steady_clock::now();
            const ORQErrorCode rc =
                ORQGetVideoData(rig.id, buffer.data(), static_cast<int32_t>(buffer.size()), kReadWaitMs);
            const int64_t ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            const int begunAtEnd = begun.load();
            std::lock_guard lock(mutex);
            ++reads;
            if (rc != Success) {
                // A read that spins on early answers makes millions: the first few tell.
                const bool early = rc != Timeout || ms + kTickSlackMs < kReadWaitMs;
                if (early && ++failedReads <= kFailuresShown) records.push_back({rc, ms, doneAtStart, begunAtEnd, {}});
                continue;
            }
            deferred.push_back({buffer, doneAtStart, begunAtEnd});
            CheckDeferred();
            seen.notify_all();
        }
    }

    // Waits until a read that began after change k ended has handed out a whole frame.
    bool WaitFrameOf(int k) {
        std::unique_lock lock(mutex);
        return seen.wait_for(lock, std::chrono::milliseconds(Deadline(5000)), [&] { return lastWholeOf >= k; });
    }

    ApiCameraRig rig{GetParam().className};
    // settings[k]: what change k left (settings[0]: before the first change).
    std::vector<Settings> settings;
    std::atomic<int> begun{0}, done{0};
    std::atomic<bool> stopReading{false};
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<ReadRecord> records;  // faults, and the first reads that ended early
    int failedReads = 0;
    std::vector<Frame> deferred;  // frames read during a change
    int lastWholeOf = -1;
    int reads = 0;
};

TEST_P(ReadDuringChange, EveryFrameIsWholeAndNoReadEndsBeforeItsWait) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::thread reader([&] { ReadLoop(); });
    EXPECT_TRUE(WaitFrameOf(0)) << "no video to start from";

    int step = 0;
    for (Step s : kSteps) {
        ++step;
        // A pause that varies, so that changes meet reads at different points of their frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(step * 7 % 23));
        {
            std::lock_guard lock(mutex);
            settings.push_back(settings.back());  // filled in once the change has returned
        }
        ++begun;
        const bool applied = Apply(s);
        const Settings now = Now();
        {
            std::lock_guard lock(mutex);
            settings.back() = now;
            ++done;
            CheckDeferred();
        }
        if (!applied) continue;
        SCOPED_TRACE("change " + std::to_string(step) + " to " + Describe(now));
        EXPECT_TRUE(WaitFrameOf(done.load())) << "no whole frame of the new settings";
    }
    stopReading = true;
    reader.join();
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    CheckDeferred();

    for (const ReadRecord &r : records) {
        if (!r.fault.empty()) {
            ADD_FAILURE() << "a read handed out a frame that is " << r.fault;
        } else {
            ADD_FAILURE() << "a read answered " << r.rc << " after " << r.ms << " ms of its " << kReadWaitMs
                          << " ms wait, settings " << r.doneAtStart << " to " << r.begunAtEnd;
        }
    }
    EXPECT_EQ(failedReads, 0) << "reads that ended before their wait was spent, of " << reads << " reads";
}

INSTANTIATE_TEST_SUITE_P(Designs, ReadDuringChange, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

}  // namespace
}  // namespace orq::test::read_during_change
