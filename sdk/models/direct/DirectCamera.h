// The direct-capture cameras whose FPGA times the frame (families ORQK14 and ORQK16): four driver
// classes over one family implementation.
//
// The sensor takes one-byte values at 16-bit addresses in the 0x3000 range (0x3001 holds a group
// of writes, 0x3000 is standby); the FPGA takes the frame length (VMAX, registers 16-18), the line
// length (19-20), the frame size and the colour gains, and times exposures of 1 s and more. What
// differs between the two families is data (DirectFamily: clock table, FPGA offsets, output
// modes, line terms, shutter clamp, gain law, start-up tables, long-exposure extras); a class is
// a row (DirectModel: names, base). DirectCamera<Base> holds every operation once, for the
// uncooled (CCameraBase) and the cooled (CCameraCool) classes.
//
// Threads: the operations run under the camera ID's ApiLock, except SetExp, SetGain and
// SetWhiteBalance, which the automatic steps also call, and SetFPSPerc (with the SetExp it ends
// with), which the capture thread's automatic bandwidth step calls. SetExp and SetFPSPerc each run
// whole under the device lock: their hold brackets (the sensor's, the FPGA's) are never closed
// halfway through another thread's writes, and an exposure is never counted in a line that
// another thread changes meanwhile. The minimum line length and the USB rate constant are kept
// per camera object (atomic: the capture thread's bandwidth step reads them).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/FilledIn.h"
#include "sdk/models/direct/DirectLoop.h"

namespace orq::direct {

// One sensor clock: kHz, the value of sensor register 0x3009 (bits 1..0) and the shortest line.
struct ClockRow {
    int32_t kHz;
    uint8_t reg3009;
    int32_t minPkg;
};

// What one family of sensors and boards fixes.
struct DirectFamily {
    const char *name;  // "ORQK14"

    // Model constants.
    int32_t iMaxWidth, iMaxHeight;
    double dPixelSize;
    int32_t iGainMax, iAutoGainMax;
    int32_t iOffsetMax;
    int32_t iWBRDefault, iWBBDefault;
    float fElecPerADU;
    int32_t iOffsetLowGain, iOffsetUnityGain, iOffsetHighGain, iHighGain;
    int32_t iBandwidthUSB3;   // the saved USB 3 bandwidth percentage
    bool bHwBinOffsetRow;     // the hardware-bin pixel offset row of bin 2 (columns -4)

    // Clocks: 8-bit output in high speed, otherwise, and under 2 x 2 sensor binning.
    ClockRow fast, normal, binned;
    int32_t iClockAtStart, iPkgAtStart, iMinPkgAtStart;
    bool bClockKeepsHcgBit;   // 0x3009 bit 4 (high conversion gain) is kept by clock writes
    int32_t iUsb3Rate, iUsb2Rate;  // USB rate constants by host

    // Start-up: the sensor table, then the family's mode writes before the FPGA comes up.
    std::span<const RegInitEntry> sensorInit;
    std::span<const RegInitEntry> modeInit;
    // FPGA registers 2 and 6 (the frame's offsets), without and with 2 x 2 sensor binning.
    uint8_t fpgaOffset2, fpgaOffset6, fpgaOffset2Binned, fpgaOffset6Binned;
    // Sensor 0x3044: the fast 8-bit output and the other outputs.
    uint8_t output3044Fast, output3044;

    // Frame timing: frame time (L + frameLinesAdd) lines, a short exposure's VMAX one more;
    // SHS1 at least ssh1Min.
    int32_t iFrameLinesAdd;
    uint32_t iSsh1Min;
    bool bGainHCG;            // gain 0..600 with high conversion gain; else gain / 3 in 0x3014
    bool bAutoBandwidthFullOnUsb3;  // automatic bandwidth runs at 100 % on a USB 3 host, else 80 %
    uint64_t maxFpsBelowUs;   // the maximum frame rate is worked out below this exposure
    bool bLongExpPhaseBit;    // FPGA register 25 bit 0 follows long-exposure mode
    bool bLongExpLog;         // entering and leaving long-exposure mode is logged

    const DirectLoop *loop;
    FilledInList filledIn{};  // what of its tables this build filled in
};

// What one driver class fixes.
struct DirectModel {
    const char *className;  // "CCameraK14MC_C"
    const char *modelName;  // "QVX ORQK14MC-Cool"
    const char *shortName;  // "ORQK14MC-C": also the settings key
    const DirectFamily *family;
    bool bCooled;
};

// The rows in product-table order.
std::span<const DirectModel> Models();

// The frame loop of the boards whose sensor has the standby register 0x3000 and whose FPGA keeps
// long-exposure mode in bits 6 and 7 of register 0 (ORQK14, and ORQK18 word for word).
const DirectLoop &StandbyRegisterLoop();

// State every camera of these families carries beside the camera base.
class DirectState {
public:
    explicit DirectState(const DirectModel &row);
    DirectState(const DirectState &) = delete;
    DirectState &operator=(const DirectState &) = delete;

    const DirectModel &model;
    const DirectFamily &family;
    std::atomic<int32_t> iMinPkg;
    std::atomic<int32_t> iUsbRate;
};

// The state of a camera object, or null when it is not of these families.
DirectState *StateOf(CCameraBase *camera);

// The capture thread body (camera mode 0), installed by InitCamera.
void DirectWorkingFunc(std::atomic<bool> *running, void *camera);

// The shared white-balance setter of the direct-capture colour cameras: FPGA register 12 takes
// red, 15 blue (x 256 / 100) inside the FPGA's write bracket; 13 and 14 stay as InitCamera left
// them. Answers the last write.
bool SetWhiteBalanceBracketed(CCameraBase &cam, int red, int blue, bool autoWB);
// The shared hardware-bin setter: at bin 2 it re-applies the region (stopping and restarting a
// video capture); at other bins it only stores the flag.
bool SetHardwareBinBin2(CCameraBase &cam, bool on);

template <class Base>
class DirectCamera : public Base, public DirectState {
    static_assert(std::is_base_of_v<CCameraBase, Base>);

public:
    explicit DirectCamera(const DirectModel &row);
    ~DirectCamera() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override { return this->SetStartPosWindow(x, y); }
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override { return this->SetBrightnessPair(offset); }
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override { return SetHardwareBinBin2(*this, on); }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override {
        return SetWhiteBalanceBracketed(*this, red, blue, autoWB);
    }
    void SetPatternAdjust(int) override {}
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override { return this->GetImageColor(buf, bytes, waitMs); }

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool Cam_SetResolution();
    void SetCMOSClk();
    void CalcMaxFPS();
    void SetOutputDepth(bool sixteenBit);

    // The sensor bins 2 x 2: hardware bin at bin 2.
    bool SensorBinning() const { return this->bHardwareBin && this->iBin == 2; }

private:
    void ApplyOutputRate();
    // The bandwidth automatic bandwidth runs at.
    int32_t AutoBandwidth() const;
};

extern template class DirectCamera<CCameraBase>;
extern template class DirectCamera<CCameraCool>;

}  // namespace orq::direct

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_DIRECT_CLASS(Name, Base)                              \
    class Name final : public orq::direct::DirectCamera<Base> {    \
    public:                                                        \
        Name();                                                    \
    };

ORQ_DIRECT_CLASS(CCameraK14MC, CCameraBase)
ORQ_DIRECT_CLASS(CCameraK14MC_C, CCameraCool)
ORQ_DIRECT_CLASS(CCameraK16MC, CCameraBase)
ORQ_DIRECT_CLASS(CCameraK16MC_C, CCameraCool)

#undef ORQ_DIRECT_CLASS
