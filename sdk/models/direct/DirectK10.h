// The ORQK10 camera (CCameraK10MC): a direct-capture camera whose sensor times the frame itself.
// VMAX, the line length (HMAX) and the shutter line SHS1 go to sensor registers; the FPGA only
// takes the frame size, the output mode (register 1) and the colour gains. Three sensor clocks:
// the fastest for 8-bit output in high speed, the slowest for exposures of 500 ms and more.
//
// Threads: the operations run under the camera ID's ApiLock, except SetExp, SetGain and
// SetWhiteBalance, which the automatic steps also call, and SetFPSPerc (with the SetExp it
// ends with), which the capture thread's automatic bandwidth step calls. SetExp, SetGain,
// SetFPSPerc and SetLineLength each run whole under the device lock: a hold bracket of the sensor
// (register 0x3001) is never closed halfway through another thread's writes, and an exposure is
// never counted in a line that another thread changes meanwhile. The minimum line length and the
// USB rate constant are kept per camera object.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/CCameraBase.h"

class CCameraK10MC final : public CCameraBase {
public:
    CCameraK10MC();
    ~CCameraK10MC() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override { return SetStartPosWindow(x, y); }
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override { return SetBrightnessPair(offset); }
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    void SetPatternAdjust(int) override {}
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override { return GetImageColor(buf, bytes, waitMs); }

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool Cam_SetResolution();
    // Chooses the clock from the mode (the slowest under 2 x 2 sensor binning).
    void SetCMOSClk();
    // Sets one clock of the table; false while the device is closed.
    bool SetCMOSClk(int32_t kHz);
    // The bandwidth and the line length (HMAX) it gives, without the exposure SetFPSPerc then
    // counts in it; false below the slowest clock.
    bool SetLineLength(int percent, bool autoBandwidth);
    void CalcMaxFPS();
    void SetOutputDepth(bool sixteenBit);

    // The sensor bins 2 x 2: hardware bin (only ever loaded from saved settings) at bin 2.
    bool SensorBinning() const { return bHardwareBin && iBin == 2; }
    int32_t SensorLines() const { return SensorBinning() ? iHeight.load() : iBin * iHeight; }
    int32_t SensorColumns() const { return SensorBinning() ? iWidth.load() : iBin * iWidth; }
    // The clock divider against the fastest clock (148500 kHz / clock); 0 for a clock of 0.
    int32_t ClockDivider() const;

    // The frame period the capture loop works out at each attempt, in µs.
    static int32_t FramePeriodUs(const CCameraBase &cam);

    std::atomic<int32_t> iMinPkg{4400};
    std::atomic<int32_t> iUsbRate{256981};
};
