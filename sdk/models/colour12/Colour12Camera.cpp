// The operations of the colour 12-bit cameras, written once for every class and driven by the
// family table and the class row.
//
// Timing arithmetic runs in single precision, one operation at a time in the written order, with
// every conversion back to an integer truncating toward zero: the sensor's HMAX, VMAX and SSH1
// depend on it.
#include "sdk/models/colour12/Colour12Camera.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "platform/Platform.h"
#include "sdk/core/ExposureAccount.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/colour12/Colour12FamilyOps.h"
#include "sdk/models/colour12/Colour12SensorTables.h"

namespace orq::colour12 {

namespace {

using namespace design;
// On the Pro boards the sensor's frames in long-exposure mode are this much longer than the
// frame time, so the FPGA's exposure timing never cuts a frame.
constexpr int32_t kLongExpFrameMarginUs = 10000;
// The sensor's line-length unit against the FPGA's.
constexpr float kHmaxPerPkg = 1.85625f;
constexpr int64_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kSsh1Max = 0x1FFFF, kSsh1Clamped = 0x1FFFE;
constexpr int32_t kGainMax = 600;
constexpr int32_t kGainStep = 3;  // one gain code step is 0.3 dB
constexpr int32_t kGainSwitchAt = 80;  // high conversion gain from here on
// The window's frame end lies this many lines past the image rows (two sensor rows per row).
constexpr int32_t kFrameEndTail = 208;
// Rows whose start lies in the first hundred lines get the short row block.
constexpr int32_t kShortRowBlockSpan = 100;
constexpr int32_t kFpgaXOffset = 8;  // the FPGA drops the first 8 columns of every line

constexpr uint16_t kRegStandby = 0x3000, kRegHold = 0x3001, kRegMode = 0x3018, kRegStreamHold = 0x3004;
// The black-level clamp of the map-B sensors: 0x20, 1, 1 open; 0, 0, 0 closed.
constexpr uint16_t kRegClampA = 0x3208, kRegClampB = 0x321C, kRegClampC = 0x3258;
// Out of standby the sensor needs this long before the FPGA lets its data through.
constexpr uint32_t kStreamSettleMs = 30;
constexpr uint16_t kRegRowBlockA = 0x30CE, kRegRowBlockB = 0x30CF, kRegRowBlockC = 0x30C6, kRegRowBlockD = 0x30C7;

// FPGA register 0: bit 4 holds the sensor's data back while streaming is stopped, bits 6 and 7
// mark long-exposure mode; start-up clears bit 0 and sets bit 5. Register 10: bit 0 normal
// (unpacked) readout, bit 4 16-bit output, bit 6 frame memory bypassed.
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;
constexpr int kCtrlDataStopBit = 4, kCtrlMemPathBit = 5;
constexpr uint8_t kModeNormalReadout = 0x01, kMode16Bit = 0x10, kModeDDROff = 0x40;

constexpr int64_t RoundUp(int64_t v, int64_t to) { return (v + to - 1) / to * to; }
constexpr int64_t RoundDown(int64_t v, int64_t to) { return v / to * to; }

}  // namespace

Colour12State::Colour12State(const Colour12Model &row)
    : DesignRows(row, *row.family),
      iMinPkg(row.family->readout[kReadoutNormal].iMinPkg),
      iYOffset(row.family->readout[kReadoutNormal].iYOffset),
      iExtraLines(row.family->readout[kReadoutNormal].iExtraLines),
      iOutputRate(row.family->iUsb3Rate) {}

Colour12State *StateOf(CCameraBase *camera) { return dynamic_cast<Colour12State *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
Colour12Camera<Base>::Colour12Camera(const Colour12Model &row)
    : DesignCamera<Base>(row.className, kSensorClockKHz), Colour12State(row) {
    this->bCapFlags[kCapDDR] = model.bDDR ? 1 : 0;
    InitModelInfo();
    this->StartControls(family.iLineLength, model.bDDR);
    this->iTempSource = 0;
    this->LoadControls();
}

template <class Base>
void Colour12Camera<Base>::InitModelInfo() {
    const Colour12Family &f = family;
    uint64_t caps = kCommonCaps | CapMask({kCapHighSpeed});
    if (f.bHardwareBinControl) caps |= CapMask({kCapHardwareBin});
    if (model.bGuidePort) caps |= CapMask({kCapGuidePort});
    // Each family starts on its own full sensor.
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = true,
        .iMaxWidth = f.iMaxWidth, .iMaxHeight = f.iMaxHeight, .dPixelSize = f.dPixelSize,
        .iADCBits = 12, .iBayerPattern = RGGB,
        .bUSB3 = true,
        .bins = BinsAfterFirst(f.bins),
        .caps = caps,
        .iGainMax = kGainMax, .iGainDefault = 200,
        .iOffsetMax = f.iOffsetMax, .iOffsetDefault = 1,
        .iWBR = f.iWBRDefault, .iWBB = f.iWBBDefault,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = model.fElecPerADU,
        .iLowGain = f.presets.iLowGain, .iOffsetLowGain = f.presets.iOffsetLowGain,
        .iUnityGain = GainFactorToGain(model.fElecPerADU), .iOffsetUnityGain = f.presets.iOffsetUnityGain,
        .iHighGain = f.presets.iHighGain, .iOffsetHighGain = f.presets.iOffsetHighGain,
        .iAutoGainMax = 300,
        .iHeaterType = 1,
        .filledIn = {f.sensorInitFilledIn},
    });
}

// ==== Helpers ====================================================================================

template <class Base>
int64_t Colour12Camera<Base>::FrameLines() const {
    // Where the camera bins on a map-B sensor, the sensor reads two rows per delivered row: the
    // frame lasts the rows it reads (as the short-exposure VMAX and the line length of SetFPSPerc
    // count them), so the frame time, the chunk time-outs taken from it and the highest frame
    // rate all follow.
    const int64_t rows = family.layout == Layout::MapB && this->HardwareBinInEffect() ? 2 * int64_t{this->CameraHeight()}
                                                                              : int64_t{this->CameraHeight()};
    return rows + iExtraLines;
}

// The last row the sensor reads: two sensor rows per image row past the first, and a tail.
template <class Base>
int32_t Colour12Camera<Base>::FrameEnd(int64_t firstRow) const {
    const int64_t end = firstRow + 2 * int64_t{this->iHeight} + kFrameEndTail;
    return static_cast<int32_t>(std::min<int64_t>(end, family.frameEndCap));
}

// ==== Start-up and readout =======================================================================

namespace {
// Whether a table writes the black-level clamp closed (its last write of the clamp register is 0).
bool ClosesClamp(std::span<const RegInitEntry> table) {
    bool closes = false;
    for (const RegInitEntry &e : table)
        if (e.reg == kRegClampA) closes = e.value == 0;
    return closes;
}
}  // namespace

template <class Base>
bool Colour12Camera<Base>::InitCamera() {
    if (!BeginInitCamera(*this, &Colour12WorkingFunc)) return false;

    if (family.bInitInHold) this->WriteSensorReg(kRegHold, 1);
    WriteSensorTable(*this, family.sensorInit);
    WriteSensorTable(*this, family.trailing);
    if (family.bInitInHold) this->WriteSensorReg(kRegHold, 0);
    // The start-up table leaves the clamp closed: the next video start must open it again.
    if (family.layout == Layout::MapB && (ClosesClamp(family.sensorInit) || ClosesClamp(family.trailing)))
        bClampOpen = false;

    StartFpga(*this);
    WriteSensorTable(*this, family.afterDDRInit);
    if (model.bPro && !this->FPGADDRTest()) return false;
    this->SetFPGARegBit(kFpgaCtrl, kCtrlMemPathBit, true);
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    // The frame memory is bypassed on the boards without it, and on the Pro while DDR is off.
    const bool bypass = !model.bPro || !this->bDDR;
    this->ModifyFPGAReg(kFpgaMode, kModeDDROff, bypass ? kModeDDROff : 0);
    this->ModifyFPGAReg(kFpgaMode, kModeNormalReadout | kMode16Bit, kModeNormalReadout);
    this->SetFPGAGain(128, 128, 128, 128);

    StartCoolerIfCooled(*this);

    this->WriteSavedControls(this->bUSB3Host ? 100 : 80,
                             [this] { InitSensorMode(this->bHardwareBin, this->iBin, this->iImgType); });
    if (family.bInitEndsStopped) {
        this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
        WriteSensorTable(*this, family.initEnd);
    }
    return true;
}

template <class Base>
bool Colour12Camera<Base>::InitSensorMode(bool hardwareBin, int bin, int imageType) {
    if (family.layout == Layout::Core) return FamilyOps<Base>::CoreSensorMode(*this, imageType);
    this->iBin = bin;
    const bool is16 = imageType == 3 || imageType == kImg16Bit;
    this->LogPrintID(LogLabel(model.className, "InitSensorMode"), "HardwareBin:%d Bin:%d b16Bit:%d\n",
                     hardwareBin ? 1 : 0, bin, is16 ? 1 : 0);
    this->WriteSensorReg(kRegHold, 1);

    // The hardware-bin readout serves the bins the camera bins itself (2 and 4 where it bins,
    // any bin above 1 where the flag only picks the sensor's mode); it wins over high speed.
    // Map B decides by the camera's own flag (the argument is only logged).
    const bool flag = family.layout == Layout::MapB ? this->bHardwareBin.load() : hardwareBin;
    const bool hwBinReadout = flag && (family.bCameraBins ? (bin == 2 || bin == 4) : family.bHwBinReadout && bin > 1);
    Readout r = kReadoutNormal;
    if (hwBinReadout)
        r = kReadoutHardwareBin;
    else if (this->bHighSpeed)
        r = kReadoutHighSpeed;
    const ReadoutMode &mode = family.readout[r];
    iMinPkg = is16 && mode.iMinPkg16 ? mode.iMinPkg16 : mode.iMinPkg;
    iYOffset = mode.iYOffset;
    iExtraLines = mode.iExtraLines;

    WriteSensorTable(*this, mode.before);
    const uint8_t unpacked = r == kReadoutHighSpeed ? 0 : kModeNormalReadout;
    this->ModifyFPGAReg(kFpgaMode, kModeNormalReadout | kMode16Bit, unpacked | (is16 ? kMode16Bit : 0));
    WriteSensorTable(*this, mode.after);
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

template <class Base>
void Colour12Camera<Base>::SetOutputDepth(bool on) {
    this->b16Bit = on;
    uint8_t set = (this->bHighSpeed ? 0 : kModeNormalReadout) | (on ? kMode16Bit : 0);
    // ORQK26's 8-bit high-speed readout is the only one that also clears bit 0 of 16-bit output.
    if (family.layout == Layout::Core && !(this->bHighSpeed && !on)) set = kModeNormalReadout | (on ? kMode16Bit : 0);
    this->ModifyFPGAReg(kFpgaMode, kModeNormalReadout | kMode16Bit, set);
    iOutputRate = this->bUSB3Host ? family.iUsb3Rate : kUsb2Rate;
}

template <class Base>
bool Colour12Camera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    if (family.layout != Layout::MapA) return FamilyOps<Base>::SetResolution(*this, width, height, bin, imgType);
    const bool cameraBins = family.bCameraBins && this->bHardwareBin && (bin == 2 || bin == 4);
    if (!this->RegionFits(width, height, bin, imgType, cameraBins)) return false;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;

    this->iWidth = width;
    this->iHeight = height;
    if (imgType != this->iImgType || bin != this->iBin) InitSensorMode(this->bHardwareBin, bin, imgType);
    this->iImgType = imgType;
    this->iBin = bin;
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);

    const int32_t x = static_cast<int32_t>((this->iMaxWidth - sw) / 2);
    const int32_t y = static_cast<int32_t>((this->iMaxHeight - sh) / 2);
    this->LogPrintID(LogLabel(model.className, "SetResolution"), "SetResolution: spx:%d, spy:%d, w:%d, h:%d, bin:%d \n",
                     x, y, width, height, bin);
    this->SetStartPos(x, y);
    this->FinishRegion();
    return true;
}

template <class Base>
bool Colour12Camera<Base>::Cam_SetResolution() {
    if (family.layout != Layout::MapA) return FamilyOps<Base>::Cam_SetResolution(*this);
    const int64_t w = this->CameraWidth(), h = this->CameraHeight();
    const LogLabel label(model.className, "Cam_SetResolution");
    this->LogPrintID(label, "SetResolution: iWidth:%d, iHeight:%d\n", static_cast<int>(w), static_cast<int>(h));
    const int64_t sensorWidth = RoundUp(w, 24);
    const int32_t startY = this->iStartY;
    const bool top = startY < family.start.firstRow || this->HardwareBinInEffect();
    const int64_t e = top ? family.start.firstRow : RoundDown(startY, 4);
    this->LogPrintID(label, "SetResolution: iSensorWidth:%d, iSensorHeight:%d\n", static_cast<int>(sensorWidth),
                     static_cast<int>(h));

    const RegisterMapA &reg = family.regs;
    const uint32_t winHeight = static_cast<uint32_t>(h * family.winHeightScale + family.winHeightAdd);
    this->WriteSensorReg(kRegHold, 1);
    this->WritePair(reg.width, static_cast<uint32_t>(sensorWidth + 24));
    this->WritePair(reg.height, winHeight);
    this->WritePair(reg.heightCopy1, winHeight);
    this->WritePair(reg.heightCopy2, winHeight);
    this->WritePair(reg.frameEnd, static_cast<uint32_t>(FrameEnd(e)));
    this->WriteSensorReg(kRegHold, 0);
    this->SetFPGAHeight(static_cast<uint32_t>(h));
    this->SetFPGAWidth(static_cast<uint32_t>(w));
    return true;
}

template <class Base>
typename Colour12Camera<Base>::MapAStart Colour12Camera<Base>::PlaceMapA(int x, int y) const {
    x = std::max(x, 0);
    y = std::max(y, 0);
    const int64_t sw = int64_t{this->iWidth} * this->iBin, sh = int64_t{this->iHeight} * this->iBin;
    const int32_t startY = static_cast<int32_t>(sh + y > this->iMaxHeight ? this->iMaxHeight - sh : y);
    const int32_t startX = static_cast<int32_t>(sw + x > this->iMaxWidth ? this->iMaxWidth - sw : x);

    const StartRule &s = family.start;
    if (this->HardwareBinInEffect()) {
        // The sensor bins from its first pixel on; the FPGA crops the binned stream, itself a
        // mosaic: its start stays on the colour cell of the binned pixels.
        return {startX, startY, s.firstColumn, s.firstRow,
                {static_cast<int32_t>(this->StartOnOwnMosaic(startX, 1)),
                 static_cast<int32_t>(this->StartOnOwnMosaic(startY, 1))}};
    }
    // A colour frame the software bins starts on the mosaic's grid, in rows and columns.
    const int32_t gridX = static_cast<int32_t>(this->StartOnOwnMosaic(startX, s.columnGrid));
    const int32_t gridY = static_cast<int32_t>(this->StartOnOwnMosaic(startY, s.rowsInPairs ? 2 : 1));
    const int32_t sx =
        gridX < s.firstColumn ? s.firstColumn : static_cast<int32_t>(RoundDown(gridX, s.columnGrid)) + s.columnAdd;
    const int32_t sy = gridY < s.firstRow ? s.firstRow
                       : s.rowsInPairs    ? s.firstRow + 4 * (gridY / 2)
                                          : s.firstRow + 2 * gridY;
    // The start the sensor really reads from: what the region, the dark frame and the hot-pixel
    // map must follow.
    return {startX, startY, sx, sy, {sx - s.firstColumn, (sy - s.firstRow) / 2}};
}

template <class Base>
CCameraBase::StartPoint Colour12Camera<Base>::AlignStart(int x, int y) const {
    if (family.layout != Layout::MapA) return FamilyOps<Base>::AlignStart(*this, x, y);
    return PlaceMapA(x, y).start;
}

template <class Base>
bool Colour12Camera<Base>::SetStartPos(int x, int y) {
    if (family.layout != Layout::MapA) return FamilyOps<Base>::SetStartPos(*this, x, y);
    const MapAStart placed = PlaceMapA(x, y);
    iAskedX = placed.askedX;
    iAskedY = placed.askedY;
    const StartRule &s = family.start;
    const int32_t sx = placed.sensorX, sy = placed.sensorY;
    this->iStartX = placed.start.x;
    this->iStartY = placed.start.y;
    if (this->bCutDark) this->AdjustDarkBuff();
    if (this->bHPC) this->AdjustHPCTable();

    if (this->HardwareBinInEffect()) {
        this->SetFPGAXOffset(static_cast<uint32_t>(this->iStartX + kFpgaXOffset));
        this->SetFPGAYOffset(static_cast<uint32_t>(this->iStartY + iYOffset));
    } else {
        this->SetFPGAXOffset(kFpgaXOffset);
        this->SetFPGAYOffset(static_cast<uint32_t>(iYOffset.load()));
    }

    const RegisterMapA &reg = family.regs;
    const bool shortBlock = sy >= s.firstRow && sy < s.firstRow + kShortRowBlockSpan;
    this->WriteSensorReg(kRegHold, 1);
    if (family.bStartWrites3018) this->WriteSensorReg(kRegMode, 4);
    this->WritePair(reg.startX, static_cast<uint32_t>(sx));
    this->WritePair(reg.startY, static_cast<uint32_t>(sy));
    this->WritePair(reg.startYPlus1, static_cast<uint32_t>(sy + 1));
    this->WriteSensorReg(kRegRowBlockA, shortBlock ? 0 : 100);
    this->WriteSensorReg(kRegRowBlockB, 0);
    this->WriteSensorReg(kRegRowBlockC, shortBlock ? 0 : 18);
    this->WriteSensorReg(kRegRowBlockD, 0);
    this->WritePair(reg.frameEnd, static_cast<uint32_t>(FrameEnd(sy)));
    this->WriteSensorReg(kRegHold, 0);
    return true;
}

// ==== Frame timing ===============================================================================

template <class Base>
bool Colour12Camera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    const auto [w, h, clk, usb3, bytesPerPixel] = this->CurrentFrame();
    if (clk < kSensorClockKHz) return false;
    const int32_t rate = usb3 ? family.iUsb3Rate : kUsb2Rate;
    const int64_t lines = iExtraLines + h;
    const bool hwBin = this->HardwareBinInEffect();

    // Without frame memory the map-B boards cannot send more than their link carries at these
    // shares. Switching automatic bandwidth on starts from the host's full rate all the same; the
    // capture thread's first burst of drops brings it down to the cap.
    int32_t cap = kBandwidthMax;
    if (family.layout == Layout::MapB && !this->bDDR) {
        if (family.bCameraBins) {
            if (!usb3)
                cap = 52;
            else if (this->b16Bit)
                cap = 70;
            else if (this->bHighSpeed)
                cap = 93;
        } else if (this->bHighSpeed && this->b16Bit) {
            cap = 90;
        }
    }
    const int32_t v = std::min(std::clamp(percent, kBandwidthMin, kBandwidthMax), cap);
    const int32_t perc = StoreBandwidth(*this, v, autoBandwidth, usb3 ? 100 : 80);
    // Map B: the sensor's line holds two line lengths (four where it bins); the frame rate
    // counts the sensor's lines twice where it bins (always on ORQK35).
    float pkgDivisor = 1.0f, fpsDivisor = 1.0f;
    if (family.layout == Layout::MapB) {
        pkgDivisor = hwBin ? 4.0f : 2.0f;
        fpsDivisor = hwBin || family.lineFactor == 2 ? 2.0f : 1.0f;
    }

    // The FPGA's output bandwidth; the Pro sends at full rate while its frame memory is off.
    const LinePlan plan = PlanLine(this->bDDR, rate,
                                   {.usbRate = iOutputRate, .bytesPerPixel = bytesPerPixel, .columns = w, .rows = h,
                                    .frameLines = lines, .lineDivisor = pkgDivisor, .clockKHz = clk,
                                    .minPkg = iMinPkg, .percent = perc});
    const int64_t pkg = plan.pkg;
    const float fPercent = plan.fpgaPercent;
    this->iPkg = static_cast<uint16_t>(pkg);
    const uint32_t hmax = static_cast<uint32_t>(TruncSat(static_cast<float>(pkg) * kHmaxPerPkg));
    const LogLabel label(model.className, "SetFPSPerc");
    if (family.regs.hmax) {
        this->LogPrintID(label, "Sensor HMAX:0X%x \n", hmax);
        this->WriteSensorReg(kRegHold, 1);
        this->WritePair(family.regs.hmax, hmax);
        this->WriteSensorReg(kRegHold, 0);
    }
    this->SetFPGAPkg(static_cast<uint32_t>(pkg));
    if (model.bPro) this->SetFPGABandwidth(fPercent);

    const float fps = static_cast<float>(clk) * 1000.0f / (static_cast<float>(lines * pkg) * fpsDivisor);
    LogSensorRate(*this, label, clk, fps, bytesPerPixel, w, h, v, pkg, fPercent, kRateLogOneStep);
    this->FinishLine();
    return true;
}

template <class Base>
void Colour12Camera<Base>::CalcFrameTime() {
    this->iFrameTime = TruncSat<int32_t>(LineTimeUs() * static_cast<float>(FrameLines()));
    this->SetTransferTime(this->bUSB3Host ? family.iUsb3Rate : kUsb2Rate);
}

template <class Base>
bool Colour12Camera<Base>::SetExp(uint64_t us, bool autoExp) {
    if (family.layout == Layout::Core) return FamilyOps<Base>::CoreSetExp(*this, us, autoExp);
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(this->DeviceLock());
    const uint64_t e = this->StoreExposure(us, autoExp);

    const LogLabel label(model.className, "SetExp");
    FollowLongExpMode(*this, label, e, family.bLongBitsInSetExp ? kLongExpBits : kLongExpBitsClearOnly, kLongExpUs,
                      {"Enter long exp mode\n", "Exit long exp mode\n"});
    modeLock.unlock();

    const float lt = LineTimeUs();
    const float c = this->bHighSpeed ? family.fShutterOffsetHsUs : family.fShutterOffsetUs;
    const int32_t frameTime = this->iFrameTime;
    CalcMaxFPS();
    const bool longExp = this->bLongExpMode;
    // In long-exposure mode the capture thread times the exposure; the Pro's sensor only has to
    // keep its frames a little longer than it takes to read them.
    const uint64_t t = model.bPro && longExp ? static_cast<uint64_t>(int64_t{frameTime} + kLongExpFrameMarginUs) : e;
    const int64_t n = std::clamp<int64_t>(TruncSat((static_cast<float>(t) - c) / lt), INT32_MIN, 0xFFFFFFFF);
    const bool hwBinMargin = this->bHardwareBin && this->iBin == 2;
    const int64_t m = hwBinMargin ? family.iShutterMarginHwBin : family.iShutterMargin;
    const int64_t tail = family.iExpLinesTail;

    int64_t vmax, ssh1;
    if (static_cast<int64_t>(t) > frameTime) {
        // The stretched frame is the lines asked and the shutter's start: the camera exposes its
        // tail of lines fewer (the exposure lines, VMAX - SSH1 - tail), its own margin.
        vmax = n + m;
        ssh1 = m;
    } else {
        vmax = FrameLines();
        // The shutter keeps m lines from either end of the frame.
        const auto within = [&](int64_t at) { return std::min<int64_t>(std::max<int64_t>(at, m), vmax - m); };
        ssh1 = within(vmax - n - m);
        // Where the hardware-bin readout's shutter start is longer than the tail the camera
        // exposes fewer (ORQK25: 17 and 6), that shutter exposes the difference beyond the lines
        // asked, 11 lines, plainly too long below 500 to 550 lines. There the shutter opens the
        // lines asked and the tail before the frame's end; where even its earliest start (m)
        // leaves plainly too few lines, the frame is stretched as for a longer exposure.
        const auto plainlyWrong = [&](int64_t frame, int64_t at) {
            return capture::PlainlyWrong(static_cast<double>(frame - at - tail) * lt, static_cast<double>(t), lt);
        };
        if (hwBinMargin && m != family.iShutterMargin && plainlyWrong(vmax, ssh1)) {
            ssh1 = within(vmax - n - tail);
            if (vmax - ssh1 - tail < n && plainlyWrong(vmax, ssh1)) {
                vmax = std::max<int64_t>(n + m, vmax);
                ssh1 = m;
            }
        }
    }
    vmax = std::min<int64_t>(vmax, kVmaxMax);
    if (ssh1 > kSsh1Max) ssh1 = kSsh1Clamped;
    // A sensor that counts half lines takes both figures doubled.
    vmax *= family.lineFactor;
    ssh1 *= family.lineFactor;
    this->lExpTime = e;
    this->iExpLines = static_cast<int32_t>(vmax - ssh1 - family.iExpLinesTail);

    LogVmax(*this, label, vmax, ssh1, lt, frameTime, longExp, e);
    this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    if (family.bShutterLine) this->LogPrintID(label, "SSH1:0X%x \n", static_cast<unsigned>(ssh1));
    this->WriteSensorReg(kRegHold, 1);
    if (family.bSensorVmax) this->Write3(family.regs.vmax, static_cast<uint32_t>(vmax));
    const bool ok = this->Write3(family.regs.ssh1, static_cast<uint32_t>(ssh1));
    this->WriteSensorReg(kRegHold, 0);
    return ok;
}

template <class Base>
void Colour12Camera<Base>::CalcMaxFPS() {
    if (this->lExpTime >= kMaxFpsBelowUs) return;
    const int64_t w = this->CameraWidth(), h = this->CameraHeight();
    const int32_t bytesPerPixel = this->b16Bit ? 2 : 1;
    const int32_t clk = this->iCMOSClk;
    const int64_t frameBytes = bytesPerPixel * w * h;
    if (this->bDDR) {
        const float link = LinkMBps(this->iBandwidthPerc, this->bUSB3Host ? family.iUsb3Rate : kUsb2Rate);
        const float lfps = link * 1000000.0f / static_cast<float>(bytesPerPixel) / static_cast<float>(h) /
                           static_cast<float>(w);
        const float sfps =
            static_cast<float>(clk) * 1000.0f / static_cast<float>(FrameLines() * int64_t{this->iPkg.load()});
        const float srate = static_cast<float>(frameBytes) * sfps / 1000000.0f;
        this->fMaxFPS = std::min(lfps, sfps);
        this->fDataRate = std::min(link, srate);
    } else {
        const float fps = 1000000.0f / static_cast<float>(this->iFrameTime.load());
        this->fMaxFPS = fps;
        this->fDataRate = static_cast<float>(frameBytes) * fps / 1000000.0f;
    }
    this->LogPrintID(LogLabel(model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clk,
                     static_cast<double>(this->fDataRate.load()), static_cast<double>(this->fMaxFPS.load()),
                     static_cast<int>(this->iPkg.load()));
}

// ==== High speed, hardware binning, DDR ==========================================================

template <class Base>
void Colour12Camera<Base>::ReapplyReadout(bool restartVideo) {
    const int32_t x = iAskedX, y = iAskedY;
    InitSensorMode(this->bHardwareBin, this->iBin, this->iImgType);
    this->ReprogramRegion(x, y, restartVideo);
}

template <class Base>
bool Colour12Camera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // Where the high-speed readout carries no 16-bit data, it takes effect at the next readout
    // change.
    if (family.bHighSpeed8BitOnly && this->b16Bit) return true;
    ReapplyReadout(this->StopCaptureForChange());
    return true;
}

template <class Base>
bool Colour12Camera<Base>::SetHardwareBin(bool on) {
    switch (family.layout) {
        case Layout::Core: return this->AlwaysTrue(on);
        case Layout::MapA34: return Base::SetHardwareBin(on);
        case Layout::MapB:
            if (!family.bCameraBins) return this->AlwaysTrue(on);
            break;
        case Layout::MapA: break;
    }
    if (!family.bCameraBins) {
        // Only the sensor's readout mode follows the flag, at the next readout change.
        this->bHardwareBin = on;
        return true;
    }
    const int32_t bin = this->iBin;
    // The region must also be one the camera's binned window can deliver; refused here, before
    // the flag or the readout changes, a running video keeps its frames.
    const bool windowFits = !on || family.layout != Layout::MapB ||
                            FamilyOps<Base>::HwBinWindowFits(*this, this->iWidth, this->iHeight, bin);
    return this->SwitchHardwareBin(on, bin == 2 || bin == 4, windowFits,
                                   [this](bool restartVideo) { ReapplyReadout(restartVideo); });
}

// ==== Gain, offset, white balance, frames ========================================================

template <class Base>
bool Colour12Camera<Base>::SetGain(int gain, bool autoGain) {
    if (family.layout == Layout::Core) return this->SetGainHCG600(gain, autoGain);
    const int32_t g = std::clamp(gain, 0, kGainMax);
    this->iGain = g;
    this->bAutoGain = autoGain;
    // Sensors with a high conversion gain switch to it at the unity gain; the code starts again
    // there.
    const bool high = family.regs.gainSwitch && g >= kGainSwitchAt;
    const int32_t code = (high ? g - kGainSwitchAt : g) / kGainStep;
    this->WriteSensorReg(kRegHold, 1);
    if (family.regs.gainSwitch) this->WriteSensorReg(family.regs.gainSwitch, high ? 1 : 0);
    const bool ok = this->WritePair(family.regs.gain, static_cast<uint32_t>(code));
    this->WriteSensorReg(kRegHold, 0);
    return ok;
}

template <class Base>
bool Colour12Camera<Base>::SetBrightness(int offset) {
    if (family.layout == Layout::Core) return this->SetBrightnessPair(offset);
    const int32_t v = std::clamp(offset, 0, family.iOffsetMax);
    this->iOffset = v;
    this->WriteSensorReg(kRegHold, 1);
    const bool ok = this->WritePair(family.regs.offset, static_cast<uint32_t>(v));
    this->WriteSensorReg(kRegHold, 0);
    return ok;
}

template <class Base>
bool Colour12Camera<Base>::IsHardwareBinActive() {
    // ORQK26 reads the frame the way the flag says at every bin.
    if (family.layout == Layout::Core) return this->bHardwareBin;
    return Base::IsHardwareBinActive();
}

// ==== The sensor clamp (map B) ===================================================================

template <class Base>
bool Colour12Camera<Base>::SetSensorClamp(bool open) {
    // Not held: the clamp takes effect as written.
    bool ok = this->WriteSensorReg(kRegClampA, open ? 0x20 : 0);
    ok = this->WriteSensorReg(kRegClampB, open ? 1 : 0) && ok;
    ok = this->WriteSensorReg(kRegClampC, open ? 1 : 0) && ok;
    this->LogPrintID(LogLabel(model.className, "SetSensorClamp"), open ? "Open Clamp\n" : "Close Clamp\n");
    return ok;
}

template <class Base>
void Colour12Camera<Base>::StartSensorStreaming() {
    const LogLabel label(model.className, "StartSensorStreaming");
    // The clamp is open for video and closed for a snap; it is written only when that changes.
    if (this->bSnap) {
        if (bClampOpen) {
            if (SetSensorClamp(false))
                bClampOpen = false;
            else
                this->LogPrintID(label, "Failed to close Clamp\n");
        }
    } else if (!bClampOpen) {
        if (SetSensorClamp(true))
            bClampOpen = true;
        else
            this->LogPrintID(label, "Failed to open Clamp\n");
    }
    this->WriteSensorReg(kRegStreamHold, 0);
    this->WriteSensorReg(kRegStandby, 0);
    platform::SleepMs(kStreamSettleMs);
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, false);
}

template class Colour12Camera<CCameraBase>;
template class Colour12Camera<CCameraCool>;

}  // namespace orq::colour12
