/*
 * Turns exposure, window, clock and bandwidth settings into sensor registers for the FX3 boards.
 * The values build on each other: SetOverclock picks the clock, SetFPSPerc derives the line length
 * from clock, window and bandwidth share, and then counts the exposure in lines of that length.
 * SetExp and SetHighSpeedMode therefore use the two in that order, and SetResolution reruns
 * SetFPSPerc once the new window is stored. The capture thread calls the same setters and shares
 * lExpTime, iCMOSClk, iPkg and bLongExpMode with them.
 */
#include "sdk/models/ownframe/K07Fx3Camera.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/Platform.h"
#include "platform/usb/UsbDevice.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

namespace {

constexpr uint64_t kExpMinUs = 64, kExpMaxUs = 2000000000, kExpDefaultUs = 14000;
// From this exposure on, the setters here leave the clock alone and use the fixed slow line.
// K07CaptureSteps.cpp has its own 100 ms constant for leaving the long mode, so the two must
// change together.
constexpr uint64_t kSlowFromUs = 100000;
constexpr uint32_t kMaxRows = 0xFFFF;
// SetFPSPerc writes this row count while the long mode is set. The capture thread plans its hold
// from the parkedRows of kLongRule, which must stay equal or the exposure comes out wrong.
constexpr uint16_t kLongExposureRows = 0x1FFF;
constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100, kBandwidthUsb2 = 86, kBandwidthUsb3 = 100;
constexpr uint32_t kMinLineLength = 1390, kMaxLineLength = 12287, kSlowLineLength = 2498;
constexpr uint32_t kFrameBlankClocks = 358;
// The frame at the shortest line: rows x 1390 + 26 x 1390 - 358 clocks.
constexpr int64_t kShortestLineExtra = 35782;
constexpr int32_t kUsb2Rate = 43;
constexpr int32_t kClockNormal = 41, kClockHighSpeed = 83, kOverclockMax = 30;
constexpr float kElecPerADU = 3.52f;

// The start-up ends with the slow clock's gain base and the temperature sensor on; no clock
// registers: the first clock comes from SetOverclock or SetExp.
// FILLED-IN-DEVICE-DATA: the values of 0x3064, 0x31E0, 0x30B4 and 0x3100 are our own.
constexpr FilledIn kStartUpTailFilledIn{"fixed start-up rows"};
constexpr RegInitEntry kStartUpTail[] = {{k07::kRegStage, k07::kStageBaseSlow}, {kSleepReg, 100}, {0x3064, 0x1802},
                                         {0x31E0, 0x0003},                      {0x30B4, 0x0011}, {0x3100, 0x0000}};

// Interface classes counted from 0.
constexpr K07Fx3Model kModels[] = {
    {.className = "CCameraK07MC_S", .modelName = "QVX ORQK07MC-S", .shortName = "ORQK07MC-S", .bColour = true,
     .bUsb3Camera = true, .bOverclock = true, .bHighSpeed = true, .interfaceClass = 8},
    {.className = "CCameraK07MC_Mini", .modelName = "QVX ORQK07MC Mini", .shortName = "ORQK07MC-Mini", .bColour = true,
     .bUsb3Camera = false, .bOverclock = false, .bHighSpeed = true, .interfaceClass = 8},
    {.className = "CCameraK07MM_S", .modelName = "QVX ORQK07MM-S", .shortName = "ORQK07MM-S", .bColour = false,
     .bUsb3Camera = true, .bOverclock = true, .bHighSpeed = true, .interfaceClass = 7},
    {.className = "CCameraK07MM_Mini", .modelName = "QVX ORQK07MM Mini", .shortName = "ORQK07MM-Mini", .bColour = false,
     .bUsb3Camera = false, .bOverclock = false, .bHighSpeed = false, .interfaceClass = 7},
};

// Being consteval, a misspelt class name reaches the throw during compilation and stops the build.
// The result refers to a row of static storage, so a camera can keep the reference for its whole
// life.
consteval const K07Fx3Model &RowOf(std::string_view className) {
    for (const K07Fx3Model &m : kModels)
        if (className == m.className) return m;
    throw "no such ORQK07 FX3 class";
}

const bool kClassesRegistered = [] {
    for (const K07Fx3Model &m : kModels) api::RegisterInterfaceClass(m.className, m.interfaceClass);
    return true;
}();
const api::ClassRegistration<CCameraK07MC_S> kRegMCS("CCameraK07MC_S");
const api::ClassRegistration<CCameraK07MC_Mini> kRegMCMini("CCameraK07MC_Mini");
const api::ClassRegistration<CCameraK07MM_S> kRegMMS("CCameraK07MM_S");
const api::ClassRegistration<CCameraK07MM_Mini> kRegMMMini("CCameraK07MM_Mini");

}  // namespace

std::span<const K07Fx3Model> K07Fx3Models() { return kModels; }

K07Fx3Camera::K07Fx3Camera(const K07Fx3Model &row) : CCameraBase(), model(row) {
    if (CreateDevice(usb::InterfaceClassAt(model.interfaceClass))) OpenDeviceIndex(0);
    LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    iTempSource = 4;
    iCMOSClk = 100;
    iBandwidthPerc = kBandwidthUsb2;
    bAutoBandwidth = true;
    iBandwidthPercUSB3 = kBandwidthUsb3;
    iOverclock = 0;
    iPkg = 1650;
    // Loaded after the defaults above and those of InitModelInfo, so that stored settings replace
    // them and not the other way round.
    LoadSetting();
    // The device is not open yet: this only stores and limits the loaded balance.
    if (model.bColour) SetWhiteBalance(iWB_R, iWB_B, bAutoWB);
}

// The capture thread works on this object through its setters and atomics, so it has to end before
// the members and the derived part are destroyed.
K07Fx3Camera::~K07Fx3Camera() { WorkingThr.Stop(); }

k07::Board K07Fx3Camera::Board() const {
    return {.className = model.className, .parkedRows = kLongExposureRows, .slowRequest = 0, .normalRequest = 0};
}

void K07Fx3Camera::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2};
    // The model row adds to the common controls: both S models get overclock and high speed, the
    // MC Mini high speed alone, the MM Mini neither.
    uint64_t caps = kCommonCaps | CapMask({kCapGuidePort});
    if (model.bOverclock) caps |= CapMask({kCapOverclock});
    if (model.bHighSpeed) caps |= CapMask({kCapHighSpeed});
    ApplyModelSetup(*this, {
        .className = model.className, .modelName = model.modelName, .shortName = model.shortName,
        .bColour = model.bColour,
        .iMaxWidth = k07::kWidth, .iMaxHeight = k07::kHeight, .dPixelSize = 3.75,
        .iADCBits = 12, .iBayerPattern = GRBG,  // kept on the mono sensors too
        .bUSB3 = model.bUsb3Camera,
        .bins = kBins,
        .caps = caps,
        .iGainMax = k07::kGainMax, .iGainDefault = 50,
        .iOffsetMax = 20, .iOffsetDefault = 0,
        .iWBR = 52, .iWBB = 95,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = kElecPerADU,
        .iOffsetLowGain = 2,
        .iUnityGain = k07::GainFactorToGain(kElecPerADU, model.modelName),
        .iOffsetUnityGain = 5,
        .iHighGain = 48, .iOffsetHighGain = 9,
        .iAutoGainMax = 50,
        .iHeaterType = 0,
        .filledIn = {&k07::kSequencerFilledIn, &kStartUpTailFilledIn},
    });
    if (model.bColour) iWBMax = 100;
    lExpTime = kExpDefaultUs;
    iExpDefault = static_cast<int32_t>(kExpDefaultUs);
    bHasFpga = false;
}

// Needs an open device. The stream is switched off before the start-up tables are written, and the
// stored settings go in last, on top of them. A failed HPC table load just clears bHPC and does
// not fail the initialisation.
bool K07Fx3Camera::InitCamera() {
    if (!IsOpen()) return false;
    uint8_t version = 0;
    GetFirmwareVer(version);
    InstallCaptureThreads(*this, &K07Fx3WorkingFunc);
    bHPC = true;
    if (LoadHPCTable()) {
        LogPrintID("CCameraBase::SetHPCStates", "Load HPC table success\n");
    } else {
        bHPC = false;
        LogPrintID("CCameraBase::SetHPCStates", "Load HPC table error\n");
    }
    SendCMD(kReqStreamOff);
    WriteSensorTable16(*this, k07::StartUpCommon());
    WriteSensorTable16(*this, kStartUpTail);
    GetSensorTempInside();
    // A saved high-speed setting does not survive initialisation.
    SetHighSpeedMode(false);
    WriteStoredSettings(*this, kSlowFromUs, kBandwidthUsb3, kBandwidthUsb2);
    return true;
}

bool K07Fx3Camera::SetCMOSClk(int c) {
    // Clocks above 32 MHz come from the fixed dividers 1, 4 and 6 and the clock as multiplier.
    return k07::ChangeClock(*this, Board(), c, [this](int clock) {
        // A clock of 32 or less passes through with no divider or multiplier written here.
        if (clock > 32) {
            WriteSensorReg16(k07::kRegDivP1, 1);
            WriteSensorReg16(k07::kRegDivP2, 4);
            WriteSensorReg16(k07::kRegDivN, 6);
            WriteSensorReg16(k07::kRegMult, static_cast<uint16_t>(clock));
        }
        return clock;
    });
}

void K07Fx3Camera::CalcMaxFPS() {
    // From 100 ms on, fMaxFPS, iUsbRate and fDataRate stay as they were, so SetFPSPerc then works
    // with the earlier rate.
    if (lExpTime >= kSlowFromUs) return;
    const int64_t clock = iCMOSClk;
    // Integer division keeps whole frames: 960 rows unbinned at 41 MHz give 41000000 / 1370182 =
    // 29.
    const int64_t fps = clock * 1000000 / (int64_t{iHeight} * iBin * kMinLineLength + kShortestLineExtra);
    fMaxFPS = static_cast<float>(fps);
    // On a USB 3 host, 100 % stands for full-size frames at the rate of the current window. At
    // 1280 x 960, 8 bits and 29 frames that is 35 MB/s after rounding down. Other hosts get a
    // fixed figure.
    if (bUSB3Host)
        iUsbRate = static_cast<int32_t>(std::floor(static_cast<float>(int64_t{iMaxWidth} * iMaxHeight * fps * (b16Bit ? 2 : 1)) /
                                                   1000.0f / 1000.0f));
    else
        iUsbRate = kUsb2Rate;
    const float data = static_cast<float>(int64_t{iWidth} * iHeight * iBin * iBin * fps) / 1000.0f / 1000.0f;
    fDataRate = data;
    LogPrintID(LogLabel(model.className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:0x%x \n",
               static_cast<int>(clock), static_cast<double>(data), static_cast<double>(fps), static_cast<unsigned>(iPkg.load()));
}

bool K07Fx3Camera::SetOverclock(int percent) {
    // Refused without storing the percentage, because the slow clock has to stay for such
    // exposures.
    if (lExpTime >= kSlowFromUs) return false;
    const int p = std::clamp(percent, 0, kOverclockMax);
    if (bLongExpMode) {
        // The sensor stays at the slow clock for the exposure the capture thread times; the thread
        // sets this clock up as it leaves the mode.
        iOverclock = p;
        return true;
    }
    const int base = bHighSpeed ? kClockHighSpeed : kClockNormal;
    // The cast drops the fraction: 30 % over 41 MHz gives 53, and over 83 MHz gives 107.
    SetCMOSClk(static_cast<int>(base * (1.0 + p / 100.0)));
    CalcMaxFPS();
    iOverclock = p;
    return true;
}

bool K07Fx3Camera::SetFPSPerc(int percent, bool autoBandwidth) {
    const int32_t p = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    // Switching from manual to automatic ignores the requested share and starts from the host's
    // default. If automatic was already on, the clamped request counts, so the capture thread can
    // lower the share without leaving automatic. This needs the old bAutoBandwidth, which is why
    // the new value is stored further down.
    iBandwidthPerc = autoBandwidth && !bAutoBandwidth ? (bUSB3Host ? kBandwidthUsb3 : kBandwidthUsb2) : p;
    // Refreshes iUsbRate, which the line length below divides by.
    CalcMaxFPS();
    bAutoBandwidth = autoBandwidth;
    const int32_t clock = iCMOSClk;
    const uint32_t rows = static_cast<uint32_t>(iHeight * iBin + k07::kFrameExtraRows);
    const uint32_t product = static_cast<uint32_t>((b16Bit ? 2 : 1) * iWidth * clock * iHeight * iBin * iBin);
    const double rate = std::max<int32_t>(iUsbRate, 1), perc = std::max<int32_t>(iBandwidthPerc, 1);
    // Bytes per frame times MHz, divided by the allowed MB/s, is the number of clocks a frame must
    // last; spread over the rows, that is the line length. For 1280 x 960 in 8 bits at 41 MHz,
    // with a rate of 43, a share of 50 % and 986 rows, it is 2376. A larger share shortens the
    // line until the minimum of 1390 stops it.
    uint32_t pkg = static_cast<uint32_t>(
        std::clamp((product * 100.0 / rate / perc + kFrameBlankClocks) / std::max<uint32_t>(rows, 1), 0.0, 65535.0));
    pkg = std::clamp(pkg, kMinLineLength, kMaxLineLength);
    // A slow exposure takes this line length whatever the bandwidth share.
    if (lExpTime >= kSlowFromUs) pkg = kSlowLineLength;
    iPkg = static_cast<uint16_t>(pkg);
    WriteSensorReg16(k07::kRegLineLength, static_cast<uint16_t>(pkg));
    const float fps = static_cast<float>(clock) * 1000.0f * 1000.0f /
                      static_cast<float>(static_cast<int64_t>(rows) * pkg - kFrameBlankClocks);
    const float size = static_cast<float>((b16Bit ? 2 : 1) * iWidth * iHeight * iBin * iBin) * fps / 1000.0f / 1000.0f;
    LogPrintID(LogLabel(model.className, "SetFPSPerc"), "clk:%d fps:%2.2f size:%2.2f  value:%d pkg:%x \n", clock,
               static_cast<double>(fps), static_cast<double>(size), p, pkg);
    // The exposure in lines of the length just written: 14 ms at 41 MHz is 574000 clocks, which at
    // 1390 a line makes 412 rows. The clamp keeps the count between 1 and what the 16-bit register
    // holds.
    const uint64_t clocks = static_cast<uint64_t>(std::max(clock, 0)) * lExpTime;
    const uint32_t expRows =
        static_cast<uint32_t>(std::clamp<uint64_t>((clocks > 26 ? clocks - 26 : 0) / pkg, 1, kMaxRows));
    iExpLines = static_cast<int32_t>(expRows);
    // In long mode the sensor stays parked, while iExpLines still records the rows computed from
    // the exposure.
    WriteSensorReg16(k07::kRegExposure, bLongExpMode ? kLongExposureRows : static_cast<uint16_t>(expRows));
    return true;
}

bool K07Fx3Camera::SetExp(uint64_t us, bool autoExp) {
    return k07::SetExposure(*this, Board(), us, autoExp, [this] {
        // The clock goes first because SetFPSPerc reads iCMOSClk for both line length and rows.
        // From 100 ms on, this call returns false and changes nothing, and SetFPSPerc still
        // programs the slow line and its rows.
        SetOverclock(iOverclock);
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    });
}

bool K07Fx3Camera::SetHighSpeedMode(bool on) {
    // Switching on is refused at slow exposures. Switching off is accepted at any exposure, but
    // from 100 ms on it stores just the flag, and the base clock changes with a later
    // SetOverclock.
    if (on && lExpTime >= kSlowFromUs) return false;
    bHighSpeed = on;
    if (lExpTime < kSlowFromUs) {
        SetOverclock(iOverclock);
        SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    }
    return true;
}

bool K07Fx3Camera::SetResolution(int width, int height, int bin, int imgType) {
    const int64_t h = int64_t{height} * bin;
    // Checked before the capture is stopped, so a refused size leaves a running stream
    // undisturbed.
    if (imgType < 0 || !RegionFits(width, height, bin, imgType, false)) return false;
    // A new frame size needs a new capture thread: the running one keeps the size it began with.
    const bool restart = StopCaptureForChange();
    // Stores the new window first, since the transfer length, line length and exposure rows below
    // are all computed from it. Capture resumes after the last register write, and only if it was
    // running before.
    CentreWindowAndDepth(*this, width, height, bin, imgType);
    ResetEndPoint();
    SetXferLength(static_cast<uint32_t>(k07::WireFrameBytes(*this)));
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    WriteSensorReg16(k07::kRegFrameLines, static_cast<uint16_t>(h + k07::kFrameExtraRows));
    if (restart) ResumeVideo();
    return true;
}

CCameraBase::StartPoint K07Fx3Camera::AlignStart(int x, int y) const { return StoredStart(*this, x, y, model.bColour); }
bool K07Fx3Camera::SetStartPos(int x, int y) { return k07::MoveWindow(*this, x, y, model.bColour, true); }

bool K07Fx3Camera::SetGain(int gain, bool autoGain) { return k07::SetGain(*this, model.bColour, gain, autoGain); }

bool K07Fx3Camera::SetBrightness(int offset) { return k07::SetBrightness(*this, offset); }

bool K07Fx3Camera::SetWhiteBalance(int red, int blue, bool autoWB) {
    return k07::SetWhiteBalance(*this, model.bColour, red, blue, autoWB);
}

float K07Fx3Camera::GetSensorTempInside() { return k07::ReadTemperature(*this, fLastSensorTemp, true); }

bool K07Fx3Camera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, model.bColour, CameraBinRule::None);
}

// Rewrites 16-bit frames in place and leaves 8-bit ones alone. It must run once per frame, as a
// second pass would scramble the samples. An odd last byte is not touched.
void K07Fx3Camera::PatchFrame(uint8_t *frame, int64_t bytes, int64_t) {
    if (!ReadFormat().is16) return;
    // Packed 12-bit samples: bits 11..4, then bits 3..0 in the low nibble; left-aligned in 16 bits.
    for (int64_t i = 0; i + 1 < bytes; i += 2) {
        // Both bytes are read before either is overwritten. Bytes AB 0C become v = 0xABC0 and are
        // stored low byte first, as C0 AB.
        const uint16_t v = static_cast<uint16_t>(frame[i] << 8 | (frame[i + 1] & 0x0F) << 4);
        frame[i] = static_cast<uint8_t>(v & 0xFF);
        frame[i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

}  // namespace orq::ownframe

// The name given to RowOf must match a className in kModels; the row is picked during compilation,
// so nothing is searched at run time.
CCameraK07MC_S::CCameraK07MC_S() : K07Fx3Camera(orq::ownframe::RowOf("CCameraK07MC_S")) {}
CCameraK07MC_Mini::CCameraK07MC_Mini() : K07Fx3Camera(orq::ownframe::RowOf("CCameraK07MC_Mini")) {}
CCameraK07MM_S::CCameraK07MM_S() : K07Fx3Camera(orq::ownframe::RowOf("CCameraK07MM_S")) {}
CCameraK07MM_Mini::CCameraK07MM_Mini() : K07Fx3Camera(orq::ownframe::RowOf("CCameraK07MM_Mini")) {}
