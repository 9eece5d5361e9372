// The firmware-era USB 2 cameras of the own-framing families: ORQK07 (colour and mono), ORQK03
// and ORQK09. Their controllers boot from an EEPROM the opening may rewrite, stream whole frames
// that start with the 32-bit head 0xBB00AA11, switch the sample depth (0xAB / 0xAC) and the sensor
// clock (0xA3 / 0xA4), and time long exposures between their mode requests 0xAE and 0xAF.
//
// FirmwareUsb2Camera holds what the three designs share: the opening, the frame read (head check,
// the next frame's head at short exposures, the 16-bit sample format) and the hooks of the frame
// loop (FirmwareUsb2Capture.cpp). Each design is an implementation class over it with its register
// map; the driver classes are thin subclasses with their exact names.
//
// Threads: the setters run on the caller's thread under the camera ID's ApiLock; the capture
// thread calls SetGain, SetExp, SetFPSPerc and SetBrightness from its own thread. Fields both use
// are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"
#include "sdk/models/ownframe/Usb2Opening.h"

namespace orq::ownframe {

// How the camera sends a 16-bit sample.
enum class SampleFormat : uint8_t {
    Packed12,  // first byte bits 11..4, low nibble of the second bits 3..0 (the high nibble is junk)
    Big16,     // high byte first
};

class FirmwareUsb2Camera : public CCameraBase {
public:
    FirmwareUsb2Camera(const char *className, bool colour, SampleFormat format);

    bool OpenCamera(int instance) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;
    bool FrameHasTailWords() const override { return false; }
    bool AcceptReadFrame(const uint8_t *frame, int64_t bytes, int waitMs) override;
    CameraBinRule ReadoutBinRule() const override { return CameraBinRule::None; }

    // Bytes of one frame on the wire: the binned window at full resolution (the sensor does not
    // bin), one or two bytes a sample.
    uint64_t WireFrameBytes() const;

    const char *const className;
    const bool bColour;
    const SampleFormat sampleFormat;
    const Usb2Opening &opening;
};

// ---- ORQK07 on USB 2 ----------------------------------------------------------------------------

struct K07Usb2Model {
    const char *className;
    const char *modelName;
    const char *shortName;
    bool bColour;
};

class K07Usb2Camera : public FirmwareUsb2Camera {
public:
    explicit K07Usb2Camera(const K07Usb2Model &row);
    ~K07Usb2Camera() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetExp(uint64_t us, bool autoExp) override;
    float GetSensorTempInside() override;

    void InitModelInfo();
    // The clock for fast exposures, from the binned width and depth.
    void RecoverSpeed();
    bool SetCMOSClk(int clockMHz);
    // Frame time in us of the current window, line length and clock (integer arithmetic).
    int32_t FrameTimeUs() const;
    // Exposure rows of us at the slow clock with the current line length.
    uint64_t SlowRows(uint64_t us) const;

    const K07Usb2Model &model;
    std::atomic<float> fLastSensorTemp{0.0f};
};

// The capture thread bodies, installed by InitCamera.
void K07WorkingFunc(std::atomic<bool> *running, void *camera);

}  // namespace orq::ownframe

#define ORQ_FIRMWARE_USB2_CLASS(Name, Base) \
    class Name final : public orq::ownframe::Base { \
    public:                                       \
        Name();                                   \
    };

ORQ_FIRMWARE_USB2_CLASS(CCameraK07MC, K07Usb2Camera)
ORQ_FIRMWARE_USB2_CLASS(CCameraK07MM, K07Usb2Camera)

#undef ORQ_FIRMWARE_USB2_CLASS
