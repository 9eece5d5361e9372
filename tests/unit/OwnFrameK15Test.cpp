// The ORQK15 camera (ORQK15MM Mini) through the exported functions on a simulated camera:
// properties and controls, regions and their window writes, bandwidth, gain codes and offset
// bands, exposure timing registers and long-exposure mode, the clock, the temperature during a
// snap, 12-bit unpacking with its dither, frames against the pattern, and long snaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/models/ownframe/K15Camera.h"
#include "sim/SimPixels.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test {
namespace {

using orq::test::LogCapture;

constexpr char kClass[] = "CCameraK15MM_Mini";

// A value the camera keeps high byte first in two 8-bit sensor registers.
uint32_t Pair(OwnFrameRig &rig, uint16_t high) {
    return static_cast<uint32_t>(rig.sim->SensorRegister(high) & 0xFF) << 8 | (rig.sim->SensorRegister(high + 1) & 0xFF);
}
uint32_t ExposureValue(OwnFrameRig &rig) {
    return static_cast<uint32_t>(rig.sim->SensorRegister(0x3E00) & 0xFF) << 16 | Pair(rig, 0x3E01);
}
// 8-bit sensor writes since the trace was cleared.
Writes ByteWrites(OwnFrameRig &rig) {
    Writes w;
    for (const auto &r : rig.sim->WriteTrace())
        if (r.space == sim::RegisterSpace::Sensor8) w.emplace_back(r.reg, r.value);
    return w;
}

TEST(OwnFrameK15, StartUpTableIsData) {
    const auto t = k15::StartUpTable();
    ASSERT_EQ(t.size(), 265u);
    const RegInitEntry head[] = {{0x0103, 0x01}, {0x0100, 0x00}, {0x36E9, 0x80}, {0x36F9, 0x80}};
    const RegInitEntry tail[] = {{0x36E9, 0x20}, {0x36F9, 0x24}, {0x0100, 0x01}};
    for (size_t i = 0; i < std::size(head); ++i) {
        EXPECT_EQ(t[i].reg, head[i].reg);
        EXPECT_EQ(t[i].value, head[i].value);
    }
    for (size_t i = 0; i < std::size(tail); ++i) {
        EXPECT_EQ(t[262 + i].reg, tail[i].reg);
        EXPECT_EQ(t[262 + i].value, tail[i].value);
    }
    size_t writes3000 = 0;
    for (const RegInitEntry &e : t) {
        EXPECT_NE(e.reg, kSleepReg);
        if (e.reg == 0x3000) {
            ++writes3000;
            EXPECT_EQ(e.value, 0xCF);
        }
    }
    EXPECT_EQ(writes3000, 2u);
    EXPECT_EQ(t[40].reg, 0x3000);
    EXPECT_EQ(t[232].reg, 0x3000);
}

TEST(OwnFrameK15, PropertiesAndControls) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraPropertyByID(rig.id, &info), Success);
    EXPECT_STREQ(info.Name, "QVX ORQK15MM Mini");
    EXPECT_EQ(info.MaxWidth, 1920);
    EXPECT_EQ(info.MaxHeight, 1080);
    EXPECT_EQ(info.IsColor, 0);
    EXPECT_EQ(info.IsUSB3Camera, 0);
    EXPECT_DOUBLE_EQ(info.PixelSizeUm, 4.0);
    EXPECT_EQ(info.SupportedBins[0], 1);
    EXPECT_EQ(info.SupportedBins[1], 2);
    EXPECT_EQ(info.SupportedBins[2], 0);
    EXPECT_EQ(info.SupportedImageTypes[0], RAW8);
    EXPECT_EQ(info.SupportedImageTypes[1], RAW16);
    EXPECT_EQ(info.SupportedImageTypes[2], -1);

    std::vector<int32_t> controls;
    for (const ORQControlCaps &caps : orq::test::ControlCapsOf(rig.id)) {
        controls.push_back(caps.ControlType);
        struct Range {
            int32_t type, min, max, def;
        };
        for (const Range &r : {Range{Gain, 0, 600, 100}, Range{Exposure, 32, 10000000, 10000},
                               Range{Offset, 0, 1500, 100}, Range{BandWidth, 40, 100, 0}}) {
            if (caps.ControlType != r.type) continue;
            SCOPED_TRACE(caps.Name);
            EXPECT_EQ(caps.Min, r.min);
            EXPECT_EQ(caps.Max, r.max);
            if (r.def) {
                EXPECT_EQ(caps.Default, r.def);
            }
        }
    }
    for (int32_t want : {Gain, Exposure, Offset, BandWidth, Temperature})
        EXPECT_NE(std::find(controls.begin(), controls.end(), want), controls.end()) << want;
    for (int32_t absent : {OverCLK, HighSpeedMode, WB_R, WB_B, CoolerOn})
        EXPECT_EQ(std::find(controls.begin(), controls.end(), absent), controls.end()) << absent;

    // After start-up: gain 100 sets the offset of its band; automatic bandwidth at 80 reads 100.
    int32_t isAuto = 0;
    EXPECT_EQ(rig.Control(Gain), 100);
    EXPECT_EQ(rig.Control(Offset), 200);
    EXPECT_EQ(rig.Control(Exposure), 10000);
    EXPECT_EQ(rig.Control(BandWidth, &isAuto), 100);
    EXPECT_EQ(isAuto, 1);
    EXPECT_EQ(rig.sim->SensorRegister(0x0100) & 0xFF, 1);
}

TEST(OwnFrameK15, RegionsAndTheirWindowWrites) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    struct Refused {
        int w, h, bin;
    };
    for (const Refused &r : {Refused{1920, 1081, 1}, Refused{1900, 1080, 1}, Refused{640, 479, 1},
                             Refused{320, 240, 3}, Refused{642, 480, 2}, Refused{0, 480, 1}}) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " bin " + std::to_string(r.bin));
        EXPECT_NE(ORQSetROIFormat(rig.id, r.w, r.h, r.bin, RAW8), Success);
    }
    // 640 x 480 at bin 2 is 1280 x 960 on the sensor, centred at (320, 60).
    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 2, RAW8), Success);
    EXPECT_EQ(Pair(rig, 0x3208), 1280u);
    EXPECT_EQ(Pair(rig, 0x320A), 960u);
    EXPECT_EQ(Pair(rig, 0x3200), 324u);
    EXPECT_EQ(Pair(rig, 0x3202), 64u);
    EXPECT_EQ(Pair(rig, 0x3204), 320u + 1280 + 11);
    EXPECT_EQ(Pair(rig, 0x3206), 60u + 960 + 11);
    // A start position is made even and kept on the sensor.
    rig.ClearTraces();
    ASSERT_EQ(ORQSetStartPos(rig.id, 1001, -5), Success);
    EXPECT_EQ(Pair(rig, 0x3200), 640u + 4);  // 1920 - 1280
    EXPECT_EQ(Pair(rig, 0x3202), 4u);
    const Writes w = ByteWrites(rig);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0].first, 0x3201);  // low byte first
    EXPECT_EQ(w[1].first, 0x3200);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST(OwnFrameK15, BandwidthIsLiftedFromEightyAndSetsTheLine) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    K15Camera *cam = rig.As<K15Camera>();
    ASSERT_NE(cam, nullptr);
    struct Case {
        int32_t set, reads;
    };
    for (const Case &c : {Case{80, 100}, Case{79, 79}, Case{84, 100}, Case{100, 100}, Case{30, 40}, Case{40, 40}}) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, c.set, 0), Success);
        EXPECT_EQ(rig.Control(BandWidth), c.reads);
    }
    // On a USB 2 host at 40 MHz the full 8-bit width needs 50 x 40 x 1920 / (43 x 40) = 2232
    // units of the line register at 40 percent.
    EXPECT_EQ(cam->iUsbRateMBs, 43);
    EXPECT_EQ(Pair(rig, 0x320C), 2232u);
    EXPECT_EQ(cam->iPkg, 2 * 2232);
    // The shutter is counted again in that line (111.6 us): 10 ms are 89 lines; the frame keeps
    // the length the full region gave it (1080 rows and 32), which holds them.
    EXPECT_EQ(rig.Control(Exposure), 10000);
    EXPECT_EQ(Pair(rig, 0x320E), 1112u);
    EXPECT_EQ(ExposureValue(rig), 16u * 85);
    EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), 10000.0, 111.6);
    // The next exposure replaces the line by its own.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000, 0), Success);
    EXPECT_EQ(Pair(rig, 0x320C), 1056u);
    // From 1 s on the exposure is counted in long lines: a later bandwidth or region keeps the
    // long line, so the sensor still exposes what was set.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1500000, 0), Success);
    const uint32_t frameLines = Pair(rig, 0x320E), exposure = ExposureValue(rig);
    struct After {
        const char *what;
        int32_t bandwidth, width, height, type;
    };
    for (const After &a : {After{"bandwidth 40", 40, 1920, 1080, RAW8}, After{"bandwidth 100", 100, 1920, 1080, RAW8},
                           After{"a small region", 100, 320, 240, RAW8}, After{"16 bits", 100, 320, 240, RAW16}}) {
        SCOPED_TRACE(a.what);
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, a.bandwidth, 0), Success);
        ASSERT_EQ(ORQSetROIFormat(rig.id, a.width, a.height, 1, a.type), Success);
        EXPECT_EQ(Pair(rig, 0x320C), 6912u);
        EXPECT_EQ(cam->iPkg, 2 * 6912);
        EXPECT_EQ(Pair(rig, 0x320E), frameLines);
        EXPECT_EQ(ExposureValue(rig), exposure);
        EXPECT_EQ(rig.Control(Exposure), 1500000);
    }
}

TEST(OwnFrameK15, GainCodesAndOffsetBands) {
    struct Case {
        int gain;
        uint8_t coarse, fine, digitalCoarse, digitalFine;
        int offset;
    };
    const Case cases[] = {
        {0, 0x03, 0x40, 0, 0x80, 200},     {100, 0x07, 0x65, 0, 0x80, 200}, {347, 0x3F, 0x7F, 0, 0x80, 200},
        {348, 0x3F, 0x7F, 0, 0x80, 200},   {349, 0x3F, 0x7F, 0, 0x80, 200}, {350, 0x3F, 0x7F, 0, 0x80, 200},
        {351, 0x3F, 0x7F, 0, 0x80, 400},   {355, 0x3F, 0x7F, 0, 0x84, 400}, {360, 0x3F, 0x7F, 0, 0x8C, 400}, {400, 0x3F, 0x7F, 0, 0xE0, 400},
        {405, 0x3F, 0x7F, 0, 0xF0, 600},   {450, 0x3F, 0x7F, 1, 0xC8, 600}, {500, 0x3F, 0x7F, 3, 0xB0, 900},
        {501, 0x3F, 0x7F, 3, 0xB4, 1200},  {600, 0x3F, 0x7F, 15, 0x8C, 1500},
    };
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gain);
        const k15::GainCodes g = k15::GainCodesOf(c.gain);
        EXPECT_EQ(g.coarse, c.coarse);
        EXPECT_EQ(g.fine, c.fine);
        EXPECT_EQ(g.digitalCoarse, c.digitalCoarse);
        EXPECT_EQ(g.digitalFine, c.digitalFine);
        rig.ClearTraces();
        ASSERT_EQ(ORQSetControlValue(rig.id, Gain, c.gain, 0), Success);
        EXPECT_EQ(rig.Control(Offset), c.offset);
        EXPECT_EQ(Pair(rig, 0x3907), static_cast<uint32_t>(c.offset));
        // The codes go out coarse, fine, digital coarse, digital fine.
        Writes codes;
        for (const Write &w : ByteWrites(rig))
            if (w.first >= 0x3E06 && w.first <= 0x3E09) codes.push_back(w);
        EXPECT_EQ(codes, (Writes{{0x3E08, c.coarse}, {0x3E09, c.fine}, {0x3E06, c.digitalCoarse}, {0x3E07, c.digitalFine}}));
    }
    // A later offset holds until the next gain change.
    ASSERT_EQ(ORQSetControlValue(rig.id, Offset, 37, 0), Success);
    EXPECT_EQ(Pair(rig, 0x3907), 37u);
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 400, 0), Success);
    EXPECT_EQ(rig.Control(Offset), 400);
}

TEST(OwnFrameK15, ExposureTimingAndLongMode) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    K15Camera *cam = rig.As<K15Camera>();
    ASSERT_NE(cam, nullptr);
    struct Case {
        uint64_t us;
        bool wide;
        uint32_t line, frameLines, exposure;
        bool longMode;
        const char *line_;
    };
    // Full frame. 100 us: 52.8 us lines, 1 line, no shutter. 10 ms: 189 lines less 4; 20 ms at
    // 16 bits: doubled lines, 189 of them. 1 s: long
    // lines (345.6 us) but normal mode. 1.5 s: 4340 lines, long mode. 20 s: clamped to 10 s.
    const Case cases[] = {
        {100, false, 1056, 1120, 0, false, "-----Already normal exp mode"},
        {10000, false, 1056, 1120, 16 * 185, false, "-----Already normal exp mode"},
        {20000, true, 2112, 1120, 16 * 185, false, "-----Already normal exp mode"},
        {1000000, false, 6912, 2893, 16 * 2889, false, "-----Already normal exp mode"},
        {1000001, false, 6912, 2893, 16 * 2889, true, "-----Enter long exp mode"},
        {1500000, true, 6912, 4340, 16 * 4336, true, "-----Normal long exp mode"},
        {20000000, false, 6912, 28935, 16 * 28931, true, "-----Normal long exp mode"},
        {500000, false, 1056, 9469, 16 * 9465, false, "-----Exit long exp mode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.us);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 1920, 1080, 1, c.wide ? RAW16 : RAW8), Success);
        LogCapture log;
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, static_cast<int32_t>(std::min<uint64_t>(c.us, INT32_MAX)), 0),
                  Success);
        EXPECT_EQ(Pair(rig, 0x320C), c.line);
        EXPECT_EQ(cam->iPkg, 2 * c.line);
        EXPECT_EQ(Pair(rig, 0x320E), c.frameLines);
        EXPECT_EQ(ExposureValue(rig), c.exposure);
        EXPECT_EQ(cam->bLongExpMode.load(), c.longMode);
        EXPECT_TRUE(log.Contains(c.line_));
    }
    EXPECT_EQ(rig.Control(Exposure), 500000);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 20000000, 0), Success);
    EXPECT_EQ(rig.Control(Exposure), 10000000);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// An exposure shorter than the frame takes its own lines, also between the region's frame time and
// the least frame length of 1120 lines. 320 x 240 at 16 bits: 105.6 us lines, the region's rows
// last 25.3 ms and 1120 lines 118.3 ms.
TEST(OwnFrameK15, ShortExposuresAtASmallRegionTakeTheirOwnLines) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW16), Success);
    constexpr double kLineUs = 105.6;
    struct Case {
        int32_t us;
        uint32_t frameLines, shutterLines;
    };
    for (const Case &c : {Case{10000, 1120, 90}, Case{50000, 1120, 469}, Case{100000, 1120, 942},
                          Case{118000, 1120, 1113}, Case{150000, 1420, 1416}, Case{200000, 1893, 1889}}) {
        SCOPED_TRACE(c.us);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, c.us, 0), Success);
        EXPECT_EQ(Pair(rig, 0x320C), 2112u);
        EXPECT_EQ(Pair(rig, 0x320E), c.frameLines);
        EXPECT_EQ(ExposureValue(rig), 16 * c.shutterLines);
        // The sensor exposes the shutter lines and 4 more: the exposure set, within a line.
        EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), c.us, kLineUs);
    }
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// A region change gives the frame the region's length: its rows and 32, or the lines the exposure
// takes in the line then set where they are more. The line the bandwidth then sets for the region
// keeps that length and the exposure; it raises the frame only where the exposure takes more of the
// new lines. Video then runs at that frame's rate, by the camera's own record of when its frames
// came due. Each case comes from the full frame at 8 bits with the exposure, then the bandwidth, set.
TEST(OwnFrameK15, ARegionChangeGivesTheFrameTheRegionsLength) {
    struct Case {
        const char *name;
        int32_t expUs, bandwidth;
        ORQImageType type;
        uint32_t line, frameLines, shutterLines;
    };
    const Case cases[] = {
        // 52.8 us lines: 272 lines of 240 rows (14.4 ms, 69.6 fps), 189 for the exposure.
        {"10 ms", 10000, 100, RAW8, 1056, 272, 185},
        {"20 ms, more lines than the rows", 20000, 100, RAW8, 1056, 378, 374},
        // The window is counted in 8-bit lines, then the line doubles: 94 lines of 105.6 us.
        {"10 ms at 16 bits", 10000, 100, RAW16, 2112, 272, 90},
        // At 40 percent the full width had 111.6 us lines, in which 30 ms are 268; the region's
        // line is 52.8 us again, in which they are 568.
        {"30 ms from a slower line", 30000, 40, RAW8, 1056, 568, 564},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OwnFrameRig rig(kClass);
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 1920, 1080, 1, RAW8), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, c.expUs, 0), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, BandWidth, c.bandwidth, 0), Success);
        ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, c.type), Success);
        const double lineUs = 2 * c.line * 0.025;
        EXPECT_EQ(Pair(rig, 0x320C), c.line);
        EXPECT_EQ(Pair(rig, 0x320E), c.frameLines);
        EXPECT_EQ(ExposureValue(rig), 16 * c.shutterLines);
        EXPECT_NEAR(rig.sim->ProgrammedExposureUs(), c.expUs, lineUs);
        EXPECT_EQ(rig.Control(Exposure), c.expUs);

        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        std::vector<uint8_t> img(320 * 240 * (c.type == RAW16 ? 2 : 1));
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        ORQStopVideoCapture(rig.id);
        // The shortest time between two frames coming due is the camera's frame period (a frame
        // the host read late only lengthens one).
        std::optional<std::chrono::steady_clock::time_point> last;
        double periodUs = 1e12;
        for (const sim::FrameTiming &t : rig.sim->FrameTimings()) {
            if (t.due < started) continue;
            if (last) periodUs = std::min(periodUs, std::chrono::duration<double, std::micro>(t.due - *last).count());
            last = t.due;
        }
        EXPECT_NEAR(periodUs, c.frameLines * lineUs, 0.02 * c.frameLines * lineUs);
        EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
    }
}

TEST(OwnFrameK15, ClockOverclockAndHighSpeed) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    K15Camera *cam = rig.As<K15Camera>();
    ASSERT_NE(cam, nullptr);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 1000, 0), Success);
    struct Case {
        bool highSpeed;
        int32_t percent, clock, stored;
    };
    for (const Case &c : {Case{false, 15, 46, 15}, Case{true, 15, 92, 15}, Case{false, 50, 52, 30}, Case{false, -4, 40, 0},
                          Case{true, 30, 104, 30}}) {
        SCOPED_TRACE(c.percent);
        ASSERT_TRUE(cam->SetHighSpeedMode(c.highSpeed));
        ASSERT_EQ(ORQSetControlValue(rig.id, OverCLK, c.percent, 0), Success);
        EXPECT_EQ(cam->iCMOSClk, c.clock);
        EXPECT_EQ(rig.Control(OverCLK), c.stored);
    }
    // From 100 ms on the clock stays as it is.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 100000, 0), Success);
    EXPECT_FALSE(cam->SetOverclock(5));
    EXPECT_EQ(cam->iCMOSClk, 104);
    EXPECT_EQ(cam->iOverclock, 30);
}

TEST(OwnFrameK15, TwelveBitSamplesAreUnpackedAndDitheredAtLowGain) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    K15Camera *cam = rig.As<K15Camera>();
    ASSERT_NE(cam, nullptr);
    cam->b16Bit = true;
    cam->readFormat.is16 = true;  // as a read of a 16-bit frame has it
    const auto unpack = [&](uint8_t b0, uint8_t b1, int gain, int samples) {
        cam->iGain = gain;
        std::vector<uint8_t> f;
        for (int i = 0; i < samples; ++i) f.insert(f.end(), {b0, b1});
        cam->PatchFrame(f.data(), static_cast<int64_t>(f.size()), 0);
        std::vector<uint16_t> v;
        for (size_t i = 0; i < f.size(); i += 2) v.push_back(static_cast<uint16_t>(f[i] | f[i + 1] << 8));
        return v;
    };
    // The high nibble of the second byte is ignored; the low nibble of the result is zero.
    for (uint16_t v : unpack(0xAB, 0xFC, 100, 64)) EXPECT_EQ(v, 0xABC0);
    // At gain 50 bit 0 of the 12-bit value (bit 4 of the result) is dithered, and only that bit.
    const std::vector<uint16_t> low = unpack(0xAB, 0x0C, 50, 256);
    EXPECT_TRUE(std::all_of(low.begin(), low.end(), [](uint16_t v) { return (v | 0x10) == 0xABD0; }));
    EXPECT_TRUE(std::any_of(low.begin(), low.end(), [](uint16_t v) { return v == 0xABC0; }));
    EXPECT_TRUE(std::any_of(low.begin(), low.end(), [](uint16_t v) { return v == 0xABD0; }));
    // Values of 31 and below are never flipped.
    for (uint16_t v : unpack(0x01, 0x0F, 50, 256)) EXPECT_EQ(v, 0x1F0);
    cam->b16Bit = false;
}

// A frame of the pattern, 8 and 16 bits and binned; markers replaced from the next row. The gamma
// table is for 8-bit frames only.
TEST(OwnFrameK15, VideoFramesFollowThePattern) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    struct Case {
        int w, h, bin, type, gamma;
    };
    for (const Case &c : {Case{640, 480, 1, RAW8, 50}, Case{320, 240, 1, RAW16, 80}, Case{160, 120, 2, RAW8, 50}}) {
        SCOPED_TRACE(std::to_string(c.w) + " type " + std::to_string(c.type) + " bin " + std::to_string(c.bin));
        ASSERT_EQ(ORQSetROIFormat(rig.id, c.w, c.h, c.bin, static_cast<ORQImageType>(c.type)), Success);
        const uint64_t fpgaRequests = rig.sim->Stats().requestsWithoutFpga;
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000, 0), Success);
        ASSERT_EQ(ORQSetControlValue(rig.id, Gamma, c.gamma, 0), Success);
        const size_t bpp = c.type == RAW16 ? 2 : 1;
        std::vector<uint8_t> img(static_cast<size_t>(c.w) * c.h * bpp);
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
        ORQStopVideoCapture(rig.id);
        // The sensor holds everything: a capture sends nothing to an FPGA.
        EXPECT_EQ(rig.sim->Stats().requestsWithoutFpga, fpgaRequests);
        const sim::FrameFormat f = rig.sim->CurrentFormat();
        bool found = false;
        for (uint32_t k = 0; k < 512 && !found; ++k) {
            bool all = true;
            // Skip the first and last pixels a marker word covers.
            for (size_t i = 4; i + 4 < img.size() / bpp && all; ++i) {
                const uint32_t row = static_cast<uint32_t>(i / static_cast<size_t>(c.w));
                const uint32_t col = static_cast<uint32_t>(i % static_cast<size_t>(c.w));
                if (c.bin == 1 && bpp == 2) {
                    const uint16_t want = sim::PatternValue16(static_cast<uint32_t>(f.originY) + row,
                                                              static_cast<uint32_t>(f.originX) + col, k) & 0xFFF0;
                    all = static_cast<uint16_t>(img[2 * i] | img[2 * i + 1] << 8) == want;
                } else if (c.bin == 1) {
                    all = img[i] == sim::PatternValue8(static_cast<uint32_t>(f.originY) + row,
                                                       static_cast<uint32_t>(f.originX) + col, k);
                } else {
                    uint32_t sum = 0;
                    for (uint32_t dy = 0; dy < 2; ++dy)
                        for (uint32_t dx = 0; dx < 2; ++dx)
                            sum += sim::PatternValue8(static_cast<uint32_t>(f.originY) + 2 * row + dy,
                                                      static_cast<uint32_t>(f.originX) + 2 * col + dx, k);
                    all = img[i] == std::min<uint32_t>(sum, 255);
                }
            }
            found = all;
        }
        EXPECT_TRUE(found);
        if (bpp == 2) {
            for (size_t i = 0; i < img.size(); i += 2) ASSERT_EQ(img[i] & 0x0F, 0) << i;
        }
        if (c.bin == 1) {
            EXPECT_EQ(std::memcmp(img.data(), img.data() + static_cast<size_t>(c.w) * bpp, 4), 0);
        }
    }
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST(OwnFrameK15, LongSnapSleepsItsSlicesAndKeepsTheTemperatureCached) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    K15Camera *cam = rig.As<K15Camera>();
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(rig.Raw8Region(640, 480, 1500000));
    ASSERT_TRUE(cam->bLongExpMode);
    LogCapture log;
    rig.ClearTraces();
    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    // While the snap runs the temperature comes from the cache, without a request.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 1500"); }, Deadline(10000)));
    int32_t t = 0, a = 0;
    ASSERT_EQ(ORQGetControlValue(rig.id, Temperature, &t, &a), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(10000)), EXP_SUCCESS);
    const uint32_t took = platform::GetTickCount32() - start;
    EXPECT_GE(took, 1400u);
    EXPECT_LT(took, Deadline(3000));  // short of a second exposure; sleeps stretch under load
    EXPECT_TRUE(log.Contains("GetTemp Old:"));
    EXPECT_TRUE(log.Contains("long WaitForXfer exptime :2000"));
    EXPECT_TRUE(log.Contains("Long exp:Get one Frame 1500"));
    EXPECT_TRUE(log.Contains("snap: EXP_SUCCESS"));
    EXPECT_FALSE(log.Contains("wpf long break"));
    // A 1.5 s exposure stays in long mode; the flag comes back once the snap is over.
    EXPECT_TRUE(cam->bLongExpMode);
    EXPECT_TRUE(cam->bTempRead);
    std::vector<uint8_t> img(640 * 480);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, img.data(), static_cast<int32_t>(img.size())), Success);
    size_t temperatureReads = 0;
    for (const auto &r : rig.sim->RequestLog()) temperatureReads += r.request == 0xB3;
    EXPECT_EQ(temperatureReads, 0u);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

// A new exposure below 1 s ends the long sleep; SetExp has left long mode with its own line, and
// the loop, after the frame of the cut exposure, says so as well, with the speed line of the new
// exposure.
TEST(OwnFrameK15, ExposureChangeEndsTheLongSleepAndLeavesLongMode) {
    struct Case {
        int32_t toUs;
        const char *speedLine;
    };
    for (const Case &c : {Case{200000, "exp > 100ms Set slowest speed"}, Case{50000, "exp < 100ms recover speed"}}) {
        SCOPED_TRACE(c.toUs);
        OwnFrameRig rig(kClass);
        ASSERT_TRUE(rig.opened);
        K15Camera *cam = rig.As<K15Camera>();
        ASSERT_NE(cam, nullptr);
        ASSERT_TRUE(rig.Raw8Region(320, 240, 4000000));
        LogCapture log;
        // Lines of the capture thread that carry a text.
        const auto loopLines = [&](const char *text) {
            size_t n = 0;
            for (const std::string &l : log.Lines())
                n += l.find("WorkingFunc") != std::string::npos && l.find(text) != std::string::npos;
            return n;
        };
        ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
        ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 4000"); }, Deadline(10000)));
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, c.toUs, 0), Success);
        EXPECT_TRUE(WaitUntil([&] { return log.Contains("wpf long break exp"); }, Deadline(10000)));
        // The exposure left long mode in SetExp; the next frames come through the normal read.
        std::vector<uint8_t> img(320 * 240);
        EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(10000)), Success);
        EXPECT_TRUE(WaitUntil([&] { return loopLines(c.speedLine) > 0; }, Deadline(10000)));
        ORQStopVideoCapture(rig.id);
        EXPECT_EQ(log.CountContaining("SetExp]: -----Exit long exp mode"), 1u);
        EXPECT_EQ(loopLines("-----Exit long exp mode"), 1u);
        EXPECT_EQ(loopLines(c.speedLine), 1u);
        EXPECT_FALSE(cam->bLongExpMode);
        EXPECT_EQ(rig.ExpStatus(), EXP_FAILED);
    }
}

TEST(OwnFrameK15, WrongTailIsDroppedAndThePipeRestarted) {
    OwnFrameRig rig(kClass);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1000));
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    rig.sim->InjectFrameFault(sim::FrameFault::WrongTail, 3);
    std::vector<uint8_t> img(320 * 240);
    EXPECT_TRUE(WaitUntil(
        [&] {
            ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), 50);
            return log.Contains("head:0xaa11 tail:0x");
        },
        Deadline(10000)));
    EXPECT_TRUE(WaitUntil([&] { return log.Contains("drop frames:"); }, Deadline(10000)));
    EXPECT_EQ(ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()), Deadline(5000)), Success);
    ORQStopVideoCapture(rig.id);
    EXPECT_TRUE(log.Contains("working thread exit!"));
}

}  // namespace
}  // namespace orq::ownframe::test
