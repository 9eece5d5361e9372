// The first USB 2 cameras (ORQK01MC, ORQK04MC, ORQK04MM) through the exported functions on
// simulated cameras: properties, controls, regions and their register writes, gains, exposures,
// frames against the simulator's pattern, snaps and long exposures with their controller
// requests, the failed-frame recovery and the software white balance.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/models/ownframe/FirstUsb2Camera.h"
#include "sim/SimPixels.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test {
namespace {

struct ClassCase {
    const char *cls;
    const char *name;
    int width, height;
    bool colour;
    std::vector<int32_t> types;     // supported image types, as listed
    std::vector<int32_t> controls;  // the control list, in order
};

const std::vector<int32_t> kColourControls = {Gain, Exposure, WB_R, WB_B, Flip, AutoExpMaxGain, AutoExpMaxExpMS,
                                              AutoExpTargetBrightness, MonoBin};
const std::vector<int32_t> kMonoControls = {Gain, Exposure, Flip, AutoExpMaxGain, AutoExpMaxExpMS, AutoExpTargetBrightness};

const ClassCase kClasses[] = {
    {"CCameraK01MC", "QVX ORQK01MC", 640, 480, true, {RAW8, RGB24, Y8}, kColourControls},
    {"CCameraK04MC", "QVX ORQK04MC", 752, 480, true, {RAW8, RGB24, Y8}, kColourControls},
    {"CCameraK04MM", "QVX ORQK04MM", 752, 480, false, {RAW8}, kMonoControls},
};

TEST(OwnFrameFirstUsb2, PropertiesAndControlsThroughTheInterface) {
    for (const ClassCase &c : kClasses) {
        SCOPED_TRACE(c.cls);
        OwnFrameRig rig(c.cls);
        ASSERT_TRUE(rig.opened);
        ORQCameraInfo info{};
        ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
        EXPECT_STREQ(info.Name, c.name);
        EXPECT_EQ(info.MaxWidth, c.width);
        EXPECT_EQ(info.MaxHeight, c.height);
        EXPECT_EQ(info.IsColor, c.colour ? 1 : 0);
        EXPECT_EQ(info.BayerPattern, BGGR);
        EXPECT_EQ(info.SupportedBins[0], 1);
        EXPECT_EQ(info.SupportedBins[1], 0);
        std::vector<int32_t> types;
        for (int i = 0; i < 8 && info.SupportedImageTypes[i] >= 0; ++i) types.push_back(info.SupportedImageTypes[i]);
        EXPECT_EQ(types, c.types);
        EXPECT_DOUBLE_EQ(info.PixelSizeUm, 6.0);
        EXPECT_EQ(info.HasGuidePort, 1);
        EXPECT_EQ(info.HasCooler, 0);
        EXPECT_EQ(info.IsUSB3Camera, 0);
        EXPECT_EQ(info.OnUSB3Host, 0);
        EXPECT_EQ(info.ADCBits, 12);
        EXPECT_EQ(info.HasTrigger, 0);

        std::vector<int32_t> controls;
        for (const ORQControlCaps &caps : orq::test::ControlCapsOf(rig.id)) {
            controls.push_back(caps.ControlType);
            if (caps.ControlType == Gain) {
                EXPECT_EQ(caps.Min, 1);
                EXPECT_EQ(caps.Max, 100);
                EXPECT_EQ(caps.Default, 50);
            }
            if (caps.ControlType == Exposure) {
                EXPECT_EQ(caps.Min, 32);
                EXPECT_EQ(caps.Default, 33000);
                EXPECT_EQ(caps.Max, c.width == 640 ? 4000000 : 1000000000);
            }
        }
        EXPECT_EQ(controls, c.controls);
        EXPECT_EQ(rig.Control(Gain), 50);
        EXPECT_EQ(rig.Control(Exposure), 33000);
        // No offset and no bandwidth on these cameras.
        EXPECT_EQ(ORQSetControlValue(rig.id, Offset, 10, 0), OperationFailed);
        EXPECT_EQ(ORQSetControlValue(rig.id, BandWidth, 2, 0), OperationFailed);
        // Nothing of the design asks the FPGA it does not have: only the control list, which asks
        // every camera whether the fan and LED board is fitted (register 254), and has its answer.
        for (const sim::ControlRecord &r : rig.sim->RequestLog())
            if (r.request == 0xBC || r.request == 0xBD) {
                EXPECT_EQ(r.request, 0xBC) << "an FPGA write to a camera without one";
                EXPECT_EQ(r.value, 254) << "an FPGA read of register " << r.value;
                EXPECT_FALSE(r.ok);
            }
    }
}

TEST(OwnFrameFirstUsb2, RegionsStartPositionsAndTheirWindowWrites) {
    OwnFrameRig rig("CCameraK01MC");
    ASSERT_TRUE(rig.opened);
    EXPECT_NE(ORQSetROIFormat(rig.id, 640, 480, 2, RAW8), Success);  // bin 2 is not offered
    EXPECT_NE(ORQSetROIFormat(rig.id, 642, 480, 1, RAW8), Success);
    EXPECT_NE(ORQSetROIFormat(rig.id, 2, 2, 1, RAW8), Success);      // too small to carry the head

    rig.ClearTraces();
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 200, 1, RAW8), Success);
    // The window, then the exposure's rows for the new line of 660 clocks: 33 ms at 24 MHz.
    const Writes window = {{2, 144}, {1, 161}, {3, 200}, {4, 320}, {5, 340}, {12, 1}, {11, (24 * 33000 - 4) / 660}};
    EXPECT_EQ(rig.SensorWrites(), window);
    EXPECT_EQ(rig.Commands(), std::vector<uint8_t>{0xAB});
    int32_t x = -1, y = -1;
    ASSERT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
    EXPECT_EQ(x, 160);
    EXPECT_EQ(y, 140);

    rig.ClearTraces();
    ASSERT_EQ(ORQSetStartPos(rig.id, 101, 51), Success);
    ORQGetStartPos(rig.id, &x, &y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 50);
    EXPECT_EQ(rig.SensorWrites(), (Writes{{2, 54}, {1, 221}}));  // the column start counts from the far side
    ORQSetStartPos(rig.id, 500, 400);
    ORQGetStartPos(rig.id, &x, &y);
    EXPECT_EQ(x, 320);
    EXPECT_EQ(y, 280);

    // A full-size region has nowhere to move.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW16), Success);
    EXPECT_EQ(rig.Commands().back(), 0xAC);
    rig.ClearTraces();
    ORQSetStartPos(rig.id, 10, 10);
    EXPECT_TRUE(rig.SensorWrites().empty());
}

TEST(OwnFrameFirstUsb2, GainStepsSwitchBetweenTheirTwoRegisters) {
    OwnFrameRig rig("CCameraK01MC");
    ASSERT_TRUE(rig.opened);
    struct Step {
        int gain;
        Writes writes;
    };
    const Step steps[] = {
        {80, {{0x35, 111}}},
        {81, {{0x35, 111}, {0x80, 1268}}},
        {1, {{0x35, 16}}},  // step 48 was last: register 0x80 holds 1268 already
        {100, {{0x35, 111}, {0x80, 1279}}},
        {1, {{0x80, 1268}, {0x35, 16}}},
        {40, {{0x35, 46}}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.gain);
        rig.ClearTraces();
        ASSERT_EQ(ORQSetControlValue(rig.id, Gain, s.gain, 0), Success);
        EXPECT_EQ(rig.SensorWrites(), s.writes);
        EXPECT_EQ(rig.Control(Gain), s.gain);
    }
    // The table's ranges: 16..32, 34..78 by two, 104..111, 1268..1279.
    EXPECT_EQ(GainTableValue(0), 16);
    EXPECT_EQ(GainTableValue(16), 32);
    EXPECT_EQ(GainTableValue(17), 34);
    EXPECT_EQ(GainTableValue(39), 78);
    EXPECT_EQ(GainTableValue(40), 104);
    EXPECT_EQ(GainTableValue(47), 111);
    EXPECT_EQ(GainTableValue(59), 1279);
}

TEST(OwnFrameFirstUsb2, TwoCamerasOfAClassKeepTheirOwnGainStep) {
    orq::test::TempUserFolders folders;
    InstallFirstUsb2Sim();
    sim::SimBus bus;
    auto simA = bus.Attach(uint16_t{0xF010});
    auto simB = bus.Attach(uint16_t{0xF010});
    CCameraK01MC a, b;
    ASSERT_TRUE(a.OpenCamera(1));
    ASSERT_TRUE(b.OpenCamera(2));
    ASSERT_TRUE(a.InitCamera());
    ASSERT_TRUE(b.InitCamera());
    ASSERT_TRUE(a.SetGain(100, false));  // camera A in the upper range
    simB->ClearWriteTrace();
    ASSERT_TRUE(b.SetGain(1, false));    // camera B never left the lower range
    Writes w;
    for (const auto &r : simB->WriteTrace()) w.emplace_back(r.reg, r.value);
    EXPECT_EQ(w, (Writes{{0x35, 16}}));
    a.CloseCamera();
    b.CloseCamera();
}

TEST(OwnFrameFirstUsb2, ExposureRowsAndLongExposureMode) {
    OwnFrameRig k01("CCameraK01MC");
    ASSERT_TRUE(k01.opened);
    // Full frame at 24 MHz: line length 734, so 33 ms is (24 x 33000 - 4) / 734 rows.
    k01.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(k01.id, Exposure, 33000, 0), Success);
    EXPECT_EQ(k01.SensorWrites(), (Writes{{11, (24 * 33000 - 4) / 734}}));
    EXPECT_FALSE(k01.cam->bLongExpMode);
    ORQSetControlValue(k01.id, Exposure, 10, 0);
    EXPECT_EQ(k01.Control(Exposure), 32);
    // 5 s is beyond the camera: 4 s, and long-exposure mode writes no exposure rows.
    k01.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(k01.id, Exposure, 5000000, 0), Success);
    EXPECT_EQ(k01.Control(Exposure), 4000000);
    EXPECT_TRUE(k01.cam->bLongExpMode);
    EXPECT_TRUE(k01.SensorWrites().empty());

    // ORQK04 at 30 MHz sends no clock request; 24 MHz sends 0xA3 and 48 MHz 0xA4.
    OwnFrameRig k04("CCameraK04MM");
    ASSERT_TRUE(k04.opened);
    EXPECT_EQ(k04.cam->iCMOSClk, 30);
    EXPECT_FALSE(k04.cam->SetCMOSClk(30));
    EXPECT_TRUE(k04.Commands().empty());
    EXPECT_TRUE(k04.cam->SetCMOSClk(24));
    EXPECT_TRUE(k04.cam->SetCMOSClk(48));
    EXPECT_EQ(k04.Commands(), (std::vector<uint8_t>{0xA3, 0xA4}));
    EXPECT_TRUE(k04.cam->SetCMOSClk(30) == false);
    ORQSetControlValue(k04.id, Exposure, 10000000, 0);
    EXPECT_TRUE(k04.cam->bLongExpMode);  // through its rows
}

// The pattern sample the simulated camera sends at frame position (r, c) of a frame with this
// counter, as the read-out hands it over.
uint16_t PatternSample(const sim::FrameFormat &f, uint32_t r, uint32_t c, uint32_t counter, bool is16,
                       bool leftAligned10) {
    const uint32_t row = static_cast<uint32_t>(f.originY) + r, col = static_cast<uint32_t>(f.originX) + c;
    if (!is16) return sim::PatternValue8(row, col, counter);
    const uint16_t v = sim::PatternValue16(row, col, counter);
    if (leftAligned10) return static_cast<uint16_t>(v >> 6);
    return v;  // as sent, little-endian
}

// Whether a read-out frame is the pattern of one frame counter, its head patched from four rows'
// width further in.
bool MatchesPattern(const std::vector<uint8_t> &img, const sim::FrameFormat &f, bool is16, bool leftAligned10) {
    const size_t s = is16 ? 2 : 1;
    auto sample = [&](size_t i) { return is16 ? static_cast<uint16_t>(img[2 * i] | img[2 * i + 1] << 8) : img[i]; };
    for (uint32_t k = 0; k < 256; ++k) {
        bool all = true;
        for (size_t i = 4 / s; i < img.size() / s && all; ++i)
            all = sample(i) == PatternSample(f, static_cast<uint32_t>(i / f.width), static_cast<uint32_t>(i % f.width), k,
                                             is16, leftAligned10);
        if (!all) continue;
        return std::memcmp(img.data(), img.data() + 4 * f.width, 4) == 0;
    }
    return false;
}

TEST(OwnFrameFirstUsb2, VideoFramesCarryThePatternWithoutTheirHead) {
    struct Case {
        const char *cls;
        int type;
        bool leftAligned10;
        int width = 320, height = 200;
    };
    const Case cases[] = {
        {"CCameraK01MC", RAW8, false},  {"CCameraK01MC", RAW16, false}, {"CCameraK04MC", RAW16, false},
        {"CCameraK04MM", RAW8, false},  {"CCameraK04MM", RAW16, true},  {"CCameraK04MC", RAW16, false, 752, 480},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " type " + std::to_string(c.type) + " width " + std::to_string(c.width));
        OwnFrameRig rig(c.cls);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, c.width, c.height, 1, c.type), Success);
        ORQSetControlValue(rig.id, Exposure, 5000, 0);
        const bool is16 = c.type == RAW16;
        std::vector<uint8_t> img(static_cast<size_t>(c.width) * c.height * (is16 ? 2 : 1));
        rig.sim->ClearReadLengths();
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()) - 1, 1000), BufferTooSmall);
        ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        const sim::FrameFormat f = rig.sim->CurrentFormat();
        EXPECT_EQ(f.width, static_cast<uint32_t>(c.width));
        EXPECT_EQ(f.originX, (rig.cam->iMaxWidth - c.width) / 2);
        EXPECT_EQ(f.originY, (rig.cam->iMaxHeight - c.height) / 2);
        // Each frame is read in chunks of 480000 bytes, the last holding the rest; a finished
        // chunk's read is begun again at once.
        std::vector<int32_t> chunks;
        for (int32_t left = static_cast<int32_t>(img.size()); left > 0; left -= 480000)
            chunks.push_back(std::min(left, 480000));
        const std::vector<int32_t> reads = rig.sim->ReadLengths();
        ASSERT_GE(reads.size(), chunks.size());
        for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i], chunks[i % chunks.size()]) << "read " << i;
        const uint8_t head[4] = {0x11, 0xAA, 0x00, 0xBB};
        EXPECT_NE(std::memcmp(img.data(), head, 4), 0);
        EXPECT_TRUE(MatchesPattern(img, f, is16, c.leftAligned10));
        if (c.leftAligned10) {
            uint16_t most = 0;
            for (size_t i = 0; i < img.size(); i += 2) most = std::max<uint16_t>(most, img[i] | img[i + 1] << 8);
            EXPECT_LE(most, 1023);
        }
        ORQStopVideoCapture(rig.id);
        EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
        EXPECT_EQ(rig.Dropped(), 0);
        EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    }
}

TEST(OwnFrameFirstUsb2, MonoRgb24RepeatsEachSample) {
    OwnFrameRig rig("CCameraK04MM");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 64, 32, 1, RGB24), Success);
    ORQSetControlValue(rig.id, Exposure, 2000, 0);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    std::vector<uint8_t> img(64 * 32 * 3, 0xEE);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    ORQStopVideoCapture(rig.id);
    bool repeated = true;
    for (size_t i = 0; i < img.size(); i += 3) repeated = repeated && img[i] == img[i + 1] && img[i] == img[i + 2];
    EXPECT_TRUE(repeated);
    EXPECT_NE(img[3 * 100], 0xEE);
}

TEST(OwnFrameFirstUsb2, SnapsShortAndLong) {
    OwnFrameRig rig("CCameraK01MC");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    std::vector<uint8_t> img(640 * 480);

    // A short snap has its frame well within the loop's 1000 ms snap deadline.
    ORQSetControlValue(rig.id, Exposure, 33000, 0);
    uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(5000)), EXP_SUCCESS);
    EXPECT_LT(platform::GetTickCount32() - start, Deadline(1000));
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);

    // 1.7 s: the exposure register parked, then 0xAE and 0xAF 1.7 s apart: three 500 ms steps
    // and the 200 ms left.
    orq::test::LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1700000, 0), Success);
    ASSERT_TRUE(rig.cam->bLongExpMode);
    rig.ClearTraces();
    start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
    const uint32_t took = platform::GetTickCount32() - start;
    EXPECT_GE(took, 1600u);
    EXPECT_LE(took, Deadline(3000));  // short of a second exposure; sleeps stretch under load
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    std::chrono::steady_clock::time_point parked{};
    const auto [on, off] = rig.ModeWindow();
    for (const auto &w : rig.sim->WriteTrace())
        if (w.space == sim::RegisterSpace::Sensor16 && w.reg == 11 && w.value == 0x6000) parked = w.time;
    ASSERT_NE(parked, std::chrono::steady_clock::time_point{});
    ASSERT_NE(off, std::chrono::steady_clock::time_point{});
    EXPECT_GE(MsBetween(parked, on), 90u);
    EXPECT_GE(MsBetween(on, off), 1695u);
    EXPECT_LE(MsBetween(on, off), 1700 + Deadline(100));  // the rest slept, and no step more
    EXPECT_TRUE(log.Contains("Begin long exp 1700"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 1700"));
    EXPECT_TRUE(log.Contains("Long Exp: EXP_SUCCESS"));
    // 1.7 s needs more rows than the register holds: the camera stays in long-exposure mode.
    EXPECT_TRUE(rig.cam->bLongExpMode);
}

// A free-running frame that reaches the waiting reads before a long exposure opens (a host held
// up past a short frame) is not the exposure's frame: the snap hands out the frame it timed.
TEST(OwnFrameFirstUsb2, ALongSnapHandsOutNoFrameMadeBeforeItsExposureOpened) {
    OwnFrameRig rig("CCameraK04MM");
    ASSERT_TRUE(rig.opened);
    auto recorder = std::make_shared<orq::test::ExposureRecorder>();
    rig.sim->SetPixelGenerator(recorder);
    rig.sim->SetFrameStamp(true);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 752, 480, 1, RAW8), Success);
    constexpr int32_t kLongUs = 1500000;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kLongUs, 0), Success);
    // Each request of the capture's start comes 40 ms after the one before it: a frame of the
    // exposure the sensor had comes out before the long one opens.
    rig.sim->SetControlDelayMs(40);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
    rig.sim->SetControlDelayMs(0);
    std::vector<uint8_t> img(752 * 480);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    const orq::test::StampReading stamp = orq::test::ReadFrameStamp(img, 752, 480, RAW8, 1, 0, 752, 480);
    ASSERT_TRUE(stamp.readable);
    ASSERT_EQ(stamp.first, stamp.last) << "a torn frame";
    const uint32_t counter = orq::test::CounterOfStamp(stamp.first, rig.sim->FrameCounter());
    EXPECT_GE(recorder->ExposureOf(counter), kLongUs * 0.9) << "frame " << counter << " handed out";
}

TEST(OwnFrameFirstUsb2, LeavingLongExposureModeWritesTheRows) {
    OwnFrameRig rig("CCameraK04MC");
    ASSERT_TRUE(rig.opened);
    // 320 x 240 on ORQK04 has a 660-clock line: 0.9 s is past the register's 0x7FFF rows.
    ASSERT_TRUE(rig.Raw8Region(320, 240, 900000));
    ASSERT_TRUE(rig.cam->bLongExpMode);
    // Shorter again while in the mode: nothing written until the capture thread leaves it.
    rig.ClearTraces();
    ORQSetControlValue(rig.id, Exposure, 20000, 0);
    EXPECT_TRUE(rig.SensorWrites().empty());
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
    EXPECT_FALSE(rig.cam->bLongExpMode);
    const Writes w = rig.SensorWrites();
    const Write exitRows{11, static_cast<uint16_t>((30 * 20000 - 4) / 660)};
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[0], (Write{11, 0x6000}));
    EXPECT_EQ(w[w.size() - 2], (Write{12, 1}));
    EXPECT_EQ(w.back(), exitRows);
}

// A video run that ends leaves its frames in the ring for the reader; a new region drops them.
TEST(OwnFrameFirstUsb2, RingKeepsItsFramesAfterVideoUntilTheRegionChanges) {
    OwnFrameRig rig("CCameraK04MM");
    ASSERT_TRUE(rig.opened);
    ExpectRingKeepsFramesAfterVideo(rig, 64, 48, 5000);
}

TEST(OwnFrameFirstUsb2, FailedFramesResetOnTheTwentySecondInARow) {
    struct Case {
        sim::FrameFault fault;
        int frames;
        bool reset;
    };
    // Short frames reach the loop one by one; after a wrong head the pipe is flushed, which may
    // take the next faulty frame with it, so those are counted loosely.
    const Case cases[] = {
        {sim::FrameFault::Short, 21, false},
        {sim::FrameFault::Short, 22, true},
        {sim::FrameFault::WrongHead, 10, false},
        {sim::FrameFault::WrongHead, 80, true},
    };
    // One run of a case; answers whether the camera was reset.
    const auto run = [](const Case &c) {
        OwnFrameRig rig("CCameraK04MM");
        EXPECT_TRUE(rig.opened);
        if (!rig.opened) return c.reset;
        EXPECT_EQ(ORQSetROIFormat(rig.id, 64, 48, 1, RAW8), Success);
        // Chunk waits as long as the exposure: no frame is cut short by a busy machine.
        ORQSetControlValue(rig.id, Exposure, 50000, 0);
        orq::test::LogCapture log;
        rig.sim->InjectFrameFault(c.fault, c.frames, 100);
        EXPECT_EQ(ORQStartVideoCapture(rig.id), Success);
        std::vector<uint8_t> img(64 * 48);
        // A good frame comes once the faults are used up.
        EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(10000)), Success);
        const bool resetLogged = log.Contains("bad frame than 20, reset!") || log.Contains("DropCount more than 10, reset!");
        EXPECT_EQ(rig.sim->Stats().deviceResets > 0, resetLogged);
        if (c.fault == sim::FrameFault::WrongHead) {
            EXPECT_TRUE(log.Contains("bad frame"));
        }
        EXPECT_FALSE(log.Contains("drop frames:"));  // a failed frame is counted without the drop line
        if (c.fault == sim::FrameFault::Short) {
            EXPECT_TRUE(log.Contains("get len:0x64 drop:1"));
        }
        ORQStopVideoCapture(rig.id);
        EXPECT_EQ(rig.Dropped(), 0);
        return resetLogged;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.fault)) + " x " + std::to_string(c.frames));
        // On a busy machine a chunk wait can also run out and count as one more failed frame, and
        // a slow reader can take two short frames in one read: a run next to the threshold may
        // land on its other side. It is tried again; a camera whose threshold is wrong misses it
        // every time.
        bool reset = run(c);
        for (int attempt = 1; attempt < 3 && reset != c.reset; ++attempt) reset = run(c);
        EXPECT_EQ(reset, c.reset);
    }
}

TEST(OwnFrameFirstUsb2, AutomaticStepsFromTheCaptureThread) {
    struct Case {
        uint64_t exposureUs;
        bool whiteBalance;  // the one-shot step runs the white balance after the exposure step
    };
    // Up to 500 ms a one-shot thread every 200 ms of counted frames; above it each frame, inline.
    // Only the gain is automatic, so the exposure stays on its side of 500 ms.
    for (const Case &c : {Case{5000, true}, Case{600000, false}}) {
        SCOPED_TRACE(c.exposureUs);
        OwnFrameRig rig("CCameraK01MC");
        ASSERT_TRUE(rig.opened);
        ASSERT_TRUE(rig.Raw8Region(64, 48, static_cast<int32_t>(c.exposureUs)));
        ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 50, 1), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, WB_R, 45, 1), Success);
        orq::test::LogCapture log;
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        EXPECT_TRUE(WaitUntil([&] { return log.Contains("[CCameraBase::AutoExpGain]"); }, 10000, 5));
        if (c.whiteBalance) {
            EXPECT_TRUE(WaitUntil([&] { return log.Contains("[CCameraK01MC::AutoWB]: R:"); }, 10000, 5));
        }
        ORQStopVideoCapture(rig.id);
        if (!c.whiteBalance) {
            EXPECT_FALSE(log.Contains("[CCameraK01MC::AutoWB]"));
        }
        EXPECT_FALSE(log.Contains("Thread SetGainExpFunc"));  // these cameras start none
    }
}

TEST(OwnFrameFirstUsb2, SoftwareWhiteBalanceStep) {
    // The worked step: blue 100, green 130, red 130 at red 45, blue 70.
    WhiteBalanceChange c = NextWhiteBalance({.blue = 100, .green = 130, .red = 130}, 45, 70, false);
    EXPECT_TRUE(c.changed);
    EXPECT_EQ(c.red, 44);
    EXPECT_EQ(c.blue, 90);
    // Close enough already: within 4, or within 10 while automatic exposure or gain runs.
    EXPECT_FALSE(NextWhiteBalance({.blue = 128, .green = 130, .red = 127}, 45, 70, false).changed);
    EXPECT_FALSE(NextWhiteBalance({.blue = 122, .green = 130, .red = 125}, 45, 70, true).changed);
    EXPECT_TRUE(NextWhiteBalance({.blue = 122, .green = 130, .red = 125}, 45, 70, false).changed);
    // A low value that would not move is nudged up.
    EXPECT_EQ(NextWhiteBalance({.blue = 100, .green = 120, .red = 100}, 3, 3, false).red, 4);

    OwnFrameRig rig("CCameraK01MC");
    ASSERT_TRUE(rig.opened);
    ORQSetControlValue(rig.id, WB_R, 45, 0);
    ORQSetControlValue(rig.id, WB_B, 70, 0);
    // A grey frame changes nothing; a region under 16 pixels is skipped.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 64, 32, 1, RAW8), Success);
    std::vector<uint8_t> grey(64 * 32 * 3);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(40 + (i / 3 % 7) * 20);
    rig.cam->AutoWB(grey.data(), 64, 32);
    EXPECT_EQ(rig.Control(WB_R), 45);
    EXPECT_EQ(rig.Control(WB_B), 70);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 8, 8, 1, RAW8), Success);
    std::vector<uint8_t> tiny(8 * 8 * 3, 200);
    rig.cam->AutoWB(tiny.data(), 8, 8);
    EXPECT_EQ(rig.Control(WB_R), 45);
    // The step measures the frame the camera sent, bin x the region on each side: at bin 2 it
    // sees the same image, and so the same channel values, as at bin 1 on the doubled region.
    std::vector<uint8_t> raw(640 * 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const int texture = (x * 7 + y * 13) % 60;
            const bool redSite = y % 2 == 0 && x % 2 == 0;
            raw[static_cast<size_t>(y) * 640 + x] = static_cast<uint8_t>(60 + texture + (redSite && y >= 120 ? 80 : 0));
        }
    const auto measured = [&](int width, int height, int bin) {
        // The debayering applies the balance, which each step changes: start from the same one.
        rig.cam->SetWhiteBalance(45, 70, false);
        orq::test::LogCapture log;
        rig.cam->iWidth = width;
        rig.cam->iHeight = height;
        rig.cam->iBin = bin;
        rig.cam->bAutoWB = true;
        rig.cam->AutoWBStep(raw.data());
        for (const std::string &line : log.Lines())
            if (line.find("[CCameraK01MC::AutoWB]: R:") != std::string::npos) return line;
        return std::string();
    };
    const std::string atBin1 = measured(640, 480, 1);
    EXPECT_FALSE(atBin1.empty());
    EXPECT_EQ(measured(320, 240, 2), atBin1);
    // White balance limits per class.
    ORQSetControlValue(rig.id, WB_R, 0, 0);
    ORQSetControlValue(rig.id, WB_B, 200, 0);
    EXPECT_EQ(rig.Control(WB_R), 1);
    EXPECT_EQ(rig.Control(WB_B), 99);
}

}  // namespace
}  // namespace orq::ownframe::test
