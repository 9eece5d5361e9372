// The ORQK49 cameras (colour and mono) and the ORQK52 camera: sensors of their own on the FX3 board
// with DDR frame memory, sharing the capture design of the trigger-design cameras.
//
// ORQK49: a 1920 x 1080 sensor, 8-bit registers at 16-bit addresses (16-bit values high byte
// first), the line length HTS and frame length VMAX on the sensor, exposure in lines (SSH1), gain as
// an analogue and a digital coarse/fine pair; no trigger input, no long-exposure mode (exposures
// end at 10 s). The full model names carry the family word ORQK15; the settings keys ORQK49.
//
// ORQK52: a 7912 x 5436 sensor with 8-bit registers at 8-bit addresses whose gain and offset are
// bit fields (WriteK52Reg), 18 us lines, the frame and exposure lengths on the FPGA, the window
// cropped by the FPGA; long exposures from 2 s timed by the capture thread; trigger modes.
//
// Neither camera bins in hardware: the frame is the unbinned window and the software bins.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/FilledIn.h"
#include "sdk/models/trigger/TriggerShared.h"

namespace orq::trigger {

// ---- ORQK49 ---------------------------------------------------------------------------------------

struct K49Model {
    const char *className;  // "CCameraK49MC"
    const char *modelName;  // "QVX ORQK15MC"
    const char *shortName;  // "ORQK49MC": also the settings key
    bool bColour;
};

// The 269-entry start-up table of the ORQK49 sensor, and what of it this build filled in.
std::span<const RegInitEntry> K49SensorInit();
extern const FilledIn kK49SensorInitFilledIn;

// The capture thread bodies of the two designs (camera mode 0; ORQK52 also the trigger modes).
void K49WorkingFunc(std::atomic<bool> *running, void *camera);
void K52WorkingFunc(std::atomic<bool> *running, void *camera);
void K52TriggerFunc(std::atomic<bool> *running, void *camera);

// What the classes of both boards answer alike: no high speed and no hardware binning (taken
// without effect), a DDR change restarts the capture, and the frame is the unbinned window.
class FrameMemoryBoard : public CCameraBase {
public:
    bool SetHighSpeedMode(bool on) override { return AlwaysTrue(on); }
    bool SetHardwareBin(bool on) override { return AlwaysTrue(on); }
    bool SetDDRMode(bool on) override { return SetDDRModeRestart(on); }
    CameraBinRule ReadoutBinRule() const override { return CameraBinRule::None; }
};

class K49Camera : public FrameMemoryBoard {
public:
    explicit K49Camera(const K49Model &row);

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    float GetSensorTempInside() override;

    void InitModelInfo();
    bool Cam_SetResolution();
    void CalcMaxFPS();
    void SetOutputDepth(bool on);

    const K49Model &model;
};

// ---- ORQK52 ---------------------------------------------------------------------------------------

class K52Camera : public FrameMemoryBoard {
public:
    K52Camera();

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int, int, bool) override { return true; }  // mono
    void SetPatternAdjust(int value) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    // In the edge trigger modes the FPGA counts the exposure in 24 bits of the fixed line: the
    // range's top there is the longest count, not the model's.
    int32_t ExposureRangeMax() const override;
    uint64_t ExposureAsked() const override { return expAsked_.load(); }

    void InitModelInfo();
    // Read-modify-write of a sensor bit field (0x3D, 0x3E, 0x3A, 0x2C) that may span two
    // registers; false for another field, and nothing written once a read fails.
    bool WriteK52Reg(uint8_t field, int value);
    bool Cam_SetResolution();
    bool SetFPGAExpLines(uint32_t lines);
    void CalcFrameTime();
    void CalcMaxFPS();
    void SetOutputDepth(bool on);

private:
    // The window the dark and hot-pixel maps were last adjusted for.
    struct AdjustedROI {
        int32_t x = -1, y = -1, width = 0, height = 0, bin = 0;
        bool hardwareBin = false;
    } adjusted_;
    // The exposure asked for; lExpTime is what the current mode makes of it.
    std::atomic<uint64_t> expAsked_{0};
};

}  // namespace orq::trigger

class CCameraK49MC final : public orq::trigger::K49Camera {
public:
    CCameraK49MC();
};
class CCameraK49MM final : public orq::trigger::K49Camera {
public:
    CCameraK49MM();
};
class CCameraK52MM final : public orq::trigger::K52Camera {
public:
    CCameraK52MM() = default;
};
