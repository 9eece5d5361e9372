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
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"

namespace orq::ownframe {

namespace {

constexpr uint8_t kReqClock24 = 0xA3, kReqClock48 = 0xA4, kReq8Bit = 0xAB, kReq16Bit = 0xAC, kReqModeOff = 0xAF;
constexpr uint64_t kExpMinUs = 32, kExpMaxUs = 2000000000;
constexpr int kGainSteps8 = 60, kGainSteps16 = 50;
constexpr uint32_t kSettleMs = 200, kLongModeExitMs = 500;
// The automatic steps beside video: for frames shorter than this, every 200 ms.
constexpr uint64_t kAutoStepBelowUs = 100000;

// Start-up writes of the sensor's analogue settings.
constexpr RegInitEntry kStartUp[] = {{0x29, 0}, {0x3F, 3}, {0x40, 6}, {0x4A, 96}, {0x4E, 12}};

const api::ClassRegistration<CCameraK09MM> kRegK09MM("CCameraK09MM");

// The automatic exposure and gain beside a video capture, on the samples of its frames.
void K09SetGainExpFunc(std::atomic<bool> *running, void *arg) {
    auto &cam = *static_cast<K09Camera *>(arg);
    std::unique_ptr<AutoSamples> samples;
    for (int i = 0; i < 20 && running->load(); ++i) platform::SleepMs(10);
    while (running->load()) {
        if (!cam.bLongExpMode && (cam.bAutoExp || cam.bAutoGain) && cam.lExpTime < kAutoStepBelowUs &&
            cam.TakeAutoSamples(samples))
            cam.AutoExpGain(*samples);
        for (int i = 0; i < 20 && running->load(); ++i) platform::SleepMs(10);
    }
    cam.LogPrintID("SetGainExpFunc", "Thread SetGainExpFunc Exit!");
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

K09Camera::K09Camera() : FirmwareUsb2Camera("CCameraK09MM", false, SampleFormat::Big16) {
    InitModelInfo();
    iCMOSClk = 48;
    bAutoBL = true;
    byEE = 0;
    byOO = 0;
    byEO = 0;
    byOE = 0;
    LoadSetting();
    AutoStepThr.SetFunc(&K09SetGainExpFunc);
}

K09Camera::~K09Camera() {
    WorkingThr.Stop();
    AutoStepThr.Stop();
}

void K09Camera::InitModelInfo() {
    szModelName = "QVX ORQK09MM";
    szShortName = "ORQK09MM";
    iVID = kVendorID;
    iPID = ProductIdOfClass("CCameraK09MM");
    iMaxWidth = k09::kWidth;
    iMaxHeight = k09::kHeight;
    iWidth = k09::kWidth;
    iHeight = k09::kHeight;
    dPixelSize = 5.2;
    iADCBits = 12;
    iBayerPattern = 0;
    byBins[0] = 1;
    byBins[1] = 2;
    byBins[2] = 0;
    bUSB3Camera = false;
    bHasFpga = false;
    for (int flag : {kCapGain, kCapExposure, kCapRAW8, kCapRAW16, kCapHighSpeed, kCapGuidePort}) bCapFlags[flag] = 1;
    bCapFlags[kCapColor] = 0;
    iGain = 50;
    iGainDefault = 50;
    iGainMax = 100;
    iGainMin = 0;
    lExpTime = 33000;
    iExpDefault = 33000;
    iExpMax = static_cast<int32_t>(kExpMaxUs);
    iExpMin = static_cast<int32_t>(kExpMinUs);
    lMaxExp = static_cast<int64_t>(kExpMaxUs);
    iGamma = 50;
    iGammaDefault = 50;
    iGammaMax = 100;
    iGammaMin = 1;
    // Bandwidth 1 and 2 pick the 24 and 48 MHz clocks.
    iBandwidthMin = 1;
    iBandwidthMax = 2;
    iBandwidthCtrlMin = 1;
    iBandwidthCtrlMax = 2;
    iAutoGainMax = 50;
    iAutoExpMaxMs = std::min<int32_t>(iAutoExpMaxMs, static_cast<int32_t>(kExpMaxUs / 1000));
}

bool K09Camera::InitCamera() {
    if (!IsOpen()) return false;
    if (!WorkingThr.IsRunning()) WorkingThr.SetFunc(&K09WorkingFunc);
    if (!TriggerThr.IsRunning()) TriggerThr.SetFunc(&NoTriggerCapture);
    AllocImageBuffers();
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
    SetCMOSClk(iCMOSClk);
    return true;
}

int32_t K09Camera::FrameTimeUs() const {
    const int64_t clock = std::max<int32_t>(iCMOSClk, 1);
    const int64_t us = (int64_t{iWidth} * iBin + k09::kLineExtra) * (int64_t{iHeight} * iBin + k09::kFrameExtraRows) / clock;
    return static_cast<int32_t>(std::clamp<int64_t>(us, 0, INT32_MAX));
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
        SendCMD(kReqClock24);
        bLongExpMode = true;
        LogPrintID(label, "-----Enter long exp mode\n");
    }
    return true;
}

bool K09Camera::SetCMOSClk(int clockMHz) {
    if (clockMHz != 24 && clockMHz != 48) return false;
    SendCMD(clockMHz == 24 ? kReqClock24 : kReqClock48);
    iCMOSClk = clockMHz;
    SetExp(lExpTime, bAutoExp);
    return true;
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
        SendCMD(kReqClock24);
        iCMOSClk = 24;
        SetExp(lExpTime, bAutoExp);
        platform::SleepMs(kSettleMs);
        SendCMD(kReq16Bit);
    } else {
        SendCMD(kReq8Bit);
        SetCMOSClk(iCMOSClk);
    }
}

bool K09Camera::SetResolution(int width, int height, int bin, int imgType) {
    bool offered = false;
    for (int i = 0; i < 16 && byBins[i] > 0; ++i) offered = offered || byBins[i] == bin;
    const int64_t w = int64_t{width} * bin, h = int64_t{height} * bin;
    if (!offered || w <= 0 || h <= 0 || w > iMaxWidth || h > iMaxHeight || imgType < 0 || imgType > kImg16Bit)
        return false;
    // Every frame starts with the 32-bit head and the read-out patches 8 bytes.
    if (w * h < 8) return false;
    // The running capture stops until depth and window are both programmed: it reads frames of
    // the size it began with.
    const bool restart = StopCaptureForChange();
    iHeight = height;
    iWidth = width;
    iImgType = imgType;
    iBin = bin;
    iStartX = static_cast<int32_t>((iMaxWidth - w) / 2);
    iStartY = static_cast<int32_t>((iMaxHeight - h) / 2);
    if (bCutDark) AdjustDarkBuff();
    if (imgType == 3 || imgType == kImg16Bit) {
        SetOutputDepth(true);
    } else {
        b16Bit = false;
        SendCMD(kReq8Bit);
        SetCMOSClk(iCMOSClk);
        if (restart) platform::SleepMs(kSettleMs);
    }
    if (bLongExpMode) {
        bLongExpMode = false;
        SendCMD(kReqModeOff);
        platform::SleepMs(kLongModeExitMs);
        WriteSensorReg16(k09::kRegRestart, 1);
        WriteSensorReg16(k09::kRegReadMode, k09::kReadModeNormal);
        Cam_SetResolution();
        bLongExpMode = true;
    } else {
        Cam_SetResolution();
    }
    if (restart) StartCapture(false);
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

bool K09Camera::SetStartPos(int x, int y) {
    if (iWidth == iMaxWidth && iHeight == iMaxHeight) return true;
    const int32_t columns = iWidth * iBin, rows = iHeight * iBin;
    int32_t sx = std::max(x, 0) & ~1, sy = std::max(y, 0) & ~1;
    if (sy + rows > iMaxHeight) sy = iMaxHeight - rows;
    if (sx + columns > iMaxWidth) sx = iMaxWidth - columns;
    iStartX = sx;
    iStartY = sy;
    if (bCutDark) AdjustDarkBuff();
    WriteSensorReg16(k09::kRegRowStart, static_cast<uint16_t>(sy + k09::kRowOffset));
    WriteSensorReg16(k09::kRegColumnStart, static_cast<uint16_t>(sx + k09::kColumnOffset));
    return true;
}

}  // namespace orq::ownframe

CCameraK09MM::CCameraK09MM() = default;
