// The ORQK13 sensor's register map for the five classes (the operations the design shares are in
// ShutterCamera.cpp, with the factory rows); the sensor tables, the family table, the class rows
// and the constructors.
//
// Timing arithmetic runs in single precision where the sensor's registers depend on it (SHR), with
// every conversion back to an integer truncating toward zero and saturating (TruncSat).
#include "sdk/models/cooled/K13Camera.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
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

// ---- The family and its class rows -----------------------------------------------------------
constexpr uint8_t kBins[] = {2, 3, 4};

constexpr ShutterFamily kFamily{
    .setup = {.className = nullptr, .modelName = nullptr, .shortName = nullptr, .bColour = false,
              .iMaxWidth = kK13Width, .iMaxHeight = kK13Height, .dPixelSize = 2.4, .iADCBits = 12, .iBayerPattern = RGGB,
              .bUSB3 = true, .bins = kBins,
              .caps = kCommonCaps | CapMask({kCapHardwareBin, kCapHighSpeed}),
              .iGainMax = 450, .iGainDefault = 200,
              .iOffsetMax = 80, .iOffsetDefault = 8,
              .iWBR = 52, .iWBB = 95,
              .expMinUs = 32, .expMaxUs = 2000000000,
              .iBandwidthMin = 40, .iBandwidthMax = 100,
              .fElecPerADU = 3.62f, .iOffsetLowGain = 2,
              .iUnityGain = 0, .iOffsetUnityGain = 5,
              .iHighGain = 270, .iOffsetHighGain = 10,
              .iAutoGainMax = 225, .iHeaterType = 1},
    .hwBinMask = (1u << 2) | (1u << 3) | (1u << 4),
    .binRule = CCameraBase::CameraBinRule::Bin234,
    .iClockKHz = kK13ClockKHz,
    .iFrameMemoryClockKHz = kK13ClockKHz,
    .iStartPkg = kReadoutNormal.iMinPkg,
    .iStartPkgFrameMemory = kReadoutNormal.iMinPkg,
    .iUsb3Rate = kK13Usb3Rate, .iUsb2Rate = kK13Usb2Rate,
    .iBandwidthUsb3 = 100, .iBandwidthUsb2 = 80,
    .maxFpsBelowUs = 100000,
    .iLoggedOverheadLines = 55,
    .bSingleSensorFps = true,
    .bLogFrameLength = false,
    .sensorInit = kInit,
    .workingFunc = &K13WorkingFunc,
    .triggerFunc = &K13TriggerFunc,
    .bCaptureLogId = true,
};

// The cooled builds carry frame memory; the plain ones a guide port.
constexpr ShutterModel Row(const char *className, const char *modelName, const char *shortName, bool colour,
                           bool cooled, int32_t coolerType) {
    return {.className = className, .modelName = modelName, .shortName = shortName, .family = &kFamily,
            .bColour = colour, .bFrameMemory = cooled, .bGuidePort = !cooled, .iCoolerType = coolerType};
}

constexpr ShutterModel kModels[] = {
    Row("CCameraK13MM", "QVX ORQK13MM", "ORQK13MM", false, false, 0),
    Row("CCameraK13MC", "QVX ORQK13MC", "ORQK13MC", true, false, 0),
    Row("CCameraK13MM_Pro", "QVX ORQK13MM Pro", "ORQK13MM-Pro", false, true, 0),
    Row("CCameraK13MC_Pro", "QVX ORQK13MC Pro", "ORQK13MC-Pro", true, true, 0),
    Row("CCameraK13GT", "QVX ORQK13GT", "ORQK13GT", false, true, 1),  // cooler level through FPGA register 38
};

consteval const ShutterModel &RowOf(std::string_view className) {
    for (const ShutterModel &m : kModels)
        if (className == m.className) return m;
    throw "no such ORQK13 class";
}

// ---- Limits and registers ------------------------------------------------------------------------
using namespace design;
constexpr int32_t kGainMax = 450, kAnalogMax = 270, kDigitalStep = 60;
constexpr uint32_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kShrMax = 0xFFFF;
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

std::span<const ShutterModel> K13Models() { return kModels; }

uint32_t K13State::FrameBytes(const CCameraBase &cam) const {
    const int64_t bytes = int64_t{this->ReadoutWidth.load()} * this->ReadoutHeight.load() * (cam.b16Bit ? 2 : 1);
    return bytes > 0 && bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

K13State *K13StateOf(CCameraBase *camera) { return dynamic_cast<K13State *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
K13Camera<Base>::K13Camera(const ShutterModel &row) : ShutterCamera<Base, K13State>(row) {
    for (int b = 2; b <= 4; ++b)
        for (int i = 0; i < 4; ++i) this->pHwBinOffsetMap[16 * b + i] = kShift[b - 2][i];
    // Timing steps that run before the first region (InitCamera) divide by these.
    CalcParaVal();
}

// ==== Start-up and readout =======================================================================

template <class Base>
bool K13Camera<Base>::StartSensor() {
    // Bit 0 cleared on the last known register value: a fresh read is not trusted before the
    // FPGA has been set up.
    this->ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    if (this->model.bFrameMemory && !this->FPGADDRTest()) return false;
    this->SetFPGARegBit(kFpgaCtrl, kCtrlStartupBit, true);
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    this->ModifyFPGAReg(kFpgaMode, kModeDDROff, this->model.bFrameMemory && this->bDDR ? 0 : kModeDDROff);
    this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, kModeData);
    this->SetFPGAGain(128, 128, 128, 128);
    this->SendCMD(kAfterStartupRequest);
    return true;
}

template <class Base>
void K13Camera<Base>::FinishInit() {
    // A USB 2 link cannot carry the frames of a one-second exposure fast enough: the plain
    // builds keep timing such exposures with the sensor. Never lowered again for this camera.
    if (!this->model.bFrameMemory && !this->bUSB3Host) this->lLongExpThreshold = kK13LongExpUsb2Us;
    SetCMOSClk();
    InitSensorMode(this->bHardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    CalcParaVal();
    this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
    SetGain(this->iGain, this->bAutoGain);
    SetExp(this->lExpTime, this->bAutoExp);
    this->WriteSensorReg(kRegState, 1);
}

template <class Base>
void K13Camera<Base>::SetCMOSClk() {
    if (!this->IsOpen()) return;
    this->DriverLog(LogLabel(this->model.className, "SetCMOSClk"), "set clk %d M!\n", kK13ClockKHz);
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
    this->iMinPkg = mode->iMinPkg;
    WriteSensorTable(*this, mode->table);
    this->ModifyFPGAReg(kFpgaCtrl, kCtrlReadoutBits, mode->fpgaBits);
    return true;
}

template <class Base>
void K13Camera<Base>::CalcParaVal() {
    const int32_t w = this->iWidth, h = this->iHeight, b = this->iBin, x = this->iStartX;
    if (!this->bHardwareBin || b == 1) {
        this->FPGAStartX = x + 120;
        this->FPGAStartY = 28;
        this->ReadoutWidth = w * b;
        this->ReadoutHeight = h * b;
        this->FrameLines = h * b + 55;
        return;
    }
    switch (b) {
    case 2:
        this->FPGAStartX = x / 2 + 60;
        this->FPGAStartY = 8;
        this->ReadoutWidth = w;
        this->ReadoutHeight = h;
        this->FrameLines = 2 * h + 36;
        break;
    case 3:
        this->FPGAStartX = x / 3 + 40;
        this->FPGAStartY = 8;
        this->ReadoutWidth = w;
        this->ReadoutHeight = h;
        this->FrameLines = 3 * h + 72;
        break;
    case 4:
        this->FPGAStartX = x / 2 + 60;
        this->FPGAStartY = 8;
        this->ReadoutWidth = 2 * w;
        this->ReadoutHeight = 2 * h;
        this->FrameLines = 4 * h + 36;
        break;
    default:
        this->DriverLog(LogLabel(this->model.className, "CalcParaVal"), "Wrong bin mode!\n");
        break;
    }
}

template <class Base>
bool K13Camera<Base>::Cam_SetResolution() {
    this->DriverLog(LogLabel(this->model.className, "Cam_SetResolution"), "SetResolution!\n");
    const int64_t offset =
        std::clamp<int64_t>((int64_t{kK13Height} - int64_t{this->iBin} * this->iHeight) / 2, 0, kRowOffsetMax);
    WriteSensorBytes(*this, kRegRowOffset, offset);
    this->SetFPGAHeight(static_cast<uint32_t>(this->ReadoutHeight.load()));
    this->SetFPGAWidth(static_cast<uint32_t>(this->ReadoutWidth.load()));
    return true;
}

template <class Base>
bool K13Camera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    if (!this->RegionFits(width, height, bin, imgType, this->HwBinAt(bin))) return false;
    this->iWidth = width;
    this->iHeight = height;
    if ((this->bHardwareBin && bin != this->iBin) || imgType != this->iImgType)
        InitSensorMode(this->bHardwareBin, bin, this->bHighSpeed, imgType);
    this->iImgType = imgType;
    this->iBin = bin;
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    this->StartCentred(width, height, bin);
    return this->FinishRegion();
}

template <class Base>
bool K13Camera<Base>::SetStartPos(int x, int y) {
    this->PlaceStart(x, y);
    CalcParaVal();
    this->DriverLog(LogLabel(this->model.className, "SetStartPos"), "startX:%d, Y:%d, settingStartX:%d, Y%d.\n", x, y,
                     static_cast<int>(this->iStartX), static_cast<int>(this->iStartY));
    SetExp(this->lExpTime, this->bAutoExp);
    this->SetFPGAXOffset(static_cast<uint32_t>(this->FPGAStartX.load()) & 0xFFFF);
    this->SetFPGAYOffset(static_cast<uint32_t>(this->FPGAStartY.load()) & 0xFFFF);
    // The FPGA sends no frame while the start row changes under a running capture.
    const bool busy = this->IsCapturing();
    if (busy) this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    WriteSensorBytes(*this, kRegStartRow, std::min<int64_t>(this->iStartY, kK13Height));
    if (busy) this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, false);
    return true;
}

template <class Base>
void K13Camera<Base>::SetOutputDepth(bool on) {
    this->b16Bit = on;
    if (!this->HwBinAt(this->iBin) && this->bHighSpeed && !on)
        this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, 0);
    else
        this->ModifyFPGAReg(kFpgaMode, kModeData | kMode16Bit, static_cast<uint8_t>(kModeData | (on ? kMode16Bit : 0)));
    this->iRate = this->HostRate();
}

template <class Base>
bool K13Camera<Base>::SetHighSpeedMode(bool on) {
    this->bHighSpeed = on;
    // Hardware bin and 16-bit output read out at one speed only.
    if (this->HwBinAt(this->iBin) || this->b16Bit) return true;
    this->Reapply(this->bHardwareBin);
    return true;
}

// ==== Exposure, gain and bandwidth =============================================================

template <class Base>
bool K13Camera<Base>::SetExp(uint64_t us, bool autoExp) {
    const LogLabel label(this->model.className, "SetExp");
    const bool busy = this->IsCapturing();
    const int32_t mode = this->iCameraMode;
    if (busy && mode != ModeNormal) return false;
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(this->DeviceLock());
    this->bAutoExp = autoExp;
    const uint64_t e = std::clamp(us, kExpMinUs, kExpMaxUs);
    this->lExpTime = e;

    if (e >= this->lLongExpThreshold.load()) {
        if (!this->bLongExpMode) {
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, true);
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
            this->DriverLog(label, "-----Enter long exp mode\n");
            this->bLongExpMode = true;
        }
    } else if (!busy && this->bLongExpMode) {
        // While a capture runs, its thread ends the mode after the frame in progress.
        this->DriverLog(label, "-----Exit long exp mode\n");
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, false);
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, false);
        this->bLongExpMode = false;
    }
    modeLock.unlock();

    // Without frame memory a long exposure, free-running or edge-triggered, is a stretched frame:
    // on a line that lets the frame counter hold it.
    this->UseLineFor(e, mode <= TrigA3, kVmaxMax, kStretchLines, label);
    const int32_t bin = this->iBin;
    const int64_t c0 = this->HwBinAt(bin) || (this->bHighSpeed && !this->b16Bit) ? (bin == 3 ? 135 : 157) : 209;
    const float lt = this->LineTimeUs();
    const int32_t clk = this->iCMOSClk;
    const int64_t frameTime = this->iFrameTime;
    this->CalcMaxFPS();
    if (this->model.bFrameMemory)
        this->SetFPGAExpLength(TruncSat<uint32_t>(static_cast<float>(e) + 10.0f * lt));

    uint64_t t = e;
    if (mode >= TrigA1 && mode <= TrigA3) {
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
        const bool longer = static_cast<int64_t>(e) > frameTime;
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, longer);
        // Without frame memory only the sensor's (stretched) frame times the exposure.
        if (longer && this->model.bFrameMemory) t = static_cast<uint64_t>(std::max<int64_t>(frameTime, 0));
    } else if (mode >= TrigB1 && mode <= TrigB3) {
        this->DriverLog(label, "Do not have this mode!\n");
    } else if (this->bLongExpMode) {
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, true);
        // The cooled builds keep the sensor at its shortest frame while the FPGA times the
        // exposure; the plain ones stretch the sensor's frame to it.
        if (this->model.bFrameMemory) t = static_cast<uint64_t>(std::max<int64_t>(frameTime, 0));
    } else {
        this->SetFPGARegBit(kFpgaTrigger, kTriggerTimedBit, false);
    }

    const int64_t lines = this->FrameLines;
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

    this->DriverLog(label, "VMAX:0x%x SHR:0X%x SVR:0X%x SPL:0X%x\n", static_cast<unsigned>(vmax),
                     static_cast<unsigned>(shr), 0u, 0u);
    this->DriverLog(label, "1h:%2.2fus 1f:%d mode:%d time:%d(us) \n", static_cast<double>(lt),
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

template class K13Camera<CCameraBase>;
template class K13Camera<CCameraCool>;

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------------
ORQ_SHUTTER_CTOR(K13Camera, CCameraK13MM)
ORQ_SHUTTER_CTOR(K13Camera, CCameraK13MC)
ORQ_SHUTTER_CTOR(K13Camera, CCameraK13MM_Pro)
ORQ_SHUTTER_CTOR(K13Camera, CCameraK13MC_Pro)
ORQ_SHUTTER_CTOR(K13Camera, CCameraK13GT)
