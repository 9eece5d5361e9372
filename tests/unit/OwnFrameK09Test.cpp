// The ORQK09 camera (ORQK09MM) through the exported functions on a simulated camera: properties
// and controls, the gain table, clocks and exposure rows, regions and their window writes, the
// black-level read-back, byte-swapped 16-bit frames and a long exposure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sim/SimPixels.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test {
namespace {

// The camera of an opened rig on a RAW8 region of width x height (null where either fails).
K09Camera *OnRaw8Region(OwnFrameRig &rig, int width, int height) {
    if (!rig.opened || ORQSetROIFormat(rig.id, width, height, 1, RAW8) != Success) return nullptr;
    return rig.As<K09Camera>();
}
// The least exposure that takes the camera into long-exposure mode on the region in force.
uint64_t LongThresholdUs(const K09Camera &cam, uint64_t from) {
    while (cam.ExposureRows(from) <= k09::kMaxRowsLong) ++from;
    return from;
}

TEST(OwnFrameK09, PropertiesControlsAndBandwidth) {
    OwnFrameRig rig("CCameraK09MM");
    ASSERT_TRUE(rig.opened);
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
    EXPECT_STREQ(info.Name, "QVX ORQK09MM");
    EXPECT_EQ(info.MaxWidth, 1280);
    EXPECT_EQ(info.MaxHeight, 1024);
    EXPECT_EQ(info.IsColor, 0);
    EXPECT_DOUBLE_EQ(info.PixelSizeUm, 5.2);
    EXPECT_EQ(info.SupportedImageTypes[0], RAW8);
    EXPECT_EQ(info.SupportedImageTypes[1], RAW16);
    EXPECT_EQ(info.SupportedImageTypes[2], -1);
    std::vector<int32_t> controls;
    for (const ORQControlCaps &caps : orq::test::ControlCapsOf(rig.id)) {
        controls.push_back(caps.ControlType);
        if (caps.ControlType == Exposure) {
            EXPECT_EQ(caps.Min, 32);
        }
    }
    EXPECT_EQ(controls, (std::vector<int32_t>{Gain, Exposure, Flip, AutoExpMaxGain, AutoExpMaxExpMS,
                                              AutoExpTargetBrightness, HighSpeedMode}));
    K09Camera *cam = rig.As<K09Camera>();
    ASSERT_NE(cam, nullptr);
    // Bandwidth 1 and 2 pick the clocks; a value beyond is clamped to 2.
    struct Case {
        int32_t value, stored, clock;
        uint8_t request;
    };
    for (const Case &c : {Case{1, 1, 24, 0xA3}, Case{5, 2, 48, 0xA4}, Case{-3, 1, 24, 0xA3}}) {
        SCOPED_TRACE(c.value);
        rig.ClearTraces();
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, c.value, 0), Success);
        EXPECT_EQ(rig.Control(BandWidth), c.stored);
        EXPECT_EQ(cam->iCMOSClk, c.clock);
        EXPECT_EQ(rig.Commands(), std::vector<uint8_t>{c.request});
    }
    rig.ClearTraces();
    EXPECT_FALSE(cam->SetFPSPerc(3, false));
    EXPECT_TRUE(rig.Commands().empty());
}

// High speed is the 48 MHz clock, which bandwidth and 16-bit output also choose: the control
// reads the clock the camera runs, from the init on, and a value set reaches the camera wherever
// the clock is not the one it names, while one already in force sends nothing.
TEST(OwnFrameK09, HighSpeedReadsAndSetsTheClockInForce) {
    OwnFrameRig rig("CCameraK09MM");
    ASSERT_TRUE(rig.opened);
    K09Camera *cam = rig.As<K09Camera>();
    ASSERT_NE(cam, nullptr);
    auto clockRequests = [&rig] {
        std::vector<uint8_t> c;
        for (uint8_t r : rig.Commands())
            if (r == 0xA3 || r == 0xA4) c.push_back(r);
        rig.ClearTraces();
        return c;
    };
    ASSERT_EQ(ORQSetROIFormat(rig.id, 64, 32, 1, RAW8), Success);
    rig.ClearTraces();
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    // The init's clock and the full-frame region's: the fast clock only.
    EXPECT_EQ(clockRequests(), (std::vector<uint8_t>{0xA4, 0xA4}));
    EXPECT_EQ(rig.Control(HighSpeedMode), 1);
    struct Step {
        const char *what;
        int type;
        int32_t value;
        std::vector<uint8_t> requests;
        int clock, highSpeed;
    };
    const Step steps[] = {
        {"high speed off", HighSpeedMode, 0, {0xA3}, 24, 0},
        {"off again", HighSpeedMode, 0, {}, 24, 0},
        {"bandwidth 2 picks 48 MHz", BandWidth, 2, {0xA4}, 48, 1},
        {"off while at 48 MHz", HighSpeedMode, 0, {0xA3}, 24, 0},
        {"on", HighSpeedMode, 1, {0xA4}, 48, 1},
        {"bandwidth 1 picks 24 MHz", BandWidth, 1, {0xA3}, 24, 0},
        {"on while at 24 MHz", HighSpeedMode, 1, {0xA4}, 48, 1},
        {"on again", HighSpeedMode, 1, {}, 48, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(ORQSetControlValue(rig.id, s.type, s.value, 0), Success);
        EXPECT_EQ(clockRequests(), s.requests);
        EXPECT_EQ(cam->iCMOSClk, s.clock);
        EXPECT_EQ(rig.Control(HighSpeedMode), s.highSpeed);
    }
    // 16-bit output forces the slow clock and keeps it back at 8 bits: high speed brings 48 back.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 64, 32, 1, RAW16), Success);
    EXPECT_EQ(rig.Control(HighSpeedMode), 0);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 64, 32, 1, RAW8), Success);
    ASSERT_EQ(cam->iCMOSClk, 24);
    EXPECT_EQ(rig.Control(HighSpeedMode), 0);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    EXPECT_EQ(clockRequests(), std::vector<uint8_t>{0xA4});
    EXPECT_EQ(cam->iCMOSClk, 48);
    EXPECT_EQ(rig.Control(HighSpeedMode), 1);
}

// In long-exposure mode the camera runs the slow clock it was sent on entering, which the control
// reads. A value set in the mode is stored and sent at once, as outside it: the camera runs that
// clock for the mode's exposures and after them, while a value both stored and in force sends
// nothing. Leaving the mode puts the stored clock in force, with the rows counted on it: the
// simulated camera's read-out and exposure follow the clock the control reads.
TEST(OwnFrameK09, HighSpeedInLongExposureModeReadsTheClockInForce) {
    constexpr int kW = 64, kH = 32;
    // More rows than the sensor holds at either clock; and an exposure shorter than the region's
    // read-out at either clock, so the frame period is the read-out's.
    constexpr int32_t kLongUs = 300000, kShortUs = 200;
    const auto readOutUs = [](int clock) { return (kW + k09::kLineExtra) * (kH + k09::kFrameExtraRows) / double(clock); };
    struct Case {
        const char *what;
        int storedClock;                // before the mode
        int set;                        // HighSpeedMode set in the mode; -1: none
        std::vector<uint8_t> requests;  // the clock requests the set sends
        int inMode, after;              // the control in the mode (after the set) and after it
    };
    const Case cases[] = {
        {"48 MHz, nothing set", 48, -1, {}, 0, 1},
        {"48 MHz, off set", 48, 0, {0xA3}, 0, 0},
        {"48 MHz, on set", 48, 1, {0xA4}, 1, 1},
        {"24 MHz, on set", 24, 1, {0xA4}, 1, 1},
        {"24 MHz, off set", 24, 0, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OwnFrameRig rig("CCameraK09MM");
        ASSERT_TRUE(rig.opened);
        K09Camera *cam = rig.As<K09Camera>();
        ASSERT_NE(cam, nullptr);
        ASSERT_EQ(ORQSetROIFormat(rig.id, kW, kH, 1, RAW8), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortUs, 0), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, c.storedClock == 48, 0), Success);
        ASSERT_EQ(cam->iCMOSClk, c.storedClock);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kLongUs, 0), Success);
        ASSERT_TRUE(cam->bLongExpMode);
        EXPECT_EQ(rig.Control(HighSpeedMode), 0);
        EXPECT_NEAR(rig.sim->ProgrammedFramePeriodUs(), readOutUs(24), 1.0);
        rig.ClearTraces();
        if (c.set >= 0) {
            ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, c.set, 0), Success);
        }
        std::vector<uint8_t> requests;
        for (uint8_t r : rig.Commands())
            if (r == 0xA3 || r == 0xA4) requests.push_back(r);
        EXPECT_EQ(requests, c.requests);
        EXPECT_TRUE(cam->bLongExpMode);
        EXPECT_EQ(rig.Control(HighSpeedMode), c.inMode);
        EXPECT_NEAR(rig.sim->ProgrammedFramePeriodUs(), readOutUs(c.inMode ? 48 : 24), 1.0);

        // A short exposure is stored in the mode; the snap's pass leaves the mode.
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortUs, 0), Success);
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
        ASSERT_FALSE(cam->bLongExpMode);
        const int clock = c.after ? 48 : 24;
        EXPECT_EQ(cam->iCMOSClk, clock);
        EXPECT_EQ(rig.Control(HighSpeedMode), c.after);
        EXPECT_NEAR(rig.sim->ProgrammedFramePeriodUs(), readOutUs(clock), 1.0);
        EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), kShortUs, (kW + k09::kLineExtra) / double(clock));
    }
}

TEST(OwnFrameK09, GainTableExposureRowsAndWindow) {
    OwnFrameRig rig("CCameraK09MM");
    ASSERT_TRUE(rig.opened);
    K09Camera *cam = rig.As<K09Camera>();
    ASSERT_NE(cam, nullptr);
    struct GainCase {
        int gain;
        bool wide;
        int value;
    };
    const GainCase gains[] = {{0, false, 10}, {1, false, 11}, {50, false, 88}, {50, true, 83},
                              {99, false, 615}, {99, true, 605}, {100, false, 615}, {100, true, 605}};
    for (const GainCase &g : gains) {
        SCOPED_TRACE(std::to_string(g.gain) + (g.wide ? " 16-bit" : " 8-bit"));
        cam->b16Bit = g.wide;
        rig.ClearTraces();
        ASSERT_TRUE(cam->SetGain(g.gain, false));
        EXPECT_EQ(LastWrite(rig.SensorWrites(), 0x35), g.value);
    }
    cam->b16Bit = false;

    // Rows of (clock x t + 180) / (columns + 244) on the full width.
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 33000, 0), Success);
    EXPECT_EQ(rig.sim->SensorRegister(9), 1039);
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 0, 0), Success);
    EXPECT_EQ(rig.sim->SensorRegister(9), 519);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10, 0), Success);
    EXPECT_EQ(cam->lExpTime, 32u);

    // No pixel-count test; the window is centred.
    rig.ClearTraces();
    ASSERT_EQ(ORQSetROIFormat(rig.id, 1000, 1000, 1, RAW8), Success);
    Writes window;
    for (const Write &w : rig.SensorWrites())
        if (w.first <= 4 || w.first == 11) window.push_back(w);
    EXPECT_EQ(window, (Writes{{1, 24}, {2, 160}, {3, 999}, {4, 999}, {11, 1}}));
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 512, 1, RAW8), Success);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetStartPos(rig.id, -3, 7), Success);
    EXPECT_EQ(rig.SensorWrites(), (Writes{{1, 18}, {2, 20}}));
    // 16-bit samples travel at the slow clock; back to 8 bits it stays there.
    ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 512, 1, RAW16), Success);
    EXPECT_EQ(cam->iCMOSClk, 24);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 512, 1, RAW8), Success);
    EXPECT_EQ(cam->iCMOSClk, 24);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST(OwnFrameK09, BlackLevelIsReadBackAndFixed) {
    OwnFrameRig rig("CCameraK09MM");
    ASSERT_TRUE(rig.opened);
    K09Camera *cam = rig.As<K09Camera>();
    ASSERT_NE(cam, nullptr);
    EXPECT_TRUE(cam->bBLPending);
    EXPECT_EQ(rig.sim->SensorRegister(0x62), 0x1498);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
    ORQSetControlValue(rig.id, Exposure, 20000, 0);
    rig.sim->SetFramePeriodUs(5000);
    orq::test::LogCapture log;
    rig.ClearTraces();
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // The calibrated offsets EE 12, OO 15, EO -3, OE 2: the larger of each pair is fixed.
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("Set BL"); }, 10000));
    ORQStopVideoCapture(rig.id);
    EXPECT_TRUE(log.Contains("Get BL EE:12 OO:15 EO -3 OE:2"));
    EXPECT_TRUE(log.Contains("Set BL OO:15 OE 2 d1 13 d2 15"));
    const Writes w = rig.SensorWrites();
    EXPECT_EQ(LastWrite(w, 0x62), 0x0499);
    EXPECT_EQ(LastWrite(w, 0x60), 15);
    EXPECT_EQ(LastWrite(w, 0x61), 15);
    EXPECT_EQ(LastWrite(w, 0x63), 2);
    EXPECT_EQ(LastWrite(w, 0x64), 2);
    EXPECT_TRUE(cam->bAutoBL);
    EXPECT_FALSE(cam->bBLPending);
    // A gain change calibrates again.
    ASSERT_TRUE(cam->SetGain(30, false));
    EXPECT_TRUE(cam->bBLPending);
    EXPECT_EQ(rig.sim->SensorRegister(0x62), 0x1498);
    // Negative fixed offsets are sign-extended.
    ASSERT_TRUE(cam->SetBLOffset(false, -3, 4, -128, 0));
    EXPECT_EQ(rig.sim->SensorRegister(0x60), 0xFFFD);
    EXPECT_EQ(rig.sim->SensorRegister(0x63), 0xFF80);
    EXPECT_FALSE(cam->bAutoBL);
}

TEST(OwnFrameK09, SixteenBitFramesAreByteSwapped) {
    OwnFrameRig rig("CCameraK09MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW16), Success);
    ORQSetControlValue(rig.id, Exposure, 150000, 0);
    rig.sim->SetFramePeriodUs(20000);
    std::vector<uint8_t> img(128 * 64 * 2);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    ORQStopVideoCapture(rig.id);
    const sim::FrameFormat f = rig.sim->CurrentFormat();
    bool found = false;
    for (uint32_t k = 0; k < 256 && !found; ++k) {
        bool all = true;
        for (size_t i = 4; i < img.size() / 2 && all; ++i) {
            const uint16_t want = sim::PatternValue16(static_cast<uint32_t>(f.originY) + static_cast<uint32_t>(i / 128),
                                                      static_cast<uint32_t>(f.originX) + static_cast<uint32_t>(i % 128), k);
            all = static_cast<uint16_t>(img[2 * i] | img[2 * i + 1] << 8) == want;
        }
        found = all;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(std::memcmp(img.data(), img.data() + 128 * 2, 8), 0);
}

// A frame with a wrong head and a short one are counted and the pipe flushed; neither takes a
// drop path, so no drop line is logged.
TEST(OwnFrameK09, BadAndShortFramesLogNoDropLine) {
    OwnFrameRig rig("CCameraK09MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(128, 64, 30000));
    orq::test::LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    rig.sim->InjectFrameFault(sim::FrameFault::WrongHead, 1);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("]: bad frame"); }, Deadline(5000), 2));
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 1, 100);
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("get len:0x64 drop:"); }, Deadline(5000), 2));
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_FALSE(log.Contains("drop frames:"));
}

TEST(OwnFrameK09, LongExposureSnap) {
    OwnFrameRig rig("CCameraK09MM");
    K09Camera *cam = OnRaw8Region(rig, 128, 64);
    ASSERT_NE(cam, nullptr);
    orq::test::LogCapture log;
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 800000, 0), Success);
    ASSERT_TRUE(cam->bLongExpMode);
    EXPECT_TRUE(log.Contains("-----Enter long exp mode"));
    EXPECT_EQ(rig.Commands(), std::vector<uint8_t>{0xA3});
    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
    EXPECT_GE(platform::GetTickCount32() - start, 800u);
    std::vector<uint8_t> img(128 * 64);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    const auto [on, off] = rig.ModeWindow();
    ASSERT_NE(off, std::chrono::steady_clock::time_point{});
    EXPECT_GE(MsBetween(on, off), 790u);
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 800"));
    // 0.8 s needs more rows than the sensor holds: still long-exposure mode.
    EXPECT_TRUE(cam->bLongExpMode);
    // A shorter exposure is written when the thread leaves the mode: SetExp, still in the mode,
    // writes nothing; then 0x1E and the rows, once.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 30000, 0), Success);
    rig.ClearTraces();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
    EXPECT_FALSE(cam->bLongExpMode);
    EXPECT_TRUE(log.Contains("-----Exit long exp mode"));
    char setExp[64];
    std::snprintf(setExp, sizeof setExp, "set exp:0x%x mode:1 timeus:30000", cam->ExposureRows(30000));
    EXPECT_EQ(log.CountContaining(setExp), 2u);  // the caller's and the thread's, both in the mode
    const Writes exitWrites = rig.SensorWrites();
    const Writes::value_type rowsWrite{9, static_cast<uint16_t>(cam->ExposureRows(30000))};
    EXPECT_EQ(std::count(exitWrites.begin(), exitWrites.end(), rowsWrite), 1);
    ASSERT_GE(exitWrites.size(), 2u);
    EXPECT_EQ(exitWrites[exitWrites.size() - 2], (Writes::value_type{0x1E, 0x8000}));
    EXPECT_EQ(exitWrites.back(), rowsWrite);
    EXPECT_EQ(rig.sim->SensorRegister(9), cam->ExposureRows(30000));
    EXPECT_EQ(rig.sim->SensorRegister(0x1E), 0x8000);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// Video just below the long-exposure threshold, the exposure raised to it early and late in a
// frame's exposure: the frame under way, begun before the clock was slowed, is handed out (or,
// where it came too late to tell from one begun on the slow clock, counted as dropped), whether
// it comes after the pass's wait for the read-out would have ended or within it.
TEST(OwnFrameK09, FrameUnderWayAsLongModeIsEnteredIsHandedOutOrCounted) {
    struct Case {
        int width, height;
        uint32_t intoFrameMs;
    };
    for (const Case c : {Case{320, 240, 5}, Case{320, 240, 100}}) {
        SCOPED_TRACE(std::to_string(c.width) + " wide, " + std::to_string(c.intoFrameMs) + " ms into the frame");
        OwnFrameRig rig("CCameraK09MM");
        K09Camera *cam = OnRaw8Region(rig, c.width, c.height);
        ASSERT_NE(cam, nullptr);
        const uint64_t threshold = LongThresholdUs(*cam, 100000);
        std::vector<uint8_t> img;
        ASSERT_TRUE(rig.StartVideo(c.width, c.height, static_cast<int32_t>(threshold * 9 / 10), img));
        ASSERT_FALSE(cam->bLongExpMode);
        const auto size = static_cast<int32_t>(img.size());
        // The next frame's exposure begins as a frame is sent.
        ASSERT_TRUE(rig.sim->WaitForFramesSent(rig.sim->Stats().framesSent + 1, Deadline(5000)));
        std::this_thread::sleep_until(rig.sim->FrameTimings().back().sent + std::chrono::milliseconds(c.intoFrameMs));
        // The frames in the ring were sent before the change.
        while (ORQGetVideoData(rig.id, img.data(), size, 0) == Success) {
        }
        const auto changed = std::chrono::steady_clock::now();
        int droppedBefore = 0;
        ORQGetDroppedFrames(rig.id, &droppedBefore);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, static_cast<long>(threshold), 0), Success);
        ASSERT_TRUE(cam->bLongExpMode);
        int handed = 0;
        for (int i = 0; i < 2; ++i)
            if (ORQGetVideoData(rig.id, img.data(), size, Deadline(5000)) == Success) ++handed;
        const auto lastRead = std::chrono::steady_clock::now();
        int dropped = 0;
        ORQGetDroppedFrames(rig.id, &dropped);
        ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
        EXPECT_EQ(handed, 2);
        const std::vector<sim::FrameTiming> timings = rig.sim->FrameTimings();
        const auto made = std::count_if(timings.begin(), timings.end(), [&](const sim::FrameTiming &t) {
            return t.sent > changed && t.sent <= lastRead;
        });
        EXPECT_EQ(made, handed + (dropped - droppedBefore)) << "frames sent after the change, against those handed out and "
                                                              "those counted as dropped";
    }
}

// A snap just below the long-exposure threshold, raised to it while the stream's first frame is
// under way: that frame began on the fast clock and comes when that clock's period ends, so the
// simulated camera records it at the exposure it began with, not at its rows on the slowed clock,
// and the snap ends with it.
TEST(OwnFrameK09, FirstFrameOfAStreamKeepsTheClockItBeganOn) {
    OwnFrameRig rig("CCameraK09MM");
    K09Camera *cam = OnRaw8Region(rig, 128, 64);
    ASSERT_NE(cam, nullptr);
    const uint64_t threshold = LongThresholdUs(*cam, 50000);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, static_cast<long>(threshold * 9 / 10), 0), Success);
    ASSERT_FALSE(cam->bLongExpMode);
    const double begunWith = rig.sim->ProgrammedExposureUs();
    const uint32_t before = rig.sim->FrameCounter();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    platform::SleepMs(static_cast<uint32_t>(threshold / 3000));
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, static_cast<long>(threshold), 0), Success);
    ASSERT_TRUE(cam->bLongExpMode);
    EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
    const std::vector<sim::MadeFrame> made = rig.sim->FramesMade();
    const auto first = std::find_if(made.begin(), made.end(), [&](const sim::MadeFrame &m) { return m.counter == before + 1; });
    ASSERT_NE(first, made.end());
    EXPECT_NEAR(first->exposureUs, begunWith, 0.01 * begunWith);
}

}  // namespace
}  // namespace orq::ownframe::test
