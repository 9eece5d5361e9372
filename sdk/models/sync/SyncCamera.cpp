// The operations of the exposure-sync cameras, written once for every class and driven by the
// family table and the class row.
//
// Timing arithmetic runs in single precision, one operation at a time in the written order, and
// every conversion back to an integer truncates toward zero through TruncSat, so a line time made
// infinite by a clock of 0 (a saved "Fclk" of 0 before InitCamera) never becomes an undefined
// conversion.
#include "sdk/models/sync/SyncCamera.h"

#include <algorithm>
#include <cmath>

#include "platform/Platform.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/StretchedLine.h"

namespace orq::sync {

namespace {

using namespace design;
constexpr int64_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kPkgMax = 0xFFFF;  // the FPGA's line length register
constexpr int64_t kSsh1Max = 0x1FFFF, kSsh1Clamped = 0x1FFFE;

constexpr uint8_t kReqDDRInit = 0xAF;
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10, kFpgaReg39 = 39;
constexpr int kCtrlDataStopBit = 4, kCtrlMemPathBit = 5;
constexpr uint8_t kModeNormalReadout = 0x01, kMode16Bit = 0x10, kModeDDROff = 0x40;
constexpr uint16_t kStandbyStopped = 5;
constexpr uint16_t kFpgaBracket = 1, kFpgaGpsStartLine = 71, kFpgaGpsEndLine = 73;
constexpr float kLineClockMHz = 20.0f;  // the fixed sensor clock the line timing answers count
constexpr uint16_t kSensorReg1 = 0x001;  // readout fields of the ORQK27 and ORQK32 sensors

}  // namespace

SyncState::SyncState(const SyncModel &row)
    : DesignRows(row, *row.family),
      xOffset(row.family->readout[kNormal].xOffset),
      yOffset(row.family->readout[kNormal].yOffset),
      extraLines(row.family->readout[kNormal].extraLines),
      minLine(row.family->readout[kNormal].minLine[row.lines]),
      outputRate(row.family->iUsb3Rate) {}

int32_t SyncState::HwBinReadout(int32_t bin, bool hardwareBin) const {
    if (!hardwareBin) return -1;
    if (bin == 2 || bin == 4) return kHwBin24;
    if (bin == 3 && family.bHwBin3) return kHwBin3;
    return -1;
}

namespace {
// Register 1 reads back before each field write; a closed device reads as 0.
uint8_t ReadReg1(CCameraBase &cam) {
    uint8_t v = 0;
    if (!cam.IsOpen() || !cam.ReadSensorReg(kSensorReg1, v)) v = 0;
    return v;
}
}  // namespace

bool SetSensorReg1Low(CCameraBase &cam, uint8_t value) {
    return cam.WriteSensorReg(kSensorReg1, static_cast<uint8_t>((ReadReg1(cam) & 0x70) | value));
}

bool SetSensorReg1High(CCameraBase &cam, uint8_t value) {
    return cam.WriteSensorReg(kSensorReg1, static_cast<uint8_t>((ReadReg1(cam) & 0x1F) | (value << 5)));
}

SyncState *StateOf(CCameraBase *camera) { return dynamic_cast<SyncState *>(camera); }
const SyncState *StateOf(const CCameraBase *camera) { return dynamic_cast<const SyncState *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
SyncCamera<Base>::SyncCamera(const SyncModel &row) : DesignCamera<Base>(row.className, kSensorClockKHz), SyncState(row) {
    this->bCapFlags[kCapDDR] = 1;
    InitModelInfo();
    // Capability flag 42 is only known once the camera is open: a Pro board starts with its
    // longer line.
    this->StartControls(family.readout[kNormal].minLine[model.lines], true);
    this->iTempSource = 0;
    this->iCoolerType = family.iCoolerType;
    this->LoadControls();
    // The trigger loop belongs to the class: a camera lists its trigger input from the open on.
    if (family.bTrigger)
        capture::InstallTriggerCapture(*this, &SyncTriggerFunc);
    else
        this->TriggerThr.SetFunc(&NoTriggerCapture);
    for (int bin = 0; bin < 5; ++bin)
        for (int i = 0; i < 4; ++i)
            if (family.hwBinOffsets[bin][i] != 127) this->pHwBinOffsetMap[bin * 16 + i] = family.hwBinOffsets[bin][i];
}

template <class Base>
void SyncCamera<Base>::InitModelInfo() {
    const SyncFamily &f = family;
    static constexpr uint8_t kBins[] = {2, 3, 4};
    uint64_t caps = kCommonCaps | CapMask({kCapHardwareBin});
    if (f.bHighSpeed) caps |= CapMask({kCapHighSpeed});
    if (f.bAntiDew) caps |= CapMask({kCapAntiDewHeater});
    if (model.bGuidePort) caps |= CapMask({kCapGuidePort});
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = f.iMaxWidth, .iMaxHeight = f.iMaxHeight, .dPixelSize = f.dPixelSize,
        .iADCBits = f.iADCBits, .iBayerPattern = RGGB, .bUSB3 = true,
        .bins = kBins, .caps = caps,
        .iGainMin = f.iGainMin, .iGainMax = f.iGainMax, .iGainDefault = f.iGainDefault,
        .iOffsetMax = f.iOffsetMax, .iOffsetDefault = f.iOffsetDefault,
        .iWBR = f.iWBRDefault, .iWBB = f.iWBBDefault,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = f.fElecPerADU,
        .iLowGain = f.iLowGain, .iOffsetLowGain = f.iOffsetLowGain,
        .iUnityGain = f.iUnityGain, .iOffsetUnityGain = f.iOffsetUnityGain,
        .iHighGain = f.iHighGain, .iOffsetHighGain = f.iOffsetHighGain,
        .iAutoGainMax = f.iAutoGainMax,
        .iHeaterType = f.iHeaterType >= 0 ? f.iHeaterType : f.bAntiDew ? 2 : 0,
        .filledIn = f.filledIn,
    });
    this->iTempSource = 0;
}

// ==== Helpers ====================================================================================

template <class Base>
LineSet SyncCamera<Base>::Lines() const {
    if (model.lines == kLinesPro && this->CapFlag(family.variantFlag)) return kLinesPro42;
    return model.lines;
}

template <class Base>
bool SyncCamera<Base>::HighSpeedActive(bool asked) const {
    if (!asked) return false;
    return !family.bHighSpeedOnVariant || this->CapFlag(family.variantFlag);
}

template <class Base>
int32_t SyncCamera<Base>::MinLineOf(const ReadoutMode &mode) const {
    return mode.minLine[Lines()];
}

// ==== Start-up and readout =======================================================================

template <class Base>
bool SyncCamera<Base>::InitCamera() {
    if (!family.bNoLogId) this->SetLogID(static_cast<int32_t>(this->iPID));
    if (!this->IsOpen()) return false;
    this->WorkingThr.SetFunc(&SyncWorkingFunc);
    this->AllocImageBuffers();
    this->SetHPCStates();
    this->StoreFPGAVer();
    if (family.bVersionPause) platform::SleepMs(10);

    const bool variant = this->CapFlag(family.variantFlag) && !family.startupVariant.empty();
    WriteSensorTable(*this, variant ? family.startupVariant : family.startup);
    WriteSensorTable(*this, family.afterStartup);

    this->ModifyFPGAReg(kFpgaCtrl, 0x01, 0, !family.bCtrlBitUnread);
    if (family.bUsb3Flag) this->SetFPGAUsb3Flag(this->bUSB3Host);
    platform::SleepMs(20);
    this->SendCMD(kReqDDRInit);
    if (!this->FPGADDRTest()) return false;
    this->SetFPGARegBit(kFpgaCtrl, kCtrlMemPathBit, true);
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    this->ModifyFPGAReg(kFpgaMode, kModeDDROff, this->bDDR ? 0 : kModeDDROff);
    this->ModifyFPGAReg(kFpgaMode, kMode16Bit, kModeNormalReadout);
    this->ModifyFPGAReg(kFpgaReg39, 0x03, 0);
    this->SetFPGAGain(128, 128, 128, 128);

    if constexpr (std::is_base_of_v<CCameraCool, Base>) {
        if (family.bInitCooling) this->InitCooling(family.iCoolerDA);
        this->StartCooler();
    }

    LeaveLongExpModeAtStart(*this);
    this->WriteSavedControls(this->bUSB3Host ? 100 : 80, [this] {
        InitSensorMode(this->bHardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    });

    // Stopped and in standby, as the capture thread leaves the sensor when it ends.
    if (!family.leaveStopped.empty()) {
        capture::RunSequence(*this, family.leaveStopped);
    } else {
        this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
        this->WriteSensorReg(family.standbyReg, kStandbyStopped);
        this->SetSensorStandby(true);
    }

    if (family.bGpsLines && this->IsGPSSupported()) {
        // The lines at which the receiver's time is latched: the first and the last of the sensor.
        const auto writeLine = [this](uint16_t lowReg, int32_t line) {
            this->WriteFPGAReg(kFpgaBracket, 1);
            if (this->WriteFPGAReg(lowReg, static_cast<uint8_t>(line & 0xFF)))
                this->WriteFPGAReg(static_cast<uint16_t>(lowReg + 1), static_cast<uint8_t>((line >> 8) & 0xFF));
            this->WriteFPGAReg(kFpgaBracket, 0);
        };
        writeLine(kFpgaGpsStartLine, 0);
        writeLine(kFpgaGpsEndLine, this->iMaxHeight - 1);
    }
    return true;
}

template <class Base>
bool SyncCamera<Base>::InitSensorMode(bool hardwareBin, int bin, bool highSpeed, int imageType) {
    this->iBin = bin;
    const bool is16 = imageType == 3 || imageType == kImg16Bit;
    const LogLabel label(model.className, "InitSensorMode");
    this->LogPrintID(label, "HardwareBin:%d Bin:%d b16Bit:%d\n", hardwareBin ? 1 : 0, bin, is16 ? 1 : 0);
    WriteSensorTable(*this, family.modePreamble.empty() ? family.startup : family.modePreamble);

    Readout r;
    if (hardwareBin && bin != 1 && (family.bHwBin3 || bin == 2 || bin == 4)) {
        if (bin == 2 || bin == 4) {
            r = kHwBin24;
        } else if (bin == 3) {
            r = kHwBin3;
        } else {
            this->LogPrintID(label, "Parameters Error, Camera will die!\n");
            return true;
        }
    } else {
        // A board without the high-speed readout reads normally, so sensor and FPGA agree.
        // Some sensors read 16-bit samples only at the normal pace: high speed then changes nothing.
        r = HighSpeedActive(highSpeed) && !(family.bHighSpeed8BitOnly && is16) ? kHighSpeed : kNormal;
    }
    const ReadoutMode &mode = family.readout[r];
    readout = r;
    xOffset = mode.xOffset;
    yOffset = mode.yOffset;
    extraLines = mode.extraLines;
    minLine = MinLineOf(mode);
    WriteSensorTable(*this, mode.table);
    if (family.bSensorReg1) {
        SetSensorReg1Low(*this, mode.reg1Low);
        SetSensorReg1High(*this, mode.reg1High);
    }
    // Bit 0 only in the normal full-resolution readout; bit 4 selects 16-bit output.
    this->ModifyFPGAReg(kFpgaMode, kModeNormalReadout | kMode16Bit,
                        static_cast<uint8_t>((r == kNormal ? kModeNormalReadout : 0) | (is16 ? kMode16Bit : 0)));
    return true;
}

template <class Base>
bool SyncCamera<Base>::Cam_SetResolution() {
    if (family.bWindowLine) this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "SetResolution!\n");
    const int64_t w = this->CameraWidth(), h = this->CameraHeight();
    const bool snap = family.bSnapStandbyWindow && this->bSnap;
    if (snap) this->SetSensorStandby(true);
    family.formulas.writeWindow(*this, *this, w, h,
                                static_cast<uint32_t>(std::min<int64_t>((this->b16Bit ? 2 : 1) * w * h / 4, UINT32_MAX)));
    if (snap) this->SetSensorStandby(false);
    this->SetFPGAHeight(static_cast<uint32_t>(h));
    this->SetFPGAWidth(static_cast<uint32_t>(w));
    return true;
}

template <class Base>
bool SyncCamera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    if (!this->RegionInRange(width, height, bin, imgType)) return false;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    // A frame of fewer lines than the sensor's window can hold would never arrive whole.
    const bool cameraBins = HwBinReadout(bin, this->bHardwareBin) >= 0;
    if (int64_t{height} * this->CameraBinFactor(bin, this->bHardwareBin) < family.minLines[cameraBins ? 1 : 0]) return false;
    const LogLabel label(model.className, "SetResolution");
    if (family.bTypeLine) this->LogPrintID(label, "wpf SetResolution IType, %d", imgType);
    if (cameraBins && (height % 2 != 0 || width % 8 != 0)) return false;
    if (sh % 2 != 0 || sw % 8 != 0) return false;

    this->iHeight = height;
    this->iWidth = width;
    if (imgType != this->iImgType || bin != this->iBin)
        InitSensorMode(this->bHardwareBin, bin, this->bHighSpeed, imgType);
    this->LogPrintID(label, "SetResolution: sPx:%d, sPy:%d, w:%d, h:%d, bin:%d \n", this->iStartX.load(),
                     this->iStartY.load(), width, height, bin);
    this->iImgType = imgType;
    this->iBin = bin;

    // Always centred; a caller who wants another place sets it afterwards.
    this->SetStartPos(static_cast<int>((this->iMaxWidth - sw) / 2), static_cast<int>((this->iMaxHeight - sh) / 2));
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    this->FinishRegion();
    return true;
}

template <class Base>
CCameraBase::StartPoint SyncCamera<Base>::AlignStart(int x, int y) const {
    int32_t sx = std::max(x, 0), sy = std::max(y, 0);
    family.formulas.alignStart(*this, *this, sx, sy);
    const int64_t bw = int64_t{this->iWidth} * this->iBin, bh = int64_t{this->iHeight} * this->iBin;
    int32_t startY = static_cast<int32_t>(sy + bh > this->iMaxHeight ? this->iMaxHeight - bh : sy);
    int32_t startX = static_cast<int32_t>(sx + bw > this->iMaxWidth ? this->iMaxWidth - bw : sx);
    if (family.formulas.fitStart) family.formulas.fitStart(*this, *this, startX, startY);
    // Rows step by 2 and columns by the family's step (the sensor's; where the camera bins, the
    // column its FPGA crop gives, placed above), on a multiple of the bin, also when pulled back.
    const bool cameraBins = this->HwBinReadout(this->iBin, this->bHardwareBin) >= 0;
    return {static_cast<int32_t>(this->StartOnOwnMosaic(startX, cameraBins ? 1 : family.startColumnStep)),
            static_cast<int32_t>(this->StartOnOwnMosaic(startY, 2))};
}

template <class Base>
bool SyncCamera<Base>::SetStartPos(int x, int y) {
    const CCameraBase::StartPoint at = AlignStart(x, y);
    this->iStartY = at.y;
    this->iStartX = at.x;
    if (this->bCutDark) this->AdjustDarkBuff();
    if (this->bHPC) this->AdjustHPCTable();
    if (family.bStartPosLine)
        this->LogPrintID(LogLabel(model.className, "SetStartPos"),
                         family.startPosLine ? family.startPosLine : "SetStartPos X:%d Y:%d\n", this->iStartX.load(),
                         this->iStartY.load());
    family.formulas.writeStart(*this, *this);
    return true;
}

// ==== Frame timing ===============================================================================

template <class Base>
bool SyncCamera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    const auto [w, h, clk, usb3, bytesPerPixel] = this->CurrentFrame();
    if (clk < kSensorClockKHz) return false;
    const int32_t rate = usb3 ? family.iUsb3Rate : kUsb2Rate;
    const int64_t lines = h + extraLines.load();

    int32_t v = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    if (family.formulas.bandwidthFloor) v = family.formulas.bandwidthFloor(*this, v);
    const int32_t perc = StoreBandwidth(*this, v, autoBandwidth, usb3 ? 100 : 80);
    const LinePlan plan = PlanLine(this->bDDR, rate,
                                   {.usbRate = outputRate, .bytesPerPixel = bytesPerPixel, .columns = w, .rows = h,
                                    .frameLines = lines, .clockKHz = clk, .minPkg = minLine, .percent = perc});
    const int64_t line = plan.pkg;
    const float p = plan.fpgaPercent;
    // A longer line that an edge-triggered long exposure's frame runs on stays until this call's
    // SetExp (FinishLine) programs frame and line together, so the exposure under way keeps it.
    if (stretchedLine.SetBandwidthLine(line, this->iPkg.load())) {
        this->iPkg = static_cast<uint16_t>(line);
        this->SetFPGAPkg(static_cast<uint32_t>(line));
    }
    this->SetFPGABandwidth(p);

    const LogLabel label(model.className, "SetFPSPerc");
    const float fps = static_cast<float>(clk) * 1000.0f / static_cast<float>(lines * line);
    LogSensorRate(*this, label, clk, fps, bytesPerPixel, w, h, v, line, p, kRateLogStepwise);
    this->FinishLine();
    return true;
}

template <class Base>
void SyncCamera<Base>::CalcFrameTime() {
    const float lt = this->LineTimeUs();
    this->iFrameTime = TruncSat<int32_t>(lt * static_cast<float>(int64_t{this->CameraHeight()} + extraLines.load()));
    this->SetTransferTime(this->bUSB3Host ? family.iUsb3Rate : kUsb2Rate);
}

template <class Base>
bool SyncCamera<Base>::SetExp(uint64_t us, bool autoExp) {
    const int64_t h = this->CameraHeight();
    const LogLabel label(model.className, "SetExp");
    LongExpLines lines;
    if (family.enterLongLine) lines.enter = family.enterLongLine;
    if (family.exitLongLine) lines.exit = family.exitLongLine;
    uint64_t e;
    {
        // The capture thread takes exposure and mode together under this lock before it times a
        // long exposure: it never sees the new exposure with the old mode.
        std::lock_guard<platform::RecursiveLock> lk(this->DeviceLock());
        e = this->StoreExposure(us, autoExp);
        FollowLongExpMode(*this, label, e, kLongExpBits, kLongExpUs, lines);
    }

    UseLineFor(e, label);
    const float lt = this->LineTimeUs();
    const int32_t frameTime = this->iFrameTime;
    CalcMaxFPS();
    const bool longExp = this->bLongExpMode;
    // In long-exposure mode the capture thread times the exposure; the sensor only has to keep
    // its frames a little longer than it takes to read them. An edge trigger starts an exposure
    // that no thread times: there the sensor's frame is the exposure, stretched as long as it is.
    const int mode = this->iCameraMode.load();
    const bool edge = mode >= TrigA1 && mode <= TrigA3;
    const int64_t t = longExp && !edge ? int64_t{frameTime} + family.iLongExpTailUs : static_cast<int64_t>(e);
    const int64_t n = std::clamp<int64_t>(TruncSat(static_cast<float>(t) / lt), 0, 0xFFFFFFFF);

    const int64_t margin = family.ssh1Margin;
    const int64_t sub = family.ssh1Sub > 0 ? family.ssh1Sub : margin;
    int64_t vmax, ssh1;
    if (t > frameTime) {
        // The lines the stretch adds start the shutter later, not earlier: the exposure does not
        // grow with them, and the camera exposes at most the margin's lines fewer than n (the
        // exposure lines, VMAX - SSH1 - margin), its own margin. A family that adds fewer lines
        // than its shutter starts into the frame (ORQK32 adds none) is stretched by the shutter's
        // start instead, else its exposure would be that many lines short.
        ssh1 = std::max<int64_t>(family.stretchSsh1, family.stretchAdd - margin);
        vmax = n + std::max<int64_t>(family.stretchAdd, ssh1);
    } else {
        vmax = h + extraLines.load();
        ssh1 = std::max(std::min(vmax - n - sub, vmax - margin), margin);
    }
    vmax = std::min(vmax, kVmaxMax);
    if (ssh1 > kSsh1Max) ssh1 = kSsh1Clamped;
    this->iExpLines = static_cast<int32_t>(vmax - ssh1 - margin);

    LogVmax(*this, label, vmax, ssh1, lt, frameTime, longExp, e);
    this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    // The sensor counts its shutter start in pairs of lines (most sensors not while they bin 2 x 2).
    if (family.ssh1Units == Ssh1Units::PairsAlways || HwBinReadout(this->iBin, this->bHardwareBin) != kHwBin24)
        ssh1 = family.ssh1Units == Ssh1Units::PairsFloored ? std::max<int64_t>(ssh1 / 2, margin) : ssh1 / 2;
    shr = static_cast<uint32_t>(ssh1);
    if (family.bSsh1Line) this->LogPrintID(label, "SSH1:0X%x \n", static_cast<unsigned>(ssh1));
    this->WriteSensorReg(family.ssh1Reg, static_cast<uint8_t>(ssh1 & 0xFF));
    return this->WriteSensorReg(static_cast<uint16_t>(family.ssh1Reg + 1), static_cast<uint8_t>((ssh1 >> 8) & 0xFF));
}

template <class Base>
void SyncCamera<Base>::UseLineFor(uint64_t us, const char *label) {
    const int mode = this->iCameraMode.load();
    const FrameRegisterLimits lim{.clockKHz = this->iCMOSClk, .maxLines = kVmaxMax, .extraLines = family.stretchAdd,
                                  .maxPkg = kPkgMax};
    stretchedLine.UseFor(us, mode >= TrigA1 && mode <= TrigA3, this->iPkg.load(), lim, [&](int64_t pkg) {
        this->LogPrintID(label, "line for the exposure: pkg:%d\n", static_cast<int>(pkg));
        this->iPkg = static_cast<uint16_t>(pkg);
        this->SetFPGAPkg(static_cast<uint32_t>(pkg));
        CalcFrameTime();
    });
}

template <class Base>
void SyncCamera<Base>::CalcMaxFPS() {
    const int64_t h = this->CameraHeight();
    CalcLinkMaxFps(*this, model.className, this->CameraWidth(), h, h + extraLines.load(),
                   this->bUSB3Host ? family.iUsb3Rate : kUsb2Rate);
}

// ==== Output depth, high speed, hardware binning =================================================

template <class Base>
void SyncCamera<Base>::SetOutputDepth(bool on) {
    this->b16Bit = on;
    const bool binned = HwBinReadout(this->iBin, this->bHardwareBin) >= 0;
    const bool fast = HighSpeedActive(this->bHighSpeed) && !(family.bHighSpeed8BitOnly && on);
    this->ModifyFPGAReg(kFpgaMode, kModeNormalReadout | kMode16Bit,
                        static_cast<uint8_t>((binned || fast ? 0 : kModeNormalReadout) | (on ? kMode16Bit : 0)));
    outputRate = this->bUSB3Host ? family.iUsb3Rate : kUsb2Rate;
}

template <class Base>
void SyncCamera<Base>::Reapply(bool restartVideo) {
    InitSensorMode(this->bHardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    this->ReprogramRegion(this->iStartX, this->iStartY, restartVideo);
}

template <class Base>
bool SyncCamera<Base>::SetHighSpeedMode(bool on) {
    if (!family.bHighSpeed && !family.bHighSpeedOnVariant) return this->SetHighSpeedModeFlag(on);
    this->bHighSpeed = on;
    // Without the variant board (or at 16 bits) the flag waits for the next readout change.
    if (family.bHighSpeedOnVariant && (!this->CapFlag(family.variantFlag) || this->b16Bit)) return true;
    // 16-bit frames read at the normal pace either way: nothing to reprogram.
    if (family.bHighSpeed8BitOnly && this->b16Bit && HwBinReadout(this->iBin, this->bHardwareBin) < 0) return true;
    Reapply(this->StopCaptureForChange());
    return true;
}

template <class Base>
bool SyncCamera<Base>::SetHardwareBin(bool on) {
    const int32_t bin = this->iBin;
    const bool enoughLines = int64_t{this->iHeight} * this->CameraBinFactor(bin, on) >= family.minLines[on ? 1 : 0];
    return this->SwitchHardwareBin(on, HwBinReadout(bin, true) >= 0, enoughLines,
                                   [this](bool restartVideo) { Reapply(restartVideo); });
}

// ==== Gain, offset, white balance, frames, temperature ===========================================

template <class Base>
bool SyncCamera<Base>::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, family.iGainMin, family.iGainMax);
    this->iGain = g;
    this->bAutoGain = autoGain;
    family.formulas.writeGain(*this, g);
    return true;
}

template <class Base>
bool SyncCamera<Base>::SetBrightness(int offset) {
    this->iOffset = offset;
    return family.formulas.writeOffset(*this, offset, HwBinReadout(this->iBin, this->bHardwareBin) >= 0);
}

template <class Base>
void SyncCamera<Base>::PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) {
    if (family.formulas.patchFrame) family.formulas.patchFrame(*this, frame, bytes, rowBytes);
}

template <class Base>
float SyncCamera<Base>::GetSensorTempInside() {
    // The value the temperature read and the cooler thread last stored; no device access.
    return this->fTemperature.load();
}

template <class Base>
bool SyncCamera<Base>::GetRollingInterval(int *interval) {
    if (!family.bLineTiming) return Base::GetRollingInterval(interval);
    if (interval) *interval = this->iPkg.load() / static_cast<int>(kLineClockMHz);
    return true;
}

template <class Base>
bool SyncCamera<Base>::GetSHR0Time(float *time) {
    if (!family.bLineTiming) return Base::GetSHR0Time(time);
    // 64-bit: twice a long line times a large shutter value overflows 32 bits.
    const int64_t product = 2 * int64_t{this->iPkg.load()} * shr.load();
    const float t = static_cast<float>(product) / (kLineClockMHz * 1000000.0f) * 1000000.0f;
    if (time) *time = t;
    this->LogPrintID(LogLabel(model.className, "GetSHR0Time"), "SHR: %d, PKG: %d, Time: %f\n",
                     static_cast<int>(shr.load()), static_cast<int>(this->iPkg.load()), static_cast<double>(t));
    return true;
}

template class SyncCamera<CCameraBase>;
template class SyncCamera<CCameraCool>;

}  // namespace orq::sync
