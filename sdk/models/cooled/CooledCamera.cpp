// The operations of the ORQK05, ORQK06 and ORQK08 cameras, written once for the four classes and
// driven by their class rows.
//
// Timing arithmetic runs in single precision where the sensor's registers depend on it (line
// time, VMAX, SSH1, line length), with every conversion back to an integer truncating toward
// zero; the frame-rate figures that are only reported use double where the camera always has.
#include "sdk/models/cooled/CooledCamera.h"
#include "sdk/models/cooled/CooledStart.h"

#include <algorithm>
#include <cmath>

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ModelSetup.h"

namespace orq::cooled {

namespace {

using namespace design;
// From this exposure on the capture thread times the exposure itself.
// The frame-rate figures are only worked out (and logged) below this exposure.
constexpr int32_t kBandwidthStart = 80;
constexpr int32_t kGainMax = 600;
constexpr int32_t kWBMin = 1, kWBMax = 99;
constexpr uint32_t kVmaxMax = 0xFFFFFF;
constexpr int64_t kSsh1Floor = 5;  // SSH1 of a stretched frame, and the shortest shutter gap
constexpr int32_t kDigitalUnity = 4, kDigitalMax = 255;
constexpr uint8_t kColourUnity = 128;

// FPGA register 0: bit 0 cleared at start-up, bit 4 holds the sensor's data back, bit 5 set at
// start-up, bits 6 and 7 mark long-exposure mode. Register 10: bit 0 normal (unpacked) readout,
// bit 4 16-bit output, bit 6 frame memory bypassed.
constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;
constexpr int kCtrlDataStopBit = 4, kCtrlStartupBit = 5, kCtrlLongBit6 = 6, kCtrlLongBit7 = 7;
constexpr uint8_t kModeUnpacked = 0x01, kMode16Bit = 0x10, kModeDDROff = 0x40;

// Sensor registers.
constexpr uint16_t kRegStream = 0x200;
constexpr uint16_t kRegSsh1 = 0x206;      // and 0x207
constexpr uint16_t kRegStartRow = 0x208;  // and 0x209
constexpr uint16_t kRegRowCount = 0x20A;  // and 0x20B
constexpr uint8_t kStreamStopped = 1, kStreamNormal = 4;

float Db(int32_t wb) {
    return wb > 50 ? 20.0f * std::log10(static_cast<float>(wb) / 50.0f)
                   : 20.0f * std::log10(static_cast<float>(wb) / 100.0f + 0.5f);
}

// 4095 - 4095 x 10^(-tenths / 200), truncated: the sensor's 12-bit gain code.
int32_t GainCode(double tenths) {
    return TruncSat<int32_t>(4095.0 - 4095.0 * std::pow(10.0, -tenths / 200.0));
}

}  // namespace

CooledState::CooledState(const CooledModel &row)
    : DesignRows(row, *row.sensor), sensor(family), iMinPkg(row.sensor->normal.iMinPkg) {}

uint8_t CooledState::StreamValue(const CCameraBase &cam) const {
    if (cam.bHardwareBin && cam.iBin == 3) return sensor.byStreamBin3;
    if (cam.bHighSpeed && !cam.b16Bit) return sensor.byStreamHighSpeed;
    return kStreamNormal;
}

CooledState *StateOf(CCameraBase *camera) { return dynamic_cast<CooledState *>(camera); }

// ==== Construction ===============================================================================

template <class Base>
CooledCamera<Base>::CooledCamera(const CooledModel &row)
    : DesignCamera<Base>(row.className, row.iClockKHz), CooledState(row) {
    this->bCapFlags[kCapDDR] = model.bDDR ? 1 : 0;
    InitModelInfo();
    this->iOffsetDefault = sensor.iOffsetDefault;
    this->iOffset = sensor.iOffsetDefault;
    this->StartControls(sensor.normal.iMinPkg, model.bDDR, kBandwidthStart, kBandwidthStart);
    this->iTempSource = 1;
    this->LoadSetting();
    // The device is not open yet: this only turns the loaded balance into the gain codes.
    this->iWB_R = std::clamp<int32_t>(this->iWB_R, kWBMin, kWBMax);
    this->iWB_B = std::clamp<int32_t>(this->iWB_B, kWBMin, kWBMax);
    SetGain(this->iGain, this->bAutoGain);
    for (int i = 0; i < 4; ++i) this->pHwBinOffsetMap[16 * 3 + i] = sensor.hwBin3Shift[i];
}

template <class Base>
void CooledCamera<Base>::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2, 3, 4};
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName, .bColour = true,
        .iMaxWidth = sensor.iMaxWidth, .iMaxHeight = sensor.iMaxHeight, .dPixelSize = sensor.dPixelSize,
        .iADCBits = 14, .iBayerPattern = RGGB, .bUSB3 = true, .bins = kBins,
        .caps = kCommonCaps | CapMask({kCapHardwareBin, kCapAntiDewHeater}),
        .iGainMax = kGainMax, .iGainDefault = 0,
        .iOffsetMax = sensor.iOffsetMax, .iOffsetDefault = sensor.iOffsetDefault,
        .iWBR = 60, .iWBB = 99,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = sensor.fElecPerADU, .iOffsetLowGain = sensor.iOffsetLowGain,
        .iUnityGain = GainFactorToGain(sensor.fElecPerADU), .iOffsetUnityGain = sensor.iOffsetUnityGain,
        .iHighGain = 240, .iOffsetHighGain = sensor.iOffsetHighGain,
        .iAutoGainMax = 300, .iHeaterType = 1,
    });
    // Capabilities the base may have offered that these cameras lack; high speed per sensor.
    for (int flag : {kCapGamma, kCapOverclock, kCapPatternAdjust, kCapGuidePort}) this->bCapFlags[flag] = 0;
    this->bCapFlags[kCapHighSpeed] = sensor.bHighSpeed ? 1 : 0;
    this->iBandwidthPerc = kBandwidthStart;
    this->iBandwidthPercUSB3 = kBandwidthStart;
    this->bAutoBandwidth = true;
    this->trigOut[0].bActiveHigh = false;
}

// ==== Helpers ====================================================================================

template <class Base>
int64_t CooledCamera<Base>::SensorLines() const {
    const int64_t h = this->iHeight, b = this->iBin;
    if (!this->HardwareBinInEffect()) return b * h;
    switch (sensor.lineRule) {
    case LineRule::Binned: return h;
    case LineRule::AlwaysFull: return b * h;
    case LineRule::DoubledBinned: return 2 * h;
    }
    return b * h;
}

template <class Base>
int32_t CooledCamera<Base>::UsbRate() const {
    return this->bUSB3Host ? sensor.iUsb3Rate : kUsb2Rate;
}

// ==== Start-up and readout window ================================================================

template <class Base>
bool CooledCamera<Base>::InitCamera() {
    if (!BeginInitCamera(*this, &CooledWorkingFunc)) return false;
    WriteSensorTable(*this, sensor.sensorInit);

    // Bit 0 cleared on the last known register value: a fresh read is not trusted before the
    // FPGA has been set up.
    this->ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    if (model.bDDR && !this->FPGADDRTest()) return false;
    this->SetFPGARegBit(kFpgaCtrl, kCtrlStartupBit, true);
    this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    this->ModifyFPGAReg(kFpgaMode, kModeDDROff, model.bDDR && this->bDDR ? 0 : kModeDDROff);
    this->ModifyFPGAReg(kFpgaMode, kModeUnpacked | kMode16Bit, kModeUnpacked);

    if constexpr (std::is_base_of_v<CCameraCool, Base>) {
        if (model.iCoolingLevel > 0) this->InitCooling(model.iCoolingLevel);
        this->StartCooler();
    }

    this->WriteSavedControls(kBandwidthStart, [] {});  // the readout follows the region
    if (sensor.bStopSensorAfterInit) this->WriteSensorReg(kRegStream, kStreamStopped);
    return true;
}

template <class Base>
bool CooledCamera<Base>::SetResolution(int width, int height, int bin, int imgType) {
    if (!this->RegionFits(width, height, bin, imgType, bin == 3 && this->bHardwareBin)) return false;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;

    this->iHeight = height;
    this->iWidth = width;
    this->iImgType = imgType;
    this->iBin = bin;
    SetStartPos(static_cast<int>((this->iMaxWidth - sw) / 2), static_cast<int>((this->iMaxHeight - sh) / 2));
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    this->FinishRegion();
    SetGain(this->iGain, this->bAutoGain);
    return true;
}

template <class Base>
bool CooledCamera<Base>::Cam_SetResolution() {
    const bool hw = this->HardwareBinInEffect();
    const int64_t sw = int64_t{this->CameraWidth()}, sh = int64_t{this->CameraHeight()};
    iSensorWidth = static_cast<int32_t>(sw);
    iSensorHeight = static_cast<int32_t>(sh);
    this->LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "SetResolution %d * %d!\n",
                     static_cast<int>(sw), static_cast<int>(sh));

    const ReadoutMode &mode = hw                                                    ? sensor.bin3
                              : sensor.bHighSpeed && this->bHighSpeed && !this->b16Bit ? sensor.highSpeed
                                                                                      : sensor.normal;
    iMinPkg = mode.iMinPkg;
    this->SetFPGAYOffset(static_cast<uint32_t>(mode.iYOffset));
    PlayRegTable(
        mode.table, [this](uint16_t reg, uint16_t value) { this->WriteSensorReg(reg, static_cast<uint8_t>(value)); },
        SleepRule::WriteThrough);

    const int64_t rows = sh + sensor.iRowCountMargin;
    this->WriteSensorReg(kRegRowCount, static_cast<uint8_t>(rows & 0xFF));
    this->WriteSensorReg(kRegRowCount + 1, static_cast<uint8_t>((rows >> 8) & 0xFF));
    this->SetFPGAHeight(static_cast<uint32_t>(sh));
    this->SetFPGAWidth(static_cast<uint32_t>(sw));
    return true;
}

template <class Base>
CCameraBase::StartPoint CooledCamera<Base>::AlignStart(int x, int y) const {
    return CooledStart(*this, x, y);
}

template <class Base>
bool CooledCamera<Base>::SetStartPos(int x, int y) {
    const CCameraBase::StartPoint at = AlignStart(x, y), grid = OnSensorGrid(this->iBin, x, y);
    // The log line gives the start on the sensor's grid, before it is pulled back.
    x = grid.x;
    y = grid.y;
    this->iStartY = at.y;
    this->iStartX = at.x;
    this->LogPrintID(LogLabel(model.className, "SetStartPos"), "SetStartPos: x:%d y:%d\n", x, y);
    if (this->bCutDark) this->AdjustDarkBuff();
    if (this->bHPC) this->AdjustHPCTable();

    const bool hw = this->HardwareBinInEffect();
    const int64_t sx = this->iStartX, sy = this->iStartY;
    this->SetFPGAXOffset(static_cast<uint32_t>(hw ? sx / 3 + sensor.iXOffsetBin3 : sx + sensor.iXOffsetNormal));
    const int64_t row = sy + (hw ? sensor.iRowBin3 : sensor.iRowNormal);
    // The FPGA sends no frame while the start row changes under a running capture.
    const bool busy = this->IsCapturing();
    if (busy) this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, true);
    this->WriteSensorReg(kRegStartRow, static_cast<uint8_t>(row & 0xFF));
    this->WriteSensorReg(kRegStartRow + 1, static_cast<uint8_t>((row >> 8) & 0xFF));
    if (busy) this->SetFPGARegBit(kFpgaCtrl, kCtrlDataStopBit, false);
    return true;
}

template <class Base>
void CooledCamera<Base>::SetOutputDepth(bool on) {
    this->b16Bit = on;
    bool unpacked = true;
    if (this->HardwareBinInEffect() || (sensor.bHighSpeed && this->bHighSpeed && !on)) unpacked = false;
    this->ModifyFPGAReg(kFpgaMode, kModeUnpacked | kMode16Bit,
                        static_cast<uint8_t>((unpacked ? kModeUnpacked : 0) | (on ? kMode16Bit : 0)));
    iRate = UsbRate() == kUsb2Rate ? kUsb2Rate : sensor.iUsb3Rate;
}

template <class Base>
bool CooledCamera<Base>::SetHardwareBin(bool on) {
    // At bins 2 and 4 the flag changes nothing on the camera's side.
    return this->SwitchHardwareBin(on, this->iBin == 3, true, [this](bool restartVideo) {
        this->ReprogramRegion(this->iStartX, this->iStartY, restartVideo);
    });
}

template <class Base>
bool CooledCamera<Base>::SetHighSpeedMode(bool on) {
    return sensor.bHighSpeed ? this->SetHighSpeedModeReapply(on) : this->SetHighSpeedModeFlag(on);
}

// ==== Exposure and bandwidth =====================================================================

template <class Base>
bool CooledCamera<Base>::SetExp(uint64_t us, bool autoExp) {
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(this->DeviceLock());
    const uint64_t e = this->StoreExposure(us, autoExp);

    const LogLabel label(model.className, "SetExp");
    if (e >= kLongExpUs && !this->bLongExpMode) {
        if (sensor.bBit7First) {
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, true);
        } else {
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, true);
            this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, true);
        }
        this->bLongExpMode = true;
        this->LogPrintID(label, "-----Enter long exp mode\n");
    } else if (e < kLongExpUs && this->bLongExpMode) {
        this->LogPrintID(label, "-----Exit long exp mode\n");
        // Bit 6 stays set on a USB 2 host.
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit6, !this->bUSB3Host);
        this->SetFPGARegBit(kFpgaCtrl, kCtrlLongBit7, false);
        this->bLongExpMode = false;
    }
    modeLock.unlock();

    const float lt = this->LineTimeUs();
    const int32_t frameTime = this->iFrameTime;
    CalcMaxFPS();
    const bool longExp = this->bLongExpMode;
    // In long-exposure mode the sensor of a camera with frame memory runs its shortest frame
    // while the capture thread times the exposure.
    const uint64_t used = longExp && model.bLongExpShortFrame ? static_cast<uint64_t>(std::max(frameTime, 0)) : e;
    const int64_t lines = std::clamp<int64_t>(TruncSat(static_cast<float>(used) / lt), 0, 0xFFFFFFFF);

    int64_t vmax, ssh1;
    if (static_cast<int64_t>(used) > int64_t{frameTime}) {
        // The frame is the exposure's lines: the camera exposes SSH1's floor of lines fewer (the
        // exposure lines, VMAX - SSH1), its own margin.
        vmax = lines;
        ssh1 = kSsh1Floor;
    } else {
        vmax = SensorLines() + sensor.iFrameLines;
        ssh1 = vmax - lines;
        if (ssh1 == vmax) ssh1 = vmax - kSsh1Floor;  // shorter than one line
    }
    vmax = std::min<int64_t>(vmax, kVmaxMax);
    this->iExpLines = static_cast<int32_t>(std::clamp<int64_t>(vmax - ssh1, INT32_MIN, INT32_MAX));

    this->LogPrintID(label, "VMAX:0x%x SSH1:0X%x mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
                     static_cast<unsigned>(ssh1), longExp ? 1 : 0, static_cast<int>(e));
    if (sensor.bTransferLog)
        this->LogPrintID(label, "1f:%ld xfer:%ld pkg:%d \n", static_cast<long>(frameTime),
                         static_cast<long>(this->iTransferTime.load()), static_cast<int>(this->iPkg.load()));
    this->SetFPGAVMAX(static_cast<uint32_t>(vmax));
    this->WriteSensorReg(kRegSsh1, static_cast<uint8_t>(ssh1 & 0xFF));
    this->WriteSensorReg(kRegSsh1 + 1, static_cast<uint8_t>((ssh1 >> 8) & 0xFF));
    return true;
}

template <class Base>
bool CooledCamera<Base>::SetFPSPerc(int percent, bool autoBandwidth) {
    const int32_t clk = this->iCMOSClk;
    if (clk < model.iMinClockKHz) return false;
    const int64_t w = int64_t{this->CameraWidth()}, h = int64_t{this->CameraHeight()}, lines = SensorLines();
    const int32_t bytesPerPixel = this->b16Bit ? 2 : 1;

    const int32_t v = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    const int32_t perc = StoreBandwidth(*this, v, autoBandwidth, kBandwidthStart);
    const LinePlan plan = PlanLine(this->bDDR, UsbRate(),
                                   {.usbRate = iRate, .bytesPerPixel = bytesPerPixel, .columns = w, .rows = h,
                                    .frameLines = lines + sensor.iFrameLines, .clockKHz = clk, .minPkg = iMinPkg,
                                    .percent = perc});
    const int64_t pkg = plan.pkg;
    const float fpgaValue = plan.fpgaPercent;
    this->iPkg = static_cast<uint16_t>(pkg);
    this->SetFPGAPkg(static_cast<uint32_t>(pkg));
    if (model.bWriteBandwidth) this->SetFPGABandwidth(fpgaValue);

    const LogLabel label(model.className, "SetFPSPerc");
    const double fps = static_cast<double>(clk) * 1000.0 / static_cast<double>((h + sensor.iFrameLines) * pkg);
    this->LogPrintID(label, "Sensor clk:%d fps:%2.2f size:%2.2f value:%d pkg:%d \n", clk, fps,
                     static_cast<double>(bytesPerPixel * w * h) * fps / 1000000.0, v, static_cast<int>(pkg));
    if (this->bDDR) {
        const double out = static_cast<double>(fpgaValue) * 400000.0 * 10.0 / 1000000.0;
        const double ofps = out * 1000000.0 / bytesPerPixel / static_cast<double>(h) / static_cast<double>(w);
        this->LogPrintID(label, sensor.fpgaOutputLine, out, ofps, static_cast<double>(fpgaValue));
    }
    this->FinishLine();
    return true;
}

template <class Base>
void CooledCamera<Base>::CalcFrameTime() {
    const float lt = this->LineTimeUs();
    this->iFrameTime = TruncSat<int32_t>(static_cast<float>(SensorLines() + sensor.iFrameTimeLines) * lt);
    this->SetTransferTime(UsbRate());
}

template <class Base>
void CooledCamera<Base>::CalcMaxFPS() {
    if (this->lExpTime >= kMaxFpsBelowUs) return;
    const int64_t w = int64_t{this->CameraWidth()}, h = int64_t{this->CameraHeight()};
    const int32_t clk = this->iCMOSClk;
    const double bytesPerPixel = this->b16Bit ? 2.0 : 1.0;
    const float f = static_cast<float>(static_cast<double>(clk) * 1000.0 /
                                       static_cast<double>((SensorLines() + sensor.iFrameLines) * this->iPkg.load()));
    const double frameMB = bytesPerPixel * static_cast<double>(w) * static_cast<double>(h) / 1000000.0;
    if (this->bDDR) {
        const double link = static_cast<double>(int64_t{this->iBandwidthPerc} * UsbRate()) * 10.0 / 1000.0 / 1000.0;
        const double linkFps = link / frameMB;
        this->fMaxFPS = static_cast<float>(std::min<double>(f, linkFps));
        this->fDataRate = static_cast<float>(std::min<double>(frameMB * f, link));
    } else {
        this->fMaxFPS = f;
        this->fDataRate = static_cast<float>(frameMB * f);
    }
    this->LogPrintID(LogLabel(model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clk,
                     static_cast<double>(this->fDataRate.load()), static_cast<double>(this->fMaxFPS.load()),
                     static_cast<int>(this->iPkg.load()));
}

// ==== Gain, offset, white balance, frames ========================================================

template <class Base>
bool CooledCamera<Base>::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    this->iGain = g;
    this->bAutoGain = autoGain;
    const float dbRed = Db(this->iWB_R), dbBlue = Db(this->iWB_B);
    const int32_t limit = this->HardwareBinInEffect() ? sensor.iAnalogLimitBin3 : sensor.iAnalogLimit;
    const int32_t analog = std::min(g, limit);
    const int32_t G = GainCode(analog);
    int32_t R = GainCode(static_cast<double>(10.0f * dbRed + static_cast<float>(analog)));
    int32_t B = GainCode(static_cast<double>(10.0f * dbBlue + static_cast<float>(analog)));
    int32_t digital = kDigitalUnity;
    if (g > limit)
        digital = std::min(TruncSat<int32_t>(4.0f * std::pow(10.0f, static_cast<float>(g - limit) / 200.0f)),
                           kDigitalMax);
    this->SetFPGAGain(static_cast<uint8_t>(digital), kColourUnity, kColourUnity, kColourUnity);
    R = std::max(R, 0);
    B = std::max(B, 0);
    const auto pair = [this](uint16_t low, int32_t v) {
        this->WriteSensorReg(low, static_cast<uint8_t>(v & 0xFF));
        this->WriteSensorReg(static_cast<uint16_t>(low + 1), static_cast<uint8_t>((v >> 8) & 0xFF));
    };
    if (sensor.gainMap == GainMap::Wide) {
        pair(0x226, B);
        pair(0x222, R);
        pair(0x228, G);
        pair(0x224, G);
    } else {
        pair(0x230, B);
        this->WriteSensorReg(0x22C, static_cast<uint8_t>((R * 16) & 0xFF));
        this->WriteSensorReg(0x22D, static_cast<uint8_t>((R / 16) & 0xFF));
        pair(0x232, G);
        pair(0x22E, G);
    }
    this->LogPrintID(LogLabel(model.className, "SetGain"), "Gain digital:%d R:%3.2f B:%3.2f G:%d R:%d B:%d\n", digital,
                     static_cast<double>(dbRed), static_cast<double>(dbBlue), G, R, B);
    return true;
}

template <class Base>
bool CooledCamera<Base>::SetWhiteBalance(int red, int blue, bool autoWB) {
    this->bAutoWB = autoWB;
    this->iWB_R = std::clamp(red, kWBMin, kWBMax);
    this->iWB_B = std::clamp(blue, kWBMin, kWBMax);
    // The balance acts only through the red and blue sensor gains.
    return SetGain(this->iGain, this->bAutoGain);
}

template <class Base>
bool CooledCamera<Base>::SetBrightness(int offset) {
    // Kept inside the control's range, whatever the caller or the settings store hands in: the
    // sensor takes the two bytes as they come.
    const int32_t v = std::clamp(offset, this->iOffsetMin, this->iOffsetMax);
    this->iOffset = v;
    this->WriteSensorReg(sensor.offsetHighReg, static_cast<uint8_t>((v >> 8) & 0xFF));
    return this->WriteSensorReg(sensor.offsetLowReg, static_cast<uint8_t>(v & 0xFF));
}

template class CooledCamera<CCameraCool>;

}  // namespace orq::cooled
