// The ORQK12 cameras: six driver classes over one family implementation, a colour and a mono
// build of one 14-bit 3096 x 2080 sensor with 8-bit registers at 16-bit addresses (request 0xB6),
// each plain, cooled (_C) and cooled with frame memory (_Pro).
//
// The sensor bins 2 x 2 itself at bins 2 and 4 (bin 4 is binned once more in software), has an
// 8-bit high-speed readout, takes its window in full-resolution pixels behind a hold register
// (0x3007) and is timed by a frame length (VMAX, in the FPGA) and a shutter start line (SSH1,
// 0x3034-0x3036). The plain and _C builds run the sensor at 27 MHz (6.75 MHz binned); the _Pro
// builds run it at 20 MHz into frame memory and let the FPGA time long exposures.
//
// What differs between the classes is a row (K12Model); K12Camera<Base> holds every operation
// once, for the plain (CCameraBase) and the cooled (CCameraCool) classes. The capture thread runs
// on the shared chunked engine and the trigger thread on the shared external-trigger loop.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp, SetGain and SetFPSPerc, which the automatic-exposure steps and the capture thread also
// call. The per-readout values the capture thread and SetFPSPerc read live in each camera object
// and are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DriverKit.h"

namespace orq::cooled {

// What one ORQK12 driver class fixes.
struct K12Model {
    const char *className;  // "CCameraK12MC_Pro"
    const char *modelName;  // "QVX ORQK12MC-Pro"
    const char *shortName;  // "ORQK12MC-Pro": also the settings key
    bool bColour;
    bool bPro;  // frame memory, 20 MHz sensor clock, FPGA bandwidth and exposure-length registers
};

std::span<const K12Model> K12Models();

inline constexpr int32_t kK12Width = 3096, kK12Height = 2080;
inline constexpr int32_t kK12ClockKHz = 27000, kK12BinnedClockKHz = 6750, kK12ProClockKHz = 20000;
inline constexpr int32_t kK12Usb3Rate = 385000, kK12Usb2Rate = 43000;

void K12WorkingFunc(std::atomic<bool> *running, void *camera);
void K12TriggerFunc(std::atomic<bool> *running, void *camera);

// State every ORQK12 camera object carries beside the camera base.
class K12State {
public:
    explicit K12State(const K12Model &row) : model(row), iMinPkg(row.bPro ? 312 : 420) {}
    K12State(const K12State &) = delete;
    K12State &operator=(const K12State &) = delete;

    const K12Model &model;
    std::atomic<int32_t> iMinPkg;              // shortest line of the current readout mode
    std::atomic<int32_t> iRate{kK12Usb3Rate};  // the link's rate constant (SetOutputDepth)
};

K12State *K12StateOf(CCameraBase *camera);

template <class Base>
class K12Camera : public Base, public K12State {
    static_assert(std::is_base_of_v<CCameraBase, Base>);

public:
    explicit K12Camera(const K12Model &row);
    ~K12Camera() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    bool SetDDRMode(bool on) override {
        return model.bPro ? this->SetDDRModeRestart(on) : this->SetDDRModeFlag(on);
    }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override {
        return model.bColour ? this->SetWhiteBalanceFPGA(red, blue, autoWB) : true;
    }
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;
    typename Base::CameraBinRule ReadoutBinRule() const override { return Base::CameraBinRule::Bin24; }

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool Cam_SetResolution();
    void SetOutputDepth(bool sixteenBit);
    bool SetCMOSClk();
    void CalcFrameTime();
    void CalcMaxFPS();

    bool HwBinActive() const { return this->bHardwareBin && (this->iBin == 2 || this->iBin == 4); }
    int64_t Factor() const;          // f: camera pixels per output pixel and axis
    int64_t LinesDelivered() const;  // f x output height
    int64_t ColumnsDelivered() const;
    int32_t ClassClockKHz() const { return model.bPro ? kK12ProClockKHz : kK12BinnedClockKHz; }
    int32_t HostRate() const { return this->bUSB3Host ? kK12Usb3Rate : kK12Usb2Rate; }
    float LineTimeUs() const;
};

extern template class K12Camera<CCameraBase>;
extern template class K12Camera<CCameraCool>;

}  // namespace orq::cooled

#define ORQ_K12_CLASS(Name, Base)                                 \
    class Name final : public orq::cooled::K12Camera<Base> {       \
    public:                                                        \
        Name();                                                    \
    };

ORQ_K12_CLASS(CCameraK12MC, CCameraBase)
ORQ_K12_CLASS(CCameraK12MC_C, CCameraCool)
ORQ_K12_CLASS(CCameraK12MC_Pro, CCameraCool)
ORQ_K12_CLASS(CCameraK12MM, CCameraBase)
ORQ_K12_CLASS(CCameraK12MM_C, CCameraCool)
ORQ_K12_CLASS(CCameraK12MM_Pro, CCameraCool)

#undef ORQ_K12_CLASS
