// An exposure-sync camera on a simulated camera, two ways: the driver object of one class opened
// directly (register values and the family's own steps), and a camera opened and initialised
// through the exported functions (frames, controls, capture). Plus the image the read-out
// pipeline must make of a simulated frame.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CirBuf.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/sync/SyncCamera.h"
#include "sdk/models/sync/SyncSimGeometry.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/SimRig.h"
#include "sim/SimPixels.h"
#include "tests/unit/PatternImage.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"

namespace orq::sync::test {

using orq::test::TempUserFolders;

using orq::test::Write;
using orq::test::Writes;

inline std::unique_ptr<CCameraBase> MakeCamera(const std::string &className) {
    return orq::test::MakeFromRows(FactoryRows(), className);
}

// The family's steps on either base.
using Steps = orq::test::OnEitherBase<SyncCamera>;

// A driver object opened on a simulated camera; capability is FPGA register 28 (5: variant flag
// 42; -1: the model's own).
class SyncRig : public orq::test::DriverRig {
public:
    explicit SyncRig(const std::string &className, int capability = -1, bool usb3 = true)
        : DriverRig(className, {.install = &InstallSimGeometry, .rows = FactoryRows(), .usb3 = usb3,
                                .readCapability = true, .capability = capability}) {}

    Steps steps() { return Steps(cam.get()); }
};

// A camera of one class opened and initialised through the exported functions, with user folders
// (and so saved settings) of its own.
class ApiRig : public orq::test::ApiCameraRig {
public:
    explicit ApiRig(const std::string &className, int capability = -1)
        : ApiCameraRig(ProductIdOfClass(className),
                       {.install = &InstallSimGeometry, .configure = [capability](sim::SimCameraConfig &config) {
                            if (capability >= 0) config.capability = static_cast<uint8_t>(capability);
                        }}) {}

    // A snap of a frame of tens or hundreds of megabytes, read into the image: one snap, and a
    // snap that times out fails the test. The snap ends once the ring has taken the frame, but
    // the ring copies it into its slot afterwards, and the read waits only the driver's fixed
    // time for that copy; a first copy into fresh slot pages under a sanitiser can outlast it.
    // So the copy is waited for here, under the test's scaled wait, before the frame is read.
    ORQErrorCode SnapLargeFrame(uint8_t *image, size_t bytes, uint32_t waitMs) {
        const ORQErrorCode started = ORQStartExposure(id, 0);
        if (started != Success) return started;
        if (WaitSnap(waitMs) != EXP_SUCCESS) return Timeout;
        const CirBuf &ring = *api::CameraObjects[id].load()->pCirBuf;
        if (!orq::test::WaitUntil([&] { return !ring.InsertPending(); }, waitMs, 2)) return Timeout;
        return ORQGetDataAfterExp(id, image, static_cast<int32_t>(bytes));
    }
};

// ---- The image a frame must give ------------------------------------------------------------------

// A shot of a sync camera: hardware bin covers bins 2, 3 and 4.
inline orq::test::Shot SyncShot(int width, int height, int bin, int type, bool hardwareBin) {
    return orq::test::Shot{width, height, bin, type, hardwareBin, FlipNone, true, true};
}
using orq::test::ImageBytes;

// Whether an image is the pipeline's image of a frame with a counter from first to last.
inline ::testing::AssertionResult IsFrameBetween(ApiRig &rig, const orq::test::Shot &s, const std::vector<uint8_t> &got,
                                                 uint32_t first, uint32_t last) {
    return rig.IsFrameBetween(s, got, first, last);
}

// Whether the samples of these rows (columns at both ends, the middle and one step in) of a full
// 16-bit frame of width x height are those of the one frame its stamp names (the marker words at
// the very ends excepted).
inline ::testing::AssertionResult SamplesAreOneFrame(const sim::SimCamera &sim, const uint8_t *image, uint32_t width,
                                                     uint32_t height, std::initializer_list<uint32_t> rows) {
    const sim::FrameFormat fmt = sim.CurrentFormat();
    const std::vector<uint8_t> firstRows(image, image + size_t{width} * sim::FrameStamp::kRows * 2);
    std::vector<uint8_t> bands(firstRows);
    bands.insert(bands.end(), image + (size_t{height} - sim::FrameStamp::kRows) * width * 2,
                 image + size_t{height} * width * 2);
    // The two bands alone make a frame of 2 x kRows rows to read the stamp from.
    const orq::test::StampReading stamp = orq::test::ReadFrameStamp(
        bands, static_cast<int>(width), 2 * sim::FrameStamp::kRows, RAW16, 1, FlipNone, fmt.width, fmt.height);
    if (!stamp.readable) return ::testing::AssertionFailure() << "no frame stamp";
    const uint32_t latest = sim.FrameCounter();
    const uint32_t counter = orq::test::CounterOfStamp(stamp.first, latest);
    if (counter != orq::test::CounterOfStamp(stamp.last, latest))
        return ::testing::AssertionFailure() << "a torn frame: first rows of frame " << counter << ", last rows of frame "
                                             << orq::test::CounterOfStamp(stamp.last, latest);
    for (uint32_t row : rows)
        for (uint32_t col : {0u, 7u, width / 2, width - 1}) {
            if ((row == 0 && col < 2) || (row == height - 1 && col >= width - 2)) continue;
            const size_t at = (size_t{row} * width + col) * 2;
            const uint16_t got = static_cast<uint16_t>(image[at] | image[at + 1] << 8);
            const uint16_t want = orq::test::WireSample(fmt, true, row, col, 1, counter);
            if (got != want)
                return ::testing::AssertionFailure() << "frame " << counter << " at (" << row << ", " << col << "): 0x"
                                                     << std::hex << got << " for 0x" << want;
        }
    return ::testing::AssertionSuccess();
}

// Takes one snap (of 20 ms unless asked otherwise) of a shot placed at a start (output pixels, as
// ORQSetStartPos takes them) and checks that the frame starts where the region does and is the
// pipeline's image of it; `afterSnap` looks at the camera once the snap has ended.
inline void ExpectSnapFollowsPattern(ApiRig &rig, const orq::test::Shot &s, int startX, int startY,
                                     int32_t exposureUs = 20000, const std::function<void()> &afterSnap = {}) {
    ASSERT_EQ(ORQSetControlValue(rig.id, HardwareBin, s.hardwareBin ? 1 : 0, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetStartPos(rig.id, startX, startY), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, exposureUs, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    if (afterSnap) afterSnap();
    ASSERT_NO_FATAL_FAILURE(orq::test::ExpectFrameAtTheStart(rig, s.bin));
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_TRUE(IsFrameBetween(rig, s, image, 1, rig.sim->FrameCounter()));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// Whether the simulated sensor reads each gain back (within one code step) from the registers
// the driver wrote for it.
inline void ExpectSimReadsGain(SyncRig &rig, std::initializer_list<int> gains, std::initializer_list<uint16_t> regs) {
    auto file = std::make_unique<sim::RegisterFile>();
    for (int g : gains) {
        SCOPED_TRACE(g);
        ASSERT_TRUE(rig.cam->SetGain(g, false));
        for (uint16_t r : regs) file->sensor[r] = rig.sim->SensorRegister(r);
        EXPECT_NEAR(sim::PersonalityFor(rig.pid)->GainDb(*file), g / 10.0, 0.15);
    }
}

// ---- Faults in video --------------------------------------------------------------------------------

using orq::test::ReadOne;
using orq::test::VideoUntil;
using FaultCase = orq::test::VideoFaultCase;

inline const FaultCase kFaults[] = {
    {"EmptyReadsResetTheDevice", &orq::test::EmptyReadsResetTheDevice},
    // Six at a time, two bursts: on a loaded machine the first may come too late after the
    // thread's start.
    {"DropBurstLowersTheBandwidth", [](orq::test::ApiCameraRig &rig) { orq::test::DropBurstLowersTheBandwidth(rig, 6); }},
    {"BadMarkersAreDropped", &orq::test::BadMarkersAreDropped},
};

}  // namespace orq::sync::test
