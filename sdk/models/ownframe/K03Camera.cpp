// The ORQK03 camera: a colour 728 x 512 sensor reached through 16-bit registers, 8-bit registers
// at 16-bit addresses and a host-command register with a parameter word. Gain and white balance
// are four colour gain factors; the sensor clock runs at 48 MHz, or at 24 MHz for exposures of
// 600 ms and more; while video runs, exposure and gain reach the sensor from a thread of its own.
#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/AutoSamples.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

namespace {

constexpr uint64_t kExpMinUs = 64, kExpMaxUs = 60000000;
// From here on the sensor runs its slow clock with the longest line.
constexpr uint64_t kSlowFromUs = 600000;
constexpr uint16_t kSlowLineLength = 4095;
constexpr uint32_t kMaxRows = 0xFFFF;
constexpr int32_t kBandwidthMin = 50, kBandwidthMax = 100, kBandwidthAuto = 80;
constexpr int32_t kLineBlank = 210;
constexpr int32_t kWBMin = 1, kWBMax = 100;
constexpr int kHostCommandPolls = 100;
constexpr int kBusy = 6, kWrongState = 12, kTryAgain = 9;
constexpr uint16_t kBusyBit = 0x8000;
constexpr uint16_t kCmdChangeState = 0x8100, kCmdGetState = 0x8101;
constexpr uint16_t kStateParameter = 0x2800;
constexpr uint8_t kStreamingState = 0x31;

// Start-up: the sensor's configuration, its 8-bit variables among them, and two host commands.
constexpr RegInitEntry kStartUp[] = {
    {0x001A, 0x0026}, {kSleepReg, 100}, {0x0040, 0x8101}, {0xC972, 0x0005}, {0x098E, 0x4802}, {0xC802, 0x0000},
    {0xC800, 0x0000}, {0xC806, 0x02D7}, {0xC804, 0x01FF}, {0xC80C, 0x00A4}, {0xC80E, 0x01B2}, {0xC810, 0x0355},
    {0xC812, 0x0212}, {0xC814, 0x0031}, {0xC816, 0x0202}, {0xC86C, 0x00},   {0xC882, 0x3C00}, {0xC884, 0x3C00},
    {0xC968, 0x02D8}, {0xC96A, 0x0200}, {0xC96C, 0x0200}, {0x098E, 0x4960}, {0xC960, 0x0000}, {0xC8FF, 0x00},
    {0xA804, 0x0000}, {0xFC00, 0x0000}, {0x0040, 0x8606}, {0xC864, 0x01},   {0xC858, 0x0011}, {0xC972, 0x0025},
    {0xC972, 0x0025}, {0xC858, 0x0011}, {0xC83D, 0x02},   {0xC83A, 0x0020}, {0xC83C, 0x00},   {0x9427, 0x00},
    {0x9427, 0x00},   {0x9427, 0x00},   {0xC850, 0x00},   {0x001E, 0x0302},
};
static_assert(std::size(kStartUp) == 40);
// The sensor's 8-bit variables.
constexpr uint16_t kByteRegisters[] = {0x9427, 0xC83C, 0xC83D, 0xC850, 0xC864, 0xC86C, 0xC8FF, 0xC962};

const api::ClassRegistration<CCameraK03MC> kRegK03MC("CCameraK03MC");

// Exposure and gain beside a video capture: the automatic steps on the samples of its frames,
// then whatever changed goes to the sensor.
void K03SetGainExpFunc(std::atomic<bool> *running, void *arg) {
    auto &cam = *static_cast<K03Camera *>(arg);
    RunAutoSteps(running, cam, [&cam](std::unique_ptr<AutoSamples> &samples) {
        if (cam.bLongExpMode) return;
        const bool have = cam.TakeAutoSamples(samples);
        if (have && (cam.bAutoExp || cam.bAutoGain) && cam.lExpTime < kSlowFromUs) cam.AutoExpGain(*samples);
        if (have && cam.bAutoWB && cam.CapFlag(kCapColor)) cam.AutoWB_RAW(*samples);
        cam.SetExp();
        cam.SetGain();
    }, [&cam] {
        // An exposure or gain set while video runs reaches the sensor within a pause's slice,
        // not up to 200 ms (twenty 10-ms frames) later.
        return !cam.bLongExpMode && (cam.lExpTime != cam.lLastExp || cam.iGain != cam.iLastGain);
    });
}

}  // namespace

namespace k03 {

float GainFactor(int gain) {
    const int g = std::clamp(gain, 0, 100);
    if (g <= 16) return 1.0f + static_cast<float>(g) / 16.0f;
    if (g <= 32) return static_cast<float>(g) / 8.0f;
    if (g <= 48) return 4.0f + static_cast<float>(g - 32) / 4.0f;
    if (g <= 64) return 8.0f + static_cast<float>(g - 48) / 2.0f;
    if (g <= 80) return static_cast<float>(g - 48);
    return static_cast<float>(32 + 1.6 * (g - 80));
}

uint16_t GainFactorToCode(float factor) {
    const double x = std::clamp(static_cast<double>(factor), 1.0, 128.0);
    // The low six bits run up to 63 within each range of the factor.
    struct Range {
        double top, scale, minus;
        uint16_t bits;
    };
    static constexpr Range kRanges[] = {{2, 31.5, 0, 0x1000},     {4, 15.75, 0, 0x2000},  {8, 7.875, 0, 0x2040},
                                        {16, 3.9375, 0, 0x2080},  {32, 1.96875, 0, 0x20C0}, {64, 1, 1, 0x40C0},
                                        {128, 0.5, 1, 0x80C0}};
    for (const Range &r : kRanges)
        if (x <= r.top) return static_cast<uint16_t>(static_cast<int>(std::floor(x * r.scale - r.minus)) | r.bits);
    return 0x80FF;
}

}  // namespace k03

K03Camera::K03Camera() : FirmwareUsb2Camera("CCameraK03MC", true, SampleFormat::Packed12, &K03SetGainExpFunc) {
    InitModelInfo();
    bLongExpMode = false;
    iCMOSClk = 48;
    iBandwidthPerc = kBandwidthAuto;
    bAutoBandwidth = false;
    iPkg = 938;
    // The start moves with the stream stopped (SetStartPos).
    bStartMoveRestreams = true;
    LoadSetting();
}

K03Camera::~K03Camera() { StopThreads(); }

void K03Camera::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2};
    ApplyModelSetup(*this, {.className = "CCameraK03MC", .modelName = "QVX ORQK03MC", .shortName = "ORQK03MC",
                            .bColour = true,
                            .iMaxWidth = k03::kWidth, .iMaxHeight = k03::kHeight, .dPixelSize = 5.6,
                            .iADCBits = 12, .iBayerPattern = GRBG, .bUSB3 = false, .bins = kBins,
                            .caps = CapMask({kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapRAW8, kCapGuidePort}),
                            .iGainMax = 100, .iGainDefault = 50, .iOffsetMax = 20, .iOffsetDefault = 0,
                            .iWBR = 41, .iWBB = 94,
                            .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
                            .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
                            // No electrons per ADU or gain points of its own: the base's stay.
                            .fElecPerADU = fElecPerADU, .iLowGain = iLowGain, .iOffsetLowGain = iOffsetLowGain,
                            .iUnityGain = iUnityGain, .iOffsetUnityGain = iOffsetUnityGain,
                            .iHighGain = iHighGain, .iOffsetHighGain = iOffsetHighGain,
                            .iAutoGainMax = 50, .iHeaterType = iHeaterType});
    SetUsb2Defaults(*this);
    bCapFlags[kCapRAW16] = 0;
    iWBMax = kWBMax;
    iWBMin = kWBMin;
}

bool K03Camera::InitCamera() {
    if (!IsOpen()) return false;
    InstallCaptureThreads(*this, &K03WorkingFunc);
    // The sensor starts up at its fast clock and out of long-exposure mode, whatever an earlier
    // exposure left: the stored line length and the flag follow, so that the exposure programmed
    // next switches to the slow clock or parks the rows again when it needs to.
    iCMOSClk = 48;
    SendCMD(kReqClock48);
    if (iPkg == kSlowLineLength && iSavedPkg > 0) iPkg = static_cast<uint16_t>(iSavedPkg);
    LeaveLongExpModeAtStart(*this, {});
    SendCMD(kReq8Bit);
    PlayRegTable(kStartUp, [this](uint16_t reg, uint16_t value) {
        if (reg == k03::kRegHostCommand) {
            SendHostCommand(value);
        } else if (std::find(std::begin(kByteRegisters), std::end(kByteRegisters), reg) != std::end(kByteRegisters)) {
            WriteSensorReg(reg, static_cast<uint8_t>(value));
        } else {
            WriteSensorReg16(reg, value);
        }
    });
    ChangeSensorState();
    SetGain(iGain, bAutoGain);
    SetGamma(iGamma);
    SetWhiteBalance(iWB_R, iWB_B, bAutoWB);
    SetBrightness(iOffset);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    WriteSensorReg16(0x3040, 0x0041);
    return true;
}

int K03Camera::SendHostCommand(uint16_t command) {
    WriteSensorReg16(k03::kRegHostCommand, command);
    for (int i = 0; i < kHostCommandPolls; ++i) {
        uint16_t v = 0;
        ReadSensorReg16(k03::kRegHostCommand, v);
        if (!(v & kBusyBit)) return v;
    }
    return kBusy;
}

int K03Camera::ChangeSensorState() {
    WriteSensorReg16(k03::kRegParameter, kStateParameter);
    int r = SendHostCommand(kCmdChangeState);
    if (r != 0) return r;
    for (int i = 0; i < kHostCommandPolls; ++i) {
        r = SendHostCommand(kCmdGetState);
        if (r == kTryAgain) continue;
        if (r != 0) return r;
        uint16_t state = 0;
        ReadSensorReg16(k03::kRegParameter, state);
        return (state >> 8) == kStreamingState ? 0 : kWrongState;
    }
    return kBusy;
}

int32_t K03Camera::FrameTimeUs() const {
    const int64_t clock = std::max<int32_t>(iCMOSClk, 1);
    const int64_t rows = int64_t{iHeight} * iBin + k03::kFrameExtraRows;
    return static_cast<int32_t>(std::clamp<int64_t>((rows * iPkg - kLineBlank) / clock, 0, INT32_MAX));
}

uint64_t K03Camera::ExposureRows(uint64_t us) const {
    const uint64_t clocks = static_cast<uint64_t>(std::max<int32_t>(iCMOSClk, 0)) * us;
    return (clocks > 29 ? clocks - 29 : 0) / std::max<uint16_t>(iPkg, 1);
}

// ==== Gain and white balance =====================================================================

bool K03Camera::SetGain(int gain, bool autoGain) {
    iGain = std::clamp(gain, 0, 100);
    bAutoGain = autoGain;
    // While capture runs the capture side writes it (SetGainExpFunc, or after a long exposure).
    if (IsCapturing()) return true;
    return SetGain();
}

bool K03Camera::SetGain() {
    const int32_t gain = iGain;
    if (gain == iLastGain && !bLongExpMode && IsCapturing()) return true;
    const float f = k03::GainFactor(gain);
    const uint16_t green = k03::GainFactorToCode(f);
    WriteSensorReg16(k03::kRegGreen1, green);
    WriteSensorReg16(k03::kRegGreen2, green);
    const float r = static_cast<float>(iWB_R) * 0.02f * f, b = static_cast<float>(iWB_B) * 0.02f * f;
    WriteSensorReg16(k03::kRegRed, k03::GainFactorToCode(r));
    const bool ok = WriteSensorReg16(k03::kRegBlue, k03::GainFactorToCode(b));
    LogPrintID(LogLabel(className, "SetGain"), "Gain red:%f blue:%f Gain blue:%f\n", static_cast<double>(r),
               static_cast<double>(f), static_cast<double>(b));
    iLastGain = gain;
    return ok;
}

bool K03Camera::SetWhiteBalance(int red, int blue, bool autoWB) {
    bAutoWB = autoWB;
    SetRGBBalance(red, blue);
    return true;
}

void K03Camera::SetRGBBalance(int red, int blue) {
    iWB_R = std::clamp(red, kWBMin, kWBMax);
    iWB_B = std::clamp(blue, kWBMin, kWBMax);
    const float f = k03::GainFactor(iGain);
    const float r = static_cast<float>(iWB_R) * 0.02f * f, b = static_cast<float>(iWB_B) * 0.02f * f;
    WriteSensorReg16(k03::kRegRed, k03::GainFactorToCode(r));
    WriteSensorReg16(k03::kRegBlue, k03::GainFactorToCode(b));
    LogPrintID(LogLabel(className, "SetRGBBalance"), "Gain red:%f blue:%f Gain blue:%f\n", static_cast<double>(r),
               static_cast<double>(f), static_cast<double>(b));
}

bool K03Camera::SetBrightness(int offset) { return k07::SetBrightness(*this, offset); }

// ==== Exposure and bandwidth =====================================================================

bool K03Camera::SetExp(uint64_t us, bool autoExp) {
    bAutoExp = autoExp;
    const uint64_t t = std::clamp(us, kExpMinUs, kExpMaxUs);
    const uint64_t before = lExpTime.exchange(t);
    if (IsCapturing()) {
        // The helper thread gives it to the sensor; the frames before that are left out.
        if (t != before && !autoExp) ++iExpChangesSet;
        return true;
    }
    return SetExp();
}

bool K03Camera::ExposureChangeHidesFrame() {
    const uint32_t set = iExpChangesSet.load();
    if (iExpChangesWritten.load() != set) {
        if (iExpChangeSent.load() == set) ++iExpChangeHiddenAfterSend;
        return true;
    }
    // A frame begun before the write has left by the old exposure and a read-out after it.
    if (static_cast<int32_t>(platform::GetTickCount32() - iExpChangeHideUntilMs.load()) > 0) iExpChangeFramesLeft = 0;
    int32_t left = iExpChangeFramesLeft.load();
    while (left > 0)
        if (iExpChangeFramesLeft.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

void K03Camera::HideFramesBegunBeforeWrite(uint64_t sensorExpUs) {
    const uint64_t spanMs = (sensorExpUs + static_cast<uint64_t>(std::max(FrameTimeUs(), 0))) / 1000 + kHideMarginMs;
    iExpChangeHideUntilMs = platform::GetTickCount32() + static_cast<uint32_t>(std::min<uint64_t>(spanMs, INT32_MAX));
    iExpChangeFramesLeft = std::max(kFramesBegunBeforeWrite - iExpChangeHiddenAfterSend.exchange(0), 0);
}

void K03Camera::NoteExposureWritten(uint32_t set) {
    iExpChangesWritten = set;
    // A frame left out between the send and the note above is one of those begun before the write.
    for (int32_t late = iExpChangeHiddenAfterSend.exchange(0); late > 0; --late) {
        int32_t left = iExpChangeFramesLeft.load();
        while (left > 0 && !iExpChangeFramesLeft.compare_exchange_weak(left, left - 1)) {
        }
    }
}

bool K03Camera::SetExp() {
    if (iSavedPkg < 0) iSavedPkg = iPkg;
    // The exposures set so far, all given to the sensor once it holds the one read here.
    const uint32_t set = iExpChangesSet.load();
    const uint64_t t = lExpTime;
    if ((t == lLastExp && IsCapturing()) || bLongExpMode) {
        // A change counted after its value was written here: the frames begun before that write
        // are still to come.
        if (set != iExpChangesWritten.load() && !bLongExpMode) HideFramesBegunBeforeWrite(lExpBeforeLast);
        iExpChangesWritten = set;
        return true;
    }
    const LogLabel label(className, "SetExp");
    if (t >= kSlowFromUs && iPkg != kSlowLineLength) {
        LogPrintID(label, "exp > 600ms Set slowest speed\n");
        SendCMD(kReqClock24);
        iSavedPkg = iPkg;
        iCMOSClk = 24;
        iPkg = kSlowLineLength;
        WriteSensorReg16(k03::kRegLineLength, kSlowLineLength);
    } else if (t < kSlowFromUs && iPkg == kSlowLineLength) {
        LogPrintID(label, "exp < 500ms recover speed\n");
        SendCMD(kReqClock48);
        iCMOSClk = 48;
        // The line the bandwidth gives the region now: the one saved on entering the slow clock
        // is of the region then, which may have changed since.
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    }
    uint32_t rows = static_cast<uint32_t>(ExposureRows(t));
    if (rows == 0) rows = 1;
    iExpLines = static_cast<int32_t>(std::min<uint32_t>(rows, INT32_MAX));
    LogPrintID(label, "set exp:0x%x mode:%d timeus:%d\n", rows, bLongExpMode ? 1 : 0, static_cast<int>(t));
    bool ok;
    if (rows <= kMaxRows && t <= kExpMaxUs) {
        ok = WriteSensorReg16(k03::kRegExposure, static_cast<uint16_t>(rows));
        if (set != iExpChangesWritten.load()) {
            iExpChangeSent = set;
            if (IsCapturing()) HideFramesBegunBeforeWrite(lLastExp);
        }
    } else {
        WriteSensorReg16(k03::kRegExposure, k03::kLongExposureRows);
        bLongExpMode = true;
        platform::SleepMs(100);
        LogPrintID(label, "-----Enter long exp mode\n");
        ok = true;
    }
    lExpBeforeLast = lLastExp.exchange(t);
    NoteExposureWritten(set);
    return ok;
}

bool K03Camera::SetFPSPerc(int percent, bool autoBandwidth) {
    if (lExpTime > kSlowFromUs) return false;
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    iBandwidthPerc = autoBandwidth && !bAutoBandwidth ? kBandwidthAuto : p;
    bAutoBandwidth = false;  // no automatic bandwidth on this camera
    const int32_t clock = iCMOSClk;
    const int64_t rowsInFrame = int64_t{iHeight} * iBin + k03::kFrameExtraRows;
    const uint32_t product = static_cast<uint32_t>((b16Bit ? 2 : 1) * clock * iWidth * iHeight * iBin * iBin);
    int64_t pkg = static_cast<int64_t>(
        std::floor((product * 100.0 / 35.5 / iBandwidthPerc + kLineBlank) / static_cast<double>(rowsInFrame)));
    pkg = std::max<int64_t>(pkg, int64_t{iWidth} * iBin + kLineBlank);
    pkg = std::min<int64_t>(pkg, 0xFFFF);
    iPkg = static_cast<uint16_t>(pkg);
    WriteSensorReg16(k03::kRegLineLength, static_cast<uint16_t>(pkg / 2));
    const float fps = static_cast<float>(clock) * 1000.0f * 1000.0f / static_cast<float>(rowsInFrame * pkg - kLineBlank);
    const float size = static_cast<float>((b16Bit ? 2 : 1) * iWidth * iHeight * iBin * iBin) * fps / 1000.0f / 1000.0f;
    LogPrintID(LogLabel(className, "SetFPSPerc"), "clk:%d fps:%2.2f size:%2.2f  value:%d pkg:%x \n", clock,
               static_cast<double>(fps), static_cast<double>(size), p, static_cast<unsigned>(pkg));
    // The whole row range the register holds: a bandwidth change keeps long exposures.
    const uint32_t rows = static_cast<uint32_t>(std::clamp<uint64_t>(ExposureRows(lExpTime), 1, kMaxRows));
    iExpLines = static_cast<int32_t>(rows);
    WriteSensorReg16(k03::kRegExposure, static_cast<uint16_t>(rows));
    return true;
}

// ==== Region =====================================================================================

bool K03Camera::SetResolution(int width, int height, int bin, int imgType) {
    if (!RegionInSensor(*this, width, height, bin, imgType) ||
        (int64_t{width} * bin * int64_t{height} * bin) % 1024 != 0)
        return false;
    // A running capture stops until depth and window are programmed: it reads frames of the size
    // it began with.
    const bool restart = StopCaptureForChange();
    StoreCentredRegion(*this, width, height, bin, imgType);
    if (bCutDark) AdjustDarkBuff();
    b16Bit = imgType == 3 || imgType == kImg16Bit;
    if (b16Bit && !restart) platform::SleepMs(200);
    SendCMD(b16Bit ? kReq16Bit : kReq8Bit);
    ProgramOutsideLongMode(*this, nullptr, [this] { Cam_SetResolution(); });
    if (restart) ResumeVideo();
    return true;
}

bool K03Camera::Cam_SetResolution() {
    LogPrintID(LogLabel(className, "Cam_SetResolution"), "SetResolution!\n");
    if (!IsOpen()) return false;
    if (IsCapturing()) SendCMD(kReqStreamOff);
    const int32_t sx = iStartX, sy = iStartY, columns = iWidth * iBin, rows = iHeight * iBin;
    WriteSensorReg16(k03::kRegRowStart, static_cast<uint16_t>(sy));
    WriteSensorReg16(k03::kRegColumnStart, static_cast<uint16_t>(sx));
    WriteSensorReg16(k03::kRegFrameLines, static_cast<uint16_t>(rows + k03::kFrameExtraRows));
    WriteSensorReg16(k03::kRegRowEnd, static_cast<uint16_t>(sy + rows - 1));
    WriteSensorReg16(k03::kRegColumnEnd, static_cast<uint16_t>(sx + columns - 1));
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTime, bAutoExp);
    return true;
}

CCameraBase::StartPoint K03Camera::AlignStart(int x, int y) const {
    // A region of the whole sensor keeps its start.
    if (iWidth == iMaxWidth && iHeight == iMaxHeight) return {iStartX, iStartY};
    return StoredStart(*this, x, y, bColour);
}

bool K03Camera::SetStartPos(int x, int y) {
    if (iWidth == iMaxWidth && iHeight == iMaxHeight) return true;
    StoreStartPos(*this, x, y, bColour);
    const int32_t columns = iWidth * iBin, rows = iHeight * iBin, sx = iStartX, sy = iStartY;
    const bool capturing = IsCapturing();
    if (capturing) SendCMD(kReqStreamOff);
    WriteSensorReg16(k03::kRegRowStart, static_cast<uint16_t>(sy));
    WriteSensorReg16(k03::kRegColumnStart, static_cast<uint16_t>(sx));
    WriteSensorReg16(k03::kRegRowEnd, static_cast<uint16_t>(sy + rows - 1));
    WriteSensorReg16(k03::kRegColumnEnd, static_cast<uint16_t>(sx + columns - 1));
    if (capturing) SendCMD(kReqStreamOn);
    return true;
}

}  // namespace orq::ownframe

CCameraK03MC::CCameraK03MC() = default;
