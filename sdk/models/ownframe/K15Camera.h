// ORQK15: a mono 1920 x 1080 camera whose sensor holds everything an FPGA would (window, output
// size, line and frame length, exposure, gain, offset) in 8-bit registers with 16-bit addresses;
// no FPGA register is written. Sensor register 0x0100 switches streaming. In 16-bit mode the
// camera sends 12-bit samples packed as bits 11..4 and 3..0. Exposures above 1 s stretch the line
// (6912 units) and the frame length, and the capture thread sleeps them out (K15Capture.cpp).
//
// Threads: setters run on the caller's thread under the camera ID's ApiLock; the capture thread
// calls SetBrightness, SetGain, SetFPSPerc and the temperature reading from its own thread. The
// fields both use are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/FilledIn.h"

namespace orq::ownframe {

namespace k15 {
inline constexpr int32_t kWidth = 1920, kHeight = 1080;
// The sensor's array the window is centred in, and the rows a frame takes beyond its window.
inline constexpr int32_t kArrayWidth = 1928, kArrayHeight = 1088, kWindowMargin = 4, kFrameExtraRows = 32;
inline constexpr uint16_t kRegStream = 0x0100;
inline constexpr uint16_t kRegStartX = 0x3200, kRegStartY = 0x3202, kRegEndX = 0x3204, kRegEndY = 0x3206;
inline constexpr uint16_t kRegOutWidth = 0x3208, kRegOutHeight = 0x320A;
inline constexpr uint16_t kRegLineLength = 0x320C, kRegFrameLength = 0x320E;
inline constexpr uint16_t kRegOffset = 0x3907;
inline constexpr uint16_t kRegExposure = 0x3E00;  // three bytes, highest first: 16 x shutter lines
inline constexpr uint16_t kRegDigitalCoarse = 0x3E06, kRegDigitalFine = 0x3E07, kRegCoarse = 0x3E08,
                          kRegFine = 0x3E09;
// Line register values: the base line, the line of a 16-bit frame below 1 s and the long line.
inline constexpr uint32_t kBaseLine = 1056, kLine16 = 2112, kLongLine = 6912;
// One unit of the stored line length (twice the line register) lasts 1/40 us.
inline constexpr double kLineUnitUs = 0.025;
inline constexpr float kLineTimeFactor = 40.0f;
// Exposures above this are long exposures.
inline constexpr uint64_t kLongExposureUs = 1000000;
inline constexpr uint32_t kMinFrameLines = 1120;
std::span<const RegInitEntry> StartUpTable();
extern const FilledIn kStartUpFilledIn;  // what of it this build filled in

// The gain codes of one gain value: analogue coarse and fine, digital coarse and fine.
struct GainCodes {
    uint8_t coarse, fine, digitalCoarse, digitalFine;
};
GainCodes GainCodesOf(int gain);
// The offset each gain band sets.
int OffsetOfGain(int gain);
}  // namespace k15

class K15Camera : public CCameraBase {
public:
    K15Camera();
    ~K15Camera() override;

    bool InitCamera() override;
    bool SetResolution(int width, int height, int bin, int imgType) override;
    bool SetStartPos(int x, int y) override;
    StartPoint AlignStart(int x, int y) const override;
    bool SetGain(int gain, bool autoGain) override;
    bool SetBrightness(int offset) override;
    bool SetHighSpeedMode(bool on) override;
    bool SetHardwareBin(bool on) override { return AlwaysTrue(on); }
    bool SetFPSPerc(int percent, bool autoBandwidth) override;
    bool SetOverclock(int percent) override;
    bool SetWhiteBalance(int, int, bool) override { return true; }
    void SetPatternAdjust(int) override {}
    bool SetExp(uint64_t us, bool autoExp) override;
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override;
    float GetSensorTempInside() override;
    void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes) override;
    bool FrameHasTailWords() const override { return true; }
    // Only 8-bit frames go through the gamma table.
    bool Gamma16Applies() const override { return false; }
    CameraBinRule ReadoutBinRule() const override { return CameraBinRule::None; }

    void InitModelInfo();
    bool SetCMOSClk(int clockMHz);
    void CalcMaxFPS();
    // Frame bytes on the wire for the current region and depth.
    uint64_t WireFrameBytes() const;

    static constexpr const char *kClassName = "CCameraK15MM_Mini";

    // Kept per camera: the temperature is read only while this is set (a snap clears it for its
    // run), and the data rate (MB/s) that 100 percent bandwidth stands for.
    std::atomic<bool> bTempRead{true};
    std::atomic<int32_t> iUsbRateMBs{91};

private:
    // An exposure counted in the line now set (iPkg): the line time, the region's frame time, and
    // the frame length and shutter value the sensor takes for it, with a frame of at least
    // leastFrameLines.
    struct ExposureLines {
        float lineUs;
        int32_t frameTime;
        uint32_t frameLines;
        uint64_t shutter;
    };
    ExposureLines CountExposure(uint64_t exp, uint32_t leastFrameLines) const;
    // The frame length, then the exposure (16 x shutter, lowest byte first).
    void WriteExposureLines(const ExposureLines &e);
    void WriteFrameLength(uint32_t lines);

    // The frame length last written to the sensor: a line change from the bandwidth keeps it (the
    // region's, or the exposure's) and raises it only where the exposure needs more lines. Set by
    // the caller's setters and by the capture thread's bandwidth step.
    std::atomic<uint32_t> frameLines_{k15::kMinFrameLines};

    // Seeds of the sample dither of 16-bit frames: each frame gets a generator of its own, seeded
    // from the tick count and this count, so no process-wide generator is touched.
    std::atomic<uint32_t> ditherSeed_{0};
};

// The capture thread body, installed by InitCamera.
void K15WorkingFunc(std::atomic<bool> *running, void *camera);

}  // namespace orq::ownframe

class CCameraK15MM_Mini final : public orq::ownframe::K15Camera {
public:
    CCameraK15MM_Mini() = default;
};
