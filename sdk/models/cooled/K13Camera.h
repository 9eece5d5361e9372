// The ORQK13 cameras: five driver classes over one family implementation, on one 5496 x 3672
// sensor with 12-bit output and 8-bit registers at 16-bit addresses (request 0xB6).
//
// The sensor bins 2 x 2 and 3 x 3 itself (bin 4 arrives 2 x 2-binned and is binned once more in
// software), has a high-speed 8-bit readout, and is timed by a frame length (VMAX, in the FPGA)
// and a shutter position (SHR, sensor 0x000B/0x000C). The cooled builds carry frame memory and let
// the FPGA time long exposures; the two plain builds stretch the sensor's frame instead.
//
// What differs between the classes is a row (K13Model); K13Camera<Base> holds every operation
// once, for the plain (CCameraBase) and the cooled (CCameraCool) classes. The capture thread runs
// on the shared chunked engine and the trigger thread on the shared external-trigger loop.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp, SetGain and SetFPSPerc, which the automatic-exposure steps and the capture thread also
// call. The window members and the per-readout values the capture thread reads live in each
// camera object (K13State) and are atomic, so two open cameras of one class never share them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DriverKit.h"

namespace orq::cooled {

// What one ORQK13 driver class fixes.
struct K13Model {
    const char *className;  // "CCameraK13GT"
    const char *modelName;  // "QVX ORQK13GT"
    const char *shortName;  // "ORQK13GT": also the settings key
    bool bColour;
    // Cooled build: frame memory, cooler, FPGA-timed long exposures, FPGA bandwidth and
    // exposure-length registers, a fixed long-exposure threshold. Otherwise a guide port.
    bool bCooled;
    int32_t iCoolerType;
};

std::span<const K13Model> K13Models();

// One readout mode of the sensor.
struct K13Readout {
    int32_t iMinPkg;   // shortest line in sensor clocks
    uint8_t fpgaBits;  // FPGA register 0 bits 1 and 2
    std::span<const RegInitEntry> table;
};

// Sensor geometry and limits every ORQK13 class shares.
inline constexpr int32_t kK13Width = 5496, kK13Height = 3672;
inline constexpr int32_t kK13ClockKHz = 20000;
inline constexpr uint64_t kK13LongExpUs = 1000000;       // threshold of the cooled builds
inline constexpr uint64_t kK13LongExpUsb2Us = 2500000;   // plain builds once set up on a USB 2 host
inline constexpr int32_t kK13Usb3Rate = 383445, kK13Usb2Rate = 43272;

// The capture bodies, installed by InitCamera.
void K13WorkingFunc(std::atomic<bool> *running, void *camera);
void K13TriggerFunc(std::atomic<bool> *running, void *camera);

// State every ORQK13 camera object carries beside the camera base.
class K13State {
public:
    explicit K13State(const K13Model &row) : model(row) {}
    K13State(const K13State &) = delete;
    K13State &operator=(const K13State &) = delete;

    const K13Model &model;
    // The window as the camera reads it out (CalcParaVal).
    std::atomic<int32_t> FPGAStartX{0}, FPGAStartY{0}, ReadoutWidth{0}, ReadoutHeight{0}, FrameLines{0};
    std::atomic<int32_t> iMinPkg{250};           // shortest line of the current readout mode
    std::atomic<int32_t> iRate{kK13Usb3Rate};    // the link's rate constant (SetOutputDepth)
    // Exposures from this length on are timed by the capture thread.
    std::atomic<uint64_t> lLongExpThreshold{kK13LongExpUs};

    // Bytes of one frame on the pipe for the current window.
    uint32_t FrameBytes(const CCameraBase &cam) const;
};

// The ORQK13 state of a camera object, or null when it is not one of these cameras.
K13State *K13StateOf(CCameraBase *camera);

template <class Base>
class K13Camera : public Base, public K13State {
    static_assert(std::is_base_of_v<CCameraBase, Base>);

public:
    explicit K13Camera(const K13Model &row);
    ~K13Camera() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override { return this->SetBrightnessOneReg(offset); }
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    bool SetDDRMode(bool on) override {
        return model.bCooled ? this->SetDDRModeRestart(on) : this->SetDDRModeFlag(on);
    }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override {
        return model.bColour ? this->SetWhiteBalanceFPGA(red, blue, autoWB) : true;
    }
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    typename Base::CameraBinRule ReadoutBinRule() const override { return Base::CameraBinRule::Bin234; }

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool InitSensorMode(bool hardwareBin, int bin, bool highSpeed, int imgType);
    void CalcParaVal();
    bool Cam_SetResolution();
    void SetOutputDepth(bool on);
    void SetCMOSClk();
    void CalcFrameTime();
    void CalcMaxFPS();

    bool HwBinAt(int32_t bin) const { return this->bHardwareBin && bin >= 2 && bin <= 4; }
    int32_t HostRate() const { return this->bUSB3Host ? kK13Usb3Rate : kK13Usb2Rate; }
    int64_t FrameBytes() const;
    float LineTimeUs() const;

private:
    // Stops a capture, re-applies the readout and window, and restarts a video run.
    void Reapply(bool hardwareBin);
};

extern template class K13Camera<CCameraBase>;
extern template class K13Camera<CCameraCool>;

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_K13_CLASS(Name, Base)                                 \
    class Name final : public orq::cooled::K13Camera<Base> {       \
    public:                                                        \
        Name();                                                    \
    };

ORQ_K13_CLASS(CCameraK13MM, CCameraBase)
ORQ_K13_CLASS(CCameraK13MC, CCameraBase)
ORQ_K13_CLASS(CCameraK13MM_Pro, CCameraCool)
ORQ_K13_CLASS(CCameraK13MC_Pro, CCameraCool)
ORQ_K13_CLASS(CCameraK13GT, CCameraCool)

#undef ORQ_K13_CLASS
