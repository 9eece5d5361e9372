// The operations of the timed cameras, written once for all 23 classes and driven by their family
// table and class row.
//
// Timing arithmetic runs in single precision, one operation at a time in the written order, with
// integer operands converted where they enter and every conversion back to an integer truncating
// toward zero: the sensor's HMAX, VMAX and SSH1 and the FPGA's idle count depend on it (HMAX of
// pkg 119 is 220, not 221).
#include "sdk/models/timed/TimedCamera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sdk/core/ProductIds.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/timed/TimedSensorTables.h"

namespace orq::timed {

namespace {

using namespace design;
// In long-exposure mode the sensor's frames are this much longer than its frame time.
constexpr int32_t kLongExpFrameMarginUs = 10000;
constexpr int32_t kUsb3Throughput = 400000, kUsb2Throughput = 43272;  // thousands of bytes per s
// The sensor's line-length unit against the FPGA's.
constexpr float kHmaxPerPkg = 1.85625f;
constexpr uint32_t kVmaxMax = 0xFFFFFF;
constexpr uint32_t kSsh1Max = 0x1FFFF, kSsh1Clamped = 0x1FFFE;
constexpr uint32_t kSsh1Min = 8;         // shutter start never before line 8
constexpr uint32_t kStretchLines = 8;    // a stretched frame: VMAX = n + 8, SSH1 = 8
constexpr int32_t kExpLinesTail = 6;      // lines between SSH1 and the frame's end not exposed
constexpr int32_t kGainMax = 600;
constexpr int32_t kGainStep = 3;          // one gain code step is 0.3 dB

constexpr uint16_t kRegStandby = 0x3000, kRegHold = 0x3001;
constexpr uint16_t kRegWinHeight = 0x3046, kRegStartY = 0x3044;
constexpr uint16_t kRegSsh1 = 0x3050;
constexpr uint16_t kRegGainSwitch = 0x3030;

// FPGA register 0: bit 4 holds the sensor's data back while streaming is stopped, bits 6 and 7
// mark long-exposure mode; start-up clears bit 0 and sets bit 5.
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;
constexpr int kCtrlDataStopBit = 4, kCtrlMemPathBit = 5;
constexpr uint8_t kModeNormalReadout = 0x01, kMode16Bit = 0x10, kModeDDROff = 0x40;

constexpr int64_t RoundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }

}  // namespace

TimedState::TimedState(const TimedModel &row)
    : DesignRows(row, *row.family),
      iSkipLines(row.family->readout[kReadoutNormal].iSkipLines),
      iBlankLines(row.family->readout[kReadoutNormal].iBlankLines),
      iMinPkg(row.family->readout[kReadoutNormal].iMinPkg) {}

TimedState *StateOf(CCameraBase *camera) { return dynamic_cast<TimedState *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
TimedCamera<Base>::TimedCamera(const TimedModel &row)
    : DesignCamera<Base>(row.className, kSensorClockKHz), TimedState(row) {
    this->bCapFlags[kCapDDR] = 1;
    InitModelInfo();
    this->StartControls(family.readout[kReadoutNormal].iMinPkg, true);
    this->iTempSource = 0;
    this->LoadControls();
}

template <class Base>
void TimedCamera<Base>::InitModelInfo() {
    const TimedFamily &f = family;
    static constexpr uint8_t kBinsTo2[] = {2}, kBinsTo4[] = {2, 3, 4};
    uint64_t caps = kCommonCaps | CapMask({kCapHardwareBin});
    if (f.bHighSpeed) caps |= CapMask({kCapHighSpeed});
    if (model.bGuidePort) caps |= CapMask({kCapGuidePort});
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = f.iMaxWidth, .iMaxHeight = f.iMaxHeight, .dPixelSize = f.dPixelSize,
        .iADCBits = 12, .iBayerPattern = RGGB,  // RGGB on the mono sensors too
        .bUSB3 = true,
        .bins = f.bBinsTo4 ? std::span<const uint8_t>(kBinsTo4) : std::span<const uint8_t>(kBinsTo2),
        .caps = caps,
        .iGainMax = kGainMax, .iGainDefault = f.iGainDefault,
        .iOffsetMax = f.iOffsetMax, .iOffsetDefault = model.iOffsetDefault,
        .iWBR = f.iWBRDefault, .iWBB = f.iWBBDefault,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = model.fElecPerADU,
        .iOffsetLowGain = f.iOffsetLowGain,
        .iUnityGain = f.iUnityGain >= 0 ? f.iUnityGain : GainFactorToGain(model.fElecPerADU),
        .iOffsetUnityGain = f.iOffsetUnityGain,
        .iHighGain = model.iHighGain, .iOffsetHighGain = f.iOffsetHighGain,
        .iHeaterType = 1,
        .filledIn = {&kSensorInitFilledIn},
    });
}

// ==== Helpers ====================================================================================

template <class Base>
int64_t TimedCamera<Base>::FrameLines() const {
    const int64_t lines = iBlankLines + int64_t{this->CameraHeight()};
    return this->HardwareBinInEffect() ? 2 * lines : lines;
}

// ==== Start-up and readout =======================================================================

template <class Base>
bool TimedCamera<Base>::InitCamera() {
    if (!BeginInitCamera(*this, &TimedWorkingFunc)) return false;

    this->WriteSensorReg(kRegHold, 1);
    WriteSensorTable(*this, family.sensorInit);
    WriteSensorTable(*this, family.trailing);
    this->WriteSensorReg(kRegHold, 0);

    StartFpga(*this);
    if (!this->FPGADDRTest()) return false;
    this->SetFPGARegBit(kFpgaCtrl, kCtrlMemPathBit, true);
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    this->ModifyFPGAReg(kFpgaMode, kModeDDROff, this->bDDR ? 0 : kModeDDROff);
    this->ModifyFPGAReg(kFpgaMode, kModeNormalReadout | kMode16Bit, kModeNormalReadout);
    this->SetFPGAGain(128, 128, 128, 128);

    StartCoolerIfCooled(*this);

    this->WriteSavedControls(this->bUSB3Host ? 100 : 80, [this] {
        InitSensorMode(this->bHardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    });
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    this->WriteSensorReg(kRegStandby, 1);
    return true;
}

template <class Base>
bool TimedCamera<Base>::InitSensorMode(bool hardwareBin, int bin, bool highSpeed, int imageType) {
    this->iBin = bin;
    const bool is16 = imageType == 3 || imageType == kImg16Bit;
    this->LogPrintID(LogLabel(model.className, "InitSensorMode"), "HardwareBin:%d Bin:%d b16Bit:%d\n",
                     hardwareBin ? 1 : 0, bin, is16 ? 1 : 0);
    this->WriteSensorReg(kRegHold, 1);

    // Hardware binning wins over high speed; high speed never carries 16-bit data.
    Readout r = kReadoutNormal;
    if (this->HardwareBinInEffect())
        r = kReadoutHardwareBin;
    else if (highSpeed && !is16)
        r = kReadoutHighSpeed;
    const ReadoutMode &mode = family.readout[r];
    iSkipLines = mode.iSkipLines;
    iBlankLines = mode.iBlankLines;
    iMinPkg = mode.iMinPkg;

    WriteSensorTable(*this, mode.before);
    this->SetFPGADataMode(r == kReadoutNormal ? 1 : 0, r == kReadoutHighSpeed ? 0 : is16);
    WriteSensorTable(*this, mode.after);
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

template <class Base>
bool TimedCamera<Base>::Cam_SetResolution() {
    const int64_t w = this->CameraWidth(), h = this->CameraHeight(), skip = iSkipLines;
    const int64_t bytesPerPixel = this->b16Bit ? 2 : 1;
    this->SetFPGAFrameSize(static_cast<uint32_t>(w * bytesPerPixel * h / 4));

    int64_t winWidth, winHeight;
    if (this->HardwareBinInEffect()) {
        winWidth = 2 * w;
        winHeight = family.winHeightHwBinFactor * (h + skip);
    } else {
        winWidth = RoundUp(w, 16);
        winHeight = RoundUp(h * family.winHeightScale + family.winHeightAdd, family.winHeightAlign) + skip;
    }
    this->WriteSensorReg(kRegHold, 1);
    this->WritePair(family.winWidthReg, static_cast<uint32_t>(winWidth));
    this->WritePair(kRegWinHeight, static_cast<uint32_t>(winHeight));
    this->WriteSensorReg(kRegHold, 0);
    this->SetFPGAHeight(static_cast<uint32_t>(h));
    this->SetFPGAWidth(static_cast<uint32_t>(w));
    if (family.bLogRegion)
        this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "Cam_SetResolution: %d, %d\n",
                         static_cast<int>(w), static_cast<int>(h));
    return true;
}

template <class Base>
bool TimedCamera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    if (!this->RegionFits(width, height, bin, imgType, (bin == 2 || bin == 4) && this->bHardwareBin)) return false;
    // A running video was stopped for the change by the caller and starts again after it.
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;

    this->iHeight = height;
    this->iWidth = width;
    if (imgType != this->iImgType || bin != this->iBin)
        InitSensorMode(this->bHardwareBin, bin, this->bHighSpeed, imgType);
    this->iImgType = imgType;
    this->iBin = bin;
    this->LogPrintID(LogLabel(model.className, "SetResolution"), "SetResolution: sPx:%d, sPy:%d, w:%d, h:%d, bin:%d \n",
                     this->iStartX.load(), this->iStartY.load(), width, height, bin);

    // The old start is kept while it still fits; it is in sensor pixels, the size in output
    // pixels, as the camera has always compared them.
    if (int64_t{this->iStartX} + width > this->iMaxWidth || int64_t{this->iStartY} + height > this->iMaxHeight) {
        this->iStartX = static_cast<int32_t>((this->iMaxWidth - sw) / 2);
        this->iStartY = static_cast<int32_t>((this->iMaxHeight - sh) / 2);
    }
    this->SetStartPos(this->iStartX, this->iStartY);
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    this->FinishRegion();
    return true;
}

template <class Base>
CCameraBase::StartPoint TimedCamera<Base>::AlignStart(int x, int y) const {
    x = std::max(x, 0) & ~1;
    y = std::max(y, 0) & ~3;
    const int64_t sw = int64_t{this->iWidth} * this->iBin, sh = int64_t{this->iHeight} * this->iBin;
    const int64_t sy = y + sh > this->iMaxHeight ? this->iMaxHeight - sh : y;
    const int64_t sx = x + sw > this->iMaxWidth ? this->iMaxWidth - sw : x;
    // A binned colour frame starts on the mosaic's grid, whoever bins it, so that the start
    // reported in binned pixels is the frame's origin.
    const auto onMosaic = [this](int64_t v, int64_t step) {
        return static_cast<int32_t>(
            Base::StartOnGrid(v, step, model.bColour, this->iBin));
    };
    return {onMosaic(sx, 2), onMosaic(sy, 4)};
}

template <class Base>
bool TimedCamera<Base>::SetStartPos(int x, int y) {
    const CCameraBase::StartPoint at = AlignStart(x, y);
    this->iStartY = at.y;
    this->iStartX = at.x;
    if (this->bCutDark) this->AdjustDarkBuff();
    if (this->bHPC) this->AdjustHPCTable();

    // The sensor crops horizontally; the FPGA only drops the skip lines at the top.
    this->SetFPGAXOffset(0);
    this->SetFPGAYOffset(static_cast<uint32_t>(iSkipLines.load()));
    WriteSensorTable(*this, family.startPreamble);
    this->WriteSensorReg(kRegHold, 1);
    this->WritePair(family.startXReg, static_cast<uint32_t>(this->iStartX.load()));
    this->WritePair(kRegStartY, static_cast<uint32_t>(this->iStartY.load() * family.startYScale));
    this->WriteSensorReg(kRegHold, 0);
    if (family.bLogRegion)
        this->LogPrintID(LogLabel(model.className, "SetStartPos"), "SetStartPos: %ld, %ld\n",
                         static_cast<long>(this->iStartX.load()), static_cast<long>(this->iStartY.load()));
    return true;
}

// ==== Frame timing ===============================================================================

template <class Base>
bool TimedCamera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    const auto [w, h, clk, usb3, bytesPerPixel] = this->CurrentFrame();
    if (clk < kSensorClockKHz) return false;

    const int32_t v = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    // Switching automatic bandwidth on starts from the host's full rate.
    const int32_t perc = StoreBandwidth(*this, v, autoBandwidth, usb3 ? 100 : 80);
    // Large 16-bit frames without frame memory run at most 90 % of a USB 3 link on some families.
    int32_t r = perc;
    if (!this->bDDR && family.bLimit90 && usb3 && this->b16Bit && v > 90) {
        const bool large = this->bHardwareBin
                               ? int64_t{this->iHeight} * this->iWidth > 921600
                               : int64_t{this->iBin} * this->iBin * this->iHeight * this->iWidth > 2073600;
        if (large) r = 90;
    }
    const int32_t logged = family.bLimit90 ? r : v;
    const int64_t lines = FrameLines();
    const LinePlan plan = PlanLine(this->bDDR, usb3 ? kUsb3Throughput : kUsb2Throughput,
                                   {.usbRate = iUSBThroughput, .bytesPerPixel = bytesPerPixel, .columns = w, .rows = h,
                                    .frameLines = lines, .clockKHz = clk, .minPkg = iMinPkg, .percent = r});
    const int64_t pkg = plan.pkg;
    const float p = plan.fpgaPercent;
    this->iPkg = static_cast<uint16_t>(pkg);
    const uint32_t hmax = static_cast<uint32_t>(TruncSat(static_cast<float>(pkg) * kHmaxPerPkg));
    const LogLabel label(model.className, "SetFPSPerc");
    this->LogPrintID(label, "Sensor HMAX:0X%x \n", hmax);
    this->WriteSensorReg(kRegHold, 1);
    this->WritePair(family.hmaxReg, hmax);
    this->WriteSensorReg(kRegHold, 0);
    this->SetFPGAPkg(static_cast<uint32_t>(pkg));
    this->SetFPGABandwidth(p);

    const float fps = static_cast<float>(clk) * 1000.0f / static_cast<float>(lines * pkg);
    LogSensorRate(*this, label, clk, fps, bytesPerPixel, w, h, logged, pkg, p, kRateLogStepwise);
    this->FinishLine();
    return true;
}

template <class Base>
void TimedCamera<Base>::CalcFrameTime() {
    const int64_t h = this->CameraHeight();
    // Counted without the doubling of a hardware-binned frame.
    this->iFrameTime = TruncSat<int32_t>(this->LineTimeUs() * static_cast<float>(iBlankLines + h));
    this->SetTransferTime(this->bUSB3Host ? kUsb3Throughput : kUsb2Throughput);
}

template <class Base>
bool TimedCamera<Base>::SetExp(uint64_t us, bool autoExp) {
    const int64_t h = this->CameraHeight();
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(this->DeviceLock());
    const uint64_t e = this->StoreExposure(us, autoExp);

    const LogLabel label(model.className, "SetExp");
    FollowLongExpMode(*this, label, e, kLongExpBits, kLongExpUs, {"Enter long exp mode\n", "Exit long exp mode\n"});
    modeLock.unlock();

    const float lt = this->LineTimeUs();
    const int32_t frameTime = this->iFrameTime;
    CalcMaxFPS();
    const bool longExp = this->bLongExpMode;
    // In long-exposure mode the capture thread times the exposure; the sensor only has to keep
    // its frames a little longer than it takes to read them.
    const uint64_t t = longExp ? static_cast<uint64_t>(int64_t{frameTime} + kLongExpFrameMarginUs) : e;
    // Bounded so that a line time of 0 cannot push VMAX past its own limit arithmetic.
    const int64_t n = std::clamp<int64_t>(TruncSat(static_cast<float>(t) / lt), 0, 0xFFFFFFFF);

    const bool hwBin = this->HardwareBinInEffect();
    int64_t vmax, ssh1;
    if (t > static_cast<uint64_t>(static_cast<uint32_t>(frameTime))) {
        // The shutter opens as many lines into the frame as it is stretched beyond n, whatever the
        // readout: the exposure is the n lines asked for (less the tail), as without binning.
        const int64_t added = hwBin ? family.hwBinStretchVmaxAdd : kStretchLines;
        vmax = n + added;
        ssh1 = added;
    } else {
        vmax = hwBin ? 2 * (iBlankLines + h) + family.hwBinShortVmaxAdd : iBlankLines + h;
        if (vmax - kSsh1Min <= n)
            ssh1 = kSsh1Min;
        else
            ssh1 = std::max<int64_t>(vmax - n - kSsh1Min, kSsh1Min);
        ssh1 = std::min<int64_t>(ssh1, vmax - kSsh1Min);
    }
    vmax = std::min<int64_t>(vmax, kVmaxMax);
    if (ssh1 > kSsh1Max) ssh1 = kSsh1Clamped;
    this->iExpLines = static_cast<int32_t>(vmax - ssh1 - kExpLinesTail);

    LogVmax(*this, label, vmax, ssh1, lt, frameTime, longExp, e);
    this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    this->LogPrintID(label, "SSH1:0X%x \n", static_cast<unsigned>(ssh1));
    this->WriteSensorReg(kRegHold, 1);
    this->WriteSensorReg(kRegSsh1, static_cast<uint8_t>(ssh1 & 0xFF));
    this->WriteSensorReg(kRegSsh1 + 1, static_cast<uint8_t>((ssh1 >> 8) & 0xFF));
    const bool ok = this->WriteSensorReg(kRegSsh1 + 2, static_cast<uint8_t>((ssh1 >> 16) & 0xFF));
    this->WriteSensorReg(kRegHold, 0);
    return ok;
}

template <class Base>
void TimedCamera<Base>::CalcMaxFPS() {
    const int64_t h = this->CameraHeight();
    CalcLinkMaxFps(*this, model.className, this->CameraWidth(), h, iBlankLines + h,
                   this->bUSB3Host ? kUsb3Throughput : kUsb2Throughput);
}

// ==== Output depth, high speed, hardware binning =================================================

template <class Base>
void TimedCamera<Base>::SetOutputDepth(bool on) {
    this->b16Bit = on;
    const bool packed = this->HardwareBinInEffect() || (this->bHighSpeed && !on);
    this->SetFPGADataMode(packed ? 0 : 1, on ? 1 : 0);
    iUSBThroughput = this->bUSB3Host ? kUsb3Throughput : kUsb2Throughput;
}

template <class Base>
void TimedCamera<Base>::ReapplyReadout(bool restartVideo) {
    const int32_t x = this->iStartX, y = this->iStartY;
    InitSensorMode(this->bHardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    this->ReprogramRegion(x, y, restartVideo);
}

template <class Base>
bool TimedCamera<Base>::SetHighSpeedMode(bool on) {
    // The readout switch of its own is not offered on every family; there only the flag is kept.
    if (!family.bHighSpeed) return this->SetHighSpeedModeFlag(on);
    this->bHighSpeed = on;
    if (this->b16Bit && !this->HardwareBinInEffect()) return true;  // takes effect at the next change
    ReapplyReadout(this->StopCaptureForChange());
    return true;
}

template <class Base>
bool TimedCamera<Base>::SetHardwareBin(bool on) {
    const bool binsHere = this->iBin == 2 || this->iBin == 4;
    return this->SwitchHardwareBin(on, binsHere, true, [this](bool restartVideo) { ReapplyReadout(restartVideo); });
}

// ==== Gain, offset, white balance, frames ========================================================

template <class Base>
bool TimedCamera<Base>::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    this->bAutoGain = autoGain;
    this->iGain = g;
    this->WriteSensorReg(kRegHold, 1);
    int32_t code = g / kGainStep;
    if (family.bGainSwitch) {
        // From the switch point the sensor runs at its high conversion gain, which takes over
        // iGainSwitchSub of the gain: the code drops there.
        const bool high = g >= family.iGainSwitchAt;
        this->WriteSensorReg(kRegGainSwitch, high ? 1 : 0);
        if (high) code = (g - family.iGainSwitchSub) / kGainStep;
    }
    const bool ok = this->WritePair(family.gainReg, static_cast<uint32_t>(code));
    this->WriteSensorReg(kRegHold, 0);
    return ok;
}

template <class Base>
bool TimedCamera<Base>::SetBrightness(int offset) {
    if (family.bBrightness200) return this->SetBrightness200(offset);
    const int32_t v = std::clamp(offset, 0, family.iOffsetMax);
    this->iOffset = v;
    this->WriteSensorReg(kRegHold, 1);
    const bool ok = this->WritePair(family.offsetReg, static_cast<uint32_t>(v));
    this->WriteSensorReg(kRegHold, 0);
    return ok;
}

template class TimedCamera<CCameraBase>;
template class TimedCamera<CCameraCool>;

}  // namespace orq::timed
