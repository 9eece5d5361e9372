// The operations of the ORQK13 cameras, written once for the five classes and driven by their
// class rows; the sensor tables, the class rows, the constructors and the factory rows.
//
// Timing arithmetic runs in single precision where the sensor's registers depend on it (line
// time, frame time, SHR, line length), with every conversion back to an integer truncating
// toward zero and saturating (TruncSat); the reported frame-rate figures use double where the
// camera always has.
#include "sdk/models/cooled/K13Camera.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/api/ProductIds.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/cooled/SensorBytes.h"

namespace orq::cooled {

namespace {

// ---- Sensor tables ---------------------------------------------------------------------------
// Start-up: 54 entries; 0xFFFF pauses.
constexpr RegInitEntry kInit[] = {
    {0x0000, 0x02}, {0xFFFF, 2},    {0x0000, 0x00}, {0xFFFF, 10},   {0x0001, 0x03}, {0x0008, 0x00},
    {0x0009, 0x00}, {0x000A, 0x00}, {0x000B, 0x07}, {0x000C, 0x00}, {0x000F, 0x00}, {0x0010, 0x00},
    {0x0011, 0x00}, {0x0014, 0x00}, {0x0015, 0x00}, {0x001A, 0x00}, {0x002C, 0x00}, {0x0045, 0x32},
    {0x0058, 0x37}, {0x005A, 0x2B}, {0x006F, 0x00}, {0x0070, 0x00}, {0x0071, 0x00}, {0x0072, 0x00},
    {0x0312, 0x11}, {0x0355, 0x00}, {0x0381, 0x00}, {0x052E, 0x02}, {0x0530, 0x0B}, {0x0531, 0x0B},
    {0x0532, 0x0B}, {0x0533, 0x0B}, {0x0534, 0x0B}, {0x0535, 0x0B}, {0x053F, 0x1D}, {0x0541, 0x1D},
    {0x0545, 0x00}, {0x0549, 0x02}, {0x054B, 0x00}, {0x0555, 0x02}, {0x0563, 0x05}, {0x05A4, 0x00},
    {0x05A5, 0x07}, {0x05AA, 0x00}, {0x05D1, 0x16}, {0x05D2, 0x15}, {0x05D3, 0x14}, {0x065C, 0x01},
    {0x065E, 0x01}, {0xFFFF, 2},    {0x0000, 0x00}, {0xFFFF, 10},   {0x0001, 0x11}, {0x0002, 0x01},
};
static_assert(std::size(kInit) == 54);

// Readout modes: registers 0x0003 to 0x0007.
constexpr RegInitEntry kModeHwBin24[] = {{0x0003, 0x22}, {0x0004, 0x19}, {0x0005, 0x11}, {0x0006, 0x70}, {0x0007, 0x50}};
constexpr RegInitEntry kModeHwBin3[] = {{0x0003, 0x33}, {0x0004, 0x2E}, {0x0005, 0x18}, {0x0006, 0x30}, {0x0007, 0x50}};
constexpr RegInitEntry kModeHighSpeed[] = {{0x0003, 0x00}, {0x0004, 0x00}, {0x0005, 0x01}, {0x0006, 0x20}, {0x0007, 0x50}};
constexpr RegInitEntry kModeNormal[] = {{0x0003, 0x00}, {0x0004, 0x00}, {0x0005, 0x03}, {0x0006, 0x30}, {0x0007, 0x50}};

constexpr K13Readout kReadoutHwBin24{.iMinPkg = 115, .fpgaBits = 0x04, .table = kModeHwBin24};
constexpr K13Readout kReadoutHwBin3{.iMinPkg = 80, .fpgaBits = 0x06, .table = kModeHwBin3};
constexpr K13Readout kReadoutHighSpeed{.iMinPkg = 220, .fpgaBits = 0x00, .table = kModeHighSpeed};
constexpr K13Readout kReadoutNormal{.iMinPkg = 250, .fpgaBits = 0x00, .table = kModeNormal};

// ---- The class rows ----------------------------------------------------------------------------
constexpr K13Model kModels[] = {
    {.className = "CCameraK13MM", .modelName = "QVX ORQK13MM", .shortName = "ORQK13MM", .bColour = false,
     .bCooled = false, .iCoolerType = 0},
    {.className = "CCameraK13MC", .modelName = "QVX ORQK13MC", .shortName = "ORQK13MC", .bColour = true,
     .bCooled = false, .iCoolerType = 0},
    {.className = "CCameraK13MM_Pro", .modelName = "QVX ORQK13MM Pro", .shortName = "ORQK13MM-Pro", .bColour = false,
     .bCooled = true, .iCoolerType = 0},
    {.className = "CCameraK13MC_Pro", .modelName = "QVX ORQK13MC Pro", .shortName = "ORQK13MC-Pro", .bColour = true,
     .bCooled = true, .iCoolerType = 0},
    {.className = "CCameraK13GT", .modelName = "QVX ORQK13GT", .shortName = "ORQK13GT", .bColour = false,
     .bCooled = true, .iCoolerType = 1},  // cooler level through FPGA register 38
};

consteval const K13Model &RowOf(std::string_view className) {
    for (const K13Model &m : kModels)
        if (className == m.className) return m;
    throw "no such ORQK13 class";
}

// ---- Limits and registers ------------------------------------------------------------------------
constexpr uint64_t kExpMinUs = 32, kExpMaxUs = 2000000000;
constexpr uint64_t kMaxFpsBelowUs = 100000;
constexpr int32_t kGainMax = 450, kAnalogMax = 270, kDigitalStep = 60;
constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100, kBandwidthUsb2 = 80, kBandwidthUsb3 = 100;
constexpr uint32_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kShrMax = 0xFFFF, kPkgMax = 0xFFFF;
constexpr int64_t kShrMin = 8, kShrTail = 4, kStretchLines = 8;
constexpr int32_t kRowOffsetMax = 1836;
// Hardware-bin shift rows (column, row for even and for odd columns and rows) of bins 2, 3, 4.
constexpr int8_t kShift[3][4] = {{0, -2, -1, -3}, {0, 8, -3, 5}, {0, -2, -1, -3}};

// FPGA register 0: bit 0 cleared and bit 5 set at start-up, bits 1-2 readout mode, bit 4 data
// held back, bits 6 and 7 long-exposure mode. Register 10: bit 0 data mode, bit 4 16-bit, bit 6
// frame memory off. Register 40 bit 1: the FPGA times the exposure.
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10, kFpgaTrigger = 40;
constexpr int kCtrlDataStopBit = 4, kCtrlStartupBit = 5, kCtrlLongBit6 = 6, kCtrlLongBit7 = 7;
constexpr uint8_t kCtrlReadoutBits = 0x06;
constexpr uint8_t kModeData = 0x01, kMode16Bit = 0x10, kModeDDROff = 0x40;
constexpr int kTriggerTimedBit = 1;

constexpr uint16_t kRegState = 0x0000;
constexpr uint16_t kRegAnalogGain = 0x0009, kRegDigitalGain = 0x0011;
constexpr uint16_t kRegShr = 0x000B;
constexpr uint16_t kRegStartRow = 0x006F, kRegRowOffset = 0x0071;
constexpr uint8_t kAfterStartupRequest = 0xAF;

}  // namespace

std::span<const K13Model> K13Models() { return kModels; }

uint32_t K13State::FrameBytes(const CCameraBase &cam) const {
    const int64_t bytes = int64_t{ReadoutWidth.load()} * ReadoutHeight.load() * (cam.b16Bit ? 2 : 1);
    return bytes > 0 && bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

K13State *K13StateOf(CCameraBase *camera) { return dynamic_cast<K13State *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
K13Camera<Base>::K13Camera(const K13Model &row) : Base(), K13State(row) {
    this->CreateDevice();
    this->LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    this->bCapFlags[kCapDDR] = model.bCooled ? 1 : 0;
    InitModelInfo();
    this->iOffset = this->iOffsetDefault;
    this->iCMOSClk = kK13ClockKHz;
    this->iBandwidthPerc = kBandwidthUsb2;
    this->bAutoBandwidth = true;
    this->iBandwidthPercUSB3 = kBandwidthUsb3;
    this->iPkg = static_cast<uint16_t>(kReadoutNormal.iMinPkg);
    this->bDDR = model.bCooled;
    if (model.iCoolerType) this->iCoolerType = model.iCoolerType;
    this->LoadSetting();
    // The device is not open yet: this only brings the loaded balance into its range.
    if (model.bColour) this->SetWhiteBalanceFPGA(this->iWB_R, this->iWB_B, this->bAutoWB);
    for (int b = 2; b <= 4; ++b)
        for (int i = 0; i < 4; ++i) this->pHwBinOffsetMap[16 * b + i] = kShift[b - 2][i];
    // Timing steps that run before the first region (InitCamera) divide by these.
    CalcParaVal();
}

template <class Base>
void K13Camera<Base>::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2, 3, 4};
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = kK13Width, .iMaxHeight = kK13Height, .dPixelSize = 2.4, .iADCBits = 12, .iBayerPattern = RGGB,
        .bUSB3 = true, .bins = kBins,
        .caps = kCommonCaps | CapMask({kCapHardwareBin, kCapHighSpeed}) | (model.bCooled ? 0 : CapMask({kCapGuidePort})),
        .iGainMax = kGainMax, .iGainDefault = 200,
        .iOffsetMax = 80, .iOffsetDefault = 8,
        .iWBR = 52, .iWBB = 95,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = 3.62f, .iOffsetLowGain = 2,
        .iUnityGain = GainFactorToGain(3.62f), .iOffsetUnityGain = 5,
        .iHighGain = 270, .iOffsetHighGain = 10,
        .iAutoGainMax = 225, .iHeaterType = 1,
    });
    this->bMonoBin = false;
}

// ==== Helpers ====================================================================================

template <class Base>
int64_t K13Camera<Base>::FrameBytes() const {
    return int64_t{ReadoutWidth.load()} * ReadoutHeight.load() * (this->b16Bit ? 2 : 1);
}

template <class Base>
float K13Camera<Base>::LineTimeUs() const {
    return static_cast<float>(this->iPkg.load()) * 1000.0f / static_cast<float>(this->iCMOSClk.load());
}

// ==== Start-up and readout =======================================================================

template <class Base>
bool K13Camera<Base>::InitCamera() {
    this->SetLogID(static_cast<int32_t>(this->iPID));
    if (!this->IsOpen()) return false;
    this->WorkingThr.SetFunc(&K13WorkingFunc);
    capture::InstallTriggerCapture(*this, &K13TriggerFunc);
    this->AllocImageBuffers();
    this->SetHPCStates();
    this->GetFPGAVer();
    WriteSensorTable(*this, kInit);

    // Bit 0 cleared on the last known register value: a fresh read is not trusted before the
    // FPGA has been set up.
    this->ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    if (model.bCooled && !this->FPGADDRTest()) return false;
    this->SetFPGARegBit(kFpgaCtrl, kCtrlStartupBit, true);
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    this->ModifyFPGAReg(kFpgaMode, kModeDDROff, model.bCooled && this->bDDR ? 0 : kModeDDROff);
    this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, kModeData);
    this->SetFPGAGain(128, 128, 128, 128);
    this->SendCMD(kAfterStartupRequest);

    if constexpr (std::is_base_of_v<CCameraCool, Base>) {
        this->StartAutoTempThr();
        this->SetCoolerPower(0.0f);
        this->PID_init(false, static_cast<float>(this->iTargetTemp.load()));
    }

    this->SetGamma(this->iGamma);
    SetWhiteBalance(this->iWB_R, this->iWB_B, this->bAutoWB);
    SetBrightness(this->iOffset);
    if (this->bAutoBandwidth) this->iBandwidthPerc = this->bUSB3Host ? kBandwidthUsb3 : kBandwidthUsb2;
    // A USB 2 link cannot carry the frames of a one-second exposure fast enough: the plain
    // builds keep timing such exposures with the sensor. Never lowered again for this camera.
    if (!model.bCooled && !this->bUSB3Host) lLongExpThreshold = kK13LongExpUsb2Us;
    SetCMOSClk();
    InitSensorMode(this->bHardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    CalcParaVal();
    SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    SetGain(this->iGain, this->bAutoGain);
    SetExp(this->lExpTime, this->bAutoExp);
    this->WriteSensorReg(kRegState, 1);
    return true;
}

template <class Base>
void K13Camera<Base>::SetCMOSClk() {
    if (!this->IsOpen()) return;
    this->LogPrintID(LogLabel(model.className, "SetCMOSClk"), "set clk %d M!\n", kK13ClockKHz);
    this->iCMOSClk = kK13ClockKHz;
}

template <class Base>
bool K13Camera<Base>::InitSensorMode(bool hardwareBin, int bin, bool highSpeed, int imgType) {
    this->iBin = bin;
    const bool sixteen = imgType == 3 || imgType == kImg16Bit;
    const K13Readout *mode;
    if (hardwareBin && bin != 1) {
        if (bin == 2 || bin == 4)
            mode = &kReadoutHwBin24;
        else if (bin == 3)
            mode = &kReadoutHwBin3;
        else
            return true;
    } else {
        mode = highSpeed && !sixteen ? &kReadoutHighSpeed : &kReadoutNormal;
    }
    iMinPkg = mode->iMinPkg;
    WriteSensorTable(*this, mode->table);
    this->ModifyFPGAReg(kFpgaCtrl, kCtrlReadoutBits, mode->fpgaBits);
    return true;
}

template <class Base>
void K13Camera<Base>::CalcParaVal() {
    const int32_t w = this->iWidth, h = this->iHeight, b = this->iBin, x = this->iStartX;
    if (!this->bHardwareBin || b == 1) {
        FPGAStartX = x + 120;
        FPGAStartY = 28;
        ReadoutWidth = w * b;
        ReadoutHeight = h * b;
        FrameLines = h * b + 55;
        return;
    }
    switch (b) {
    case 2:
        FPGAStartX = x / 2 + 60;
        FPGAStartY = 8;
        ReadoutWidth = w;
        ReadoutHeight = h;
        FrameLines = 2 * h + 36;
        break;
    case 3:
        FPGAStartX = x / 3 + 40;
        FPGAStartY = 8;
        ReadoutWidth = w;
        ReadoutHeight = h;
        FrameLines = 3 * h + 72;
        break;
    case 4:
        FPGAStartX = x / 2 + 60;
        FPGAStartY = 8;
        ReadoutWidth = 2 * w;
        ReadoutHeight = 2 * h;
        FrameLines = 4 * h + 36;
        break;
    default:
        this->LogPrintID(LogLabel(model.className, "CalcParaVal"), "Wrong bin mode!\n");
        break;
    }
}

template <class Base>
bool K13Camera<Base>::Cam_SetResolution() {
    this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "SetResolution!\n");
    const int64_t offset =
        std::clamp<int64_t>((int64_t{kK13Height} - int64_t{this->iBin} * this->iHeight) / 2, 0, kRowOffsetMax);
    WriteSensorBytes(*this, kRegRowOffset, offset);
    this->SetFPGAHeight(static_cast<uint32_t>(ReadoutHeight.load()));
    this->SetFPGAWidth(static_cast<uint32_t>(ReadoutWidth.load()));
    return true;
}

template <class Base>
bool K13Camera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    if (!this->RegionFits(width, height, bin, imgType, this->bHardwareBin && bin >= 2 && bin <= 4)) return false;
    this->iWidth = width;
    this->iHeight = height;
    if ((this->bHardwareBin && bin != this->iBin) || imgType != this->iImgType)
        InitSensorMode(this->bHardwareBin, bin, this->bHighSpeed, imgType);
    this->iImgType = imgType;
    this->iBin = bin;
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    this->SetStartPos(static_cast<int>((this->iMaxWidth - sw) / 2), static_cast<int>((this->iMaxHeight - sh) / 2));
    Cam_SetResolution();
    SetCMOSClk();
    SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    SetExp(this->lExpTime, this->bAutoExp);
    return true;
}

template <class Base>
bool K13Camera<Base>::SetStartPos(int x, int y) {
    x = std::max(x, 0) / 4 * 4;
    y = std::max(y, 0) / 2 * 2;
    const int64_t sw = int64_t{this->iWidth} * this->iBin, sh = int64_t{this->iHeight} * this->iBin;
    this->iStartY = static_cast<int32_t>(y + sh > this->iMaxHeight ? this->iMaxHeight - sh : y);
    this->iStartX = static_cast<int32_t>(x + sw > this->iMaxWidth ? this->iMaxWidth - sw : x);
    if (this->bCutDark) this->AdjustDarkBuff();
    if (this->bHPC) this->AdjustHPCTable();
    CalcParaVal();
    this->LogPrintID(LogLabel(model.className, "SetStartPos"), "startX:%d, Y:%d, settingStartX:%d, Y%d.\n", x, y,
                     static_cast<int>(this->iStartX), static_cast<int>(this->iStartY));
    SetExp(this->lExpTime, this->bAutoExp);
    this->SetFPGAXOffset(static_cast<uint32_t>(FPGAStartX.load()) & 0xFFFF);
    this->SetFPGAYOffset(static_cast<uint32_t>(FPGAStartY.load()) & 0xFFFF);
    // The FPGA sends no frame while the start row changes under a running capture.
    const bool busy = this->WorkingThr.IsRunningOrBusy() || this->TriggerThr.IsRunningOrBusy();
    if (busy) this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    WriteSensorBytes(*this, kRegStartRow, std::min<int64_t>(this->iStartY, kK13Height));
    if (busy) this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, false);
    return true;
}

template <class Base>
void K13Camera<Base>::SetOutputDepth(bool on) {
    this->b16Bit = on;
    if (!HwBinAt(this->iBin) && this->bHighSpeed && !on)
        this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, 0);
    else
        this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, static_cast<uint8_t>(kModeData | (on ? kMode16Bit : 0)));
    iRate = HostRate();
}

template <class Base>
void K13Camera<Base>::Reapply(bool hardwareBin) {
    const bool restartVideo = this->StopCaptureForChange();
    InitSensorMode(hardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    const int32_t x = this->iStartX, y = this->iStartY;
    SetResolution(this->iWidth, this->iHeight, this->iBin, this->iImgType);
    SetStartPos(x, y);
    if (restartVideo) this->StartCapture(false);
}

template <class Base>
bool K13Camera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // Hardware bin and 16-bit output read out at one speed only.
    if (HwBinAt(this->iBin) || this->b16Bit) return true;
    Reapply(this->bHardwareBin);
    return true;
}

template <class Base>
bool K13Camera<Base>::SetHardwareBin(bool on) {
    const int32_t bin = this->iBin, w = this->iWidth, h = this->iHeight;
    if (bin < 2 || bin > 4) {
        this->bHardwareBin = on;
        return true;
    }
    if (on && (h % 2 != 0 || w % 8 != 0)) return false;
    if ((int64_t{h} * bin) % 2 != 0 || (int64_t{w} * bin) % 8 != 0) return false;
    this->bHardwareBin = on;
    Reapply(on);
    return true;
}

// ==== Exposure, gain and bandwidth =============================================================

template <class Base>
bool K13Camera<Base>::SetExp(uint64_t us, bool autoExp) {
    const LogLabel label(model.className, "SetExp");
    const bool busy = this->WorkingThr.IsRunningOrBusy() || this->TriggerThr.IsRunningOrBusy();
    const int32_t mode = this->iCameraMode;
    if (busy && mode != ModeNormal) return false;
    this->bAutoExp = autoExp;
    const uint64_t e = std::clamp(us, kExpMinUs, kExpMaxUs);
    this->lExpTime = e;

    if (e >= lLongExpThreshold.load()) {
        if (!this->bLongExpMode) {
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, true);
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
            this->LogPrintID(label, "-----Enter long exp mode\n");
            this->bLongExpMode = true;
        }
    } else if (!busy && this->bLongExpMode) {
        // While a capture runs, its thread ends the mode after the frame in progress.
        this->LogPrintID(label, "-----Exit long exp mode\n");
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, false);
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, false);
        this->bLongExpMode = false;
    }

    const int32_t bin = this->iBin;
    const int64_t c0 = HwBinAt(bin) || (this->bHighSpeed && !this->b16Bit) ? (bin == 3 ? 135 : 157) : 209;
    const float lt = LineTimeUs();
    const int32_t clk = this->iCMOSClk;
    const int64_t frameTime = this->iFrameTime;
    CalcMaxFPS();
    if (model.bCooled)
        this->SetFPGAExpLength(TruncSat<uint32_t>(static_cast<float>(e) + 10.0f * lt));

    uint64_t t = e;
    if (mode >= TrigA1 && mode <= TrigA3) {
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
        const bool longer = static_cast<int64_t>(e) > frameTime;
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, longer);
        if (longer) t = static_cast<uint64_t>(std::max<int64_t>(frameTime, 0));
    } else if (mode >= TrigB1 && mode <= TrigB3) {
        this->LogPrintID(label, "Do not have this mode!\n");
    } else if (this->bLongExpMode) {
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, true);
        // The cooled builds keep the sensor at its shortest frame while the FPGA times the
        // exposure; the plain ones stretch the sensor's frame to it.
        if (model.bCooled) t = static_cast<uint64_t>(std::max<int64_t>(frameTime, 0));
    } else {
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, false);
    }

    const int64_t lines = FrameLines;
    int64_t vmax, shr;
    if (static_cast<int64_t>(t) > frameTime) {
        vmax = TruncSat(static_cast<float>(t) / lt) + kStretchLines;
        shr = kShrMin;
    } else {
        vmax = lines;
        const float clocks = static_cast<float>(t) / (1000.0f / static_cast<float>(clk)) - static_cast<float>(c0);
        const int64_t k = TruncSat(clocks / static_cast<float>(this->iPkg.load()));
        shr = std::min(std::max(lines - k, kShrMin), lines - kShrTail);
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax);
    shr = std::clamp<int64_t>(shr, 0, kShrMax);
    this->iExpLines = static_cast<int32_t>(vmax - shr - 2);

    this->LogPrintID(label, "VMAX:0x%x SHR:0X%x SVR:0X%x SPL:0X%x\n", static_cast<unsigned>(vmax),
                     static_cast<unsigned>(shr), 0u, 0u);
    this->LogPrintID(label, "1h:%2.2fus 1f:%d mode:%d time:%d(us) \n", static_cast<double>(lt),
                     static_cast<int>(frameTime), this->bLongExpMode ? 1 : 0, static_cast<int>(e));
    this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    WriteSensorBytes(*this, kRegShr, shr);
    bool ok = true;
    for (uint16_t reg = 0x000D; reg <= 0x0010; ++reg) ok = this->WriteSensorReg(reg, 0);
    return ok;
}

template <class Base>
bool K13Camera<Base>::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    this->bAutoGain = autoGain;
    this->iGain = g;
    int32_t analog = g, digital = 0;
    if (g > kAnalogMax) {
        digital = (g - kAnalogMax + kDigitalStep - 1) / kDigitalStep;
        analog = g - kDigitalStep * digital;
    }
    const int32_t code = TruncSat<int32_t>(2048.0 - 2048.0 * std::pow(10.0, -static_cast<double>(analog) / 200.0));
    WriteSensorBytes(*this, kRegAnalogGain, code);
    this->WriteSensorReg(kRegDigitalGain, static_cast<uint8_t>(digital));
    return true;
}

template <class Base>
bool K13Camera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    const int32_t clk = this->iCMOSClk;
    if (clk < kK13ClockKHz) return false;
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    if (autoBandwidth && !this->bAutoBandwidth)
        this->iBandwidthPerc = this->bUSB3Host ? kBandwidthUsb3 : kBandwidthUsb2;
    else
        this->iBandwidthPerc = p;
    this->bAutoBandwidth = autoBandwidth;
    const int32_t perc = this->iBandwidthPerc;

    const int32_t bin = this->iBin;
    const int64_t overhead = !HwBinAt(bin) ? 55 : bin == 3 ? 72 : 36;
    const int64_t rw = ReadoutWidth, rh = ReadoutHeight;
    const int32_t bytesPerPixel = this->b16Bit ? 2 : 1;
    const LogLabel label(model.className, "SetFPSPerc");

    int64_t pkg;
    float fpgaValue;
    if (this->bDDR) {
        // The frame memory absorbs the sensor's bursts: the line stays at its shortest and the
        // FPGA paces the link.
        pkg = iMinPkg;
        fpgaValue = static_cast<float>(perc) * static_cast<float>(HostRate()) / 400000.0f;
    } else {
        // Without frame memory the line is stretched until the sensor's output fits the link.
        const float q = static_cast<float>(int64_t{iRate} * 100) * 10.0f / static_cast<float>(bytesPerPixel) /
                        static_cast<float>(rh) / static_cast<float>(rw);
        const int64_t needed =
            TruncSat(1000000.0f / q / static_cast<float>(rh + overhead) * static_cast<float>(clk) / 1000.0f);
        this->LogPrintID(label, "pkg:%d \n", static_cast<int>(std::clamp<int64_t>(needed, INT32_MIN, INT32_MAX)));
        const int64_t c = std::max<int64_t>(needed, iMinPkg);
        pkg = std::min<int64_t>(c > INT64_MAX / 100 ? INT64_MAX : c * 100 / perc, kPkgMax);
        fpgaValue = 100.0f;
    }
    this->iPkg = static_cast<uint16_t>(pkg);
    this->SetFPGAPkg(static_cast<uint32_t>(pkg));
    if (model.bCooled) this->SetFPGABandwidth(fpgaValue);

    const double f = static_cast<double>(clk) * 1000.0 / static_cast<double>((rh + 55) * pkg);
    this->LogPrintID(label, "Sensor clk:%d fps:%2.2f size:%2.2f value:%d pkg:%d \n", clk, f,
                     static_cast<double>(FrameBytes()) * f / 1000.0 / 1000.0, p, static_cast<int>(pkg));
    if (this->bDDR) {
        const double s = static_cast<double>(fpgaValue) * 400000.0 * 10.0 / 1000.0 / 1000.0;
        const int64_t bytes = std::max<int64_t>(FrameBytes(), 1);
        this->LogPrintID(label, "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f \n", s,
                         s * 1000.0 * 1000.0 / static_cast<double>(bytes), static_cast<double>(fpgaValue));
    }
    CalcFrameTime();
    SetExp(this->lExpTime, this->bAutoExp);
    CalcMaxFPS();
    return true;
}

template <class Base>
void K13Camera<Base>::CalcFrameTime() {
    this->iFrameTime = TruncSat<int32_t>(LineTimeUs() * static_cast<float>(FrameLines.load() - 1));
    if (this->bDDR) {
        const float rate = static_cast<float>(this->iBandwidthPerc.load()) * static_cast<float>(HostRate()) * 10.0f /
                           1000.0f / 1000.0f;
        this->iTransferTime = TruncSat<int32_t>(static_cast<float>(FrameBytes()) / rate);
    } else {
        this->iTransferTime = 0;
    }
}

template <class Base>
void K13Camera<Base>::CalcMaxFPS() {
    if (this->lExpTime >= kMaxFpsBelowUs) return;
    const int32_t clk = this->iCMOSClk;
    const double bytes = static_cast<double>(FrameBytes());
    if (this->bDDR) {
        const double link = static_cast<double>(this->iBandwidthPerc.load()) * HostRate() * 10.0 / 1000.0 / 1000.0;
        const double linkFps = bytes > 0 ? link * 1000.0 * 1000.0 / bytes : 0.0;
        const float sensorFps = static_cast<float>(static_cast<double>(clk) * 1000.0 /
                                                   (static_cast<double>(this->iPkg.load()) * FrameLines.load()));
        const double sensorData = bytes * sensorFps / 1000.0 / 1000.0;
        this->fMaxFPS = static_cast<float>(std::min<double>(sensorFps, linkFps));
        this->fDataRate = static_cast<float>(std::min(sensorData, link));
    } else {
        const int32_t ft = this->iFrameTime;
        const double fps = ft > 0 ? 1000000.0 / ft : 0.0;
        this->fMaxFPS = static_cast<float>(fps);
        this->fDataRate = static_cast<float>(bytes * fps / 1000.0 / 1000.0);
    }
    this->LogPrintID(LogLabel(model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clk,
                     static_cast<double>(this->fDataRate.load()), static_cast<double>(this->fMaxFPS.load()),
                     static_cast<int>(this->iPkg.load()));
}

// ==== Frames =====================================================================================

template <class Base>
bool K13Camera<Base>::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return this->GetImageByRule(buf, bytes, waitMs, model.bColour, Base::CameraBinRule::Bin234);
}

template class K13Camera<CCameraBase>;
template class K13Camera<CCameraCool>;

namespace {
const api::ClassRegistration<CCameraK13MM> kRegK13MM("CCameraK13MM");
const api::ClassRegistration<CCameraK13MC> kRegK13MC("CCameraK13MC");
const api::ClassRegistration<CCameraK13MM_Pro> kRegK13MMPro("CCameraK13MM_Pro");
const api::ClassRegistration<CCameraK13MC_Pro> kRegK13MCPro("CCameraK13MC_Pro");
const api::ClassRegistration<CCameraK13GT> kRegK13GT("CCameraK13GT");
}  // namespace

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_K13_CTOR(Name) \
    Name::Name() : K13Camera(orq::cooled::RowOf(#Name)) {}

ORQ_K13_CTOR(CCameraK13MM)
ORQ_K13_CTOR(CCameraK13MC)
ORQ_K13_CTOR(CCameraK13MM_Pro)
ORQ_K13_CTOR(CCameraK13MC_Pro)
ORQ_K13_CTOR(CCameraK13GT)

#undef ORQ_K13_CTOR
