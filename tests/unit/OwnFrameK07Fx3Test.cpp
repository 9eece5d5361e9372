// The ORQK07 FX3 cameras (ORQK07MC-S, ORQK07MC Mini, ORQK07MM-S, ORQK07MM Mini) through the
// exported functions on simulated cameras: control lists, regions, clocks and line lengths after
// initialisation, the speed rules, packed 16-bit frames and long exposures with their handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/K07Fx3Camera.h"
#include "sdk/models/ownframe/K07CaptureSteps.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test {
namespace {

std::vector<int32_t> ControlTypes(int32_t id) {
    int32_t n = 0;
    std::vector<int32_t> controls;
    if (ORQGetNumOfControls(id, &n) != Success) return controls;
    for (int32_t i = 0; i < n; ++i) {
        ORQControlCaps caps{};
        if (ORQGetControlCaps(id, i, &caps) == Success) controls.push_back(caps.ControlType);
    }
    return controls;
}

bool Offers(const std::vector<int32_t> &controls, int32_t type) {
    for (int32_t c : controls)
        if (c == type) return true;
    return false;
}

struct ClassCase {
    const char *cls;
    bool usb3;  // a USB 3 camera, on a USB 3 host in the simulator
    bool colour, overclock, highSpeed;
    // After initialisation at 14 ms, full frame, 8 bits, automatic bandwidth: 100 % on a USB 3
    // host, where 100 % stands for 35 MB/s; 86 % of the USB 2 figure 43 on a USB 2 host, where the
    // computed 1382 is raised to the shortest line.
    int32_t usbRate, lineLength;
};

const ClassCase kClasses[] = {
    {"CCameraK07MC_S", true, true, true, true, 35, 1460},
    {"CCameraK07MC_Mini", false, true, false, true, 43, 1390},
    {"CCameraK07MM_S", true, false, true, true, 35, 1460},
    {"CCameraK07MM_Mini", false, false, false, false, 43, 1390},
};

TEST(OwnFrameK07Fx3, PropertiesControlsAndRegistersAfterInitialisation) {
    for (const ClassCase &c : kClasses) {
        SCOPED_TRACE(c.cls);
        OwnFrameRig rig(c.cls);
        ASSERT_TRUE(rig.opened);
        K07Fx3Camera *cam = rig.As<K07Fx3Camera>();
        ASSERT_NE(cam, nullptr);
        ORQCameraInfo info{};
        ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
        EXPECT_EQ(info.IsUSB3Camera, c.usb3 ? 1 : 0);
        EXPECT_EQ(info.OnUSB3Host, c.usb3 ? 1 : 0);
        EXPECT_EQ(info.IsColor, c.colour ? 1 : 0);
        EXPECT_EQ(info.MaxWidth, 1280);
        EXPECT_EQ(info.MaxHeight, 960);
        EXPECT_EQ(info.BayerPattern, GRBG);
        EXPECT_EQ(info.SupportedBins[0], 1);
        EXPECT_EQ(info.SupportedBins[1], 2);
        EXPECT_EQ(info.SupportedBins[2], 0);
        EXPECT_DOUBLE_EQ(info.PixelSizeUm, 3.75);

        const std::vector<int32_t> controls = ControlTypes(rig.id);
        EXPECT_EQ(Offers(controls, OverCLK), c.overclock);
        EXPECT_EQ(Offers(controls, HighSpeedMode), c.highSpeed);
        EXPECT_EQ(Offers(controls, WB_R), c.colour);
        for (int32_t type : {Gain, Exposure, Offset, BandWidth, Temperature}) EXPECT_TRUE(Offers(controls, type)) << type;
        EXPECT_FALSE(Offers(controls, Gamma));
        for (int32_t i = 0; i < static_cast<int32_t>(controls.size()); ++i) {
            ORQControlCaps caps{};
            ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
            if (caps.ControlType == Exposure) {
                EXPECT_EQ(caps.Default, 14000);
                EXPECT_EQ(caps.Min, 64);
                EXPECT_EQ(caps.Max, 2000000000);
            }
            if (caps.ControlType == Offset) {
                EXPECT_EQ(caps.Max, 20);
            }
        }
        EXPECT_EQ(rig.Control(Exposure), 14000);

        // 14 ms and overclock 0: 41 MHz from the dividers 1, 4, 6 and the multiplier.
        EXPECT_EQ(cam->iCMOSClk, 41);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegDivP1), 1);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegDivP2), 4);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegDivN), 6);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegMult), 41);
        EXPECT_EQ(cam->fMaxFPS.load(), 29.0f);
        EXPECT_EQ(cam->iUsbRate.load(), c.usbRate);
        EXPECT_EQ(cam->iPkg, c.lineLength);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegLineLength), c.lineLength);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), (41 * 14000 - 26) / c.lineLength);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegFrameLines), 986);
        EXPECT_FALSE(cam->bLongExpMode);
        EXPECT_FALSE(cam->bHighSpeed);
    }
}

TEST(OwnFrameK07Fx3, RegionsAndTheirWindowWrites) {
    OwnFrameRig rig("CCameraK07MM_S");
    ASSERT_TRUE(rig.opened);
    struct Refused {
        int32_t w, h, bin, type;
    };
    // Widths that are not a multiple of 8, odd heights, bin 3 and sizes past the sensor.
    for (const Refused &r : {Refused{644, 480, 1, RAW8}, Refused{640, 479, 1, RAW8}, Refused{320, 240, 3, RAW8},
                             Refused{1288, 960, 1, RAW8}, Refused{640, 482, 2, RAW8}}) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " bin " + std::to_string(r.bin));
        EXPECT_NE(ORQSetROIFormat(rig.id, r.w, r.h, r.bin, r.type), Success);
    }
    struct Region {
        int32_t w, h, bin, type;
        int rowStart, columnStart, rowEnd, columnEnd, frameLines;
        uint32_t blocks;  // the frame length announced in 49152-byte blocks
    };
    // Each region differs from the one before (the full frame is set at initialisation): the
    // same region again programs nothing.
    for (const Region &r : {Region{320, 240, 1, RAW8, 362, 480, 601, 799, 266, 2},
                            Region{1280, 960, 1, RAW8, 2, 0, 961, 1279, 986, 25},
                            Region{320, 240, 2, RAW16, 242, 320, 721, 959, 506, 13}}) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " bin " + std::to_string(r.bin));
        ASSERT_EQ(ORQSetROIFormat(rig.id, r.w, r.h, r.bin, r.type), Success);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegRowStart), r.rowStart);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegColumnStart), r.columnStart);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegRowEnd), r.rowEnd);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegColumnEnd), r.columnEnd);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegFrameLines), r.frameLines);
        uint32_t blocks = 0;
        for (const auto &req : rig.sim->RequestLog())
            if (req.request == 0xB5) blocks = static_cast<uint32_t>(req.value) << 16 | req.index;
        EXPECT_EQ(blocks, r.blocks);
    }
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// Binned by 2 (the only bin the camera takes), a colour start moves down onto the mosaic's grid of 4
// sensor pixels, so that the start reported is the frame's origin; a mono start keeps its even step.
TEST(OwnFrameK07Fx3, Bin2StartOnTheMosaicOfColourFrames) {
    for (const char *cls : {"CCameraK07MC_S", "CCameraK07MM_S"}) {
        SCOPED_TRACE(cls);
        OwnFrameRig rig(cls);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 304, 152, 2, RAW8), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, 13, 9), Success);
        const int want = rig.colour ? 24 : 26, wantY = rig.colour ? 16 : 18;
        EXPECT_EQ(rig.base->iStartX.load(), want);
        EXPECT_EQ(rig.base->iStartY.load(), wantY);
        ExpectFrameAtTheStart(rig, 2);
    }
}

TEST(OwnFrameK07Fx3, OverclockHighSpeedAndTheSlowClock) {
    OwnFrameRig rig("CCameraK07MC_S");
    ASSERT_TRUE(rig.opened);
    K07Fx3Camera *cam = rig.As<K07Fx3Camera>();
    ASSERT_NE(cam, nullptr);
    struct Speed {
        int32_t overclock;
        bool highSpeed;
        int32_t clock;
        float fps;  // at full frame
    };
    for (const Speed &s : {Speed{30, false, 53, 38.0f}, Speed{30, true, 107, 78.0f}, Speed{0, true, 83, 60.0f},
                           Speed{0, false, 41, 29.0f}}) {
        SCOPED_TRACE(std::to_string(s.overclock) + (s.highSpeed ? " high speed" : ""));
        ASSERT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, s.highSpeed ? 1 : 0, 0), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, OverCLK, s.overclock, 0), Success);
        EXPECT_EQ(cam->iCMOSClk, s.clock);
        EXPECT_EQ(rig.sim->SensorRegister(k07::kRegMult), s.clock);
        EXPECT_EQ(cam->fMaxFPS.load(), s.fps);
    }
    const uint16_t pkg = cam->iPkg;
    orq::test::LogCapture log;
    // 150 ms: the slow clock, the rows at the line length as it stood.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 150000, 0), Success);
    EXPECT_TRUE(log.Contains("exp > 100ms Set slowest speed"));
    EXPECT_EQ(cam->iCMOSClk, 24);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), (24 * 150000 - 26) / pkg);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegStage) & 0xFF00, 0x5300);
    EXPECT_EQ(cam->iPkg, pkg);
    // From 100 ms on high speed and overclock are refused; switching high speed off is not.
    EXPECT_NE(ORQSetControlValue(rig.id, HighSpeedMode, 1, 0), Success);
    EXPECT_FALSE(cam->bHighSpeed);
    EXPECT_EQ(ORQSetControlValue(rig.id, HighSpeedMode, 0, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 200000, 0), Success);
    EXPECT_NE(ORQSetControlValue(rig.id, OverCLK, 10, 0), Success);
    EXPECT_EQ(cam->iCMOSClk, 24);
    // The next line-length step gives the slow clock's 2498.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 90, 0), Success);
    EXPECT_EQ(cam->iPkg, 2498);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegLineLength), 2498);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), (24 * 200000 - 26) / 2498);
    // Back below 100 ms: the overclock clock and a line length from the bandwidth share.
    log.Clear();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    EXPECT_TRUE(log.Contains("exp < 100ms recover speed"));
    EXPECT_EQ(cam->iCMOSClk, 41);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegStage) & 0xFF00, 0x1300);
    EXPECT_LT(cam->iPkg, 2498);
}

TEST(OwnFrameK07Fx3, ExposureEntersLongModeAndThenOnlyStores) {
    OwnFrameRig rig("CCameraK07MM_S");
    ASSERT_TRUE(rig.opened);
    K07Fx3Camera *cam = rig.As<K07Fx3Camera>();
    ASSERT_NE(cam, nullptr);
    orq::test::LogCapture log;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2100000000, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), 2000000000);
    EXPECT_TRUE(cam->bLongExpMode);
    EXPECT_TRUE(log.Contains("-----Enter long exp mode"));
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), 0x1FFF);
    rig.ClearTraces();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 30000, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), 30000);
    EXPECT_TRUE(cam->bLongExpMode);
    EXPECT_TRUE(rig.SensorWrites().empty());
    // The line-length step keeps the parked rows while the mode is set.
    ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, 80, 0), Success);
    EXPECT_EQ(rig.sim->SensorRegister(k07::kRegExposure), 0x1FFF);
}

// 16-bit frames get no gamma step: with any gamma the twelve bits stay at the top.
class OwnFrameK07Fx3Gamma : public ::testing::TestWithParam<int> {};

TEST_P(OwnFrameK07Fx3Gamma, SixteenBitFramesKeepTwelveBits) {
    OwnFrameRig rig("CCameraK07MM_S");
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW16), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000, 0), Success);
    ORQSetControlValue(rig.id, Gamma, GetParam(), 0);  // not offered; a saved gamma reaches the frames alike
    std::vector<uint8_t> img(128 * 64 * 2);
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    ORQStopVideoCapture(rig.id);
    bool lowNibbleZero = true, someNonZero = false;
    for (size_t i = 0; i < img.size(); i += 2) {
        lowNibbleZero = lowNibbleZero && (img[i] & 0x0F) == 0;
        someNonZero = someNonZero || img[i + 1] != 0;
    }
    EXPECT_TRUE(lowNibbleZero);
    EXPECT_TRUE(someNonZero);
    int32_t status = -1;
    ASSERT_EQ(ORQGetExpStatus(rig.id, &status), Success);
    EXPECT_EQ(status, EXP_FAILED);  // a stopped video run
    EXPECT_EQ(rig.Dropped(), 0);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnFrameK07Fx3Gamma, ::testing::Values(50, 80),
                         [](const auto &info) { return "Gamma" + std::to_string(info.param); });

TEST(OwnFrameK07Fx3, FrameSizesAndTheirChunks) {
    OwnFrameRig rig("CCameraK07MC_S");
    ASSERT_TRUE(rig.opened);
    K07Fx3Camera *cam = rig.As<K07Fx3Camera>();
    ASSERT_NE(cam, nullptr);
    struct Size {
        int32_t w, h, bin, type;
        uint64_t bytes, lastChunk;
    };
    for (const Size &s : {Size{1280, 960, 1, RAW8, 1228800, 180224}, Size{1280, 960, 1, RAW16, 2457600, 360448},
                          Size{640, 480, 2, RAW8, 1228800, 180224}}) {
        ASSERT_EQ(ORQSetROIFormat(rig.id, s.w, s.h, s.bin, s.type), Success);
        EXPECT_EQ(k07::WireFrameBytes(*cam), s.bytes);
        EXPECT_EQ(s.bytes % capture::kChunkBytes, s.lastChunk);
    }
}

TEST(OwnFrameK07Fx3, FiveSecondSnapWithItsHandshake) {
    OwnFrameRig rig("CCameraK07MC_Mini");
    ASSERT_TRUE(rig.opened);
    K07Fx3Camera *cam = rig.As<K07Fx3Camera>();
    ASSERT_NE(cam, nullptr);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000000, 0), Success);
    ASSERT_TRUE(cam->bLongExpMode);
    // The region's line-length step at the slow clock: 2498.
    ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
    ASSERT_EQ(cam->iPkg, 2498);
    orq::test::LogCapture log;
    rig.ClearTraces();
    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(15000)), EXP_SUCCESS);
    const uint32_t took = platform::GetTickCount32() - start;
    EXPECT_GE(took, 4600u);
    EXPECT_LE(took, Deadline(8000));  // not a second exposure; a loaded machine stretches sleeps
    // 200 ms, 0xAE, 7 x 500 + 248 ms held, 0xAF; the read-out of 8191 rows follows (w = 1052 ms
    // with its margin), 5000 ms in all. The upper bound leaves room for a loaded machine.
    const auto [on, off] = rig.ModeWindow();
    ASSERT_NE(off, std::chrono::steady_clock::time_point{});
    EXPECT_GE(MsBetween(on, off), 3748u - 1);  // whole ms apart
    EXPECT_LE(MsBetween(on, off), 3748u + Deadline(100));
    EXPECT_TRUE(log.Contains("Begin long exp 5000"));
    EXPECT_TRUE(log.Contains("wait:1052"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 5000"));
    EXPECT_TRUE(log.Contains("snap: EXP_SUCCESS"));
    std::vector<uint8_t> img(128 * 64);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    // The rows fit 0xFFFF at 24 MHz, but 5 s is not below 4 s: the mode stays.
    EXPECT_TRUE(cam->bLongExpMode);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST(OwnFrameK07Fx3, LeavingLongExposureModeAfterAFrame) {
    struct Case {
        int64_t exposureUs;
        const char *speedLine;
        int32_t clock;
    };
    for (const Case &c : {Case{300000, "exp > 100ms Set slowest speed", 24}, Case{30000, "exp < 100ms recover speed", 41}}) {
        SCOPED_TRACE(c.exposureUs);
        OwnFrameRig rig("CCameraK07MM_S");
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 128, 64, 1, RAW8), Success);
        K07Fx3Camera *cam = rig.As<K07Fx3Camera>();
        ASSERT_NE(cam, nullptr);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 4500000, 0), Success);
        ASSERT_TRUE(cam->bLongExpMode);
        // Shorter while in the mode: only stored; the capture thread exposes it and leaves.
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, static_cast<int32_t>(c.exposureUs), 0), Success);
        orq::test::LogCapture log;
        rig.ClearTraces();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        EXPECT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
        EXPECT_FALSE(cam->bLongExpMode);
        EXPECT_TRUE(log.Contains("-----Exit long exp mode"));
        EXPECT_TRUE(log.Contains(c.speedLine));
        EXPECT_EQ(cam->iCMOSClk, c.clock);
        // The rows for the clock the camera now runs at.
        EXPECT_EQ(LastWrite(rig.SensorWrites(), k07::kRegExposure),
                  static_cast<int>((c.clock * c.exposureUs - 26) / cam->iPkg));
        // Every snap attempt sets bit 1 of the control word.
        bool snapBit = false;
        for (const Write &w : rig.SensorWrites()) snapBit = snapBit || (w.first == k07::kRegControl && (w.second & 2));
        EXPECT_TRUE(snapBit);
    }
}

// With a line long enough that the parked rows' read-out outlasts the whole exposure, nothing is
// held between the mode requests (under the thread's test clock: no real time), and the first
// chunk waits for the read-out and the half second of the frame's arrival.
TEST(OwnFrameK07Fx3, LongWaitWhoseReadOutCoversTheExposure) {
    OwnFrameRig rig("CCameraK07MM_S");
    ASSERT_TRUE(rig.opened);
    K07Fx3Camera *cam = rig.As<K07Fx3Camera>();
    ASSERT_NE(cam, nullptr);
    cam->iCMOSClk = 24;
    cam->iPkg = 12287;
    cam->lExpTime = 4100000;
    rig.ClearTraces();
    std::atomic<bool> running{true}, done{false};
    capture::CaptureDesign design;
    capture::CaptureContext ctx(*cam, running, design);
    // A wait that never ends is stopped, so the test fails instead of hanging.
    std::thread watchdog([&] {
        orq::test::WaitUntil([&] { return done.load(); }, Deadline(3000), 5);
        running = false;
    });
    orq::test::LogCapture log;
    uint32_t firstWait = 0;
    {
        platform::ThreadTestClock clock;
        firstWait = k07::TimeLongExposure(ctx, *cam, 4100000,
                                             k07::LongExposureRule{.parkedRows = 0x1FFF, .coveredHoldsNothing = true});
    }
    const bool stillRunning = running.load();
    done = true;
    watchdog.join();
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(firstWait, 12287u * 8191u / 24u / 1000u + 200u + 500u);
    EXPECT_TRUE(log.Contains("wait:4393"));
    const auto [on, off] = rig.ModeWindow();
    ASSERT_NE(on, std::chrono::steady_clock::time_point{});
    ASSERT_NE(off, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(MsBetween(on, off), 0u);
}

}  // namespace
}  // namespace orq::ownframe::test
