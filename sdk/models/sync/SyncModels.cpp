// The exposure-sync families as data: register tables, the formulas where families differ, the
// family table, the class rows, the class constructors and the factory rows, which the factory
// gets when the library loads.
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/api/ProductIds.h"
#include "sdk/models/sync/SyncCamera.h"

namespace orq::sync {

namespace {

// ==== ORQK51 =====================================================================================
// Register values of the sensor maker's settings for this sensor.
// 54 entries; the 0xFFFF entry pauses 10 ms.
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

// High-speed readout. 53 entries.
constexpr RegInitEntry kK51HighSpeed[] = {
    {0x0001, 0x00}, {0x0002, 0x54}, {0x002A, 0x0A}, {0x0203, 0x26}, {0x0206, 0x17}, {0x0215, 0x3C},
    {0x0243, 0xA7}, {0x0264, 0x1F}, {0x026E, 0xE3}, {0x0294, 0x54}, {0x02A2, 0x16}, {0x02DB, 0x09},
    {0x0313, 0x9B}, {0x0321, 0xF9}, {0x033C, 0xA7}, {0x0347, 0x1E}, {0x037C, 0x14}, {0x03A5, 0xDF},
    {0x03EE, 0xA9}, {0x0430, 0x61}, {0x0431, 0xA5}, {0x0450, 0xF6}, {0x04C9, 0x34}, {0x053E, 0xD4},
    {0x0546, 0xF9}, {0x0557, 0x17}, {0x057B, 0x95}, {0x059D, 0x1A}, {0x05AB, 0x67}, {0x05D1, 0x0D},
    {0x05DF, 0xE8}, {0x05E2, 0xCD}, {0x05E8, 0x56}, {0x0607, 0x5A}, {0x062F, 0xFF}, {0x063B, 0xF7},
    {0x063D, 0x2C}, {0x0646, 0xDC}, {0x064E, 0x99}, {0x068A, 0x3E}, {0x06A6, 0x0D}, {0x06B8, 0x5A},
    {0x06CB, 0xCC}, {0x06E9, 0x9D}, {0x06EB, 0xE6}, {0x0716, 0x75}, {0x0725, 0xA9}, {0x0756, 0x9C},
    {0x07CB, 0xEC}, {0x07D1, 0x1D}, {0x07D3, 0x1E}, {0x07D7, 0x75}, {0x07E7, 0x33},
};

// The sensor bins 2 x 2 (hardware bin 2, and 4 with 2 x 2 more in software). 53 entries.
constexpr RegInitEntry kK51Bin24[] = {
    {0x0001, 0x05}, {0x0002, 0x54}, {0x002A, 0x04}, {0x0203, 0x26}, {0x0206, 0x17}, {0x0215, 0x3C},
    {0x0243, 0xA7}, {0x0264, 0x1F}, {0x026E, 0xE3}, {0x0294, 0x54}, {0x02A2, 0x16}, {0x02DB, 0x09},
    {0x0313, 0x9B}, {0x0321, 0xF9}, {0x033C, 0xA7}, {0x0347, 0x1E}, {0x037C, 0x14}, {0x03A5, 0xDF},
    {0x03EE, 0xA9}, {0x0430, 0x61}, {0x0431, 0xA5}, {0x0450, 0xF6}, {0x04C9, 0x34}, {0x053E, 0xD4},
    {0x0546, 0xF9}, {0x0557, 0x17}, {0x057B, 0x95}, {0x059D, 0x1A}, {0x05AB, 0x67}, {0x05D1, 0x0D},
    {0x05DF, 0xE8}, {0x05E2, 0xCD}, {0x05E8, 0x56}, {0x0607, 0x5A}, {0x062F, 0xFF}, {0x063B, 0xF7},
    {0x063D, 0x2C}, {0x0646, 0xDC}, {0x064E, 0x99}, {0x068A, 0x3E}, {0x06A6, 0x0D}, {0x06B8, 0x5A},
    {0x06CB, 0xCC}, {0x06E9, 0x9D}, {0x06EB, 0xE6}, {0x0716, 0x75}, {0x0725, 0xA9}, {0x0756, 0x9C},
    {0x07CB, 0xEC}, {0x07D1, 0x1D}, {0x07D3, 0x1E}, {0x07D7, 0x75}, {0x07E7, 0x33},
};

// The sensor bins 3 x 3. 53 entries.
constexpr RegInitEntry kK51Bin3[] = {
    {0x0001, 0x07}, {0x0002, 0x54}, {0x002A, 0x04}, {0x0203, 0x26}, {0x0206, 0x17}, {0x0215, 0x3C},
    {0x0243, 0xA7}, {0x0264, 0x1F}, {0x026E, 0xE3}, {0x0294, 0x54}, {0x02A2, 0x16}, {0x02DB, 0x09},
    {0x0313, 0x9B}, {0x0321, 0xF9}, {0x033C, 0xA7}, {0x0347, 0x1E}, {0x037C, 0x14}, {0x03A5, 0xDF},
    {0x03EE, 0xA9}, {0x0430, 0x61}, {0x0431, 0xA5}, {0x0450, 0xF6}, {0x04C9, 0x34}, {0x053E, 0xD4},
    {0x0546, 0xF9}, {0x0557, 0x17}, {0x057B, 0x95}, {0x059D, 0x1A}, {0x05AB, 0x67}, {0x05D1, 0x0D},
    {0x05DF, 0xE8}, {0x05E2, 0xCD}, {0x05E8, 0x56}, {0x0607, 0x5A}, {0x062F, 0xFF}, {0x063B, 0xF7},
    {0x063D, 0x2C}, {0x0646, 0xDC}, {0x064E, 0x99}, {0x068A, 0x3E}, {0x06A6, 0x0D}, {0x06B8, 0x5A},
    {0x06CB, 0xCC}, {0x06E9, 0x9D}, {0x06EB, 0xE6}, {0x0716, 0x75}, {0x0725, 0xA9}, {0x0756, 0x9C},
    {0x07CB, 0xEC}, {0x07D1, 0x1D}, {0x07D3, 0x1E}, {0x07D7, 0x75}, {0x07E7, 0x33},
};

// InitCamera's own writes after the start-up table.
constexpr RegInitEntry kK51AfterStartup[] = {{0x0003, 0x10}, {0x0007, 0x01}, {0x00A7, 0x01},
                                             {0x01D8, 0x04}, {0x0048, 0x0F}, {0x0051, 0x08}};

// Writes a value low byte first into two consecutive 8-bit sensor registers; answers the second
// write.
bool WritePair(CCameraBase &cam, uint16_t low, int64_t value) {
    cam.WriteSensorReg(low, static_cast<uint8_t>(value & 0xFF));
    return cam.WriteSensorReg(static_cast<uint16_t>(low + 1), static_cast<uint8_t>((value >> 8) & 0xFF));
}

bool HwBinActive(const CCameraBase &cam) {
    const int32_t bin = cam.iBin;
    return cam.bHardwareBin && (bin == 2 || bin == 3 || bin == 4);
}

// The analogue gain of the 4095-code sensors: the code that takes x tenths of a dB off full scale.
int32_t Code4095(int32_t x) {
    return static_cast<int32_t>(std::floor(4095.0 - 4095.0 * std::pow(10.0, -static_cast<double>(x) / 200.0)));
}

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

// The sensor places its start X in 16-column steps; in a hardware-binned readout the FPGA crops
// instead, in binned columns, so a 3 x 3 bin can only start on a multiple of 48 columns (of both).
void K51AlignStart(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &y) {
    const int32_t hw = st.HwBinReadout(cam.iBin, cam.bHardwareBin);
    x = hw == kHwBin3 ? x / 48 * 48 : x & ~15;
    y = hw == kHwBin24 ? y & ~3 : hw == kHwBin3 ? y / 6 * 6 : y & ~1;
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

void K51WriteWindow(CCameraBase &cam, const SyncState &, int64_t w, int64_t h) {
    cam.WriteSensorReg(0x07, 1);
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
    .iLongExpTailUs = 5000, .ssh1Reg = 0x18,
    .formulas = {.writeGain = &K51WriteGain, .writeOffset = &K51WriteOffset, .alignStart = &K51AlignStart,
                 .writeStart = &K51WriteStart, .writeWindow = &K51WriteWindow},
};

// ==== The class rows, in product-table order =====================================================
constexpr SyncModel kModels[] = {
    {.className = "CCameraK51MC_Duo", .modelName = "QVX ORQK51MC Duo", .shortName = "ORQK51MC Duo", .family = &kK51,
     .bCooled = true, .bColour = true, .bGuidePort = false, .lines = kLinesDuo},
    {.className = "CCameraK51MC_Pro", .modelName = "QVX ORQK51MC Pro", .shortName = "ORQK51MC Pro", .family = &kK51,
     .bCooled = true, .bColour = true, .bGuidePort = false, .lines = kLinesPro},
    {.className = "CCameraK51MM_Duo", .modelName = "QVX ORQK51MM Duo", .shortName = "ORQK51MM Duo", .family = &kK51,
     .bCooled = true, .bColour = false, .bGuidePort = false, .lines = kLinesDuo},
    {.className = "CCameraK51MM_Pro", .modelName = "QVX ORQK51MM Pro", .shortName = "ORQK51MM Pro", .family = &kK51,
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

std::span<const SyncFactoryRow> FactoryRows() {
    using api::Construct;
    static const auto rows = [] {
        std::array<SyncFactoryRow, std::size(kModels)> r{{
            {0, &Construct<CCameraK51MC_Duo>},
            {0, &Construct<CCameraK51MC_Pro>},
            {0, &Construct<CCameraK51MM_Duo>},
            {0, &Construct<CCameraK51MM_Pro>},
        }};
        // The product IDs come from the one product table, by class name, in row order.
        for (size_t i = 0; i < r.size(); ++i) r[i].pid = ProductIdOfClass(kModels[i].className);
        return r;
    }();
    return rows;
}

namespace {

const auto kFactoryRows = [] {
    std::array<api::FactoryRow, std::size(kModels)> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = {FactoryRows()[i].pid, FactoryRows()[i].create};
    return r;
}();
const api::FactoryRegistration kRegistration(kFactoryRows);

}  // namespace

}  // namespace orq::sync

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_SYNC_CTOR(Name) \
    Name::Name() : SyncCamera(orq::sync::RowOf(#Name)) {}

ORQ_SYNC_CTOR(CCameraK51MC_Duo)
ORQ_SYNC_CTOR(CCameraK51MC_Pro)
ORQ_SYNC_CTOR(CCameraK51MM_Duo)
ORQ_SYNC_CTOR(CCameraK51MM_Pro)

#undef ORQ_SYNC_CTOR
