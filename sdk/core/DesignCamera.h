// The camera layer the design templates stand on: DesignCamera<Base> sits between the camera
// bases (CCameraBase, CCameraCool) and a design's template (TimedCamera, Colour12Camera,
// SyncCamera, CooledCamera, K48Camera), and DesignRows is the shape of the state a camera object
// of a design carries beside its base.
//
// A design writes its tables (a family row, a class row), its state (DesignRows plus the values
// of its current readout), its bin rule (ReadoutBinRule) and the operations its sensor makes
// different: start-up, readout window, exposure, gain and offset, and the figures of its own
// line-length and frame-time formulas. The layer gives it, once: the opening log line, the size of
// the region on the camera's side of its binning, the line time, the fixed sensor clock, sensor
// register pairs, the bandwidth request, the line length the link allows, the transfer time of the
// frame memory, white balance on the FPGA's gains and the frame read-out by the bin rule; and the
// steps every design takes in the same order: the start and end of InitCamera, the end of a region
// change and of a bandwidth step, the exposure's range, the hardware-bin and frame-memory switches
// and the exposure's log line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ModelSetup.h"

namespace orq {

// ---- Helpers on any camera ----------------------------------------------------------------------
// The clock of a sensor that runs one clock only: stored and logged while the device is open (a
// closed device keeps the clock it has).
void SetFixedClock(CCameraBase &cam, const char *className, int32_t kHz);

// Stores a bandwidth request the design has already brought into its range, or autoPerc when the
// request switches automatic bandwidth on, and the automatic flag; answers the share now in force.
int32_t StoreBandwidth(CCameraBase &cam, int32_t request, bool autoBandwidth, int32_t autoPerc);
// The same for a request of any value, clamped to 40..100 % first; answers the clamped request.
int ChooseBandwidth(CCameraBase &cam, int percent, bool autoBandwidth, int32_t autoPerc);

// What the link allows: usbRate in thousands of bytes per second at 100 %, a frame of columns x
// rows pixels of bytesPerPixel, frameLines line periods a frame (times lineDivisor where the
// sensor's line holds several line lengths), the sensor clock, the shortest line and the share.
struct LinkLine {
    int32_t usbRate;
    int32_t bytesPerPixel;
    int64_t columns, rows;
    int64_t frameLines;
    float lineDivisor = 1.0f;
    int32_t clockKHz;
    int64_t minPkg;
    int32_t percent;  // 1 and above
};
// The line length, in sensor clock periods, at which a frame fits the link at full share: at least
// minPkg, then stretched by 100 / percent, at most 0xFFFF. Single precision, one operation at a
// time in the written order, truncating toward zero.
int64_t LineForLink(const LinkLine &in);

// The line and the FPGA's output share of a bandwidth step: with frame memory the memory absorbs
// the sensor's bursts, the line stays at its shortest and the FPGA paces the link at percent of
// the host's rate (hostRate, in units of 400000); without, the line is stretched until the
// sensor's output fits the link (LineForLink) and the FPGA sends at 100 %.
struct LinePlan {
    int64_t pkg;
    float fpgaPercent;
};
LinePlan PlanLine(bool frameMemory, int32_t hostRate, const LinkLine &in);

// The link's rate in MB/s at percent of usbRate (thousands of bytes per second at 100 %), and the
// time in µs it takes for bytes.
float LinkMBps(int32_t percent, int32_t usbRate);
int32_t TransferTimeUs(int64_t bytes, int32_t percent, int32_t usbRate);

// What a bandwidth step logs: the sensor's rate ("Sensor clk:%d fps:%2.2f size:%2.2f value:%d
// pkg:%d \n", size in MB/s of frames of columns x rows pixels of bytesPerPixel at fps) and, with
// frame memory, the FPGA's output ("FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f \n", in
// MB/s at fpgaPercent units of 400000 bytes per second tenths). Designs differ in the float
// operations of the figures: millionths taken in one division or as two of 1000, and the output
// frame rate over the frame's bytes at once or over bytes per pixel, rows and columns in turn.
struct RateLogOrder {
    bool thousandsTwice;  // x / 1000 / 1000 (and x * 1000 * 1000) rather than x / 1000000
    bool perDimension;    // output fps: / bytes per pixel / rows / columns rather than / frame bytes
};
inline constexpr RateLogOrder kRateLogOneStep{false, false};
inline constexpr RateLogOrder kRateLogStepwise{true, true};
void LogFpgaOutput(CCameraBase &cam, const LogLabel &label, float fpgaPercent, int32_t bytesPerPixel, int64_t columns,
                   int64_t rows, RateLogOrder order);
void LogSensorRate(CCameraBase &cam, const LogLabel &label, int32_t clk, float fps, int32_t bytesPerPixel,
                   int64_t columns, int64_t rows, int32_t value, int64_t pkg, float fpgaPercent, RateLogOrder order);

// The highest frame rate and data rate a host sees (fMaxFPS, fDataRate), worked out and logged
// below exposures of 100 ms: with frame memory the lower of the sensor's rate (frameLines lines of
// the current line length) and the link's (the current share of usbRate); without, one frame a
// frame time. Frames of columns x rows pixels.
void CalcLinkMaxFps(CCameraBase &cam, const char *className, int64_t columns, int64_t rows, int64_t frameLines,
                    int32_t usbRate);

// The line every exposure step logs: the frame length (VMAX), the shutter start, the line time in
// µs, the frame time, whether long-exposure mode is on and the exposure in µs.
void LogVmax(CCameraBase &cam, const char *label, int64_t vmax, int64_t ssh1, float lineUs, int32_t frameTime,
             bool longExp, uint64_t us);

// The first steps of InitCamera on a camera without trigger input: false while the device is
// closed; else the capture thread's body (working), the empty trigger body, the image buffers, the
// hot-pixel states and the FPGA's version.
bool BeginInitCamera(CCameraBase &cam, ThreadCtrl::Body working);

// What InitCamera applies again once the start-up tables ran: gamma, white balance and offset,
// and with automatic bandwidth on, the bandwidth autoPerc.
void ApplyStartControls(CCameraBase &cam, int32_t autoPerc);

// The FPGA's start on the FX3 boards: bit 0 of control register 0 cleared on its last known value
// (a fresh read is not trusted before the FPGA has been set up), 20 ms, then the start request,
// which also sets the frame memory up.
void StartFpga(CCameraBase &cam);

// ---- Long-exposure mode ----------------------------------------------------------------------------
// What entering and leaving long-exposure mode writes (either may be null: nothing).
struct LongExpSwitch {
    void (*enter)(CCameraBase &cam);
    void (*leave)(CCameraBase &cam);
};
// The FX3 designs' pair: FPGA register 0 bits 6 and 7 set on entering (6 first), cleared on
// leaving (7 first).
extern const LongExpSwitch kLongExpBits;
// Leaving only: the bits are set elsewhere (by the capture thread before a long pass).
extern const LongExpSwitch kLongExpBitsClearOnly;
// The log lines of the change.
struct LongExpLines {
    const char *enter = "-----Enter long exp mode\n";
    const char *exit = "-----Exit long exp mode\n";
};
// Long-exposure mode follows the exposure: from longUs on it is entered (enter's writes, the flag,
// the log line), below it left (the log line, leave's writes, the flag cleared).
void FollowLongExpMode(CCameraBase &cam, const char *label, uint64_t us, const LongExpSwitch &sw,
                       uint64_t longUs = 1000000, const LongExpLines &lines = {});
// Start-up out of long-exposure mode: leave's writes and the flag cleared, before the exposure is
// programmed (which enters the mode again when it asks for it). A camera keeps its FPGA registers
// across a close, so one opened again may still be in the mode, and an initialisation that
// rewrites the registers leaves it whatever the flag said.
void LeaveLongExpModeAtStart(CCameraBase &cam, const LongExpSwitch &sw = kLongExpBits);

// ---- The state shape ------------------------------------------------------------------------------
// The class row and the family row a camera object keeps for its life. Not copied: the design's
// state beside them is per camera object, so two open cameras of one class never share it.
template <class Model, class Family = void>
class DesignRows {
public:
    DesignRows(const Model &row, const Family &familyRow) : model(row), family(familyRow) {}
    DesignRows(const DesignRows &) = delete;
    DesignRows &operator=(const DesignRows &) = delete;

    const Model &model;
    const Family &family;

protected:
    ~DesignRows() = default;
};

template <class Model>
class DesignRows<Model, void> {
public:
    explicit DesignRows(const Model &row) : model(row) {}
    DesignRows(const DesignRows &) = delete;
    DesignRows &operator=(const DesignRows &) = delete;

    const Model &model;

protected:
    ~DesignRows() = default;
};

// ---- The camera layer -----------------------------------------------------------------------------
// A design template derives from DesignCamera<Base> and from its state (a DesignRows):
//     template <class Base> class TimedCamera : public DesignCamera<Base>, public TimedState
// className names the class in the log; clockKHz is the sensor clock SetCMOSClk keeps.
template <class Base>
class DesignCamera : public Base {
    static_assert(std::is_base_of_v<CCameraBase, Base>);

public:
    DesignCamera(const char *className, int32_t clockKHz) : Base(), className_(className), clockKHz_(clockKHz) {
        this->CreateDevice();
        this->LogPrintID(LogLabel(className, className), "CCAMERA::CCAMERA()\n");
    }
    ~DesignCamera() override = default;

    // Mono sensors have no balance to set; colour ones set it on the FPGA's gains.
    bool SetWhiteBalance(int red, int blue, bool autoWB) override {
        if (!this->CapFlag(kCapColor)) return true;
        return this->SetWhiteBalanceFPGA(red, blue, autoWB);
    }
    // The frame read-out follows the class's bin rule.
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override {
        return this->GetImageByRule(buf, bytes, waitMs, this->CapFlag(kCapColor), this->ReadoutBinRule());
    }

    // The camera bins itself: hardware bin asked for at a bin its rule takes.
    bool HardwareBinInEffect() const {
        return CCameraBase::BinsInCamera(this->ReadoutBinRule(), this->iBin, this->bHardwareBin);
    }
    // Sensor pixels per delivered pixel on the camera's side of the binning: 1 while the camera
    // bins, 2 at bin 4 (2 x 2 in the camera, the rest in software), else the bin; for the current
    // bin and flag, or for the ones a setter is about to take.
    int32_t CameraBinFactor(int32_t bin, bool hardwareBin) const {
        return CCameraBase::BinsInCamera(this->ReadoutBinRule(), bin, hardwareBin) ? (bin == 4 ? 2 : 1) : bin;
    }
    int32_t CameraBinFactor() const { return CameraBinFactor(this->iBin, this->bHardwareBin); }
    // Columns and lines the camera delivers for the current region.
    int32_t CameraWidth() const { return this->iWidth * CameraBinFactor(); }
    int32_t CameraHeight() const { return this->iHeight * CameraBinFactor(); }
    // What a bandwidth step starts from: the frame the camera delivers, the sensor clock, the
    // host's link and the bytes of a pixel.
    struct FrameFigures {
        int64_t columns, rows;
        int32_t clk;
        bool usb3;
        int32_t bytesPerPixel;
    };
    FrameFigures CurrentFrame() const {
        return {CameraWidth(), CameraHeight(), this->iCMOSClk, this->bUSB3Host, this->b16Bit ? 2 : 1};
    }
    // The frame memory's transfer time of the current frame at the current share of usbRate; 0
    // without frame memory.
    void SetTransferTime(int32_t usbRate) {
        const int64_t bytes = (this->b16Bit ? 2 : 1) * int64_t{CameraWidth()} * CameraHeight();
        this->iTransferTime = this->bDDR ? TransferTimeUs(bytes, this->iBandwidthPerc, usbRate) : 0;
    }
    // The line time in µs of the current line length (lineFactor line lengths a line).
    float LineTimeUs(int32_t lineFactor = 1) const {
        return static_cast<float>(lineFactor) * static_cast<float>(this->iPkg.load()) * 1000.0f /
               static_cast<float>(this->iCMOSClk.load());
    }

    // The sensor clock for the current mode; most sensors run one clock.
    virtual void SetCMOSClk() { SetFixedClock(*this, className_, clockKHz_); }

    // ---- Steps every design takes alike ------------------------------------------------------
    // The design's own steps they call (declared by ORQ_DESIGN_OPERATIONS).
    virtual bool Cam_SetResolution() = 0;
    virtual void CalcFrameTime() = 0;
    virtual void CalcMaxFPS() = 0;

    // The end of InitCamera: the saved controls written to the camera in the order every design
    // keeps: gamma, white balance, offset, automatic bandwidth starting at autoPerc, the sensor
    // clock, the readout of the saved bin and flags (selectReadout, the design's sensor mode),
    // bandwidth, gain and exposure.
    template <class SelectReadout>
    void WriteSavedControls(int32_t autoPerc, SelectReadout selectReadout) {
        ApplyStartControls(*this, autoPerc);
        SetCMOSClk();
        selectReadout();
        this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
        this->SetGain(this->iGain, this->bAutoGain);
        this->SetExp(this->lExpTime, this->bAutoExp);
    }
    // The end of a region change: the region to sensor and FPGA, then clock, bandwidth and
    // exposure for it.
    void FinishRegion() {
        Cam_SetResolution();
        SetCMOSClk();
        this->SetFPSPerc(this->iBandwidthPerc, this->bAutoBandwidth);
        this->SetExp(this->lExpTime, this->bAutoExp);
    }
    // The end of a bandwidth step: the frame time of the new line, the exposure on it and the
    // highest frame rate.
    void FinishLine() {
        CalcFrameTime();
        this->SetExp(this->lExpTime, this->bAutoExp);
        CalcMaxFPS();
    }
    // The start of SetExp: the exposure brought into the designs' range and stored with its
    // automatic flag; answers it.
    uint64_t StoreExposure(uint64_t us, bool autoExp) {
        this->bAutoExp = autoExp;
        const uint64_t e = std::clamp(us, design::kExpMinUs, design::kExpMaxUs);
        this->lExpTime = e;
        return e;
    }
    // SetHardwareBin: at a bin the camera does not bin (binsHere false) only the flag is kept, for
    // the next readout change. Otherwise the change is refused unless the region fits under the
    // new flag (HardwareBinRegionFits) and the design's own limits (fits); then the flag changes
    // and reapply(restartVideo) programs the new readout with the capture stopped.
    template <class Reapply>
    bool SwitchHardwareBin(bool on, bool binsHere, bool fits, Reapply reapply) {
        if (!binsHere) {
            this->bHardwareBin = on;
            return true;
        }
        if (!this->HardwareBinRegionFits(on, this->iBin) || !fits) return false;
        this->bHardwareBin = on;
        reapply(this->StopCaptureForChange());
        return true;
    }
    // SetDDRMode: a board with frame memory switches it and programs its region again; one
    // without only keeps the flag.
    bool SwitchFrameMemory(bool frameMemory, bool on) {
        return frameMemory ? this->SetDDRModeRestart(on) : this->SetDDRModeFlag(on);
    }

    // What a camera starts with before its saved settings load: the sensor clock, automatic
    // bandwidth at bandwidthStart (usb3Bandwidth kept for USB 3 hosts), the shortest line and the
    // frame-memory flag.
    void StartControls(int32_t pkg, bool frameMemory, int32_t bandwidthStart = 80, int32_t usb3Bandwidth = 100) {
        this->iCMOSClk = clockKHz_;
        this->iBandwidthPerc = bandwidthStart;
        this->bAutoBandwidth = true;
        this->iBandwidthPercUSB3 = usb3Bandwidth;
        this->iPkg = static_cast<uint16_t>(pkg);
        this->bDDR = frameMemory;
    }
    // The saved settings, and the loaded white balance brought into range (the device is not
    // open yet: values only).
    void LoadControls() {
        this->LoadSetting();
        if (this->CapFlag(kCapColor)) this->SetWhiteBalanceFPGA(this->iWB_R, this->iWB_B, this->bAutoWB);
    }

    // 16- and 24-bit values over consecutive 8-bit sensor registers, lowest byte first; answer
    // the last write.
    bool WritePair(uint16_t lowReg, uint32_t value) {
        this->WriteSensorReg(lowReg, static_cast<uint8_t>(value & 0xFF));
        return this->WriteSensorReg(static_cast<uint16_t>(lowReg + 1), static_cast<uint8_t>((value >> 8) & 0xFF));
    }
    bool Write3(uint16_t lowReg, uint32_t value) {
        WritePair(lowReg, value);
        return this->WriteSensorReg(static_cast<uint16_t>(lowReg + 2), static_cast<uint8_t>((value >> 16) & 0xFF));
    }

private:
    const char *const className_;
    const int32_t clockKHz_;
};

}  // namespace orq

// The operations every design writes for itself, declared once here and placed in the design
// template's class body: the virtual operations its sensor makes different, and the steps its
// start-up, region and bandwidth changes share.
//     template <class Base>
//     class TimedCamera : public DesignCamera<Base>, public TimedState {
//     public:
//         explicit TimedCamera(const TimedModel &row);
//         ORQ_DESIGN_OPERATIONS
//         ... what only this design has
#define ORQ_DESIGN_OPERATIONS                                                    \
    bool InitCamera() override;                                                  \
    bool SetResolution(int width, int height, int bin, int imgType) override;    \
    bool SetStartPos(int x, int y) override;                                     \
    CCameraBase::StartPoint AlignStart(int x, int y) const override;             \
    bool SetGain(int gain, bool autoGain) override;                              \
    bool SetBrightness(int offset) override;                                     \
    bool SetHighSpeedMode(bool on) override;                                     \
    bool SetHardwareBin(bool on) override;                                       \
    bool SetFPSPerc(int percent, bool autoBandwidth) override;                   \
    bool SetExp(uint64_t us, bool autoExp) override;                             \
    void InitModelInfo();              /* the model's constants, at construction */      \
    bool Cam_SetResolution() override; /* the region to sensor and FPGA */               \
    void CalcFrameTime() override;     /* frame and transfer time of the current line */ \
    void CalcMaxFPS() override;        /* highest frame and data rate, for the host */
