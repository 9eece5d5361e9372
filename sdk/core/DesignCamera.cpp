// The non-template helpers of the design camera layer.
#include "sdk/core/DesignCamera.h"

#include <algorithm>

#include "platform/Platform.h"
#include "sdk/core/ModelSetup.h"

namespace orq {

namespace {
using namespace design;
// A line length is kept in 16 bits (StartControls casts it to uint16_t for iPkg), so a planned
// line must stop here or it would wrap to a short one.
constexpr int64_t kPkgMax = 0xFFFF;
constexpr float kFpgaRateUnit = 400000.0f;  // the FPGA's output share counts in this unit
}  // namespace

void SetFixedClock(CCameraBase &cam, const char *className, int32_t kHz) {
    if (!cam.IsOpen()) return;
    cam.LogPrintID(LogLabel(className, "SetCMOSClk"), "set clk %d M!\n", kHz);
    cam.iCMOSClk = kHz;
}

int32_t StoreBandwidth(CCameraBase &cam, int32_t request, bool autoBandwidth, int32_t autoPerc) {
    // Only the change from manual to automatic takes autoPerc. While automatic bandwidth stays on
    // the request is stored as it is, so a caller that passes iBandwidthPerc back in, as
    // FinishRegion does, keeps the current share. The old flag has to be read here, before it is
    // overwritten below.
    if (autoBandwidth && !cam.bAutoBandwidth)
        cam.iBandwidthPerc = autoPerc;
    else
        cam.iBandwidthPerc = request;
    cam.bAutoBandwidth = autoBandwidth;
    return cam.iBandwidthPerc;
}

int ChooseBandwidth(CCameraBase &cam, int percent, bool autoBandwidth, int32_t autoPerc) {
    percent = std::clamp(percent, kBandwidthMin, kBandwidthMax);
    StoreBandwidth(cam, percent, autoBandwidth, autoPerc);
    // This can differ from the share in force: a request of 70 that switches automatic bandwidth
    // on with autoPerc 80 stores 80 and answers 70.
    return percent;
}

namespace {
constexpr uint16_t kFpgaCtrl = 0;
constexpr uint8_t kReqFpgaStart = 0xAF;
constexpr int kLongExpBit6 = 6, kLongExpBit7 = 7;
void SetLongExpBits(CCameraBase &cam) {
    cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit6, true);
    cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit7, true);
}
void ClearLongExpBits(CCameraBase &cam) {
    cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit7, false);
    cam.SetFPGARegBit(kFpgaCtrl, kLongExpBit6, false);
}
}  // namespace

bool BeginInitCamera(CCameraBase &cam, ThreadCtrl::Body working) {
    // Tested before anything else, so a refused start leaves the thread bodies and buffers as they
    // were.
    if (!cam.IsOpen()) return false;
    cam.WorkingThr.SetFunc(working);
    cam.TriggerThr.SetFunc(&NoTriggerCapture);
    cam.AllocImageBuffers();
    cam.SetHPCStates();
    cam.StoreFPGAVer();
    return true;
}

void ApplyStartControls(CCameraBase &cam, int32_t autoPerc) {
    cam.SetGamma(cam.iGamma);
    cam.SetWhiteBalance(cam.iWB_R, cam.iWB_B, cam.bAutoWB);
    cam.SetBrightness(cam.iOffset);
    // StoreBandwidth brings autoPerc in only when the flag changes, and here it is already on, so
    // the share is set directly. WriteSavedControls then hands it to SetFPSPerc.
    if (cam.bAutoBandwidth) cam.iBandwidthPerc = autoPerc;
}

void StartFpga(CCameraBase &cam) {
    cam.ModifyFPGAReg(kFpgaCtrl, 0x01, 0, false);
    platform::SleepMs(20);
    cam.SendCMD(kReqFpgaStart);
}

const LongExpSwitch kLongExpBits{.enter = &SetLongExpBits, .leave = &ClearLongExpBits};
const LongExpSwitch kLongExpBitsClearOnly{.enter = nullptr, .leave = &ClearLongExpBits};

void FollowLongExpMode(CCameraBase &cam, const char *label, uint64_t us, const LongExpSwitch &sw, uint64_t longUs,
                       const LongExpLines &lines) {
    // Both branches also test the flag, so writes and log lines happen on a crossing only: with
    // longUs 1000000, a step from 999999 to 1000000 enters, and a following 2000000 does nothing.
    if (us >= longUs && !cam.bLongExpMode) {
        if (sw.enter) sw.enter(cam);
        cam.bLongExpMode = true;
        cam.LogPrintID(label, lines.enter);
    } else if (us < longUs && cam.bLongExpMode) {
        cam.LogPrintID(label, lines.exit);
        if (sw.leave) sw.leave(cam);
        cam.bLongExpMode = false;
    }
}

void LeaveLongExpModeAtStart(CCameraBase &cam, const LongExpSwitch &sw) {
    if (sw.leave) sw.leave(cam);
    // Left true, the flag would make the next FollowLongExpMode with a long exposure see no
    // crossing and skip enter's writes.
    cam.bLongExpMode = false;
}

int64_t LineForLink(const LinkLine &in) {
    // The link's rate times 1000 is exact in single precision for every rate below 671088.
    const float fps100 = static_cast<float>(int64_t{in.usbRate} * 100) * 10.0f / static_cast<float>(in.bytesPerPixel) /
                         static_cast<float>(in.rows) / static_cast<float>(in.columns);
    // Microseconds per frame, divided by the lines, times clocks per microsecond. For example
    // 300000 at 1 byte and 3000 x 2000 pixels is 50 frames/s, or 20000 µs; over 2000 lines that is
    // 10 µs, and at 74250 kHz 742.5 clocks, cut to 742.
    const float line = 1000000.0f / fps100 / (static_cast<float>(in.frameLines) * in.lineDivisor) *
                       static_cast<float>(in.clockKHz) / 1000.0f;
    // The minimum applies before the stretch, so a lower share lengthens the shortest line too: a
    // minPkg of 1000 becomes 2000 at 50 percent.
    const int64_t c = std::max<int64_t>(TruncSat(line), in.minPkg);
    // Keeps a share of 0 or less from dividing by zero or turning the line negative.
    const int32_t percent = std::max(in.percent, 1);
    // The comparison keeps c * 100 from overflowing; INT64_MAX can stand for the result because
    // the cap cuts it down anyway. A c of 742 at 50 percent gives 1484.
    return std::min<int64_t>(c > INT64_MAX / 100 ? INT64_MAX : c * 100 / percent, kPkgMax);
}

LinePlan PlanLine(bool frameMemory, int32_t hostRate, const LinkLine &in) {
    // A share of 80 on a hostRate of 300000 gives 60. The product is taken in 64 bits before it
    // becomes a float.
    if (frameMemory) return {in.minPkg, static_cast<float>(int64_t{in.percent} * hostRate) / kFpgaRateUnit};
    return {LineForLink(in), 100.0f};
}

float LinkMBps(int32_t percent, int32_t usbRate) {
    // The factor 10 is 1000 bytes per unit over 100 percent: 80 percent of 300000 is 240 MB/s.
    return static_cast<float>(int64_t{percent} * usbRate) * 10.0f / 1000.0f / 1000.0f;
}

int32_t TransferTimeUs(int64_t bytes, int32_t percent, int32_t usbRate) {
    // One MB/s is one byte per microsecond, so the quotient is already in µs: 6,000,000 bytes at
    // 240 MB/s take 25000.
    return TruncSat<int32_t>(static_cast<float>(bytes) / LinkMBps(percent, usbRate));
}

void LogFpgaOutput(CCameraBase &cam, const LogLabel &label, float fpgaPercent, int32_t bytesPerPixel, int64_t columns,
                   int64_t rows, RateLogOrder order) {
    const float out = order.thousandsTwice ? fpgaPercent * kFpgaRateUnit * 10.0f / 1000.0f / 1000.0f
                                           : fpgaPercent * kFpgaRateUnit * 10.0f / 1000000.0f;
    // Worked back from the MB/s figure rather than from fpgaPercent, so the frame rate carries the
    // rounding of the chosen order.
    const float bytes = order.thousandsTwice ? out * 1000.0f * 1000.0f : out * 1000000.0f;
    const float fps = order.perDimension ? bytes / static_cast<float>(bytesPerPixel) / static_cast<float>(rows) /
                                               static_cast<float>(columns)
                                         : bytes / static_cast<float>(bytesPerPixel * columns * rows);
    cam.LogPrintID(label, "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f \n", static_cast<double>(out),
                   static_cast<double>(fps), static_cast<double>(fpgaPercent));
}

void LogSensorRate(CCameraBase &cam, const LogLabel &label, int32_t clk, float fps, int32_t bytesPerPixel,
                   int64_t columns, int64_t rows, int32_t value, int64_t pkg, float fpgaPercent, RateLogOrder order) {
    const float bytes = static_cast<float>(bytesPerPixel * columns * rows) * fps;
    const float size = order.thousandsTwice ? bytes / 1000.0f / 1000.0f : bytes / 1000000.0f;
    cam.LogPrintID(label, "Sensor clk:%d fps:%2.2f size:%2.2f value:%d pkg:%d \n", clk, static_cast<double>(fps),
                   static_cast<double>(size), value, static_cast<int>(pkg));
    if (cam.bDDR) LogFpgaOutput(cam, label, fpgaPercent, bytesPerPixel, columns, rows, order);
}

void LogVmax(CCameraBase &cam, const char *label, int64_t vmax, int64_t ssh1, float lineUs, int32_t frameTime,
             bool longExp, uint64_t us) {
    cam.LogPrintID(label, "VMAX:0x%x SSH1:0X%x %2.2fus 1f:%d mode:%d timeus:%d\n", static_cast<unsigned>(vmax),
                   static_cast<unsigned>(ssh1), static_cast<double>(lineUs), frameTime, longExp ? 1 : 0,
                   static_cast<int>(us));
}

void CalcLinkMaxFps(CCameraBase &cam, const char *className, int64_t columns, int64_t rows, int64_t frameLines,
                    int32_t usbRate) {
    // Longer exposures return with fMaxFPS and fDataRate still holding their previous values.
    if (cam.lExpTime >= kMaxFpsBelowUs) return;
    const int32_t bytesPerPixel = cam.b16Bit ? 2 : 1;
    const int32_t clk = cam.iCMOSClk;
    const int64_t frameBytes = bytesPerPixel * columns * rows;
    if (cam.bDDR) {
        const float link = LinkMBps(cam.iBandwidthPerc, usbRate);
        const float linkFps = link * 1000.0f * 1000.0f / static_cast<float>(bytesPerPixel) / static_cast<float>(rows) /
                              static_cast<float>(columns);
        // Clocks per second over clocks per frame, in double until the end: 74250 kHz with 2250
        // lines of 1100 clocks gives 30 frames/s.
        const float sensorFps = static_cast<float>(static_cast<double>(clk) * 1000.0 /
                                                   static_cast<double>(frameLines * cam.iPkg.load()));
        const float sensorRate = static_cast<float>(frameBytes) * sensorFps / 1000.0f / 1000.0f;
        // With frames of 6,000,000 bytes, a 240 MB/s link carries 40 frames/s, so a 30 frames/s
        // sensor sets the limit and the data rate is 180 MB/s; at 150 MB/s the link would set it,
        // at 25.
        cam.fMaxFPS = std::min(sensorFps, linkFps);
        cam.fDataRate = std::min(sensorRate, link);
    } else {
        // Reads the stored frame time, so CalcFrameTime has to run first, as FinishLine does;
        // 20000 µs gives 50 frames/s.
        const float fps = static_cast<float>(1000000.0 / static_cast<double>(cam.iFrameTime.load()));
        cam.fMaxFPS = fps;
        cam.fDataRate = static_cast<float>(frameBytes) * fps / 1000.0f / 1000.0f;
    }
    cam.LogPrintID(LogLabel(className, "CalcMaxFPS"), "calc fps: clk:%d data:%2.1f fps:%2.1f pkg:%d \n", clk,
                   static_cast<double>(cam.fDataRate.load()), static_cast<double>(cam.fMaxFPS.load()),
                   static_cast<int>(cam.iPkg.load()));
}

}  // namespace orq
