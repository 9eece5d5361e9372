// The exposure-sync families as data: register tables, the formulas where families differ, the
// family table, the class rows, the class constructors and the factory rows, which the factory
// gets when the library loads.
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/models/sync/SyncCamera.h"
#include "sdk/models/sync/SyncSensorRegs.h"

namespace orq::sync {

// ==== Sensor register helpers shared by the families ==============================================
bool WritePair(CCameraBase &cam, uint16_t low, int64_t value) {
    cam.WriteSensorReg(low, static_cast<uint8_t>(value & 0xFF));
    return cam.WriteSensorReg(static_cast<uint16_t>(low + 1), static_cast<uint8_t>((value >> 8) & 0xFF));
}

bool HwBinActive(const CCameraBase &cam) {
    const int32_t bin = cam.iBin;
    return cam.bHardwareBin && (bin == 2 || bin == 3 || bin == 4);
}

int32_t Code4095(int32_t x) {
    return static_cast<int32_t>(std::floor(4095.0 - 4095.0 * std::pow(10.0, -static_cast<double>(x) / 200.0)));
}

void WriteBandedGain(CCameraBase &cam, int32_t g, std::span<const GainBand> bands) {
    int32_t a = g, n = 0;
    if (g >= 100 && g <= 460) {
        a = g - 100;
    } else if (g > 460) {
        n = (g - 460 + 59) / 60;
        a = g - 60 * n - 100;
    }
    const int32_t code = Code4095(a);
    for (const GainBand &b : bands) {
        if (g < b.from) continue;
        cam.WriteSensorReg(0x02D, b.r2D);
        cam.WriteSensorReg(0x04D, b.r4D);
        for (int i = 0; i < 5; ++i) cam.WriteSensorReg(static_cast<uint16_t>(0x3A2 + i), b.r3A[i]);
        break;
    }
    WritePair(cam, 0x02E, code);
    WritePair(cam, 0x030, code);
    cam.WriteSensorReg(0x03E, static_cast<uint8_t>((n * 16) & 0xFF));
}

bool Offset040(CCameraBase &cam, int32_t offset, bool hwBin) {
    const int64_t v = hwBin ? int64_t{offset} * 100 / 16 : int64_t{offset} * 10;
    WritePair(cam, 0x040, v);
    return WritePair(cam, 0x042, v);
}

namespace {

// ==== ORQK51 =====================================================================================
// Register values of the sensor maker's settings for this sensor.
// 54 entries; the 0xFFFF entry pauses 10 ms.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
// So are those of the other marked tables of this file: start-up and mode tables.
constexpr FilledIn kStartUpFilledIn{"sensor start-up table"};
constexpr FilledIn kModeTablesFilledIn{"sensor mode tables"};
constexpr RegInitEntry kK51Startup[] = {
    {0x01EE, 0x01}, {0x0000, 0x04}, {0xFFFF, 0x0A}, {0x0003, 0x10}, {0x0018, 0x01}, {0x011A, 0x36},
    {0x013A, 0x10}, {0x016D, 0xA8}, {0x01E6, 0xED}, {0x020C, 0x6E}, {0x021E, 0xCE}, {0x029B, 0x39},
    {0x029F, 0x96}, {0x02B4, 0xA5}, {0x02CC, 0xF7}, {0x02F2, 0x7D}, {0x0305, 0x4B}, {0x038F, 0xA8},
    {0x039E, 0x2C}, {0x040D, 0x8E}, {0x0418, 0xCE}, {0x0478, 0xF2}, {0x0481, 0xF0}, {0x0497, 0x0F},
    {0x049A, 0x3C}, {0x04B8, 0xE2}, {0x04D2, 0xB1}, {0x04E0, 0xB7}, {0x0517, 0xF4}, {0x0519, 0x9D},
    {0x0526, 0x05}, {0x0540, 0x0E}, {0x0564, 0x08}, {0x0566, 0x5B}, {0x056B, 0xD1}, {0x0575, 0xE0},
    {0x05AE, 0x8E}, {0x05D9, 0x02}, {0x05ED, 0xBC}, {0x066B, 0x27}, {0x0677, 0xD4}, {0x0693, 0x3A},
    {0x06D3, 0xF4}, {0x06DA, 0xB8}, {0x06E6, 0x50}, {0x0776, 0x85}, {0x0791, 0x82}, {0x0797, 0x59},
    {0x07DB, 0xA2}, {0x07F0, 0xED}, {0x07CC, 0x0A}, {0x0113, 0x00}, {0x0120, 0xBC}, {0x0121, 0x01},
};

// Normal readout. 53 entries.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kK51Normal[] = {
    {0x0001, 0x00}, {0x0002, 0x80}, {0x002A, 0x0A}, {0x0203, 0x26}, {0x0206, 0x17}, {0x0215, 0x3C},
    {0x0243, 0x97}, {0x0264, 0x27}, {0x026E, 0x63}, {0x0294, 0x4A}, {0x02A2, 0x21}, {0x02DB, 0x66},
    {0x0313, 0xE1}, {0x0321, 0xB6}, {0x033C, 0x72}, {0x0347, 0xF8}, {0x037C, 0x76}, {0x03A5, 0x2B},
    {0x03EE, 0x22}, {0x0430, 0xF6}, {0x0431, 0x6A}, {0x0450, 0x56}, {0x04C9, 0xC4}, {0x053E, 0x62},
    {0x0546, 0x72}, {0x0557, 0x39}, {0x057B, 0x52}, {0x059D, 0x2E}, {0x05AB, 0xF1}, {0x05D1, 0xF1},
    {0x05DF, 0x08}, {0x05E2, 0x04}, {0x05E8, 0x61}, {0x0607, 0x08}, {0x062F, 0xA9}, {0x063B, 0x99},
    {0x063D, 0x98}, {0x0646, 0x2A}, {0x064E, 0x52}, {0x068A, 0x9B}, {0x06A6, 0x30}, {0x06B8, 0x44},
    {0x06CB, 0x04}, {0x06E9, 0x5F}, {0x06EB, 0x1E}, {0x0716, 0xF2}, {0x0725, 0xA6}, {0x0756, 0x2A},
    {0x07CB, 0x30}, {0x07D1, 0xC4}, {0x07D3, 0x93}, {0x07D7, 0x10}, {0x07E7, 0xD2},
};

// The high-speed and the binned readouts: one register set that differs only in the readout mode
// (0x0001) and in 0x002A. 53 entries each.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr std::array<RegInitEntry, 53> K51FastModeTable(uint16_t readoutMode, uint16_t reg2A) {
    std::array<RegInitEntry, 53> table{{
        {0x0001, 0x00}, {0x0002, 0x54}, {0x002A, 0x0A}, {0x0203, 0x26}, {0x0206, 0x17}, {0x0215, 0x3C},
        {0x0243, 0xA7}, {0x0264, 0x1F}, {0x026E, 0xE3}, {0x0294, 0x54}, {0x02A2, 0x16}, {0x02DB, 0x09},
        {0x0313, 0x9B}, {0x0321, 0xF9}, {0x033C, 0xA7}, {0x0347, 0x1E}, {0x037C, 0x14}, {0x03A5, 0xDF},
        {0x03EE, 0xA9}, {0x0430, 0x61}, {0x0431, 0xA5}, {0x0450, 0xF6}, {0x04C9, 0x34}, {0x053E, 0xD4},
        {0x0546, 0xF9}, {0x0557, 0x17}, {0x057B, 0x95}, {0x059D, 0x1A}, {0x05AB, 0x67}, {0x05D1, 0x0D},
        {0x05DF, 0xE8}, {0x05E2, 0xCD}, {0x05E8, 0x56}, {0x0607, 0x5A}, {0x062F, 0xFF}, {0x063B, 0xF7},
        {0x063D, 0x2C}, {0x0646, 0xDC}, {0x064E, 0x99}, {0x068A, 0x3E}, {0x06A6, 0x0D}, {0x06B8, 0x5A},
        {0x06CB, 0xCC}, {0x06E9, 0x9D}, {0x06EB, 0xE6}, {0x0716, 0x75}, {0x0725, 0xA9}, {0x0756, 0x9C},
        {0x07CB, 0xEC}, {0x07D1, 0x1D}, {0x07D3, 0x1E}, {0x07D7, 0x75}, {0x07E7, 0x33},
    }};
    table[0].value = readoutMode;  // 0x0001
    table[2].value = reg2A;        // 0x002A
    return table;
}
constexpr auto kK51HighSpeed = K51FastModeTable(0x00, 0x0A);
// The sensor bins 2 x 2 (hardware bin 2, and 4 with 2 x 2 more in software).
constexpr auto kK51Bin24 = K51FastModeTable(0x05, 0x04);
// The sensor bins 3 x 3.
constexpr auto kK51Bin3 = K51FastModeTable(0x07, 0x04);

// InitCamera's own writes after the start-up table.
constexpr RegInitEntry kK51AfterStartup[] = {{0x0003, 0x10}, {0x0007, 0x01}, {0x00A7, 0x01},
                                             {0x01D8, 0x04}, {0x0048, 0x0F}, {0x0051, 0x08}};

// Gain -25..700: below 0 the sensor's low range (0x67F = 0x11); from 100 the high conversion gain
// (0x2F); above 460 digital 6 dB steps (0x40, in sixteenths).
void K51WriteGain(CCameraBase &cam, int32_t g) {
    cam.WriteSensorReg(0x67F, 0);
    int32_t x, c = 0, d = 0;
    if (g < 0) {
        cam.WriteSensorReg(0x67F, 0x11);
        x = g + 25;
    } else if (g < 100) {
        x = g;
    } else if (g <= 460) {
        x = g - 100;
        c = 1;
    } else {
        d = (g - 460 + 59) / 60;
        x = g - 60 * d - 100;
        c = 1;
    }
    const int32_t a = Code4095(x);
    WritePair(cam, 0x30, a);
    WritePair(cam, 0x32, a);
    cam.WriteSensorReg(0x2F, static_cast<uint8_t>(c));
    cam.WriteSensorReg(0x40, static_cast<uint8_t>(d * 16));
}

// Offset in tenths of the sensor's black-level unit; the binned readout sums the pixels it bins
// and takes the level in sixteenths.
bool K51WriteOffset(CCameraBase &cam, int32_t offset, bool hwBin) {
    int64_t v = int64_t{offset} * 10;
    if (hwBin) v = TruncSat(static_cast<float>(TruncSat(static_cast<float>(v) * 10.0f)) * 0.0625f);
    WritePair(cam, 0x42, v);
    return WritePair(cam, 0x44, v);
}

// The sensor places its start X in 16-column steps.
void K51AlignStart(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &y) {
    const int32_t hw = st.HwBinReadout(cam.iBin, cam.bHardwareBin);
    x = hw == kHwBin3 ? Bin3GridStart(x, 16) : x & ~15;
    y = hw == kHwBin24 ? y & ~3 : hw == kHwBin3 ? y / 6 * 6 : y & ~1;
}

// In the 3 x 3 binned readout the sensor reads from its first column and the FPGA crops start X / 3
// binned columns, so the frame starts at 3 x (start X / 3). That origin is the start kept, so the
// dark frame and the hot-pixel map lie on the frame's pixels (a start of 64 is a frame from
// column 63); the crop it gives is the one the start asked for.
void HwBin3Origin(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &) {
    if (st.HwBinReadout(cam.iBin, cam.bHardwareBin) == kHwBin3) x = x / 3 * 3;
}

void K51WriteStart(CCameraBase &cam, const SyncState &st) {
    const int32_t hw = st.HwBinReadout(cam.iBin, cam.bHardwareBin);
    const int32_t x = cam.iStartX, y = cam.iStartY;
    const int32_t rowMargin = hw == kHwBin3 ? 27 : 25;
    cam.SetFPGAYOffset(static_cast<uint32_t>(st.yOffset.load()));
    if (hw >= 0) {
        // The sensor bins 2 x 2 at bin 4 too (then 2 x 2 in software): its columns are then
        // two pixels wide, not four.
        const int32_t sensorBin = hw == kHwBin3 ? 3 : 2;
        cam.SetFPGAXOffset(static_cast<uint32_t>(x / sensorBin + st.xOffset.load()));
        cam.WriteSensorReg(0xA7, 0);
    } else {
        cam.SetFPGAXOffset(static_cast<uint32_t>(st.xOffset.load()));
        cam.WriteSensorReg(0xA7, 1);
    }
    cam.WriteSensorReg(0x07, 1);
    WritePair(cam, 0xA8, x / 16);
    WritePair(cam, 0x08, int64_t{y} + rowMargin);
}

void K51WriteWindow(CCameraBase &cam, const SyncState &, int64_t w, int64_t h, uint32_t frameWords) {
    cam.WriteSensorReg(0x07, 1);
    cam.SetFPGAFrameSize(frameWords);
    const bool hw = HwBinActive(cam);
    cam.WriteSensorReg(0x1D8, hw ? 0 : 4);
    WritePair(cam, 0x0A, h + (hw ? 2 : 0));
    WritePair(cam, 0x1DD, 4 * (w / 4) + 24);
}

constexpr int8_t kNone = 127;

constexpr SyncFamily kK51{
    .name = "ORQK51",
    .iMaxWidth = 6248, .iMaxHeight = 4176, .dPixelSize = 3.76, .iADCBits = 16,
    .iGainDefault = 200, .iGainMin = -25, .iGainMax = 700,
    .iOffsetDefault = 1, .iOffsetMax = 240,
    .iLowGain = -25, .iOffsetLowGain = 10, .iUnityGain = 100, .iOffsetUnityGain = 10,
    .iHighGain = 300, .iOffsetHighGain = 50, .iAutoGainMax = 337,
    .iWBRDefault = 52, .iWBBDefault = 95, .fElecPerADU = 0.768f,
    .bHighSpeed = true, .bAntiDew = true, .iCoolerDA = 40,
    .startup = kK51Startup, .afterStartup = kK51AfterStartup,
    .readout = {
        {.xOffset = 24, .yOffset = 45, .extraLines = 48, .minLine = {1350, 693, 779}, .table = kK51Normal},
        {.xOffset = 24, .yOffset = 45, .extraLines = 48, .minLine = {370, 188, 304}, .table = kK51HighSpeed},
        {.xOffset = 18, .yOffset = 25, .extraLines = 28, .minLine = {490, 255, 281}, .table = kK51Bin24},
        {.xOffset = 11, .yOffset = 23, .extraLines = 24, .minLine = {250, 130, 141}, .table = kK51Bin3},
    },
    .standbyReg = 0x1EE,
    .hwBinOffsets = {{kNone, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone}, {-8, 0, -8, 0}, {0, -2, -3, -5},
                     {kNone, kNone, kNone, kNone}},
    .iUsb3Rate = 395000, .iLongExpTailUs = 5000, .ssh1Reg = 0x18,
    .stretchAdd = 1, .stretchSsh1 = 1, .ssh1Margin = 1,
    .bSnapStandbyWindow = true, .bTrigger = false, .bLineTiming = false, .bGpsLines = false,
    .formulas = {.writeGain = &K51WriteGain, .writeOffset = &K51WriteOffset, .alignStart = &K51AlignStart,
                 .writeStart = &K51WriteStart, .writeWindow = &K51WriteWindow, .fitStart = &HwBin3Origin},
    .bCtrlBitUnread = true, .bTypeLine = true,
    .filledIn = {&kStartUpFilledIn, &kModeTablesFilledIn},
};

// ==== ORQK53 =====================================================================================
// 36 entries; the 0xFFFF entry pauses 10 ms.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kK53Init[] = {
    {0x019E, 0x01}, {0x0000, 0x04}, {0xFFFF, 0x0A}, {0x0046, 0x03}, {0x004F, 0x08}, {0x0141, 0x30},
    {0x0160, 0xB8}, {0x0170, 0xAA}, {0x01B9, 0xD3}, {0x0203, 0x46}, {0x0226, 0x28}, {0x025A, 0xB0},
    {0x0295, 0x75}, {0x02D5, 0xE1}, {0x02D9, 0xB0}, {0x02FA, 0x4F}, {0x0316, 0x1C}, {0x033A, 0x4E},
    {0x03CF, 0xA2}, {0x0418, 0xE0}, {0x0494, 0xF5}, {0x04A6, 0xF7}, {0x0517, 0xCE}, {0x05BC, 0x74},
    {0x05EF, 0x6E}, {0x06BE, 0xB8}, {0x06D3, 0x0F}, {0x06DE, 0xE8}, {0x06F9, 0x43}, {0x0712, 0x1A},
    {0x072E, 0xF4}, {0x0790, 0x1A}, {0x07DD, 0x12}, {0x0113, 0x00}, {0x0120, 0xBC}, {0x0121, 0x01},
};

// Normal readout, 76 entries.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kK53Normal[] = {
    {0x0001, 0x00}, {0x0217, 0xB8}, {0x0272, 0x85}, {0x0287, 0x61}, {0x029E, 0x83}, {0x02A6, 0xF2},
    {0x02C5, 0xAB}, {0x0302, 0x50}, {0x0312, 0x5C}, {0x0321, 0xB1}, {0x0363, 0x2D}, {0x036F, 0x1F},
    {0x0371, 0xC1}, {0x037C, 0xDC}, {0x0387, 0x0A}, {0x0397, 0xDC}, {0x039A, 0xEC}, {0x03BC, 0xF5},
    {0x03C6, 0x4A}, {0x03D4, 0xCC}, {0x03E0, 0x6F}, {0x03E1, 0xBC}, {0x03E6, 0x1B}, {0x03F6, 0x7E},
    {0x040E, 0x86}, {0x043D, 0xD4}, {0x045F, 0x0C}, {0x046A, 0xA4}, {0x047D, 0x0B}, {0x0493, 0xAC},
    {0x049F, 0x86}, {0x04A2, 0x29}, {0x04A8, 0xC2}, {0x04CF, 0x18}, {0x04EC, 0x12}, {0x0501, 0x10},
    {0x0505, 0xC8}, {0x0513, 0x10}, {0x051E, 0xF3}, {0x052B, 0x42}, {0x0532, 0xBA}, {0x0549, 0x35},
    {0x0555, 0xCE}, {0x0563, 0xD2}, {0x0568, 0x02}, {0x0583, 0x1A}, {0x05AF, 0xD1}, {0x05C1, 0xD4},
    {0x05CB, 0x6E}, {0x05D7, 0x1D}, {0x05E1, 0xCF}, {0x05E4, 0x81}, {0x062F, 0x94}, {0x0648, 0x63},
    {0x064D, 0x45}, {0x0662, 0xC3}, {0x067D, 0x9D}, {0x0682, 0x6A}, {0x06C8, 0xF3}, {0x06FD, 0x3D},
    {0x070C, 0xF6}, {0x0720, 0x77}, {0x0736, 0xD0}, {0x0738, 0x15}, {0x0742, 0xC0}, {0x07C9, 0x96},
    {0x07EB, 0x40}, {0x07F9, 0x6B}, {0x0815, 0xCF}, {0x0824, 0x9B}, {0x083A, 0xE8}, {0x0888, 0xB7},
    {0x0890, 0x7D}, {0x08B1, 0xE7}, {0x08EC, 0xDA}, {0x08FD, 0x42},
};

// High-speed readout, 77 entries.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kK53HighSpeed[] = {
    {0x0001, 0x80}, {0x0217, 0x7C}, {0x0272, 0xF3}, {0x0287, 0x5A}, {0x029E, 0x34}, {0x02A6, 0xBD},
    {0x02C5, 0xF8}, {0x0302, 0x71}, {0x0312, 0x43}, {0x0321, 0x58}, {0x0363, 0x8F}, {0x036F, 0xA5},
    {0x0371, 0x27}, {0x037C, 0xAD}, {0x0387, 0x53}, {0x0397, 0x2B}, {0x039A, 0x90}, {0x03BC, 0xCE},
    {0x03C6, 0xCD}, {0x03D4, 0x23}, {0x03E0, 0x30}, {0x03E1, 0x1F}, {0x03E6, 0x36}, {0x03F6, 0xB9},
    {0x040E, 0x0A}, {0x043D, 0xBA}, {0x045F, 0xD9}, {0x046A, 0x9F}, {0x047D, 0xCA}, {0x0493, 0x42},
    {0x049F, 0x67}, {0x04A2, 0x3F}, {0x04A8, 0x24}, {0x04CF, 0xEE}, {0x04EC, 0xC5}, {0x0501, 0x8E},
    {0x0505, 0x58}, {0x0513, 0xB6}, {0x051E, 0x9B}, {0x052B, 0x59}, {0x0532, 0x06}, {0x0549, 0x42},
    {0x0555, 0x34}, {0x0563, 0x22}, {0x0568, 0xA8}, {0x0583, 0x99}, {0x05AF, 0x8D}, {0x05C1, 0x15},
    {0x05CB, 0x0A}, {0x05D7, 0x46}, {0x05E1, 0x82}, {0x05E4, 0x82}, {0x062F, 0x4E}, {0x0648, 0xCA},
    {0x064D, 0xF5}, {0x0662, 0xE3}, {0x067D, 0xCD}, {0x0682, 0xE2}, {0x06C8, 0xC8}, {0x06FD, 0x3C},
    {0x070C, 0xBE}, {0x0720, 0x12}, {0x0736, 0x2D}, {0x0738, 0x78}, {0x0742, 0x62}, {0x07C9, 0xF6},
    {0x07EB, 0xA6}, {0x07F9, 0x54}, {0x0815, 0x26}, {0x0824, 0xB4}, {0x083A, 0xB7}, {0x0888, 0x4A},
    {0x0890, 0xFD}, {0x08B1, 0x59}, {0x08EC, 0xE8}, {0x08FD, 0xA9}, {0x0A96, 0x01},
};

// The sensor bins 2 x 2, 77 entries.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kK53Bin24[] = {
    {0x0001, 0x85}, {0x0217, 0xCF}, {0x0272, 0x19}, {0x0287, 0xB7}, {0x029E, 0xF8}, {0x02A6, 0xDD},
    {0x02C5, 0x69}, {0x0302, 0xB7}, {0x0312, 0x78}, {0x0321, 0x53}, {0x0363, 0x13}, {0x036F, 0x2C},
    {0x0371, 0xC1}, {0x037C, 0x34}, {0x0387, 0xBC}, {0x0397, 0x5D}, {0x039A, 0x6F}, {0x03BC, 0x46},
    {0x03C6, 0xAB}, {0x03D4, 0x36}, {0x03E0, 0x43}, {0x03E1, 0xAA}, {0x03E6, 0x17}, {0x03F6, 0xAC},
    {0x040E, 0xBE}, {0x043D, 0x3E}, {0x045F, 0x71}, {0x046A, 0xA6}, {0x047D, 0xA6}, {0x0493, 0x03},
    {0x049F, 0x97}, {0x04A2, 0x3A}, {0x04A8, 0x00}, {0x04CF, 0x40}, {0x04EC, 0xBE}, {0x0501, 0xE8},
    {0x0505, 0xBC}, {0x0513, 0x83}, {0x051E, 0x52}, {0x052B, 0xBB}, {0x0532, 0xFB}, {0x0549, 0x8B},
    {0x0555, 0xA1}, {0x0563, 0x1B}, {0x0568, 0x46}, {0x0583, 0x85}, {0x05AF, 0xE7}, {0x05C1, 0x0F},
    {0x05CB, 0x56}, {0x05D7, 0xAE}, {0x05E1, 0x4E}, {0x05E4, 0x33}, {0x062F, 0x5A}, {0x0648, 0x56},
    {0x064D, 0x99}, {0x0662, 0x4B}, {0x067D, 0x1A}, {0x0682, 0xD0}, {0x06C8, 0xD0}, {0x06FD, 0x1E},
    {0x070C, 0x77}, {0x0720, 0xF4}, {0x0736, 0x36}, {0x0738, 0x44}, {0x0742, 0x3B}, {0x07C9, 0xC5},
    {0x07EB, 0xE5}, {0x07F9, 0xE1}, {0x0815, 0x77}, {0x0824, 0x1B}, {0x083A, 0xB0}, {0x0888, 0xC5},
    {0x0890, 0x36}, {0x08B1, 0xBC}, {0x08EC, 0x46}, {0x08FD, 0x53}, {0x0A96, 0x01},
};

// The sensor bins 3 x 3, 77 entries.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kK53Bin3[] = {
    {0x0001, 0x89}, {0x0217, 0x5C}, {0x0272, 0xF1}, {0x0287, 0xB4}, {0x029E, 0x9D}, {0x02A6, 0xFE},
    {0x02C5, 0xC8}, {0x0302, 0x9F}, {0x0312, 0xDC}, {0x0321, 0xAF}, {0x0363, 0xCA}, {0x036F, 0x2B},
    {0x0371, 0xF0}, {0x037C, 0xA6}, {0x0387, 0x68}, {0x0397, 0xA2}, {0x039A, 0x11}, {0x03BC, 0xDE},
    {0x03C6, 0xC3}, {0x03D4, 0xD7}, {0x03E0, 0x81}, {0x03E1, 0x41}, {0x03E6, 0x9B}, {0x03F6, 0x52},
    {0x040E, 0x37}, {0x043D, 0xFD}, {0x045F, 0x76}, {0x046A, 0xF0}, {0x047D, 0x2D}, {0x0493, 0xA7},
    {0x049F, 0x0B}, {0x04A2, 0x9B}, {0x04A8, 0xEF}, {0x04CF, 0x30}, {0x04EC, 0xE7}, {0x0501, 0x53},
    {0x0505, 0x5E}, {0x0513, 0x72}, {0x051E, 0xD0}, {0x052B, 0xF4}, {0x0532, 0x4C}, {0x0549, 0x3C},
    {0x0555, 0x84}, {0x0563, 0x36}, {0x0568, 0x06}, {0x0583, 0xB1}, {0x05AF, 0x19}, {0x05C1, 0x41},
    {0x05CB, 0x44}, {0x05D7, 0x30}, {0x05E1, 0x85}, {0x05E4, 0x62}, {0x062F, 0x3E}, {0x0648, 0x53},
    {0x064D, 0xCD}, {0x0662, 0x77}, {0x067D, 0xAC}, {0x0682, 0x82}, {0x06C8, 0x3E}, {0x06FD, 0x60},
    {0x070C, 0x65}, {0x0720, 0x76}, {0x0736, 0xD7}, {0x0738, 0x1C}, {0x0742, 0x35}, {0x07C9, 0xB7},
    {0x07EB, 0x06}, {0x07F9, 0xFB}, {0x0815, 0x86}, {0x0824, 0xCE}, {0x083A, 0x3C}, {0x0888, 0x53},
    {0x0890, 0x63}, {0x08B1, 0xAB}, {0x08EC, 0xA9}, {0x08FD, 0xE3}, {0x0A96, 0x01},
};

// InitCamera's own writes after the start-up table.
constexpr RegInitEntry kK53AfterInit[] = {{0x0002, 0x10}, {0x0005, 0x01}, {0x00A5, 0x01},
                                          {0x0187, 0x04}, {0x0046, 0x0F}, {0x004F, 0x08}};

constexpr GainBand kK53GainBands[] = {
    {280, 5, 0x0C, {7, 0x11, 0x23, 0x2D, 0x2D}},
    {160, 5, 0x0A, {7, 0x11, 0x11, 0x11, 0x11}},
    {100, 1, 0x08, {7, 0x11, 0x11, 0x11, 0x11}},
    {60, 4, 0x0A, {7, 0x11, 0x11, 0x11, 0x11}},
    {0, 0, 0x08, {7, 0x11, 0x11, 0x11, 0x11}},
};

// Gain 0..700; the bands also retune the column amplifiers.
void K53WriteGain(CCameraBase &cam, int32_t g) { WriteBandedGain(cam, g, kK53GainBands); }

// As on ORQK51: at hardware bin 3 the sensor's crop is off (0x0A5 = 0) and the FPGA crops start
// X / 3 binned columns; the start kept is the frame's origin (HwBin3Origin).
void K53AlignStart(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &y) {
    K51AlignStart(cam, st, x, y);
}

// The 2 x 2 readout crops on the sensor, from a multiple of 16 columns (K53WriteStart): a start
// pulled back from the sensor's end moves down onto that grid too. At bin 3, as on ORQK51.
void K53FitStart(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &y) {
    if (st.HwBinReadout(cam.iBin, cam.bHardwareBin) == kHwBin24) x = x & ~15;
    HwBin3Origin(cam, st, x, y);
}

// Only the 3 x 3 bin leaves the crop to the FPGA; the 2 x 2 readout still crops on the sensor.
void K53WriteStart(CCameraBase &cam, const SyncState &st) {
    const int32_t hw = st.HwBinReadout(cam.iBin, cam.bHardwareBin);
    const int32_t x = cam.iStartX, y = cam.iStartY;
    cam.SetFPGAYOffset(static_cast<uint32_t>(st.yOffset.load()));
    if (hw == kHwBin3) {
        cam.SetFPGAXOffset(static_cast<uint32_t>(x / 3 + st.xOffset.load()));
        cam.WriteSensorReg(0x0A5, 0);
    } else {
        cam.SetFPGAXOffset(static_cast<uint32_t>(st.xOffset.load()));
        cam.WriteSensorReg(0x0A5, 1);
    }
    cam.WriteSensorReg(0x005, 1);
    WritePair(cam, 0x0A6, x / 16);
    WritePair(cam, 0x006, int64_t{y} + (hw == kHwBin3 ? 27 : 25));
}

void K53WriteWindow(CCameraBase &cam, const SyncState &st, int64_t w, int64_t h, uint32_t frameWords) {
    cam.WriteSensorReg(0x005, 1);
    cam.SetFPGAFrameSize(frameWords);
    const bool bin3 = st.HwBinReadout(cam.iBin, cam.bHardwareBin) == kHwBin3;
    cam.WriteSensorReg(0x187, bin3 ? 0 : 4);
    WritePair(cam, 0x008, h + (bin3 ? 2 : 0));
    WritePair(cam, 0x18C, w + 24);
}

constexpr SyncFamily kK53{
    .name = "ORQK53",
    .iMaxWidth = 9576, .iMaxHeight = 6388, .dPixelSize = 3.76, .iADCBits = 16,
    .iGainDefault = 200, .iGainMin = 0, .iGainMax = 700,
    .iOffsetDefault = 1, .iOffsetMax = 200,
    .iLowGain = 0, .iOffsetLowGain = 10, .iUnityGain = 100, .iOffsetUnityGain = 10,
    .iHighGain = 300, .iOffsetHighGain = 50, .iAutoGainMax = 350,
    .iWBRDefault = 52, .iWBBDefault = 95, .fElecPerADU = 0.78f,
    .bHighSpeed = true, .bAntiDew = true, .iCoolerDA = 40,
    .startup = kK53Init, .afterStartup = kK53AfterInit,
    .readout = {
        {.xOffset = 24, .yOffset = 49, .extraLines = 52, .minLine = {1515, 780, 1515}, .table = kK53Normal},
        {.xOffset = 24, .yOffset = 49, .extraLines = 52, .minLine = {630, 260, 630}, .table = kK53HighSpeed},
        {.xOffset = 16, .yOffset = 29, .extraLines = 32, .minLine = {625, 330, 625}, .table = kK53Bin24},
        {.xOffset = 16, .yOffset = 27, .extraLines = 30, .minLine = {330, 165, 330}, .table = kK53Bin3},
    },
    .standbyReg = 0x19E,
    .hwBinOffsets = {{kNone, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone}, {-8, 0, -8, 0},
                     {kNone, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone}},
    .iUsb3Rate = 390000, .iLongExpTailUs = 10000, .ssh1Reg = 0x016,
    .stretchAdd = 20, .stretchSsh1 = 20, .ssh1Margin = 3,
    .bSnapStandbyWindow = false, .bTrigger = true, .bLineTiming = true, .bGpsLines = true,
    .formulas = {.writeGain = &K53WriteGain, .writeOffset = &Offset040, .alignStart = &K53AlignStart,
                 .writeStart = &K53WriteStart, .writeWindow = &K53WriteWindow, .fitStart = &K53FitStart},
    .filledIn = {&kStartUpFilledIn, &kModeTablesFilledIn},
};

// ==== The class rows, in product-table order =====================================================
constexpr SyncModel kModels[] = {
    {.className = "CCameraK27MM_Pro", .modelName = "QVX ORQK27MM Pro", .shortName = "ORQK27MM Pro",
     .family = &kK27Family, .bCooled = true, .bColour = false, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK32MM_Pro", .modelName = "QVX ORQK32MM Pro", .shortName = "ORQK32MM Pro",
     .family = &kK32Family, .bCooled = true, .bColour = false, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK38MC", .modelName = "QVX ORQK38MC", .shortName = "ORQK38MC", .family = &kK38Family,
     .bCooled = false, .bColour = true, .bGuidePort = true, .lines = kLinesPro},
    {.className = "CCameraK38MC_Pro", .modelName = "QVX ORQK38MC Pro", .shortName = "ORQK38MC Pro",
     .family = &kK38Family, .bCooled = true, .bColour = true, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK38MM", .modelName = "QVX ORQK38MM", .shortName = "ORQK38MM", .family = &kK38Family,
     .bCooled = false, .bColour = false, .bGuidePort = true, .lines = kLinesPro},
    {.className = "CCameraK38MM_Pro", .modelName = "QVX ORQK38MM Pro", .shortName = "ORQK38MM Pro",
     .family = &kK38Family, .bCooled = true, .bColour = false, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK50MC_Pro", .modelName = "QVX ORQK50MC Pro", .shortName = "ORQK50MC Pro",
     .family = &kK50Family, .bCooled = true, .bColour = true, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK51MC_Duo", .modelName = "QVX ORQK51MC Duo", .shortName = "ORQK51MC Duo", .family = &kK51,
     .bCooled = true, .bColour = true, .bGuidePort = false, .lines = kLinesDuo},
    {.className = "CCameraK51MC_Pro", .modelName = "QVX ORQK51MC Pro", .shortName = "ORQK51MC Pro", .family = &kK51,
     .bCooled = true, .bColour = true, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK51MM_Duo", .modelName = "QVX ORQK51MM Duo", .shortName = "ORQK51MM Duo", .family = &kK51,
     .bCooled = true, .bColour = false, .bGuidePort = false, .lines = kLinesDuo},
    {.className = "CCameraK51MM_Pro", .modelName = "QVX ORQK51MM Pro", .shortName = "ORQK51MM Pro", .family = &kK51,
     .bCooled = true, .bColour = false, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK53MC_Pro", .modelName = "QVX ORQK53MC Pro", .shortName = "ORQK53MC Pro", .family = &kK53,
     .bCooled = true, .bColour = true, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK53MM_Pro", .modelName = "QVX ORQK53MM Pro", .shortName = "ORQK53MM Pro", .family = &kK53,
     .bCooled = true, .bColour = false, .bGuidePort = false, .lines = kLinesPro},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const SyncModel &RowOf(std::string_view className) {
    for (const SyncModel &m : kModels)
        if (className == m.className) return m;
    throw "no such exposure-sync camera class";
}

}  // namespace

std::span<const SyncModel> Models() { return kModels; }

namespace {

// The classes in row order; the model factory gets them while the library loads.
const api::FamilyRegistration &Registration() {
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK27MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK32MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK38MC),
        ORQ_FAMILY_CLASS(CCameraK38MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK38MM),
        ORQ_FAMILY_CLASS(CCameraK38MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK50MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK51MC_Duo),
        ORQ_FAMILY_CLASS(CCameraK51MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK51MM_Duo),
        ORQ_FAMILY_CLASS(CCameraK51MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK53MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK53MM_Pro),
    };
    return r;
}
const api::FamilyRegistration &kRegistration = Registration();

}  // namespace

std::span<const api::FactoryRow> FactoryRows() { return Registration().Rows(); }

}  // namespace orq::sync

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_SYNC_CTOR(Name) \
    Name::Name() : SyncCamera(orq::sync::RowOf(#Name)) {}

ORQ_SYNC_CTOR(CCameraK27MM_Pro)
ORQ_SYNC_CTOR(CCameraK32MM_Pro)
ORQ_SYNC_CTOR(CCameraK38MC)
ORQ_SYNC_CTOR(CCameraK38MC_Pro)
ORQ_SYNC_CTOR(CCameraK38MM)
ORQ_SYNC_CTOR(CCameraK38MM_Pro)
ORQ_SYNC_CTOR(CCameraK50MC_Pro)
ORQ_SYNC_CTOR(CCameraK51MC_Duo)
ORQ_SYNC_CTOR(CCameraK51MC_Pro)
ORQ_SYNC_CTOR(CCameraK51MM_Duo)
ORQ_SYNC_CTOR(CCameraK51MM_Pro)
ORQ_SYNC_CTOR(CCameraK53MC_Pro)
ORQ_SYNC_CTOR(CCameraK53MM_Pro)

#undef ORQ_SYNC_CTOR
