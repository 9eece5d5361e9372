// What the firmware-era USB 2 designs share (opening, frame read) and the ORQK07 USB 2 classes.
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/AutoSamples.h"
#include "sdk/core/CirBuf.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

namespace {

// Frames of at least this exposure are handed out without waiting for the next frame's head.
constexpr uint64_t kNextHeadCheckBelowUs = 100000;

const Usb2Opening &OpeningFor(const char *className) {
    static const Usb2Opening kNone{};
    const Usb2Opening *o = Usb2OpeningOf(className);
    return o ? *o : kNone;
}

}  // namespace

// ==== The shared part ============================================================================

FirmwareUsb2Camera::FirmwareUsb2Camera(const char *cls, bool colour, SampleFormat format, ThreadCtrl::Body autoStep)
    : CCameraBase(), className(cls), bColour(colour), sampleFormat(format), opening(OpeningFor(cls)) {
    CreateUsb2Device(*this, opening);
    LogPrintID(LogLabel(className, className), "CCAMERA::CCAMERA()\n");
    if (autoStep) AutoStepThr.SetFunc(autoStep);
}

void FirmwareUsb2Camera::StopThreads() {
    WorkingThr.Stop();
    AutoStepThr.Stop();
}

void RunAutoSteps(std::atomic<bool> *running, CCameraBase &cam,
                  const std::function<void(std::unique_ptr<AutoSamples> &)> &step,
                  const std::function<bool()> &pending) {
    std::unique_ptr<AutoSamples> samples;
    const auto pause = [&] {
        for (int i = 0; i < 20 && running->load() && !(pending && pending()); ++i) platform::SleepMs(10);
    };
    pause();
    while (running->load()) {
        step(samples);
        pause();
    }
    cam.LogPrintID("SetGainExpFunc", "Thread SetGainExpFunc Exit!");
}

bool FirmwareUsb2Camera::OpenCamera(int instance) {
    if (IsOpen()) return true;
    iInstance = instance;
    const char *name = szModelName;
    const bool open = OpenUsb2Camera(*this, opening, instance, name);
    szModelName = name;
    return open;
}

uint64_t FirmwareUsb2Camera::WireFrameBytes() const { return k07::WireFrameBytes(*this); }

bool FirmwareUsb2Camera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, bColour, CameraBinRule::None);
}

bool FirmwareUsb2Camera::AcceptReadFrame(const uint8_t *frame, int64_t bytes, int waitMs) {
    const LogLabel label(className, "GetImage");
    const uint32_t head = bytes >= 4 ? static_cast<uint32_t>(frame[0]) | static_cast<uint32_t>(frame[1]) << 8 |
                                           static_cast<uint32_t>(frame[2]) << 16 | static_cast<uint32_t>(frame[3]) << 24
                                     : 0;
    if (head != kUsb2FrameHead) {
        LogPrintID(label, "*buf head error*\n");
        return false;
    }
    const int32_t nextWait = NextFrameWaitMs(waitMs);
    if (nextWait < 0) return true;
    // A read of ReadFrame's has waited for the next frame before it took this one, holding no
    // lock (AwaitsNextFrame): the next one is in the ring now, or will not come in time.
    const int32_t wait = frameRead.next ? 0 : nextWait;
    if (pCirBuf && pCirBuf->IsBuffHeadCorrect(kUsb2FrameHead, wait, frameRead.reader)) return true;
    LogPrintID(label, "*next buf head error*\n");
    return false;
}

int32_t FirmwareUsb2Camera::NextFrameWaitMs(int32_t waitMs) const {
    // At short exposures a frame is trusted only once the next one begins with the head too: a
    // frame that lost bytes on the way shifts the next frame's head.
    if (bSnap || lExpTime >= kNextHeadCheckBelowUs) return -1;
    // With no video running no next frame comes (ORQK03 keeps the frames of a video that ended in
    // the ring): a frame is judged by the one behind it in the ring, the last one refused at once,
    // so a read answers within its own wait.
    if (!Capture().Runs(orq::CaptureState::Kind::Video)) return 0;
    return static_cast<int32_t>(std::clamp<int64_t>(2 * int64_t{std::max(waitMs, 0)} + 500, 0, INT32_MAX));
}

void FirmwareUsb2Camera::PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) {
    // The head and the four bytes after it take the bytes of the same colour further down.
    PatchBytes(frame, bytes, 0, (bColour ? 2 : 1) * rowBytes, 8);
    if (!ReadFormat().is16) return;
    for (int64_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t v;
        if (sampleFormat == SampleFormat::Packed12)
            v = static_cast<uint16_t>(((frame[i] << 4) | (frame[i + 1] & 0x0F)) << 4);
        else
            v = static_cast<uint16_t>(frame[i] << 8 | frame[i + 1]);
        frame[i] = static_cast<uint8_t>(v & 0xFF);
        frame[i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// ==== ORQK07 on USB 2 ==============================================================================

namespace {

constexpr uint64_t kK07ExpMinUs = 64, kK07ExpMaxUs = 2000000000;
// From here on the sensor runs its slow 24 MHz clock.
constexpr uint64_t kSlowFromUs = 100000;
constexpr uint64_t kLongExposureUs = 4000000;
constexpr uint32_t kMaxRows = 0xFFFF;
constexpr uint16_t kLongExposureRows = 0x2FFF;
constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100, kBandwidthAuto = 80;
constexpr uint32_t kMinLineLength = 1390, kMaxLineLength = 0x2FFF;
// Clocks of blanking in a frame and the bytes per µs the controller moves at full bandwidth.
constexpr uint32_t kFrameBlankClocks = 358, kBytesPerUs = 42;
constexpr int32_t kDefaultClock = 50, kInitClock = 48, kDefaultLineLength = 1650;
constexpr float kElecPerADU = 3.712f;

// Divider rows: the requested clock and the registers 0x302C, 0x302A, 0x302E (high speed /
// normal) and 0x3030. Without high speed the sensor runs at half the requested clock.
struct ClockRow {
    int32_t clock;
    uint16_t p1, p2, nHighSpeed, nNormal, mult;
};
constexpr ClockRow kClockTable[] = {
    {6, 16, 4, 2, 4, 16},  {25, 2, 8, 3, 6, 25},  {27, 2, 10, 2, 4, 23}, {31, 2, 8, 6, 12, 63},
    {33, 2, 8, 6, 12, 66}, {40, 2, 8, 3, 6, 40},  {50, 1, 8, 3, 6, 25},  {55, 1, 10, 2, 4, 23},
    {62, 1, 8, 6, 12, 63}, {66, 1, 8, 6, 12, 66}, {80, 1, 8, 6, 12, 80},
};

// The USB 2 boards then set the 50 MHz dividers and turn the temperature sensor on.
constexpr RegInitEntry kK07StartUpTail[] = {{0x302C, 1},       {0x302A, 8},       {0x302E, 3},       {0x3030, 25},
                                            {0x30B0, 0x1300}, {0x3064, 0x1802}, {0x31E0, 0x0003}, {0x30B4, 0x0011},
                                            {0x3100, 0x0000}};

constexpr K07Usb2Model kK07Models[] = {
    {.className = "CCameraK07MC", .modelName = "QVX ORQK07MC", .shortName = "ORQK07MC", .bColour = true},
    {.className = "CCameraK07MM", .modelName = "QVX ORQK07MM", .shortName = "ORQK07MM", .bColour = false},
};

consteval const K07Usb2Model &K07RowOf(std::string_view className) {
    for (const K07Usb2Model &m : kK07Models)
        if (className == m.className) return m;
    throw "no such ORQK07 USB 2 class";
}

const api::ClassRegistration<CCameraK07MC> kRegK07MC("CCameraK07MC");
const api::ClassRegistration<CCameraK07MM> kRegK07MM("CCameraK07MM");

}  // namespace

K07Usb2Camera::K07Usb2Camera(const K07Usb2Model &row)
    : FirmwareUsb2Camera(row.className, row.bColour, SampleFormat::Packed12), model(row) {
    InitModelInfo();
    iTempSource = 4;
    iCMOSClk = kDefaultClock;
    iBandwidthPerc = kBandwidthAuto;
    bAutoBandwidth = true;
    iPkg = kDefaultLineLength;
    LoadSetting();
    // The device is not open yet: this only stores the loaded balance.
    SetWhiteBalance(iWB_R, iWB_B, bAutoWB);
}

K07Usb2Camera::~K07Usb2Camera() { StopThreads(); }

k07::Board K07Usb2Camera::Board() const {
    return {.className = className, .parkedRows = kLongExposureRows, .slowRequest = kReqClock24, .normalRequest = kReqClock48};
}

void K07Usb2Camera::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2};
    ApplyModelSetup(*this, {.className = model.className, .modelName = model.modelName, .shortName = model.shortName,
                            .bColour = model.bColour,
                            .iMaxWidth = k07::kWidth, .iMaxHeight = k07::kHeight, .dPixelSize = 3.75,
                            .iADCBits = 12, .iBayerPattern = model.bColour ? GRBG : 0, .bUSB3 = false, .bins = kBins,
                            .caps = kCommonCaps | CapMask({kCapHighSpeed, kCapGuidePort}),
                            .iGainMax = k07::kGainMax, .iGainDefault = 50, .iOffsetMax = 20, .iOffsetDefault = 0,
                            .iWBR = 52, .iWBB = 95,
                            .expMinUs = static_cast<int64_t>(kK07ExpMinUs),
                            .expMaxUs = static_cast<int64_t>(kK07ExpMaxUs),
                            .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
                            .fElecPerADU = kElecPerADU, .iLowGain = 0, .iOffsetLowGain = 2,
                            .iUnityGain = k07::GainFactorToGain(kElecPerADU, model.modelName),
                            .iOffsetUnityGain = 5, .iHighGain = 48, .iOffsetHighGain = 9,
                            .iAutoGainMax = 50, .iHeaterType = iHeaterType,
                            .filledIn = {&k07::kSequencerFilledIn}});
    SetUsb2Defaults(*this);
    if (model.bColour) iWBMax = 100;
}

bool K07Usb2Camera::InitCamera() {
    if (!IsOpen()) return false;
    InstallCaptureThreads(*this, &K07WorkingFunc);
    SendCMD(kReqClock48);
    iCMOSClk = kInitClock;
    SendCMD(kReq8Bit);
    SendCMD(kReqStreamOff);
    WriteSensorTable16(*this, k07::StartUpCommon());
    WriteSensorTable16(*this, kK07StartUpTail);
    // The start-up table left the sensor out of long-exposure mode: SetExp below parks it again
    // (and takes its slow clock) for a long exposure.
    bLongExpMode = false;
    GetSensorTempInside();
    SetGamma(iGamma);
    SetWhiteBalance(iWB_R, iWB_B, bAutoWB);
    SetBrightness(iOffset);
    if (bAutoBandwidth) iBandwidthPerc = kBandwidthAuto;
    RecoverSpeed();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetGain(iGain, bAutoGain);
    SetExp(lExpTime, bAutoExp);
    return true;
}

void K07Usb2Camera::RecoverSpeed() {
    // In long-exposure mode the sensor stays parked at the slow clock whatever exposure is stored:
    // the capture thread times the exposure there, and recovers the speed as it leaves the mode.
    if (lExpTime >= kSlowFromUs || bLongExpMode) return;
    const int32_t a = iBin * iWidth;
    const bool wide = b16Bit;
    const int32_t s = wide ? 2 : 1;
    int32_t c;
    if (a > 1024)
        c = 50 / s;
    else if (a > 960)
        c = 62 / s;
    else if (a > 800)
        c = 66 / s;
    else if (a > 480)
        c = 80 / s;
    else if (a > 320)
        c = wide ? 50 : 80;
    else
        c = 80;
    SetCMOSClk(c);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTime, bAutoExp);
}

bool K07Usb2Camera::SetCMOSClk(int c) {
    if (IsOpen()) ++clockChanges;
    // The dividers of the clock table; without high speed the sensor runs at half the clock asked.
    return k07::ChangeClock(*this, Board(), c, [this](int clock) {
        const ClockRow *row = nullptr;
        for (const ClockRow &r : kClockTable)
            if (r.clock == clock) row = &r;
        if (row) {
            WriteSensorReg16(k07::kRegDivP1, row->p1);
            WriteSensorReg16(k07::kRegDivP2, row->p2);
            WriteSensorReg16(k07::kRegDivN, bHighSpeed ? row->nHighSpeed : row->nNormal);
            WriteSensorReg16(k07::kRegMult, row->mult);
        } else {
            LogPrintID(LogLabel(className, "SetCMOSClk"), "set clk %d error!\n", clock);
        }
        return bHighSpeed ? clock : clock / 2;
    });
}

bool K07Usb2Camera::SetExp(uint64_t us, bool autoExp) {
    return k07::SetExposure(*this, Board(), us, autoExp, [this] { RecoverSpeed(); });
}

bool K07Usb2Camera::SetFPSPerc(int percent, bool autoBandwidth) {
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    iBandwidthPerc = autoBandwidth && !bAutoBandwidth ? kBandwidthAuto : p;
    bAutoBandwidth = autoBandwidth;
    const uint32_t rows = static_cast<uint32_t>(iHeight * iBin + k07::kFrameExtraRows);
    const int32_t clock = iCMOSClk;
    const uint32_t bytesClocks = static_cast<uint32_t>((b16Bit ? 2 : 1) * iWidth * clock * iHeight * iBin * iBin);
    uint32_t pkg = (bytesClocks / kBytesPerUs + kFrameBlankClocks) / std::max<uint32_t>(rows, 1);
    pkg = std::max(pkg, kMinLineLength);
    pkg = pkg * 100 / static_cast<uint32_t>(std::max<int32_t>(iBandwidthPerc, 1));
    pkg = std::min(pkg, kMaxLineLength);
    if (lExpTime > kSlowFromUs) return false;
    iPkg = static_cast<uint16_t>(pkg);
    WriteSensorReg16(k07::kRegLineLength, static_cast<uint16_t>(pkg));
    const float fps = static_cast<float>(clock) * 1000.0f * 1000.0f /
                      static_cast<float>(static_cast<int64_t>(rows) * pkg - kFrameBlankClocks);
    const float size = static_cast<float>((b16Bit ? 2 : 1) * iWidth * iHeight * iBin * iBin) * fps / 1000.0f / 1000.0f;
    const uint64_t clocks = static_cast<uint64_t>(std::max(clock, 0)) * lExpTime;
    const uint32_t expRows =
        static_cast<uint32_t>(std::clamp<uint64_t>((clocks > 26 ? clocks - 26 : 0) / pkg, 1, kMaxRows));
    iExpLines = static_cast<int32_t>(expRows);
    WriteSensorReg16(k07::kRegExposure, bLongExpMode ? kLongExposureRows : static_cast<uint16_t>(expRows));
    LogPrintID(LogLabel(className, "SetFPSPerc"), "clk:%d fps:%2.2f size:%2.2f  value:%d pkg:%x, regExp:%x \n", clock,
               static_cast<double>(fps), static_cast<double>(size), p, pkg, expRows);
    return true;
}

bool K07Usb2Camera::SetHighSpeedMode(bool on) {
    if (lExpTime >= kSlowFromUs) return false;
    bHighSpeed = on;
    RecoverSpeed();
    return true;
}

bool K07Usb2Camera::SetResolution(int width, int height, int bin, int imgType) {
    const int64_t w = int64_t{width} * bin, h = int64_t{height} * bin;
    if (!RegionInSensor(*this, width, height, bin, imgType) || (w * h) % 1024 != 0) return false;
    // A new frame size needs a new capture thread: the running one keeps the size it began with.
    const bool restart = StopCaptureForChange();
    CentreWindowAndDepth(*this, width, height, bin, imgType);
    RecoverSpeed();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    WriteSensorReg16(k07::kRegFrameLines, static_cast<uint16_t>(h + k07::kFrameExtraRows));
    if (restart) ResumeVideo();
    return true;
}

CCameraBase::StartPoint K07Usb2Camera::AlignStart(int x, int y) const { return StoredStart(*this, x, y, model.bColour); }
bool K07Usb2Camera::SetStartPos(int x, int y) { return k07::MoveWindow(*this, x, y, model.bColour, false); }

bool K07Usb2Camera::SetGain(int gain, bool autoGain) { return k07::SetGain(*this, model.bColour, gain, autoGain); }

bool K07Usb2Camera::SetBrightness(int offset) { return k07::SetBrightness(*this, offset); }

bool K07Usb2Camera::SetWhiteBalance(int red, int blue, bool autoWB) {
    return k07::SetWhiteBalance(*this, model.bColour, red, blue, autoWB);
}

float K07Usb2Camera::GetSensorTempInside() { return k07::ReadTemperature(*this, fLastSensorTemp, false); }

}  // namespace orq::ownframe

// ---- The driver classes ---------------------------------------------------------------------------
CCameraK07MC::CCameraK07MC() : K07Usb2Camera(orq::ownframe::K07RowOf("CCameraK07MC")) {}
CCameraK07MM::CCameraK07MM() : K07Usb2Camera(orq::ownframe::K07RowOf("CCameraK07MM")) {}
