// The 1280 x 960 sensor of family ORQK07, as every ORQK07 class drives it (USB 2 and FX3 boards,
// colour and mono): 16-bit registers, gain in four analogue stages of one doubling each with a
// digital gain in 1/32 steps on top, the offset, the white balance as digital gains of the red and
// blue pixels, the readout window and the temperature reading.
//
// The steps store the camera's fields first and then write; a write on a closed device fails in
// the request layer and leaves the stored value for the next call. Each register access takes the
// device lock for itself only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "sdk/core/DriverKit.h"
#include "sdk/core/FilledIn.h"

class CCameraBase;

namespace orq::ownframe::k07 {

inline constexpr int32_t kWidth = 1280, kHeight = 960;

// Registers.
inline constexpr uint16_t kRegControl = 0x301A, kRegRowStart = 0x3002, kRegColumnStart = 0x3004,
                          kRegRowEnd = 0x3006, kRegColumnEnd = 0x3008, kRegFrameLines = 0x300A,
                          kRegLineLength = 0x300C, kRegExposure = 0x3012, kRegOffset = 0x301E,
                          kRegStage = 0x30B0, kRegGreen1 = 0x3056, kRegGreen2 = 0x305C, kRegRed = 0x305A,
                          kRegBlue = 0x3058, kRegMonoGain = 0x305E, kRegTemperature = 0x30B2;
// The clock dividers and multiplier.
inline constexpr uint16_t kRegDivP1 = 0x302C, kRegDivP2 = 0x302A, kRegDivN = 0x302E, kRegMult = 0x3030;
// Control words of 0x301A.
inline constexpr uint16_t kStandby = 0x10D8, kStreaming = 0x10DC, kClockSettling = 0x10DA;
// 0x30B0 bases: the slow 24 MHz clock needs bit 14.
inline constexpr uint16_t kStageBaseSlow = 0x5300, kStageBase = 0x1300;
// Rows the frame adds to the window, and the frame head the window starts below.
inline constexpr int32_t kFrameExtraRows = 26, kRowStartOffset = 2;
inline constexpr int32_t kSlowClockMHz = 24;
inline constexpr int32_t kGainMax = 100;

// The start-up every board of the family begins with (109 rows: reset, the sensor's sequencer
// program, analogue settings, a streaming burst, standby, a 10-row exposure); each board adds its
// own clock and temperature rows.
std::span<const RegInitEntry> StartUpCommon();
extern const FilledIn kSequencerFilledIn;  // what of it this build filled in

// The family's unity-gain rule: 16 gain steps per doubling of the factor (fewer above 16x) for a
// model name of the family, else the common 200 log10 rule.
int GainFactorToGain(float factor, std::string_view modelName);

// One gain as the sensor takes it.
struct GainSetting {
    uint16_t stage;      // 0x30B0
    uint16_t colour;     // digital gain of the colour sensor's green pixels
    uint16_t mono;       // digital gain of the mono sensor
};
GainSetting GainSettingOf(int gain, int clockMHz);

// The slot bodies (they store, then write).
bool SetColourGain(CCameraBase &cam, int gain, bool autoGain);
bool SetMonoGain(CCameraBase &cam, int gain, bool autoGain);
// The gain slot of the colour or the mono sensor.
bool SetGain(CCameraBase &cam, bool colour, int gain, bool autoGain);
// The mono sensor has no colour gains: true without a write.
bool SetWhiteBalance(CCameraBase &cam, bool colour, int red, int blue, bool autoWB);
bool SetBrightness(CCameraBase &cam, int offset);

// The window registers of the current start and region (0x3002..0x3008).
void WriteWindow(CCameraBase &cam);

// ---- Clock and exposure, as every board drives them --------------------------------------------

// What differs between the boards in their clock and exposure steps.
struct Board {
    const char *className;  // log labels
    uint16_t parkedRows;    // 0x3012 in long-exposure mode
    uint8_t slowRequest;    // the controller's request after the slow clock is set; 0: none
    uint8_t normalRequest;  // the controller's request when the slow clock is left; 0: none
};

// Frame time in us of the current window, line length and clock: window rows + 26 of the line
// length, less 358 clocks (integer arithmetic).
int32_t FrameTimeUs(const CCameraBase &cam);
// Bytes of one frame on the wire: the binned window at full resolution (the sensor does not bin),
// one or two bytes a sample.
uint64_t WireFrameBytes(const CCameraBase &cam);

// The clock step (SetCMOSClk). 24 MHz: the slow stage base, taken in standby. Any other clock:
// the normal stage base back after the slow clock, the exposure rows for the new clock, the
// settling word while the frame being exposed ends, then writeDividers(c), which sets the
// dividers and answers the clock the sensor then runs at. False on a closed device.
bool ChangeClock(CCameraBase &cam, const Board &board, int c, const std::function<int32_t(int)> &writeDividers);

// The exposure step (SetExp): 64 us to 2000 s; from 100 ms on the slow clock, below it
// recoverSpeed brings the fast clock back; rows above 0xFFFF or exposures above 4 s park the
// sensor and set the long-exposure mode, in which an exposure is only stored.
bool SetExposure(CCameraBase &cam, const Board &board, uint64_t us, bool autoExp,
                 const std::function<void()> &recoverSpeed);

// The start-position step (SetStartPos): stored as StoreStartPos does, the hot-pixel map moved
// when adjustHotPixels and the flag are set, and the window written, in standby while capturing.
bool MoveWindow(CCameraBase &cam, int x, int y, bool colour, bool adjustHotPixels);

// Degrees from a non-zero reading of 0x30B2.
float TemperatureOf(uint16_t reading);
// Reads the sensor temperature: a zero or failed reading, or with rangeCheck one outside
// -50..70 degC, gives `last`; an accepted one becomes `last`. The result is also the camera's
// last temperature.
float ReadTemperature(CCameraBase &cam, std::atomic<float> &last, bool rangeCheck);

}  // namespace orq::ownframe::k07
