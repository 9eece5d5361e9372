// The frame-reload cameras: ten families (ORQK19, ORQK20, ORQK21, ORQK23, ORQK29, ORQK30, ORQK31,
// ORQK37, ORQK46, ORQK47) whose capture thread times long exposures through FPGA register 11 and
// re-reads a long frame that arrived incomplete from the camera's DDR memory.
//
// Each family drives its own sensor register map; one operations object per map (SensorMap)
// holds what differs in formulas and register writes. What differs between families in
// constants is a family table (ReloadFamily); what differs between classes of a family is a row
// (ReloadModel). ReloadCamera<Base> holds every slot once, for the uncooled (CCameraBase) and the
// cooled (CCameraCool) classes, and hands the sensor-specific steps to the family's map.
//
// The capture thread of every family is the shared engine's (sdk/core/CaptureEngine.h) with the
// family's design data: stream steps, frame-size rule, long-exposure sequence, chunk rule and
// log texts (ReloadCapture.cpp).
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp and SetFPSPerc, which the automatic-exposure step and the capture thread also call. The
// values a readout mode fixes (shortest line, USB rate) live in each camera object, so two open
// cameras of one class never share timing state; they are atomic because the capture thread
// reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/api/Factory.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/FilledIn.h"
#include "sdk/core/StretchedLine.h"

namespace orq::reload {

// The capture variant of a family: its stream steps, frame-size rule, long-exposure sequence and
// the thread's family points.
enum class Design : uint8_t { K19, K20, K21, K23, K29, K30, K31, K37, K46, K47 };

class SensorMap;
struct K29Params;
class ReloadState;

// What one family of sensors and boards fixes.
struct ReloadFamily {
    const char *name;  // "ORQK19"
    Design design;
    const SensorMap *map;

    double dPixelSize;
    int32_t iADCBits;
    uint8_t bins[4];  // offered bins, 0 ends the list
    bool bHardwareBin;  // the sensor bins (at bin 2) itself
    bool bHighSpeed;    // a high-speed readout is offered

    int32_t iGainMax, iGainDefault;
    int32_t iOffsetMax, iOffsetDefault;
    float fElecPerADU;
    int32_t iOffsetLowGain, iOffsetUnityGain, iHighGain, iOffsetHighGain;
    int32_t iAutoGainMax;

    // Frame timing: a frame has the window's lines plus iBlankLines; the USB rate (thousands of
    // bytes per second) of a USB 3 host; automatic bandwidth starts from 100 % on a USB 3 host
    // (else 80 %) when bAutoFullOnUsb3, from 80 % on either host otherwise.
    int32_t iBlankLines;
    int32_t iUsb3Rate;
    bool bAutoFullOnUsb3;
    int32_t iUSB3BandwidthPerc;
    bool bLogPkg;           // SetFPSPerc logs the line length the link allows ("pkg:%d")
    bool bDigitalTempSource;  // iTempSource 0 (the digital sensor) set by the constructor

    // The long-exposure switch of SetExp: whether entering it sets FPGA register 0 bits 6 and 7
    // (else the capture thread sets them on each long pass), and its log lines.
    bool bSetExpSetsLongBits = true;
    const char *enterLongLine = "-----Enter long exp mode\n";
    const char *exitLongLine = "-----Exit long exp mode\n";
    bool bExitLineAfterBits = false;  // leaving logs after the bits are cleared (else before)
    int32_t iUnityGainFixed = -1;  // >= 0: the unity gain, else worked out from e/ADU
    const K29Params *k29 = nullptr;  // the constants of the ORQK29 design's families
    // Per bin factor (0..4): the column and row shifts of even and odd pixels with which the dark
    // and hot-pixel maps follow a hardware-binned frame; null: no shifts.
    const int8_t (*hwBinShift)[5][4] = nullptr;
    bool bThermistorTempSource = false;  // iTempSource 1 (the thermistor) set by the constructor
};

// What one driver class fixes.
struct ReloadModel {
    const char *className;  // "CCameraK19MC_Pro"
    const char *modelName;  // "QVX ORQK19MC Pro"
    const char *shortName;  // "ORQK19MC-Pro": also the settings key
    const ReloadFamily *family;
    bool bCooled;   // base CCameraCool
    bool bDDR;      // DDR frame memory
    bool bColour;
    bool bGuidePort;
    int32_t iMaxWidth, iMaxHeight;
    int32_t iWBR, iWBB;
    int32_t iMinPkg;  // shortest line of the normal readout, also the constructor's iPkg
    std::span<const RegInitEntry> sensorInit;  // start-up table
    int32_t iBayer = RGGB;          // reported pattern (mono sensors report one too)
    float fElecPerADU = 0.0f;       // > 0: this class's own e/ADU, else the family's
    int32_t iOffsetLowGain = -1, iOffsetUnityGain = -1, iHighGain = -1, iOffsetHighGain = -1;  // >= 0: own
    uint8_t simCapability = 3;      // the FPGA capability byte the simulated camera answers
    bool bTriggerCapture = false;   // captures in the external-trigger modes
    int32_t iBinnedPkg = 0;         // shortest line of the sensor's own 2 x 2 readout, where it has one
    FilledInList filledIn{};        // what of the above (or of its mode tables) this build filled in
};

// The rows in product-table order.
std::span<const ReloadModel> Models();

// State every frame-reload camera object carries beside the camera base: its class row and the
// values its current readout fixes.
class ReloadState {
public:
    explicit ReloadState(const ReloadModel &row) : model(row), family(*row.family), iMinPkg(row.iMinPkg) {}
    ReloadState(const ReloadState &) = delete;
    ReloadState &operator=(const ReloadState &) = delete;
    virtual ~ReloadState() = default;

    const ReloadModel &model;
    const ReloadFamily &family;
    std::atomic<int32_t> iMinPkg;
    // USB rate of the link the depth change saw last; the USB 2 rate until then, so no line
    // length is ever worked out from a rate of 0.
    std::atomic<int32_t> iUsbRate{43272};
    // Exposures from here on are timed by the capture thread (us). A camera on a USB 2 host may
    // raise its own; it is never lowered again.
    std::atomic<uint64_t> iLongExpThresholdUs{1000000};
    // The line length the bandwidth asks for (SetFPSPerc). In an edge trigger mode the sensor's
    // stretched frame alone times a triggered exposure; one longer than the registers that time the
    // frame hold runs on a longer line (iPkg) for as long as it needs it, and SetExp goes back to
    // the bandwidth's after.
    StretchedLine stretchedLine;
};

// The frame-reload state of a camera object, or null when it is not a frame-reload camera.
ReloadState *StateOf(CCameraBase *camera);

// USB rates in thousands of bytes per second.
inline constexpr int32_t kUsb2Rate = 43272;

// The steps of one sensor register map. Every step gets the camera and its state; the maps keep
// nothing of their own. Shared formulas (frame time, bandwidth, the long-exposure switch) are
// in ReloadCommon.cpp and called by the maps.
class SensorMap {
public:
    virtual ~SensorMap() = default;
    // InitCamera up to the cooler: start-up tables, FPGA set-up, the DDR test (false: failed).
    virtual bool Startup(CCameraBase &cam, ReloadState &st) const = 0;
    // InitCamera after the cooler: controls, clock, readout mode, bandwidth, gain, exposure.
    virtual void Configure(CCameraBase &cam, ReloadState &st) const = 0;
    virtual bool SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const = 0;
    virtual bool SetStartPos(CCameraBase &cam, ReloadState &st, int x, int y) const = 0;
    // Where SetStartPos puts the start, with nothing sent or stored.
    virtual CCameraBase::StartPoint AlignStart(const CCameraBase &cam, const ReloadState &st, int x, int y) const = 0;
    virtual bool SetGain(CCameraBase &cam, ReloadState &st, int gain, bool autoGain) const = 0;
    virtual bool SetBrightness(CCameraBase &cam, ReloadState &st, int offset) const = 0;
    virtual void SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const = 0;
    // The sensor window and the FPGA's frame size for the current region (Cam_SetResolution).
    virtual void CamSetResolution(CCameraBase &cam, ReloadState &st) const = 0;
    // Programs the sensor for the exposure (lExpTime and the long-exposure mode are set): VMAX,
    // shutter and their log lines. L is the line time in us, F the frame time.
    virtual bool ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const = 0;
    virtual bool SetHardwareBin(CCameraBase &cam, ReloadState &st, bool on) const;  // default: false
    virtual bool SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const;  // default: the flag
    // The exposure the sensor frame is timed for; default lExpTime.
    virtual uint64_t SensorExposureUs(CCameraBase &cam, ReloadState &st, int32_t F) const;
    // Whether the camera bins at the current bin.
    virtual CCameraBase::CameraBinRule BinRule() const { return CCameraBase::CameraBinRule::None; }
    // Bandwidth and exposure; default: the shared steps below.
    virtual bool SetFPSPerc(CCameraBase &cam, ReloadState &st, int percent, bool autoBandwidth) const;
    virtual bool SetExp(CCameraBase &cam, ReloadState &st, uint64_t us, bool autoExp) const;
    // Makes pkg the line in use: the FPGA's line length (and the sensor's own, where it keeps
    // one), iPkg and the frame time.
    virtual void ApplyLine(CCameraBase &cam, ReloadState &st, int64_t pkg) const;
    // Lines a stretched frame holds beyond those of its exposure (VMAX - E / L, at most).
    virtual int64_t StretchExtraLines(const ReloadState &) const { return 16; }
    // What the registers that time a stretched frame hold: by default the FPGA's frame counter
    // (kFrameCounterTop lines, StretchExtraLines beyond the exposure's) and its line length.
    virtual FrameRegisterLimits StretchLimits(const CCameraBase &cam, const ReloadState &st) const;
};

// ---- Shared steps (ReloadCommon.cpp) ---------------------------------------------------------------

// Sensor window of the current region: the output size times the bin, unless the sensor bins.
int64_t WindowWidth(const CCameraBase &cam, const ReloadState &st);
int64_t WindowHeight(const CCameraBase &cam, const ReloadState &st);
// The sensor bins 2 x 2 itself: hardware binning on, at bin 2, on a family that can.
bool HardwareBin2(const CCameraBase &cam, const ReloadState &st);
// The refusals every family's SetResolution shares; true when the region may be taken.
bool RegionAcceptable(const CCameraBase &cam, int width, int height, int bin, int imgType, bool hwBinRule);
// "set clk %d M!" and the fixed 20 MHz sensor clock.
void SetCMOSClk(CCameraBase &cam, const ReloadState &st);
void CalcFrameTime(CCameraBase &cam, const ReloadState &st);
void CalcMaxFPS(CCameraBase &cam, const ReloadState &st);
bool SetFPSPerc(CCameraBase &cam, ReloadState &st, int percent, bool autoBandwidth);
// The order in which the family's bandwidth log works its figures out.
inline constexpr RateLogOrder kRateLogOutputPerDimension{false, true};
bool SetExp(CCameraBase &cam, ReloadState &st, uint64_t us, bool autoExp);
// Centres a region of width x height at bin on the sensor (start kept in iStartX, iStartY).
void CentreWindow(CCameraBase &cam, int width, int height, int bin);
// Clamps a start (already cut to the sensor's grid) so the window stays on the sensor, and keeps
// the dark and hot-pixel maps on it.
// A sensor that crops on a coarser grid than it takes its start on gets the clamped start brought
// down onto that grid (gridX, gridY), so the start kept is the one the frame has.
void PlaceStart(CCameraBase &cam, int x, int y, int gridX = 1, int gridY = 1);
// Where PlaceStart puts the start, with nothing stored (the maps' AlignStart).
CCameraBase::StartPoint PlacedStart(const CCameraBase &cam, int x, int y, int gridX = 1, int gridY = 1);
// Keeps a start PlacedStart gave, with the maps on it.
void PlaceStart(CCameraBase &cam, CCameraBase::StartPoint at);
// The end of every SetResolution: the window, the clock, then bandwidth and exposure again for
// the new frame; answers true.
bool FinishRegion(CCameraBase &cam, ReloadState &st);
// The exposure a sensor frame is timed for on a camera whose capture thread times long exposures
// with frame memory: frame time + 10 ms in long-exposure mode, else lExpTime. In an edge trigger
// mode nothing but the frame times a triggered exposure: lExpTime there too.
uint64_t MemoryTimedExposureUs(const CCameraBase &cam, const ReloadState &st, int32_t F);
// An edge trigger mode (TrigA1 to TrigA3): the trigger starts the exposure and the sensor's frame
// alone ends it; no capture thread times it.
bool EdgeTriggered(const CCameraBase &cam);
// The frame counter of the frame-reload boards (FPGA VMAX), in lines.
inline constexpr int64_t kFrameCounterTop = 0xFFFFF;
// SetExp's line for an exposure of us: the bandwidth's, or in an edge trigger mode, when a frame of
// us would not fit the registers that time it (the map's StretchLimits), the shortest longer line
// it fits. Made the line in use (the map's ApplyLine) when it is not already.
void UseLineFor(CCameraBase &cam, ReloadState &st, uint64_t us);
// A value of up to 16 bits to two 8-bit sensor registers, low byte first; answers the second write.
bool WriteSensorPair(CCameraBase &cam, uint16_t low, uint32_t value);
// The offset step of the maps whose offset is one register pair: offset stored, then offset x
// scale to the pair at low; answers the write.
bool SetOffsetPair(CCameraBase &cam, int offset, uint16_t low, uint32_t scale);
// Bandwidth of a fresh automatic setting.
int32_t AutoBandwidthStart(const CCameraBase &cam, const ReloadState &st);
// USB rate of the host.
int32_t HostRate(const CCameraBase &cam, const ReloadState &st);
// Stops a running capture for a change of readout; answers whether one ran.
bool StopForChange(CCameraBase &cam);

// The capture thread body (camera mode 0) of every family, installed by InitCamera.
void ReloadWorkingFunc(std::atomic<bool> *running, void *camera);
// The external-trigger capture body (camera modes 1 to 6) of the classes with trigger input.
void ReloadTriggerFunc(std::atomic<bool> *running, void *camera);
// Bytes of one frame on the pipe by the family's rule.
uint32_t FrameBytes(const CCameraBase &cam, Design design);

template <class Base>
class ReloadCamera : public Base, public ReloadState {
    static_assert(std::is_base_of_v<CCameraBase, Base>);

public:
    explicit ReloadCamera(const ReloadModel &row);
    ~ReloadCamera() override = default;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override {
        return family.map->SetResolution(*this, *this, width, height, bin, imgType);
    }
    bool SetStartPos(int x, int y) override { return family.map->SetStartPos(*this, *this, x, y); }
    CCameraBase::StartPoint AlignStart(int x, int y) const override { return family.map->AlignStart(*this, *this, x, y); }
    bool SetGain(int gain, bool autoGain) override { return family.map->SetGain(*this, *this, gain, autoGain); }
    bool SetBrightness(int offset) override { return family.map->SetBrightness(*this, *this, offset); }
    bool SetHighSpeedMode(bool on) override { return family.map->SetHighSpeedMode(*this, *this, on); }
    bool SetHardwareBin(bool on) override { return family.map->SetHardwareBin(*this, *this, on); }
    bool SetDDRMode(bool on) override { return model.bDDR ? this->SetDDRModeRestart(on) : this->SetDDRModeFlag(on); }
    bool SetFPSPerc(int percent, bool autoBandwidth) override {
        return family.map->SetFPSPerc(*this, *this, percent, autoBandwidth);
    }
    bool SetWhiteBalance(int red, int blue, bool autoWB) override {
        if (!model.bColour) return true;  // mono sensors have no balance to set
        return this->SetWhiteBalanceFPGA(red, blue, autoWB);
    }
    bool SetExp(uint64_t us, bool autoExp) override { return family.map->SetExp(*this, *this, us, autoExp); }
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override {
        return this->GetImageByRule(buf, bytes, waitMs, model.bColour, family.map->BinRule());
    }
    typename Base::CameraBinRule ReadoutBinRule() const override { return family.map->BinRule(); }

    void InitModelInfo();
};

extern template class ReloadCamera<CCameraBase>;
extern template class ReloadCamera<CCameraCool>;

// One factory row a class (with the first of its product IDs), in row order; the model factory
// gets them when the library loads.
std::span<const api::FactoryRow> FactoryRows();

}  // namespace orq::reload

// ---- The driver classes -----------------------------------------------------------------------
#define ORQ_RELOAD_CLASS(Name, Base)                                  \
    class Name final : public orq::reload::ReloadCamera<Base> {        \
    public:                                                            \
        Name();                                                        \
    };

ORQ_RELOAD_CLASS(CCameraK19MC, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK19MC_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK20MC, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK20MC_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK21MC, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK21MC_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK23MC, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK23MC_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK29MM, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK29MM_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK30MC, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK30MM, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK30MM_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK31MM_Mini, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK31MM_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK37MM, CCameraBase)
ORQ_RELOAD_CLASS(CCameraK37MM_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK46MM_Pro, CCameraCool)
ORQ_RELOAD_CLASS(CCameraK47MM_Pro, CCameraCool)

#undef ORQ_RELOAD_CLASS
