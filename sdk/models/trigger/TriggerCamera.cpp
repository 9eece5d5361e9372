// The operations of the trigger-design cameras, written once for all twelve classes and driven by
// their family table and class row.
//
// Timing arithmetic runs in single precision, one operation at a time in the written order, with
// integer operands converted where they enter and every conversion back to an integer truncating
// toward zero: VMAX, SSH1, the line length and the FPGA's exposure length depend on it.
#include "sdk/models/trigger/TriggerCamera.h"

#include <algorithm>
#include <cstdio>

#include "sdk/core/ProductIds.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/core/StretchedLine.h"
#include "sdk/models/trigger/TriggerShared.h"

namespace orq::trigger {

namespace {

constexpr int32_t kMaxWidth = 1936, kMaxHeight = 1096;
using namespace design;
// From this exposure on the capture thread times the exposure itself.
// A frame is the image lines plus this many lines of the sensor's own.
constexpr int32_t kFrameExtraLines = 18;
// The frame time counts one line less.
constexpr int32_t kFrameTimeExtraLines = 17;
constexpr uint32_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kMaxPkg = 0xFFFF;  // the FPGA's line length register
constexpr int32_t kGainMax = 600;
constexpr int32_t kGainStep = 3;  // one code step is 0.3 dB
// The FPGA's exposure ends this many lines after the exposure itself.
constexpr float kExpLengthExtraLines = 10.0f;
// The FPGA drops these lines at the top of each frame.
constexpr uint32_t kFpgaSkipLines = 9;
// Shortest lines at 9281 kHz.
constexpr int32_t kMinPkg9281Bin2 = 145, kMinPkg9281 = 203;

// Sensor registers.
constexpr uint16_t kRegHold = 0x3001;
constexpr uint16_t kRegClock = 0x3009;       // bits 0-1 readout clock, bit 4 high conversion gain
constexpr uint16_t kRegBin = 0x3006;         // 0x22: the sensor bins 2 x 2
constexpr uint16_t kRegGain = 0x3014;
constexpr uint16_t kRegSsh1 = 0x3020;        // three bytes
constexpr uint16_t kRegStartY = 0x303C, kRegHeight = 0x303E, kRegStartX = 0x3040, kRegWidth = 0x3042;
constexpr uint16_t kRegOffsetLow = 0x300A, kRegOffsetHigh = 0x300B;
constexpr uint8_t kHighConversionBit = 0x10;

// FPGA registers.
constexpr uint16_t kFpgaCtrl = 0;    // bit 0, 4 (data held), 5; bits 6 and 7: long exposure
constexpr uint16_t kFpgaMode = 10;   // bit 0 normal readout, bit 4 16-bit output, bit 6 frame memory off
constexpr uint16_t kFpgaReg26 = 26;
constexpr uint16_t kFpgaTrigger = 40;  // bit 1: the exposure is longer than a frame

// The sensor's readout set-up after the start-up table (the board's wiring of the sensor).
constexpr RegInitEntry kAfterTable[] = {{0x305C, 0x20}, {0x305D, 0x00}, {0x305E, 0x20}};
constexpr RegInitEntry kAfterTable305F[] = {{0x3046, 0xF1}, {0x3005, 0x01}, {0x303A, 0x08}, {0x3007, 0x40}};
constexpr RegInitEntry kAfterStartCmd[] = {{0x3002, 0x01}, {0x304B, 0x00}};
// Output depth: the packed 8-bit high-speed path and the normal path.
constexpr RegInitEntry kHighSpeedTail[] = {{0x3129, 0x1D}, {0x317C, 0x12}};
constexpr RegInitEntry kNormalTail[] = {{0x3129, 0x00}, {0x317C, 0x00}, {0x31EC, 0x0E}};

uint8_t Low(int64_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t High(int64_t v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }

}  // namespace

TriggerState *StateOf(CCameraBase *camera) { return dynamic_cast<TriggerState *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
TriggerCamera<Base>::TriggerCamera(const TriggerModel &row)
    : DesignCamera<Base>(row.className, row.bDDR ? kClkDDR : kClk9281), TriggerState(row) {
    this->bCapFlags[kCapDDR] = model.bDDR ? 1 : 0;
    InitModelInfo();
    this->StartControls(model.bDDR ? 218 : 203, model.bDDR);
    this->bSavedHardwareBin = true;  // the sensor's 2 x 2 binning, selected by the saved setting alone
    this->LoadControls();
    // The trigger loop belongs to the class: a camera lists its trigger input from the open on.
    capture::InstallTriggerCapture(*this, &TriggerFunc);
}

template <class Base>
void TriggerCamera<Base>::InitModelInfo() {
    const TriggerFamily &f = family;
    static constexpr uint8_t kBins[] = {2};
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = kMaxWidth, .iMaxHeight = kMaxHeight, .dPixelSize = 2.9,
        .iADCBits = 12, .iBayerPattern = RGGB,  // RGGB on the mono sensors too
        .bUSB3 = model.bUSB3Camera,
        .bins = kBins,
        .caps = kCommonCaps | CapMask({kCapHighSpeed, kCapGuidePort}),
        .iGainMax = kGainMax, .iGainDefault = 200,
        .iOffsetMax = f.iOffsetMax, .iOffsetDefault = 1,
        .iWBR = 52, .iWBB = 95,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = f.fElecPerADU,
        .iOffsetLowGain = f.iOffsetLowGain,
        .iUnityGain = GainFactorToGain(f.fElecPerADU),
        .iOffsetUnityGain = 18,
        .iHighGain = f.iHighGain, .iOffsetHighGain = f.iOffsetHighGain,
        .iHeaterType = 1,
        .filledIn = f.filledIn,
    });
}

// ==== Helpers ====================================================================================

// ==== Start-up and readout window ================================================================

template <class Base>
bool TriggerCamera<Base>::InitCamera() {
    if (!this->IsOpen()) return false;
    this->WorkingThr.SetFunc(&TriggerWorkingFunc);  // refused while that thread runs
    this->AllocImageBuffers();
    this->SetHPCStates();
    this->StoreFPGAVer();

    WriteSensorTable(*this, family.sensorInit);
    WriteSensorTable(*this, kAfterTable);
    this->WriteSensorReg(0x305F, family.reg305F);
    WriteSensorTable(*this, kAfterTable305F);

    StartFpga(*this);
    WriteSensorTable(*this, kAfterStartCmd);
    if (model.bDDR && !this->FPGADDRTest()) return false;

    this->SetFPGARegBit(kFpgaCtrl, 5, true);
    this->SetFPGARegBit(kFpgaCtrl, 4, true);
    // Frame memory off on the boards without it, and on the others while it is switched off.
    this->SetFPGARegBit(kFpgaMode, 6, !(model.bDDR && this->bDDR));
    for (int i = 0; i < 2; ++i) this->ModifyFPGAReg(kFpgaMode, 0x11, 0x01);  // normal readout, 8-bit
    this->SetFPGAGain(128, 128, 128, 128);
    this->WriteFPGAReg(kFpgaReg26, 4);

    StartCoolerIfCooled(*this);

    ApplyStartControls(*this, this->bUSB3Host ? 100 : 80);
    SetCMOSClk();
    this->SetGain(this->iGain, this->bAutoGain);
    this->SetExp(this->lExpTime, this->bAutoExp);
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    return true;
}

template <class Base>
bool TriggerCamera<Base>::Cam_SetResolution() {
    this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "SetResolution!\n");
    const int64_t bin = this->iBin, w = this->iWidth, h = this->iHeight;
    const bool hw = this->bHardwareBin;
    const int64_t rows = hw ? h : h * bin, cols = hw ? w : w * bin;
    this->WriteSensorReg(kRegBin, bin == 2 && hw ? 0x22 : 0x00);
    this->SetFPGAXOffset(0);
    this->SetFPGAYOffset(kFpgaSkipLines);
    // The sensor window is always the unbinned one.
    this->WriteSensorReg(kRegWidth, Low(w * bin));
    this->WriteSensorReg(kRegWidth + 1, High(w * bin));
    this->WriteSensorReg(kRegHeight, Low(h * bin));
    this->WriteSensorReg(kRegHeight + 1, High(h * bin));
    this->SetFPGAHeight(static_cast<uint32_t>(rows));
    this->SetFPGAWidth(static_cast<uint32_t>(cols));
    return true;
}

template <class Base>
bool TriggerCamera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    if (!RegionAllowed(*this, width, height, bin, imgType)) return false;
    this->iHeight = height;
    this->iWidth = width;
    this->iImgType = imgType;
    this->iBin = bin;
    CentreWindow(*this);
    this->SetStartPos(this->iStartX, this->iStartY);
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    this->FinishRegion();
    return true;
}

template <class Base>
CCameraBase::StartPoint TriggerCamera<Base>::AlignStart(int x, int y) const {
    // The sensor's window moves in steps of 4 columns and 2 lines and stays on the sensor.
    int64_t sx = std::max(x, 0) & ~3, sy = std::max(y, 0) & ~1;
    const int64_t spanX = int64_t{this->iWidth} * this->iBin, spanY = int64_t{this->iHeight} * this->iBin;
    if (sy + spanY > this->iMaxHeight) sy = std::max<int64_t>(this->iMaxHeight - spanY, 0);
    if (sx + spanX > this->iMaxWidth) sx = std::max<int64_t>(this->iMaxWidth - spanX, 0);
    return {static_cast<int32_t>(this->StartOnOwnMosaic(sx, 4)), static_cast<int32_t>(this->StartOnOwnMosaic(sy, 2))};
}

template <class Base>
bool TriggerCamera<Base>::SetStartPos(int x, int y) {
    const CCameraBase::StartPoint at = AlignStart(x, y);
    const int64_t sx = at.x, sy = at.y;
    this->iStartY = at.y;
    this->iStartX = at.x;
    if (this->bCutDark) this->AdjustDarkBuff();
    if (this->bHPC) this->AdjustHPCTable();
    this->WriteSensorReg(kRegHold, 1);
    this->WriteSensorReg(kRegStartX, Low(sx));
    this->WriteSensorReg(kRegStartX + 1, High(sx));
    this->WriteSensorReg(kRegStartY, Low(sy));
    this->WriteSensorReg(kRegStartY + 1, High(sy));
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

// ==== Clock, depth and bandwidth =================================================================

template <class Base>
void TriggerCamera<Base>::ApplyClock(int32_t clockKHz, uint8_t readoutBits) {
    this->LogPrintID(LogLabel(model.className, "SetCMOSClk"), "set clk %d M!\n", model.bDDR ? kClkDDR : clockKHz);
    this->WriteSensorReg(kRegClock, static_cast<uint8_t>(readoutBits | HighGainBit()));
    int32_t minPkg;
    if (model.bDDR) {
        minPkg = this->bHighSpeed && !this->b16Bit ? family.iMinPkgDDRHighSpeed : family.iMinPkgDDR;
        clockKHz = kClkDDR;
    } else if (clockKHz == kClk18562) {
        minPkg = family.iMinPkg18562;
    } else if (clockKHz == kClk37124) {
        minPkg = family.iMinPkg37124;
    } else if (clockKHz == kClk9281 && HardwareBin2()) {
        minPkg = kMinPkg9281Bin2;
    } else {
        minPkg = kMinPkg9281;
    }
    iMinPkg = minPkg;
    this->iCMOSClk = clockKHz;
}

template <class Base>
void TriggerCamera<Base>::SetCMOSClk() {
    if (model.bDDR) {
        SetCMOSClk(kClkDDR);
        return;
    }
    if (HardwareBin2()) {
        SetCMOSClk(kClk9281);
        return;
    }
    if (!this->IsOpen()) return;
    if (this->bHighSpeed && !this->b16Bit)
        ApplyClock(kClk37124, 0);
    else
        ApplyClock(kClk18562, 1);
}

template <class Base>
bool TriggerCamera<Base>::SetCMOSClk(int clockKHz) {
    if (!this->IsOpen()) return false;
    uint8_t bits;
    if (model.bDDR)
        bits = this->bHighSpeed && !this->b16Bit ? 0 : 1;
    else if (clockKHz == kClk9281)
        bits = HardwareBin2() ? 0 : 2;
    else if (clockKHz == kClk18562)
        bits = 1;
    else if (clockKHz == kClk37124)
        bits = 0;
    else
        bits = 2;
    ApplyClock(clockKHz, bits);
    return true;
}

template <class Base>
void TriggerCamera<Base>::SetOutputDepth(bool on) {
    this->b16Bit = on;
    if (this->bHighSpeed && !on && !HardwareBin2()) {
        this->WriteSensorReg(0x3046, 0xF0);
        this->WriteSensorReg(0x3005, 0x00);
        this->ModifyFPGAReg(kFpgaMode, 0x11, 0);
        WriteSensorTable(*this, kHighSpeedTail);
    } else {
        this->WriteSensorReg(0x3046, 0xF1);
        this->WriteSensorReg(0x3005, HardwareBin2() ? 0x00 : 0x01);
        this->ModifyFPGAReg(kFpgaMode, 0x11, static_cast<uint8_t>(0x01 | (on ? 0x10 : 0)));
        WriteSensorTable(*this, kNormalTail);
    }
    iUSBRate = this->bUSB3Host ? kUsb3Rate : kUsb2Rate;
}

template <class Base>
bool TriggerCamera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    if (HardwareBin2()) return true;  // the binned readout has one speed; re-applied with the region
    SetOutputDepth(this->b16Bit);
    SetCMOSClk();
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetExp(this->lExpTime, this->bAutoExp);
    this->SetBrightness(this->iOffset);
    return true;
}

template <class Base>
bool TriggerCamera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    // Without frame memory the exposure is counted in lines of the line length set here, and a
    // running trigger capture refuses SetExp: a new line length alone would stretch or shorten
    // every triggered exposure. So a bandwidth that changes the line length during a trigger
    // capture is a readout change: the capture stops (a snap as failed), line length and exposure
    // are programmed together, and video starts again.
    const int32_t perc = autoBandwidth && !this->bAutoBandwidth ? (this->bUSB3Host ? 100 : 80)
                                                                 : std::clamp(percent, 40, 100);
    if (!this->bDDR && this->iCameraMode != ModeNormal && this->IsCapturing() && perc != this->iBandwidthPerc &&
        this->iCMOSClk >= kClk9281)
        return this->ChangeReadout([&] { return ApplyFPSPerc(percent, autoBandwidth); });
    return ApplyFPSPerc(percent, autoBandwidth);
}

template <class Base>
bool TriggerCamera<Base>::ApplyFPSPerc(int percent, bool autoBandwidth) {
    const int32_t lowest = model.bDDR ? kClkDDR : kClk9281;
    const int32_t clk = this->iCMOSClk;
    if (clk < lowest) return false;
    const int32_t v = StoreBandwidth(*this, percent, autoBandwidth);
    const bool usb3 = this->bUSB3Host;
    const int32_t perc = this->iBandwidthPerc;
    const int64_t lines = this->SensorLines(), cols = this->SensorColumns();
    const int32_t bytesPerPixel = this->b16Bit ? 2 : 1;
    const int32_t rate = usb3 ? kUsb3Rate : kUsb2Rate;

    int64_t pkg;
    float fPercent;
    if (this->bDDR) {
        // The frame memory absorbs the sensor's bursts: the line stays at its shortest and the
        // FPGA paces the link.
        pkg = iMinPkg;
        fPercent = static_cast<float>(int64_t{perc} * rate) / 400000.0f;
    } else {
        // Without frame memory the line is stretched until the sensor's output fits the link.
        const float fps100 = static_cast<float>(int64_t{iUSBRate} * 100) * 10.0f / static_cast<float>(bytesPerPixel) /
                             static_cast<float>(lines) / static_cast<float>(cols);
        int64_t p = TruncSat(1000000.0f / fps100 / static_cast<float>(lines + kFrameExtraLines) *
                             static_cast<float>(clk) / 1000.0f);
        p = std::max<int64_t>(p, iMinPkg);
        pkg = std::min<int64_t>(p > INT32_MAX / 100 ? kMaxPkg : p * 100 / perc, kMaxPkg);
        fPercent = 100.0f;
    }
    // A longer line that a long exposure's frame runs on stays until that call's SetExp below
    // programs frame and line together, so the exposure under way keeps its line.
    if (stretchedLine.SetBandwidthLine(pkg, this->iPkg.load(), model.bDDR)) {
        this->iPkg = static_cast<uint16_t>(pkg);
        this->SetFPGAPkg(static_cast<uint32_t>(pkg));
    }
    if (model.bDDR) this->SetFPGABandwidth(fPercent);

    const LogLabel label(model.className, "SetFPSPerc");
    const float fps = static_cast<float>(clk) * 1000.0f / static_cast<float>((lines + kFrameExtraLines) * pkg);
    LogSensorRate(*this, label, clk, fps, bytesPerPixel, cols, lines, v, pkg, fPercent, kRateLogStepwise);
    this->FinishLine();
    return true;
}

template <class Base>
void TriggerCamera<Base>::CalcFrameTime() {
    const int64_t lines = this->SensorLines(), cols = this->SensorColumns();
    const float lt = this->LineTimeUs();
    this->iFrameTime = TruncSat<int32_t>(lt * static_cast<float>(lines + kFrameTimeExtraLines));
    if (this->bDDR) {
        const int64_t rate = this->bUSB3Host ? kUsb3Rate : kUsb2Rate;
        const float bytesPerUs = static_cast<float>(this->iBandwidthPerc * rate) * 10.0f / 1000.0f / 1000.0f;
        const int64_t bytes = (this->b16Bit ? 2 : 1) * cols * lines;
        this->iTransferTime = TruncSat<int32_t>(static_cast<float>(bytes) / bytesPerUs);
    } else {
        this->iTransferTime = 0;
    }
}

template <class Base>
void TriggerCamera<Base>::CalcMaxFPS() {
    if (this->lExpTime >= kMaxFpsBelowUs) return;
    const int64_t lines = this->SensorLines(), cols = this->SensorColumns();
    const int32_t bytesPerPixel = this->b16Bit ? 2 : 1;
    const int32_t clk = this->iCMOSClk;
    if (this->bDDR) {
        const int64_t rate = this->bUSB3Host ? kUsb3Rate : kUsb2Rate;
        const float link = static_cast<float>(this->iBandwidthPerc * rate) * 10.0f / 1000.0f / 1000.0f;
        const float usbFps = link * 1000.0f * 1000.0f / static_cast<float>(bytesPerPixel) /
                             static_cast<float>(lines) / static_cast<float>(cols);
        const float sensorFps = static_cast<float>(static_cast<double>(clk) * 1000.0 /
                                                   static_cast<double>(int64_t{this->iPkg.load()} * (lines + kFrameExtraLines)));
        const float sensorRate = static_cast<float>(bytesPerPixel * cols * lines) * sensorFps / 1000.0f / 1000.0f;
        this->fMaxFPS = std::min(sensorFps, usbFps);
        this->fDataRate = std::min(sensorRate, link);
    } else {
        const int32_t frameTime = this->iFrameTime;
        const float fps = frameTime > 0 ? static_cast<float>(1000000.0 / static_cast<double>(frameTime)) : 0.0f;
        this->fMaxFPS = fps;
        // A pixel rate: the samples' width is not counted.
        this->fDataRate = static_cast<float>(cols * lines) * fps / 1000.0f / 1000.0f;
    }
    this->LogPrintID(LogLabel(model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clk,
                     static_cast<double>(this->fDataRate.load()), static_cast<double>(this->fMaxFPS.load()),
                     static_cast<int>(this->iPkg.load()));
}

// ==== Exposure ===================================================================================

template <class Base>
bool TriggerCamera<Base>::SetExp(uint64_t us, bool autoExp) {
    const int mode = this->iCameraMode;
    // A running trigger capture keeps the exposure its frames were programmed with.
    if (mode != ModeNormal && this->IsCapturing())
        return false;
    // The exposure, the mode and the registers it is written to, whole: the capture thread tests
    // the mode under this lock before it times a long exposure, and closes a long exposure's gate
    // only once the camera, back in free-run, has the new exposure's frame registers.
    const orq::platform::LockGuard bracket(this->DeviceLock());
    const uint64_t e = this->StoreExposure(us, autoExp);

    const LogLabel label(model.className, "SetExp");
    if (e >= kLongExpUs && !this->bLongExpMode) {
        this->SetFPGARegBit(kFpgaCtrl, 6, true);
        this->SetFPGARegBit(kFpgaCtrl, 7, true);
        this->bLongExpMode = true;
        this->LogPrintID(label, "-----Enter long exp mode\n");
    } else if (e < kLongExpUs && this->bLongExpMode) {
        this->LogPrintID(label, "-----Exit long exp mode\n");
        this->SetFPGARegBit(kFpgaCtrl, 6, false);
        this->SetFPGARegBit(kFpgaCtrl, 7, false);
        SetCMOSClk();
        this->bLongExpMode = false;
    }
    if (model.bShortExpBit6 && e < kLongExpUs) this->SetFPGARegBit(kFpgaCtrl, 6, true);

    // The line: the bandwidth's, or on the boards without frame memory the longer one this
    // exposure's stretched frame needs (below).
    const int64_t lines = this->SensorLines();
    const int64_t bandwidthPkg = stretchedLine.BandwidthLine(this->iPkg.load());
    float lt = this->LineTimeUs();
    uint64_t t = static_cast<uint64_t>(std::max(this->iFrameTime.load(), 0));
    if (!model.bDDR && bandwidthPkg != this->iPkg.load()) {
        lt = static_cast<float>(bandwidthPkg) * 1000.0f / static_cast<float>(this->iCMOSClk.load());
        t = static_cast<uint64_t>(std::max(TruncSat<int32_t>(lt * static_cast<float>(lines + kFrameTimeExtraLines)), 0));
    }
    if (model.bDDR)
        this->SetFPGAExpLength(TruncSat<uint32_t>(static_cast<float>(e) + kExpLengthExtraLines * lt));

    // The exposure the sensor is programmed with: a frame's worth where the FPGA times a longer one.
    uint64_t x = e;
    if (mode >= TrigA1 && mode <= TrigA3) {
        this->SetFPGARegBit(kFpgaCtrl, 7, true);
        const bool longer = e > t;
        this->SetFPGARegBit(kFpgaTrigger, 1, longer);
        // Without frame memory nothing but the sensor's frame times a triggered exposure: a longer
        // one is a stretched frame, as a free-running long exposure is.
        if (longer && model.bDDR) x = t;
    } else if (mode == ModeNormal) {
        const bool longExp = this->bLongExpMode;
        this->SetFPGARegBit(kFpgaTrigger, 1, longExp);
        if (longExp && model.bDDR) x = t;
    } else {
        this->LogPrintID(label, "Do not have this mode!");
    }

    // A stretched frame longer than the frame counter holds at this line runs on a longer line,
    // so that the frame is the exposure; the line goes back once the frame fits again.
    const FrameRegisterLimits lim{.clockKHz = this->iCMOSClk, .maxLines = kVmaxMax, .extraLines = 1,
                                  .maxPkg = kMaxPkg};
    stretchedLine.UseFor(x, !model.bDDR, this->iPkg.load(), lim, [&](int64_t p) {
        this->LogPrintID(label, "line for the exposure: pkg:%d\n", static_cast<int>(p));
        this->iPkg = static_cast<uint16_t>(p);
        this->SetFPGAPkg(static_cast<uint32_t>(p));
        CalcFrameTime();
    });
    lt = this->LineTimeUs();
    const int32_t frameTime = this->iFrameTime;
    t = static_cast<uint64_t>(std::max(frameTime, 0));

    int64_t vmax, ssh1;
    float rate;
    if (x > t) {
        vmax = TruncSat(static_cast<float>(x) / lt) + 1;
        ssh1 = 1;
        rate = static_cast<float>(1000000.0 / static_cast<double>(x));
    } else {
        vmax = int64_t{this->SensorLines()} + kFrameExtraLines;
        const int64_t n = TruncSat(static_cast<float>(x) / lt);
        ssh1 = std::clamp<int64_t>(vmax - n - 1, 1, std::max<int64_t>(vmax - 2, 1));
        rate = frameTime > 0 ? static_cast<float>(1000000.0 / static_cast<double>(frameTime)) : 0.0f;
    }
    vmax = std::min<int64_t>(vmax, kVmaxMax);
    this->lExpTime = e;
    this->iExpLines = static_cast<int32_t>(vmax - ssh1 - 2);

    this->LogPrintID(label, "VMAX:0x%x SSH1:0X%x %2.2fus 1f:%d fps:%2.2fus mode:%d timeus:%d\n",
                     static_cast<unsigned>(vmax), static_cast<unsigned>(ssh1), static_cast<double>(lt), frameTime,
                     static_cast<double>(rate), this->bLongExpMode ? 1 : 0, static_cast<int>(e));
    this->WriteSensorReg(kRegHold, 1);
    this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    this->WriteSensorReg(kRegSsh1, static_cast<uint8_t>(ssh1 & 0xFF));
    this->WriteSensorReg(kRegSsh1 + 1, static_cast<uint8_t>((ssh1 >> 8) & 0xFF));
    this->WriteSensorReg(kRegSsh1 + 2, static_cast<uint8_t>((ssh1 >> 16) & 0xFF));
    return this->WriteSensorReg(kRegHold, 0);
}

// ==== Gain, offset, white balance, frames ========================================================

template <class Base>
bool TriggerCamera<Base>::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    this->bAutoGain = autoGain;
    this->iGain = g;
    this->WriteSensorReg(kRegHold, 1);
    uint8_t v = 0;
    if (!this->ReadSensorReg(kRegClock, v)) v = 0;
    int32_t code;
    if (g > family.iGainSwitch) {
        // The high conversion gain takes over the first iGainSwitch of the gain.
        this->WriteSensorReg(kRegClock, static_cast<uint8_t>(v | kHighConversionBit));
        code = (g - family.iGainSwitch) / kGainStep;
    } else {
        this->WriteSensorReg(kRegClock, static_cast<uint8_t>(v & 0x0F));
        code = g / kGainStep;
    }
    this->WriteSensorReg(kRegGain, static_cast<uint8_t>(code));
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

template <class Base>
bool TriggerCamera<Base>::SetBrightness(int offset) {
    if (!family.bLoggedBrightness) return this->SetBrightnessPair(offset);
    this->iOffset = offset;
    this->WriteSensorReg(kRegOffsetHigh, High(offset));
    const bool ok = this->WriteSensorReg(kRegOffsetLow, Low(offset));
    this->LogPrintID(LogLabel(model.className, "SetBrightness"), "ORQK33 SetBrightness %d-->%d\n", offset,
                     this->iOffset.load());
    return ok;
}

template <class Base>
bool TriggerCamera<Base>::SetHardwareBin(bool on) {
    return this->AlwaysTrue(on);
}

template class TriggerCamera<CCameraBase>;
template class TriggerCamera<CCameraCool>;

}  // namespace orq::trigger
