// The exposure-sync cameras, families ORQK27, ORQK32, ORQK38, ORQK50, ORQK51 and ORQK53: one
// family implementation for all their driver classes.
//
// These cameras carry sensors on an 8-bit register map with 16-bit addresses, DDR frame memory
// and an FPGA that must be synchronised (FPGA register 35 bit 4) before the driver times a long
// exposure itself. What differs between families is data (SyncFamily: model constants, start-up
// and mode tables, the readout values per mode, the capture figures) plus a few formulas, each a
// small strategy (gain law, offset, start placement, window); what differs between classes of a
// family is a row (SyncModel: names, colour, cooler, line lengths). SyncCamera<Base> holds every
// operation once, for the uncooled (CCameraBase) and the cooled (CCameraCool) classes.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp, SetGain and SetFPSPerc, which the automatic-exposure step and the capture thread also
// call. The readout values live in each camera object (SyncState) and are atomic, since the
// capture thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/api/Factory.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/FilledIn.h"
#include "sdk/core/StretchedLine.h"

namespace orq::sync {

// The readouts of the sensor, in the order of SyncFamily::readout.
enum Readout : int { kNormal = 0, kHighSpeed = 1, kHwBin24 = 2, kHwBin3 = 3, kReadoutCount = 4 };

// Line-length sets: the boards of a family differ in their shortest lines. A Pro board runs
// shorter lines when its FPGA reports variant 5 (capability flag 42).
enum LineSet : int { kLinesPro = 0, kLinesPro42 = 1, kLinesDuo = 2, kLineSetCount = 3 };

struct ReadoutMode {
    int32_t xOffset;     // FPGA X offset: leading columns the FPGA drops
    int32_t yOffset;     // FPGA Y offset: leading lines the FPGA drops
    int32_t extraLines;  // lines of a frame beyond the image lines
    int32_t minLine[kLineSetCount];  // shortest line per line-length set, in sensor clock periods
    std::span<const RegInitEntry> table;  // mode registers, played after the start-up table
    // The two fields of sensor register 1 (bits 0-4, bits 5-7), written after the table on the
    // families that set the readout there (SyncFamily::bSensorReg1).
    uint8_t reg1Low = 0, reg1High = 0;
};

class SyncState;

// How the shutter start reaches the sensor after it was computed in lines.
enum class Ssh1Units : uint8_t {
    PairsFloored,         // halved (not while the sensor bins 2 x 2), then kept at the margin at least
    PairsExceptBin24,     // halved, not while the sensor bins 2 x 2
    PairsAlways,          // halved in every readout
};

// Formulas that differ between families. Each writes its own registers through the camera.
// The start on a grid of `step` columns (a power of two) for the 3 x 3 binned readout, whose frame
// begins at 3 x (start / 3): the grid point whose frame begins nearest at or before x. A frame
// origin that was stored is thus set again as the same frame.
inline int32_t Bin3GridStart(int32_t x, int32_t step) {
    const int32_t up = (x + 2) & ~(step - 1);
    return up / 3 * 3 <= x ? up : x & ~(step - 1);
}

struct SyncFormulas {
    // The sensor's gain registers for a gain already clamped to the family's range.
    void (*writeGain)(CCameraBase &cam, int32_t gain);
    // The sensor's offset registers; answers the last write's result.
    bool (*writeOffset)(CCameraBase &cam, int32_t offset, bool hwBinActive);
    // Aligns a requested start (both already at least 0) for the current readout.
    void (*alignStart)(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &y);
    // Programs the start already placed (iStartX, iStartY) into FPGA and sensor.
    void (*writeStart)(CCameraBase &cam, const SyncState &st);
    // Programs the sensor window of the current region (sensor width w, height h) and, at the
    // family's point among those writes, the FPGA's frame size of frameWords 4-byte words.
    void (*writeWindow)(CCameraBase &cam, const SyncState &st, int64_t w, int64_t h, uint32_t frameWords);
    // Optional (null: none). Moves a start already fitted into the sensor (iStartX, iStartY).
    void (*fitStart)(const CCameraBase &cam, const SyncState &st, int32_t &x, int32_t &y) = nullptr;
    // Optional. The least bandwidth percentage the readout needs, given one already in range.
    int32_t (*bandwidthFloor)(const CCameraBase &cam, int32_t percent) = nullptr;
    // Optional. Repairs a frame read from the ring before the image is made of it.
    void (*patchFrame)(const CCameraBase &cam, uint8_t *frame, int64_t bytes, int64_t rowBytes) = nullptr;
};

// What one family of sensors and boards fixes.
struct SyncFamily {
    const char *name;  // "ORQK51"

    // Model constants.
    int32_t iMaxWidth, iMaxHeight;
    double dPixelSize;
    int32_t iADCBits;
    int32_t iGainDefault, iGainMin, iGainMax;
    int32_t iOffsetDefault, iOffsetMax;
    int32_t iLowGain, iOffsetLowGain;
    int32_t iUnityGain, iOffsetUnityGain;
    int32_t iHighGain, iOffsetHighGain;
    int32_t iAutoGainMax;
    int32_t iWBRDefault, iWBBDefault;
    float fElecPerADU;
    bool bHighSpeed;     // the high-speed readout is offered
    bool bAntiDew;       // the anti-dew heater is offered (heater type 2)
    int32_t iCoolerDA;   // cooler DA level given to InitCooling

    // Start-up and readouts.
    std::span<const RegInitEntry> startup;
    std::span<const RegInitEntry> afterStartup;  // InitCamera's own writes after the table
    ReadoutMode readout[kReadoutCount];
    uint16_t standbyReg;  // the sensor register that holds the output (5) or lets it run (1)
    // Hardware-bin offset map: per bin factor, eight (column, row) pairs; 127 none.
    int8_t hwBinOffsets[5][4];

    // Timing. The USB 3 output rate in thousands of bytes per second at 100 %.
    int32_t iUsb3Rate;
    int32_t iLongExpTailUs;  // in long-exposure mode frames are this much longer than readout
    uint16_t ssh1Reg;        // shutter start pair
    // A stretched frame: VMAX = exposure lines + stretchAdd, SSH1 = stretchSsh1, or stretchAdd -
    // ssh1Margin where that is more (the exposure stays its lines). Otherwise SSH1 =
    // VMAX - exposure lines - ssh1Margin, kept within ssh1Margin .. VMAX - ssh1Margin.
    int32_t stretchAdd, stretchSsh1, ssh1Margin;
    bool bSnapStandbyWindow;  // a snap's window is programmed with the sensor in standby
    bool bTrigger;            // external and soft triggers (the trigger capture thread)
    bool bLineTiming;         // rolling interval and first-line shutter time are answered
    bool bGpsLines;           // the GPS latch lines are set when the FPGA has a receiver

    SyncFormulas formulas;

    // Points where later families differ; each default keeps the families above as they are.
    std::span<const RegInitEntry> modePreamble{};    // before every mode table; empty: the start-up table
    std::span<const RegInitEntry> startupVariant{};  // start-up table on variant boards; empty: the same
    int32_t variantFlag = kCapFPGAVariant5;  // the capability flag of the board with the short lines
    bool bHwBin3 = true;                     // the sensor bins 3 x 3 itself (else bin 3 is software)
    // High speed is a readout of the variant board only, and not at 16 bits.
    bool bHighSpeedOnVariant = false;
    int32_t iHeaterType = -1;                // -1: 2 with the anti-dew heater, else 0
    int32_t iCoolerType = 1;                 // cooler DA level through FPGA register 38 (1) or request (0)
    bool bInitCooling = true;                // InitCamera sets the cooler's DA range (iCoolerDA)
    Ssh1Units ssh1Units = Ssh1Units::PairsFloored;
    // InitCamera's last steps, which leave the sensor stopped; empty: data stop, the standby
    // register at 5 and the sensor in standby.
    capture::Sequence leaveStopped{};
    // Sensor lines a frame needs at least, without and with the camera's binning; a region with
    // fewer is refused (0: any).
    int32_t minLines[2] = {0, 0};
    bool bHighSpeed8BitOnly = false;  // 16-bit output always reads in the normal mode
    bool bSensorReg1 = false;         // the readout's register-1 fields follow its mode table
    bool bUsb3Flag = false;           // FPGA register 69 bit 0 tells the FPGA the host's speed
    bool bNoLogId = false;            // the request layer's log id stays unset (-1)
    int32_t ssh1Sub = 0;              // short exposures: SSH1 = VMAX - lines - ssh1Sub (0: ssh1Margin)
    const char *startPosLine = nullptr;   // null: "SetStartPos X:%d Y:%d\n"
    bool bStartPosLine = true;            // SetStartPos logs its start line
    bool bSsh1Line = false;               // SetExp logs "SSH1:0X%x \n" with the shutter start sent
    const char *enterLongLine = nullptr;  // null: "-----Enter long exp mode\n"
    const char *exitLongLine = nullptr;   // null: "-----Exit long exp mode\n"
    bool bVersionPause = true;   // InitCamera pauses 10 ms after reading the FPGA version
    // InitCamera clears FPGA register 0 bit 0 in the request layer's copy and writes it without
    // reading the register first (else a read-modify-write).
    bool bCtrlBitUnread = false;
    bool bWindowLine = true;     // Cam_SetResolution logs "SetResolution!"
    bool bTypeLine = false;      // SetResolution logs "wpf SetResolution IType, %d"
    FilledInList filledIn{};     // what of the family's tables this build filled in
    int32_t startColumnStep = 16;  // the start column's step where the software bins
};

// What one driver class fixes.
struct SyncModel {
    const char *className;  // "CCameraK51MC_Pro"
    const char *modelName;  // "QVX ORQK51MC Pro"
    const char *shortName;  // "ORQK51MC Pro": also the settings key
    const SyncFamily *family;
    bool bCooled;   // base CCameraCool
    bool bColour;   // colour frame path, white balance, RGB24 and Y8
    bool bGuidePort;
    LineSet lines;  // kLinesPro: kLinesPro42 instead while capability flag 42 is set
};

// Every row of the family, in product-table order.
std::span<const SyncModel> Models();

// The families whose tables live in files of their own.
extern const SyncFamily kK27Family, kK32Family, kK38Family, kK50Family;

// State every sync camera object carries beside the camera base: its class row and the values of
// its current readout.
class SyncState : public DesignRows<SyncModel, SyncFamily> {
public:
    explicit SyncState(const SyncModel &row);

    std::atomic<int32_t> readout{kNormal};
    std::atomic<int32_t> xOffset;
    std::atomic<int32_t> yOffset;
    std::atomic<int32_t> extraLines;
    std::atomic<int32_t> minLine;
    // Output rate in thousands of bytes per second at 100 %: the family's on a USB 3 host, else
    // 43272.
    std::atomic<int32_t> outputRate;
    // The shutter start last written to the sensor (after halving).
    std::atomic<uint32_t> shr{0};
    // The line length the bandwidth asks for (SetFPSPerc). In an edge trigger mode a stretched
    // frame longer than the frame counter holds runs on a longer line (iPkg) for as long as its
    // exposure needs it; SetExp goes back to the bandwidth's after.
    StretchedLine stretchedLine;
    // The readout the camera's hardware bin is in (2 or 4: kHwBin24, 3: kHwBin3 where the sensor
    // bins 3 x 3), else -1.
    int32_t HwBinReadout(int32_t bin, bool hardwareBin) const;
};

// The sync state of a camera object, or null when it is not a sync camera.
SyncState *StateOf(CCameraBase *camera);
const SyncState *StateOf(const CCameraBase *camera);

// The capture thread body of every sync camera (camera mode 0); camera is the CCameraBase.
void SyncWorkingFunc(std::atomic<bool> *running, void *camera);

// The two fields of sensor register 1 (ORQK27, ORQK32): bits 0-4 and bits 5-7, each a
// read-modify-write of the register in two locked steps.
bool SetSensorReg1Low(CCameraBase &cam, uint8_t value);
bool SetSensorReg1High(CCameraBase &cam, uint8_t value);
// The trigger capture thread body of the sync cameras with trigger input.
void SyncTriggerFunc(std::atomic<bool> *running, void *camera);

template <class Base>
class SyncCamera : public DesignCamera<Base>, public SyncState {
public:
    explicit SyncCamera(const SyncModel &row);

    ORQ_DESIGN_OPERATIONS

    // ---- Its other operations --------------------------------------------------------------
    bool SetDDRMode(bool on) override { return this->SetDDRModeRestart(on); }
    float GetSensorTempInside() override;
    bool GetRollingInterval(int *interval) override;
    bool GetSHR0Time(float *time) override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;
    typename Base::CameraBinRule ReadoutBinRule() const override {
        return family.bHwBin3 ? Base::CameraBinRule::Bin234 : Base::CameraBinRule::Bin24;
    }

    // ---- Steps ----------------------------------------------------------------------------
    bool InitSensorMode(bool hardwareBin, int bin, bool highSpeed, int imageType);
    void SetOutputDepth(bool on);

    // The shortest line of a readout for this camera's board.
    int32_t MinLineOf(const ReadoutMode &mode) const;
    // The camera's line-length set now (the variant flag counts once the camera is open).
    LineSet Lines() const;
    // Whether the high-speed readout is in effect (asked for, and possible on this board).
    bool HighSpeedActive(bool asked) const;

private:
    void Reapply(bool restartVideo);
    // SetExp's line for an exposure of us: the bandwidth's, or in an edge trigger mode, where the
    // sensor's frame alone times the exposure, the shortest longer line whose frame counter holds
    // it. Made the line in use (FPGA, iPkg, frame time) when it is not already.
    void UseLineFor(uint64_t us, const char *label);
};

extern template class SyncCamera<CCameraBase>;
extern template class SyncCamera<CCameraCool>;

// The family's classes, one factory row each, in row order.
std::span<const api::FactoryRow> FactoryRows();

}  // namespace orq::sync

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_SYNC_CLASS(Name, Base)                            \
    class Name final : public orq::sync::SyncCamera<Base> {    \
    public:                                                    \
        Name();                                                \
    };

ORQ_SYNC_CLASS(CCameraK27MM_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK32MM_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK38MC, CCameraBase)
ORQ_SYNC_CLASS(CCameraK38MC_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK38MM, CCameraBase)
ORQ_SYNC_CLASS(CCameraK38MM_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK50MC_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK51MC_Duo, CCameraCool)
ORQ_SYNC_CLASS(CCameraK53MC_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK53MM_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK51MC_Pro, CCameraCool)
ORQ_SYNC_CLASS(CCameraK51MM_Duo, CCameraCool)
ORQ_SYNC_CLASS(CCameraK51MM_Pro, CCameraCool)

#undef ORQ_SYNC_CLASS
