// The ORQK17 camera (CCameraK17MC): a direct-capture colour camera whose FPGA crops the sensor's
// frame. The sensor takes one-byte values at 16-bit addresses (registers 0-2 standby and restart,
// 9-10 and 0x11 gain, 11-12 the shutter line SHR, 0x45 offset); the FPGA takes the output size,
// the crop offsets (X + 96, Y + 22), the frame length (VMAX), the line length and the colour
// gains. FPGA register 0 is kept as a copy in the camera and written whole whenever a bit
// changes: bit 4 holds the data back (frame-loop standby), bits 6 and 7 mark long-exposure mode.
// Frames are bin x region on the wire and binned in software.
//
// Threads: the operations run under the camera ID's ApiLock, except SetExp, SetGain and
// SetWhiteBalance, which the automatic steps also call, and SetFPSPerc (with the SetExp it ends
// with), which the capture thread's automatic bandwidth step calls; the capture thread changes
// bit 4 of the register 0 copy and reads the output size. SetExp and SetFPSPerc each run whole
// under the device lock: the FPGA's hold brackets are never closed halfway through another
// thread's writes, and an exposure is never counted in a line that another thread changes
// meanwhile. The minimum line length and the USB rate constant are kept per camera object.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/CCameraBase.h"

class CCameraK17MC final : public CCameraBase {
public:
    CCameraK17MC();
    ~CCameraK17MC() override = default;

    // ---- Virtual operations ---------------------------------------------------------------
    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    CCameraBase::StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override { return SetBrightnessOneReg(offset); }
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override { return AlwaysTrue(on); }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetWhiteBalance(int red, int blue, bool autoWB) override;
    void SetPatternAdjust(int) override {}
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override { return GetImageColor(buf, bytes, waitMs); }

    // ---- Steps ----------------------------------------------------------------------------
    void InitModelInfo();
    bool InitSensorMode(int bin);
    bool Cam_SetResolution();
    void SetCMOSClk();
    void CalcMaxFPS();

    // The register 0 copy: bits set and cleared in the copy, then the copy written whole.
    // Answers the write.
    bool ChangeFpgaReg0(uint8_t set, uint8_t clear);
    // The analogue gain code and digital 6 dB steps of a gain in 0.1 dB (0..450).
    struct GainSplit {
        int32_t code;
        int32_t steps;
    };
    static GainSplit SplitGain(int gain);
    // Registers 0x352 and 0x356 for an analogue code: fixed, except for 8-bit output in
    // high-speed mode, where the code selects them.
    static std::pair<uint8_t, uint8_t> GainPair(int32_t code, bool fast);
    // 8-bit output in high-speed mode.
    bool FastReadout() const { return bHighSpeed && !b16Bit; }
    // Bytes of one frame on the wire: the sensor output size, 2 bytes a pixel at 16 bits.
    static uint32_t FrameBytes(const CCameraBase &cam);

    // Sensor output size (bin x region) and frame length base: set before the first SetStartPos
    // too, since the bandwidth and exposure steps read them.
    std::atomic<int32_t> iOutWidth{0}, iOutHeight{0};
    std::atomic<int32_t> iFpgaXOffset{0}, iFpgaYOffset{0};
    std::atomic<int32_t> iFrameLenBase{3083};
    std::atomic<uint8_t> byFpgaReg0{0x31};
    std::atomic<int32_t> iMinPkg{180};
    std::atomic<int32_t> iUsbRate{380000};
};
