// Slot bodies that driver classes of several families share. A driver's slot override calls the
// one that fits its sensor; none of them logs, and register results are ignored unless returned.
#include <algorithm>
#include <climits>
#include <numeric>

#include "sdk/core/CCameraBase.h"

namespace {

// Sensor registers of the shared operations.
constexpr uint16_t kHold = 0x3001;          // 1 while a group of writes is made, 0 to apply it
constexpr uint16_t kHoldGain480 = 0x3008;   // the same on the sensors of SetGain480
constexpr uint16_t kGain480Low = 0x3204, kGain480High = 0x3205;
constexpr uint16_t kConversionGain = 0x3009, kHighConversionBit = 0x10;
constexpr uint16_t kGainHCGLow = 0x3014, kGainHCGHigh = 0x3015;
constexpr uint16_t kOffsetPairLow = 0x300A, kOffsetPairHigh = 0x300B;
constexpr uint16_t kOffsetOneReg = 0x45;
constexpr uint16_t kOffset200Low = 0x30DC, kOffset200High = 0x30DD;
constexpr uint16_t kWindowXLow = 0x303C, kWindowXHigh = 0x303D;
constexpr uint16_t kWindowYLow = 0x3038, kWindowYHigh = 0x3039;
constexpr uint16_t kSensorMode = 0;         // bit 0 standby, bit 2 part of the start sequence

// The gain where these sensors switch to their high conversion gain; the code restarts there.
constexpr int kHCGSwitchGain = 60;

// FPGA register 10 bit 6 bypasses the frame memory.
constexpr uint16_t kDDRReg = 10;
constexpr int kDDRBypassBit = 6;

uint8_t Low(int v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t High(int v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }

// Clamps and stores a gain before any register write.
int StoreGain(CCameraBase &cam, int gain, int maxGain, bool autoGain) {
    gain = std::clamp(gain, 0, maxGain);
    cam.bAutoGain = autoGain;
    cam.iGain = gain;
    return gain;
}

int FrameBytes(int width, int height, int factor, bool wide) {
    const int64_t bytes = int64_t{width} * factor * (int64_t{height} * factor) * (wide ? 2 : 1);
    return static_cast<int>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

}  // namespace

int CCameraBase::GetGain(bool *autoOut) {
    if (autoOut) *autoOut = bAutoGain;
    return iGain;
}

bool CCameraBase::SetGain480(int gain, bool autoGain) {
    gain = StoreGain(*this, gain, 480, autoGain);
    WriteSensorReg(kHoldGain480, 1);
    WriteSensorReg(kGain480Low, Low(gain));
    WriteSensorReg(kGain480High, High(gain));
    WriteSensorReg(kHoldGain480, 0);
    return true;
}

bool CCameraBase::SetGainHCG600(int gain, bool autoGain) {
    gain = StoreGain(*this, gain, 600, autoGain);
    WriteSensorReg(kHold, 1);
    uint8_t v = 0;
    if (!ReadSensorReg(kConversionGain, v)) v = 0;
    int code = gain;
    if (gain <= kHCGSwitchGain) {
        WriteSensorReg(kConversionGain, static_cast<uint8_t>(v & 0x0F));
    } else {
        WriteSensorReg(kConversionGain, static_cast<uint8_t>(v | kHighConversionBit));
        code = gain - kHCGSwitchGain;
    }
    WriteSensorReg(kGainHCGLow, Low(code));
    WriteSensorReg(kGainHCGHigh, High(code));
    WriteSensorReg(kHold, 0);
    return true;
}

bool CCameraBase::SetBrightnessPair(int offset) {
    iOffset = offset;
    WriteSensorReg(kOffsetPairHigh, High(offset));
    return WriteSensorReg(kOffsetPairLow, Low(offset));
}

bool CCameraBase::SetBrightnessOneReg(int offset) {
    iOffset = offset;
    return WriteSensorReg(kOffsetOneReg, Low(offset));
}

bool CCameraBase::SetBrightness200(int offset) {
    offset = std::clamp(offset, 0, 200);
    iOffset = offset;
    WriteSensorReg(kHold, 1);
    WriteSensorReg(kOffset200Low, Low(offset));
    const bool ok = WriteSensorReg(kOffset200High, High(offset));
    WriteSensorReg(kHold, 0);
    return ok;
}

int64_t CCameraBase::StartOnGrid(int64_t start, int64_t sensorStep, bool colour, int32_t bin) {
    const int64_t grid = std::lcm(std::max<int64_t>(sensorStep, 1), std::max<int64_t>(bin, 1));
    const int64_t onGrid = std::max<int64_t>(start, 0) / grid * grid;
    return StartOnMosaic(onGrid, grid, colour, bin);
}

CCameraBase::StartPoint CCameraBase::WindowStart(int x, int y) const {
    // The sensor's window moves in steps of 2 lines and 4 columns and must stay on the sensor.
    const int64_t spanY = int64_t{iBin} * iHeight, spanX = int64_t{iBin} * iWidth;
    int64_t sy = std::max(y, 0) & ~1;
    if (spanY + sy > iMaxHeight) sy = std::max<int64_t>(iMaxHeight - spanY, 0);
    int64_t sx = std::max(x, 0) & ~3;
    if (spanX + sx > iMaxWidth) sx = std::max<int64_t>(iMaxWidth - spanX, 0);
    return {static_cast<int32_t>(StartOnOwnMosaic(sx, 4)), static_cast<int32_t>(StartOnOwnMosaic(sy, 2))};
}

bool CCameraBase::SetStartPosWindow(int x, int y) {
    const StartPoint at = WindowStart(x, y);
    x = at.x;
    y = at.y;
    iStartY = y;
    iStartX = x;
    // The dark frame and the hot-pixel map follow the region through their own mappings.
    if (bCutDark) AdjustDarkBuff();
    if (bHPC) AdjustHPCTable();
    WriteSensorReg(kHold, 1);
    WriteSensorReg(kWindowXLow, Low(x));
    WriteSensorReg(kWindowXHigh, High(x));
    WriteSensorReg(kWindowYLow, Low(y));
    WriteSensorReg(kWindowYHigh, High(y));
    WriteSensorReg(kHold, 0);
    return true;
}

void CCameraBase::StoreWhiteBalance(int &red, int &blue, bool autoWB) {
    bAutoWB = autoWB;
    red = std::clamp(red, 1, 99);
    blue = std::clamp(blue, 1, 99);
    iWB_R = red;
    iWB_B = blue;
}

bool CCameraBase::RegionInRange(int width, int height, int bin, int imgType) const {
    bool listed = false;
    for (int i = 0; i < 16 && byBins[i] > 0; ++i)
        if (byBins[i] == bin) listed = true;
    if (!listed) return false;
    // 64-bit: a huge width or height must not wrap past the size checks.
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    return sw <= iMaxWidth && sh <= iMaxHeight && imgType <= 4 && sw > 0 && sh > 0;
}

bool CCameraBase::RegionFits(int width, int height, int bin, int imgType, bool sensorBins2x2) const {
    if (!RegionInRange(width, height, bin, imgType)) return false;
    if (sensorBins2x2 && (height % 2 != 0 || width % 8 != 0)) return false;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    return sh % 2 == 0 && sw % 8 == 0;
}

bool CCameraBase::HardwareBinRegionFits(bool on, int bin) const {
    const int64_t w = iWidth, h = iHeight;
    if (on && (h % 2 != 0 || w % 8 != 0)) return false;
    return (h * bin) % 2 == 0 && (w * bin) % 8 == 0;
}

bool CCameraBase::SetWhiteBalanceFPGA(int red, int blue, bool autoWB) {
    StoreWhiteBalance(red, blue, autoWB);
    // FPGA channel gains: 128 is unity, so 50 (the neutral setting) maps to 128.
    const auto gain = [](int v) { return static_cast<uint8_t>(v * 256 / 100); };
    return SetFPGAGain(gain(red), 128, 128, gain(blue));
}

bool CCameraBase::SetHighSpeedModeFlag(bool on) {
    bHighSpeed = on;
    return true;
}

bool CCameraBase::SetHighSpeedModeReapply(bool on) {
    bHighSpeed = on;
    // Bin 3 in hardware and 16-bit output read out at one speed only.
    if ((bHardwareBin && iBin == 3) || b16Bit) return true;
    const bool restartVideo = StopCaptureForChange();
    const int x = iStartX, y = iStartY;
    SetResolution(iWidth, iHeight, iBin, iImgType);
    SetBrightness(iOffset);
    SetStartPos(x, y);
    if (restartVideo) return ResumeVideo();
    return true;
}

bool CCameraBase::ReprogramRegion(int x, int y, bool restartVideo) {
    SetResolution(iWidth, iHeight, iBin, iImgType);
    SetStartPos(x, y);
    return restartVideo ? ResumeVideo() : true;
}

bool CCameraBase::SetDDRModeFlag(bool on) {
    bDDR = on;
    return true;
}

bool CCameraBase::SetDDRModeRestart(bool on) {
    bDDR = on;
    const bool restartVideo = StopCaptureForChange();
    SetFPGARegBit(kDDRReg, kDDRBypassBit, !on);
    ReprogramRegion(iStartX, iStartY, restartVideo);
    return true;
}

bool CCameraBase::AlwaysTrue(bool) { return true; }

int CCameraBase::CalcFrameBytes() {
    const int bin = iBin;
    const bool hw = bHardwareBin && (bin == 2 || bin == 3 || bin == 4);
    const int f = hw ? (bin == 4 ? 2 : 1) : bin;
    return FrameBytes(iWidth, iHeight, f, b16Bit);
}

int CCameraBase::GetFrameBytes() {
    const int bin = iBin;
    const bool hw = bHardwareBin && (bin == 2 || bin == 4);
    const int f = hw ? (bin == 4 ? 2 : 1) : bin;
    return FrameBytes(iWidth, iHeight, f, b16Bit);
}

bool CCameraBase::SetSensorStandby(bool on) {
    uint8_t v = 0;
    if (!ReadSensorReg(kSensorMode, v)) v = 0;
    return WriteSensorReg(kSensorMode, on ? static_cast<uint8_t>(v | 0x01) : static_cast<uint8_t>(v & 0xFE));
}

bool CCameraBase::SetSensorReg0Bit2() {
    uint8_t v = 0;
    if (!ReadSensorReg(kSensorMode, v)) v = 0;
    return WriteSensorReg(kSensorMode, static_cast<uint8_t>(v | 0x04));
}
