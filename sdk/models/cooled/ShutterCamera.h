// What the ORQK12 and ORQK13 cameras share: one design of an 8-bit-register sensor at 16-bit
// addresses (request 0xB6) timed by a frame length (VMAX, in the FPGA) and a shutter register, with
// a sensor-side 2 x 2 bin, a high-speed 8-bit readout and, on the builds with frame memory, an
// FPGA that paces the link and times long exposures.
//
// What differs between the two families is a table (ShutterFamily: the model constants, clocks,
// link rates, bandwidth defaults, start-up table, capture bodies and a few figures of the rate
// reports) plus the register map of each sensor, which each family writes as a small subclass
// of ShutterCamera<Base, State> (K12Camera, K13Camera): the window, readout modes, exposure, gain
// and offset registers, and the lines a frame counts. What differs between the classes of a
// family is a row (ShutterModel).
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp, SetGain and SetFPSPerc, which the automatic-exposure steps and the capture thread also
// call. The per-readout values the capture thread and SetFPSPerc read live in each camera object
// (ShutterState) and are atomic, so two open cameras of one class never share them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/Log.h"
#include "sdk/core/ModelSetup.h"
#include "sdk/core/StretchedLine.h"
#include "sdk/core/ThreadCtrl.h"

namespace orq::cooled {

// What one family of these sensors and boards fixes.
struct ShutterFamily {
    // The model constants every class of the family shares; names, colour, capabilities and the
    // unity gain are filled in per class (unity gain from fElecPerADU).
    ModelSetup setup;
    uint32_t hwBinMask;  // bit n: the sensor bins itself at bin n when hardware bin is on
    CCameraBase::CameraBinRule binRule;

    // Sensor clocks in kHz: the slowest clock a class without frame memory runs at (and starts
    // with), and the clock of the builds with frame memory.
    int32_t iClockKHz;
    int32_t iFrameMemoryClockKHz;
    // Shortest line the camera object starts with, without and with frame memory.
    int32_t iStartPkg;
    int32_t iStartPkgFrameMemory;

    // The link: rate constants of a USB 3 and a USB 2 host, the automatic bandwidth on each.
    int32_t iUsb3Rate, iUsb2Rate;
    int32_t iBandwidthUsb3, iBandwidthUsb2;

    // Rate reports: no new maximum frame rate from this exposure on; the frame overhead in lines
    // of the sensor frame rate SetFPSPerc logs; the sensor frame rate of the frame-memory report
    // rounded to single precision; the frame length in the CalcMaxFPS line.
    uint64_t maxFpsBelowUs;
    int64_t iLoggedOverheadLines;
    bool bSingleSensorFps;
    bool bLogFrameLength;

    // Start-up table and the capture bodies InitCamera installs.
    std::span<const RegInitEntry> sensorInit;
    ThreadCtrl::Body workingFunc;
    ThreadCtrl::Body triggerFunc;
    // InitCamera gives the camera its product ID as log identity, which the capture thread's
    // lines carry; the driver's own lines never do.
    bool bCaptureLogId = false;
};

// What one driver class fixes.
struct ShutterModel {
    const char *className;  // "CCameraK12MC_Pro"
    const char *modelName;  // "QVX ORQK12MC-Pro"
    const char *shortName;  // "ORQK12MC-Pro": also the settings key
    const ShutterFamily *family;
    bool bColour;
    // Frame memory: the FPGA paces the link (bandwidth register) and times long exposures
    // (exposure-length register); the sensor runs at the frame-memory clock.
    bool bFrameMemory;
    bool bGuidePort;
    int32_t iCoolerType;  // 0: the base's own
};

// State every camera object of these families carries beside the camera base.
class ShutterState {
public:
    explicit ShutterState(const ShutterModel &row)
        : model(row), family(*row.family),
          iMinPkg(row.bFrameMemory ? row.family->iStartPkgFrameMemory : row.family->iStartPkg),
          iRate(row.family->iUsb3Rate) {}
    ShutterState(const ShutterState &) = delete;
    ShutterState &operator=(const ShutterState &) = delete;
    virtual ~ShutterState() = default;

    // Bytes of one frame on the pipe for the current region (0: none).
    virtual uint32_t PipeFrameBytes(CCameraBase &cam) const {
        const int bytes = cam.GetFrameBytes();
        return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }

    const ShutterModel &model;
    const ShutterFamily &family;
    std::atomic<int32_t> iMinPkg;  // shortest line of the current readout mode
    std::atomic<int32_t> iRate;    // the link's rate constant (SetOutputDepth)
    // The line length the bandwidth asks for (SetFPSPerc). Without frame memory a stretched frame
    // longer than the frame counter holds runs on a longer line (iPkg) for as long as its exposure
    // needs it; SetExp goes back to the bandwidth's after.
    StretchedLine stretchedLine;
};

template <class Base, class State>
class ShutterCamera : public Base, public State {
    static_assert(std::is_base_of_v<CCameraBase, Base>);
    static_assert(std::is_base_of_v<ShutterState, State>);

public:
    explicit ShutterCamera(const ShutterModel &row);
    ~ShutterCamera() override = default;

    // ---- Virtual operations every family shares ----------------------------------------------
    bool InitCamera() override;
    bool SetHardwareBin(bool on) override;
    bool SetDDRMode(bool on) override {
        return this->model.bFrameMemory ? this->SetDDRModeRestart(on) : this->SetDDRModeFlag(on);
    }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override {
        return this->model.bColour ? this->SetWhiteBalanceFPGA(red, blue, autoWB) : true;
    }
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override {
        return this->GetImageByRule(buf, bytes, waitMs, this->model.bColour, this->family.binRule);
    }
    typename Base::CameraBinRule ReadoutBinRule() const override { return this->family.binRule; }

    // ---- Steps --------------------------------------------------------------------------------
    // A line of the driver's own operations: no camera identity.
    template <class... Args>
    void DriverLog(const char *label, const char *format, Args... args) const {
        orq::LogPrint(-1, label, format, args...);
    }
    void InitModelInfo();
    void CalcFrameTime();
    void CalcMaxFPS();

    bool HwBinAt(int32_t bin) const {
        return this->bHardwareBin && bin >= 0 && bin < 32 && ((this->family.hwBinMask >> bin) & 1u);
    }
    // The clock SetFPSPerc needs at least: the frame-memory clock, else the slowest one.
    int32_t ClassClockKHz() const {
        return this->model.bFrameMemory ? this->family.iFrameMemoryClockKHz : this->family.iClockKHz;
    }
    int32_t HostRate() const { return this->bUSB3Host ? this->family.iUsb3Rate : this->family.iUsb2Rate; }
    int32_t AutoBandwidth() const {
        return this->bUSB3Host ? this->family.iBandwidthUsb3 : this->family.iBandwidthUsb2;
    }
    // The bandwidth SetFPSPerc(percent, autoBandwidth) sets: the automatic one when automatic
    // bandwidth is switched on, else percent within the family's range.
    int32_t BandwidthFor(int percent, bool autoBandwidth) const;
    float LineTimeUs() const {
        return static_cast<float>(this->iPkg.load()) * 1000.0f / static_cast<float>(this->iCMOSClk.load());
    }
    // Bytes of one frame as the camera reads it out.
    int64_t ReadoutBytes() const { return ReadoutColumns() * ReadoutLines() * (this->b16Bit ? 2 : 1); }

protected:
    // SetFPSPerc's line length, frame time and exposure, with nothing in the way.
    bool ApplyFPSPerc(int percent, bool autoBandwidth);
    // SetExp's line for an exposure of us: the bandwidth's line, or, when `stretched` and a frame of
    // us / L + extraLines lines would not fit maxLines, the shortest longer line it fits (at most
    // the FPGA's longest). Made the line in use (FPGA, iPkg, frame time) when it is not already.
    void UseLineFor(uint64_t us, bool stretched, int64_t maxLines, int64_t extraLines, const char *label);

    // ---- What each sensor's register map decides -----------------------------------------------
    // Start-up after the sensor table, up to the cooler: false when the camera cannot run.
    virtual bool StartSensor() = 0;
    // Start-up after the controls' first values: the clock, readout, exposure and bandwidth.
    virtual void FinishInit() = 0;
    // The readout of a camera-binning change, after the capture stopped.
    virtual void BeforeReapply(bool /*hardwareBin*/) {}
    // Lines and columns the camera reads out for the current region.
    virtual int64_t ReadoutLines() const = 0;
    virtual int64_t ReadoutColumns() const = 0;
    // Lines a sensor frame spends beyond the image lines, in SetFPSPerc's line length.
    virtual int64_t PkgOverheadLines() const = 0;
    // Lines of the frame time, and of a sensor frame in the frame-memory rate report.
    virtual int64_t FrameTimeLines() const = 0;
    virtual int64_t SensorFrameLines() const = 0;
    // The frame rate the FPGA's output of `bytesPerSecond` carries, as SetFPSPerc reports it: over
    // the bytes of a sample, the lines and the columns read out, in turn.
    virtual double FpgaOutputFps(double bytesPerSecond) const {
        return bytesPerSecond / (this->b16Bit ? 2 : 1) / static_cast<double>(ReadoutLines()) /
               static_cast<double>(ReadoutColumns());
    }

    // The sensor window and FPGA frame size of the current region, and the sensor clock.
    virtual bool Cam_SetResolution() = 0;
    virtual void SetCMOSClk() = 0;

    // A start rounded to 4 columns and 2 rows, with the window kept on the sensor.
    CCameraBase::StartPoint AlignStart(int x, int y) const override;
    // Stores AlignStart's start and moves the dark frame and hot-pixel table with it.
    void PlaceStart(int x, int y);
    // SetStartPos with the region of width x height at bin centred on the sensor.
    void StartCentred(int width, int height, int bin);
    // The end of every region change: the window, then clock, bandwidth and exposure for the new
    // frame (Retime); answers true.
    bool FinishRegion();
    void Retime();
    // Stops a capture, re-applies the readout and region, and restarts a video run.
    void Reapply(bool hardwareBin);
};

}  // namespace orq::cooled

// A driver class of the design: a thin subclass of its family's template on its base, built from
// its row (the family file's RowOf).
#define ORQ_SHUTTER_CLASS(Family, Name, Base)                    \
    class Name final : public orq::cooled::Family<Base> {        \
    public:                                                      \
        Name();                                                  \
    };
#define ORQ_SHUTTER_CTOR(Family, Name) \
    Name::Name() : Family(orq::cooled::RowOf(#Name)) {}
