// The trigger-design cameras of families ORQK22 and ORQK33: twelve driver classes over one family
// implementation.
//
// Every class carries the same 1936 x 1096 sensor (8-bit registers at 16-bit addresses, register
// 0x3001 holds a group of writes, 0x3000 is standby, 0x3009 selects the readout clock and the
// conversion gain) and the same FPGA: the line length in sensor clocks and the frame length in
// lines go to the FPGA, the shutter line to the sensor. What differs between the two families is
// data (TriggerFamily: start-up table, gain switch point, shortest lines, offset body and log
// texts); what differs between classes is a row (TriggerModel: names, colour, cooler, DDR frame
// memory, USB 3 flag). TriggerCamera<Base> holds every operation once, for the uncooled
// (CCameraBase) and the cooled (CCameraCool) classes.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp, SetGain and SetFPSPerc, which the automatic-exposure step and the capture thread also
// call. The shortest line and the link rate that the timing depends on are kept per camera object
// (TriggerState), atomic, so two open cameras of one class never share timing state.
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

namespace orq::trigger {

// What one sensor family fixes.
struct TriggerFamily {
    const char *name;  // "ORQK22"
    float fElecPerADU;
    int32_t iOffsetMax;
    int32_t iOffsetLowGain;
    int32_t iHighGain;
    int32_t iOffsetHighGain;
    // Above this gain the sensor runs at its high conversion gain (0x3009 bit 4) and the gain code
    // counts from it.
    int32_t iGainSwitch;
    std::span<const RegInitEntry> sensorInit;  // start-up table
    uint8_t reg305F;                           // written after the table
    // Shortest line (sensor clocks) per readout clock; the DDR boards run 20 MHz only.
    int32_t iMinPkg18562;
    int32_t iMinPkg37124;
    int32_t iMinPkgDDRHighSpeed;  // 20 MHz, high speed with 8-bit output
    int32_t iMinPkgDDR;           // 20 MHz otherwise
    // The offset body logs its value (own SetBrightness), else the shared pair body serves.
    bool bLoggedBrightness;
    // Capture thread texts: long exposures logged in "ms", ring and drop lines, the exit line.
    bool bCaptureMsLines;
    FilledInList filledIn{};  // what of the start-up table this build filled in
};

// What one driver class fixes.
struct TriggerModel {
    const char *className;  // "CCameraK22MM_Pro"
    const char *modelName;  // "QVX ORQK22MM-Pro"
    const char *shortName;  // "ORQK22MM-Pro": also the settings key
    const TriggerFamily *family;
    bool bCooled;      // base CCameraCool
    bool bColour;      // colour frame path, white balance, RGB24 and Y8
    bool bDDR;         // frame memory on the board: 20 MHz clock, FPGA output pacing, reloads
    bool bUSB3Camera;  // reported in the camera information only
    // The board needs FPGA register 0 bit 6 set outside long-exposure mode as well.
    bool bShortExpBit6;
};

// The twelve rows in product-table order.
std::span<const TriggerModel> Models();
// The design folder's 15 classes (the twelve rows, ORQK49 and ORQK52), one factory row each.
std::span<const api::FactoryRow> FactoryRows();

// The capture thread bodies: camera mode 0, and the trigger modes 1 to 6. camera is the
// CCameraBase of a trigger-design camera.
void TriggerWorkingFunc(std::atomic<bool> *running, void *camera);
void TriggerFunc(std::atomic<bool> *running, void *camera);

// The sensor clocks, in kHz.
inline constexpr int32_t kClk9281 = 9281, kClk18562 = 18562, kClk37124 = 37124, kClkDDR = 20000;
// The link rate at full bandwidth in bytes per ms.
inline constexpr int32_t kUsb3Rate = 360715, kUsb2Rate = 43272;

// State every camera object of the family carries beside the camera base.
class TriggerState {
public:
    explicit TriggerState(const TriggerModel &row) : model(row), family(*row.family) {}
    TriggerState(const TriggerState &) = delete;
    TriggerState &operator=(const TriggerState &) = delete;

    const TriggerModel &model;
    const TriggerFamily &family;
    // Shortest line of the current clock and mode, set by SetCMOSClk; long enough for any mode
    // before the first clock is chosen.
    std::atomic<int32_t> iMinPkg{1100};
    // Link rate the line length is worked out for, set by SetOutputDepth.
    std::atomic<int32_t> iUSBRate{kUsb3Rate};
    // The line length the bandwidth asks for (SetFPSPerc). Without frame memory a stretched frame
    // longer than the frame counter holds runs on a longer line (iPkg) for as long as its exposure
    // needs it; SetExp goes back to the bandwidth's after.
    StretchedLine stretchedLine;
};

// The family state of a camera object, or null when it is not a trigger-design camera.
TriggerState *StateOf(CCameraBase *camera);

template <class Base>
class TriggerCamera : public DesignCamera<Base>, public TriggerState {
public:
    explicit TriggerCamera(const TriggerModel &row);
    ~TriggerCamera() override = default;

    ORQ_DESIGN_OPERATIONS
    bool SetDDRMode(bool on) override { return this->SwitchFrameMemory(model.bDDR, on); }

    // ---- Steps ----------------------------------------------------------------------------
    // Without an argument: the clock the current mode needs (DDR boards: 20 MHz). With one: that
    // clock (DDR boards: 20 MHz whatever is asked); false when the device is not open.
    void SetCMOSClk() override;
    bool SetCMOSClk(int clockKHz);
    void SetOutputDepth(bool on);

    // The sensor bins 2 x 2 itself: the saved hardware-bin flag at bin 2.
    bool HardwareBin2() const { return this->bHardwareBin && this->iBin == 2; }

private:
    void ApplyClock(int32_t clockKHz, uint8_t readoutBits);
    // SetFPSPerc's line length, frame time and exposure, with nothing in the way.
    bool ApplyFPSPerc(int percent, bool autoBandwidth);
    uint8_t HighGainBit() const { return this->iGain > family.iGainSwitch ? 0x10 : 0; }
};

extern template class TriggerCamera<CCameraBase>;
extern template class TriggerCamera<CCameraCool>;

}  // namespace orq::trigger

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_TRIGGER_CLASS(Name, Base)                                  \
    class Name final : public orq::trigger::TriggerCamera<Base> {      \
    public:                                                            \
        Name();                                                        \
    };

ORQ_TRIGGER_CLASS(CCameraK22MC, CCameraBase)
ORQ_TRIGGER_CLASS(CCameraK22MC_C, CCameraCool)
ORQ_TRIGGER_CLASS(CCameraK22MC_Pro, CCameraCool)
ORQ_TRIGGER_CLASS(CCameraK22MM, CCameraBase)
ORQ_TRIGGER_CLASS(CCameraK22MM_C, CCameraCool)
ORQ_TRIGGER_CLASS(CCameraK22MM_Mini, CCameraBase)
ORQ_TRIGGER_CLASS(CCameraK22MM_Pro, CCameraCool)
ORQ_TRIGGER_CLASS(CCameraK33MC, CCameraBase)
ORQ_TRIGGER_CLASS(CCameraK33MC_Pro, CCameraCool)
ORQ_TRIGGER_CLASS(CCameraK33MM, CCameraBase)
ORQ_TRIGGER_CLASS(CCameraK33MM_DDR, CCameraBase)
ORQ_TRIGGER_CLASS(CCameraK33MM_Mini, CCameraBase)

#undef ORQ_TRIGGER_CLASS
