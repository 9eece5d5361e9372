// The ORQK02 cameras (CCameraK02MC colour, CCameraK02MM mono): small, fast direct-capture
// cameras with a 640 x 480 sensor of 16-bit registers on the CCameraPython base. Exposure
// (register 201) and frame period (200) are counted in microseconds; the window is register 256
// (columns in units of 8: start in the low byte, end in the high byte), 257 and 258 (first and last
// row); gain is 204 (range) and 205 (value). High-speed mode swaps the sensor's readout program.
// The sensor clock field is kept in MHz (72). The two classes run one implementation (K02Camera)
// and differ in their row: names, colour, white balance and frame fetch.
//
// Threads: the operations run under the camera ID's ApiLock, except SetExp, SetGain and
// SetWhiteBalance, which the automatic steps also call, and SetFPSPerc (with the SetExp it ends
// with), which the capture thread's automatic bandwidth step calls. SetExp and SetFPSPerc each
// run whole under the device lock: an exposure is never counted in a line that another thread
// changes meanwhile, nor written over by one counted before it was set.
#pragma once

#include <cstdint>

#include "sdk/models/direct/CCameraPython.h"

namespace orq::direct {

struct K02Model {
    const char *className;
    const char *modelName;
    const char *shortName;
    bool colour;
};

class K02Camera : public CCameraPython {
public:
    explicit K02Camera(const K02Model &row);
    ~K02Camera() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    void CloseCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    CCameraBase::StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    void SetPatternAdjust(int) override {}
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool Cam_SetResolution();
    void CalcMaxFPS();
    // Columns the sensor times a line by: the region and 16 more, or the region alone while the
    // hardware-bin flag is set.
    int32_t TimingColumns() const { return iWidth + (bHardwareBin ? 0 : 16); }
    // The line period in ns.
    int32_t LinePeriodNs() const;

    const K02Model &model;

private:
    void WriteWindow();
};

}  // namespace orq::direct

class CCameraK02MC final : public orq::direct::K02Camera {
public:
    CCameraK02MC();
};

class CCameraK02MM final : public orq::direct::K02Camera {
public:
    CCameraK02MM();
};
