// The operations objects of the frame-reload sensor register maps, and the sensor tables they play.
#pragma once

#include <span>

#include "sdk/models/reload/ReloadCamera.h"

namespace orq::reload {

// Mode tables (ReloadSensorTables.cpp).
std::span<const RegInitEntry> K20NormalModeTable();
std::span<const RegInitEntry> K20Bin2ModeTable();
std::span<const RegInitEntry> K21NormalModeTable();
std::span<const RegInitEntry> K21HighSpeedModeTable();
// Start-up tables.
std::span<const RegInitEntry> K19StartupTable();
std::span<const RegInitEntry> K20StartupTable();
std::span<const RegInitEntry> K21StartupTable();
std::span<const RegInitEntry> K21ProStartupTable();

// The ORQK20 sensor's register set for long exposures (on) or frames (off); answers true.
bool SetLongExpSensorMode(CCameraBase &cam, bool on);

#define ORQ_RELOAD_MAP_COMMON                                                                            \
    bool Startup(CCameraBase &cam, ReloadState &st) const override;                                   \
    void Configure(CCameraBase &cam, ReloadState &st) const override;                                 \
    bool SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const override; \
    bool SetStartPos(CCameraBase &cam, ReloadState &st, int x, int y) const override;                  \
    bool SetGain(CCameraBase &cam, ReloadState &st, int gain, bool autoGain) const override;           \
    bool SetBrightness(CCameraBase &cam, ReloadState &st, int offset) const override;                 \
    void SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const override;              \
    bool ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const override;       \
    void CamSetResolution(CCameraBase &cam, ReloadState &st) const override;

// 0x02xx map: VMAX and SSH1 at 0x0207, the 4095-code gain twice at 0x0275, no sensor binning.
class K19Map final : public SensorMap {
public:
    ORQ_RELOAD_MAP_COMMON
    // No binning in the sensor: the request is answered without effect.
    bool SetHardwareBin(CCameraBase &, ReloadState &, bool) const override { return true; }
};

// 0x00xx map: hardware bin 2 through its own mode table, digital gain steps, doubled VMAX when
// binning, shorter sensor frames in long-exposure mode on the cameras with frame memory.
class K20Map final : public SensorMap {
public:
    ORQ_RELOAD_MAP_COMMON
    bool SetHardwareBin(CCameraBase &cam, ReloadState &st, bool on) const override;
    uint64_t SensorExposureUs(CCameraBase &cam, ReloadState &st, int32_t F) const override;
    CCameraBase::CameraBinRule BinRule() const override { return CCameraBase::CameraBinRule::Full; }
    void InitSensorMode(CCameraBase &cam, ReloadState &st, bool hardwareBin, int bin) const;
};

// 0x3xxx map with the hold at 0x3008: high-speed table for 8-bit output, extended-exposure
// registers, gain 0..480 at 0x3204.
class K21Map final : public SensorMap {
public:
    ORQ_RELOAD_MAP_COMMON
    bool SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const override;
    void InitSensorMode(CCameraBase &cam, ReloadState &st, bool highSpeed, int imgType) const;
};

// The constants of the families of the ORQK29 design (ORQK29, ORQK30, ORQK31, ORQK46, ORQK47):
// one sensor map on the 0x3120 window, 0x3240 shutter and 0x3510 / 0x3514 gain registers.
struct K29Params {
    int32_t vmaxHeightFactor;  // a frame within the exposure: VMAX = factor x H + vmaxAdd
    int32_t vmaxAdd;
    int32_t snapExtraLines;    // added to that VMAX while a snap runs
    int32_t longSsh1;          // beyond the frame time: SSH1 = this, VMAX = n + longVmaxAdd
    int32_t longVmaxAdd;
    int32_t winHeightAdd;      // sensor window height = bin x height + this ...
    bool winHeightTo8;         // ... brought up to a multiple of 8
    int32_t fpgaYOffset;       // lines the FPGA drops at the top
    int32_t gainThreshold;     // < 0: no range switch
    bool gainFpgaReg80;        // SetGain writes FPGA register 80 = 1 first
    bool heightMultipleOf8;    // SetResolution refuses other heights
    int32_t startYGrid;        // the start's vertical grid (x is always on 8)
    int32_t minPkgHighSpeed;   // > 0: shortest line in high-speed 8-bit readout
    bool readoutReg3200;       // the readout mode register follows the high-speed setting
    bool highSpeedSlot;        // SetHighSpeedMode re-programs (else the base refusal)
    bool gridRegion;           // sizes off the 8-column, 2-line grid are refused (sensor crop grid)
};

class K29Map final : public SensorMap {
public:
    ORQ_RELOAD_MAP_COMMON
    bool SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const override;
    uint64_t SensorExposureUs(CCameraBase &cam, ReloadState &st, int32_t F) const override;
    // The shortest line and readout mode for the high-speed setting and image type.
    void InitSensorMode(CCameraBase &cam, ReloadState &st, bool highSpeed, int imgType) const;
};

// Start-up tables of the ORQK29 design.
std::span<const RegInitEntry> K29StartupTable();
std::span<const RegInitEntry> K30StartupTable();
std::span<const RegInitEntry> K31StartupTable();
std::span<const RegInitEntry> K46StartupTable();

#undef ORQ_RELOAD_MAP_COMMON

}  // namespace orq::reload
