// ORQK27 and ORQK32: two large mono sensors on one register map. They read 16-bit samples only at
// the normal pace, set their readout in the two fields of sensor register 1, place the window in
// 16-column steps up to a limit past which the FPGA crops the rest, and need a least bandwidth for
// their larger frames. The ORQK32 sensor has 8742 usable lines: a 3 x 3 bin over the full height
// starts two binned lines early and repeats the last usable line.
#include "sdk/models/sync/SyncCamera.h"

#include <algorithm>
#include <cstring>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/sync/SyncSensorRegs.h"

namespace orq::sync {

namespace {

constexpr int32_t kK32UsableLines = 8742;
constexpr int32_t kK32FullBin3Height = 2916;  // 8748 lines at 3 x 3: past the usable ones

// ==== Sensor tables ================================================================================
// Start-up; the 0xFFFF entry pauses 10 ms.
constexpr RegInitEntry kK27Init[] = {
    {0x019E, 1}, {0x0000, 4}, {0xFFFF, 10}, {0x004F, 8}, {0x000A, 0}, {0x000B, 0},    {0x000C, 0}, {0x000D, 0},
    {0x0001, 0}, {0x0003, 0}, {0x0005, 9},  {0x000C, 0}, {0x0067, 0x30}, {0x0113, 0}, {0x0120, 0xBC}, {0x0121, 1},
};
constexpr RegInitEntry kK32Init[] = {
    {0x019E, 1}, {0x0000, 4}, {0xFFFF, 10}, {0x004F, 8}, {0x000A, 0},    {0x000B, 0}, {0x000C, 0},
    {0x000D, 0}, {0x0001, 0}, {0x0003, 0},  {0x0005, 1}, {0x000C, 0},    {0x0026, 0}, {0x0027, 0},
    {0x002A, 0}, {0x002B, 0}, {0x0067, 0x30}, {0x0113, 0}, {0x0120, 0xBC}, {0x0121, 1}, {0x00C4, 0},
};

// InitCamera's own writes after the start-up table (both families).
constexpr RegInitEntry kAfterInit[] = {{0x0002, 0x10}, {0x00A5, 1}, {0x0187, 5}, {0x0046, 0x0F}, {0x004F, 8}};

constexpr RegInitEntry kK27Normal[] = {{0x0067, 0x30}, {0x0120, 0xBC}, {0x0121, 1}};
constexpr RegInitEntry kK27Other[] = {{0x0067, 0}, {0x0120, 0xBC}, {0x0121, 1}};

constexpr RegInitEntry kK32Normal[] = {{0x0028, 0x0C}, {0x0029, 0},    {0x0058, 0xA0}, {0x0059, 4},
                                       {0x005A, 0x8F}, {0x005B, 5},    {0x0060, 0xF6}, {0x0061, 5},
                                       {0x0067, 0x30}, {0x0120, 0xBC}, {0x0121, 1}};
constexpr RegInitEntry kK32Bin24[] = {{0x0028, 6},    {0x0029, 0}, {0x0058, 0x2A}, {0x0059, 4},    {0x005A, 0x8F}, {0x005B, 5},
                                      {0x0060, 0x80}, {0x0061, 4}, {0x0067, 0},    {0x0120, 0xBC}, {0x0121, 1}};
constexpr RegInitEntry kK32HighSpeed[] = {{0x0028, 0x0C}, {0x0029, 0}, {0x0067, 0}, {0x0120, 0xBC}, {0x0121, 1}};
constexpr RegInitEntry kK32Bin3[] = {{0x0028, 6}, {0x0029, 0}, {0x0067, 0}, {0x0120, 0xBC}, {0x0121, 1}};

// ==== Gain ===========================================================================================
// ORQK27: the bands of the ORQK53 sensor.
constexpr GainBand kK27Bands[] = {
    {280, 5, 0x0C, {7, 0x11, 0x23, 0x2D, 0x2D}}, {160, 5, 0x0A, {7, 0x11, 0x11, 0x11, 0x11}},
    {100, 1, 0x08, {7, 0x11, 0x11, 0x11, 0x11}}, {60, 4, 0x0A, {7, 0x11, 0x11, 0x11, 0x11}},
    {0, 0, 0x08, {7, 0x11, 0x11, 0x11, 0x11}},
};
// ORQK32: high conversion gain from 100 (0x02D = 1); the column amplifier (0x04D) steps at 60 and
// 180 above the start of each conversion gain.
constexpr GainBand kK32Bands[] = {
    {281, 1, 0x0C, {7, 0x11, 0x23, 0x2D, 0x2D}}, {161, 1, 0x0A, {7, 0x11, 0x11, 0x11, 0x11}},
    {100, 1, 0x08, {7, 0x11, 0x11, 0x11, 0x11}}, {61, 0, 0x0A, {7, 0x11, 0x11, 0x11, 0x11}},
    {0, 0, 0x08, {7, 0x11, 0x11, 0x11, 0x11}},
};
void K27WriteGain(CCameraBase &cam, int32_t g) { WriteBandedGain(cam, g, kK27Bands); }
void K32WriteGain(CCameraBase &cam, int32_t g) { WriteBandedGain(cam, g, kK32Bands); }

// ==== Start and window ===============================================================================
// The sensor's binned column count, in 4-column steps, plus its 160 leading columns.
int64_t BinnedSensorWidth(int32_t maxWidth, int32_t d) { return 4 * ((maxWidth / d) / 4) + 160; }

int32_t SensorBinOf(int32_t hw) { return hw == kHwBin3 ? 3 : 2; }

// Start X in 16-column steps; start Y in whole binned lines.
void AlignStart(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &y) {
    const int32_t hw = st.HwBinReadout(cam.iBin, cam.bHardwareBin);
    x &= ~15;
    y = hw == kHwBin24 ? y & ~3 : hw == kHwBin3 ? y / 6 * 6 : y & ~1;
}

// Where the two sensors place the window start. Both start the sensor in 16-column steps up to a
// last step and let the FPGA crop the columns beyond; binned, the sensor reads from column 0 and
// the FPGA crops it all.
struct StartRule {
    int64_t lastStep;         // the sensor's last start step
    bool fitCrop;             // the FPGA's crop is kept inside the sensor (binned too)
    int64_t windowSteps;      // 0x18C: (windowSteps - step) x 16 after the step; 0: the window's
                              // columns plus the crop plus 160, before it
    int32_t yLines;           // lines before the first one the window starts on (0x006)
    int32_t yLinesBin3;       // the same at hardware bin 3
    bool yOffsetLast;         // the FPGA's line offset is set after the sensor's start, not before
    int32_t fullBin3Height;   // at hardware bin 3 with this height (0: none) ...
    int32_t fullBin3YOffset;  // ... the FPGA's line offset is this one
};

// ORQK27: the sensor starts at most 443 steps in; the FPGA crops what lies beyond.
constexpr StartRule kK27Start{.lastStep = 443, .fitCrop = false, .windowSteps = 0, .yLines = 48, .yLinesBin3 = 48,
                              .yOffsetLast = false, .fullBin3Height = 0, .fullBin3YOffset = 0};
// ORQK32: the sensor starts at most 364 steps in (column 5824).
constexpr StartRule kK32Start{.lastStep = 364, .fitCrop = true, .windowSteps = 735, .yLines = 81, .yLinesBin3 = 85,
                              .yOffsetLast = true, .fullBin3Height = kK32FullBin3Height, .fullBin3YOffset = 43};

void WriteStartByRule(CCameraBase &cam, const SyncState &st, const StartRule &rule) {
    const int32_t hw = st.HwBinReadout(cam.iBin, cam.bHardwareBin);
    const int32_t x = cam.iStartX, y = cam.iStartY;
    const bool fullBin3 = rule.fullBin3Height > 0 && hw == kHwBin3 && cam.iHeight == rule.fullBin3Height;
    const uint32_t yOffset = static_cast<uint32_t>(fullBin3 ? rule.fullBin3YOffset : st.yOffset.load());
    if (!rule.yOffsetLast) cam.SetFPGAYOffset(yOffset);
    if (hw >= 0) {
        const int32_t d = SensorBinOf(hw);
        int64_t o = x / d;
        if (rule.fitCrop) {
            const int64_t m = cam.iMaxWidth / d;
            const int64_t c = int64_t{cam.iWidth} * (cam.iBin == 4 ? 2 : 1);
            if (c + o > m) o = m - c;
        }
        WritePair(cam, 0x18C, BinnedSensorWidth(cam.iMaxWidth, d));
        cam.SetFPGAXOffset(static_cast<uint32_t>(st.xOffset.load() + o));
        cam.WriteSensorReg(0x0A6, 0);
        cam.WriteSensorReg(0x0A7, 0);
    } else {
        const int64_t sw = int64_t{cam.iWidth} * cam.iBin;
        int64_t s = x / 16, extra = 0;
        if (s > rule.lastStep) {
            extra = (s - rule.lastStep) * 16;
            s = rule.lastStep;
            const int64_t lastColumn = rule.lastStep * 16;
            if (rule.fitCrop && sw + extra + lastColumn > cam.iMaxWidth) extra = cam.iMaxWidth - sw - lastColumn;
        }
        if (rule.windowSteps == 0) WritePair(cam, 0x18C, sw + extra + 160);
        cam.SetFPGAXOffset(static_cast<uint32_t>(st.xOffset.load() + extra));
        WritePair(cam, 0x0A6, s);
        if (rule.windowSteps != 0) WritePair(cam, 0x18C, (rule.windowSteps - s) * 16);
    }
    WritePair(cam, 0x006, int64_t{y} + (hw == kHwBin3 ? rule.yLinesBin3 : rule.yLines));
    if (rule.yOffsetLast) cam.SetFPGAYOffset(yOffset);
}

void K27WriteStart(CCameraBase &cam, const SyncState &st) { WriteStartByRule(cam, st, kK27Start); }
void K32WriteStart(CCameraBase &cam, const SyncState &st) { WriteStartByRule(cam, st, kK32Start); }

// ORQK32 at hardware bin 3: the window ends on the last usable line.
void K32FitStart(const CCameraBase &cam, const SyncState &st, int32_t &, int32_t &y) {
    if (st.HwBinReadout(cam.iBin, cam.bHardwareBin) != kHwBin3) return;
    const int64_t span = 3 * int64_t{cam.iHeight};
    if (y + span <= kK32UsableLines) return;
    y = static_cast<int32_t>(std::max<int64_t>((kK32UsableLines - span) / 6 * 6, 0));
}

// The frame size goes first, then the sensor's window.
void K27WriteWindow(CCameraBase &cam, const SyncState &, int64_t w, int64_t h, uint32_t frameWords) {
    cam.SetFPGAFrameSize(frameWords);
    const bool hw = HwBinActive(cam);
    cam.WriteSensorReg(0x187, hw ? 0 : 4);
    WritePair(cam, 0x008, h + (hw ? 20 : 1022));
    WritePair(cam, 0x18C, w + 160);
}

void K32WriteWindow(CCameraBase &cam, const SyncState &st, int64_t, int64_t h, uint32_t frameWords) {
    cam.SetFPGAFrameSize(frameWords);
    const bool hw = HwBinActive(cam);
    const bool bin3 = st.HwBinReadout(cam.iBin, cam.bHardwareBin) == kHwBin3;
    cam.WriteSensorReg(0x187, hw ? 0 : 4);
    WritePair(cam, 0x008, h + (bin3 ? 2 : 0));
}

// ==== Bandwidth floors =================================================================================
int32_t K27BandwidthFloor(const CCameraBase &cam, int32_t percent) {
    return cam.b16Bit ? std::max(percent, 90) : percent;
}

int32_t K32BandwidthFloor(const CCameraBase &cam, int32_t percent) {
    const bool b16 = cam.b16Bit, fast = cam.bHighSpeed;
    if (cam.bUSB3Host) {
        if (b16) return std::max(percent, fast ? 85 : 70);
        return fast ? std::max(percent, 80) : percent;
    }
    return fast ? std::max(percent, b16 ? 100 : 90) : percent;
}

// ==== Row repair =========================================================================================
// The full-height 3 x 3 frame's line 2914 lies past the usable lines: it repeats line 2913.
void K32PatchFrame(const CCameraBase &cam, uint8_t *frame, int64_t bytes, int64_t rowBytes) {
    const orq::FrameFormat &f = cam.ReadFormat();
    if (!(f.hardwareBin && f.bin == 3 && f.height == kK32FullBin3Height)) return;
    if (rowBytes <= 0 || 2915 * rowBytes > bytes) return;
    std::memcpy(frame + 2914 * rowBytes, frame + 2913 * rowBytes, static_cast<size_t>(rowBytes));
}

constexpr int8_t kNone = 127;

// ORQK32 leaves its hold register at 1 when InitCamera stops the sensor.
using capture::Step;
constexpr Step kK32LeaveStopped[] = {{Step::SetBit, 0, 4}, {Step::Sensor, 0x19E, 1}, {Step::SensorSetBit, 0x000, 0}};

}  // namespace

constexpr SyncFamily kK27Family{
    .name = "ORQK27",
    .iMaxWidth = 14192, .iMaxHeight = 10640, .dPixelSize = 3.76, .iADCBits = 16,
    .iGainDefault = 200, .iGainMin = 0, .iGainMax = 600,
    .iOffsetDefault = 1, .iOffsetMax = 200,
    .iLowGain = 0, .iOffsetLowGain = 10, .iUnityGain = 100, .iOffsetUnityGain = 10,
    .iHighGain = 300, .iOffsetHighGain = 20, .iAutoGainMax = 300,
    .iWBRDefault = 0, .iWBBDefault = 0, .fElecPerADU = 0.253f,
    .bHighSpeed = true, .bAntiDew = true, .iCoolerDA = 0,
    .startup = kK27Init, .afterStartup = kAfterInit,
    .readout = {
        {.xOffset = 52, .yOffset = 49, .extraLines = 52, .minLine = {1715, 1715, 1715}, .table = kK27Normal,
         .reg1Low = 0, .reg1High = 0},
        {.xOffset = 52, .yOffset = 49, .extraLines = 52, .minLine = {720, 720, 720}, .table = kK27Other,
         .reg1Low = 0, .reg1High = 4},
        {.xOffset = 24, .yOffset = 29, .extraLines = 32, .minLine = {1250, 1250, 1250}, .table = kK27Other,
         .reg1Low = 4, .reg1High = 4},
        {.xOffset = 24, .yOffset = 27, .extraLines = 30, .minLine = {660, 660, 660}, .table = kK27Other,
         .reg1Low = 5, .reg1High = 4},
    },
    .standbyReg = 0x19E,
    .hwBinOffsets = {{kNone, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone}, {-8, 0, -8, 0},
                     {kNone, kNone, kNone, kNone}, {kNone, kNone, kNone, kNone}},
    .iUsb3Rate = 390000, .iLongExpTailUs = 10000, .ssh1Reg = 0x016,
    .stretchAdd = 500, .stretchSsh1 = 20, .ssh1Margin = 3,
    .bSnapStandbyWindow = false, .bTrigger = true, .bLineTiming = false, .bGpsLines = false,
    .formulas = {.writeGain = &K27WriteGain, .writeOffset = &Offset040, .alignStart = &AlignStart,
                 .writeStart = &K27WriteStart, .writeWindow = &K27WriteWindow, .fitStart = nullptr,
                 .bandwidthFloor = &K27BandwidthFloor, .patchFrame = nullptr},
    .bInitCooling = false,  // the cooler thread starts without a DA range set up
    .bHighSpeed8BitOnly = true, .bSensorReg1 = true, .bUsb3Flag = true, .bNoLogId = true, .ssh1Sub = 3,
    .startPosLine = "SetStartPos X: %d Y: %d\n",
    .enterLongLine = "Enter long exp mode\n",
    .exitLongLine = "Exit long exp mode\n",
};

// ORQK32 is the ORQK27 design on the smaller sensor of the line: its own size, start-up,
// readouts, formulas, stretch, shutter subtraction and the steps that leave it stopped.
constexpr SyncFamily kK32Family = [] {
    SyncFamily f = kK27Family;
    f.name = "ORQK32";
    f.iMaxWidth = 11656;
    f.iMaxHeight = 8750;
    f.startup = kK32Init;
    f.readout[kNormal] = ReadoutMode{.xOffset = 48, .yOffset = 101, .extraLines = 102, .minLine = {1715, 1715, 1715},
                                     .table = kK32Normal, .reg1Low = 0, .reg1High = 0};
    f.readout[kHighSpeed] = ReadoutMode{.xOffset = 48, .yOffset = 101, .extraLines = 102, .minLine = {760, 760, 760},
                                        .table = kK32HighSpeed, .reg1Low = 0, .reg1High = 4};
    f.readout[kHwBin24] = ReadoutMode{.xOffset = 30, .yOffset = 52, .extraLines = 53, .minLine = {980, 980, 980},
                                      .table = kK32Bin24, .reg1Low = 4, .reg1High = 4};
    f.readout[kHwBin3] = ReadoutMode{.xOffset = 22, .yOffset = 45, .extraLines = 46, .minLine = {760, 760, 760},
                                     .table = kK32Bin3, .reg1Low = 5, .reg1High = 4};
    f.stretchAdd = 0;
    f.formulas = {.writeGain = &K32WriteGain, .writeOffset = &Offset040, .alignStart = &AlignStart,
                  .writeStart = &K32WriteStart, .writeWindow = &K32WriteWindow, .fitStart = &K32FitStart,
                  .bandwidthFloor = &K32BandwidthFloor, .patchFrame = &K32PatchFrame};
    f.leaveStopped = kK32LeaveStopped;
    f.ssh1Sub = 4;
    return f;
}();

}  // namespace orq::sync
