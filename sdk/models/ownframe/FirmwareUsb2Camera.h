// The firmware-era USB 2 cameras of the own-framing families: ORQK07 (colour and mono), ORQK03
// and ORQK09. Their controllers boot from an EEPROM the opening may rewrite, stream whole frames
// that start with the 32-bit head 0xBB00AA11, switch the sample depth (0xAB / 0xAC) and the sensor
// clock (0xA3 / 0xA4), and time long exposures between their mode requests 0xAE and 0xAF.
//
// FirmwareUsb2Camera holds what the three designs share: the opening, the frame read (head check,
// the next frame's head at short exposures, the 16-bit sample format) and the hooks of the frame
// loop (FirmwareUsb2Capture.cpp). Each design is an implementation class over it with its register
// map; the driver classes are thin subclasses with their exact names.
//
// Threads: the setters run on the caller's thread under the camera ID's ApiLock; the capture
// thread calls SetGain, SetExp, SetFPSPerc and SetBrightness from its own thread. Fields both use
// are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ThreadCtrl.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"
#include "sdk/models/ownframe/Usb2Opening.h"

namespace orq::capture {
class CaptureContext;
}

namespace orq::ownframe {

// How the camera sends a 16-bit sample.
enum class SampleFormat : uint8_t {
    Packed12,  // first byte bits 11..4, low nibble of the second bits 3..0 (the high nibble is junk)
    Big16,     // high byte first
};

class FirmwareUsb2Camera : public CCameraBase {
public:
    // autoStep: the body of the automatic steps beside a video capture, for the designs that have one.
    FirmwareUsb2Camera(const char *className, bool colour, SampleFormat format, ThreadCtrl::Body autoStep = nullptr);

    bool OpenCamera(int instance) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;
    bool FrameHasTailWords() const override { return false; }
    bool AcceptReadFrame(const uint8_t *frame, int64_t bytes, int waitMs) override;
    int32_t NextFrameWaitMs(int32_t waitMs) const override;
    CameraBinRule ReadoutBinRule() const override { return CameraBinRule::None; }

    // Bytes of one frame on the wire: the binned window at full resolution (the sensor does not
    // bin), one or two bytes a sample.
    uint64_t WireFrameBytes() const;

    const char *const className;
    const bool bColour;
    const SampleFormat sampleFormat;
    const Usb2Opening &opening;
    // The automatic steps beside a video capture (ORQK03, ORQK09; idle on the others).
    ThreadCtrl AutoStepThr;

protected:
    // The destructors' first step: the capture thread and the automatic steps end while the
    // design's fields are still there.
    void StopThreads();
};

// ---- ORQK07 on USB 2 ----------------------------------------------------------------------------

struct K07Usb2Model {
    const char *className;
    const char *modelName;
    const char *shortName;
    bool bColour;
};

class K07Usb2Camera : public FirmwareUsb2Camera {
public:
    explicit K07Usb2Camera(const K07Usb2Model &row);
    ~K07Usb2Camera() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    float GetSensorTempInside() override;

    void InitModelInfo();
    // The clock for fast exposures, from the binned width and depth.
    void RecoverSpeed();
    bool SetCMOSClk(int clockMHz);
    // The board as the family's clock and exposure steps take it.
    k07::Board Board() const;

    const K07Usb2Model &model;
    std::atomic<float> fLastSensorTemp{0.0f};
    // Raised as a clock change begins: the sensor leaves its stream for the change and its first
    // frame after it comes one exposure and one read-out later.
    std::atomic<uint32_t> clockChanges{0};
};

// ---- ORQK03 ------------------------------------------------------------------------------------

namespace k03 {
inline constexpr int32_t kWidth = 728, kHeight = 512;
inline constexpr uint16_t kRegRowStart = 0x3002, kRegColumnStart = 0x3004, kRegRowEnd = 0x3006,
                          kRegColumnEnd = 0x3008, kRegFrameLines = 0x300A, kRegLineLength = 0x300C,
                          kRegExposure = 0x3012, kRegGreen1 = 0x3056, kRegGreen2 = 0x305C, kRegRed = 0x305A,
                          kRegBlue = 0x3058, kRegHostCommand = 0x0040, kRegParameter = 0xFC00;
inline constexpr int32_t kFrameExtraRows = 29;
inline constexpr uint16_t kLongExposureRows = 0x2FFF;
// The gain factor of a gain (doubling every 16 steps up to 16x, then 32x at 80 and 64x at 100)
// and the colour gain register's code of a factor.
float GainFactor(int gain);
uint16_t GainFactorToCode(float factor);
}  // namespace k03

class K03Camera : public FirmwareUsb2Camera {
public:
    K03Camera();
    ~K03Camera() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    // Its 16-bit samples go out without the gamma table.
    bool Gamma16Applies() const override { return false; }

    // Write the stored gain and exposure (the slots only store them while capture runs).
    bool SetGain();
    bool SetExp();
    void InitModelInfo();
    bool Cam_SetResolution();
    void SetRGBBalance(int red, int blue);
    // The sensor's host-command register: the command's answer, 6 when it stays busy.
    int SendHostCommand(uint16_t command);
    int ChangeSensorState();
    int32_t FrameTimeUs() const;
    uint64_t ExposureRows(uint64_t us) const;

    // What the argument-less steps last wrote, and the line length of the fast clock kept while
    // the slow one runs (per camera: two cameras never skip each other's writes).
    std::atomic<int32_t> iLastGain{-1};
    std::atomic<uint64_t> lLastExp{0};
    std::atomic<int32_t> iSavedPkg{-1};

    // Whether a video frame is to be left out (neither taken nor dropped) as one the camera made
    // before a fixed exposure set during video was in force: the helper thread writes it a pause's
    // slice later, so until then, and for the frames that may have begun before that write (one
    // finished but not yet checked, the one being read out, the one exposing), the sensor runs the
    // exposure before it.
    // Those frames are at most three, and leave before the exposure the sensor ran and a read-out
    // have passed since the write (and a margin).
    bool ExposureChangeHidesFrame();
    void HideFramesBegunBeforeWrite(uint64_t sensorExpUs);
    void NoteExposureWritten(uint32_t set);
    static constexpr int32_t kFramesBegunBeforeWrite = 3;
    static constexpr uint64_t kHideMarginMs = 20;
    // Exposures set during video, and how many of them the sensor has been given.
    std::atomic<uint32_t> iExpChangesSet{0}, iExpChangesWritten{0};
    std::atomic<int32_t> iExpChangeFramesLeft{0};
    std::atomic<uint32_t> iExpChangeHideUntilMs{0};
    // The change whose exposure the helper has sent to the sensor but not yet noted as written,
    // and the frames left out meanwhile: begun before the write, they are of the three.
    std::atomic<uint32_t> iExpChangeSent{0};
    std::atomic<int32_t> iExpChangeHiddenAfterSend{0};
    std::atomic<uint64_t> lExpBeforeLast{0};  // what the sensor ran before the last applied exposure
};

// ---- ORQK09 ------------------------------------------------------------------------------------

// The sensor's 8-bit registers (written as 16-bit values).
namespace k09 {
inline constexpr uint16_t kRegRowStart = 1, kRegColumnStart = 2, kRegRows = 3, kRegColumns = 4, kRegExposure = 9,
                          kRegRestart = 11, kRegReadMode = 0x1E, kRegGain = 0x35, kRegBlackLevelMode = 0x62;
inline constexpr uint16_t kRegOffsetEE = 0x60, kRegOffsetOO = 0x61, kRegOffsetEO = 0x63, kRegOffsetOE = 0x64;
inline constexpr uint16_t kReadModeNormal = 0x8000, kReadModeLong = 0x8100;
inline constexpr uint16_t kBlackLevelAuto = 0x1498, kBlackLevelManual = 0x0499;
inline constexpr uint16_t kLongExposureRows = 0x3000;
// Exposure rows and time from which the capture thread times the exposure.
inline constexpr uint32_t kMaxRowsLong = 0x3FFF;
inline constexpr uint64_t kLongExposureUs = 10000000;
// The window starts this far into the sensor's array; a row takes this many clocks beyond its
// columns, a frame this many rows beyond its window.
inline constexpr int32_t kRowOffset = 12, kColumnOffset = 20, kLineExtra = 244, kFrameExtraRows = 32;
inline constexpr int32_t kWidth = 1280, kHeight = 1024;
uint16_t GainTableValue(int index);
}  // namespace k09

class K09Camera : public FirmwareUsb2Camera {
public:
    K09Camera();
    ~K09Camera() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int value, bool autoBandwidth) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    // The clock the camera runs: the stored one, or 24 MHz from entering long-exposure mode until
    // a clock is asked for again (a high-speed, bandwidth or depth change, or leaving the mode).
    bool HighSpeedInForce() const override { return iClockInForce.load() == 48; }

    void InitModelInfo();
    bool Cam_SetResolution();
    void SetOutputDepth(bool on);
    // 24 or 48 MHz; any other clock is refused. The clock is stored, sent and in force at once,
    // in long-exposure mode as well.
    bool SetCMOSClk(int clockMHz);
    // The request for a clock (24 or 48 MHz), which the camera runs from then on.
    void SendClock(int clockMHz);
    // Automatic black level (the sensor calibrates) or the four offsets fixed; answers the mode
    // register's write.
    bool SetBLOffset(bool automatic, int8_t ee, int8_t oo, int8_t eo, int8_t oe);
    // Reads the calibrated offsets back and fixes the larger of each pair.
    void GetBLOffset();
    // Frame time in us and exposure rows of the current window and clock.
    int32_t FrameTimeUs() const;
    uint32_t ExposureRows(uint64_t us) const;

    // Black level: a read-back is pending after the sensor was told to calibrate, once the
    // capture's frame waits add up to the settling time.
    std::atomic<bool> bBLPending{false};
    std::atomic<uint32_t> iBLSettleMs{0};
    // The clock last asked for (the camera starts at 48 MHz).
    std::atomic<int32_t> iClockInForce{48};

    // Entering long-exposure mode slows the clock at once and leaves the rows as they were: when
    // it was slowed (the steady clock's ns, taken before the request) and how long a frame begun
    // after that takes at the least (us). A free-run frame that came sooner began before, on the
    // exposure reported then.
    std::atomic<int64_t> iClockSlowedNs{0};
    std::atomic<int64_t> iSlowedFramePeriodUs{0};
    // Whether a free-run frame that has come now began before the clock was slowed.
    bool FrameBegunBeforeSlowClock() const;
};

// The body of the automatic steps beside a video capture (ORQK03, ORQK09): after 200 ms, step
// every 200 ms until running clears (the pauses test it every 10 ms), then the exit line. step
// takes the samples it may refill. A pause also ends as soon as `pending` answers true (a value
// stored for the sensor that it has not been given yet).
void RunAutoSteps(std::atomic<bool> *running, CCameraBase &cam,
                  const std::function<void(std::unique_ptr<AutoSamples> &)> &step,
                  const std::function<bool()> &pending = {});

// The capture thread bodies, installed by InitCamera.
void K07WorkingFunc(std::atomic<bool> *running, void *camera);
void K09WorkingFunc(std::atomic<bool> *running, void *camera);
void K03WorkingFunc(std::atomic<bool> *running, void *camera);
// The ORQK09 thread's long exposure of expUs: the sensor's long read mode, 100 ms, 0xAE, the
// exposure from that request on, 0xAF.
void K09TimeLongExposure(capture::CaptureContext &ctx, K09Camera &cam, uint64_t expUs);
// The ORQK03 thread's plan of a long exposure of expUs on a line of pkg clocks at clockMHz: the
// sensor parked at 0x2FFF rows, 200 ms, 0xAE; w = the parked rows' read-out (whole ms, no margin);
// up to a second one sleep of the exposure; above it E / 500000 - w / 500 half-second steps (none
// when that is not above 0) and no closing sleep; 0xAF; the read-out w. The parked rows are reset
// until 0xAE, and the camera integrates the hold + w: the exposure's whole half-seconds and w's
// rest after its own (96 ms at the slow clock's 4095-clock line, w = 2096: 12 s makes 12096 ms).
// Where that is plainly wrong (a rest of the exposure's own above 96 ms and 2 %, below about 20 s:
// 11.45 s would make 11096 ms), the hold is mended (MendLongHold).
LongHoldPlan K03LongHold(uint64_t expUs, int32_t pkg, int32_t clockMHz);
// The ORQK03 thread's long exposure of expUs by its plan, the parked rows written first. Answers
// the first chunk's time-out, the parked rows' read-out.
uint32_t K03TimeLongExposure(capture::CaptureContext &ctx, K03Camera &cam, uint64_t expUs);

}  // namespace orq::ownframe

#define ORQ_FIRMWARE_USB2_CLASS(Name, Base) \
    class Name final : public orq::ownframe::Base { \
    public:                                       \
        Name();                                   \
    };

ORQ_FIRMWARE_USB2_CLASS(CCameraK07MC, K07Usb2Camera)
ORQ_FIRMWARE_USB2_CLASS(CCameraK07MM, K07Usb2Camera)
ORQ_FIRMWARE_USB2_CLASS(CCameraK09MM, K09Camera)
ORQ_FIRMWARE_USB2_CLASS(CCameraK03MC, K03Camera)

#undef ORQ_FIRMWARE_USB2_CLASS
