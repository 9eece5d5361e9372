// Calls that change nothing the camera reads out, and calls the camera refuses, made through the
// exported functions on a simulated camera of every design: the same region again, a switch
// between RAW8 and Y8 (a change of the conversion only), a readout control sent with the value it
// has, a flag a design only stores, a region larger than the sensor and a hardware bin the region
// does not take leave a running snap, running video, the ring and a finished snap's frame as they
// are: no stream start follows, a snap ends with its frame, frames in the ring read at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test {
namespace {

constexpr uint8_t kStreamOn = 0xA9;
constexpr int32_t kVideoUs = 10000;
// Long enough that the calls below come while the snap still exposes.
constexpr int32_t kSnapUs = 150000;
constexpr char kRingFull[] = "[CirBuf::InsertBuff]: Buffer is full.\n";

size_t StreamStarts(const ApiCameraRig &rig) {
    const auto log = rig.sim->RequestLog();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const auto &r) { return r.request == kStreamOn; }));
}

enum class Call { SameRegion, Y8, Raw8, HardwareBinAsSet, HighSpeedAsSet };

struct CallRow {
    const char *name;
    Call call;
};

// Made in this order on a 320 x 240 RAW8 region at bin 1.
const CallRow kUnchanged[] = {
    {"the same region", Call::SameRegion},
    {"RAW8 to Y8", Call::Y8},
    {"Y8 to RAW8", Call::Raw8},
    {"hardware bin at its value", Call::HardwareBinAsSet},
    {"high speed at its value", Call::HighSpeedAsSet},
};

class ReadoutUnchanged : public ::testing::TestWithParam<DesignCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(320, 240, kVideoUs));
    }
    // Makes the call; a readout control that the camera offers answers Success, one it does not
    // offer answers as its driver does (only the capture matters then).
    void Make(Call c) {
        switch (c) {
            case Call::SameRegion: EXPECT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success); return;
            case Call::Y8: EXPECT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, Y8), Success); return;
            case Call::Raw8: EXPECT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success); return;
            case Call::HardwareBinAsSet:
            case Call::HighSpeedAsSet: {
                const ORQControlType type = c == Call::HardwareBinAsSet ? HardwareBin : HighSpeedMode;
                const ORQErrorCode rc = ORQSetControlValue(rig.id, type, rig.Control(type), 0);
                if (rig.Offers(type)) {
                    EXPECT_EQ(rc, Success);
                }
                return;
            }
        }
    }
    ORQErrorCode ReadSnap() {
        return ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size()));
    }
    ORQErrorCode ReadVideo(int32_t waitMs) {
        return ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), waitMs);
    }
    // Starts video and waits, reading nothing, until the ring is full: two frames wait in it.
    void VideoWithFullRing() {
        const size_t full = log.Count(kRingFull);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(WaitUntil([&] { return log.Count(kRingFull) > full; }, Deadline(5000), 1)) << "the ring never filled";
    }
    // After a refused call (result rc): the frames waiting in the ring read at once, and the
    // video was not started again.
    void ExpectRingKept(ORQErrorCode rc, ORQErrorCode refused) {
        EXPECT_EQ(rc, refused);
        EXPECT_EQ(ReadVideo(0), Success) << "the ring was emptied";
        EXPECT_EQ(ReadVideo(0), Success) << "the ring was emptied";
        EXPECT_EQ(StreamStarts(rig), 0u) << "the video restarted";
        EXPECT_EQ(ReadVideo(static_cast<int32_t>(Deadline(2000))), Success) << "the video stopped";
    }

    LogCapture log;
    ApiCameraRig rig{GetParam().className};
    std::vector<uint8_t> image = std::vector<uint8_t>(320 * 240);
};

TEST_P(ReadoutUnchanged, ARunningSnapEndsWithItsFrame) {
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kSnapUs, 0), Success);
    for (const CallRow &row : kUnchanged) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        Make(row.call);
        EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
        EXPECT_EQ(ReadSnap(), Success);
    }
}

TEST_P(ReadoutUnchanged, AFinishedSnapKeepsItsFrame) {
    for (const CallRow &row : kUnchanged) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
        Make(row.call);
        EXPECT_EQ(rig.ExpStatus(), EXP_SUCCESS);
        EXPECT_EQ(ReadSnap(), Success);
    }
}

TEST_P(ReadoutUnchanged, RunningVideoGoesOn) {
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ReadVideo(static_cast<int32_t>(Deadline(2000))), Success);
    for (const CallRow &row : kUnchanged) {
        SCOPED_TRACE(row.name);
        rig.sim->ClearRequestLog();
        Make(row.call);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadVideo(static_cast<int32_t>(Deadline(2000))), Success);
        EXPECT_EQ(StreamStarts(rig), 0u) << "the video restarted";
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

TEST_P(ReadoutUnchanged, ARefusedRegionKeepsTheRing) {
    VideoWithFullRing();
    rig.sim->ClearRequestLog();
    ExpectRingKept(ORQSetROIFormat(rig.id, rig.info.MaxWidth + 64, 240, 1, RAW8), BadSize);
    int32_t w = 0, h = 0, bin = 0, type = -1;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &bin, &type), Success);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

TEST_P(ReadoutUnchanged, ARefusedHardwareBinKeepsTheRing) {
    if (!rig.Offers(HardwareBin)) GTEST_SKIP() << "no hardware-bin control";
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, 0, 0), Success);
    // A bin-2 region whose sensor window fits but which, binned in the camera, breaks the
    // alignment of a width in steps of 8 or an even height.
    bool region = false;
    for (const auto &[w, h] : {std::pair{100, 76}, std::pair{96, 75}, std::pair{100, 75}}) {
        if (ORQSetROIFormat(rig.id, w, h, 2, RAW8) == Success) {
            region = true;
            break;
        }
    }
    if (!region) GTEST_SKIP() << "no such region at bin 2";
    VideoWithFullRing();
    rig.sim->ClearRequestLog();
    const ORQErrorCode rc = ORQSetControlValue(rig.id, HardwareBin, 1, 0);
    if (rc == Success) {
        EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
        GTEST_SKIP() << "the design bins this region in the camera";
    }
    ExpectRingKept(rc, OperationFailed);
    EXPECT_EQ(rig.Control(HardwareBin), 0);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Designs, ReadoutUnchanged, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

// A flag that a design's readout takes only at its next readout change, set while a capture
// runs: stored, and nothing stops.
struct StoredFlagCase {
    const char *name;
    const char *className;
    int32_t width, height, bin;
    ORQImageType type;
    ORQControlType control;
};
void PrintTo(const StoredFlagCase &c, std::ostream *os) { *os << c.name; }

class StoredFlag : public ::testing::TestWithParam<StoredFlagCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        const StoredFlagCase &c = GetParam();
        for (const ORQControlType off : {HardwareBin, c.control})
            ASSERT_TRUE(ORQSetControlValue(rig.id, off, 0, 0) == Success || !rig.Offers(off));
        ASSERT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, c.bin, c.type), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kVideoUs, 0), Success);
    }
    ApiCameraRig rig{GetParam().className};
};

TEST_P(StoredFlag, NothingStops) {
    const StoredFlagCase &c = GetParam();
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> image(320 * 240 * 2);
    const auto read = [&] {
        return ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(Deadline(2000)));
    };
    ASSERT_EQ(read(), Success);
    rig.sim->ClearRequestLog();
    EXPECT_EQ(ORQSetControlValue(rig.id, c.control, 1, 0), Success);
    EXPECT_EQ(rig.Control(c.control), 1);
    EXPECT_EQ(read(), Success);
    EXPECT_EQ(StreamStarts(rig), 0u) << "the video restarted";
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);

    ASSERT_EQ(ORQSetControlValue(rig.id, c.control, 0, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kSnapUs, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(ORQSetControlValue(rig.id, c.control, 1, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, StoredFlag,
    ::testing::Values(StoredFlagCase{"HighSpeedWithoutTheVariantBoard", "CCameraK38MC", 320, 240, 1, RAW8, HighSpeedMode},
                      StoredFlagCase{"TimedHardwareBinAtBin1", "CCameraK40MC", 320, 240, 1, RAW8, HardwareBin},
                      StoredFlagCase{"TimedHighSpeedAt16Bit", "CCameraK40MC", 320, 240, 1, RAW16, HighSpeedMode}),
    [](const auto &info) { return std::string(info.param.name); });

// The frame-reload classes that bring an off-grid region onto their grid: after the call every
// size the library uses is the one ORQGetROIFormat reports, and the same request again is the
// region already set.
class OffGridRegion : public ::testing::TestWithParam<const char *> {
protected:
    ApiCameraRig rig{GetParam()};
};

TEST_P(OffGridRegion, TheReportedSizeIsTheOneUsed) {
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kVideoUs, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 636, 511, 2, RAW8), Success);
    int32_t w = 0, h = 0, bin = 0, type = -1;
    ASSERT_EQ(ORQGetROIFormat(rig.id, &w, &h, &bin, &type), Success);
    EXPECT_EQ(w, 632);
    EXPECT_EQ(h, 510);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> reported(static_cast<size_t>(w) * h), asked(636 * 511);
    const auto read = [&](std::vector<uint8_t> &buffer) {
        return ORQGetVideoData(rig.id, buffer.data(), static_cast<int32_t>(buffer.size()), static_cast<int32_t>(Deadline(2000)));
    };
    EXPECT_EQ(read(reported), Success);
    // A caller that sized its buffer from its own request still reads; nothing lands past the
    // reported size.
    asked.back() = 0xA5;
    EXPECT_EQ(read(asked), Success);
    EXPECT_EQ(asked.back(), 0xA5);
    rig.sim->ClearRequestLog();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ORQSetROIFormat(rig.id, 636, 511, 2, RAW8), Success);
    EXPECT_EQ(StreamStarts(rig), 0u) << "the same request restarted the video";
    EXPECT_EQ(read(reported), Success);
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, reported.data(), static_cast<int32_t>(reported.size())), Success);
}

INSTANTIATE_TEST_SUITE_P(Classes, OffGridRegion, ::testing::Values("CCameraK46MM_Pro"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace orq::test
