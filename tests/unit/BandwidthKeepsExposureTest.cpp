// A bandwidth change keeps the exposure, on a class of every design that offers the bandwidth
// control (the bandwidth's steps are the design's, its constants the class's): the
// line length follows the bandwidth, and the frame length and shutter are counted again in the new
// line, so the exposure the simulated camera decodes from its registers stays what the exposure
// control reports; also when automatic bandwidth is switched on from a manual share. At the full
// frame with the widest samples the class sends, where the bandwidth sets the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/models/ownframe/K15Camera.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test::bandwidth_exposure {
namespace {

constexpr int32_t kExposureUs = 300000;
// Within 2 % (the lines of a new line time round the exposure down by less than one line).
constexpr double kShare = 0.02;

class BandwidthChange : public ::testing::TestWithParam<DesignCase> {};

TEST_P(BandwidthChange, KeepsTheExposure) {
    ApiCameraRig rig(GetParam().className);
    ASSERT_TRUE(rig.opened);
    ORQControlCaps bandwidth{}, exposure{};
    if (!rig.Offers(BandWidth, &bandwidth)) GTEST_SKIP() << "no bandwidth control";
    ASSERT_TRUE(rig.Offers(Exposure, &exposure));
    bool wide = false;
    for (int i = 0; i < 8 && rig.info.SupportedImageTypes[i] >= 0; ++i) wide |= rig.info.SupportedImageTypes[i] == RAW16;
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth, rig.info.MaxHeight, 1, wide ? RAW16 : RAW8), Success);
    const int32_t us = std::min(kExposureUs, exposure.Max);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
    const double first = rig.sim->ProgrammedExposureUs();
    ASSERT_GT(first, 0.0);
    // From the automatic bandwidth of the start to the top, the bottom and back.
    for (int32_t percent : {bandwidth.Max, bandwidth.Min, bandwidth.Max}) {
        SCOPED_TRACE("bandwidth " + std::to_string(percent));
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, percent, 0), Success);
        EXPECT_EQ(rig.Control(Exposure), us);
        EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), first, first * kShare);
    }
    if (!bandwidth.CanAuto) return;
    // From the bottom, manual, to the class's automatic share.
    SCOPED_TRACE("automatic from " + std::to_string(bandwidth.Min));
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, bandwidth.Min, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, bandwidth.Min, 1), Success);
    int32_t isAuto = 0;
    rig.Control(BandWidth, &isAuto);
    EXPECT_EQ(isAuto, 1);
    EXPECT_EQ(rig.Control(Exposure), us);
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), first, first * kShare);
}

INSTANTIATE_TEST_SUITE_P(EveryDesign, BandwidthChange, ::testing::ValuesIn(kEveryDesign),
                         [](const auto &info) { return std::string(info.param.className); });

// During video the capture thread's automatic bandwidth step takes the same path. ORQK10 at the
// full width with 16-bit samples, where a step of 4 points lengthens the line; a band of rows keeps
// the frames small, so the bad frames of a burst come within the step's 5 s on a slow host too.
TEST(BandwidthChangeInVideo, TheAutomaticStepKeepsTheExposure) {
    ApiCameraRig rig("CCameraK10MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth, 240, 1, RAW16), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    const auto line = [&] { return rig.sim->SensorRegister(0x301B) | rig.sim->SensorRegister(0x301C) << 8; };
    const double first = rig.sim->ProgrammedExposureUs();
    const int32_t firstLine = line();
    ASSERT_NO_FATAL_FAILURE(DropBurstLowersTheBandwidth(rig, 6));
    EXPECT_GT(line(), firstLine);
    EXPECT_EQ(rig.Control(Exposure), 20000);
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), first, first * kShare);
}

// ORQK15's automatic step lowers the share, and a share from 80 on is lifted back to 100: the
// step sets the line the bandwidth asks for, at 100. An exposure set meanwhile leaves the sensor's
// base line, which on a USB 2 host at the high-speed clock and the full width is shorter: the step
// lengthens the line again, and the frame length and shutter are counted again in it. A burst of
// bad heads (these frames carry no counter); an exposure shorter than the frame, so the frame
// read's wait stays below the 500 ms under which this class takes the step.
TEST(BandwidthChangeInVideo, OwnFramingAutomaticStepKeepsTheExposure) {
    ApiCameraRig rig(ProductIdOfClass("CCameraK15MM_Mini"),
                     ApiSetup{.prepare = [](sim::SimCamera &s) { s.SetUsb3Host(false); }});
    ASSERT_TRUE(rig.opened);
    constexpr int32_t kShortUs = 5000;
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth, 240, 1, RAW8), Success);
    const auto line = [&] {
        return rig.sim->SensorRegister(ownframe::k15::kRegLineLength + 1) |
               rig.sim->SensorRegister(ownframe::k15::kRegLineLength) << 8;
    };
    double first = 0.0;
    int32_t firstLine = 0;
    ASSERT_NO_FATAL_FAILURE(DropBurstUntilTheStep(
        rig, sim::FrameFault::WrongHead, 6,
        [&] {
            ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortUs, 0), Success);
            first = rig.sim->ProgrammedExposureUs();
            firstLine = line();
        },
        [&] { return line() != firstLine; }));
    EXPECT_GT(line(), firstLine);
    EXPECT_EQ(rig.Control(Exposure), kShortUs);
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), first, first * kShare);
}

// The automatic bandwidth step of ORQK10 and of the direct classes that share their operations
// runs on the capture thread, outside the camera ID's ApiLock: it sets the line and counts the
// exposure again in it while an API thread may be setting an exposure; so does the automatic gain
// of ORQK11 and ORQK18, which write the gain inside a hold of the sensor. A thread standing in for the step
// (alternate shares or gains, automatic) races exposures set through the API (alternate values):
// no hold (of the sensor, or of the FPGA where the class brackets there) begins inside another, so
// none is closed, and its registers latched, halfway through another's writes; and at the end the
// registers hold the exposure the control reports.

// Where the class holds its registers while it writes them, and the capture thread's step.
enum class Hold { Sensor, Fpga };
enum class Step { Bandwidth, Gain };
struct HoldCase {
    const char *className;
    Hold hold;
    uint16_t holdReg;
    Step step = Step::Bandwidth;
};
void PrintTo(const HoldCase &c, std::ostream *os) { *os << c.className; }

class AutomaticStepRace : public ::testing::TestWithParam<HoldCase> {};

TEST_P(AutomaticStepRace, StepAndApiExposureKeepTheirHolds) {
    const HoldCase &c = GetParam();
    constexpr int kRounds = 30;
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, rig.info.MaxWidth, 240, 1, RAW16), Success);
    ORQControlCaps bandwidth{}, gain{};
    ASSERT_TRUE(rig.Offers(BandWidth, &bandwidth));
    ASSERT_TRUE(rig.Offers(Gain, &gain));
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    rig.sim->ClearWriteTrace();
    // A slow device (each request takes a millisecond) leaves the other thread room between them.
    rig.sim->SetControlDelayMs(1);
    // The steps go on for as long as the API sets exposures. Each thread pauses a millisecond
    // after each of its calls, as a capture thread's steps are a frame apart and an application's
    // settings do not come back to back either: the device lock is not handed over in turn, and a
    // thread that lets it go and takes it again at once gets it before the thread waiting for it
    // has woken, so the other's calls waited for minutes on a busy host. With the pauses the
    // waiting thread takes the lock when it is let go, and the calls of the two alternate and
    // overlap.
    std::atomic<bool> stepping{false}, done{false};
    std::atomic<int> steps{0};
    std::thread step([&] {
        stepping = true;
        for (int i = 0; !done.load(); ++i, ++steps) {
            if (c.step == Step::Gain)
                cam->SetGain(i % 2 != 0 ? gain.Min : gain.Max, true);
            else
                cam->SetFPSPerc(i % 2 != 0 ? bandwidth.Min : bandwidth.Max, true);
            platform::SleepMs(1);
        }
    });
    while (!stepping.load()) std::this_thread::yield();
    int32_t last = 0;
    for (int i = 0; i < kRounds; ++i) {
        last = i % 2 != 0 ? 20000 : 30000;
        EXPECT_EQ(ORQSetControlValue(rig.id, Exposure, last, 0), Success);
        platform::SleepMs(1);
    }
    done = true;
    step.join();
    EXPECT_GT(steps.load(), 0);
    bool held = false;
    int nested = 0, holds = 0;
    for (const sim::RegisterWrite &w : rig.sim->WriteTrace()) {
        if ((w.space == sim::RegisterSpace::Fpga) != (c.hold == Hold::Fpga) || w.reg != c.holdReg) continue;
        if (w.value != 0) {
            ++holds;
            if (held) ++nested;
        }
        held = w.value != 0;
    }
    EXPECT_GE(holds, kRounds + steps.load());
    EXPECT_EQ(nested, 0) << "holds begun inside another";
    EXPECT_EQ(rig.Control(Exposure), last);
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), last, last * kShare);
}

INSTANTIATE_TEST_SUITE_P(Direct, AutomaticStepRace,
                         ::testing::Values(HoldCase{"CCameraK10MC", Hold::Sensor, 0x3001},
                                           HoldCase{"CCameraK14MC", Hold::Sensor, 0x3001},
                                           HoldCase{"CCameraK14MC_C", Hold::Sensor, 0x3001},
                                           HoldCase{"CCameraK16MC", Hold::Sensor, 0x3001},
                                           HoldCase{"CCameraK16MC_C", Hold::Sensor, 0x3001},
                                           HoldCase{"CCameraK11MC", Hold::Sensor, 0x20C},
                                           HoldCase{"CCameraK11MC_C", Hold::Sensor, 0x20C},
                                           HoldCase{"CCameraK11MC_Pro", Hold::Sensor, 0x20C},
                                           HoldCase{"CCameraK11MM_Mini", Hold::Sensor, 0x20C},
                                           HoldCase{"CCameraK17MC", Hold::Fpga, 1},
                                           HoldCase{"CCameraK18MC", Hold::Sensor, 0x3008},
                                           HoldCase{"CCameraK11MC", Hold::Sensor, 0x20C, Step::Gain},
                                           HoldCase{"CCameraK11MC_Pro", Hold::Sensor, 0x20C, Step::Gain},
                                           HoldCase{"CCameraK18MC", Hold::Sensor, 0x3008, Step::Gain}),
                         [](const auto &info) {
                             return std::string(info.param.className) +
                                    (info.param.step == Step::Gain ? "_AutomaticGain" : "");
                         });

}  // namespace
}  // namespace orq::test::bandwidth_exposure
