// The ORQK17 driver. Timing arithmetic runs in single precision, one operation at a time in the
// written order, every conversion to an integer truncating toward zero.
#include "sdk/models/direct/DirectK17.h"

#include <algorithm>
#include <cmath>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/direct/DirectCamera.h"
#include "sdk/models/direct/DirectSetup.h"

namespace {

using orq::LogLabel;
using orq::RegInitEntry;
using orq::TruncSat;
using orq::capture::Step;

constexpr const char *kClass = "CCameraK17MC";
using namespace orq::design;
constexpr int32_t kClockKHz = 20000;
constexpr int32_t kBandwidthAuto = 80, kBandwidthAutoUsb3 = 100;
constexpr int32_t kMinPkgFast = 150, kMinPkgNormal = 180;
constexpr int32_t kUsb3Rate = 380000;
constexpr int32_t kGainMax = 450, kAnalogMax = 270, kDigitalStep = 60;
constexpr int32_t kFrameLenBase = 3083;
constexpr int32_t kFpgaXAhead = 96, kFpgaYAhead = 22;
constexpr int32_t kBlankLines = 43;       // lines of a frame beyond the output height
constexpr int32_t kShrMin = 8, kShrTail = 4;
constexpr int32_t kShutterClocksFast = 149, kShutterClocks = 201;
constexpr uint32_t kVmaxMax = 0xFFFFFF, kShrMax = 0xFFFF;

constexpr uint8_t kReg0DataStop = 0x10, kReg0LongExp = 0xC0, kReg0ModeBits = 0x06;
constexpr uint16_t kRegStandby = 0, kRegRestart = 1, kRegInterrupt = 2;
constexpr uint16_t kRegGainLow = 9, kRegGainHigh = 10, kRegShr = 11, kRegDigital = 0x11;
constexpr uint16_t kRegPairA = 0x352, kRegPairB = 0x356;
constexpr uint16_t kFpgaCtrl = 0, kFpgaBracket = 1, kFpgaX = 2, kFpgaWidth = 4, kFpgaY = 6, kFpgaHeight = 8,
                   kFpgaMode = 10;

// Start-up: a sensor reset (0 = 2), the clock set-up, the readout registers, and the sensor left
// streaming; the frame loop puts it in standby before anything is read.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr orq::FilledIn kSensorInitFilledIn{"sensor start-up table"};
constexpr RegInitEntry kSensorInit[] = {
    {0x0000, 0x02}, {orq::kSleepReg, 2}, {0x0000, 0x00}, {orq::kSleepReg, 10}, {0x0001, 0x03},
    {0x0006, 0x01}, {0x0023, 0xE6}, {0x002E, 0x4B}, {0x0033, 0x2B}, {0x003A, 0xFA}, {0x003F, 0x7D},
    {0x0045, 0x00}, {0x006A, 0x86}, {0x008C, 0xF8}, {0x008E, 0x5C}, {0x0097, 0x4C}, {0x00BC, 0x8C},
    {0x00CE, 0xEC}, {0x00DE, 0x36}, {0x010A, 0x41}, {0x0113, 0xF4}, {0x012C, 0x08}, {0x013B, 0x0C},
    {0x014C, 0x98}, {0x0151, 0xC6}, {0x016E, 0x34}, {0x016F, 0xBC}, {0x01B8, 0x49}, {0x01F3, 0x14},
    {0x01FA, 0xFC}, {0x01FF, 0x23}, {0x0208, 0x27}, {0x020B, 0x42}, {0x020E, 0xEA}, {0x0225, 0x68},
    {0x023E, 0xB9}, {0x0240, 0x3A}, {0x0249, 0xA9}, {0x0280, 0xA5}, {0x0295, 0xDB}, {0x02AF, 0xF1},
    {0x02B9, 0x20}, {0x02BB, 0x16}, {0x02D3, 0x4F}, {0x02DA, 0xE5}, {0x02FA, 0x36}, {0x0328, 0xBA},
    {0x0365, 0x13}, {0x0366, 0x6E}, {0x0377, 0x99}, {0x0392, 0x3E}, {0x0396, 0xD1}, {0x03A0, 0xBF},
    {0x03AF, 0x5C}, {0x03D0, 0xC1}, {0x03DE, 0x42}, {0x03E5, 0xFA}, {0x03F4, 0x2D}, {0x03F9, 0x18},
    {0x0417, 0x22}, {0x0447, 0xDE}, {0x0459, 0xE9}, {0x0464, 0xDB}, {0x0476, 0xE7}, {0x04AB, 0xF0},
    {0x04C1, 0xC6}, {0x04CB, 0x5B}, {0x04E2, 0x67}, {0x04FA, 0xB4}, {0x0522, 0x52}, {0x055F, 0x3B},
    {0x0597, 0x4D}, {0x059E, 0xE1}, {0x05B2, 0x52}, {0x05DD, 0x09}, {0x0612, 0xF5}, {0x0623, 0xDC},
    {0x062E, 0x12}, {0x0631, 0x26}, {0x0633, 0xA4}, {0x065A, 0x87}, {0x0671, 0xAC}, {0x069C, 0xAB},
    {0x06B5, 0x40}, {0x06C6, 0x2C}, {0x06F2, 0x4D}, {0x0701, 0xB8},    {orq::kSleepReg, 2}, {0x0000, 0x00}, {orq::kSleepReg, 10}, {0x0001, 0x11}, {0x0002, 0x01},
};
static_assert(std::size(kSensorInit) == 92);

// Readout modes: the normal one and the fast one of 8-bit output in high-speed mode.
constexpr RegInitEntry kModeNormal[] = {{3, 0x00}, {4, 0x00}, {5, 0x07}, {0xB6, 0x47}};
constexpr RegInitEntry kModeFast[] = {{3, 0x00}, {4, 0x00}, {5, 0x01}, {0xB6, 0x47}};

constexpr Step kFpgaStartUp[] = {
    {Step::Fpga, kFpgaCtrl, 0}, {Step::Sleep, 20},        {Step::Fpga, kFpgaCtrl, 0x30},
    {Step::Fpga, kFpgaMode, 1}, {Step::Fpga, kFpgaBracket, 1}, {Step::Fpga, 12, 0x80},
    {Step::Fpga, 13, 0x80},     {Step::Fpga, 14, 0x80},    {Step::Fpga, 15, 0x80},
    {Step::Fpga, kFpgaBracket, 0}, {Step::Request, 0xAF},
};

// The high-speed gain pairs by analogue code. Codes between two rows (327, 1025, 1325, 1687)
// take the lower row.
struct PairRow {
    int32_t upTo;
    uint8_t a, b;
};
constexpr PairRow kFastPairs[] = {{327, 30, 29}, {1025, 32, 31}, {1325, 37, 36}, {1687, 39, 38}, {1867, 43, 42}};
constexpr uint8_t kFastPairTopA = 47, kFastPairTopB = 46, kPairA = 60, kPairB = 59;

// ---- Frame loop ------------------------------------------------------------------------------------
CCameraK17MC *K17(CCameraBase &cam) { return dynamic_cast<CCameraK17MC *>(&cam); }

// Standby: the FPGA holds the data back, then the sensor stops. Resume: the sensor restarts and
// needs 20 ms before its restart register, then the FPGA lets the data through.
void Standby(CCameraBase &cam) {
    if (CCameraK17MC *k = K17(cam)) k->ChangeFpgaReg0(kReg0DataStop, 0);
    cam.WriteSensorReg(kRegStandby, 1);
}
void Resume(CCameraBase &cam) {
    cam.WriteSensorReg(kRegStandby, 0);
    orq::platform::SleepMs(20);
    cam.WriteSensorReg(kRegRestart, 0x11);
    if (CCameraK17MC *k = K17(cam)) k->ChangeFpgaReg0(0, kReg0DataStop);
}
// Long-exposure mode sets bits 6 and 7 of the register 0 copy; leaving it sets the clock again.
void EnterLongExp(CCameraBase &cam) {
    if (CCameraK17MC *k = K17(cam)) k->ChangeFpgaReg0(kReg0LongExp, 0);
}
void LeaveLongExp(CCameraBase &cam) {
    if (CCameraK17MC *k = K17(cam)) {
        k->ChangeFpgaReg0(0, kReg0LongExp);
        k->SetCMOSClk();
    }
}
constexpr orq::LongExpSwitch kLongExpSwitch{.enter = &EnterLongExp, .leave = &LeaveLongExp};

constexpr Step kExposureOpen[] = {{Step::Fpga, 11, 1}};
constexpr Step kExposureClose[] = {{Step::Fpga, 11, 0}};
// A long exposure cut short: the sensor is told to end it before the FPGA lets it go.
constexpr Step kExposureInterrupted[] = {{Step::Sensor, kRegInterrupt, 1}};

constexpr orq::direct::DirectLoop kLoop{.standbyFn = &Standby,
                                        .resumeFn = &Resume,
                                        .rule = orq::direct::ChunkRule::Capped,
                                        .longOpen = kExposureOpen,
                                        .longClose = kExposureClose,
                                        .longInterrupted = kExposureInterrupted,
                                        .longLaterChunkMs = 200,
                                        .longFailedWaitMs = -1,
                                        .frameBytes = &CCameraK17MC::FrameBytes};

void WorkingFunc(std::atomic<bool> *running, void *camera) {
    orq::direct::RunDirectLoop(*static_cast<CCameraBase *>(camera), running, kLoop);
}

uint8_t Byte(uint64_t v, int n) { return static_cast<uint8_t>((v >> (8 * n)) & 0xFF); }

constexpr uint8_t kBins[] = {2, 3, 4};
constexpr float kElecPerADU = 7.92f;

const orq::api::ClassRegistration<CCameraK17MC> kRegistration(kClass);

}  // namespace

CCameraK17MC::CCameraK17MC() {
    CreateDevice();
    LogPrintID(LogLabel(kClass, kClass), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    // The bandwidth and exposure steps read the output size and frame length before the first
    // SetStartPos sets them: the full sensor until then.
    iOutWidth = iMaxWidth;
    iOutHeight = iMaxHeight;
    iFrameLenBase = kFrameLenBase;
    orq::direct::StartControls(*this, {.clockKHz = kClockKHz, .bandwidthUsb3 = kBandwidthAutoUsb3, .pkg = kMinPkgNormal});
}

void CCameraK17MC::InitModelInfo() {
    // No temperature reading on this sensor.
    orq::ApplyModelSetup(*this, {
        .className = kClass, .modelName = "QVX ORQK17MC", .shortName = "ORQK17MC", .bColour = true,
        .iMaxWidth = 4072, .iMaxHeight = 3040, .dPixelSize = 1.85, .iADCBits = 12, .iBayerPattern = RGGB,
        .bUSB3 = true, .bins = kBins,
        .caps = orq::CapMask({kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapRAW8, kCapRAW16,
                              kCapAutoBandwidth, kCapHighSpeed, kCapGuidePort}),
        .iGainMax = kGainMax, .iGainDefault = 200,
        .iOffsetMax = 80, .iOffsetDefault = 8,
        .iWBR = 52, .iWBB = 95,
        .expMinUs = kExpMinUs, .expMaxUs = kExpMaxUs,
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = kElecPerADU,
        .iOffsetLowGain = 10,
        .iUnityGain = orq::GainFactorToGain(kElecPerADU), .iOffsetUnityGain = 27,
        .iHighGain = 240, .iOffsetHighGain = 90,
        .iAutoGainMax = 225,
        .iHeaterType = 0,
        .filledIn = {&kSensorInitFilledIn},
    });
}

uint32_t CCameraK17MC::FrameBytes(const CCameraBase &cam) {
    const auto *k = dynamic_cast<const CCameraK17MC *>(&cam);
    if (!k) return orq::direct::DirectFrameBytes(cam);
    const int64_t bytes = int64_t{cam.b16Bit ? 2 : 1} * std::max(k->iOutWidth.load(), 0) * std::max(k->iOutHeight.load(), 0);
    return static_cast<uint32_t>(std::min<int64_t>(bytes, UINT32_MAX));
}

bool CCameraK17MC::ChangeFpgaReg0(uint8_t set, uint8_t clear) {
    uint8_t v = byFpgaReg0.load();
    while (!byFpgaReg0.compare_exchange_weak(v, static_cast<uint8_t>((v | set) & ~clear))) {
    }
    return WriteFPGAReg(kFpgaCtrl, static_cast<uint8_t>((v | set) & ~clear));
}

bool CCameraK17MC::InitCamera() {
    if (!orq::BeginInitCamera(*this, &WorkingFunc)) return false;
    orq::WriteSensorTable(*this, kSensorInit);
    // The FPGA comes up with its data held back (0x30); the copy of register 0 keeps the
    // streaming bit (0x31) for the frame loop's first resume.
    orq::capture::RunSequence(*this, kFpgaStartUp, LogLabel(kClass, "InitCamera"));
    byFpgaReg0 = 0x31;
    // The copy holds no long-exposure bits now: out of the mode, with nothing more to write, so
    // that a long exposure enters it again.
    orq::LeaveLongExpModeAtStart(*this, {});
    orq::ApplyStartControls(*this, bUSB3Host ? kBandwidthAutoUsb3 : kBandwidthAuto);
    SetCMOSClk();
    InitSensorMode(iBin);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTime, bAutoExp);
    return true;
}

bool CCameraK17MC::InitSensorMode(int bin) {
    iBin = bin;
    WriteFPGAReg(kFpgaBracket, 1);
    const bool fast = FastReadout();
    iMinPkg = fast ? kMinPkgFast : kMinPkgNormal;
    orq::WriteSensorTable(*this, fast ? std::span<const RegInitEntry>(kModeFast) : kModeNormal);
    ChangeFpgaReg0(0, kReg0ModeBits);
    WriteFPGAReg(kFpgaBracket, 0);
    return true;
}

bool CCameraK17MC::SetResolution(int width, int height, int bin, int imgType) {
    if (!RegionFits(width, height, bin, imgType, false)) return false;
    const int64_t sw = int64_t{width} * bin, sh = int64_t{height} * bin;
    iHeight = height;
    iWidth = width;
    orq::direct::SetFpgaOutputDepth(*this, imgType);
    // The readout mode follows the output depth.
    if (imgType != iImgType || (bHardwareBin && bin != iBin)) InitSensorMode(bin);
    iImgType = imgType;
    iBin = bin;
    iUsbRate = bUSB3Host ? kUsb3Rate : kUsb2Rate;
    SetStartPos(static_cast<int>((iMaxWidth - sw) / 2), static_cast<int>((iMaxHeight - sh) / 2));
    Cam_SetResolution();
    SetCMOSClk();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTime, bAutoExp);
    return true;
}

bool CCameraK17MC::Cam_SetResolution() {
    LogPrintID(LogLabel(kClass, "Cam_SetResolution"), "SetResolution!\n");
    const uint32_t w = static_cast<uint32_t>(iOutWidth.load()), h = static_cast<uint32_t>(iOutHeight.load());
    WriteFPGAReg(kFpgaBracket, 1);
    orq::direct::WriteFpgaBytes(*this, kFpgaHeight, h, 2);
    orq::direct::WriteFpgaBytes(*this, kFpgaWidth, w, 2);
    WriteFPGAReg(kFpgaBracket, 0);
    return true;
}

CCameraBase::StartPoint CCameraK17MC::AlignStart(int x, int y) const { return orq::direct::PlacedStart(*this, x, y, 4); }

bool CCameraK17MC::SetStartPos(int x, int y) {
    x = std::max(x, 0) & ~3;
    y = std::max(y, 0) & ~1;
    orq::direct::PlaceStart(*this, x, y, 4);
    const int64_t spanX = int64_t{iBin} * iWidth, spanY = int64_t{iBin} * iHeight;
    iFpgaXOffset = iStartX + kFpgaXAhead;
    iFpgaYOffset = iStartY + kFpgaYAhead;
    iFrameLenBase = kFrameLenBase;
    iOutWidth = static_cast<int32_t>(spanX);
    iOutHeight = static_cast<int32_t>(spanY);
    LogPrintID(LogLabel(kClass, "SetStartPos"), "startX:%d, Y:%d, settingStartX:%d, Y%d.\n", x, y, iStartX.load(),
               iStartY.load());
    const uint32_t fx = static_cast<uint32_t>(iFpgaXOffset.load()), fy = static_cast<uint32_t>(iFpgaYOffset.load());
    WriteFPGAReg(kFpgaBracket, 1);
    orq::direct::WriteFpgaBytes(*this, kFpgaX, fx, 2);
    orq::direct::WriteFpgaBytes(*this, kFpgaY, fy, 2);
    WriteFPGAReg(kFpgaBracket, 0);
    // A running stream takes the new offsets only after its data was held back once.
    if (IsCapturing()) {
        ChangeFpgaReg0(kReg0DataStop, 0);
        ChangeFpgaReg0(0, kReg0DataStop);
    }
    return true;
}

CCameraK17MC::GainSplit CCameraK17MC::SplitGain(int gain) {
    gain = std::clamp(gain, 0, kGainMax);
    const int32_t steps = gain > kAnalogMax ? (gain - kAnalogMax + kDigitalStep - 1) / kDigitalStep : 0;
    const int32_t analog = gain - kDigitalStep * steps;
    const double code = 2048.0 - 2048.0 * std::pow(10.0, -analog / 200.0);
    return {TruncSat<int32_t>(code), steps};
}

std::pair<uint8_t, uint8_t> CCameraK17MC::GainPair(int32_t code, bool fast) {
    if (!fast) return {kPairA, kPairB};
    for (const PairRow &r : kFastPairs)
        if (code <= r.upTo) return {r.a, r.b};
    return {kFastPairTopA, kFastPairTopB};
}

bool CCameraK17MC::SetGain(int gain, bool autoGain) {
    gain = std::clamp(gain, 0, kGainMax);
    iGain = gain;
    bAutoGain = autoGain;
    const GainSplit g = SplitGain(gain);
    const auto [a, b] = GainPair(g.code, FastReadout());
    const uint32_t c = static_cast<uint32_t>(g.code);
    WriteSensorReg(kRegGainLow, Byte(c, 0));
    WriteSensorReg(kRegGainHigh, Byte(c, 1));
    WriteSensorReg(kRegPairA, a);
    WriteSensorReg(kRegPairA + 1, 0);
    WriteSensorReg(kRegPairB, b);
    WriteSensorReg(kRegPairB + 1, 0);
    WriteSensorReg(kRegDigital, static_cast<uint8_t>(g.steps));
    return true;
}

bool CCameraK17MC::SetWhiteBalance(int red, int blue, bool autoWB) {
    return orq::direct::SetWhiteBalanceBracketed(*this, red, blue, autoWB);
}

void CCameraK17MC::SetCMOSClk() { orq::SetFixedClock(*this, kClass, kClockKHz); }

bool CCameraK17MC::SetExp(uint64_t us, bool autoExp) {
    const LogLabel label(kClass, "SetExp");
    // The exposure, the line it is counted in and the registers it is written to, whole.
    const orq::platform::LockGuard bracket(DeviceLock());
    bAutoExp = autoExp;
    us = std::clamp(us, kExpMinUs, kExpMaxUs);
    lExpTime = us;
    orq::FollowLongExpMode(*this, label, us, kLongExpSwitch);

    const int32_t s = FastReadout() ? kShutterClocksFast : kShutterClocks;
    const int32_t clock = iCMOSClk, pkg = iPkg;
    float h = static_cast<float>(pkg) * 1000.0f;
    h = h / static_cast<float>(clock);
    const int64_t base = iFrameLenBase;
    const int32_t f1 = TruncSat<int32_t>(static_cast<float>(base - 1) * h);
    iFrameTime = f1;
    CalcMaxFPS();

    int64_t vmax, shr;
    if (static_cast<int64_t>(us) > f1) {
        shr = kShrMin;
        vmax = TruncSat<int64_t>(static_cast<float>(us) / h) + kShrMin;
    } else {
        vmax = base;
        float clocks = static_cast<float>(us) / (1000.0f / static_cast<float>(clock));
        clocks = clocks - static_cast<float>(s);
        clocks = clocks / static_cast<float>(pkg);
        shr = vmax - TruncSat<int64_t>(clocks);
        // Compared unsigned: a negative line goes to the latest one.
        if (shr >= 0 && shr < kShrMin) shr = kShrMin;
        if (shr < 0 || shr > vmax - kShrTail) shr = vmax - kShrTail;
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax);
    shr = std::clamp<int64_t>(shr, 0, kShrMax);
    iExpLines = static_cast<int32_t>(vmax - shr - 2);
    LogPrintID(label, "VMAX:0x%x SHR:0X%x SVR:0X%x SPL:0X%x\n", static_cast<unsigned>(vmax), static_cast<unsigned>(shr),
               0u, 0u);
    LogPrintID(label, "1h:%2.2fus 1f:%d mode:%d time:%d(us) \n", static_cast<double>(h), f1, bLongExpMode ? 1 : 0,
               static_cast<int>(us));

    const uint64_t v = static_cast<uint64_t>(vmax), r = static_cast<uint64_t>(shr);
    orq::direct::WriteFpgaFrameLength(*this, v);
    orq::direct::WriteSensorBytes(*this, kRegShr, r, 2);
    for (uint16_t reg = 13; reg < 16; ++reg) WriteSensorReg(reg, 0);
    return WriteSensorReg(16, 0);
}

bool CCameraK17MC::SetFPSPerc(int percent, bool autoBandwidth) {
    // No exposure set meanwhile is counted in the line before this one.
    const orq::platform::LockGuard bracket(DeviceLock());
    const int32_t clock = iCMOSClk;
    if (clock < kClockKHz) return false;
    percent = orq::ChooseBandwidth(*this, percent, autoBandwidth,
                                           bUSB3Host ? kBandwidthAutoUsb3 : kBandwidthAuto);
    const int32_t w = std::max(iOutWidth.load(), 1), hgt = std::max(iOutHeight.load(), 1);
    orq::direct::ApplyLineLength(*this, LogLabel(kClass, "SetFPSPerc"),
                                 {.rows = hgt,
                                  .columns = w,
                                  .frameLines = hgt + kBlankLines,
                                  .clockKHz = clock,
                                  .minPkg = iMinPkg,
                                  .usbRate = iUsbRate,
                                  .percent = percent,
                                  .logFitted = true,
                                  .spacedLogLines = true});
    SetExp(lExpTime, bAutoExp);
    CalcMaxFPS();
    return true;
}

void CCameraK17MC::CalcMaxFPS() {
    orq::direct::ReportMaxFps(*this, LogLabel(kClass, "CalcMaxFPS"), iOutHeight, iOutWidth, kMaxFpsBelowUs, true);
}

bool CCameraK17MC::SetHighSpeedMode(bool on) {
    bHighSpeed = on;
    if (b16Bit) return true;
    // A snap stopped here ends as failed; only video is started again.
    const bool restartVideo = StopCaptureForChange();
    InitSensorMode(iBin);
    const int x = iStartX, y = iStartY;
    SetResolution(iWidth, iHeight, iBin, iImgType);
    SetStartPos(x, y);
    if (restartVideo) ResumeVideo();
    return true;
}
