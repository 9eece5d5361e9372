// The cooled colour cameras ORQK05, ORQK06 and ORQK08: four driver classes over one family
// implementation.
//
// All four carry an 8-bit-register sensor at 0x200..0x2FF (request 0xB6), a 14-bit ADC, a Bayer
// RGGB mosaic, bins 1 to 4 with bin 3 binned by the sensor, and an FPGA that times long
// exposures itself. What differs between the classes is data (CooledModel: names, sizes, start-up
// and readout-mode tables, window offsets, timing constants, gain and offset registers, the
// capture thread's figures); CooledCamera<Base> holds every operation once.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp, SetGain, SetWhiteBalance and SetFPSPerc, which the automatic-exposure steps and the
// capture thread also call. The values the capture thread and SetFPSPerc read (minimum line
// length, rate constant) live in each camera object and are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/api/Factory.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DesignCamera.h"

namespace orq::cooled {

// One readout mode of the sensor: its shortest line, the lines the FPGA drops at the top and the
// sensor registers that select it (written straight through).
struct ReadoutMode {
    int32_t iMinPkg;
    int32_t iYOffset;
    std::span<const RegInitEntry> table;
};

// How the sensor counts the lines of a frame (L) under hardware bin 3.
enum class LineRule : uint8_t {
    Binned,         // h at hardware bin 3, else b x h
    AlwaysFull,     // b x h, also at hardware bin 3
    DoubledBinned,  // 2 x h at hardware bin 3, else b x h
};

// Where the sensor keeps its 12-bit colour gains.
enum class GainMap : uint8_t {
    Wide,    // B 0x226/0x227, R 0x222/0x223, G 0x228/0x229 and 0x224/0x225
    Packed,  // B 0x230/0x231, R x 16 in 0x22C and R / 16 in 0x22D, G 0x232/0x233 and 0x22E/0x22F
};

// What one sensor design fixes, shared by the classes built on it.
struct CooledSensor {
    const char *name;  // "ORQK08"

    // Model constants.
    int32_t iMaxWidth, iMaxHeight;
    double dPixelSize;
    float fElecPerADU;
    int32_t iOffsetLowGain, iOffsetUnityGain, iOffsetHighGain;
    int32_t iOffsetDefault, iOffsetMax;
    bool bHighSpeed;  // the 8-bit high-speed readout is offered
    int8_t hwBin3Shift[4];

    // Sensor start-up and readout modes.
    std::span<const RegInitEntry> sensorInit;
    ReadoutMode bin3, highSpeed, normal;
    bool bStopSensorAfterInit;  // sensor output stopped (0x200 = 1) at the end of InitCamera

    // Window.
    int32_t iXOffsetNormal, iXOffsetBin3;   // FPGA X offset = start x (÷ 3 at bin 3) + this
    int32_t iRowNormal, iRowBin3;           // sensor start row = start y + this
    int32_t iRowCountMargin;                // sensor row count = sensor height + this

    // Timing.
    LineRule lineRule;
    int32_t iFrameTimeLines;   // frame time = (L + this) x line time
    int32_t iFrameLines;       // VMAX and frame-rate formulas: L + this
    int32_t iUsb3Rate;         // thousands of bytes per second at 100 % on a USB 3 host
    bool bBit7First;           // long-exposure entry sets FPGA 0 bit 7 before bit 6
    bool bTransferLog;         // SetExp also logs the frame and transfer time
    const char *fpgaOutputLine;

    // Gain and offset.
    int32_t iAnalogLimit, iAnalogLimitBin3;  // 0.1 dB
    GainMap gainMap;
    uint16_t offsetHighReg, offsetLowReg;

    // Capture thread.
    uint8_t byStreamBin3;       // sensor 0x200 while streaming at hardware bin 3
    uint8_t byStreamHighSpeed;  // ... in 8-bit high speed
    bool bStopAfterAutoExp;     // the stream stop at thread start follows the auto-exposure start
    bool bLongAlternate;        // long-exposure passes keep alternating both buffers
    uint16_t longPkg;           // line length during a long exposure without DDR
    bool bAutoBandwidthStep;    // drop bursts lower the bandwidth
};

// What one driver class fixes.
struct CooledModel {
    const char *className;  // "CCameraK08MC_Pro"
    const char *modelName;  // "QVX ORQK08MC Pro"
    const char *shortName;  // "ORQK08MC-Pro": also the settings key
    const CooledSensor *sensor;
    bool bDDR;                // frame memory present and used
    int32_t iClockKHz;
    int32_t iMinClockKHz;     // SetFPSPerc refuses below this clock
    int32_t iCoolingLevel;    // InitCooling level at start-up; 0: the cooled base's choice
    bool bLongExpShortFrame;  // in long-exposure mode the sensor runs its shortest frame
    bool bWriteBandwidth;     // the FPGA's bandwidth value is written
};

// The four rows in product-table order.
std::span<const CooledModel> Models();

// The capture thread body (camera mode 0), installed by InitCamera.
void CooledWorkingFunc(std::atomic<bool> *running, void *camera);

// State every cooled camera object carries beside the camera base.
class CooledState : public DesignRows<CooledModel, CooledSensor> {
public:
    explicit CooledState(const CooledModel &row);

    const CooledSensor &sensor;  // the family row: one per sensor
    std::atomic<int32_t> iMinPkg;        // shortest line of the current readout mode
    std::atomic<int32_t> iRate{43272};   // the link's rate constant, set by SetOutputDepth
    // Sensor size of the current region (Cam_SetResolution), which GetImage reads.
    std::atomic<int32_t> iSensorWidth{0}, iSensorHeight{0};

    // The value sensor register 0x200 takes to stream in the current mode.
    uint8_t StreamValue(const CCameraBase &cam) const;
};

// The cooled state of a camera object, or null when it is not one of these cameras.
CooledState *StateOf(CCameraBase *camera);

template <class Base>
class CooledCamera : public DesignCamera<Base>, public CooledState {
public:
    explicit CooledCamera(const CooledModel &row);

    ORQ_DESIGN_OPERATIONS

    // ---- Its other operations --------------------------------------------------------------
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    typename Base::CameraBinRule ReadoutBinRule() const override { return Base::CameraBinRule::Bin3; }

    // ---- Steps ----------------------------------------------------------------------------
    void SetOutputDepth(bool on);

    int64_t SensorLines() const;     // L
    int32_t UsbRate() const;         // rate constant of the host
};

extern template class CooledCamera<CCameraCool>;

// The four classes, one factory row each, in table order.
std::span<const api::FactoryRow> FactoryRows();

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_COOLED_CLASS(Name, Base)                                  \
    class Name final : public orq::cooled::CooledCamera<Base> {        \
    public:                                                            \
        Name();                                                        \
    };

ORQ_COOLED_CLASS(CCameraK08MC_Pro, CCameraCool)
ORQ_COOLED_CLASS(CCameraK05MC_Pro, CCameraCool)
ORQ_COOLED_CLASS(CCameraK05MC, CCameraCool)
ORQ_COOLED_CLASS(CCameraK06MC_Pro, CCameraCool)

#undef ORQ_COOLED_CLASS
