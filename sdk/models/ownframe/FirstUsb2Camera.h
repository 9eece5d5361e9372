// The first USB 2 design of the own-framing cameras, families ORQK01 and ORQK04: three driver
// classes over one implementation.
//
// The cameras carry one image sensor on 16-bit registers (request 0xA6) behind a USB 2
// controller; they have no FPGA, no frame memory and no trigger input. The controller streams
// whole frames whose first four bytes hold the 32-bit head 0xBB00AA11, 8-bit samples or 16-bit
// samples, little-endian (ORQK04MM: high byte first, a left-aligned 10-bit value). It switches the sample depth (0xAB / 0xAC), the sensor clock
// (0xA3: 24 MHz, 0xA4: 48 MHz) and times long exposures between its mode requests 0xAE and 0xAF.
// What differs between the classes is a row (FirstUsb2Model): names, sensor size, colour, clock,
// minimum line blanking, exposure limit and a few start-up and read-out details.
//
// Threads: the setters run on the caller's thread under the camera ID's ApiLock; SetExp, SetGain
// and SetWhiteBalance are also called by the automatic steps of the capture thread. Fields the
// capture thread reads are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"
#include "sdk/models/ownframe/Usb2Opening.h"

namespace orq::ownframe {

// What one driver class fixes.
struct FirstUsb2Model {
    const char *className;  // "CCameraK01MC"
    const char *modelName;  // "QVX ORQK01MC"
    const char *shortName;  // "ORQK01MC": also the settings key
    bool bColour;
    int32_t iMaxWidth, iMaxHeight;
    int32_t iSensorClock;   // MHz, before the saved settings
    int32_t iMinBlanking;   // shortest horizontal blanking, in sensor clocks
    uint64_t lMaxExpUs;
    int32_t iAutoExpMaxMs;  // the automatic exposure goes no further
    int32_t iWBMax;         // white balance 1..this (colour classes)
    bool bReg70;            // the start-up also clears sensor register 0x70
    bool bWBAtInit;         // InitCamera re-applies the white balance
    bool bWBTablesAtBuild;  // the constructor clamps the saved balance and builds its tables
    bool bStartPosBinned;   // SetStartPos compares the binned region with the sensor
    bool bLeftAligned10;    // 16-bit samples are a left-aligned 10-bit value, high byte first
};

// The three rows in product-table order.
std::span<const FirstUsb2Model> FirstUsb2Models();

// Sensor registers of the design.
inline constexpr uint16_t kRegColumnStart = 1, kRegRowStart = 2, kRegRows = 3, kRegColumns = 4, kRegBlanking = 5,
                          kRegReadMode = 7, kRegExposure = 11, kRegRestart = 12, kRegLowGain = 0x35, kRegHighGain = 0x80;
inline constexpr uint16_t kReadModeValue = 0x188, kLongExposureRows = 0x6000;
// The sensor adds this many rows of blanking to each frame; line length of a region at least.
inline constexpr int32_t kFrameBlankRows = 45, kMinLineLength = 660;
// Rows and exposures from which SetExp leaves the exposure to the capture thread.
inline constexpr uint32_t kMaxExposureRows = 0x7FFF;
inline constexpr uint64_t kLongExposureUs = 10000000;

// The 60 gain steps: 0..47 in register 0x35, 48..59 in register 0x80.
inline constexpr int kGainSteps = 60, kHighGainFrom = 48;
inline constexpr uint16_t kLeaveHighGain = 1268, kLeaveLowGain = 111;
uint16_t GainTableValue(int index);

// One step of the software white balance from the texture-weighted channel values of a frame:
// the new red and blue, or no change when the channels are close enough already (within 10 while
// automatic exposure or gain runs, else within 4).
struct ChannelValues {
    int blue, green, red;
};
struct WhiteBalanceChange {
    int red, blue;
    bool changed;
};
WhiteBalanceChange NextWhiteBalance(const ChannelValues &v, int red, int blue, bool autoExpOrGain);

// The camera's capture thread body, installed by InitCamera; camera is its CCameraBase.
void FirstUsb2WorkingFunc(std::atomic<bool> *running, void *camera);

class FirstUsb2Camera : public CCameraBase {
public:
    explicit FirstUsb2Camera(const FirstUsb2Model &row);
    // Stops the capture thread, then the automatic-step thread it may have started, before the
    // members they use go.
    ~FirstUsb2Camera() override;

    // ---- Virtual operations ---------------------------------------------------------------
    bool OpenCamera(int instance) override;
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;
    bool FrameHasTailWords() const override { return false; }

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool Cam_SetResolution();
    bool SetCMOSClk(int clockMHz);
    // Line length in sensor clocks and frame time in µs of the current region.
    uint32_t LineLength() const;
    int32_t FrameTimeUs() const;
    // Exposure rows of us at the current clock and region (at least 1).
    uint32_t ExposureRows(uint64_t us) const;
    // Bytes of one frame on the wire for the current region and depth.
    uint64_t WireFrameBytes() const;
    // One software white-balance step on an RGB24 image (blue, green, red) of width x height
    // pixels: the frame as the camera sent it, bin x the region on each side.
    void AutoWB(const uint8_t *rgb, int width, int height);
    // Debayers an 8-bit raw frame and runs AutoWB on it (colour classes, 8-bit frames).
    void AutoWBStep(const uint8_t *raw);

    const FirstUsb2Model &model;
    const Usb2Opening &opening;
    // The gain step last written (per camera: two cameras of a class never skip each other's
    // range switches).
    std::atomic<int> iLastGainIndex{0};
    // Accepted video frames counted towards the next automatic step.
    std::atomic<int> iAutoStepCount{0};
    // The one-shot automatic step of the capture thread and the copy of the frame it works on
    // (written by the capture thread only while the step thread is idle).
    ThreadCtrl AutoStepThr;
    std::unique_ptr<uint8_t[]> pAutoStepFrame;
    uint32_t iAutoStepCapacity = 0;
    uint32_t iAutoStepBytes = 0;
};

}  // namespace orq::ownframe

// ---- The driver classes ---------------------------------------------------------------------
#define ORQ_FIRST_USB2_CLASS(Name)                                    \
    class Name final : public orq::ownframe::FirstUsb2Camera {       \
    public:                                                           \
        Name();                                                       \
    };

ORQ_FIRST_USB2_CLASS(CCameraK01MC)
ORQ_FIRST_USB2_CLASS(CCameraK04MC)
ORQ_FIRST_USB2_CLASS(CCameraK04MM)

#undef ORQ_FIRST_USB2_CLASS
