// The ORQK48 cameras: seven driver classes on one 4656 x 3520 sensor with 16-bit registers
// (request 0xA6), a 12-bit ADC and a GRBG mosaic.
//
// Two groups: the 37125-kHz builds without frame memory (MM, MC, MM_C, MC_C), which stretch the
// sensor frame to a long exposure, and the 20000-kHz builds with DDR frame memory (MM_Pro, MC_Pro,
// GT), which keep one-frame sensor timing and can send a failed long-exposure frame again. The
// sensor bins 2 x 2 (bins 2 and 4, the second step of 4 in software) and 3 x 3 in hardware. What
// differs between the classes is data (K48Model); K48Camera<Base> holds every operation once.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except SetExp,
// SetGain, SetBrightness, SetStartPos and SetFPSPerc, which the capture thread (stream start, long
// exposure, automatic bandwidth) and the automatic-exposure thread also call. The values those
// read (minimum line length, rate constant, long-exposure threshold) live in each camera object
// and are atomic, so two open cameras of one class never share timing state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <type_traits>

#include "sdk/api/Factory.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DesignCamera.h"
#include "sdk/core/FilledIn.h"

namespace orq::cooled {

// What one ORQK48 driver class fixes.
struct K48Model {
    const char *className;  // "CCameraK48MM_Pro"
    const char *modelName;  // "QVX ORQK48MM Pro"
    const char *shortName;  // "ORQK48MM-Pro": also the settings key
    bool bColour;
    bool bDDR;              // frame memory present (the 20000-kHz builds)
    bool bPatternAdjust;    // the FPGA's pattern gains are offered (mono builds)
    int32_t iClockKHz;      // 20000 with frame memory, 37125 without
    int32_t iCoolerType;    // 0: the base's choice
};

// The sensor's four readout modes.
enum class K48Mode : uint8_t { Bit12, Bit10, Bin2, Bin3 };

// The sensor tables: the start-up table (478 entries, ending in the 12-bit mode) and the four
// 75-entry mode tables.
std::span<const RegInitEntry> K48StartUpTable();
extern const FilledIn kK48StartUpFilledIn;  // what of the start-up table this build filled in
std::span<const RegInitEntry> K48ModeTable(K48Mode mode);

// The seven rows in product-table order.
std::span<const K48Model> K48Models();

// The capture thread body (camera mode 0), installed by InitCamera.
void K48WorkingFunc(std::atomic<bool> *running, void *camera);

// The streaming sequences the capture thread, SetResolution and InitCamera share.
void StartSensorReadout(CCameraBase &cam);
void StartSensorStreaming(CCameraBase &cam);
void EndLongExpReadout(CCameraBase &cam);
void StopSensorReadout(CCameraBase &cam);
void StopSensorStreaming(CCameraBase &cam);
// FPGA register 0 while streaming: 0xE3 / 0xE1 in long-exposure mode, else the host's base value
// (bit 1 with hardware bin active).
uint8_t StreamingControl(const CCameraBase &cam, bool longExp);

// State every ORQK48 camera object carries beside the camera base.
class K48State : public DesignRows<K48Model> {
public:
    explicit K48State(const K48Model &row);

    std::atomic<int32_t> iMinPkg;               // shortest line of the current readout mode
    std::atomic<int32_t> iRate{390906};         // the link's rate constant, set by SetResolution
    std::atomic<uint64_t> lLongExpUs{5000000};  // long-exposure threshold, set by InitCamera

    // The window the dark frame and the hot-pixel table were last mapped to (-1: none yet), under
    // windowMu: SetStartPos runs on the caller's thread and, at a stream start, on the capture
    // thread.
    struct Window {
        int32_t x = -1, y = -1, width = -1, height = -1, bin = -1, hardwareBin = -1;
        bool operator==(const Window &) const = default;
    };
    std::mutex windowMu;
    Window mapped;
};

// The ORQK48 state of a camera object, or null when it is not one of these cameras.
K48State *K48StateOf(CCameraBase *camera);

template <class Base>
class K48Camera : public DesignCamera<Base>, public K48State {
public:
    explicit K48Camera(const K48Model &row);

    ORQ_DESIGN_OPERATIONS

    // ---- Its other operations --------------------------------------------------------------
    bool SetDDRMode(bool on) override { return this->SwitchFrameMemory(model.bDDR, on); }
    // The sensor runs one clock, taken without a log line while the device is open.
    void SetCMOSClk() override {
        if (this->IsOpen()) this->iCMOSClk = model.iClockKHz;
    }
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    void SetPatternAdjust(int value) override;
    typename Base::CameraBinRule ReadoutBinRule() const override { return Base::CameraBinRule::Bin234; }

    // ---- Steps ----------------------------------------------------------------------------
    void InitSensorBinning(int bin);

    int32_t UsbRate() const;  // R of the host
};

extern template class K48Camera<CCameraBase>;
extern template class K48Camera<CCameraCool>;

// The seven classes, one factory row each, in table order.
std::span<const api::FactoryRow> K48FactoryRows();

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_K48_CLASS(Name, Base)                                  \
    class Name final : public orq::cooled::K48Camera<Base> {       \
    public:                                                        \
        Name();                                                    \
    };

ORQ_K48_CLASS(CCameraK48MM, CCameraBase)
ORQ_K48_CLASS(CCameraK48MC, CCameraBase)
ORQ_K48_CLASS(CCameraK48MM_C, CCameraCool)
ORQ_K48_CLASS(CCameraK48MC_C, CCameraCool)
ORQ_K48_CLASS(CCameraK48MM_Pro, CCameraCool)
ORQ_K48_CLASS(CCameraK48MC_Pro, CCameraCool)
ORQ_K48_CLASS(CCameraK48GT, CCameraCool)

#undef ORQ_K48_CLASS
