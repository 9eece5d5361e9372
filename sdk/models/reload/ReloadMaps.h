// The operations objects of the frame-reload sensor register maps, and the sensor tables they play.
#pragma once

#include <functional>
#include <span>

#include "sdk/core/FilledIn.h"
#include "sdk/models/reload/ReloadCamera.h"

namespace orq::reload {

// What the marked tables of ReloadSensorTables*.cpp hold (FILLED-IN-DEVICE-DATA): values of our
// own in a start-up table, or in mode tables (ReloadSensorTables.cpp).
extern const FilledIn kStartupFilledIn;
extern const FilledIn kModeTablesFilledIn;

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

// Tables of the sensor the ORQK23 and ORQK37 cameras share (ReloadSensorTables23.cpp). "plain":
// the uncooled mono camera's copy.
std::span<const RegInitEntry> K23StartupTable();
std::span<const RegInitEntry> K23ModeTable(bool highSpeed);
std::span<const RegInitEntry> K37FullBaseTable(bool plain);
std::span<const RegInitEntry> K37BinnedBaseTable(bool plain);
std::span<const RegInitEntry> K37FullModeTable(bool highSpeed);
std::span<const RegInitEntry> K37BinnedModeTable(bool highSpeed);

// Steps several maps share (ReloadMaps.cpp).
// The FPGA's start-up once the sensor is set: the DDR test on cameras with frame memory (false:
// it failed), data path and output stopped, memory use by the DDR flag, normal 8-bit readout.
bool FpgaStartup(CCameraBase &cam, const ReloadState &st);
// Gamma, balance and offset as loaded.
void ConfigureControls(CCameraBase &cam, ReloadState &st);
// Bandwidth, gain and exposure again from the stored settings.
void ApplyBandwidthGainExposure(CCameraBase &cam);
// Configure's steps after the stored controls: automatic bandwidth from the family's start, the
// sensor clock, the readout (selectReadout), then bandwidth, gain and exposure.
void ConfigureReadout(CCameraBase &cam, ReloadState &st, const std::function<void()> &selectReadout);
// SetResolution's steps once the readout is chosen, on the maps that centre the window: type and
// bin stored, the output depth of the type (map's), the window centred.
void StoreCentredRegion(const SensorMap &map, CCameraBase &cam, ReloadState &st, int width, int height, int bin,
                        int imgType);

// The output depth on the maps with an 8-bit high-speed readout (ORQK21, ORQK29 design): 16-bit
// or normal 8-bit readout in FPGA mode bits 0x11, both off for high-speed 8-bit; then the offset
// again and the host rate.
void SetOutputDepthHighSpeed(CCameraBase &cam, ReloadState &st, bool sixteen);

// The ORQK20 sensor's register set for long exposures (on) or frames (off); answers true.
bool SetLongExpSensorMode(CCameraBase &cam, bool on);

#define ORQ_RELOAD_MAP_COMMON                                                                            \
    bool Startup(CCameraBase &cam, ReloadState &st) const override;                                   \
    void Configure(CCameraBase &cam, ReloadState &st) const override;                                 \
    bool SetResolution(CCameraBase &cam, ReloadState &st, int width, int height, int bin, int imgType) const override; \
    bool SetStartPos(CCameraBase &cam, ReloadState &st, int x, int y) const override;                  \
    CCameraBase::StartPoint AlignStart(const CCameraBase &cam, const ReloadState &st, int x, int y) const override; \
    bool SetGain(CCameraBase &cam, ReloadState &st, int gain, bool autoGain) const override;           \
    bool SetBrightness(CCameraBase &cam, ReloadState &st, int offset) const override;                 \
    void SetOutputDepth(CCameraBase &cam, ReloadState &st, bool sixteen) const override;              \
    bool ProgramExposure(CCameraBase &cam, ReloadState &st, float L, int32_t F) const override;       \
    void CamSetResolution(CCameraBase &cam, ReloadState &st) const override;

// The maps of the cameras whose capture thread times long exposures with frame memory: the sensor
// frame is timed as MemoryTimedExposureUs says.
class MemoryTimedMap : public SensorMap {
public:
    uint64_t SensorExposureUs(CCameraBase &cam, ReloadState &st, int32_t F) const override {
        return MemoryTimedExposureUs(cam, st, F);
    }
};

// 0x02xx map: VMAX and SSH1 at 0x0207, the 4095-code gain twice at 0x0275, no sensor binning.
class K19Map final : public SensorMap {
public:
    ORQ_RELOAD_MAP_COMMON
    // No binning in the sensor: the request is answered without effect.
    bool SetHardwareBin(CCameraBase &, ReloadState &, bool) const override { return true; }
};

// 0x00xx map: hardware bin 2 through its own mode table, digital gain steps, doubled VMAX when
// binning, shorter sensor frames in long-exposure mode on the cameras with frame memory.
class K20Map final : public MemoryTimedMap {
public:
    ORQ_RELOAD_MAP_COMMON
    bool SetHardwareBin(CCameraBase &cam, ReloadState &st, bool on) const override;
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
    bool gridRegion;           // sizes are narrowed onto the 8-column, 2-line grid (sensor crop grid)
};

class K29Map final : public MemoryTimedMap {
public:
    ORQ_RELOAD_MAP_COMMON
    int64_t StretchExtraLines(const ReloadState &st) const override { return st.family.k29->longVmaxAdd; }
    bool SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const override;
    // The shortest line and readout mode for the high-speed setting and image type.
    void InitSensorMode(CCameraBase &cam, ReloadState &st, bool highSpeed, int imgType) const;
};

// The sensor of the ORQK23 colour and ORQK37 mono cameras: register hold 0x302B, standby 0x3000,
// a crop on a 12-column grid (0x3036-0x3039 across, 0x30E0 position and 0x30DE cut down), the gain
// code at 0x300A with the conversion-gain switch 0x3092 and digital steps at 0x3012, shutter start
// SSH1 at 0x302C and the blanking registers of long exposures. The colour cameras run its 2 x 2
// binned readout of 4144 x 2822 only; the mono cameras run that at bins 2 and 4 with hardware
// binning and the full 8288 x 5644 readout otherwise.
class K23Map final : public SensorMap {
public:
    explicit constexpr K23Map(bool mono) : mono_(mono) {}
    ORQ_RELOAD_MAP_COMMON
    bool SetHardwareBin(CCameraBase &cam, ReloadState &st, bool on) const override;
    bool SetHighSpeedMode(CCameraBase &cam, ReloadState &st, bool on) const override;
    CCameraBase::CameraBinRule BinRule() const override {
        return mono_ ? CCameraBase::CameraBinRule::Bin24 : CCameraBase::CameraBinRule::FullSoftBin;
    }
    bool SetFPSPerc(CCameraBase &cam, ReloadState &st, int percent, bool autoBandwidth) const override;
    bool SetExp(CCameraBase &cam, ReloadState &st, uint64_t us, bool autoExp) const override;
    void ApplyLine(CCameraBase &cam, ReloadState &st, int64_t pkg) const override;
    // A stretched frame: 15 lines beyond the exposure's at full resolution, 5 pairs binned.
    int64_t StretchExtraLines(const ReloadState &) const override { return 15; }

private:
    // The line length to the sensor (its 72 MHz count) and the FPGA, and iPkg.
    void WriteLine(CCameraBase &cam, const ReloadState &st, int64_t pkg) const;
    // Whether the sensor runs its 2 x 2 binned readout now.
    bool Binned(const CCameraBase &cam) const;
    // The sensor window that the camera sends.
    int64_t WinW(const CCameraBase &cam) const;
    int64_t WinH(const CCameraBase &cam) const;
    // The uncooled mono camera, whose sensor line carries 494 more clocks.
    bool Plain(const ReloadState &st) const { return mono_ && !st.model.bCooled; }
    void InitSensorMode(CCameraBase &cam, ReloadState &st, bool hardwareBin, int bin, bool highSpeed, int imgType) const;
    void CalcFrameTime(CCameraBase &cam, const ReloadState &st) const;
    void CalcMaxFPS(CCameraBase &cam, const ReloadState &st) const;
    float LineTimeUs(const CCameraBase &cam) const;

    bool mono_;
};

// Start-up tables of the ORQK29 design.
std::span<const RegInitEntry> K29StartupTable();
std::span<const RegInitEntry> K30StartupTable();
std::span<const RegInitEntry> K31StartupTable();
std::span<const RegInitEntry> K46StartupTable();

#undef ORQ_RELOAD_MAP_COMMON

}  // namespace orq::reload
