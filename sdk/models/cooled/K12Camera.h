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
// The operations every family of this design shares live in ShutterCamera; K12Camera<Base> holds
// the sensor's register map, for the plain (CCameraBase) and the cooled (CCameraCool) classes,
// and the class rows (ShutterModel) hold what differs between the classes. The capture thread runs
// on the shared chunked engine and the trigger thread on the shared external-trigger loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/DriverKit.h"
#include "sdk/models/cooled/ShutterCamera.h"

namespace orq::cooled {

std::span<const ShutterModel> K12Models();

inline constexpr int32_t kK12Width = 3096, kK12Height = 2080;
inline constexpr int32_t kK12ClockKHz = 27000, kK12BinnedClockKHz = 6750, kK12ProClockKHz = 20000;
inline constexpr int32_t kK12Usb3Rate = 385000, kK12Usb2Rate = 43000;

void K12WorkingFunc(std::atomic<bool> *running, void *camera);
void K12TriggerFunc(std::atomic<bool> *running, void *camera);

// State every ORQK12 camera object carries beside the camera base.
using K12State = ShutterState;

K12State *K12StateOf(CCameraBase *camera);

template <class Base>
class K12Camera : public ShutterCamera<Base, K12State> {
public:
    explicit K12Camera(const ShutterModel &row) : ShutterCamera<Base, K12State>(row) {}
    ~K12Camera() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;

    // ---- Steps ----------------------------------------------------------------------------
    bool Cam_SetResolution() override;
    void SetOutputDepth(bool sixteenBit);
    void SetCMOSClk() override;

    bool HwBinActive() const { return this->HwBinAt(this->iBin); }
    int64_t Factor() const;          // f: camera pixels per output pixel and axis
    int64_t LinesDelivered() const;  // f x output height
    int64_t ColumnsDelivered() const;

protected:
    bool StartSensor() override;
    void FinishInit() override;
    int64_t ReadoutLines() const override { return LinesDelivered(); }
    int64_t ReadoutColumns() const override { return ColumnsDelivered(); }
    int64_t PkgOverheadLines() const override { return 29; }
    int64_t FrameTimeLines() const override { return LinesDelivered() + 28; }
    int64_t SensorFrameLines() const override { return LinesDelivered() + 29; }
};

extern template class K12Camera<CCameraBase>;
extern template class K12Camera<CCameraCool>;

}  // namespace orq::cooled

ORQ_SHUTTER_CLASS(K12Camera, CCameraK12MC, CCameraBase)
ORQ_SHUTTER_CLASS(K12Camera, CCameraK12MC_C, CCameraCool)
ORQ_SHUTTER_CLASS(K12Camera, CCameraK12MC_Pro, CCameraCool)
ORQ_SHUTTER_CLASS(K12Camera, CCameraK12MM, CCameraBase)
ORQ_SHUTTER_CLASS(K12Camera, CCameraK12MM_C, CCameraCool)
ORQ_SHUTTER_CLASS(K12Camera, CCameraK12MM_Pro, CCameraCool)
