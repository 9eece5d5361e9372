// The ORQK13 cameras: five driver classes over one family implementation, on one 5496 x 3672
// sensor with 12-bit output and 8-bit registers at 16-bit addresses (request 0xB6).
//
// The sensor bins 2 x 2 and 3 x 3 itself (bin 4 arrives 2 x 2-binned and is binned once more in
// software), has a high-speed 8-bit readout, and is timed by a frame length (VMAX, in the FPGA)
// and a shutter position (SHR, sensor 0x000B/0x000C). The cooled builds carry frame memory and let
// the FPGA time long exposures; the two plain builds stretch the sensor's frame instead.
//
// The operations every family of this design shares live in ShutterCamera; K13Camera<Base> holds
// the sensor's register map, for the plain (CCameraBase) and the cooled (CCameraCool) classes,
// and the class rows (ShutterModel) hold what differs between the classes. The capture thread runs
// on the shared chunked engine and the trigger thread on the shared external-trigger loop.
//
// Threads: the operations run on the caller's thread under the camera ID's ApiLock, except
// SetExp, SetGain and SetFPSPerc, which the automatic-exposure steps and the capture thread also
// call. The window members and the per-readout values the capture thread reads live in each
// camera object (K13State) and are atomic, so two open cameras of one class never share them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DriverKit.h"
#include "sdk/models/cooled/ShutterCamera.h"

namespace orq::cooled {

std::span<const ShutterModel> K13Models();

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
class K13State : public ShutterState {
public:
    explicit K13State(const ShutterModel &row) : ShutterState(row) {}

    // The window as the camera reads it out (CalcParaVal).
    std::atomic<int32_t> FPGAStartX{0}, FPGAStartY{0}, ReadoutWidth{0}, ReadoutHeight{0}, FrameLines{0};
    // Exposures from this length on are timed by the capture thread.
    std::atomic<uint64_t> lLongExpThreshold{kK13LongExpUs};

    // Bytes of one frame on the pipe for the current window.
    uint32_t FrameBytes(const CCameraBase &cam) const;
    uint32_t PipeFrameBytes(CCameraBase &cam) const override { return FrameBytes(cam); }
};

// The ORQK13 state of a camera object, or null when it is not one of these cameras.
K13State *K13StateOf(CCameraBase *camera);

template <class Base>
class K13Camera : public ShutterCamera<Base, K13State> {
public:
    explicit K13Camera(const ShutterModel &row);
    ~K13Camera() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override { return this->SetBrightnessOneReg(offset); }
    bool SetHighSpeedMode(bool on) override;
    bool SetExp(uint64_t us, bool autoExp) override;

    // ---- Steps ----------------------------------------------------------------------------
    bool InitSensorMode(bool hardwareBin, int bin, bool highSpeed, int imgType);
    void CalcParaVal();
    bool Cam_SetResolution() override;
    void SetOutputDepth(bool on);
    void SetCMOSClk() override;

    int64_t FrameBytes() const { return this->ReadoutBytes(); }

protected:
    bool StartSensor() override;
    void FinishInit() override;
    void BeforeReapply(bool hardwareBin) override {
        InitSensorMode(hardwareBin, this->iBin, this->bHighSpeed, this->iImgType);
    }
    int64_t ReadoutLines() const override { return this->ReadoutHeight.load(); }
    int64_t ReadoutColumns() const override { return this->ReadoutWidth.load(); }
    int64_t PkgOverheadLines() const override {
        return !this->HwBinAt(this->iBin) ? 55 : this->iBin == 3 ? 72 : 36;
    }
    int64_t FrameTimeLines() const override { return this->FrameLines.load() - 1; }
    int64_t SensorFrameLines() const override { return this->FrameLines.load(); }
    double FpgaOutputFps(double bytesPerSecond) const override {
        return bytesPerSecond / static_cast<double>(std::max<int64_t>(FrameBytes(), 1));
    }
};

extern template class K13Camera<CCameraBase>;
extern template class K13Camera<CCameraCool>;

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------
ORQ_SHUTTER_CLASS(K13Camera, CCameraK13MM, CCameraBase)
ORQ_SHUTTER_CLASS(K13Camera, CCameraK13MC, CCameraBase)
ORQ_SHUTTER_CLASS(K13Camera, CCameraK13MM_Pro, CCameraCool)
ORQ_SHUTTER_CLASS(K13Camera, CCameraK13MC_Pro, CCameraCool)
ORQ_SHUTTER_CLASS(K13Camera, CCameraK13GT, CCameraCool)
