// What a frame read processes a frame with, through the exported functions on a simulated camera
// of every design: a frame is dark-subtracted, and its hot pixels (the dark frame's bright ones)
// repaired, with the maps of the region and start it was captured at, across region and start
// changes made while video runs; and a readout change that fails once it has reached the camera
// leaves no frame of before it to be read at the geometry it left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "support/TestHome.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/DarkBmpFile.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/PatternImage.h"

namespace orq::test::frame_correction {
namespace {

constexpr int32_t kExposureUs = 5000;

// The dark frame's value at sensor pixel (x, y): it changes along both axes, so a map of another
// start misplaces it, and it stays under the mean plus 30 but at the hot pixels, set apart from
// each other by more than a same-colour step, which the read repairs from their neighbours.
bool HotAt(int64_t x, int64_t y) { return x % 41 == 7 && y % 31 == 9; }
uint8_t DarkAt(int64_t x, int64_t y) { return HotAt(x, y) ? 120 : static_cast<uint8_t>((3 * x + 5 * y) % 24); }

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
    // Whether img is the image of the camera's frame at the region (w x h at the start the camera
    // reports, sent as wire) with the dark frame of that region and start subtracted, then its hot
    // pixels repaired from their same-colour neighbours in the row: exact on the rows between the
    // first and the last (those some designs patch).
    ::testing::AssertionResult CorrectedFrame(const std::vector<uint8_t> &img, int w, int h,
                                                   const sim::FrameFormat &wire) {
        int32_t x = -1, y = -1;
        if (ORQGetStartPos(rig.id, &x, &y) != Success) return ::testing::AssertionFailure() << "no start";
        const StampReading stamp = ReadFrameStamp(img, w, h, RAW8, 1, 0, wire.width, wire.height);
        if (!stamp.readable || stamp.first != stamp.last)
            return ::testing::AssertionFailure() << "not one frame by its stamp (" << stamp.first << ", " << stamp.last << ")";
        const Shot shot{.width = w, .height = h, .bin = 1, .type = RAW8, .hardwareBin = false, .flip = 0};
        ImageProc ip;
        ip.SetBayerPattern(rig.bayer);
        std::vector<uint8_t> want = ExpectedPatternImage(shot, wire, CounterOfStamp(stamp.first, rig.sim->FrameCounter()),
                                                         rig.colour, ip, true);
        int64_t sum = 0;
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) sum += DarkAt(x + j, y + i);
        const int mean = static_cast<int>(sum / (int64_t{w} * h));
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                uint8_t &p = want[size_t(i) * w + j];
                const int d = DarkAt(x + j, y + i);
                p = static_cast<uint8_t>(std::min(255, (p > d ? p - d : 0) + mean));
            }
        const int s = rig.colour ? 2 : 1;
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                if (!HotAt(x + j, y + i)) continue;
                uint8_t *row = &want[size_t(i) * w];
                if (j < s || i < s)
                    row[j] = j + s < w ? row[j + s] : want[size_t(i + 1) * w + j + s - w];
                else if (j < w - s && i < h - s)
                    row[j] = static_cast<uint8_t>((row[j - s] + row[j + s]) / 2);
                else
                    row[j] = row[j - s];
            }
        for (int i = 1; i + 1 < h; ++i)
            for (int j = 0; j < w; ++j)
                if (want[size_t(i) * w + j] != img[size_t(i) * w + j])
                    return ::testing::AssertionFailure()
                           << "differs from the frame corrected at its start (" << x << ", " << y << ") from row "
                           << i << ", column " << j << ": " << int(img[size_t(i) * w + j]) << " for "
                           << int(want[size_t(i) * w + j]);
        return ::testing::AssertionSuccess();
    }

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
        const sim::FrameFormat wire = rig.sim->CurrentFormat();
        // The first reads take what the ring held when the change returned, then fresh frames.
        for (int read = 0; read < 3; ++read) {
            ASSERT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()),
                                      static_cast<int32_t>(Deadline(2000))),
                      Success)
                << "read " << read;
            EXPECT_TRUE(CorrectedFrame(image, step.width, step.height, wire)) << "read " << read;
        }
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Designs, DarkAcrossChanges, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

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
