// The colour 12-bit cameras: families ORQK24, ORQK25, ORQK26, ORQK34, ORQK35 and ORQK36 over one
// family implementation.
//
// Each carries a colour sensor with 8-bit registers at 16-bit addresses (0x3001 holds a group of
// writes, 0x3000 is standby), a 12-bit ADC and an FPGA that crops the window, sets frame and line
// length, applies the colour gains and, on most Pro models, buffers frames in DDR memory. What
// differs between families is data (Colour12Family: size and bins, register map, readout modes,
// window rules, timing margins, capture-thread figures); what differs between the plain and the
// Pro class of a family is a row (Colour12Model: names, base, DDR, guide port). One
// Colour12Camera<Base> holds every operation, for the uncooled (CCameraBase) and the cooled
// (CCameraCool) classes.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except SetExp
// and SetFPSPerc, which the automatic-exposure step and the capture thread also call. The readout
// values live in each camera object (Colour12State) and are atomic because the capture thread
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

namespace orq::colour12 {

// The three readouts of the sensor, in the order of Colour12Family::readout.
enum Readout : int { kReadoutHardwareBin = 0, kReadoutHighSpeed = 1, kReadoutNormal = 2 };

struct ReadoutMode {
    int32_t iMinPkg;      // shortest line, in sensor clock periods
    int32_t iMinPkg16;    // ... with 16-bit output (0: the same)
    int32_t iYOffset;     // lines the FPGA drops at the top (plus start Y under hardware bin)
    int32_t iExtraLines;  // lines of a frame beyond the image lines
    // Mode registers written before and after the FPGA's readout-mode change.
    std::span<const RegInitEntry> before;
    std::span<const RegInitEntry> after;
};

// The sensor's register map "A" (0x30xx): where window, start, shutter and gain live and how the
// window and start follow from the region. Data; the formulas read it.
struct RegisterMapA {
    uint16_t startX = 0x302C, width = 0x302E;
    uint16_t startY = 0x3074, height = 0x3076;
    // Further copies of the window height and the start row + 1.
    uint16_t heightCopy1 = 0x3090, heightCopy2 = 0x3308, startYPlus1 = 0x308E;
    // The row block: 0x30CE/0x30CF, 0x30C6, 0x30C7, then the frame end pair 0x30D8/0x30D9.
    uint16_t frameEnd = 0x30D8;
    uint16_t hmax = 0x3034, vmax = 0x3030, ssh1 = 0x3058;
    uint16_t gain = 0x30E8, offset = 0x3302;
    // High conversion gain: 1 from gainSwitchAt on, where the gain code starts again (0: none).
    uint16_t gainSwitch = 0;
};

// How a family's sensor is driven where formulas, not values, differ. MapA: the 0x30xx window
// map with a separate start and row block (ORQK24, ORQK25); Core: the window, gain and offset
// bodies every camera base has, frame length in the FPGA only (ORQK26); MapA34: map A with fixed
// window offsets and the sensor's own frame length (ORQK34); MapB: window, shutter and gain at
// 0x303C.., 0x3050.., 0x3084.., with a clamp that is open in video (ORQK35, ORQK36).
enum class Layout : uint8_t { MapA, Core, MapA34, MapB };

// Gain and offset presets of a model.
struct Presets {
    int32_t iLowGain, iOffsetLowGain, iOffsetUnityGain, iHighGain, iOffsetHighGain;
};

// Where the sensor's start column and row lie for a requested start.
struct StartRule {
    int32_t firstColumn = 48;  // starts below it read from it
    int32_t columnGrid = 12;   // the sensor's column start moves in these steps
    int32_t columnAdd = 48;    // added to the rounded start (0: the rounded start is the column)
    int32_t firstRow = 176;    // starts below it read from it
    bool rowsInPairs = true;   // row start = firstRow + 4 (y / 2); else firstRow + 2 y
};

// What one family of sensors and boards fixes.
struct Colour12Family {
    const char *name;  // "ORQK24"
    Layout layout;

    // Model constants.
    int32_t iMaxWidth, iMaxHeight;
    double dPixelSize;
    uint8_t bins[4];  // supported bins, 0 ends the list
    int32_t iLineLength;  // line length the constructor sets
    int32_t iWBRDefault, iWBBDefault;
    int32_t iOffsetMax;
    Presets presets;
    bool bHardwareBinControl;  // the HardwareBin control is offered
    int32_t iUsb3Rate;         // output rate on a USB 3 host, thousands of bytes per second

    // Start-up: the table, then the family's own writes, all inside the hold.
    std::span<const RegInitEntry> sensorInit;
    const FilledIn *sensorInitFilledIn;  // the table's values are ours in part (null: none are)
    std::span<const RegInitEntry> trailing;
    bool bInitInHold;                          // the table and trailing writes inside the hold
    std::span<const RegInitEntry> afterDDRInit;  // sensor writes after request 0xAF
    // InitCamera's end: FPGA register 0 bit 4 set (frames held back), then these sensor writes.
    bool bInitEndsStopped;
    std::span<const RegInitEntry> initEnd;
    ReadoutMode readout[3];
    // The hardware-bin flag picks the sensor's hardware-bin readout at bins above 1 even where
    // the camera does not bin (else the flag plays no part in the readout).
    bool bHwBinReadout;
    bool bHighSpeed8BitOnly;  // with 16-bit output the high-speed flag is only stored
    // Hardware binning: the camera bins 2 x 2 at bins 2 and 4 when the flag is set (else the
    // flag only picks the sensor's readout mode and the software bins).
    bool bCameraBins;

    // Window and start.
    RegisterMapA regs;
    StartRule start;
    int32_t winHeightScale;   // window height = H * scale + add
    int32_t winHeightAdd;
    int32_t frameEndCap;      // 0x30D8/0x30D9 never above it
    bool bStartWrites3018;    // SetStartPos writes 0x3018 = 4 first in its hold

    // Exposure: SSH1 and the frame length VMAX.
    float fShutterOffsetUs;      // subtracted from the exposure (normal readout)
    float fShutterOffsetHsUs;    // ... in high-speed readout
    int32_t iShutterMargin;      // SSH1 at least this, VMAX - SSH1 at least this
    int32_t iShutterMarginHwBin; // ... with the hardware-bin flag at bin 2
    int32_t iExpLinesTail;       // exposure lines = VMAX - SSH1 - this
    bool bSensorVmax;            // VMAX also goes to the sensor (0x3030..0x3032)
    bool bLongBitsInSetExp;      // SetExp sets FPGA register 0 bits 6 and 7 on entering long mode
    bool bShutterLine;           // SetExp logs "SSH1:0X%x" after the frame length

    // Line time = line length x lineFactor / sensor clock; VMAX and SSH1 go out times
    // lineFactor too (the sensor counts half lines).
    int32_t lineFactor;

    // Capture thread.
    bool bStepped;               // the stepped long-exposure thread (100 ms steps)
    bool bLongBitsEveryPass;     // the thread sets FPGA register 0 bits 6 and 7 before every long pass
    uint32_t iShortPreStopMs;    // exposures of 1 s: sleep 1000 - this
    bool bFrameBytesFromRegion;  // frame bytes = width x bin x height x bin x depth (else GetFrameBytes)
    bool bLateMark;              // the long wait also raises FPGA register 11 bit 4 (step 80)
};

// What one driver class fixes.
struct Colour12Model {
    const char *className;  // "CCameraK24MC_Pro"
    const char *modelName;  // "QVX ORQK24MC Pro"
    const char *shortName;  // "ORQK24MC Pro": also the settings key
    const Colour12Family *family;
    bool bPro;        // DDR test, FPGA output bandwidth and a longer sensor frame in long-exposure
                      // mode (the base class decides the cooler)
    bool bDDR;        // frame memory present
    bool bGuidePort;  // guide port offered
    float fElecPerADU;
};

// The rows in product-table order.
std::span<const Colour12Model> Models();

// The capture thread body, installed by InitCamera; camera is the CCameraBase of a colour
// 12-bit camera.
void Colour12WorkingFunc(std::atomic<bool> *running, void *camera);

// State every colour 12-bit camera object carries beside the camera base: its class row and the
// values of its current readout.
class Colour12State : public DesignRows<Colour12Model, Colour12Family> {
public:
    explicit Colour12State(const Colour12Model &row);

    std::atomic<int32_t> iMinPkg;
    std::atomic<int32_t> iYOffset;
    std::atomic<int32_t> iExtraLines;
    // Output rate in thousands of bytes per second: the family's USB 3 figure, else 43272.
    std::atomic<int32_t> iOutputRate;
    // The sensor's black-level clamp is open (video); only the stream start changes it.
    std::atomic<bool> bClampOpen{false};

    // The sensor start of the capture thread on families with a clamp (after request 0xA9).
    virtual void StartSensorStreaming() {}

protected:
    ~Colour12State() = default;
};

template <class Base>
struct FamilyOps;

// The colour 12-bit state of a camera object, or null when it is not such a camera.
Colour12State *StateOf(CCameraBase *camera);

template <class Base>
class Colour12Camera : public DesignCamera<Base>, public Colour12State {
public:
    explicit Colour12Camera(const Colour12Model &row);

    ORQ_DESIGN_OPERATIONS

    // ---- Its other operations --------------------------------------------------------------
    bool SetDDRMode(bool on) override { return this->SwitchFrameMemory(model.bPro, on); }
    bool IsHardwareBinActive() override;
    typename Base::CameraBinRule ReadoutBinRule() const override {
        if (family.layout == Layout::Core) return Base::CameraBinRule::Full;
        return family.bCameraBins ? Base::CameraBinRule::Bin24 : Base::CameraBinRule::None;
    }
    void StartSensorStreaming() override;

    // ---- Steps ----------------------------------------------------------------------------
    bool InitSensorMode(bool hardwareBin, int bin, int imageType);
    void SetOutputDepth(bool on);
    bool SetSensorClamp(bool open);

    // The line time in µs of the current line length (lineFactor line lengths a line).
    float LineTimeUs() const { return DesignCamera<Base>::LineTimeUs(family.lineFactor); }
    // Lines of one frame: the camera's lines and the extra lines (the sensor reads two lines per
    // delivered line where it bins).
    int64_t FrameLines() const;

    // The start the driver was last asked for; iStartX and iStartY hold the start the sensor
    // actually uses, which the window's grid may round.
    std::atomic<int32_t> iAskedX{0}, iAskedY{0};

private:
    friend struct FamilyOps<Base>;
    void ReapplyReadout(bool restartVideo);
    int32_t FrameEnd(int64_t firstRow) const;
    // A map-A sensor's start: the one asked for, kept on the sensor; the first column and row the
    // sensor reads from (its registers); and the start the frame has (iStartX, iStartY).
    struct MapAStart {
        int32_t askedX, askedY, sensorX, sensorY;
        CCameraBase::StartPoint start;
    };
    MapAStart PlaceMapA(int x, int y) const;
};

extern template class Colour12Camera<CCameraBase>;
extern template class Colour12Camera<CCameraCool>;

// One factory row a class (with the first of its product IDs), in row order; the model factory
// gets them when the library loads.
std::span<const api::FactoryRow> FactoryRows();

}  // namespace orq::colour12

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_COLOUR12_CLASS(Name, Base)                                 \
    class Name final : public orq::colour12::Colour12Camera<Base> {     \
    public:                                                             \
        Name();                                                         \
    };

ORQ_COLOUR12_CLASS(CCameraK24MC, CCameraBase)
ORQ_COLOUR12_CLASS(CCameraK24MC_Pro, CCameraCool)
ORQ_COLOUR12_CLASS(CCameraK25MC, CCameraBase)
ORQ_COLOUR12_CLASS(CCameraK25MC_Pro, CCameraCool)
ORQ_COLOUR12_CLASS(CCameraK26MC, CCameraBase)
ORQ_COLOUR12_CLASS(CCameraK26MC_C, CCameraCool)
ORQ_COLOUR12_CLASS(CCameraK26MC_Pro, CCameraCool)
ORQ_COLOUR12_CLASS(CCameraK34MC, CCameraBase)
ORQ_COLOUR12_CLASS(CCameraK34MC_Pro, CCameraCool)
ORQ_COLOUR12_CLASS(CCameraK35MC, CCameraBase)
ORQ_COLOUR12_CLASS(CCameraK35MC_Pro, CCameraCool)
ORQ_COLOUR12_CLASS(CCameraK36MC, CCameraBase)
ORQ_COLOUR12_CLASS(CCameraK36MC_Pro, CCameraCool)

#undef ORQ_COLOUR12_CLASS
