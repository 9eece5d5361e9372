// The timed long-exposure cameras, families ORQK39 to ORQK45: 23 driver classes over one family
// implementation.
//
// All of them carry a sensor on a 16-bit register map with one-byte values (register 0x3001
// holds a group of writes, 0x3000 is standby), a 12-bit ADC, DDR frame memory and an FPGA that
// times long exposures. What differs between families is data (TimedFamily: window and start
// registers, start-up tables, line values and mode registers per readout, gain switch and offset
// registers); what differs between classes of a family is a row (TimedModel: names, colour,
// cooler, e/ADU, guide port, capture-thread figures). TimedCamera<Base> holds every operation once,
// for the uncooled (CCameraBase) and the cooled (CCameraCool) classes.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp and SetFPSPerc, which the automatic-exposure step and the capture thread also call. The
// per-readout line values live in each camera object (TimedState), so two open cameras of one
// class never share timing state; they are atomic because the capture thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/api/Factory.h"
#include "sdk/core/DesignCamera.h"

namespace orq::timed {

// The three readouts of the sensor, in the order of TimedFamily::readout.
enum Readout : int { kReadoutHardwareBin = 0, kReadoutHighSpeed = 1, kReadoutNormal = 2 };

struct ReadoutMode {
    int32_t iSkipLines;   // leading lines the FPGA drops (its Y offset)
    int32_t iBlankLines;  // lines of a frame beyond the image lines
    int32_t iMinPkg;      // shortest line, in sensor clock periods
    // Mode registers written before and after the FPGA's data-mode change.
    std::span<const RegInitEntry> before;
    std::span<const RegInitEntry> after;
};

// What one family of sensors and boards fixes.
struct TimedFamily {
    const char *name;  // "ORQK39"

    // Model constants.
    int32_t iMaxWidth, iMaxHeight;
    double dPixelSize;
    bool bBinsTo4;  // bins 1..4, else 1 and 2
    int32_t iGainDefault;
    int32_t iOffsetMax;
    int32_t iOffsetLowGain, iOffsetUnityGain, iOffsetHighGain;
    int32_t iUnityGain;  // < 0: worked out from each class's e/ADU
    int32_t iWBRDefault, iWBBDefault;
    bool bHighSpeed;  // the high-speed readout is offered (and has its own switch)

    // Start-up: the table, then the family's own writes, all inside the hold.
    std::span<const RegInitEntry> sensorInit;
    std::span<const RegInitEntry> trailing;
    ReadoutMode readout[3];

    // Readout window and start.
    uint16_t winWidthReg;        // width pair; height always at 0x3046/0x3047
    int32_t winHeightScale;      // window height = roundup(H * scale + add, align) + skip lines
    int32_t winHeightAdd;
    int32_t winHeightAlign;
    int32_t winHeightHwBinFactor;  // under hardware binning: factor * (H + skip lines)
    uint16_t startXReg;            // start X pair; start Y pair always at 0x3044/0x3045
    int32_t startYScale;           // the sensor counts start Y in this many lines per row
    std::span<const RegInitEntry> startPreamble;  // written before the start, outside the hold
    bool bLogRegion;               // region and start are logged

    // Frame timing.
    uint16_t hmaxReg;             // HMAX pair
    // Stretched frame under hardware binning: VMAX = n + this, and SSH1 = this, so that the
    // frame keeps room for the binned readout and the shutter still opens n lines before its end.
    uint32_t hwBinStretchVmaxAdd;
    uint32_t hwBinShortVmaxAdd;    // short exposure under hardware binning: 2 (blank + H) + this
    bool bLimit90;  // large 16-bit frames without DDR run at most 90 % of a USB 3 link

    // Gain and offset.
    uint16_t gainReg;        // analogue gain code pair
    bool bGainSwitch;        // conversion-gain switch at 0x3030
    int32_t iGainSwitchAt;   // gain from which the switch is on
    int32_t iGainSwitchSub;  // gain the code no longer counts once the switch is on
    uint16_t offsetReg;      // offset pair
    bool bBrightness200;     // the library's shared 0..200 offset body serves this family
};

// What one driver class fixes.
struct TimedModel {
    const char *className;  // "CCameraK39MC_Pro"
    const char *modelName;  // "QVX ORQK39MC Pro"
    const char *shortName;  // "ORQK39MC Pro": also the settings key
    const TimedFamily *family;
    bool bCooled;     // base CCameraCool
    bool bColour;     // colour frame path, white balance, RGB24 and Y8
    bool bGuidePort;  // guide port offered
    float fElecPerADU;
    int32_t iHighGain;
    int32_t iOffsetDefault;
    // The capture thread's figures: the pre-stop of a timed exposure, whether drops are
    // logged, whether white balance runs on long video frames.
    int32_t iPreStopMs;
    bool bDropMessages;
    bool bWBStep;
};

// The 23 rows in product-table order.
std::span<const TimedModel> Models();

// The camera's capture thread body (camera mode 0), installed by InitCamera; camera is the
// CCameraBase of a timed camera.
void TimedWorkingFunc(std::atomic<bool> *running, void *camera);

// State every timed camera object carries beside the camera base: its class row and the line
// values of its current readout.
class TimedState : public DesignRows<TimedModel, TimedFamily> {
public:
    explicit TimedState(const TimedModel &row);

    std::atomic<int32_t> iSkipLines;
    std::atomic<int32_t> iBlankLines;
    std::atomic<int32_t> iMinPkg;
    // USB throughput in thousands of bytes per second: 400000 on a USB 3 host, else 43272.
    std::atomic<int32_t> iUSBThroughput{400000};
};

// The timed state of a camera object, or null when it is not a timed camera.
TimedState *StateOf(CCameraBase *camera);

template <class Base>
class TimedCamera : public DesignCamera<Base>, public TimedState {
public:
    explicit TimedCamera(const TimedModel &row);

    ORQ_DESIGN_OPERATIONS

    // ---- Its other operations --------------------------------------------------------------
    bool SetDDRMode(bool on) override { return this->SetDDRModeRestart(on); }
    typename Base::CameraBinRule ReadoutBinRule() const override { return Base::CameraBinRule::Bin24; }

    // ---- Steps ----------------------------------------------------------------------------
    // Chooses the readout from bHardwareBin, bin, highSpeed and the depth of imageType, and
    // programs its mode registers; hardwareBin is only logged.
    bool InitSensorMode(bool hardwareBin, int bin, bool highSpeed, int imageType);
    void SetOutputDepth(bool on);

private:
    void ReapplyReadout(bool restartVideo);
    // Lines of a frame: the blank lines and the image lines, twice over where the sensor bins.
    int64_t FrameLines() const;
};

extern template class TimedCamera<CCameraBase>;
extern template class TimedCamera<CCameraCool>;

// The family's 23 classes, one factory row each, in product-table order.
std::span<const api::FactoryRow> FactoryRows();

}  // namespace orq::timed

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_TIMED_CLASS(Name, Base)                                   \
    class Name final : public orq::timed::TimedCamera<Base> {          \
    public:                                                            \
        Name();                                                        \
    };

ORQ_TIMED_CLASS(CCameraK39MC, CCameraBase)
ORQ_TIMED_CLASS(CCameraK39MC_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK40MC, CCameraBase)
ORQ_TIMED_CLASS(CCameraK40MC_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK41MC_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK41MC_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK41MM_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK41MM_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK42MC_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK42MC_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK42MM_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK42MM_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK43MC_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK43MC_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK43MM_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK43MM_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK44MC, CCameraBase)
ORQ_TIMED_CLASS(CCameraK44MC_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK44MM, CCameraBase)
ORQ_TIMED_CLASS(CCameraK45MC_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK45MC_Pro, CCameraCool)
ORQ_TIMED_CLASS(CCameraK45MM_DDR, CCameraBase)
ORQ_TIMED_CLASS(CCameraK45MM_Pro, CCameraCool)

#undef ORQ_TIMED_CLASS
