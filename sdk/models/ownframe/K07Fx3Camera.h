// The ORQK07 cameras rebuilt on the FX3 controller: ORQK07MC-S, ORQK07MC Mini, ORQK07MM-S and
// ORQK07MM Mini, one design over the family's sensor steps (K07Sensor.h). The sensor clock follows
// the exposure (24 MHz from 100 ms on, else 41 or 83 MHz raised by the overclock), the line length
// the bandwidth share, exposures beyond the 16-bit exposure register run in a long-exposure mode
// the capture thread times itself, and frames carry the marks 0xAA11 (first word) and 0x11AA (last
// word) without a counter. What differs between the classes is a row.
//
// Threads: the setters run on the caller's thread under the camera ID's ApiLock; the capture
// thread calls SetBrightness, SetGain, SetOverclock and SetFPSPerc from its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"
#include "sdk/models/ownframe/K07Sensor.h"

namespace orq::ownframe {

struct K07Fx3Model {
    const char *className;
    const char *modelName;
    const char *shortName;
    bool bColour;
    bool bUsb3Camera;
    bool bOverclock;     // the overclock control is offered
    bool bHighSpeed;     // the high-speed control is offered
    int interfaceClass;  // 0-based
};

// The four classes' rows.
std::span<const K07Fx3Model> K07Fx3Models();

class K07Fx3Camera : public CCameraBase {
public:
    explicit K07Fx3Camera(const K07Fx3Model &row);
    ~K07Fx3Camera() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetOverclock(int percent) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    float GetSensorTempInside() override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;
    // Only 8-bit frames go through the gamma table.
    bool Gamma16Applies() const override { return false; }
    CameraBinRule ReadoutBinRule() const override { return CameraBinRule::None; }

    void InitModelInfo();
    bool SetCMOSClk(int clockMHz);
    void CalcMaxFPS();
    // The board as the family's clock and exposure steps take it.
    k07::Board Board() const;

    const K07Fx3Model &model;
    std::atomic<float> fLastSensorTemp{0.0f};
    // The data rate, in MB/s, that 100 % bandwidth stands for (per camera).
    std::atomic<int32_t> iUsbRate{91};
};

void K07Fx3WorkingFunc(std::atomic<bool> *running, void *camera);

}  // namespace orq::ownframe

#define ORQ_K07_FX3_CLASS(Name)                                  \
    class Name final : public orq::ownframe::K07Fx3Camera {      \
    public:                                                      \
        Name();                                                  \
    };

ORQ_K07_FX3_CLASS(CCameraK07MC_S)
ORQ_K07_FX3_CLASS(CCameraK07MC_Mini)
ORQ_K07_FX3_CLASS(CCameraK07MM_S)
ORQ_K07_FX3_CLASS(CCameraK07MM_Mini)

#undef ORQ_K07_FX3_CLASS
