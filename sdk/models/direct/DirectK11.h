// The ORQK11 cameras: seven classes on one 1936 x 1216 sensor of 8-bit registers at 16-bit
// addresses (0x0200-0x0831), uncooled (CCameraBase: MC, MM, MM Mini) and cooled (CCameraCool:
// MC-Cool, MM-Cool and the Pro classes with DDR frame memory). Every register path exists twice,
// chosen by the controller's firmware version byte: new firmware (above 17) takes frame length,
// line length, window and colour gains in FPGA registers and times long exposures through the
// FPGA (register 0 bits 6 and 7, register 11 in the frame loop); old firmware takes frame and line
// length in sensor registers and stretches long exposures by slowing the sensor clock (13920 kHz)
// and widening the line (a ladder up to 0xFFFF).
//
// K11Camera<Base> holds every operation once; a class is a row (K11Model). Values a class keeps
// (minimum line length, USB rate constant) are kept per camera object. Leaving long-exposure mode
// sets the line the settings in force give, so a region, depth or bandwidth change made in the
// mode holds afterwards; on old firmware, the exposure range ends where its 16-bit frame length
// on the longest line ends.
//
// Threads: the operations run under the camera ID's ApiLock, except SetExp, SetGain and
// SetWhiteBalance (the automatic steps) and SetFPSPerc (the capture thread's bandwidth step).
// SetExp, SetGain and SetFPSPerc each run whole under the device lock: a hold of the sensor
// (register 0x20C) is never closed halfway through another thread's writes, and an exposure is
// never counted in a line that another thread changes meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"

namespace orq::capture {
class CaptureContext;
}

namespace orq::direct {

enum class K11Variant : uint8_t { Standard, Pro, Mini };

struct K11Model {
    const char *className;   // "CCameraK11MC_Pro"
    const char *modelName;   // "QVX ORQK11MC-Pro"
    const char *shortName;   // "ORQK11MC-Pro": the settings key
    bool colour;
    int32_t bayer;
    int64_t longestUs;
    bool highSpeed, st4, usb3;
    bool ddr;
    int32_t newClockKHz;     // the clock new firmware runs, and SetFPSPerc's lowest there
    int32_t pkgAtStart;
    K11Variant variant;
};

std::span<const K11Model> K11Models();

// State every ORQK11 camera carries beside the camera base.
class K11State {
public:
    explicit K11State(const K11Model &row) : model(row) {}
    K11State(const K11State &) = delete;
    K11State &operator=(const K11State &) = delete;
    virtual ~K11State() = default;

    // Firmware above 17 takes the FPGA paths.
    virtual bool NewFirmware() const = 0;
    // The resume steps of the frame loop (the sensor out of standby, then the data let through).
    virtual void StartSensorStreaming() = 0;
    // The standby steps of the frame loop.
    virtual void StopSensorStreaming() = 0;

    const K11Model &model;
    std::atomic<int32_t> iMinPkg{0};
    std::atomic<int32_t> iUsbRate{43272};
};

K11State *K11StateOf(CCameraBase *camera);

// The ORQK11 frame loop (thread body), installed by InitCamera.
void K11WorkingFunc(std::atomic<bool> *running, void *camera);
// The timed part of one long exposure of the frame loop, on the thread that runs it. New firmware
// opens the exposure gate (FPGA register 11 bit 0), waits in 100 ms steps, lets the sensor settle
// (200 ms steps by exposure) and closes the gate, all within the exposure: the gate closes when the
// exposure has passed since it opened, by the clock. Old firmware only waits for the sensor's own
// exposure. Answers the first chunk's time-out after it.
uint32_t K11LongExposure(capture::CaptureContext &ctx, uint64_t expUs);
// New firmware's own steps for a long exposure of expUs: up to a second the gate for the exposure
// less 200 ms; above it 100 ms steps, the one that first finds the exposure passed (before its
// sleep) the last, then the settle (200 ms steps by exposure): the span the gate is held, in ms.
uint64_t K11GateSpanMs(uint64_t expUs);
// Whether the frame loop keeps those steps for expUs: where their span is within 2 % or 8 lines of
// lineUs of the exposure. Elsewhere the gate is held for the exposure itself.
bool K11KeepsItsSteps(uint64_t expUs, double lineUs);

template <class Base>
class K11Camera : public Base, public K11State {
    static_assert(std::is_base_of_v<CCameraBase, Base>);

public:
    explicit K11Camera(const K11Model &row);
    ~K11Camera() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    CCameraBase::StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetDDRMode(bool on) override { return model.ddr ? this->SetDDRModeRestart(on) : this->SetDDRModeFlag(on); }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    void SetPatternAdjust(int) override {}
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override {
        return model.colour ? this->GetImageColor(buf, bytes, waitMs) : this->GetImageMono(buf, bytes, waitMs);
    }

    // ---- Steps ----------------------------------------------------------------------------
    bool NewFirmware() const override { return this->FirmwareVersion() > 17; }
    void StartSensorStreaming() override;
    void StopSensorStreaming() override;
    void InitModelInfo();
    bool Cam_SetResolution();
    void SetOutputDepth(bool sixteenBit);
    bool SetCMOSClk(int32_t kHz);
    void CalcFrameTime();
    void CalcMaxFPS();

    // The clock of normal operation: the class's on new firmware, else 74250 kHz.
    int32_t NormalClock() const;
    // The clock of the mode in force: old firmware's slow clock in long-exposure mode, else the
    // normal one.
    int32_t ModeClock() const;
    // The longest exposure: the class's, on old firmware no more than its registers make.
    uint64_t LongestUs() const;
    int32_t ExposureRangeMax() const override;
    // The host's rate constant of the frame memory's output.
    int32_t HostRate() const { return this->bUSB3Host ? 385000 : 43272; }

private:
    // The line length the region, output depth and bandwidth in force give at this clock, with
    // the line time the link allows (without frame memory) and the frame memory's output share.
    struct LineChoice {
        int64_t pkg;
        float lineUs;
        float share;
    };
    LineChoice BandwidthLine(int32_t clock) const;
    void WriteSensorPkg(uint32_t pkg);
    // Old firmware outside long-exposure mode: the line widened where VMAX cannot hold the
    // exposure on the line of the settings, and back to that line once it can (under the device
    // lock, in SetExp).
    void FitLineToExposure(uint64_t us);
    bool lineFitted_ = false;
};

extern template class K11Camera<CCameraBase>;
extern template class K11Camera<CCameraCool>;

}  // namespace orq::direct

#define ORQ_K11_CLASS(Name, Base)                              \
    class Name final : public orq::direct::K11Camera<Base> {    \
    public:                                                     \
        Name();                                                 \
    };

ORQ_K11_CLASS(CCameraK11MC, CCameraBase)
ORQ_K11_CLASS(CCameraK11MC_C, CCameraCool)
ORQ_K11_CLASS(CCameraK11MC_Pro, CCameraCool)
ORQ_K11_CLASS(CCameraK11MM, CCameraBase)
ORQ_K11_CLASS(CCameraK11MM_C, CCameraCool)
ORQ_K11_CLASS(CCameraK11MM_Mini, CCameraBase)
ORQ_K11_CLASS(CCameraK11MM_Pro, CCameraCool)

#undef ORQ_K11_CLASS
