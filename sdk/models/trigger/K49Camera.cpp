// The ORQK49 classes: model constants, start-up, window, gain, exposure and bandwidth, and the
// helpers the ORQK52 class shares with them.
#include "sdk/models/trigger/K49Camera.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ModelSetup.h"

namespace orq::trigger {

namespace {

constexpr int32_t kMaxWidth = 1920, kMaxHeight = 1080;
constexpr uint64_t kExpMinUs = 32, kExpMaxUs = 10000000;
// From one second on the sensor runs its long line.
constexpr uint64_t kLongLineFromUs = 1000000;
// SetExp() writes this number to the line length register and stores twice it in iPkg. The short
// line lasts 2464 / 90 = 27.4 us, the long one 13824 / 90 = 153.6 us. On the long line the top
// exposure of 10 s is 65104 lines, which still fits the frame length limit of 65535; on the short
// line it would not.
constexpr uint32_t kShortHts = 1232, kLongHts = 6912;
// The line length counts 90 MHz periods in units of half a line.
constexpr double kPkgPerUs = 90.0;
// Added to the window's rows both in the frame time of SetExp() and in the rate of CalcMaxFPS(),
// so the two agree: 1080 rows count as 1106 lines.
constexpr int32_t kFrameExtraLines = 26;
// The upper limit is the most that the two bytes of the frame length register can hold.
constexpr int64_t kMinVmax = 1120, kMaxVmax = 65535;
constexpr int64_t kShutterTail = 4;  // the sensor exposes SSH1 + 4 lines
// Gain counts tenths of a decibel, so 600 is 60 dB.
constexpr int32_t kGainMax = 600;
constexpr double kDigitalFromDb = 35.0;
constexpr int32_t kClockKHz = 20000;

// Sensor registers (16-bit values high byte first).
constexpr uint16_t kRegStream = 0x0100, kRegAfterInit = 0x3228;
constexpr uint16_t kRegOutWidth = 0x3208, kRegOutHeight = 0x320A, kRegHts = 0x320C, kRegVmax = 0x320E;
constexpr uint16_t kRegStartCol = 0x3210, kRegStartRow = 0x3212;
constexpr uint16_t kRegExposure = 0x3E00;  // three bytes, bits 16-23 first
constexpr uint16_t kRegDigitalCoarse = 0x3E06, kRegDigitalFine = 0x3E07;
constexpr uint16_t kRegAnalogCoarse = 0x3E08, kRegAnalogFine = 0x3E09;
constexpr uint16_t kRegTempLow = 0x4C11, kRegTempHigh = 0x4C10;
constexpr uint16_t kStartRowOffset = 2;

constexpr uint16_t kFpgaCtrl = 0, kFpgaMode = 10;

// Gain bands: lower bound of the gain factor and its coarse code.
struct GainBand {
    double from;
    uint8_t code;
};
// Both tables run from the highest bound down, because BandOf() takes the first band that the
// factor reaches. Reordering them would pick a band that is too low.
constexpr GainBand kAnalogBands[] = {{28, 0x3F}, {14, 0x2F}, {7, 0x27}, {3.5, 0x23}, {2, 0x07}, {1, 0x03}};
constexpr GainBand kDigitalBands[] = {{16, 0x0F}, {8, 0x07}, {4, 0x03}, {2, 0x01}, {1, 0x00}};

// A factor of 5 passes over 28, 14 and 7 and lands in the 3.5 band, code 0x23. A factor below
// every bound, such as one rounded to just under 1, falls to the last band.
const GainBand &BandOf(std::span<const GainBand> bands, double factor) {
    for (const GainBand &b : bands)
        if (factor >= b.from) return b;
    return bands.back();
}

// Fine code: 32 steps over each band, 32 at its lower bound.
int FineSteps(double factor, double from) { return static_cast<int>((factor - from) / (from / 32.0)); }

// Writes the low byte to the register after highReg first, then the high byte to highReg itself.
// 1120 (0x0460) sends 0x60 and then 0x04. Bits above the sixteenth are dropped, so callers must
// keep v in range.
void WriteHighLow(CCameraBase &cam, uint16_t highReg, int64_t v) {
    cam.WriteSensorReg(static_cast<uint16_t>(highReg + 1), static_cast<uint8_t>(v & 0xFF));
    cam.WriteSensorReg(highReg, static_cast<uint8_t>((v >> 8) & 0xFF));
}

}  // namespace

// ==== ORQK49 ====================================================================================

K49Camera::K49Camera(const K49Model &row) : model(row) {
    CreateDevice();
    LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    bCapFlags[kCapDDR] = 1;
    InitModelInfo();
    // Only the mono model gets the pattern adjustment and its range of -2 to 4.
    if (!model.bColour) {
        bCapFlags[kCapPatternAdjust] = 1;
        iPatternMax = 4;
        iPatternMin = -2;
        iPattern = 0;
    }
    bHwBinSum = true;
    iOffsetDefault = 10;
    iOffset = 10;
    iCMOSClk = kClockKHz;
    iPkg = static_cast<uint16_t>(kShortHts);
    iBandwidthPerc = 80;
    bAutoBandwidth = true;
    iBandwidthPercUSB3 = 100;
    bDDR = true;
    iTempSource = 0;
    LoadSetting();
    // Comes after LoadSetting(), so the FPGA gets the white balance values held once the settings
    // are loaded.
    if (model.bColour) SetWhiteBalanceFPGA(iWB_R, iWB_B, bAutoWB);
}

void K49Camera::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2};
    constexpr float kElecPerADU = 4.96f;
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = kMaxWidth, .iMaxHeight = kMaxHeight, .dPixelSize = 4.0,
        .iADCBits = 12, .iBayerPattern = BGGR,  // BGGR on the mono sensor too
        .bUSB3 = true,
        .bins = kBins,
        .caps = kCommonCaps | CapMask({kCapGuidePort}),
        .iGainMax = kGainMax, .iGainDefault = 100,
        .iOffsetMax = 100, .iOffsetDefault = 10,
        .iWBR = 69, .iWBB = 58,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = 40, .iBandwidthMax = 100,
        .fElecPerADU = kElecPerADU,
        .iOffsetLowGain = 10,
        .iUnityGain = GainFactorToGain(kElecPerADU),
        .iOffsetUnityGain = 21,
        .iHighGain = 300, .iOffsetHighGain = 50,
        .iHeaterType = 1,
        .filledIn = {&kK49SensorInitFilledIn},
    });
}

// Brings the camera up in a fixed order: thread bodies and buffers, then the sensor table with two
// single registers after it, then the FPGA. Returns false at once when the device is not open.
bool K49Camera::InitCamera() {
    if (!IsOpen()) return false;
    WorkingThr.SetFunc(&K49WorkingFunc);
    TriggerThr.SetFunc(&NoTriggerCapture);  // no trigger input
    AllocImageBuffers();
    SetHPCStates();
    StoreFPGAVer();
    platform::SleepMs(10);
    WriteSensorTable(*this, K49SensorInit());
    WriteSensorReg(kRegStream, 0);
    WriteSensorReg(kRegAfterInit, 1);
    StartFpga(*this);
    // A failed memory test ends the start-up here, before frame output is enabled and before the
    // stored settings are written.
    if (!FPGADDRTest()) return false;
    EnableFrameOutput(*this);
    WriteStoredSettings(*this, kClockKHz);
    return true;
}

// Programs the window in sensor pixels, so the output size is multiplied by the bin: 960 x 540 at
// bin 2 asks the sensor for 1920 x 1080.
bool K49Camera::Cam_SetResolution() {
    const int64_t w = int64_t{iWidth} * iBin, h = int64_t{iHeight} * iBin;
    LogPrintID(LogLabel(model.className, "Cam_SetResolution"),
               "SetResolution! start pos x:%d y:%d iHeight:%d iWidth:%d \n", iStartX.load(), iStartY.load(),
               static_cast<int>(h), static_cast<int>(w));
    // The sensor's output width goes in steps of 16 columns; the FPGA takes the window's own.
    WriteHighLow(*this, kRegOutHeight, h);
    // Rounds up, so the sensor never delivers fewer columns than the FPGA takes: 1000 becomes
    // 1008. The full width of 1920 is already a multiple of 16 and stays as it is.
    WriteHighLow(*this, kRegOutWidth, (w + 15) / 16 * 16);
    SetFPGAWidth(static_cast<uint32_t>(w));
    SetFPGAHeight(static_cast<uint32_t>(h));
    return true;
}

bool K49Camera::SetResolution(int width, int height, int bin, int imgType) {
    // A refused region returns before the width and height are stored.
    if (!RegionAllowed(*this, width, height, bin, imgType)) return false;
    iHeight = height;
    iWidth = width;
    SetOutputDepth(imgType == 3 || imgType == kImg16Bit);
    // The width and height must be stored by now, since the callback runs Cam_SetResolution(),
    // which reads them from the members.
    return FinishRegion(*this, bin, imgType, kClockKHz, [this] { Cam_SetResolution(); });
}

// Works out the start without storing or writing anything. It makes the start even, pulls it back
// until the region fits the sensor, then puts it on the grid for the colour pattern and bin. With
// a width of 640 at bin 2, x = 1001 becomes 1000, and as 1000 + 1280 passes 1920 it is pulled back
// to 640. Negative starts count as 0.
CCameraBase::StartPoint K49Camera::AlignStart(int x, int y) const {
    const int64_t spanX = int64_t{iWidth} * iBin, spanY = int64_t{iHeight} * iBin;
    int64_t sx = std::max(x, 0) & ~1, sy = std::max(y, 0) & ~1;
    if (sy + spanY > iMaxHeight) sy = std::max<int64_t>(iMaxHeight - spanY, 0);
    if (sx + spanX > iMaxWidth) sx = std::max<int64_t>(iMaxWidth - spanX, 0);
    return {static_cast<int32_t>(StartOnGrid(sx, 2, model.bColour, iBin)),
            static_cast<int32_t>(StartOnGrid(sy, 2, model.bColour, iBin))};
}

bool K49Camera::SetStartPos(int x, int y) {
    const int64_t spanX = int64_t{iWidth} * iBin;
    const StartPoint at = AlignStart(x, y);
    const int64_t sx = at.x, sy = at.y;
    // Stored before the dark frame and hot-pixel adjustments below, which follow the new region.
    iStartX = at.x;
    iStartY = at.y;
    LogPrintID(LogLabel(model.className, "SetStartPos"), "startPos: (%d, %d)\n", iStartX.load(), iStartY.load());
    // The dark frame and the hot-pixel map follow the region, as on every other design.
    if (bCutDark) AdjustDarkBuff();
    if (bHPC) AdjustHPCTable();
    // The sensor crops the frame; its columns count from the far edge.
    SetFPGAXOffset(0);
    SetFPGAYOffset(0);
    // For a span of 1280 columns, a start of 0 writes 640 and a start of 640 writes 0.
    WriteHighLow(*this, kRegStartCol, iMaxWidth - spanX - sx);
    WriteHighLow(*this, kRegStartRow, sy + kStartRowOffset);
    return true;
}

// Turns tenths of a decibel into coarse and fine codes. Below 35 dB the analogue stage does all
// the work. Gain 100 is a factor of 3.16: band 2 with code 0x07, and fine code 18 + 32 = 50.
bool K49Camera::SetGain(int gain, bool autoGain) {
    const int32_t g = std::clamp(gain, 0, kGainMax);
    bAutoGain = autoGain;
    iGain = g;
    const double db = g / 10.0;
    // These digital codes are the same as those for a factor of 1. They are written for low gains
    // too, which clears the digital gain left by an earlier high setting.
    uint8_t analogCoarse, analogFine, digitalCoarse = 0x00, digitalFine = 0x80;
    if (db < kDigitalFromDb) {
        const double a = std::pow(10.0, db / 20.0);
        const GainBand &b = BandOf(kAnalogBands, a);
        analogCoarse = b.code;
        analogFine = static_cast<uint8_t>(FineSteps(a, b.from) + 32);
    } else {
        // The analogue gain stays at its top; the digital gain adds the rest.
        analogCoarse = 0x3F;
        // Gain 349 already reaches fine code 31 + 32 = 0x3F in the top band, so the change to
        // digital gain at 350 is without a jump.
        analogFine = 0x3F;
        const double d = std::pow(10.0, (db - kDigitalFromDb) / 20.0);
        const GainBand &b = BandOf(kDigitalBands, d);
        digitalCoarse = b.code;
        // Each fine step counts 4 from 0x80, so 31 steps give 0xFC and still fit the byte. Gain
        // 600 leaves 25 dB, a factor of 17.8: code 0x0F and fine code 0x80 + 4 * 3 = 0x8C.
        digitalFine = static_cast<uint8_t>(0x80 + 4 * FineSteps(d, b.from));
    }
    WriteSensorReg(kRegAnalogCoarse, analogCoarse);
    WriteSensorReg(kRegAnalogFine, analogFine);
    WriteSensorReg(kRegDigitalCoarse, digitalCoarse);
    WriteSensorReg(kRegDigitalFine, digitalFine);
    return true;
}

// The offset is kept (and saved) but the sensor's black level stays as its start-up table set
// it; the control answers that the camera did not take it.
bool K49Camera::SetBrightness(int offset) {
    iOffset = offset;
    return false;
}

bool K49Camera::SetFPSPerc(int percent, bool autoBandwidth) {
    if (iCMOSClk < kClockKHz) return false;
    StoreBandwidth(*this, percent, autoBandwidth);
    return true;
}

bool K49Camera::SetWhiteBalance(int red, int blue, bool autoWB) {
    // A mono camera accepts the call and writes nothing.
    if (!model.bColour) return true;
    return SetWhiteBalanceFPGA(red, blue, autoWB);
}

// Picks the line length, then the frame length in lines, then the exposure's share of that frame.
// For 10 ms the short line gives 365 lines, the frame stays at 1120 lines and ssh1 is 361.
bool K49Camera::SetExp(uint64_t us, bool autoExp) {
    bAutoExp = autoExp;
    const uint64_t e = std::clamp(us, kExpMinUs, kExpMaxUs);
    lExpTime = e;
    const uint32_t hts = e < kLongLineFromUs ? kShortHts : kLongHts;
    WriteHighLow(*this, kRegHts, hts);
    iPkg = static_cast<uint16_t>(2 * hts);
    const float lt = static_cast<float>(static_cast<double>(iPkg.load()) / kPkgPerUs);
    const int64_t rows = int64_t{iHeight} * iBin;
    const int32_t frameTime = TruncSat<int32_t>(static_cast<float>(rows + kFrameExtraLines) * lt);
    iFrameTime = frameTime;
    // Must follow the update of iPkg, which the rate is computed from.
    CalcMaxFPS();

    const int64_t lines = TruncSat(static_cast<float>(e) / lt);
    // Exposures longer than 1120 lines stretch the frame: 1 s is 6510 long lines, so vmax becomes
    // 6510 and the frame rate falls with it.
    const int64_t vmax = std::max(std::min(lines, kMaxVmax), kMinVmax);
    // The exposure's own line count, inside the frame and at least one line: a window lower than
    // the sensor keeps its exposure, and the shortest exposures never go below the first line.
    const int64_t own = e < static_cast<uint64_t>(std::max(frameTime, 0)) ? lines : std::min(lines, vmax);
    // The upper bound keeps the exposure inside the frame. The shortest exposure of 32 us is one
    // line, which would give -3 and is raised to 1, so iExpLines becomes 5.
    const int64_t ssh1 = std::clamp<int64_t>(own - kShutterTail, 1, vmax - kShutterTail);
    iExpLines = static_cast<int32_t>(ssh1 + kShutterTail);
    LogVmax(*this, LogLabel(model.className, "SetExp"), vmax, ssh1, lt, frameTime, bLongExpMode, e);
    WriteHighLow(*this, kRegVmax, vmax);
    WriteSensorReg(kRegExposure + 2, static_cast<uint8_t>(ssh1 & 0xFF));
    WriteSensorReg(kRegExposure + 1, static_cast<uint8_t>((ssh1 >> 8) & 0xFF));
    WriteSensorReg(kRegExposure, static_cast<uint8_t>((ssh1 >> 16) & 0xFF));
    return true;
}

// Divides the clock by the periods in a frame, then hands that sensor rate to CalcMaxFpsDDR() for
// the final figure. It depends on iHeight, iBin and iPkg, so it must run again when one of them
// changes.
void K49Camera::CalcMaxFPS() {
    const int64_t h = int64_t{iHeight} * iBin;
    const float sensorFps = static_cast<float>(static_cast<double>(iCMOSClk.load()) * 1000.0 /
                                               (static_cast<double>(iPkg.load()) * static_cast<double>(h + kFrameExtraLines)));
    CalcMaxFpsDDR(*this, sensorFps, LogLabel(model.className, "CalcMaxFPS"));
}

void K49Camera::SetOutputDepth(bool on) {
    b16Bit = on;
    // Sends 0x11 for 16-bit output and 0x01 otherwise: bit 4 carries the depth and bit 0 is set in
    // both cases.
    ModifyFPGAReg(kFpgaMode, 0x11, static_cast<uint8_t>(0x01 | (on ? 0x10 : 0)));
}

float K49Camera::GetSensorTempInside() {
    uint8_t low = 0, high = 0;
    // A register that cannot be read is logged as 0.
    if (!ReadSensorReg(kRegTempLow, low)) low = 0;
    if (!ReadSensorReg(kRegTempHigh, high)) high = 0;
    LogPrintID(LogLabel(model.className, "GetSensorTempInside"), "tL:0x%x tH:0X%x\n", low, high);
    return 0.0f;
}

bool K49Camera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, model.bColour, CameraBinRule::None);
}

namespace {
// Apart from the names, the two rows differ only in bColour, which decides white balance, start
// grid and pattern adjustment in the shared class.
constexpr K49Model kK49MC{.className = "CCameraK49MC", .modelName = "QVX ORQK15MC", .shortName = "ORQK49MC", .bColour = true};
constexpr K49Model kK49MM{.className = "CCameraK49MM", .modelName = "QVX ORQK15MM", .shortName = "ORQK49MM", .bColour = false};
}  // namespace

}  // namespace orq::trigger

CCameraK49MC::CCameraK49MC() : K49Camera(orq::trigger::kK49MC) {}
CCameraK49MM::CCameraK49MM() : K49Camera(orq::trigger::kK49MM) {}
