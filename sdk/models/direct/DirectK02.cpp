// The ORQK02 driver, once for its two classes. Timing arithmetic runs in single precision, every
// conversion to an integer truncating toward zero.
#include "sdk/models/direct/DirectK02.h"

#include <algorithm>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/models/direct/DirectCamera.h"
#include "sdk/models/direct/DirectSetup.h"

namespace orq::direct {

namespace {

using capture::Step;

// Exposure register 201 is 16 bits wide and counts microseconds, so the 64000 limit also keeps the
// value within the register.
constexpr uint64_t kExpMinUs = 16, kExpMaxUs = 64000;
constexpr int32_t kClockMHz = 72;
constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100, kBandwidthAuto = 80, kBandwidthAutoUsb3 = 100;
constexpr int64_t kUsb2PixelRate = 43000000;  // pixels a second a USB 2 host takes
constexpr int32_t kGainMax = 100, kGainLowRange = 15;
// Added to the frame time in SetExp and taken off again in SetFPSPerc before the period register
// is written. The two uses must stay in step, or the rate reached drifts from the one worked out.
constexpr int32_t kFramePeriodExtraUs = 50;

constexpr uint16_t kRegOffset = 128, kRegOutput = 192, kRegFramePeriod = 200, kRegExposure = 201;
constexpr uint16_t kRegGainRange = 204, kRegGain = 205, kRegColumns = 256, kRegFirstRow = 257, kRegLastRow = 258;
constexpr uint16_t kFpgaCtrl = 0, kFpgaBracket = 1, kFpgaWidth = 4, kFpgaHeight = 8, kFpgaMode = 10;
constexpr uint8_t kCtrlStopped = 0x11, kCtrlStreaming = 0x01;

// Start-up: the sensor's supplies and clock set-up before its sequences, and after them its clock
// divider (72 MHz) and output set-up; the FPGA then comes up with its data held back.
constexpr Step kSupplies[] = {{Step::Sensor16, 8, 0x0099}, {Step::Sensor16, 9, 0x0009},
                              {Step::Sensor16, 10, 0x0999}, {Step::Sleep, 10}};
constexpr PythonStep kAfterStartup[] = {{PythonStep::Whole, 199, 0, 0, 72}, {PythonStep::Bits, 194, 2, 2, 1},
                                        {PythonStep::Bits, 96, 0, 0, 1}};
// Colour gain registers 12 to 15 are loaded between the bracket's 1 and 0. 128 corresponds to a
// white-balance setting of 50 (x 256 / 100). SetWhiteBalance later rewrites only 12 and 15, and
// only on the colour camera.
constexpr Step kFpgaStartUp[] = {
    {Step::Fpga, kFpgaCtrl, 0}, {Step::Sleep, 20},    {Step::Fpga, kFpgaCtrl, 0x10}, {Step::Fpga, kFpgaMode, 1},
    {Step::Fpga, kFpgaBracket, 1}, {Step::Fpga, 12, 128}, {Step::Fpga, 13, 128},   {Step::Fpga, 14, 128},
    {Step::Fpga, 15, 128},      {Step::Fpga, kFpgaBracket, 0},
};

// ---- Frame loop: the sensor's output bit and the FPGA's data stop --------------------------------
void Standby(CCameraBase &cam) {
    // Clears just bit 0 of register 192, leaving the other output bits as the start-up sequences
    // set them. The sensor goes quiet first, then the FPGA.
    cam.WriteSensorRegBits(kRegOutput, 0, 0, 0);
    cam.WriteFPGAReg(kFpgaCtrl, kCtrlStopped);
}
void Resume(CCameraBase &cam) {
    cam.WriteSensorRegBits(kRegOutput, 0, 0, 1);
    cam.WriteFPGAReg(kFpgaCtrl, kCtrlStreaming);
}
constexpr DirectLoop kLoop{.standbyFn = &Standby, .resumeFn = &Resume, .rule = ChunkRule::FrameShare};

// The pointer arrives as void, so it must have been a CCameraBase pointer when the thread was
// started; the cast back is valid for no other type.
void WorkingFunc(std::atomic<bool> *running, void *camera) {
    RunDirectLoop(*static_cast<CCameraBase *>(camera), running, kLoop);
}


// Bin 1 only; no temperature reading. No gain figures are known for this sensor: its properties
// report none (-1).
ModelSetup SetupOf(const K02Model &m) {
    return {.className = m.className, .modelName = m.modelName, .shortName = m.shortName, .bColour = m.colour,
            .iMaxWidth = 640, .iMaxHeight = 480, .dPixelSize = 4.8, .iADCBits = 12, .iBayerPattern = RGGB,
            .bUSB3 = true, .bins = {},
            .caps = CapMask({kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapAutoBandwidth, kCapRAW8,
                             kCapRAW16, kCapHardwareBin, kCapHighSpeed, kCapGuidePort}),
            .iGainMax = kGainMax, .iGainDefault = 50,
            .iOffsetMax = 240, .iOffsetDefault = 1,
            .iWBR = 52, .iWBB = 95,
            .expMinUs = kExpMinUs, .expMaxUs = kExpMaxUs,
            .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
            .fElecPerADU = 0.0f,
            .iLowGain = -1, .iOffsetLowGain = -1,
            .iUnityGain = -1, .iOffsetUnityGain = -1,
            .iHighGain = -1, .iOffsetHighGain = -1,
            .iAutoGainMax = 50,
            .iHeaterType = 0};
}

// The cameras keep a reference to their row, not a copy, so the rows must outlive every camera.
// Being constexpr, they are also ready before any dynamic initialisation such as the registration
// below.
constexpr K02Model kMC{"CCameraK02MC", "QVX ORQK02MC", "ORQK02MC", true};
constexpr K02Model kMM{"CCameraK02MM", "QVX ORQK02MM", "ORQK02MM", false};

const api::FamilyRegistration kRegistration{ORQ_FAMILY_CLASS(CCameraK02MC), ORQ_FAMILY_CLASS(CCameraK02MM)};

}  // namespace

K02Camera::K02Camera(const K02Model &row) : model(row) {
    // The device object opens the first device of its class at once; OpenCamera then opens the
    // camera's own.
    if (CreateDevice()) OpenDeviceIndex(0);
    LogPrintID(LogLabel(model.className, model.className), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    iCMOSClk = kClockMHz;
    iBandwidthPerc = kBandwidthAuto;
    bAutoBandwidth = true;
    iBandwidthPercUSB3 = kBandwidthAutoUsb3;
    iPkg = 4500;
    // Runs after the defaults above, so that loaded settings replace them and not the other way
    // round.
    LoadSetting();
    if (model.colour) SetWhiteBalance(iWB_R, iWB_B, bAutoWB);  // the device is closed: values only
}

void K02Camera::InitModelInfo() { ApplyModelSetup(*this, SetupOf(model)); }

bool K02Camera::InitCamera() {
    if (!BeginInitCamera(*this, &WorkingFunc)) return false;
    const LogLabel label(model.className, "InitCamera");
    capture::RunSequence(*this, kSupplies, label);
    SensorStartup1();
    SensorStartup2();
    SensorStartup3();
    SensorStartup4();
    LoadReadoutProgram();
    RunPythonSequence(*this, kAfterStartup);
    capture::RunSequence(*this, kFpgaStartUp, label);
    ApplyStartControls(*this, bUSB3Host ? kBandwidthAutoUsb3 : kBandwidthAuto);
    SetHighSpeedMode(bHighSpeed);  // on a USB 2 host the normal program stays
    // On a USB 2 host SetHighSpeedMode returns before it touches gain or exposure, so both are set
    // here for either host. Gain has to follow the speed mode because its range codes depend on
    // bHighSpeed.
    SetGain(iGain, bAutoGain);
    SetExp(lExpTime, bAutoExp);
    return true;
}

void K02Camera::CloseCamera() {
    if (IsOpen()) {
        // The capture thread stops before the sensor it reads from is shut down.
        StopCapture();
        SensorShutdown();
    }
    // The base close comes last because SensorShutdown still needs the open device. It also runs
    // when the camera was not open.
    CCameraPython::CloseCamera();
}

bool K02Camera::SetResolution(int width, int height, int bin, int imgType) {
    // Bin 1 only: the region itself is centred.
    if (!StoreCentredRegion(*this, width, height, bin, imgType, false)) return false;
    SetFpgaOutputDepth(*this, imgType);
    // The order matters from here: the window is written from the stored region, SetExp derives
    // the line and frame time from the new size, and SetFPSPerc turns that frame time into a rate.
    Cam_SetResolution();
    SetExp(lExpTime, bAutoExp);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    return true;
}

void K02Camera::WriteWindow() {
    const uint32_t x = static_cast<uint32_t>(iStartX.load()), y = static_cast<uint32_t>(iStartY.load());
    const uint32_t w = static_cast<uint32_t>(iWidth.load()), h = static_cast<uint32_t>(iHeight.load());
    // The end column is rounded down to a unit of 8 after adding 8. For x = 160 and w = 320 the
    // end is 488 / 8 = 61 and the start 160 / 8 = 20, giving 61 * 256 + 20 = 0x3D14. At full width
    // the end is 81, so it fits the high byte.
    WriteSensorReg16(kRegColumns, static_cast<uint16_t>((x + w + 8) / 8 * 256 + x / 8));
    WriteSensorReg16(kRegFirstRow, static_cast<uint16_t>(y));
    // The last row is inclusive: y = 0 with h = 480 gives 479.
    WriteSensorReg16(kRegLastRow, static_cast<uint16_t>(y + h - 1));
}

// Keep the 16 equal to the one in SetStartPos, since both concern the start of the same window.
CCameraBase::StartPoint K02Camera::AlignStart(int x, int y) const { return orq::direct::PlacedStart(*this, x, y, 16); }

bool K02Camera::SetStartPos(int x, int y) {
    PlaceStart(*this, x, y, 16);
    // Moving the region leaves its size alone, so the FPGA size, the line period and the frame
    // rate need no update.
    WriteWindow();
    return true;
}

bool K02Camera::Cam_SetResolution() {
    LogPrintID(LogLabel(model.className, "Cam_SetResolution"), "SetResolution!\n");
    const uint32_t w = static_cast<uint32_t>(iWidth.load()), h = static_cast<uint32_t>(iHeight.load());
    // The bracket stays open until every size register is written, so the two bytes of a width or
    // height belong to one update.
    WriteFPGAReg(kFpgaBracket, 1);
    WriteFPGAReg(2, 0);
    WriteFPGAReg(6, 0);
    WriteWindow();
    orq::direct::WriteFpgaBytes(*this, kFpgaHeight, h, 2);
    orq::direct::WriteFpgaBytes(*this, kFpgaWidth, w, 2);
    WriteFPGAReg(kFpgaBracket, 0);
    return true;
}

// Covers 0..100 in two sensor ranges. Up to 15 the value is (gain + 16) * 8, so 0 gives 128 and 15
// gives 248. From 16 the range code changes and the value restarts at 16 * 8 = 128, reaching 800
// at 100. Range and value therefore have to be written as a pair. The range codes also depend on
// the readout program, which is why SetHighSpeedMode calls this again.
bool K02Camera::SetGain(int gain, bool autoGain) {
    gain = std::clamp(gain, 0, kGainMax);
    bAutoGain = autoGain;
    iGain = gain;
    const bool fast = bHighSpeed;
    if (gain <= kGainLowRange) {
        WriteSensorReg16(kRegGainRange, fast ? 0x1E1 : 0x1E3);
        return WriteSensorReg16(kRegGain, static_cast<uint16_t>((gain + 16) * 8));
    }
    WriteSensorReg16(kRegGainRange, fast ? 0x1E4 : 0x1E1);
    return WriteSensorReg16(kRegGain, static_cast<uint16_t>(gain * 8));
}

bool K02Camera::SetBrightness(int offset) {
    iOffset = offset;
    return WriteSensorReg16(kRegOffset, static_cast<uint16_t>(offset));
}

// With bin 1 only the flag is stored. It drops the 16 extra columns from TimingColumns, so the
// timing changes at the next SetExp and SetFPSPerc.
bool K02Camera::SetHardwareBin(bool on) { return SetHardwareBinBin2(*this, on); }

bool K02Camera::SetWhiteBalance(int red, int blue, bool autoWB) {
    if (!model.colour) return true;  // nothing to balance on the mono camera
    return SetWhiteBalanceBracketed(*this, red, blue, autoWB);
}

bool K02Camera::GetImage(uint8_t *buf, int bytes, int waitMs) {
    return model.colour ? GetImageColor(buf, bytes, waitMs) : GetImageMono(buf, bytes, waitMs);
}

int32_t K02Camera::LinePeriodNs() const {
    const bool fast = bHighSpeed;
    return std::max<int32_t>(fast ? 1260 : 1000, TimingColumns() * 125 / 36 + (fast ? 56 : 1000));
}

bool K02Camera::SetExp(uint64_t us, bool autoExp) {
    // The exposure, the line it is counted in and the register it is written to, whole.
    const orq::platform::LockGuard bracket(DeviceLock());
    bAutoExp = autoExp;
    us = std::clamp(us, kExpMinUs, kExpMaxUs);
    lExpTime = us;
    const int32_t line = LinePeriodNs();
    float frame = static_cast<float>(line) / 1000.0f;
    frame = frame * static_cast<float>(iHeight.load());
    frame = frame + static_cast<float>(kFramePeriodExtraUs);
    // Readout time only; the exposure does not enter it. A 3277 ns line over 480 rows gives
    // 1572.96 + 50, truncated to 1622 us.
    iFrameTime = TruncSat<int32_t>(frame);
    // The lines the exposure spans, for the automatic exposure.
    iExpLines = static_cast<int32_t>(us * 1000 / static_cast<uint64_t>(std::max(line, 1)));
    // Multiplying and dividing by the same clock leaves the microseconds unchanged.
    WriteSensorReg16(kRegExposure, static_cast<uint16_t>(us * kClockMHz / kClockMHz));
    return true;
}

// Works from the iFrameTime that the last SetExp left, so after a change of size or speed SetExp
// must run first. 1622 us gives about 616 frames a second. With no frame time yet, the earlier
// figures stay.
void K02Camera::CalcMaxFPS() {
    const int32_t frameUs = iFrameTime;
    if (frameUs <= 0) return;
    const float fps = static_cast<float>(1000000.0 / frameUs);
    fMaxFPS = fps;
    fDataRate = static_cast<float>(TimingColumns()) * static_cast<float>(iHeight.load()) * fps / 1000.0f / 1000.0f;
}

bool K02Camera::SetFPSPerc(int percent, bool autoBandwidth) {
    // No exposure set meanwhile is counted in the line before this one.
    const orq::platform::LockGuard bracket(DeviceLock());
    // Refused before anything is stored or written if the clock field is below 72.
    if (iCMOSClk < kClockMHz) return false;
    percent = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    if (autoBandwidth && !bAutoBandwidth)
        iBandwidthPerc = bUSB3Host ? kBandwidthAutoUsb3 : kBandwidthAuto;
    else
        iBandwidthPerc = percent;
    bAutoBandwidth = autoBandwidth;
    CalcMaxFPS();
    // The rate is held by the frame period register here, not by a line length, so the log line
    // prints 0 for the line too.
    iPkg = 0;

    const int64_t columns = std::max(TimingColumns(), 1), lines = std::max(iHeight.load(), 1);
    float fps = fMaxFPS;
    // Integer division, rounding down at each step: 43000000 / 480 / 656 gives 136 frames a
    // second. The cap applies to the local rate only; fMaxFPS keeps the sensor's own limit.
    if (!bUSB3Host) fps = std::min(fps, static_cast<float>(kUsb2PixelRate / lines / columns));
    // The frame period in us is 1000000 / fps * 100 / percent, less the 50 us the sensor adds. At
    // 136 frames a second and 80 percent that is 9191 - 50 = 9141. The clamp then keeps a slow
    // rate within the 16-bit register.
    float p = 100000000.0f / fps;
    p = p / static_cast<float>(percent);
    p = p - static_cast<float>(kFramePeriodExtraUs);
    const int64_t period = std::clamp<int64_t>(TruncSat<int64_t>(p), 0, 0xFFFF);
    WriteSensorReg16(kRegFramePeriod, static_cast<uint16_t>(period));
    const float size = static_cast<float>(b16Bit ? 2 : 1) * static_cast<float>(columns) * static_cast<float>(lines) *
                       fps / 1000.0f / 1000.0f;
    LogPrintID(LogLabel(model.className, "SetFPSPerc"), "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d\n",
               kClockMHz, static_cast<double>(fps), static_cast<double>(size), 0, percent, static_cast<int>(period));
    // SetExp takes the device lock again on this thread while it is still held here, so that lock
    // must be recursive.
    SetExp(lExpTime, bAutoExp);
    return true;
}

bool K02Camera::SetHighSpeedMode(bool on) {
    // A USB 2 host cannot take the fast readout: the camera stays at normal speed.
    if (!bUSB3Host) {
        bHighSpeed = false;
        return false;
    }
    bHighSpeed = on;
    // The readout program is swapped with the sensor output and the FPGA data stopped, the same
    // pair of writes as Standby.
    WriteSensorRegBits(kRegOutput, 0, 0, 0);
    WriteFPGAReg(kFpgaCtrl, kCtrlStopped);
    if (on)
        LoadReadoutProgramHS();
    else
        LoadReadoutProgram();
    // The new program changes the line period and the gain range codes, so all three settings are
    // applied again before output resumes. SetExp goes ahead of SetFPSPerc, which reads the frame
    // time it stores.
    SetExp(lExpTime, bAutoExp);
    SetGain(iGain, bAutoGain);
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    WriteSensorRegBits(kRegOutput, 0, 0, 1);
    WriteFPGAReg(kFpgaCtrl, kCtrlStreaming);
    return true;
}

}  // namespace orq::direct

CCameraK02MC::CCameraK02MC() : K02Camera(orq::direct::kMC) {}
CCameraK02MM::CCameraK02MM() : K02Camera(orq::direct::kMM) {}
