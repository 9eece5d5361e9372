// The ORQK18 camera (CCameraK18MC): a direct-capture colour camera whose sensor takes one-byte
// values at 16-bit addresses from 0x3000 and latches multi-register settings between hold writes
// (0x3008 = 1 ... 0). The FPGA takes the frame size, the frame length (VMAX, registers 16-18),
// the line length (19-20) and the colour gains; the sensor takes the window (0x3310-0x3317), the
// shutter line SHS1 (0x308D-0x308F) and its readout timing from one of two tables, normal and
// high speed, played whenever the region is applied. Exposures of 1 s and more are timed by the
// FPGA (register 11) in the frame loop; longer than the frame by more than 100 ms, the sensor
// also gets its long-exposure block (0x309C, 0x40B3-0x40BC, 0x3024).
//
// Threads: the operations run under the camera ID's ApiLock, except SetExp, SetGain and
// SetWhiteBalance, which the automatic steps also call, and SetFPSPerc (with the SetExp it ends
// with), which the capture thread's automatic bandwidth step calls. SetExp, SetGain and SetFPSPerc
// each run whole under the device lock: a hold of the sensor (0x3008) is never closed halfway
// through another thread's writes, and an exposure is never counted in a line that another thread
// changes meanwhile. The minimum line length and the USB rate constant are kept per camera object
// (atomic: the capture thread's bandwidth step reads them).
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/CCameraBase.h"

class CCameraK18MC final : public CCameraBase {
public:
    CCameraK18MC();
    ~CCameraK18MC() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    CCameraBase::StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override { return SetHighSpeedModeReapply(on); }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    void SetPatternAdjust(int) override {}
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override { return GetImageColorSoftBin(buf, bytes, waitMs); }
    float GetSensorTempInside() override;

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool Cam_SetResolution();
    void SetOutputDepth(bool sixteenBit);
    void SetCMOSClk();
    void CalcMaxFPS();

    // 8-bit output in high-speed mode: the fast timing table.
    bool FastReadout() const { return bHighSpeed && !b16Bit; }

    std::atomic<int32_t> iMinPkg{1440};
    std::atomic<int32_t> iUsbRate{43272};
};
