// The operations of the ORQK14 and ORQK16 cameras, written once for their four classes and driven
// by the family table and the class row.
//
// Timing arithmetic runs in single precision, one operation at a time in the written order, with
// every conversion back to an integer truncating toward zero: VMAX, SHS1 and the line length
// depend on it.
#include "sdk/models/direct/DirectCamera.h"

#include <algorithm>

#include "platform/Platform.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/direct/DirectSetup.h"

namespace orq::direct {

namespace {

using capture::Step;

using namespace design;
constexpr int32_t kBandwidthAuto = 80, kBandwidthAutoFull = 100;
// VMAX is limited to 24 bits, three register bytes.
constexpr uint32_t kVmaxMax = 0xFFFFFF;
constexpr int32_t kExpLinesTail = 2;      // lines between SHS1 and the frame's end not exposed
// The top gain gives code 480 / 3 = 160, which still fits the 8-bit register.
constexpr int32_t kGainMax3014 = 480;
constexpr int32_t kGainStep = 3;          // one code step of 0x3014 is 0.3 dB
// Compared with "greater than": a gain of 60 leaves the bit clear, 61 sets it.
constexpr int32_t kHighConversionAbove = 60;

constexpr uint16_t kRegHold = 0x3001, kRegOutput = 0x3044, kRegOutputWidth = 0x3005, kRegClock = 0x3009;
constexpr uint16_t kRegBinning = 0x3006, kRegGain = 0x3014, kRegShs1 = 0x3020;
// Each names the low byte; the high byte goes to the next address.
constexpr uint16_t kRegWinWidth = 0x303E, kRegWinHeight = 0x303A;
constexpr uint8_t kSensorBin2x2 = 0x22, kHighConversionBit = 0x10;

constexpr uint16_t kFpgaCtrl = 0, kFpgaBracket = 1, kFpgaOffset2 = 2, kFpgaOffset6 = 6, kFpgaWidth = 4,
                   kFpgaHeight = 8, kFpgaMode = 10, kFpgaLongPhase = 25;
constexpr uint16_t kFpgaRed = 12, kFpgaBlue = 15;
// FPGA register 0 in long-exposure mode and in normal streaming.
constexpr uint8_t kCtrlLong = 0xE1, kCtrlNormal = 0x21;
constexpr uint8_t kMode16Bit = 0x11, kMode8Bit = 0x01, kModeFast8Bit = 0x00;

// Start-up after the sensor tables: the FPGA comes up with its data stopped and unity colour gains.
constexpr Step kFpgaStartUp[] = {
    {Step::Fpga, kFpgaCtrl, 0},       {Step::Sleep, 20},
    {Step::Request, 0xAF},            {Step::Sensor, 0x3002, 0x01},
    {Step::Sensor, 0x3049, 0x00},     {Step::Fpga, kFpgaCtrl, 0x30},
    {Step::Fpga, kFpgaMode, 1},       {Step::Fpga, kFpgaBracket, 1},
    {Step::Fpga, 12, 128},            {Step::Fpga, 13, 128},
    {Step::Fpga, 14, 128},            {Step::Fpga, 15, 128},
    {Step::Fpga, kFpgaBracket, 0},
};

// Byte n counted from the lowest: Byte(0x0780, 0) is 0x80 and Byte(0x0780, 1) is 0x07.
uint8_t Byte(uint64_t v, int n) { return static_cast<uint8_t>((v >> (8 * n)) & 0xFF); }

}  // namespace

// The package minimum and USB rate start from the family's values; SetCMOSClk and ApplyOutputRate
// replace them later. The row's family pointer is dereferenced here, so it must not be null.
DirectState::DirectState(const DirectModel &row)
    : model(row), family(*row.family), iMinPkg(row.family->iMinPkgAtStart), iUsbRate(row.family->iUsb3Rate) {}

// A cast across to the camera's other base class; it gives null for a null pointer and for a
// camera that has no DirectState.
DirectState *StateOf(CCameraBase *camera) { return dynamic_cast<DirectState *>(camera); }

// The void pointer must have been made from a CCameraBase pointer, since the cast back makes no
// adjustment for another base. A camera without direct state, or a family without a loop, ends the
// worker at once.
void DirectWorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const DirectState *state = StateOf(cam);
    if (!state || !state->family.loop) return;
    RunDirectLoop(*cam, running, *state->family.loop);
}

// The settings are percentages scaled to 256ths: 50 gives 128, the unity value of the start-up
// table, and 99 gives 253. They are stored before the device is touched, and the result is that of
// the closing bracket write alone.
bool SetWhiteBalanceBracketed(CCameraBase &cam, int red, int blue, bool autoWB) {
    cam.StoreWhiteBalance(red, blue, autoWB);
    cam.WriteFPGAReg(kFpgaBracket, 1);
    cam.WriteFPGAReg(kFpgaRed, static_cast<uint8_t>(red * 256 / 100));
    cam.WriteFPGAReg(kFpgaBlue, static_cast<uint8_t>(blue * 256 / 100));
    return cam.WriteFPGAReg(kFpgaBracket, 0);
}

bool SetHardwareBinBin2(CCameraBase &cam, bool on) {
    const int bin = cam.iBin, width = cam.iWidth, height = cam.iHeight;
    // Outside bin 2 the flag changes nothing on the device, so it is just kept for the next
    // SetResolution with bin 2.
    if (bin != 2) {
        cam.bHardwareBin = on;
        return true;
    }
    // Checked before anything changes: a refusal leaves the flag, the region and a running capture
    // as they were.
    if (!cam.HardwareBinRegionFits(on, bin)) return false;
    cam.bHardwareBin = on;
    // A snap stopped here ends as failed; only video is started again.
    const bool restartVideo = cam.StopCaptureForChange();
    // The position is read before SetResolution stores a region of its own, and is put back
    // afterwards.
    const int x = cam.iStartX, y = cam.iStartY;
    cam.SetResolution(width, height, bin, cam.iImgType);
    cam.SetStartPos(x, y);
    if (restartVideo) cam.ResumeVideo();
    return true;
}

// ==== Construction ===============================================================================

template <class Base>
DirectCamera<Base>::DirectCamera(const DirectModel &row) : Base(), DirectState(row) {
    this->CreateDevice();
    this->LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    StartControls(*this, {.clockKHz = family.iClockAtStart, .bandwidthUsb3 = family.iBandwidthUSB3,
                          .pkg = family.iPkgAtStart});
    if (family.bHwBinOffsetRow) {
        // Bin 2: both column phases start 4 columns early; rows keep their place.
        int8_t *row = this->pHwBinOffsetMap + 16 * 2;
        // Map rows are 16 entries apart and picked by bin, hence 16 * 2. Entries 0 and 2 shift
        // columns, 1 and 3 shift rows.
        row[0] = row[2] = -4;
        row[1] = row[3] = 0;
    }
}

// Names come from the class row and most limits and defaults from the family; the literals, such
// as colour, RGGB and 12 bits, hold for every class built from this template. The flag
// bHwBinOffsetRow also decides the heater type, so changing it for a family changes both.
template <class Base>
void DirectCamera<Base>::InitModelInfo() {
    const DirectFamily &f = family;
    static constexpr uint8_t kBins[] = {2};
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName, .bColour = true,
        .iMaxWidth = f.iMaxWidth, .iMaxHeight = f.iMaxHeight, .dPixelSize = f.dPixelSize, .iADCBits = 12,
        .iBayerPattern = RGGB, .bUSB3 = true, .bins = kBins,
        .caps = kCommonCaps | CapMask({kCapHardwareBin, kCapHighSpeed, kCapGuidePort}),
        .iGainMax = f.iGainMax, .iGainDefault = 200,
        .iOffsetMax = f.iOffsetMax, .iOffsetDefault = 1,
        .iWBR = f.iWBRDefault, .iWBB = f.iWBBDefault,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = f.fElecPerADU,
        .iOffsetLowGain = f.iOffsetLowGain,
        .iUnityGain = GainFactorToGain(f.fElecPerADU), .iOffsetUnityGain = f.iOffsetUnityGain,
        .iHighGain = f.iHighGain, .iOffsetHighGain = f.iOffsetHighGain,
        .iAutoGainMax = f.iAutoGainMax,
        .iHeaterType = f.bHwBinOffsetRow ? 1 : 0,
        .filledIn = f.filledIn,
    });
}

// ==== Helpers ====================================================================================

template <class Base>
void DirectCamera<Base>::ApplyOutputRate() {
    // Only stores the rate. It reaches the line length with the next SetFPSPerc, so callers must
    // run that afterwards, as SetResolution and SetHighSpeedMode do.
    iUsbRate = this->bUSB3Host ? family.iUsb3Rate : family.iUsb2Rate;
}

// ==== Start-up and region ========================================================================

template <class Base>
bool DirectCamera<Base>::InitCamera() {
    // On failure no sensor table is written and no control applied.
    if (!BeginInitCamera(*this, &DirectWorkingFunc)) return false;
    WriteSensorTable(*this, family.sensorInit);
    WriteSensorTable(*this, family.modeInit);
    capture::RunSequence(*this, kFpgaStartUp, LogLabel(model.className, "InitCamera"));

    StartCoolerIfCooled(*this);

    ApplyStartControls(*this, AutoBandwidth());
    // The clock comes before the exposure because SetExp divides by iCMOSClk to get the line time.
    SetCMOSClk();
    this->SetGain(this->iGain, this->bAutoGain);
    this->SetExp(this->lExpTime, this->bAutoExp);
    return true;
}

template <class Base>
bool DirectCamera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    // Hardware binning counts only at bin 2. A refused region returns before this method writes
    // any register.
    if (!StoreCentredRegion(*this, width, height, bin, imgType, bin == 2 && this->bHardwareBin)) return false;
    // These writes match what SetOutputDepth(true) does; a change to either place must be made in
    // both.
    if (imgType == kImg16Bit || imgType == 3) {
        this->b16Bit = true;
        this->WriteSensorReg(kRegOutput, family.output3044);
        this->WriteSensorReg(kRegOutputWidth, SensorBinning() ? 0 : 1);
        this->WriteFPGAReg(kFpgaMode, kMode16Bit);
        ApplyOutputRate();
    } else {
        SetOutputDepth(false);
    }
    // The order matters: the clock choice depends on the depth and binning just set, the line
    // length on the clock and its package minimum, and the exposure lines on the line length.
    Cam_SetResolution();
    SetCMOSClk();
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetExp(this->lExpTime, this->bAutoExp);
    return true;
}

// The sensor window is given in unbinned pixels, the FPGA frame in the rows and columns that
// SensorLines and SensorColumns report. A 960 x 540 image at bin 2 gives a 1920 x 1080 window, the
// width going out as 0x80 and 0x07. All geometry writes lie between the 1 and the 0 in the bracket
// register; a new one belongs inside too.
template <class Base>
bool DirectCamera<Base>::Cam_SetResolution() {
    this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "SetResolution!\n");
    const bool binned = SensorBinning();
    const uint32_t bin = static_cast<uint32_t>(this->iBin.load());
    const uint32_t winWidth = bin * static_cast<uint32_t>(this->iWidth.load());
    const uint32_t winHeight = bin * static_cast<uint32_t>(this->iHeight.load());
    const uint32_t lines = static_cast<uint32_t>(this->SensorLines());
    const uint32_t columns = static_cast<uint32_t>(this->SensorColumns());
    this->WriteFPGAReg(kFpgaBracket, 1);
    this->WriteSensorReg(kRegBinning, binned ? kSensorBin2x2 : 0);
    this->WriteFPGAReg(kFpgaOffset2, binned ? family.fpgaOffset2Binned : family.fpgaOffset2);
    this->WriteFPGAReg(kFpgaOffset6, binned ? family.fpgaOffset6Binned : family.fpgaOffset6);
    this->WriteSensorReg(kRegWinWidth, Byte(winWidth, 0));
    this->WriteSensorReg(kRegWinWidth + 1, Byte(winWidth, 1));
    this->WriteSensorReg(kRegWinHeight, Byte(winHeight, 0));
    this->WriteSensorReg(kRegWinHeight + 1, Byte(winHeight, 1));
    this->WriteFPGAReg(kFpgaHeight, Byte(lines, 0));
    this->WriteFPGAReg(kFpgaHeight + 1, Byte(lines, 1));
    this->WriteFPGAReg(kFpgaWidth, Byte(columns, 0));
    this->WriteFPGAReg(kFpgaWidth + 1, Byte(columns, 1));
    this->WriteFPGAReg(kFpgaBracket, 0);
    return true;
}

template <class Base>
void DirectCamera<Base>::SetOutputDepth(bool sixteenBit) {
    this->b16Bit = sixteenBit;
    // The fast readout needs all three: high speed on, 8-bit output and no sensor binning. In any
    // other case the flag is kept but the normal output is written. SetCMOSClk makes the same
    // choice for the clock, so the two conditions must stay in step.
    if (this->bHighSpeed && !sixteenBit && !SensorBinning()) {
        this->WriteSensorReg(kRegOutput, family.output3044Fast);
        this->WriteSensorReg(kRegOutputWidth, 0);
        this->WriteFPGAReg(kFpgaMode, kModeFast8Bit);
    } else {
        this->WriteSensorReg(kRegOutput, family.output3044);
        this->WriteSensorReg(kRegOutputWidth, SensorBinning() ? 0 : 1);
        this->WriteFPGAReg(kFpgaMode, sixteenBit ? kMode16Bit : kMode8Bit);
    }
    ApplyOutputRate();
}

template <class Base>
void DirectCamera<Base>::SetCMOSClk() {
    if (!this->IsOpen()) return;  // not even the stored clock changes
    // Binning wins over high speed, and high speed counts only for 8-bit output.
    const ClockRow &c = SensorBinning() ? family.binned : this->bHighSpeed && !this->b16Bit ? family.fast : family.normal;
    this->LogPrintID(LogLabel(model.className, "SetCMOSClk"), "set clk %d M!\n", c.kHz);
    // The register is written whole, so for families that keep the conversion bit in it the bit
    // must be added again from the gain; otherwise each clock change would clear it.
    uint8_t v = c.reg3009;
    if (family.bClockKeepsHcgBit && this->iGain > kHighConversionAbove) v |= kHighConversionBit;
    this->WriteSensorReg(kRegClock, v);
    // Both values are inputs to SetFPSPerc, and SetExp uses the clock. Until SetFPSPerc runs, iPkg
    // is still the length chosen for the previous clock.
    iMinPkg = c.minPkg;
    this->iCMOSClk = c.kHz;
}

// ==== Gain, exposure, bandwidth ==================================================================

template <class Base>
bool DirectCamera<Base>::SetGain(int gain, bool autoGain) {
    // These families take the whole gain path elsewhere, so the clamp and the register below don't
    // apply to them.
    if (family.bGainHCG) return this->SetGainHCG600(gain, autoGain);
    this->bAutoGain = autoGain;
    gain = std::clamp(gain, 0, kGainMax3014);
    this->iGain = gain;
    // The division truncates, so gains 198, 199 and 200 all write code 66, while iGain keeps the
    // value asked for.
    this->WriteSensorReg(kRegGain, static_cast<uint8_t>(gain / kGainStep));
    return true;
}

template <class Base>
bool DirectCamera<Base>::SetExp(uint64_t us, bool autoExp) {
    const LogLabel label(model.className, "SetExp");
    // The exposure, the line it is counted in and the registers it is written to, whole.
    const orq::platform::LockGuard bracket(this->DeviceLock());
    this->bAutoExp = autoExp;
    us = std::clamp(us, kExpMinUs, kExpMaxUs);
    this->lExpTime = us;

    // The mode registers are written only when the exposure crosses kLongExpUs, which itself
    // counts as long. Leaving undoes the entry in reverse, phase bit first and then the control
    // register, and sets the clock again before the flag is cleared.
    if (us >= kLongExpUs && !this->bLongExpMode) {
        this->WriteFPGAReg(kFpgaCtrl, kCtrlLong);
        this->bLongExpMode = true;
        if (family.bLongExpPhaseBit) this->SetFPGARegBit(kFpgaLongPhase, 0, true);
        if (family.bLongExpLog) this->LogPrintID(label, "-----Enter long exp mode\n");
    } else if (us < kLongExpUs && this->bLongExpMode) {
        if (family.bLongExpLog) this->LogPrintID(label, "-----Exit long exp mode\n");
        if (family.bLongExpPhaseBit) this->SetFPGARegBit(kFpgaLongPhase, 0, false);
        this->WriteFPGAReg(kFpgaCtrl, kCtrlNormal);
        SetCMOSClk();
        this->bLongExpMode = false;
    }

    const int32_t lines = this->SensorLines();
    // Line time in microseconds: clocks per line over the clock in kHz, times 1000. For example,
    // 1000 clocks at 50000 kHz take 20 us, and 1100 lines then make a frame of 22000 us.
    const float t = static_cast<float>(this->iPkg.load()) * 1000.0f / static_cast<float>(this->iCMOSClk.load());
    const float frame = static_cast<float>(lines + family.iFrameLinesAdd) * t;
    const int32_t f1 = TruncSat<int32_t>(frame);
    this->iFrameTime = f1;

    const float expLines = static_cast<float>(us) / t;
    int64_t vmax, shs1;
    // An exposure longer than the frame stretches the frame: at 20 us a line, 30000 us is 1500
    // lines, so VMAX becomes 1501 and SHS1 0. One exactly as long as the frame still takes the
    // other branch.
    if (static_cast<int64_t>(us) > f1) {
        vmax = TruncSat<int64_t>(expLines) + 1;
        shs1 = 0;
    } else {
        // The frame keeps its length and SHS1 delays the start: with 1100 lines and 10000 us, VMAX
        // is 1101 and SHS1 is 1100 - 500 = 600.
        vmax = int64_t{lines} + family.iFrameLinesAdd + 1;
        shs1 = vmax - 1 - TruncSat<int64_t>(expLines);
        // The upper limit is applied last and wins over the family's minimum. An exposure below
        // one line would give VMAX - 1 and is pulled back to VMAX - 2, which makes iExpLines 0
        // rather than negative.
        shs1 = std::min<int64_t>(std::max<int64_t>(shs1, family.iSsh1Min), vmax - 2);
        shs1 = std::max<int64_t>(shs1, 0);
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax);
    this->iExpLines = static_cast<int32_t>(vmax - shs1 - kExpLinesTail);
    LogVmax(*this, label, vmax, shs1, t, f1, this->bLongExpMode, us);

    const uint64_t v = static_cast<uint64_t>(vmax), s = static_cast<uint64_t>(shs1);
    // VMAX and the three SHS1 bytes change as one group while the hold register is 1. Nothing may
    // return between here and the release below, or the sensor would stay on hold. Only the
    // release's result is reported.
    this->WriteSensorReg(kRegHold, 1);
    WriteFpgaFrameLength(*this, v);
    for (int i = 0; i < 3; ++i) this->WriteSensorReg(static_cast<uint16_t>(kRegShs1 + i), Byte(s, i));
    return this->WriteSensorReg(kRegHold, 0);
}

template <class Base>
int32_t DirectCamera<Base>::AutoBandwidth() const {
    // Full bandwidth needs both the family's flag and a USB 3 host; otherwise automatic bandwidth
    // means 80.
    return family.bAutoBandwidthFullOnUsb3 && this->bUSB3Host ? kBandwidthAutoFull : kBandwidthAuto;
}

template <class Base>
bool DirectCamera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    // No exposure set meanwhile is counted in the line before this one.
    const orq::platform::LockGuard bracket(this->DeviceLock());
    const int32_t clock = this->iCMOSClk;
    // A clock below the family's binned clock is refused before the bandwidth or line length
    // changes.
    if (clock < family.binned.kHz) return false;
    percent = ChooseBandwidth(*this, percent, autoBandwidth, AutoBandwidth());
    // The frame length passed below, lines + iFrameLinesAdd + 1, is the VMAX that SetExp writes
    // for exposures within a frame; the two must be changed together.
    const int32_t lines = this->SensorLines();
    ApplyLineLength(*this, LogLabel(model.className, "SetFPSPerc"),
                    {.rows = lines,
                     .columns = this->SensorColumns(),
                     .frameLines = lines + family.iFrameLinesAdd + 1,
                     .clockKHz = clock,
                     .minPkg = iMinPkg,
                     .usbRate = iUsbRate,
                     .percent = percent,
                     .logFitted = false,
                     .spacedLogLines = false});
    // The line time has changed, so the same exposure needs a new line count. SetExp takes the
    // device lock that is already held here, so that lock has to be recursive.
    this->SetExp(this->lExpTime, this->bAutoExp);
    CalcMaxFPS();
    return true;
}

template <class Base>
void DirectCamera<Base>::CalcMaxFPS() {
    ReportMaxFps(*this, LogLabel(model.className, "CalcMaxFPS"), this->SensorLines(), this->SensorColumns(),
                 family.maxFpsBelowUs, false);
}

template <class Base>
bool DirectCamera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // With sensor binning neither the fast output nor its clock is used, so the flag is only
    // stored and takes effect when a later SetResolution leaves binning.
    if (SensorBinning()) return true;
    // Passes the current depth back in so that output and FPGA mode are chosen again with the new
    // flag; the clock, line length and exposure follow in the order SetResolution uses.
    SetOutputDepth(this->b16Bit);
    SetCMOSClk();
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    this->SetExp(this->lExpTime, this->bAutoExp);
    this->SetBrightness(this->iOffset);
    return true;
}

// The template's members are defined in this source file, so each base class in use must be
// instantiated here or its camera won't link.
template class DirectCamera<CCameraBase>;
template class DirectCamera<CCameraCool>;

}  // namespace orq::direct
