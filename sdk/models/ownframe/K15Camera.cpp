// The ORQK15 camera: model, register control and frame post-processing.
#include "sdk/models/ownframe/K15Camera.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "platform/Platform.h"
#include "platform/usb/UsbDevice.h"
#include "sdk/api/Factory.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"
#include "sdk/models/ownframe/OwnFx3Frames.h"

namespace orq::ownframe {

namespace {

using k15::kBaseLine;
using k15::kLine16;
using k15::kLongLine;

constexpr int32_t kGainMax = 600, kDigitalFromGain = 350;
constexpr uint64_t kExpMinUs = 32, kExpMaxUs = 10000000;
// From this exposure on the clock and the frame rate figures are left as they are.
constexpr uint64_t kSlowFromUs = 100000;
constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100, kBandwidthAutoUsb2 = 80, kBandwidthAutoUsb3 = 100;
// A bandwidth share from this value on is raised by kBandwidthLift, to at most 100.
constexpr int32_t kBandwidthLiftFrom = 80, kBandwidthLift = 20;
constexpr int32_t kOverclockMax = 30;
constexpr int32_t kClockNormal = 40, kClockHighSpeed = 80;
constexpr int32_t kUsb2RateMBs = 43;
constexpr float kElecPerADU = 2.19f;
constexpr uint32_t kShutterMargin = 4;

constexpr uint8_t kBins[] = {2};

const ModelSetup kSetup{
    .className = K15Camera::kClassName, .modelName = "QVX ORQK15MM Mini", .shortName = "ORQK15MM-Mini",
    .bColour = false,
    .iMaxWidth = k15::kWidth, .iMaxHeight = k15::kHeight, .dPixelSize = 4.0, .iADCBits = 12, .iBayerPattern = GRBG,
    .bUSB3 = false, .bins = kBins, .caps = kCommonCaps | CapMask({kCapGuidePort}),
    .iGainMax = kGainMax, .iGainDefault = 100, .iOffsetMax = 1500, .iOffsetDefault = 100,
    .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
    .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
    .fElecPerADU = kElecPerADU,
    .iLowGain = 0, .iOffsetLowGain = 10,
    .iUnityGain = 68,  // GainFactorToGain(2.19)
    .iOffsetUnityGain = 21, .iHighGain = 350, .iOffsetHighGain = 100,
    .iAutoGainMax = 300, .iHeaterType = 1,
    .filledIn = {&k15::kStartUpFilledIn},
};

// Analogue gain ranges: the linear factor from..below maps onto fine codes 0x40.. under one
// coarse code.
struct GainRange {
    double from, below;
    uint8_t coarse;
    double step;
};
constexpr GainRange kAnalogue[] = {
    {1.0, 2.0, 0x03, 0.015625},   {2.0, 3.4, 0x07, 0.03111111111111111}, {3.4, 6.8, 0x23, 0.053125},
    {6.8, 13.6, 0x27, 0.10625},   {13.6, 27.2, 0x2F, 0.2125},            {27.2, 54.4, 0x3F, 0.425},
};
constexpr GainRange kDigital[] = {
    {1.0, 2.0, 0, 0.03125}, {2.0, 4.0, 1, 0.0625}, {4.0, 8.0, 3, 0.125}, {8.0, 16.0, 7, 0.25}, {16.0, 32.0, 15, 0.5},
};
constexpr uint8_t kTopCoarse = 0x3F, kTopFine = 0x7F, kFineBase = 0x40, kDigitalFineBase = 0x80;

struct OffsetBand {
    int32_t upToGain, offset;
};
constexpr OffsetBand kOffsetBands[] = {{350, 200}, {400, 400}, {450, 600}, {500, 900}, {550, 1200}, {600, 1500}};

const GainRange *RangeOf(std::span<const GainRange> ranges, double r) {
    for (const GainRange &g : ranges)
        if (r >= g.from && r < g.below) return &g;
    return nullptr;
}

void WritePair(CCameraBase &cam, uint16_t highReg, uint32_t value) {
    cam.WriteSensorReg(static_cast<uint16_t>(highReg + 1), static_cast<uint8_t>(value & 0xFF));
    cam.WriteSensorReg(highReg, static_cast<uint8_t>((value >> 8) & 0xFF));
}

// The frame length the start-up table leaves in the sensor.
uint32_t StartUpFrameLines() {
    uint32_t high = 0, low = 0;
    for (const RegInitEntry &e : k15::StartUpTable()) {
        if (e.reg == k15::kRegFrameLength) high = e.value & 0xFFu;
        if (e.reg == k15::kRegFrameLength + 1) low = e.value & 0xFFu;
    }
    return high << 8 | low;
}

const api::ClassRegistration<CCameraK15MM_Mini> kRegK15("CCameraK15MM_Mini");
const bool kClassRegistered = (api::RegisterInterfaceClass(K15Camera::kClassName, kMonoMiniInterfaceClass), true);

}  // namespace

namespace k15 {

GainCodes GainCodesOf(int gain) {
    gain = std::clamp(gain, 0, kGainMax);
    if (gain < kDigitalFromGain) {
        const double r = std::pow(10.0, gain / 200.0);
        const GainRange *g = RangeOf(kAnalogue, r);
        // Gains 348 and 349 lie past the last analogue range and below the digital stage: they
        // keep the top of the analogue range.
        if (!g) return {kTopCoarse, kTopFine, 0, kDigitalFineBase};
        const int fine = static_cast<int>((r - g->from) / g->step) + kFineBase;
        return {g->coarse, static_cast<uint8_t>(std::min(fine, int{kTopFine})), 0, kDigitalFineBase};
    }
    const double r = std::pow(10.0, (gain / 10.0 - 35.0) / 20.0);
    const GainRange *g = RangeOf(kDigital, r);
    if (!g) g = &kDigital[std::size(kDigital) - 1];
    const int fine = 4 * static_cast<int>((r - g->from) / g->step) + kDigitalFineBase;
    return {kTopCoarse, kTopFine, g->coarse, static_cast<uint8_t>(fine & 0xFF)};
}

int OffsetOfGain(int gain) {
    for (const OffsetBand &b : kOffsetBands)
        if (gain <= b.upToGain) return b.offset;
    return kOffsetBands[std::size(kOffsetBands) - 1].offset;
}

}  // namespace k15

K15Camera::K15Camera() {
    if (CreateDevice(usb::InterfaceClassAt(kMonoMiniInterfaceClass))) OpenDeviceIndex(0);
    LogPrintID(LogLabel(kClassName, kClassName), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    iTempSource = 4;
    iCMOSClk = kClockNormal;
    iBandwidthPerc = kBandwidthAutoUsb2;
    bAutoBandwidth = true;
    iBandwidthPercUSB3 = kBandwidthAutoUsb3;
    iOverclock = 0;
    iPkg = kBaseLine;
    LoadSetting();
}

K15Camera::~K15Camera() { WorkingThr.Stop(); }

void K15Camera::InitModelInfo() {
    ApplyModelSetup(*this, kSetup);
    bHasFpga = false;  // the sensor holds the window and timing
}

uint64_t K15Camera::WireFrameBytes() const {
    const uint64_t bin = bHardwareBin ? 1u : static_cast<uint64_t>(std::max<int32_t>(iBin, 1));
    return static_cast<uint64_t>(std::max<int32_t>(iWidth, 0)) * bin *
           static_cast<uint64_t>(std::max<int32_t>(iHeight, 0)) * bin * (b16Bit ? 2u : 1u);
}

bool K15Camera::InitCamera() {
    if (!IsOpen()) return false;
    uint8_t version = 0;
    GetFirmwareVer(version);
    InstallCaptureThreads(*this, &K15WorkingFunc);
    SetHPCStates();
    SendCMD(kReqStreamOff);
    WriteSensorTable(*this, k15::StartUpTable());
    frameLines_ = StartUpFrameLines();
    // The start-up leaves the sensor out of long-exposure mode: the flag follows, so that a long
    // exposure enters the mode afresh (and starts its end point anew).
    LeaveLongExpModeAtStart(*this, {});
    GetSensorTempInside();
    WriteStoredSettings(*this, kSlowFromUs, kBandwidthAutoUsb3, kBandwidthAutoUsb2);
    return true;
}

bool K15Camera::SetResolution(int width, int height, int bin, int imgType) {
    if (!RegionInSensor(*this, width, height, bin, imgType)) return false;
    const int64_t w = int64_t{width} * bin, h = int64_t{height} * bin;
    LogPrintID(LogLabel(kClassName, "SetResolution"), "SetResolution w:%d, h:%d, b:%d, t:%d\n", width, height, bin,
               imgType);
    if (h % 2 != 0 || w % 8 != 0) return false;
    // A new frame size needs a new capture thread: the running one keeps the size it began with.
    const bool restart = StopCaptureForChange();
    CentreWindowAndDepth(*this, width, height, bin, imgType);
    ResetEndPoint();
    SetXferLength(static_cast<uint32_t>(WireFrameBytes()));
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    WritePair(*this, k15::kRegOutHeight, static_cast<uint32_t>(h));
    WritePair(*this, k15::kRegOutWidth, static_cast<uint32_t>(w));
    if (restart) ResumeVideo();
    return true;
}

CCameraBase::StartPoint K15Camera::AlignStart(int x, int y) const { return StoredStart(*this, x, y, false); }

bool K15Camera::SetStartPos(int x, int y) {
    const LogLabel label(kClassName, "SetStartPos");
    LogPrintID(label, "SetStartPos x:%d, y:%d, w:%d, h:%d\n", x, y, iWidth.load(), iHeight.load());
    StoreStartPos(*this, x, y, false);
    const int32_t w = iWidth * iBin, h = iHeight * iBin;
    if (bHPC) AdjustHPCTable();
    const bool capturing = IsCapturing();
    if (capturing) WriteSensorReg(k15::kRegStream, 0);

    const int32_t cs = (k15::kArrayWidth - w) / 2, ce = k15::kArrayWidth + 7 - cs;
    const int32_t rs = (k15::kArrayHeight - h) / 2, re = k15::kArrayHeight + 7 - rs;
    const int32_t v = re - rs + 25;
    const float lineUs = static_cast<float>(iPkg.load()) * static_cast<float>(k15::kLineUnitUs);
    const int64_t e = TruncSat<int64_t>(static_cast<float>(lExpTime.load()) / lineUs);
    LogPrintID(label,
               "SetResolution, vmax: %d, expVMAX: %d,active_column_start: %d, active_column_end: %d, "
               "active_raw_start: %d, active_raw_end: %d\n",
               v, static_cast<int>(std::min<int64_t>(e, INT32_MAX)), cs, ce, rs, re);
    const int32_t sx = iStartX, sy = iStartY;
    WritePair(*this, k15::kRegStartX, static_cast<uint32_t>(sx + k15::kWindowMargin));
    WritePair(*this, k15::kRegStartY, static_cast<uint32_t>(sy + k15::kWindowMargin));
    WritePair(*this, k15::kRegEndX, static_cast<uint32_t>(ce + sx - cs + k15::kWindowMargin));
    WritePair(*this, k15::kRegEndY, static_cast<uint32_t>(re + sy - rs + k15::kWindowMargin));
    // The frame-length pair holds 16 bits: a longer count is held at its top.
    WriteFrameLength(static_cast<uint32_t>(std::clamp<int64_t>(std::max<int64_t>(v, e), 0, 0xFFFF)));
    if (capturing) WriteSensorReg(k15::kRegStream, 1);
    return true;
}

bool K15Camera::SetGain(int gain, bool autoGain) {
    gain = std::clamp(gain, 0, kGainMax);
    bAutoGain = autoGain;
    iGain = gain;
    const k15::GainCodes c = k15::GainCodesOf(gain);
    WriteSensorReg(k15::kRegCoarse, c.coarse);
    WriteSensorReg(k15::kRegFine, c.fine);
    WriteSensorReg(k15::kRegDigitalCoarse, c.digitalCoarse);
    WriteSensorReg(k15::kRegDigitalFine, c.digitalFine);
    SetBrightness(k15::OffsetOfGain(gain));
    return true;
}

bool K15Camera::SetBrightness(int offset) {
    iOffset = offset;
    WriteSensorReg(k15::kRegOffset + 1, static_cast<uint8_t>(offset & 0xFF));
    WriteSensorReg(k15::kRegOffset, static_cast<uint8_t>((offset >> 8) & 0xFF));
    LogPrintID(LogLabel(kClassName, "SetBrightness"), "K15 Setbrit %d\n", offset);
    return true;
}

bool K15Camera::SetExp(uint64_t requested, bool autoExp) {
    const LogLabel label(kClassName, "SetExp");
    // The exposure, the mode bits and the mode flag change together under the device lock: the
    // capture thread tests the flag and takes the exposure under it on a long-exposure pass.
    std::unique_lock<orq::platform::RecursiveLock> modeLock(DeviceLock());
    bAutoExp = autoExp;
    const uint64_t exp = std::clamp(requested, kExpMinUs, kExpMaxUs);
    lExpTime = exp;
    LogPrintID(label, "SetExp %lld\n", static_cast<long long>(requested));

    const bool shortExp = exp < k15::kLongExposureUs;
    uint32_t h = shortExp ? kBaseLine : kLongLine;
    if (b16Bit && shortExp) h *= 2;
    WriteSensorReg(k15::kRegLineLength + 1, static_cast<uint8_t>(h & 0xFF));
    WriteSensorReg(k15::kRegLineLength, static_cast<uint8_t>(h >> 8));
    iPkg = static_cast<uint16_t>(2 * h);

    const ExposureLines e = CountExposure(exp, k15::kMinFrameLines);
    iFrameTime = e.frameTime;
    CalcMaxFPS();
    LogVmax(*this, label, e.frameLines, static_cast<int64_t>(e.shutter), e.lineUs, e.frameTime, bLongExpMode, exp);
    if (exp > k15::kLongExposureUs) {
        if (!bLongExpMode) {
            bLongExpMode = true;
            LogPrintID(label, "-----Enter long exp mode\n");
            WriteExposureLines(e);
            ResetEndPoint();
        } else {
            LogPrintID(label, "-----Normal long exp mode\n");
            WriteExposureLines(e);
        }
    } else if (bLongExpMode) {
        LogPrintID(label, "-----Exit long exp mode\n");
        WriteSensorReg(k15::kRegStream, 0);
        bLongExpMode = false;
        WriteExposureLines(e);
        WriteSensorReg(k15::kRegStream, 1);
    } else {
        LogPrintID(label, "-----Already normal exp mode\n");
        WriteExposureLines(e);
    }
    modeLock.unlock();
    return true;
}

K15Camera::ExposureLines K15Camera::CountExposure(uint64_t exp, uint32_t leastFrameLines) const {
    ExposureLines e{};
    e.lineUs = static_cast<float>(static_cast<double>(iPkg.load()) * k15::kLineUnitUs);
    e.frameTime = TruncSat<int32_t>(static_cast<float>(int64_t{iBin} * iHeight) * e.lineUs);
    const uint64_t n = TruncSat<uint64_t>(static_cast<double>(exp) / e.lineUs);
    e.frameLines = std::max<uint32_t>(static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFF)), std::min<uint32_t>(leastFrameLines, 0xFFFF));
    // The sensor exposes the shutter value and 4 lines more. An exposure shorter than the frame
    // takes its own lines, whether the frame is the region's or the least frame length; a very
    // short one the least exposure of 4 lines.
    e.shutter = e.frameLines - kShutterMargin;
    if (n < e.frameLines) e.shutter = static_cast<double>(exp) > 4.0 * e.lineUs ? n - kShutterMargin : 0;
    return e;
}

void K15Camera::WriteFrameLength(uint32_t lines) {
    frameLines_ = lines;
    WritePair(*this, k15::kRegFrameLength, lines);
}

void K15Camera::WriteExposureLines(const ExposureLines &e) {
    const uint32_t x = static_cast<uint32_t>(std::min<uint64_t>(16 * e.shutter, 0xFFFFFF));
    WriteFrameLength(e.frameLines);
    WriteSensorReg(k15::kRegExposure + 2, static_cast<uint8_t>(x & 0xFF));
    WriteSensorReg(k15::kRegExposure + 1, static_cast<uint8_t>((x >> 8) & 0xFF));
    WriteSensorReg(k15::kRegExposure, static_cast<uint8_t>((x >> 16) & 0xFF));
}

bool K15Camera::SetOverclock(int percent) {
    if (lExpTime >= kSlowFromUs) return false;
    percent = std::clamp(percent, 0, kOverclockMax);
    const int32_t base = bHighSpeed ? kClockHighSpeed : kClockNormal;
    // base x (1 + p / 100) for whole percentages, without a rounding step below the whole clock.
    SetCMOSClk(base * (100 + percent) / 100);
    CalcMaxFPS();
    iOverclock = percent;
    return true;
}

bool K15Camera::SetCMOSClk(int clockMHz) {
    if (!IsOpen()) return false;
    LogPrintID(LogLabel(kClassName, "SetCMOSClk"), "set clk %d M!\n", clockMHz);
    // The sensor takes two exposure times to settle on a new clock.
    platform::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(lExpTime / 500, UINT32_MAX)));
    platform::SleepMs(10);
    iCMOSClk = clockMHz;
    return true;
}

bool K15Camera::SetFPSPerc(int percent, bool autoBandwidth) {
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    int32_t bw = p;
    if (autoBandwidth && !bAutoBandwidth) bw = bUSB3Host ? kBandwidthAutoUsb3 : kBandwidthAutoUsb2;
    if (bw >= kBandwidthLiftFrom) bw = std::min(bw + kBandwidthLift, kBandwidthMax);
    iBandwidthPerc = bw;
    CalcMaxFPS();
    bAutoBandwidth = autoBandwidth;

    const int32_t clock = iCMOSClk, bin = std::max<int32_t>(iBin, 1);
    const double H = static_cast<double>(iHeight) * bin, W = static_cast<double>(iWidth);
    const double rate = std::max<int32_t>(iUsbRateMBs, 1), share = std::max<int32_t>(bw, 1);
    const double lines = (b16Bit ? 2.0 : 1.0) * clock * H * bin * W * 100.0 / rate / share;
    int64_t h = H > 0 ? TruncSat<int64_t>(lines / H * 0.5) : 0;
    h = std::clamp<int64_t>(h, kBaseLine, kLongLine);
    if (b16Bit && lExpTime < k15::kLongExposureUs) h = std::max<int64_t>(h, kLine16);
    // From 1 s on SetExp counted the frame and shutter in long lines, and the long line is the
    // slowest the bandwidth asks for: a shorter one would cut the exposure the sensor takes.
    if (lExpTime >= k15::kLongExposureUs) h = kLongLine;
    iPkg = static_cast<uint16_t>(2 * h);
    WriteSensorReg(k15::kRegLineLength + 1, static_cast<uint8_t>(h & 0xFF));
    WriteSensorReg(k15::kRegLineLength, static_cast<uint8_t>(h >> 8));

    const float pkg = static_cast<float>(iPkg.load());
    const float fps = static_cast<float>(clock) * 1000.0f * 1000.0f / (pkg * static_cast<float>(H));
    const float size = (b16Bit ? 2.0f : 1.0f) * static_cast<float>(H) * static_cast<float>(bin) *
                       static_cast<float>(W) * fps / 1000.0f / 1000.0f;
    LogPrintID(LogLabel(kClassName, "SetFPSPerc"), "clk:%d fps:%2.2f size:%2.2f  value:%d pkg:%x\n", clock,
               static_cast<double>(fps), static_cast<double>(size), p, static_cast<unsigned>(h));

    // Below 1 s the shutter was counted in the line SetExp set: it is counted again in this one,
    // so the exposure stays what was set. The frame length stays as it was set (by SetExp, or by
    // SetStartPos for a region: its rows and 32, or the exposure's lines), raised only where the
    // exposure takes more lines of the new line than that.
    const uint64_t exp = lExpTime;
    if (exp < k15::kLongExposureUs) {
        const ExposureLines e = CountExposure(exp, frameLines_);
        iFrameTime = e.frameTime;
        WriteExposureLines(e);
    }
    const uint64_t lines64 = static_cast<uint64_t>(std::max(clock, 0)) * exp / std::max<uint16_t>(iPkg, 1);
    iExpLines = static_cast<int32_t>(std::clamp<uint64_t>(lines64, 1, 0xFFFF));
    return true;
}

void K15Camera::CalcMaxFPS() {
    if (lExpTime >= kSlowFromUs) return;
    const int64_t rows = int64_t{iHeight} * std::max<int32_t>(iBin, 1);
    if (rows <= 0) return;
    const int64_t fps = int64_t{iCMOSClk} * 1000000 / (rows * kBaseLine * 2);
    fMaxFPS = static_cast<float>(fps);
    if (bUSB3Host)
        iUsbRateMBs = static_cast<int32_t>(int64_t{iMaxWidth} * iMaxHeight * fps * (b16Bit ? 2 : 1) / 1000 / 1000);
    else
        iUsbRateMBs = kUsb2RateMBs;
    const float data = static_cast<float>(int64_t{iWidth} * iHeight * iBin * iBin * fps) / 1000.0f / 1000.0f;
    fDataRate = data;
    LogPrintID(LogLabel(kClassName, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:0x%x\n",
               iCMOSClk.load(), static_cast<double>(data), static_cast<double>(fps),
               static_cast<unsigned>(iPkg.load()));
}

bool K15Camera::SetHighSpeedMode(bool on) {
    bHighSpeed = on;
    if (lExpTime < kSlowFromUs) {
        SetOverclock(iOverclock);
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    }
    return true;
}

float K15Camera::GetSensorTempInside() {
    if (!bTempRead) {
        LogPrintID(LogLabel(kClassName, "GetSensorTempInside"), "GetTemp Old: %f\n",
                   static_cast<double>(fTemperature.load()));
        return fTemperature;
    }
    return GetDigitalTemp();
}

bool K15Camera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, false, CameraBinRule::None);
}

void K15Camera::PatchFrame(uint8_t *frame, int64_t bytes, int64_t) {
    if (!ReadFormat().is16) return;
    // 12-bit samples: bits 11..4 in the first byte, bits 3..0 in the low nibble of the second.
    // At low gain the lowest bit of samples above the darkest levels is dithered.
    std::minstd_rand rng(platform::GetTickCount32() ^ (ditherSeed_.fetch_add(1) * 2654435761u));
    const bool dither = iGain < 100;
    for (int64_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t v = static_cast<uint32_t>(frame[i]) << 4 | (frame[i + 1] & 0x0Fu);
        if (dither && v > 31 && (rng() & 1u)) v ^= 1u;
        v <<= 4;
        frame[i] = static_cast<uint8_t>(v & 0xFF);
        frame[i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

}  // namespace orq::ownframe
