// The operations of the ORQK48 cameras, written once for the seven classes and driven by their
// class rows.
//
// Timing arithmetic runs in single precision (line time, VMAX, SHS, line length, frame and
// transfer time, the FPGA's output pacing), every conversion back to an integer truncating toward
// zero; the sensor's frame rate of the frame-memory builds is worked out in double and kept in
// single, as the camera always has.
#include "sdk/models/cooled/K48Camera.h"
#include "sdk/models/cooled/CooledStart.h"

#include <algorithm>

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ModelSetup.h"

namespace orq::cooled {

namespace {

using namespace design;
constexpr uint64_t kLongExpDDRUs = 2000000, kLongExpUsb2Us = 5000000;
constexpr int32_t kUsb3Rate = 390906;  // thousands of bytes per second at 100 %
constexpr float kFpgaFullRate = 400000.0f;                // the frame memory's output, same unit
constexpr int32_t kBandwidthStart = 80;
constexpr int32_t kGainMax = 600, kGainSplit = 300;
constexpr double kGainStep = 0.9375;  // gain units per register count
constexpr uint16_t kGainUnityCode = 0x100, kGainFullCode = 0x240, kGainSecondMax = 0x23F;
constexpr int32_t kPatternMin = -2, kPatternMax = 4;
constexpr uint8_t kPatternUnity = 128;
constexpr uint32_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kFrameExtraLines = 200;  // lines a frame takes beyond the delivered ones
constexpr int32_t kXOffset = 60;           // columns the FPGA skips before the window

// FPGA registers.
constexpr uint16_t kFpgaControl = 0, kFpgaBracket = 1, kFpgaXLow = 2, kFpgaXHigh = 3;
constexpr uint16_t kFpgaColumnsLow = 4, kFpgaColumnsHigh = 5, kFpgaYOffset = 6;
constexpr uint16_t kFpgaLinesLow = 8, kFpgaLinesHigh = 9, kFpgaMode = 10, kFpgaExposure = 11;
constexpr uint16_t kFpgaRedGain = 13, kFpgaBlueGain = 14;
constexpr uint16_t kFpgaVmax = 16, kFpgaPkg = 19, kFpgaOutputPace = 36;
// Register 0: 0x31 frame output closed; 0xA1 / 0xA3 long exposure selected.
constexpr uint8_t kControlStopped = 0x31, kControlLongStopped = 0xF1;
constexpr uint8_t kControlLong = 0xA1, kControlLongHwBin = 0xA3, kControlHwBinBit = 0x02;
// Register 10: bit 0 the 12-bit readout, bit 4 16-bit output, bit 6 frame memory bypassed.
constexpr uint8_t kMode12Bit = 0x01, kMode16Bit = 0x10, kModeDDROff = 0x40;

// Sensor registers.
constexpr uint16_t kRegShutter = 0x57, kRegOffset = 0x1CC, kRegGain = 0x52, kRegGainHigh = 0x54;
constexpr uint16_t kRegFirstRow = 0x1DC, kRegLastRow = 0x1DD;
constexpr uint16_t kRegRowsA = 0x118, kRegRowsB = 0x11E, kRegRowsC = 0x11C, kRegRowsD = 0x109;

// The shortest line of each readout mode, by clock group: {20000 kHz, 37125 kHz}.
struct PkgPair {
    int32_t ddr, plain;
};
constexpr PkgPair kPkg12Bit8{367, 680}, kPkg12Bit16{469, 871}, kPkg10Bit{240, 435}, kPkgBinned{214, 397};
constexpr int32_t kClockDDR = 20000;

int32_t PkgOf(const K48Model &m, PkgPair p) { return m.iClockKHz == kClockDDR ? p.ddr : p.plain; }

}  // namespace

K48State::K48State(const K48Model &row) : DesignRows(row), iMinPkg(PkgOf(row, kPkg12Bit8)) {}

K48State *K48StateOf(CCameraBase *camera) { return dynamic_cast<K48State *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
K48Camera<Base>::K48Camera(const K48Model &row) : DesignCamera<Base>(row.className, row.iClockKHz), K48State(row) {
    this->bCapFlags[kCapDDR] = model.bDDR ? 1 : 0;
    InitModelInfo();
    if (model.bPatternAdjust) this->bCapFlags[kCapPatternAdjust] = 1;
    this->iOffsetDefault = 10;
    if (model.bPatternAdjust) {
        this->iPattern = 0;
        this->iPatternMax = kPatternMax;
        this->iPatternMin = kPatternMin;
    }
    this->iOffset = 10;
    this->StartControls(iMinPkg.load() & 0xFFFF, model.bDDR, kBandwidthStart);
    this->bHwBinSum = true;  // a hardware-binned pixel is the sum of its pixels
    if (model.iCoolerType > 0) this->iCoolerType = model.iCoolerType;
    this->LoadSetting();
    // The device is not open yet: this only brings the loaded balance into range.
    if (model.bColour) SetWhiteBalance(this->iWB_R, this->iWB_B, this->bAutoWB);
    // Hardware-bin rows for bins 2, 3 and 4: column and row offsets of the even and odd phases.
    constexpr int8_t kShift[3][4] = {{0, -2, 0, -2}, {0, -4, -2, -6}, {0, 2, 0, 2}};
    for (int bin = 2; bin <= 4; ++bin)
        for (int i = 0; i < 4; ++i) this->pHwBinOffsetMap[16 * bin + i] = kShift[bin - 2][i];
}

template <class Base>
void K48Camera<Base>::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2, 3, 4};
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = 4656, .iMaxHeight = 3520, .dPixelSize = 3.8, .iADCBits = 12,
        .iBayerPattern = GRBG,  // also on the mono builds
        .bUSB3 = true, .bins = kBins,
        .caps = kCommonCaps | CapMask({kCapHardwareBin, kCapHighSpeed, kCapGuidePort}),
        .iGainMax = kGainMax, .iGainDefault = 0,
        .iOffsetMax = 100, .iOffsetDefault = 10,
        .iWBR = 52, .iWBB = 95,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = 4.96f, .iOffsetLowGain = 10,
        .iUnityGain = GainFactorToGain(4.96f), .iOffsetUnityGain = 21,
        .iHighGain = kGainSplit, .iOffsetHighGain = 50,
        .iAutoGainMax = kGainSplit, .iHeaterType = 1,
        .filledIn = {&kK48StartUpFilledIn},
    });
    this->bMonoBin = false;
}

// ==== Helpers ====================================================================================

template <class Base>
int32_t K48Camera<Base>::UsbRate() const {
    return this->bUSB3Host ? kUsb3Rate : kUsb2Rate;
}

// ==== Start-up and readout modes =================================================================

template <class Base>
bool K48Camera<Base>::InitCamera() {
    if (!this->IsOpen()) return false;
    if (!this->WorkingThr.IsRunningOrBusy()) this->WorkingThr.SetFunc(&K48WorkingFunc);
    if (!this->TriggerThr.IsRunningOrBusy()) this->TriggerThr.SetFunc(&NoTriggerCapture);  // no trigger input
    this->AllocImageBuffers();
    this->SetHPCStates();
    this->StoreFPGAVer();
    this->WriteFPGAReg(kFpgaExposure, 0x80);
    platform::SleepMs(20);
    this->WriteFPGAReg(kFpgaExposure, 0x00);
    WriteSensorTable16(*this, K48StartUpTable());
    this->WriteFPGAReg(kFpgaControl, 0x00);
    platform::SleepMs(20);
    if (model.bDDR && !this->FPGADDRTest(LogLabel(model.className, "InitCamera"))) return false;
    this->WriteFPGAReg(kFpgaControl, kControlStopped);
    this->WriteFPGAReg(kFpgaMode, model.bDDR && !this->bDDR ? kMode12Bit | kModeDDROff : kMode12Bit);

    StartCoolerIfCooled(*this);

    this->SetGamma(this->iGamma);
    this->SetWhiteBalance(this->iWB_R, this->iWB_B, this->bAutoWB);
    this->SetPatternAdjust(this->iPattern);
    this->SetBrightness(this->iOffset);
    if (this->bAutoBandwidth) this->iBandwidthPerc = this->bUSB3Host ? 100 : kBandwidthStart;
    lLongExpUs = model.bDDR || this->bUSB3Host ? kLongExpDDRUs : kLongExpUsb2Us;
    SetCMOSClk();
    InitSensorBinning(this->iBin);
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetGain(this->iGain, this->bAutoGain);
    this->SetExp(this->lExpTime, this->bAutoExp);
    StopSensorReadout(*this);
    return true;
}

template <class Base>
void K48Camera<Base>::InitSensorBinning(int bin) {
    const LogLabel label(model.className, "InitSensorBinning");
    this->WriteFPGAReg(kFpgaBracket, 1);
    this->iBin = bin;
    const bool sixteen = this->b16Bit;
    const uint8_t depth = sixteen ? kMode16Bit : 0;
    if (this->bHardwareBin && bin >= 2 && bin <= 4) {
        const bool bin3 = bin == 3;
        WriteSensorTable16(*this, K48ModeTable(bin3 ? K48Mode::Bin3 : K48Mode::Bin2));
        this->WriteFPGAReg(kFpgaXLow, kXOffset);
        this->WriteFPGAReg(kFpgaYOffset, bin3 ? 6 : 8);
        this->ModifyFPGAReg(kFpgaMode, kMode12Bit | kMode16Bit, depth);
        iMinPkg = PkgOf(model, kPkgBinned);
        this->LogPrintID(label, bin3 ? "-----Binning 3-------\n" : "-----Binning 2-------\n");
    } else if (this->bHardwareBin && bin != 1) {
        // A bin the camera does not have: nothing to select.
    } else {
        if (sixteen || !this->bHighSpeed) {
            WriteSensorTable16(*this, K48ModeTable(K48Mode::Bit12));
            this->ModifyFPGAReg(kFpgaMode, kMode12Bit | kMode16Bit, static_cast<uint8_t>(kMode12Bit | depth));
            iMinPkg = PkgOf(model, sixteen ? kPkg12Bit16 : kPkg12Bit8);
            this->LogPrintID(label, "-----Binning 1 12bit-------\n");
        } else {
            WriteSensorTable16(*this, K48ModeTable(K48Mode::Bit10));
            this->ModifyFPGAReg(kFpgaMode, kMode12Bit | kMode16Bit, 0);
            iMinPkg = PkgOf(model, kPkg10Bit);
            this->LogPrintID(label, "-----Binning 1 10bit-------\n");
        }
        this->WriteFPGAReg(kFpgaXLow, kXOffset);
        this->WriteFPGAReg(kFpgaYOffset, 13);
    }
    this->WriteFPGAReg(kFpgaBracket, 0);
}

template <class Base>
void K48Camera<Base>::SetPatternAdjust(int value) {
    if (!model.bPatternAdjust) return;  // the colour builds keep their balance in these registers
    const int32_t v = std::clamp(value, kPatternMin, kPatternMax);
    this->iPattern = v;
    this->WriteFPGAReg(kFpgaBracket, 1);
    this->WriteFPGAReg(kFpgaRedGain, static_cast<uint8_t>(kPatternUnity + v));
    this->WriteFPGAReg(kFpgaBlueGain, static_cast<uint8_t>(kPatternUnity + v));
    this->WriteFPGAReg(kFpgaBracket, 0);
}

// ==== Readout window, high speed and hardware bin ================================================

template <class Base>
bool K48Camera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    const bool sensorBins = this->bHardwareBin && bin >= 2 && bin <= 4;
    if (!this->RegionFits(width, height, bin, imgType, sensorBins)) return false;
    // The sensor is stopped and re-programmed below: a running capture is stopped first and a
    // video run started again on the new region, so its frames keep coming.
    const bool restartVideo = this->StopCaptureForChange();

    this->iHeight = height;
    this->iWidth = width;
    StartSensorReadout(*this);
    this->b16Bit = imgType == 3 || imgType == kImg16Bit;
    iRate = UsbRate();
    if ((this->bHardwareBin && bin != this->iBin) || imgType != this->iImgType) InitSensorBinning(bin);
    this->iBin = bin;
    this->iImgType = imgType;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    this->SetStartPos(static_cast<int>((this->iMaxWidth - sw) / 2), static_cast<int>((this->iMaxHeight - sh) / 2));
    this->FinishRegion();
    StopSensorReadout(*this);
    if (restartVideo) this->ResumeVideo();
    return true;
}

template <class Base>
CCameraBase::StartPoint K48Camera<Base>::AlignStart(int x, int y) const {
    return CooledStart(*this, x, y);
}

template <class Base>
bool K48Camera<Base>::SetStartPos(int x, int y) {
    const int32_t bin = this->iBin, width = this->iWidth, height = this->iHeight;
    const CCameraBase::StartPoint at = AlignStart(x, y), grid = OnSensorGrid(bin, x, y);
    // The window the maps were made for: the start on the sensor's grid, before it is pulled back.
    x = grid.x;
    y = grid.y;
    const int64_t sh = int64_t{height} * bin;
    const int64_t sy = at.y, sx = at.x;
    this->iStartY = static_cast<int32_t>(sy);
    this->iStartX = static_cast<int32_t>(sx);
    this->LogPrintID(LogLabel(model.className, "SetStartPos"), "startPos: (%d, %d)\n", static_cast<int>(sx),
                     static_cast<int>(sy));

    // The dark frame and hot-pixel table are mapped again only when the window really changed.
    {
        std::lock_guard<std::mutex> lk(windowMu);
        const Window now{x, y, width, height, bin, this->bHardwareBin ? 1 : 0};
        if (!(now == mapped)) {
            if (this->bCutDark) this->AdjustDarkBuff();
            if (this->bHPC) this->AdjustHPCTable();
            mapped = now;
        }
    }

    const bool hw = this->HardwareBinInEffect();
    const int64_t v = (hw ? (bin == 4 ? sx / 2 : sx / bin) : sx) + kXOffset;
    this->WriteFPGAReg(kFpgaBracket, 1);
    this->WriteFPGAReg(kFpgaXLow, static_cast<uint8_t>(v & 0xFF));
    this->WriteFPGAReg(kFpgaXHigh, static_cast<uint8_t>((v >> 8) & 0xFF));
    this->WriteFPGAReg(kFpgaBracket, 0);
    // The FPGA holds its frame output while the sensor's rows change under a running capture.
    const bool capturing = this->IsCapturing();
    if (capturing) this->WriteFPGAReg(kFpgaControl, this->bLongExpMode ? kControlLongStopped : kControlStopped);
    this->WriteSensorReg16(kRegFirstRow, static_cast<uint16_t>(sy + 32));
    this->WriteSensorReg16(kRegLastRow, static_cast<uint16_t>(sh + sy + 36));
    if (!capturing) return true;
    return this->WriteFPGAReg(kFpgaControl, StreamingControl(*this, this->bLongExpMode));
}

template <class Base>
bool K48Camera<Base>::Cam_SetResolution() {
    const int64_t lines = int64_t{this->CameraHeight()}, columns = int64_t{this->CameraWidth()};
    const int64_t rows = int64_t{this->iBin} * this->iHeight, sy = this->iStartY;
    this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"),
                     "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n", static_cast<int>(this->iStartX),
                     static_cast<int>(sy), static_cast<int>(lines), static_cast<int>(columns));
    this->WriteFPGAReg(kFpgaBracket, 1);
    this->WriteSensorReg16(kRegFirstRow, static_cast<uint16_t>(sy + 32));
    this->WriteSensorReg16(kRegLastRow, static_cast<uint16_t>(rows + sy + 36));
    this->WriteSensorReg16(kRegRowsA, static_cast<uint16_t>(rows + 47));
    this->WriteSensorReg16(kRegRowsB, static_cast<uint16_t>(rows + 47));
    this->WriteSensorReg16(kRegRowsC, static_cast<uint16_t>(rows + 48));
    this->WriteSensorReg16(kRegRowsD, static_cast<uint16_t>(rows + 199));
    this->WriteFPGAReg(kFpgaLinesLow, static_cast<uint8_t>(lines & 0xFF));
    this->WriteFPGAReg(kFpgaLinesHigh, static_cast<uint8_t>((lines >> 8) & 0xFF));
    this->WriteFPGAReg(kFpgaColumnsLow, static_cast<uint8_t>(columns & 0xFF));
    this->WriteFPGAReg(kFpgaColumnsHigh, static_cast<uint8_t>((columns >> 8) & 0xFF));
    this->WriteFPGAReg(kFpgaBracket, 0);
    return true;
}

template <class Base>
bool K48Camera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // The 10-bit readout exists only for 8-bit output without hardware bin.
    if (this->HardwareBinInEffect() || this->b16Bit) return true;
    const bool restartVideo = this->StopCaptureForChange();
    InitSensorBinning(this->iBin);
    Cam_SetResolution();
    this->SetStartPos(this->iStartX, this->iStartY);
    this->SetExp(this->lExpTime, this->bAutoExp);
    this->SetGain(this->iGain, this->bAutoGain);
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    return restartVideo ? this->ResumeVideo() : true;
}

template <class Base>
bool K48Camera<Base>::SetHardwareBin(bool on) {
    const int32_t bin = this->iBin;
    if (bin < 2 || bin > 4) {
        // Takes effect when a bin of 2 to 4 is chosen (SetResolution then re-selects the mode).
        this->bHardwareBin = on;
        return true;
    }
    if (!this->HardwareBinRegionFits(on, bin)) return false;
    if (this->bHardwareBin != on) {
        this->bHardwareBin = on;
        InitSensorBinning(bin);
    }
    const bool restartVideo = this->StopCaptureForChange();
    return this->ReprogramRegion(this->iStartX, this->iStartY, restartVideo);
}

// ==== Exposure, bandwidth and frame rate ========================================================

template <class Base>
bool K48Camera<Base>::SetExp(uint64_t us, bool autoExp) {
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(this->DeviceLock());
    const uint64_t e = this->StoreExposure(us, autoExp);

    const LogLabel label(model.className, "SetExp");
    const bool hw = this->HardwareBinInEffect();
    if (e >= lLongExpUs.load() && !this->bLongExpMode) {
        this->WriteFPGAReg(kFpgaControl, hw ? kControlLongHwBin : kControlLong);
        this->bLongExpMode = true;
        this->LogPrintID(label, "-----Enter long exp mode\n");
    } else if (e < lLongExpUs.load() && this->bLongExpMode) {
        this->LogPrintID(label, "-----Exit long exp mode\n");
        this->WriteFPGAReg(kFpgaControl, StreamingControl(*this, false));
        SetCMOSClk();
        this->bLongExpMode = false;
    }
    modeLock.unlock();

    const float lt = this->LineTimeUs();
    const int32_t frameTime = this->iFrameTime;
    CalcMaxFPS();
    const bool longExp = this->bLongExpMode;
    // The frame-memory builds keep one-frame sensor timing while the capture thread times the
    // exposure.
    const uint64_t used = model.bDDR && longExp ? static_cast<uint64_t>(std::max(frameTime, 0)) : e;
    const int64_t lines = TruncSat(static_cast<float>(used) / lt);
    int64_t vmax, shs;
    if (static_cast<int64_t>(used) > int64_t{frameTime}) {
        vmax = lines > INT64_MAX - 1 ? INT64_MAX : lines + 1;
        shs = 1;
    } else {
        vmax = int64_t{this->CameraHeight()} + kFrameExtraLines;
        shs = std::max<int64_t>(vmax - lines, 1);  // never a start before the frame
    }
    vmax = std::min<int64_t>(vmax, kVmaxMax);
    this->iExpLines = static_cast<int32_t>(std::clamp<int64_t>(vmax - shs - 2, INT32_MIN, INT32_MAX));

    LogVmax(*this, label, vmax, shs, lt, frameTime, longExp, e);
    this->WriteFPGAReg(kFpgaBracket, 1);
    for (int i = 0; i < 3; ++i)
        this->WriteFPGAReg(static_cast<uint16_t>(kFpgaVmax + i), static_cast<uint8_t>((vmax >> (8 * i)) & 0xFF));
    if (hw) {
        const int64_t bin = this->iBin;
        const bool shortFrame = vmax < bin * this->iHeight + 48;
        this->WriteFPGAReg(kFpgaYOffset, bin == 2 ? (shortFrame ? 8 : 7) : (shortFrame ? 6 : 5));
    }
    this->WriteFPGAReg(kFpgaBracket, 0);
    return this->WriteSensorReg16(kRegShutter, static_cast<uint16_t>(shs));
}

template <class Base>
bool K48Camera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    const int32_t clk = this->iCMOSClk;
    if (clk < model.iClockKHz) return false;
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    const int32_t perc = StoreBandwidth(*this, p, autoBandwidth, this->bUSB3Host ? 100 : kBandwidthStart);
    const int64_t lines = int64_t{this->CameraHeight()}, columns = int64_t{this->CameraWidth()};
    const int32_t bytesPerPixel = this->b16Bit ? 2 : 1;

    int64_t pkg;
    int64_t pace = 1;
    if (this->bDDR) {
        // The frame memory absorbs the sensor's bursts: the line stays at its shortest and the
        // FPGA paces the link.
        pkg = iMinPkg;
        const float share = static_cast<float>(int64_t{perc} * UsbRate()) / kFpgaFullRate;
        pace = TruncSat(25600.0f / share - 256.0f);
        if (pace > 65535) pace = 65534;
    } else {
        // Without frame memory the line is stretched until the sensor's output fits the link.
        pkg = LineForLink({.usbRate = iRate, .bytesPerPixel = bytesPerPixel, .columns = columns, .rows = lines,
                           .frameLines = lines + kFrameExtraLines, .clockKHz = clk, .minPkg = iMinPkg,
                           .percent = perc});
    }
    this->iPkg = static_cast<uint16_t>(pkg);
    this->WriteFPGAReg(kFpgaBracket, 1);
    this->WriteFPGAReg(kFpgaPkg, static_cast<uint8_t>(pkg & 0xFF));
    this->WriteFPGAReg(kFpgaPkg + 1, static_cast<uint8_t>((pkg >> 8) & 0xFF));
    if (model.bDDR) {
        this->WriteFPGAReg(kFpgaOutputPace, static_cast<uint8_t>(pace & 0xFF));
        this->WriteFPGAReg(kFpgaOutputPace + 1, static_cast<uint8_t>((pace >> 8) & 0xFF));
    }
    this->WriteFPGAReg(kFpgaBracket, 0);

    const LogLabel label(model.className, "SetFPSPerc");
    const float fps = static_cast<float>(clk) * 1000.0f / static_cast<float>((lines + kFrameExtraLines) * pkg);
    this->LogPrintID(label, "Sensor clk:%d fps:%2.2f  value:%d pkg:%d \n", clk, static_cast<double>(fps), p,
                     static_cast<int>(pkg));
    if (this->bDDR) {
        const float share = 25600.0f / static_cast<float>(pace + 256);
        const float size = share * kFpgaFullRate * 10.0f / 1000000.0f;
        const float outFps = size * 1000000.0f / static_cast<float>(bytesPerPixel) / static_cast<float>(lines) /
                             static_cast<float>(columns);
        this->LogPrintID(label, "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f, usbBandWidthREG:%d \n",
                         static_cast<double>(size), static_cast<double>(outFps), static_cast<double>(share),
                         static_cast<int>(pace));
    }
    this->FinishLine();
    return true;
}

template <class Base>
void K48Camera<Base>::CalcFrameTime() {
    const float lt = this->LineTimeUs();
    const int64_t lines = int64_t{this->CameraHeight()};
    this->iFrameTime = TruncSat<int32_t>(static_cast<float>(lines + kFrameExtraLines - 1) * lt);
    if (this->bDDR) {
        const int64_t bytes = (this->b16Bit ? 2 : 1) * int64_t{this->CameraWidth()} * lines;
        const float rate = static_cast<float>(int64_t{this->iBandwidthPerc} * UsbRate()) * 10.0f / 1000.0f / 1000.0f;
        this->iTransferTime = TruncSat<int32_t>(static_cast<float>(bytes) / rate);
    } else {
        this->iTransferTime = 0;
    }
}

template <class Base>
void K48Camera<Base>::CalcMaxFPS() {
    const int64_t lines = int64_t{this->CameraHeight()}, columns = int64_t{this->CameraWidth()};
    const int32_t clk = this->iCMOSClk, pkg = this->iPkg, frameTime = this->iFrameTime;
    const float bytes = static_cast<float>((this->b16Bit ? 2 : 1) * columns * lines);
    if (this->bDDR) {
        const float link = static_cast<float>(int64_t{this->iBandwidthPerc} * UsbRate()) * 10.0f / 1000.0f / 1000.0f;
        const float linkFps = link * 1000.0f * 1000.0f / bytes;
        const float sensorFps =
            static_cast<float>(static_cast<double>(clk) * 1000.0 / static_cast<double>(int64_t{pkg} * (lines + kFrameExtraLines)));
        const float sensorRate = bytes * sensorFps / 1000.0f / 1000.0f;
        this->fMaxFPS = sensorFps > linkFps ? linkFps : sensorFps;
        this->fDataRate = sensorRate > link ? link : sensorRate;
    } else {
        const float fps = frameTime > 0 ? static_cast<float>(1000000.0 / frameTime) : 0.0f;
        this->fMaxFPS = fps;
        this->fDataRate = bytes * fps / 1000.0f / 1000.0f;
    }
    this->LogPrintID(LogLabel(model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f framelen:%dms  pkg:%d \n",
                     clk, static_cast<double>(this->fDataRate.load()), static_cast<double>(this->fMaxFPS.load()),
                     frameTime / 1000, pkg);
}

// ==== Gain, offset, white balance, frames ========================================================

template <class Base>
bool K48Camera<Base>::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    this->bAutoGain = autoGain;
    this->iGain = g;
    // Up to 300 the first register carries the gain; above it the second takes the rest.
    if (g <= kGainSplit) {
        this->WriteSensorReg16(kRegGain, static_cast<uint16_t>(g / kGainStep + kGainUnityCode));
        this->WriteSensorReg16(kRegGainHigh, kGainUnityCode);
    } else {
        this->WriteSensorReg16(kRegGain, kGainFullCode);
        const auto second = static_cast<uint16_t>((g - kGainSplit) / kGainStep + kGainUnityCode);
        this->WriteSensorReg16(kRegGainHigh, std::min(second, kGainSecondMax));
    }
    return true;
}

template <class Base>
bool K48Camera<Base>::SetBrightness(int offset) {
    this->iOffset = offset;
    return this->WriteSensorReg16(kRegOffset, static_cast<uint16_t>(offset & 0xFFFF));
}

template <class Base>
bool K48Camera<Base>::SetWhiteBalance(int red, int blue, bool autoWB) {
    if (!model.bColour) return true;  // the mono builds use these FPGA gains for the pattern
    this->StoreWhiteBalance(red, blue, autoWB);
    // GRBG: red is the second pixel of the first row, blue the first of the second.
    this->WriteFPGAReg(kFpgaBracket, 1);
    this->WriteFPGAReg(kFpgaRedGain, static_cast<uint8_t>(red * 256 / 100));
    this->WriteFPGAReg(kFpgaBlueGain, static_cast<uint8_t>(blue * 256 / 100));
    return this->WriteFPGAReg(kFpgaBracket, 0);
}

template class K48Camera<CCameraBase>;
template class K48Camera<CCameraCool>;

}  // namespace orq::cooled
