// The ORQK09 camera: a mono 1280 x 1024 sensor on 8-bit registers written as 16-bit values, two
// sensor clocks chosen by request (24 and 48 MHz) that stand for both bandwidth and high speed, a
// gain table, exposures in rows of a fixed line time, and a black level the sensor calibrates
// until the capture thread reads the offsets back and fixes them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/AutoSamples.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

namespace {

using namespace design;
constexpr int kGainSteps8 = 60, kGainSteps16 = 50;
constexpr uint32_t kSettleMs = 200;
// The automatic steps beside video: for frames shorter than this, every 200 ms.
constexpr uint64_t kAutoStepBelowUs = 100000;

// Start-up writes of the sensor's analogue settings.
constexpr RegInitEntry kStartUp[] = {{0x29, 0}, {0x3F, 3}, {0x40, 6}, {0x4A, 96}, {0x4E, 12}};

const api::ClassRegistration<CCameraK09MM> kRegK09MM("CCameraK09MM");

// The automatic exposure and gain beside a video capture, on the samples of its frames.
void K09SetGainExpFunc(std::atomic<bool> *running, void *arg) {
    auto &cam = *static_cast<K09Camera *>(arg);
    RunAutoSteps(running, cam, [&cam](std::unique_ptr<AutoSamples> &samples) {
        if (!cam.bLongExpMode && (cam.bAutoExp || cam.bAutoGain) && cam.lExpTime < kAutoStepBelowUs &&
            cam.TakeAutoSamples(samples))
            cam.AutoExpGain(*samples);
    });
}

}  // namespace

namespace k09 {
uint16_t GainTableValue(int index) {
    const int i = std::clamp(index, 0, kGainSteps8 - 1);
    if (i <= 22) return static_cast<uint16_t>(10 + i);
    if (i <= 45) return static_cast<uint16_t>(58 + i);
    return static_cast<uint16_t>(556 + i);
}
}  // namespace k09

K09Camera::K09Camera() : FirmwareUsb2Camera("CCameraK09MM", false, SampleFormat::Big16, &K09SetGainExpFunc) {
    InitModelInfo();
    iCMOSClk = 48;
    bAutoBL = true;
    byEE = 0;
    byOO = 0;
    byEO = 0;
    byOE = 0;
    LoadSetting();
}

K09Camera::~K09Camera() { StopThreads(); }

void K09Camera::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2};
    // No offset control, electrons per ADU or gain points of its own: the base's stay.
    ApplyModelSetup(*this, {.className = "CCameraK09MM", .modelName = "QVX ORQK09MM", .shortName = "ORQK09MM",
                            .bColour = false,
                            .iMaxWidth = k09::kWidth, .iMaxHeight = k09::kHeight, .dPixelSize = 5.2,
                            .iADCBits = 12, .iBayerPattern = 0, .bUSB3 = false, .bins = kBins,
                            .caps = CapMask({kCapGain, kCapExposure, kCapRAW8, kCapRAW16, kCapHighSpeed, kCapGuidePort}),
                            .iGainMax = 100, .iGainDefault = 50,
                            .iOffsetMin = iOffsetMin, .iOffsetMax = iOffsetMax, .iOffsetDefault = iOffsetDefault,
                            .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
                            // Bandwidth 1 and 2 pick the 24 and 48 MHz clocks.
                            .iBandwidthMin = 1, .iBandwidthMax = 2,
                            .fElecPerADU = fElecPerADU, .iLowGain = iLowGain, .iOffsetLowGain = iOffsetLowGain,
                            .iUnityGain = iUnityGain, .iOffsetUnityGain = iOffsetUnityGain,
                            .iHighGain = iHighGain, .iOffsetHighGain = iOffsetHighGain,
                            .iAutoGainMax = 50, .iHeaterType = iHeaterType});
    SetUsb2Defaults(*this);
}

bool K09Camera::InitCamera() {
    if (!IsOpen()) return false;
    InstallCaptureThreads(*this, &K09WorkingFunc);
    uint8_t version = 0;
    GetFirmwareVer(version);
    // Older controller firmware cannot send 16-bit samples.
    if (version < 2) b16Bit = false;
    WriteSensorTable16(*this, kStartUp);
    SetBLOffset(bAutoBL, static_cast<int8_t>(byEE.load()), static_cast<int8_t>(byOO.load()),
                static_cast<int8_t>(byEO.load()), static_cast<int8_t>(byOE.load()));
    SetGain(iGain, bAutoGain);
    SetExp(lExpTime, bAutoExp);
    SetGamma(iGamma);
    // The stored clock (48 MHz unless another was saved), whatever the saved high-speed flag
    // says: the flag reads the clock in force from here on.
    SetCMOSClk(iCMOSClk);
    return true;
}

int32_t K09Camera::FrameTimeUs() const {
    const int64_t clock = std::max<int32_t>(iCMOSClk, 1);
    const int64_t us = (int64_t{iWidth} * iBin + k09::kLineExtra) * (int64_t{iHeight} * iBin + k09::kFrameExtraRows) / clock;
    return static_cast<int32_t>(std::clamp<int64_t>(us, 0, INT32_MAX));
}

bool K09Camera::FrameBegunBeforeSlowClock() const {
    return LineChangeFrame::ClockNs() - iClockSlowedNs.load() < iSlowedFramePeriodUs.load() * 1000;
}

uint32_t K09Camera::ExposureRows(uint64_t us) const {
    // 32-bit arithmetic as the sensor's counter works: above 10 s the product may wrap, where
    // the rows are only logged.
    const uint32_t line = static_cast<uint32_t>(iBin * iWidth + k09::kLineExtra);
    const uint32_t rows = (static_cast<uint32_t>(iCMOSClk) * static_cast<uint32_t>(us) + 180) / std::max<uint32_t>(line, 1);
    return rows ? rows : 1;
}

bool K09Camera::SetBLOffset(bool automatic, int8_t ee, int8_t oo, int8_t eo, int8_t oe) {
    bAutoBL = automatic;
    bBLPending = automatic;
    if (automatic) return WriteSensorReg16(k09::kRegBlackLevelMode, k09::kBlackLevelAuto);
    const bool ok = WriteSensorReg16(k09::kRegBlackLevelMode, k09::kBlackLevelManual);
    // Sign-extended: a negative offset has bits 8 to 15 set.
    WriteSensorReg16(k09::kRegOffsetEE, static_cast<uint16_t>(int16_t{ee}));
    WriteSensorReg16(k09::kRegOffsetOO, static_cast<uint16_t>(int16_t{oo}));
    WriteSensorReg16(k09::kRegOffsetEO, static_cast<uint16_t>(int16_t{eo}));
    WriteSensorReg16(k09::kRegOffsetOE, static_cast<uint16_t>(int16_t{oe}));
    byEE = static_cast<uint8_t>(ee);
    byOO = static_cast<uint8_t>(oo);
    byEO = static_cast<uint8_t>(eo);
    byOE = static_cast<uint8_t>(oe);
    return ok;
}

void K09Camera::GetBLOffset() {
    struct Channel {
        uint16_t reg;
        std::atomic<uint8_t> *stored;
        const char *error;
    };
    const Channel channels[] = {{k09::kRegOffsetEE, &byEE, "read ee error!"},
                                {k09::kRegOffsetOO, &byOO, "read oo error!"},
                                {k09::kRegOffsetEO, &byEO, "read eo error!"},
                                {k09::kRegOffsetOE, &byOE, "read oe error!"}};
    int v[4];
    for (int i = 0; i < 4; ++i) {
        uint16_t value = 0;
        if (ReadSensorReg16(channels[i].reg, value)) {
            v[i] = static_cast<int8_t>(value & 0xFF);
        } else {
            v[i] = static_cast<int8_t>(channels[i].stored->load());
            LogPrintID(LogLabel(className, "GetBLOffset"), "%s", channels[i].error);
        }
    }
    const int ee = v[0], oo = v[1], eo = v[2], oe = v[3];
    LogPrintID("WorkingFunc", "Get BL EE:%d OO:%d EO %d OE:%d\n", ee, oo, eo, oe);
    const int8_t a = static_cast<int8_t>(std::max(ee, oo)), b = static_cast<int8_t>(std::max(eo, oe));
    SetBLOffset(false, a, a, b, b);
    // The saved setting stays automatic: the next start-up or gain change calibrates again.
    bAutoBL = true;
    LogPrintID("WorkingFunc", "Set BL OO:%d OE %d d1 %d d2 %d\n", oo, oe, std::abs(oo - oe), std::abs(ee - eo));
}

bool K09Camera::SetGain(int gain, bool autoGain) {
    bAutoGain = autoGain;
    const int g = std::clamp(gain, 0, 100);
    const int n = b16Bit ? kGainSteps16 : kGainSteps8;
    const int i = g == 100 ? n - 1 : std::min(static_cast<int>(std::floor(g * n / 100.0 + 0.5)), n - 1);
    const bool ok = WriteSensorReg16(k09::kRegGain, k09::GainTableValue(i));
    if (bAutoBL) {
        // The sensor calibrates its black level again at the new gain.
        iBLSettleMs = 0;
        bBLPending = true;
        WriteSensorReg16(k09::kRegBlackLevelMode, k09::kBlackLevelAuto);
    }
    iGain = ok ? g : 1;
    return ok;
}

bool K09Camera::SetWhiteBalance(int, int, bool autoWB) {
    bAutoWB = autoWB;
    return true;
}

bool K09Camera::SetExp(uint64_t us, bool autoExp) {
    bAutoExp = autoExp;
    const uint64_t before = lExpTime;
    const uint64_t t = std::clamp(us, kExpMinUs, kExpMaxUs);
    lExpTime = t;
    const uint32_t rows = ExposureRows(t);
    iExpLines = static_cast<int32_t>(std::min<uint32_t>(rows, INT32_MAX));
    const LogLabel label(className, "SetExp");
    LogPrintID(label, "set exp:0x%x mode:%d timeus:%d\n", rows, bLongExpMode ? 1 : 0, static_cast<int>(t));
    if (rows <= k09::kMaxRowsLong && t <= k09::kLongExposureUs) {
        if (bLongExpMode) return true;  // the capture thread writes the rows when it leaves the mode
        return WriteSensorReg16(k09::kRegExposure, static_cast<uint16_t>(rows));
    }
    if (!bLongExpMode) {
        // The frame under way keeps the rows of the exposure before and its frame length; one
        // begun on the slow clock runs the same rows and lines at 24 MHz.
        const int64_t periodUs = std::max<int64_t>(static_cast<int64_t>(std::min<uint64_t>(before, INT64_MAX / 48)),
                                                   FrameTimeUs());
        iSlowedFramePeriodUs = periodUs * std::max<int32_t>(iCMOSClk, 24) / 24;
        iClockSlowedNs = LineChangeFrame::ClockNs();
        SendClock(24);
        bLongExpMode = true;
        LogPrintID(label, "-----Enter long exp mode\n");
    }
    return true;
}

bool K09Camera::SetCMOSClk(int clockMHz) {
    if (clockMHz != 24 && clockMHz != 48) return false;
    SendClock(clockMHz);
    iCMOSClk = clockMHz;
    // The clock stands for high speed as well as bandwidth: whichever chose it, the control reads
    // it, and a value that differs from it reaches the camera. In long-exposure mode the camera
    // runs it from here on too, for the mode's exposures and after them.
    bHighSpeed = clockMHz == 48;
    SetExp(lExpTime, bAutoExp);
    return true;
}

void K09Camera::SendClock(int clockMHz) {
    SendCMD(clockMHz == 24 ? kReqClock24 : kReqClock48);
    iClockInForce = clockMHz;
}

bool K09Camera::SetHighSpeedMode(bool on) {
    bHighSpeed = on;
    SetCMOSClk(on ? 48 : 24);
    return true;
}

bool K09Camera::SetFPSPerc(int value, bool) {
    iBandwidthPerc = value;
    if (value != 1 && value != 2) return false;
    return SetCMOSClk(value == 1 ? 24 : 48);
}

void K09Camera::SetOutputDepth(bool on) {
    b16Bit = on;
    if (on) {
        // 16-bit samples always travel at the slow clock.
        SendClock(24);
        iCMOSClk = 24;
        bHighSpeed = false;
        SetExp(lExpTime, bAutoExp);
        platform::SleepMs(kSettleMs);
        SendCMD(kReq16Bit);
    } else {
        SendCMD(kReq8Bit);
        SetCMOSClk(iCMOSClk);
    }
}

bool K09Camera::SetResolution(int width, int height, int bin, int imgType) {
    if (!RegionInSensor(*this, width, height, bin, imgType)) return false;
    // Every frame starts with the 32-bit head and the read-out patches 8 bytes.
    if (int64_t{width} * bin * int64_t{height} * bin < 8) return false;
    // The running capture stops until depth and window are both programmed: it reads frames of
    // the size it began with.
    const bool restart = StopCaptureForChange();
    StoreCentredRegion(*this, width, height, bin, imgType);
    if (bCutDark) AdjustDarkBuff();
    if (imgType == 3 || imgType == kImg16Bit) {
        SetOutputDepth(true);
    } else {
        b16Bit = false;
        SendCMD(kReq8Bit);
        SetCMOSClk(iCMOSClk);
        if (restart) platform::SleepMs(kSettleMs);
    }
    ProgramOutsideLongMode(
        *this,
        [this] {
            WriteSensorReg16(k09::kRegRestart, 1);
            WriteSensorReg16(k09::kRegReadMode, k09::kReadModeNormal);
        },
        [this] { Cam_SetResolution(); });
    if (restart) ResumeVideo();
    return true;
}

bool K09Camera::Cam_SetResolution() {
    if (!IsOpen()) return false;
    WriteSensorReg16(k09::kRegRowStart, static_cast<uint16_t>(iStartY + k09::kRowOffset));
    WriteSensorReg16(k09::kRegColumnStart, static_cast<uint16_t>(iStartX + k09::kColumnOffset));
    WriteSensorReg16(k09::kRegRows, static_cast<uint16_t>(iHeight * iBin - 1));
    WriteSensorReg16(k09::kRegColumns, static_cast<uint16_t>(iWidth * iBin - 1));
    return WriteSensorReg16(k09::kRegRestart, 1);
}

CCameraBase::StartPoint K09Camera::AlignStart(int x, int y) const {
    // A region of the whole sensor keeps its start.
    if (iWidth == iMaxWidth && iHeight == iMaxHeight) return {iStartX, iStartY};
    return StoredStart(*this, x, y, bColour);
}

bool K09Camera::SetStartPos(int x, int y) {
    if (iWidth == iMaxWidth && iHeight == iMaxHeight) return true;
    StoreStartPos(*this, x, y, bColour);
    WriteSensorReg16(k09::kRegRowStart, static_cast<uint16_t>(iStartY + k09::kRowOffset));
    WriteSensorReg16(k09::kRegColumnStart, static_cast<uint16_t>(iStartX + k09::kColumnOffset));
    return true;
}

}  // namespace orq::ownframe

CCameraK09MM::CCameraK09MM() = default;
