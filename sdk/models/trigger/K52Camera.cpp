// The ORQK52 class: model constants, the start-up with its retries, the sensor's bit fields, the
// FPGA-cropped window, gain, offset, pattern, exposure with the trigger modes, and bandwidth.
#include <algorithm>
#include <climits>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/models/trigger/K49Camera.h"

namespace orq::trigger {

namespace {

constexpr const char *kClass = "CCameraK52MM";
constexpr int32_t kMaxWidth = 7912, kMaxHeight = 5436;
using namespace design;
constexpr uint64_t kLongExpUs = 2000000;
constexpr float kLineUs = 18.0f;
constexpr int32_t kFrameExtraLines = 28;
constexpr int64_t kStretchLines = 5;
constexpr uint32_t kMaxLines = 0xFFFFFF;  // the FPGA's exposure and frame lengths are 24 bits
// The longest edge-triggered exposure: the FPGA counts it in 24-bit lines of the fixed line. The
// top is a whole number of lines that the single-precision division programs exactly; the 24-bit
// top itself comes out a line short. No longer line is there to be had: the sensor's line time
// is fixed, and the trigger loop does not time exposures (the FPGA starts them on its input).
constexpr uint64_t kLineWholeUs = static_cast<uint64_t>(kLineUs);
constexpr uint64_t kEdgeTopUs = uint64_t{kMaxLines - 1} * kLineWholeUs;
static_assert(static_cast<uint64_t>(static_cast<float>(kEdgeTopUs) / kLineUs) == kMaxLines - 1);
static_assert(static_cast<uint64_t>(static_cast<float>(kEdgeTopUs + kLineWholeUs) / kLineUs) == kMaxLines - 1);
constexpr int32_t kClockKHz = 20000;
constexpr uint32_t kDDRPkg = 240;
constexpr int32_t kGainMax = 50, kGainCodeOffset = 4;
constexpr int32_t kOffsetMin = 1, kOffsetMax = 83, kOffsetZero = 28;
constexpr int32_t kPatternMin = -2, kPatternMax = 4;
// The FPGA's window starts this far into the sensor's output.
constexpr uint32_t kFpgaXSkip = 4, kFpgaYSkip = 8;

constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10, kFpgaTrigger = 40;
constexpr uint16_t kFpgaStartup = 34, kFpgaStatus = 35;
constexpr uint16_t kFpgaExpLines = 21;  // three bytes
constexpr uint8_t kStartupDoneBit = 0x10;
constexpr int kStartupTries = 5;
constexpr uint8_t kReqDDRInit = 0xAF;

// The sensor's start-up, played on every try.
constexpr RegInitEntry kK52Init[] = {
    {0x40, 0xE2}, {0x3F, 0xCA}, {0x47, 0x3F}, {0x3B, 0xF4}, {0x3A, 0x3B}, {0x37, 0x5E}, {0x31, 0xEE}, {0x30, 0x13},
    {0x2F, 0x2E}, {0x2E, 0xEF}, {0x45, 0x1C}, {0x39, 0x7E}, {0x38, 0xFE}, {0x36, 0x0D}, {0x35, 0x1F}, {0x34, 0x7D},
    {0x33, 0xF0}, {0x32, 0xFB}, {0x3C, 0xF2}, {0x3D, 0x41}, {0x46, 0xBD}, {0x44, 0x6D}, {0x42, 0xD2}, {0x43, 0x31},
    {0x41, 0x90}, {0x3E, 0x10}, {0x2B, 0x22}, {0x2C, 0xF3}, {0x2D, 0x5C}, {0x29, 0x20}, {0x19, 0x08},
};
static_assert(std::size(kK52Init) == 31);

// The sensor's bit fields: first register, first bit, width.
struct K52Field {
    uint8_t reg;
    uint8_t firstBit;
    uint8_t width;
};
constexpr K52Field kFields[] = {{0x3D, 2, 6}, {0x3E, 0, 6}, {0x3A, 7, 6}, {0x2C, 5, 8}};

bool CaptureBusy(CCameraBase &cam) { return cam.IsCapturing(); }

bool EdgeMode(int mode) { return mode >= TrigA1 && mode <= TrigA3; }

// The longest exposure the camera makes in a camera mode, of the model's longest.
uint64_t TopOfMode(int mode, int32_t modelMax) {
    const uint64_t top = static_cast<uint64_t>(std::max(modelMax, 0));
    return EdgeMode(mode) ? std::min(top, kEdgeTopUs) : top;
}

}  // namespace

K52Camera::K52Camera() {
    CreateDevice();
    LogPrintID(LogLabel(kClass, kClass), "CCAMERA::CCAMERA()\n");
    bCapFlags[kCapDDR] = 1;
    InitModelInfo();
    bCapFlags[kCapPatternAdjust] = 1;
    bHwBinSum = true;
    iOffsetDefault = 2;
    iOffset = 2;
    iPattern = 0;
    iPatternMax = kPatternMax;
    iPatternMin = kPatternMin;
    iCMOSClk = kClockKHz;
    iPkg = static_cast<uint16_t>(kDDRPkg);
    iBandwidthPerc = 80;
    bAutoBandwidth = true;
    iBandwidthPercUSB3 = 100;
    bDDR = true;
    iTempSource = 3;  // TMP451
    LoadSetting();
    expAsked_ = lExpTime.load();
    // The trigger loop belongs to the class: a camera lists its trigger input from the open on.
    capture::InstallTriggerCapture(*this, &K52TriggerFunc);
}

void K52Camera::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2, 3, 4};
    constexpr float kElecPerADU = 1.92f;
    ApplyModelSetup(*this, {
        .className = kClass, .modelName = "QVX ORQK52MM", .shortName = "ORQK52MM",
        .bColour = false,
        .iMaxWidth = kMaxWidth, .iMaxHeight = kMaxHeight, .dPixelSize = 2.8,
        .iADCBits = 12, .iBayerPattern = RGGB,
        .bUSB3 = true,
        .bins = kBins,
        .caps = kCommonCaps | CapMask({kCapGuidePort}),
        .iGainMax = kGainMax, .iGainDefault = 0,
        .iOffsetMin = kOffsetMin, .iOffsetMax = kOffsetMax, .iOffsetDefault = 10,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = 40, .iBandwidthMax = 100,
        .fElecPerADU = kElecPerADU,
        .iOffsetLowGain = 2,
        .iUnityGain = GainFactorToGain(kElecPerADU),
        .iOffsetUnityGain = 10,
        .iHighGain = 50, .iOffsetHighGain = 10,
        .iAutoGainMax = 25,
        .iHeaterType = 1,
    });
}

bool K52Camera::WriteK52Reg(uint8_t field, int value) {
    const K52Field *f = nullptr;
    for (const K52Field &k : kFields)
        if (k.reg == field) f = &k;
    if (!f) return false;
    const int end = f->firstBit + f->width;
    const int regs = end <= 8 ? 1 : (end + 7) / 8;
    const uint32_t v = static_cast<uint32_t>(value) << f->firstBit;
    const LogLabel label(kClass, "WriteK52Reg");
    bool ok = false;
    int left = f->width;
    for (int j = 0; j < regs; ++j) {
        const uint16_t reg = static_cast<uint16_t>(f->reg + j);
        uint8_t byte = 0;
        // A byte that could not be read is not written back: its other bits would be lost.
        if (!ReadSensorReg(reg, byte)) return false;
        LogPrintID(label, "read 0x%2x: val 0x%2x \n", reg, byte);
        const int from = j == 0 ? f->firstBit : 0;
        const int bits = std::min(left, 8 - from);
        left -= bits;
        const uint8_t mask = static_cast<uint8_t>(((1u << bits) - 1) << from);
        byte = static_cast<uint8_t>((byte & ~mask) | ((v >> (8 * j)) & 0xFF));
        ok = WriteSensorReg(reg, byte);
        LogPrintID(label, "Write 0x%2x: val 0x%2x \n", reg, byte);
    }
    return ok;
}

bool K52Camera::InitCamera() {
    if (!IsOpen()) return false;
    WorkingThr.SetFunc(&K52WorkingFunc);
    AllocImageBuffers();
    SetHPCStates();
    StoreFPGAVer();

    uint8_t status = 0;
    for (int tries = 1;; ++tries) {
        ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
        platform::SleepMs(10);
        WriteFPGAReg(kFpgaStartup, 0);
        platform::SleepMs(1);
        WriteFPGAReg(kFpgaStartup, 1);
        platform::SleepMs(2);
        WriteSensorTable(*this, kK52Init);
        platform::SleepMs(5);
        for (uint8_t step : {3, 7, 23}) WriteFPGAReg(kFpgaStartup, step);
        platform::SleepMs(10);
        ReadFPGAReg(kFpgaStatus, status);  // keeps its last value when the read fails
        if (status & kStartupDoneBit) break;
        if (tries >= kStartupTries) {
            LogPrintID(LogLabel(kClass, "InitCamera"), "DDR ERROR!");
            return false;
        }
    }
    WriteFPGAReg(kFpgaStartup, 19);
    if (!FPGADDRTest()) return false;
    EnableFrameOutput(*this);
    SetFPGAGain(128, 128, 128, 128);
    SendCMD(kReqDDRInit);
    platform::SleepMs(1750);
    WriteStoredSettings(*this, kClockKHz);
    return true;
}

bool K52Camera::Cam_SetResolution() {
    const int64_t w = int64_t{iWidth} * iBin, h = int64_t{iHeight} * iBin;
    LogPrintID(LogLabel(kClass, "Cam_SetResolution"), "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n",
               iStartX.load(), iStartY.load(), static_cast<int>(h), static_cast<int>(w));
    SetFPGAHeight(static_cast<uint32_t>(h));
    SetFPGAWidth(static_cast<uint32_t>(w));
    return true;
}

bool K52Camera::SetResolution(int width, int height, int bin, int imgType) {
    if (!RegionAllowed(*this, width, height, bin, imgType)) return false;
    iHeight = height;
    iWidth = width;
    if (imgType == 3 || imgType == kImg16Bit) {
        b16Bit = true;
        ModifyFPGAReg(kFpgaMode, 0, 0x11);
    } else {
        SetOutputDepth(false);
    }
    return FinishRegion(*this, bin, imgType, kClockKHz, [this] { Cam_SetResolution(); });
}

CCameraBase::StartPoint K52Camera::AlignStart(int x, int y) const {
    const int32_t bin = iBin;
    const int32_t xStep = bin == 3 ? 6 : 4;
    const int32_t rx = std::max(x, 0) / xStep * xStep, ry = std::max(y, 0) & ~1;
    const int64_t spanX = int64_t{iWidth} * bin, spanY = int64_t{iHeight} * bin;
    return {static_cast<int32_t>(
                StartOnOwnMosaic(rx + spanX > iMaxWidth ? std::max<int64_t>(iMaxWidth - spanX, 0) : rx, xStep)),
            static_cast<int32_t>(
                StartOnOwnMosaic(ry + spanY > iMaxHeight ? std::max<int64_t>(iMaxHeight - spanY, 0) : ry, 2))};
}

bool K52Camera::SetStartPos(int x, int y) {
    const int32_t bin = iBin;
    const int32_t xStep = bin == 3 ? 6 : 4;
    // The window the maps were made for: the start on the sensor's grid, before it is pulled back.
    const int32_t rx = std::max(x, 0) / xStep * xStep, ry = std::max(y, 0) & ~1;
    const StartPoint at = AlignStart(x, y);
    iStartY = at.y;
    iStartX = at.x;
    LogPrintID(LogLabel(kClass, "SetStartPos"), "startPos: (%d, %d)\n", iStartX.load(), iStartY.load());
    const AdjustedROI now{rx, ry, iWidth, iHeight, bin, bHardwareBin};
    if (now.x != adjusted_.x || now.y != adjusted_.y || now.width != adjusted_.width || now.height != adjusted_.height ||
        now.bin != adjusted_.bin || now.hardwareBin != adjusted_.hardwareBin) {
        if (bCutDark) AdjustDarkBuff();
        if (bHPC) AdjustHPCTable();
        adjusted_ = now;
    }
    // A running stream is held while the FPGA's window moves.
    const bool busy = CaptureBusy(*this);
    if (busy) SetFPGARegBit(kFpgaCtrl, 4, true);
    SetFPGAXOffset(static_cast<uint32_t>(iStartX + kFpgaXSkip) & 0xFFFF);
    SetFPGAYOffset(static_cast<uint32_t>(iStartY + kFpgaYSkip) & 0xFFFF);
    if (busy) SetFPGARegBit(kFpgaCtrl, 4, false);
    return true;
}

bool K52Camera::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    bAutoGain = autoGain;
    iGain = g;
    WriteK52Reg(0x3D, g + kGainCodeOffset);
    return WriteK52Reg(0x3E, g + kGainCodeOffset);
}

bool K52Camera::SetBrightness(int offset) {
    const int32_t o = std::clamp(offset, kOffsetMin, kOffsetMax);
    iOffset = o;
    return WriteK52Reg(0x2C, (o - kOffsetZero) & 0xFF);
}

void K52Camera::SetPatternAdjust(int value) {
    const int32_t v = std::clamp(value, kPatternMin, kPatternMax);
    iPattern = v;
    const auto green = static_cast<uint8_t>(128 + v);
    SetFPGAGain(128, green, green, 128);
}

void K52Camera::CalcFrameTime() {
    const int64_t w = int64_t{iWidth} * iBin, h = int64_t{iHeight} * iBin;
    iFrameTime = TruncSat<int32_t>(static_cast<float>(h + kFrameExtraLines) * kLineUs);
    if (bDDR) {
        const int64_t r = int64_t{iBandwidthPerc} * (bUSB3Host ? kK49Usb3Rate : kK49Usb2Rate);
        const float link = static_cast<float>(r) * 10.0f / 1000.0f / 1000.0f;
        iTransferTime = TruncSat<int32_t>(static_cast<float>((b16Bit ? 2 : 1) * w * h) / link);
    } else {
        iTransferTime = 0;
    }
}

bool K52Camera::SetExp(uint64_t us, bool autoExp) {
    const int mode = iCameraMode;
    // A running trigger capture keeps the exposure its frames were programmed with.
    if (mode != ModeNormal && CaptureBusy(*this)) return false;
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(DeviceLock());
    bAutoExp = autoExp;
    // An edge trigger's exposure is what the FPGA's line count makes of the one asked for; the
    // asked one is kept for a mode that makes it.
    const uint64_t asked = std::clamp(us, kExpMinUs, kExpMaxUs);
    const uint64_t e = std::min(asked, TopOfMode(mode, iExpMax));
    expAsked_ = asked;
    lExpTime = e;
    const LogLabel label(kClass, "SetExp");
    if (e >= kLongExpUs && !bLongExpMode) {
        SetFPGARegBit(kFpgaCtrl, 6, true);
        SetFPGARegBit(kFpgaCtrl, 7, true);
        bLongExpMode = true;
        LogPrintID(label, "-----Enter long exp mode\n");
    } else if (e < kLongExpUs && bLongExpMode) {
        LogPrintID(label, "-----Exit long exp mode\n");
        SetFPGARegBit(kFpgaCtrl, 6, false);
        SetFPGARegBit(kFpgaCtrl, 7, false);
        if (IsOpen()) iCMOSClk = kClockKHz;
        bLongExpMode = false;
    }
    modeLock.unlock();
    const int32_t frameTime = iFrameTime;
    const uint64_t f = static_cast<uint64_t>(std::max(frameTime, 0));
    CalcMaxFPS();
    const int64_t frameLines = TruncSat(static_cast<float>(f) / kLineUs);
    int64_t vmax, lines;
    if (mode == ModeNormal) {
        SetFPGARegBit(kFpgaTrigger, 1, false);
        // In long-exposure mode the capture thread times the exposure; the sensor runs frames.
        const uint64_t x = bLongExpMode ? f : e;
        lines = TruncSat(static_cast<float>(x) / kLineUs);
        vmax = x > f ? lines + kStretchLines : int64_t{iHeight} * iBin + kFrameExtraLines;
    } else if (EdgeMode(mode)) {
        SetFPGARegBit(kFpgaCtrl, 7, true);
        vmax = frameLines + kStretchLines;
        lines = TruncSat(static_cast<float>(e) / kLineUs);
    } else {
        if (mode >= TrigB1 && mode <= TrigB3)
            SetFPGARegBit(kFpgaCtrl, 7, true);
        else
            LogPrintID(label, "Do not have this mode!");
        vmax = frameLines + kStretchLines;
        lines = frameLines;
    }
    vmax = std::min<int64_t>(vmax, kMaxLines);
    lines = std::clamp<int64_t>(lines, 0, kMaxLines);
    iExpLines = static_cast<int32_t>(vmax - lines - 2);
    LogVmax(*this, label, vmax, lines, kLineUs, frameTime, bLongExpMode, e);
    SetFPGAVMAX(static_cast<uint32_t>(vmax));
    return SetFPGAExpLines(static_cast<uint32_t>(lines));
}

int32_t K52Camera::ExposureRangeMax() const {
    return static_cast<int32_t>(TopOfMode(iCameraMode.load(), iExpMax));
}

bool K52Camera::SetFPGAExpLines(uint32_t lines) { return WriteFPGAValue(kFpgaExpLines, std::min(lines, kMaxLines), 3); }

bool K52Camera::SetFPSPerc(int percent, bool autoBandwidth) {
    if (iCMOSClk < kClockKHz) return false;
    const int32_t v = StoreBandwidth(*this, percent, autoBandwidth);
    uint32_t pkg;
    float fPercent;
    if (bDDR) {
        pkg = kDDRPkg;
        fPercent = static_cast<float>(int64_t{iBandwidthPerc} * (bUSB3Host ? kK49Usb3Rate : kK49Usb2Rate)) / 400000.0f;
    } else {
        pkg = static_cast<uint32_t>(std::clamp<int64_t>(
            TruncSat(static_cast<float>(iCMOSClk.load()) * kLineUs / 1000.0f), kDDRPkg, 0xFFFF));
        fPercent = 1.0f;
    }
    iPkg = static_cast<uint16_t>(pkg);
    SetFPGAPkg(pkg);
    SetFPGABandwidth(fPercent);
    const int64_t w = int64_t{iWidth} * iBin, h = int64_t{iHeight} * iBin;
    const LogLabel label(kClass, "SetFPSPerc");
    LogPrintID(label, "Sensor clk:%d fps:%2.2f  value:%d pkg:%d \n", iCMOSClk.load(),
               static_cast<double>(static_cast<float>(1000000 / (h + kFrameExtraLines)) / kLineUs), v,
               static_cast<int>(pkg));
    if (bDDR) {
        const float out = fPercent * 400000.0f * 10.0f / 1000.0f / 1000.0f;
        const float fps = out * 1000.0f * 1000.0f / static_cast<float>(b16Bit ? 2 : 1) / static_cast<float>(h) /
                          static_cast<float>(w);
        LogPrintID(label, "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f\n", static_cast<double>(out),
                   static_cast<double>(fps), static_cast<double>(fPercent));
    }
    CalcFrameTime();
    SetExp(ExposureAsked(), bAutoExp);
    CalcMaxFPS();
    return true;
}

void K52Camera::CalcMaxFPS() {
    const int64_t h = int64_t{iHeight} * iBin;
    CalcMaxFpsDDR(*this, 1000000.0f / static_cast<float>(h + kFrameExtraLines) / kLineUs, LogLabel(kClass, "CalcMaxFPS"));
}

void K52Camera::SetOutputDepth(bool on) {
    b16Bit = on;
    if (bHighSpeed && !on)
        ModifyFPGAReg(kFpgaMode, 0x11, 0);
    else
        ModifyFPGAReg(kFpgaMode, 0x11, static_cast<uint8_t>(0x01 | (on ? 0x10 : 0)));
}

bool K52Camera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, false, CameraBinRule::None);
}

}  // namespace orq::trigger
