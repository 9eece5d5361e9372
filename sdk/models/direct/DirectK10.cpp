// The ORQK10 driver. Timing arithmetic runs in single precision, one operation at a time in the
// written order, every conversion to an integer truncating toward zero.
#include "sdk/models/direct/DirectK10.h"

#include <algorithm>

#include "platform/Platform.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/core/DriverKit.h"
#include "sdk/models/direct/DirectLoop.h"
#include "sdk/models/direct/DirectSetup.h"

namespace {

using orq::LogLabel;
using orq::TruncSat;
using orq::capture::Step;

// Turns a camera mode into sensor timing in stages: the mode picks one of three clocks, the
// bandwidth percentage becomes a line length, and the exposure is counted in those lines. Each
// stage reads what the one before stored (b16Bit and iUsbRate, then iCMOSClk and iMinPkg, then
// iPkg), so a change of mode or region runs SetOutputDepth, SetCMOSClk, SetFPSPerc and SetExp in
// that order. SetExp can also reach back, changing the clock at 500 ms and recomputing the line
// before it counts. The capture loop takes its frame period from the same fields.
constexpr const char *kClass = "CCameraK10MC";
constexpr uint64_t kExpMinUs = 32, kExpMaxUs = 4000000;
constexpr uint64_t kSlowClockFromUs = 500000;  // exposures from here run on the slowest clock
constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100, kBandwidthAuto = 80;
constexpr int32_t kGainMax = 480;
constexpr uint32_t kVmaxMax = 0xFFFFF;
constexpr int32_t kBlankLines = 21;          // VMAX of a short exposure: lines + 21
constexpr int32_t kFastestKHz = 148500, kMiddleKHz = 74250, kSlowestKHz = 37125;
constexpr int32_t kBinnedMinPkg = 2200;
// In thousands of bytes a second at 100 percent. SetLineLength multiplies the rate by the
// percentage and by 10, so 80 percent over USB 3 is 80 * 256981 * 10 = 205584800 bytes a second.
constexpr int32_t kUsb3Rate = 256981, kUsb2Rate = 42830;
// The sensor starts its exposure this long after the shutter line, in µs, by readout speed.
constexpr float kShutterOffsetFastUs = 2.64f, kShutterOffsetUs = 3.85f;

// Each name is the address of the low byte, with the higher bytes at the addresses after it: two
// bytes for the gain, HMAX and the window, three for VMAX and SHS1.
constexpr uint16_t kRegHold = 0x3001, kRegOutput = 0x3044, kRegOutputWidth = 0x3005, kRegBinning = 0x3006,
                   kRegClock = 0x3009, kRegGain = 0x3014, kRegVmax = 0x3018, kRegHmax = 0x301B, kRegShs1 = 0x3020,
                   kRegWinWidth = 0x303E, kRegWinHeight = 0x303A;
constexpr uint8_t kSensorBin2x2 = 0x22;
// FPGA register 1 selects the output mode: 0 fast 8-bit, 1 8-bit, 5 16-bit.
constexpr uint16_t kFpgaOutMode = 1, kFpgaOffset2 = 2, kFpgaOffset6 = 6, kFpgaWidth = 4, kFpgaHeight = 8,
                   kFpgaMode = 10, kFpgaRed = 14, kFpgaBlue = 13;

struct ClockRow {
    int32_t kHz;
    uint8_t reg3009;
    int32_t minPkg;
};
// A line lasts pkg / divider periods of its own clock, and divider times clock is 148500 in each
// row, so pkg is in effect counted at 148500 kHz throughout. The minimum doubles as the clock
// halves: 1100, 2200 and 4400 give lines of 7.41, 14.81 and 29.63 µs.
constexpr ClockRow kClocks[] = {{kFastestKHz, 0, 1100}, {kMiddleKHz, 1, 2200}, {kSlowestKHz, 2, 4400}};

const ClockRow &ClockOf(int32_t kHz) {
    for (const ClockRow &c : kClocks)
        if (c.kHz == kHz) return c;
    // A frequency outside the table falls back to the slowest row. SetCMOSClk stores the row's own
    // kHz, so iCMOSClk still names a real clock afterwards.
    return kClocks[2];
}

// Leaves the sensor and the FPGA in the 8-bit mode until SetOutputDepth chooses another. The 128
// in FPGA registers 12 to 15 is what a white balance value of 50 converts to (50 * 256 / 100);
// SetWhiteBalance later replaces registers 13 and 14.
constexpr Step kStartUp[] = {
    {Step::Sensor, 0x3003, 1},  {Step::Sleep, 20},          {Step::Sensor, kRegOutput, 0x61},
    {Step::Sensor, kRegOutputWidth, 1}, {Step::Fpga, 0, 0}, {Step::Sleep, 20},
    {Step::Fpga, kFpgaOutMode, 1}, {Step::Fpga, kFpgaMode, 1}, {Step::Fpga, 12, 128},
    {Step::Fpga, 13, 128},      {Step::Fpga, 14, 128},      {Step::Fpga, 15, 128},
    {Step::Sensor, 0x3007, 0x40},
};

// The frame loop: the sensor's standby (0x3000) and master mode (0x3002); on resume the sensor
// needs 10 ms out of standby and 50 ms after starting before 0x3049.
constexpr Step kStandby[] = {{Step::Sensor, 0x3000, 1}, {Step::Sensor, 0x3002, 1}};
constexpr Step kResume[] = {{Step::Sensor, 0x3000, 0}, {Step::Sleep, 10}, {Step::Sensor, 0x3002, 0},
                            {Step::Sleep, 50}, {Step::Sensor, 0x3049, 0x0A}};
constexpr orq::direct::DirectLoop kLoop{.standby = kStandby,
                                        .resume = kResume,
                                        .rule = orq::direct::ChunkRule::Capped,
                                        .secondLengthLine = true,
                                        .framePeriodUs = &CCameraK10MC::FramePeriodUs};

void WorkingFunc(std::atomic<bool> *running, void *camera) {
    // The cast from void * adjusts nothing, so whoever starts the thread has to pass the address
    // as a CCameraBase *, not as a pointer to another base or to the derived class.
    orq::direct::RunDirectLoop(*static_cast<CCameraBase *>(camera), running, kLoop);
}

uint8_t Byte(uint64_t v, int n) { return static_cast<uint8_t>((v >> (8 * n)) & 0xFF); }

const orq::api::ClassRegistration<CCameraK10MC> kRegistration("CCameraK10MC");

}  // namespace

CCameraK10MC::CCameraK10MC() {
    CreateDevice();
    LogPrintID(LogLabel(kClass, kClass), "CCAMERA::CCAMERA()\n");
    InitModelInfo();
    bSavedHardwareBin = true;  // the sensor's 2 x 2 binning, selected by the saved setting alone
    // The clock and the line length start as a matching pair, the slowest clock with its table
    // minimum of 4400, so timing worked out before the camera is opened has a clock to divide by.
    orq::direct::StartControls(*this, {.clockKHz = kSlowestKHz, .bandwidthUsb3 = kBandwidthAuto, .pkg = 4400});
}

void CCameraK10MC::InitModelInfo() {
    static constexpr uint8_t kBins[] = {2};
    constexpr float kElecPerADU = 4.0f;
    orq::ApplyModelSetup(*this, {
        .className = kClass, .modelName = "QVX ORQK10MC", .shortName = "ORQK10MC", .bColour = true,
        .iMaxWidth = 1944, .iMaxHeight = 1224, .dPixelSize = 2.8, .iADCBits = 12, .iBayerPattern = GBRG,
        .bUSB3 = true, .bins = kBins,
        .caps = orq::kCommonCaps | orq::CapMask({kCapHighSpeed, kCapGuidePort}),
        .iGainMax = kGainMax, .iGainDefault = 200,
        .iOffsetMax = 240, .iOffsetDefault = 1,
        .iWBR = 52, .iWBB = 95,
        .expMinUs = static_cast<int64_t>(kExpMinUs), .expMaxUs = static_cast<int64_t>(kExpMaxUs),
        .iBandwidthMin = kBandwidthMin, .iBandwidthMax = kBandwidthMax,
        .fElecPerADU = kElecPerADU,
        .iOffsetLowGain = 9,
        .iUnityGain = orq::GainFactorToGain(kElecPerADU), .iOffsetUnityGain = 25,
        .iHighGain = 240, .iOffsetHighGain = 75,
        .iAutoGainMax = 240,
        .iHeaterType = 0,
    });
}

int32_t CCameraK10MC::ClockDivider() const {
    // The clock is read once, so the test for zero and the division see the same value even if
    // another thread changes the clock in between.
    const int32_t clock = iCMOSClk;
    return clock > 0 ? kFastestKHz / clock : 0;
}

int32_t CCameraK10MC::FramePeriodUs(const CCameraBase &cam) {
    const int32_t clock = cam.iCMOSClk;
    const int32_t r = clock > 0 ? kFastestKHz / clock : 0;
    if (r <= 0) return cam.iFrameTime;
    // Full sensor lines are counted here, whether or not the sensor bins. For 1224 lines at 74250
    // kHz with a pkg of 2200 the period is 1245 * 2200 * 1000 / 2 / 74250 = 18444 µs. Without a
    // usable clock the frame time last stored by SetExp is returned instead.
    double us = static_cast<double>(int64_t{cam.iBin} * cam.iHeight + kBlankLines);
    us = us * cam.iPkg.load() * 1000.0 / r / clock;
    return TruncSat<int32_t>(us);
}

bool CCameraK10MC::InitCamera() {
    if (!orq::BeginInitCamera(*this, &WorkingFunc)) return false;
    orq::capture::RunSequence(*this, kStartUp, LogLabel(kClass, "InitCamera"));
    orq::ApplyStartControls(*this, kBandwidthAuto);
    // The clock comes before the exposure because SetExp divides by iCMOSClk. This call looks at
    // the mode alone; if the stored exposure is 500 ms or more, SetExp moves to the slowest clock
    // itself.
    SetCMOSClk();
    SetGain(iGain, bAutoGain);
    SetExp(lExpTime, bAutoExp);
    return true;
}

bool CCameraK10MC::SetResolution(int width, int height, int bin, int imgType) {
    // A region that is refused ends the call before any register is written. Once it is stored,
    // the steps below depend on it through SensorLines and SensorColumns.
    if (!orq::direct::StoreCentredRegion(*this, width, height, bin, imgType, false)) return false;
    // Image type 3 is read out in 16 bits as well. The depth has to be settled first, since it
    // decides both the clock and the bytes per pixel in the line length.
    SetOutputDepth(imgType == kImg16Bit || imgType == 3);
    Cam_SetResolution();
    SetCMOSClk();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTime, bAutoExp);
    return true;
}

bool CCameraK10MC::Cam_SetResolution() {
    LogPrintID(LogLabel(kClass, "Cam_SetResolution"), "SetResolution!\n");
    // With sensor binning the sensor reads a full-size window while the FPGA is told the size of
    // the binned frame: 972 x 612 at bin 2 gives a window of 1948 x 1224 and an FPGA frame of 972
    // x 612. Without it both get the unbinned size, 1944 x 1224, plus nothing for the extra
    // columns.
    const bool binned = SensorBinning();
    const uint32_t bin = static_cast<uint32_t>(iBin.load());
    const uint32_t fpgaWidth = static_cast<uint32_t>(SensorColumns()), fpgaHeight = static_cast<uint32_t>(SensorLines());
    // Under binning the sensor's window is 4 columns wider than the frame it sends.
    const uint32_t winWidth = bin * static_cast<uint32_t>(iWidth.load()) + (binned ? 4 : 0);
    const uint32_t winHeight = bin * static_cast<uint32_t>(iHeight.load());
    WriteSensorReg(kRegBinning, binned ? kSensorBin2x2 : 0);
    WriteFPGAReg(kFpgaOffset2, 4);
    WriteFPGAReg(kFpgaOffset6, binned ? 7 : 13);
    WriteSensorReg(kRegWinWidth, Byte(winWidth, 0));
    WriteSensorReg(kRegWinWidth + 1, Byte(winWidth, 1));
    WriteSensorReg(kRegWinHeight, Byte(winHeight, 0));
    WriteSensorReg(kRegWinHeight + 1, Byte(winHeight, 1));
    WriteFPGAReg(kFpgaHeight, Byte(fpgaHeight, 0));
    WriteFPGAReg(kFpgaHeight + 1, Byte(fpgaHeight, 1));
    WriteFPGAReg(kFpgaWidth, Byte(fpgaWidth, 0));
    WriteFPGAReg(kFpgaWidth + 1, Byte(fpgaWidth, 1));
    return true;
}

void CCameraK10MC::SetOutputDepth(bool sixteenBit) {
    b16Bit = sixteenBit;
    // This condition has to agree with the clock choice in SetCMOSClk(): the fast output goes with
    // the fastest clock, and 16-bit or binned output uses neither, even with high speed on.
    if (bHighSpeed && !sixteenBit && !SensorBinning()) {
        WriteSensorReg(kRegOutput, 0x60);
        WriteSensorReg(kRegOutputWidth, 0);
        WriteFPGAReg(kFpgaOutMode, 0);
        WriteFPGAReg(kFpgaMode, 0);
    } else {
        WriteSensorReg(kRegOutput, 0x61);
        WriteSensorReg(kRegOutputWidth, SensorBinning() ? 0 : 1);
        WriteFPGAReg(kFpgaOutMode, sixteenBit ? 5 : 1);
        WriteFPGAReg(kFpgaMode, sixteenBit ? 1 : 0);
    }
    iUsbRate = bUSB3Host ? kUsb3Rate : kUsb2Rate;
}

void CCameraK10MC::SetCMOSClk() {
    if (SensorBinning()) {
        SetCMOSClk(kSlowestKHz);
        return;
    }
    if (!IsOpen()) return;
    // The exposure plays no part in this choice. Callers follow it with SetExp, which lowers the
    // clock again for exposures of 500 ms and more.
    SetCMOSClk(bHighSpeed && !b16Bit ? kFastestKHz : kMiddleKHz);
}

bool CCameraK10MC::SetCMOSClk(int32_t kHz) {
    if (!IsOpen()) return false;
    const ClockRow &c = ClockOf(kHz);
    LogPrintID(LogLabel(kClass, "SetCMOSClk"), "set clk %d M!\n", c.kHz);
    // Binned readout runs the slowest clock with the divider setting of the fastest.
    const bool binned = SensorBinning();
    WriteSensorReg(kRegClock, binned && c.kHz == kSlowestKHz ? 0 : c.reg3009);
    // The binned minimum of 2200 gives a 14.81 µs line on the slowest clock, half of the 29.63 µs
    // that the table's 4400 would give. A new minimum takes effect only when SetLineLength next
    // runs.
    iMinPkg = binned ? kBinnedMinPkg : c.minPkg;
    iCMOSClk = c.kHz;
    return true;
}

bool CCameraK10MC::SetGain(int gain, bool autoGain) {
    gain = std::clamp(gain, 0, kGainMax);
    const orq::platform::LockGuard bracket(DeviceLock());
    bAutoGain = autoGain;
    iGain = gain;
    // The gain spans two registers, so the hold makes the sensor take both bytes together: 480 is
    // 0x1E0, written as 0xE0 and 0x01.
    WriteSensorReg(kRegHold, 1);
    WriteSensorReg(kRegGain, Byte(static_cast<uint64_t>(gain), 0));
    WriteSensorReg(kRegGain + 1, Byte(static_cast<uint64_t>(gain), 1));
    WriteSensorReg(kRegHold, 0);
    return true;
}

bool CCameraK10MC::SetWhiteBalance(int red, int blue, bool autoWB) {
    StoreWhiteBalance(red, blue, autoWB);
    // On this board register 14 carries red and 13 blue.
    WriteFPGAReg(kFpgaRed, static_cast<uint8_t>(red * 256 / 100));
    return WriteFPGAReg(kFpgaBlue, static_cast<uint8_t>(blue * 256 / 100));
}

bool CCameraK10MC::SetExp(uint64_t us, bool autoExp) {
    const LogLabel label(kClass, "SetExp");
    // The exposure, the line it is counted in and the registers it is written to, whole.
    const orq::platform::LockGuard bracket(DeviceLock());
    bAutoExp = autoExp;
    us = std::clamp(us, kExpMinUs, kExpMaxUs);
    lExpTime = us;
    if (!bLongExpMode) {
        // The clock and the line change before anything is counted in them. SetLineLength is used
        // rather than SetFPSPerc, because SetFPSPerc calls SetExp and the two would call each
        // other. The device lock is already held here and taken again inside, so it has to be
        // re-entrant.
        if (us >= kSlowClockFromUs && iCMOSClk != kSlowestKHz) {
            LogPrintID(label, "exp > 500ms Set slowest speed\n");
            SetCMOSClk(kSlowestKHz);
            SetLineLength(iBandwidthPerc, bAutoBandwidth);
            CalcMaxFPS();
        } else if (us < kSlowClockFromUs && iCMOSClk == kSlowestKHz) {
            LogPrintID(label, "exp < 500ms recover speed\n");
            SetCMOSClk();
            SetLineLength(iBandwidthPerc, bAutoBandwidth);
            CalcMaxFPS();
        }
    }
    const int32_t clock = iCMOSClk, r = std::max(ClockDivider(), 1);
    const float e = bHighSpeed ? kShutterOffsetFastUs : kShutterOffsetUs;
    // The division by r turns iPkg into periods of the current clock; the factor 2 cancels against
    // 2 * clock below. A pkg of 2200 at 74250 kHz has r = 2, so h1 is 2200 and t is 2200000 /
    // 148500 = 14.81 µs.
    const int32_t h1 = 2 * (iPkg / r);
    float t = static_cast<float>(h1) * 1000.0f;
    t = t / static_cast<float>(2 * clock);
    const int32_t lines = SensorLines();
    float frame = static_cast<float>(lines + kBlankLines - 1) * t;
    frame = frame + e;
    const int32_t f1 = TruncSat<int32_t>(frame);
    iFrameTime = f1;

    float expLines = static_cast<float>(us) - e;
    expLines = expLines / t;
    int64_t vmax, shs1;
    if (static_cast<int64_t>(us) > f1) {
        vmax = TruncSat<int64_t>(expLines) + 1;
        shs1 = 0;
    } else {
        // A shorter exposure keeps the frame length and moves the shutter line: 10000 µs in the
        // same mode is 674 lines, so SHS1 is 1245 - 674 = 571. An exposure under one line still
        // puts the shutter one line before the end.
        vmax = int64_t{lines} + kBlankLines;
        const int64_t n = TruncSat<int64_t>(expLines);
        shs1 = n == 0 ? vmax - 1 : vmax - n;
    }
    vmax = std::clamp<int64_t>(vmax, 0, kVmaxMax);
    iExpLines = static_cast<int32_t>(vmax - shs1 - 1);
    LogPrintID(label, "VMAX:0x%x SSH1:0X%x 1h:%dp %2.2fus 1f:%d mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
               static_cast<unsigned>(shs1), h1, static_cast<double>(t), f1, bLongExpMode ? 1 : 0, static_cast<int>(us));

    const uint64_t v = static_cast<uint64_t>(vmax), s = static_cast<uint64_t>(std::max<int64_t>(shs1, 0));
    // VMAX and SHS1 only make sense as a pair, so all six bytes go out under one hold; a frame
    // started between them would combine a new length with an old shutter line.
    WriteSensorReg(kRegHold, 1);
    for (int i = 0; i < 3; ++i) WriteSensorReg(static_cast<uint16_t>(kRegVmax + i), Byte(v, i));
    for (int i = 0; i < 3; ++i) WriteSensorReg(static_cast<uint16_t>(kRegShs1 + i), Byte(s, i));
    return WriteSensorReg(kRegHold, 0);
}

bool CCameraK10MC::SetFPSPerc(int percent, bool autoBandwidth) {
    // No exposure set meanwhile is counted in the line before this one.
    const orq::platform::LockGuard bracket(DeviceLock());
    if (!SetLineLength(percent, autoBandwidth)) return false;
    // VMAX and SHS1 count lines of the line time: the exposure is counted again in the new one.
    SetExp(lExpTime, bAutoExp);
    CalcMaxFPS();
    return true;
}

bool CCameraK10MC::SetLineLength(int percent, bool autoBandwidth) {
    const int32_t clock = iCMOSClk;
    // Refused before anything is stored, so the percentage, the automatic flag and the line in
    // force stay as they were.
    if (clock < kSlowestKHz) return false;
    const int32_t r = std::max(ClockDivider(), 1);
    percent = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    const orq::platform::LockGuard bracket(DeviceLock());
    // Switching the automatic mode on starts it from 80. While it is already on, the percentage
    // passed in is kept, which lets the automatic step move it.
    iBandwidthPerc = autoBandwidth && !bAutoBandwidth ? kBandwidthAuto : percent;
    bAutoBandwidth = autoBandwidth;

    const int32_t lines = SensorLines(), columns = SensorColumns();
    float fps = static_cast<float>(int64_t{iBandwidthPerc} * iUsbRate.load());
    fps = fps * 10.0f;
    fps = fps / static_cast<float>(b16Bit ? 2 : 1);
    fps = fps / static_cast<float>(lines);
    fps = fps / static_cast<float>(columns);
    float lineClocks = 1000000.0f / fps;
    lineClocks = lineClocks / static_cast<float>(lines + kBlankLines);
    lineClocks = lineClocks * static_cast<float>(clock);
    lineClocks = lineClocks * 2.0f;
    lineClocks = lineClocks / 1000.0f;
    // In 16 bits at 1944 x 1224, 80 percent of USB 3 allows 43.2 frames a second. At 74250 kHz
    // that makes q 2761 and, with r = 2, a pkg of 2761, above the minimum of 2200. In 8 bits q is
    // 1380, and the minimum of 2200 applies instead.
    const int64_t q = TruncSat<int64_t>(lineClocks);
    const uint64_t half = static_cast<uint64_t>(std::max<int64_t>(int64_t{r} * q, 0)) / 2;
    const int64_t pkg = std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(half, 0xFFFF)), iMinPkg.load(), 0xFFFF);
    iPkg = static_cast<uint16_t>(pkg);

    WriteSensorReg(kRegHold, 1);
    WriteSensorReg(kRegHmax, Byte(static_cast<uint64_t>(pkg), 0));
    WriteSensorReg(kRegHmax + 1, Byte(static_cast<uint64_t>(pkg), 1));
    WriteSensorReg(kRegHold, 0);
    const double fpsReal = static_cast<double>(clock) * 1000.0 * r / (double(lines + kBlankLines) * double(pkg));
    const double size = double(b16Bit ? 2 : 1) * columns * lines * fpsReal / 1000.0 / 1000.0;
    LogPrintID(LogLabel(kClass, "SetFPSPerc"), "clk:%d fps:%2.2f size:%2.2f 1H:%dp value:%d pkg:%d\n", clock, fpsReal,
               size, static_cast<int>(q), percent, static_cast<int>(pkg));
    return true;
}

void CCameraK10MC::CalcMaxFPS() {
    // For long exposures the last figures stay in place, since the exposure rather than the line
    // length then limits the frame rate.
    if (lExpTime >= kSlowClockFromUs) return;
    const int32_t clock = iCMOSClk, r = ClockDivider(), lines = SensorLines();
    const double period = double(lines + kBlankLines) * double(iPkg.load());
    if (r <= 0 || !(period > 0.0)) return;
    const float fps = static_cast<float>(static_cast<double>(clock) * 1000.0 * r / period);
    const float data = static_cast<float>(SensorColumns()) * static_cast<float>(lines) * fps / 1000.0f / 1000.0f;
    fMaxFPS = fps;
    fDataRate = data;
    LogPrintID(LogLabel(kClass, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d\n", clock,
               static_cast<double>(data), static_cast<double>(fps), static_cast<int>(iPkg.load()));
}

bool CCameraK10MC::SetHighSpeedMode(bool on) {
    bHighSpeed = on;
    // With sensor binning neither the output mode nor the clock depends on high speed, so only the
    // flag is stored. It counts again once a region without sensor binning is set, and in the
    // shutter offset SetExp picks.
    if (SensorBinning()) return true;
    SetOutputDepth(b16Bit);
    SetCMOSClk();
    SetFPSPerc(iBandwidthPerc, bAutoBandwidth);
    SetExp(lExpTime, bAutoExp);
    SetBrightness(iOffset);
    return true;
}
