/*
 * Turns gains, offsets, windows, clocks and exposures into writes of the sensor's 16-bit
 * registers, working on the fields of the camera passed in. Gain and white balance both go through
 * GainSettingOf, so the colour registers can be recomputed from the stored gain without reading
 * the sensor. SetExposure settles the clock first, through ChangeClock or the caller's
 * recoverSpeed, and only then counts rows, because a row's duration depends on the clock. What
 * differs between boards comes in through the Board record and the callbacks. The stored iCMOSClk,
 * iPkg, iBin and bLongExpMode tie the steps together.
 */
#include "sdk/models/ownframe/K07Sensor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "sdk/core/CCameraBase.h"
#include "platform/Platform.h"
#include "sdk/core/DriverKit.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe::k07 {

namespace {

// Both ends are enforced by SetWhiteBalance before a value is stored; a minimum of 1 keeps a
// colour from being scaled to nothing by a zero factor.
constexpr int32_t kWBMin = 1, kWBMax = 100;
// A white-balance value of this gives its colour the green gain.
constexpr int32_t kWBUnity = 55;
// Degrees are reading * 0.75 - 280, so the accepted span of -50 to 70 corresponds to raw readings
// 307 to 466.
constexpr float kTempScale = 0.75f, kTempOffset = 280.0f, kTempLow = -50.0f, kTempHigh = 70.0f;

// The digital gain of the colour pixels and the red and blue gains from it.
bool WriteRedBlue(CCameraBase &cam, uint16_t green) {
    // Multiplied before dividing, and rounded down: green 64 with iWB_R 75 gives 64 * 75 / 55 =
    // 87. The largest case, green 136 at gain 100 with a balance of 100, gives 247.
    cam.WriteSensorReg16(kRegRed, static_cast<uint16_t>(green * cam.iWB_R / kWBUnity));
    return cam.WriteSensorReg16(kRegBlue, static_cast<uint16_t>(green * cam.iWB_B / kWBUnity));
}

// The sensor's start-up, as every class of the family begins it: reset, its sequencer program, the
// analogue settings, a first streaming burst, standby and a short exposure.
// FILLED-IN-DEVICE-DATA: the 79 sequencer words after 0x3088 are our own, not the sensor maker's
// program (the FX3 editions take the other values of this table from the USB 2 edition as well).
constexpr RegInitEntry kStartUpCommon[] = {
    {0x301A, 0x0001}, {kSleepReg, 100}, {0x3088, 0x8000},
    {0x3086, 0xE639}, {0x3086, 0xA864}, {0x3086, 0x1BC8}, {0x3086, 0xB59C}, {0x3086, 0x18CC}, {0x3086, 0x3F2A},
    {0x3086, 0xB791}, {0x3086, 0x9B5C}, {0x3086, 0xB73A}, {0x3086, 0x9A27}, {0x3086, 0x0D29}, {0x3086, 0x6B10},
    {0x3086, 0x055C}, {0x3086, 0xA607}, {0x3086, 0x49CD}, {0x3086, 0xAF46}, {0x3086, 0xA8D1}, {0x3086, 0x6E35},
    {0x3086, 0x3279}, {0x3086, 0x0F48}, {0x3086, 0x04F3}, {0x3086, 0x48DE}, {0x3086, 0xDFE9}, {0x3086, 0x5B23},
    {0x3086, 0x56E0}, {0x3086, 0xC2EE}, {0x3086, 0x3A99}, {0x3086, 0x57A3}, {0x3086, 0x9171}, {0x3086, 0x4C11},
    {0x3086, 0x36C4}, {0x3086, 0x4A54}, {0x3086, 0xF945}, {0x3086, 0xA2B3}, {0x3086, 0xD067}, {0x3086, 0x4581},
    {0x3086, 0x80B6}, {0x3086, 0xFFFF}, {0x3086, 0xC73D}, {0x3086, 0x3437}, {0x3086, 0xE3E1}, {0x3086, 0x03E2},
    {0x3086, 0x1AC4}, {0x3086, 0xA642}, {0x3086, 0x84A2}, {0x3086, 0x6107}, {0x3086, 0x4636}, {0x3086, 0x5C2D},
    {0x3086, 0x0695}, {0x3086, 0x48DC}, {0x3086, 0x3C90}, {0x3086, 0x9346}, {0x3086, 0xAB15}, {0x3086, 0x978B},
    {0x3086, 0x248E}, {0x3086, 0x1197}, {0x3086, 0x6D3F}, {0x3086, 0xC001}, {0x3086, 0xD4AB}, {0x3086, 0xF1ED},
    {0x3086, 0xDDEF}, {0x3086, 0x77E9}, {0x3086, 0x0F25}, {0x3086, 0x2FD3}, {0x3086, 0xBFC1}, {0x3086, 0x23B1},
    {0x3086, 0x7DF6}, {0x3086, 0xF396}, {0x3086, 0x6310}, {0x3086, 0x0283}, {0x3086, 0x6EDA}, {0x3086, 0x9E42},
    {0x3086, 0xC1F9}, {0x3086, 0x1A4C}, {0x3086, 0x4F4F}, {0x3086, 0x95A3}, {0x3086, 0x5C58}, {0x3086, 0xE3B8},
    {0x3086, 0xE88F},
    {0x309E, 0x0000}, {0x301A, 0x10D8}, {0x3082, 0x0029}, {0x301E, 0x0000},
    {0x3EDA, 0x0F03}, {0x3EDE, 0xC005}, {0x3ED8, 0x09EF}, {0x3EE2, 0xA46B}, {0x3EE0, 0x047D}, {0x3EDC, 0x0070},
    {0x3044, 0x0404}, {0x3EE6, 0x8303}, {0x3EE4, 0xD308}, {0x3ED6, 0x00BD}, {0x3EE6, 0x8303}, {0x30E4, 0x6372},
    {0x30E2, 0x7253}, {0x30E0, 0x5470}, {0x30E6, 0xC4CC}, {0x30E8, 0x8050},
    {0x30B0, 0x5300}, {0x30D4, 0xE007}, {0x30BA, 0x0008}, {0x301A, 0x10DC}, {kSleepReg, 250}, {0x301A, 0x10D8},
    {0x3012, 10},
};
// Ties the table to the row count the header states, so a word dropped or added by accident stops
// the build.
static_assert(std::size(kStartUpCommon) == 109);

}  // namespace

std::span<const RegInitEntry> StartUpCommon() { return kStartUpCommon; }
// FILLED-IN-DEVICE-DATA: the sequencer words of the table above.
const FilledIn kSequencerFilledIn{"sensor sequencer words"};

// Inverse of the gain steps: it finds the band holding the factor and adds the steps inside it,
// rounded down. A factor of 6 falls in 4 to 8 and gives 32 + (6 - 4) * 4 = 40, which GainSettingOf
// turns back into stage 2 with a digital gain of 48/32, 4 * 1.5 = 6.
int GainFactorToGain(float x, std::string_view modelName) {
    if (modelName.find("K07") == std::string_view::npos) return orq::GainFactorToGain(x);
    // Sixteen steps per doubling up to 4x, then fewer: the ranges of the analogue stages.
    struct Range {
        float from, to, perUnit;
        int base;
    };
    // The bands are half open and adjoin, so a boundary factor such as 4 belongs to the upper band
    // and gives exactly its base, 32.
    static constexpr Range kRanges[] = {{1, 2, 16, 0},  {2, 4, 8, 16},  {4, 8, 4, 32},
                                        {8, 16, 2, 48}, {16, 32, 1, 64}, {32, 64, 0.625f, 80}};
    for (const Range &r : kRanges)
        if (x >= r.from && x < r.to) return r.base + static_cast<int>(std::floor((x - r.from) * r.perUnit));
    // Reached for a factor below 1 or from 64 up, which no band holds.
    return 0;
}

// Splits one gain into the analogue stage and the digital gains. Gain 40 on a normal clock gives
// stage 2, register word 0x1320 and a digital gain of 2 * 40 + 32 - 64 = 48.
GainSetting GainSettingOf(int gain, int clockMHz) {
    const int g = std::clamp(gain, 0, kGainMax);
    // The stage register also carries the slow-clock bit, so the word has to be built for the
    // clock in force; with the wrong base a mere gain change would switch the clock.
    const uint16_t base = clockMHz == kSlowClockMHz ? kStageBaseSlow : kStageBase;
    // Each of the first four bands of 16 steps is one analogue stage with the digital gain
    // starting again at unity (32); above that only the digital gain grows.
    const int stage = std::min(g / 16, 3);
    GainSetting s{};
    s.stage = static_cast<uint16_t>(base | (stage << 4));
    s.colour = static_cast<uint16_t>(2 * g + 32 - 32 * stage);
    // The mono gain joins up at both limits: 62 at gain 63, 64 at 64, 124 at 79, 128 at 80 and 248
    // at 100. The colour gain keeps its slope of 2 instead and ends at 136.
    if (g < 64)
        s.mono = s.colour;
    else if (g < 80)
        s.mono = static_cast<uint16_t>(4 * (g - 48));
    else
        s.mono = static_cast<uint16_t>(6 * (g - 80) + 128);
    return s;
}

bool SetColourGain(CCameraBase &cam, int gain, bool autoGain) {
    const int g = std::clamp(gain, 0, kGainMax);
    cam.iGain = g;
    cam.bAutoGain = autoGain;
    const GainSetting s = GainSettingOf(g, cam.iCMOSClk);
    cam.WriteSensorReg16(kRegStage, s.stage);
    cam.WriteSensorReg16(kRegGreen1, s.colour);
    cam.WriteSensorReg16(kRegGreen2, s.colour);
    // Red and blue are multiples of the green gain, so they are rewritten with each gain change to
    // keep the stored white balance.
    return WriteRedBlue(cam, s.colour);
}

bool SetMonoGain(CCameraBase &cam, int gain, bool autoGain) {
    const int g = std::clamp(gain, 0, kGainMax);
    cam.iGain = g;
    cam.bAutoGain = autoGain;
    const GainSetting s = GainSettingOf(g, cam.iCMOSClk);
    cam.WriteSensorReg16(kRegStage, s.stage);
    return cam.WriteSensorReg16(kRegMonoGain, s.mono);
}

bool SetGain(CCameraBase &cam, bool colour, int gain, bool autoGain) {
    return colour ? SetColourGain(cam, gain, autoGain) : SetMonoGain(cam, gain, autoGain);
}

// Derives the green gain again from the stored gain and clock, so only the red and blue registers
// need writing and the stage and green stay as SetColourGain left them.
bool SetWhiteBalance(CCameraBase &cam, bool colour, int red, int blue, bool autoWB) {
    if (!colour) return true;
    cam.bAutoWB = autoWB;
    cam.iWB_R = std::clamp(red, kWBMin, kWBMax);
    cam.iWB_B = std::clamp(blue, kWBMin, kWBMax);
    return WriteRedBlue(cam, GainSettingOf(cam.iGain, cam.iCMOSClk).colour);
}

bool SetBrightness(CCameraBase &cam, int offset) {
    cam.iOffset = offset;
    // The register counts in sixteenths of an offset step: offset 10 is written as 160.
    return cam.WriteSensorReg16(kRegOffset, static_cast<uint16_t>(offset * 16));
}

// The region is stored in binned pixels but the sensor reads every pixel, so the size is
// multiplied by the bin. End registers are inclusive: the full frame from (0, 0) gives rows 2 to
// 961 and columns 0 to 1279. The row end adds 1 because the two-row head offset and the inclusive
// end combine.
void WriteWindow(CCameraBase &cam) {
    const int32_t sx = cam.iStartX, sy = cam.iStartY;
    const int32_t columns = cam.iWidth * cam.iBin, rows = cam.iHeight * cam.iBin;
    cam.WriteSensorReg16(kRegRowStart, static_cast<uint16_t>(sy + kRowStartOffset));
    cam.WriteSensorReg16(kRegColumnStart, static_cast<uint16_t>(sx));
    cam.WriteSensorReg16(kRegRowEnd, static_cast<uint16_t>(sy + rows + 1));
    cam.WriteSensorReg16(kRegColumnEnd, static_cast<uint16_t>(sx + columns - 1));
}

namespace {

constexpr uint64_t kExpMinUs = 64, kExpMaxUs = 2000000000;
constexpr uint64_t kSlowFromUs = 100000, kLongExposureUs = 4000000;
constexpr uint32_t kMaxRows = 0xFFFF;
constexpr int64_t kFrameBlankClocks = 358;
constexpr uint32_t kStandbySettleMs = 200, kDividerSettleMs = 10;

// Whole rows that fit into an exposure, after 26 clocks are taken off. At 24 MHz, 100000 us and a
// line of 1400 clocks this is 2399974 / 1400 = 1714. The subtraction is unsigned, so a product of
// 26 or less is caught before it wraps, and a line length of 0 divides as 1.
uint64_t RowsAt(uint64_t us, int32_t clockMHz, uint16_t lineLength) {
    const uint64_t clocks = static_cast<uint64_t>(std::max(clockMHz, 0)) * us;
    return (clocks > 26 ? clocks - 26 : 0) / std::max<uint16_t>(lineLength, 1);
}

}  // namespace

// With 960 rows, bin 1, a line of 1388 clocks and 24 MHz: (986 * 1388 - 358) / 24 = 57008 us. An
// unset clock counts as 1 MHz to avoid dividing by zero, and an unset line length ends at 0
// instead of a negative time.
int32_t FrameTimeUs(const CCameraBase &cam) {
    const int64_t clock = std::max<int32_t>(cam.iCMOSClk, 1);
    const int64_t rows = int64_t{cam.iHeight} * cam.iBin + kFrameExtraRows;
    return static_cast<int32_t>(std::clamp<int64_t>((rows * cam.iPkg - kFrameBlankClocks) / clock, 0, INT32_MAX));
}

// Binning leaves the size unchanged: 640 x 480 at bin 2 and 1280 x 960 at bin 1 are both 1228800
// bytes in 8-bit. Negative sizes are raised to 0 before the cast, which would otherwise make them
// huge.
uint64_t WireFrameBytes(const CCameraBase &cam) {
    const uint64_t bin = static_cast<uint64_t>(std::max<int32_t>(cam.iBin, 1));
    return static_cast<uint64_t>(std::max<int32_t>(cam.iWidth, 0)) * bin *
           static_cast<uint64_t>(std::max<int32_t>(cam.iHeight, 0)) * bin * (cam.b16Bit ? 2u : 1u);
}

// The slow path returns before the callback is used, so a caller asking for 24 MHz may pass an
// empty function; for any other clock it must be callable. Both paths finish with the streaming
// word and a new iCMOSClk, which later gain and exposure calls depend on.
bool ChangeClock(CCameraBase &cam, const Board &board, int c, const std::function<int32_t(int)> &writeDividers) {
    if (!cam.IsOpen()) return false;
    const LogLabel label(board.className, "SetCMOSClk");
    cam.LogPrintID(label, "set clk %d M!\n", c);
    uint16_t stage = 0;
    if (c == kSlowClockMHz) {
        cam.ReadSensorReg16(kRegStage, stage);
        cam.WriteSensorReg16(kRegControl, kStandby);
        platform::SleepMs(kStandbySettleMs);
        // Adding the base by OR keeps the analogue stage that the last gain set: 0x1320 becomes
        // 0x5320.
        cam.WriteSensorReg16(kRegStage, static_cast<uint16_t>(stage | kStageBaseSlow));
        cam.WriteSensorReg16(kRegControl, kStreaming);
        if (board.slowRequest) cam.SendCMD(board.slowRequest);
        cam.iCMOSClk = kSlowClockMHz;
        return true;
    }
    if (cam.iCMOSClk == kSlowClockMHz) {
        if (board.normalRequest) cam.SendCMD(board.normalRequest);
        cam.ReadSensorReg16(kRegStage, stage);
        // Clears the slow-clock bit and keeps the stage in the lower bits: 0x5320 becomes 0x1320.
        cam.WriteSensorReg16(kRegStage, static_cast<uint16_t>((stage & 0x0FFF) | 0x1000));
    }
    const uint16_t pkg = std::max<uint16_t>(cam.iPkg, 1);
    const uint64_t exp = cam.lExpTime;
    // Rows are counted for the clock asked for, since the same time spans a different number of
    // rows once the dividers change.
    cam.WriteSensorReg16(kRegExposure, static_cast<uint16_t>(RowsAt(exp, c, pkg)));
    cam.WriteSensorReg16(kRegControl, kClockSettling);
    // The sensor finishes the frame it exposes before the new clock takes.
    if (cam.bLongExpMode) {
        // Leaving long exposure, the parked rows are still being read out at 24 MHz. With 0x1FFF
        // rows of 1388 clocks that takes 11369134 / 24 / 1000 = 473 ms.
        const uint32_t ms = static_cast<uint32_t>((uint64_t{pkg} * board.parkedRows + 26) / kSlowClockMHz / 1000);
        cam.LogPrintID(label, "set clk from long exp, sleep %dms!\n", static_cast<int>(ms));
        platform::SleepMs(ms);
    } else {
        // Dividing microseconds by 500 gives twice the exposure in milliseconds: 50000 us waits
        // 100 ms. The cap is 200 ms.
        platform::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(exp / 500, kSlowFromUs / 500)));
    }
    // The callback's answer, not the request, becomes iCMOSClk, so later row counts use the clock
    // the sensor really runs at.
    const int32_t clock = writeDividers(c);
    platform::SleepMs(kDividerSettleMs);
    cam.WriteSensorReg16(kRegControl, kStreaming);
    cam.iCMOSClk = clock;
    return true;
}

// Stores the time, moves to the clock that suits it, then either writes the rows or parks the
// sensor. It only ever enters long-exposure mode; while the flag is set it returns early, leaving
// clock and registers alone.
bool SetExposure(CCameraBase &cam, const Board &board, uint64_t us, bool autoExp,
                 const std::function<void()> &recoverSpeed) {
    cam.bAutoExp = autoExp;
    const uint64_t t = std::clamp(us, kExpMinUs, kExpMaxUs);
    cam.lExpTime = t;
    if (cam.bLongExpMode) return true;  // the capture thread applies it when it leaves the mode
    const LogLabel label(board.className, "SetExp");
    // The limit itself belongs to the slow side: 100000 us takes the slow clock, 99999 us the fast
    // one. Checking the current clock too avoids repeating the switch, with its standby and
    // sleeps, at each call.
    if (t >= kSlowFromUs && cam.iCMOSClk != kSlowClockMHz) {
        cam.LogPrintID(label, "exp > %dms Set slowest speed\n", 100);
        ChangeClock(cam, board, kSlowClockMHz, {});
    } else if (t < kSlowFromUs && cam.iCMOSClk == kSlowClockMHz) {
        cam.LogPrintID(label, "exp < %dms recover speed\n", 100);
        recoverSpeed();
    }
    // Read only after the switch above, which changes it.
    const int32_t clock = cam.iCMOSClk;
    uint32_t rows = static_cast<uint32_t>(RowsAt(t, clock, cam.iPkg));
    // Short times can round to no row at all: 64 us at 24 MHz leaves 1510 clocks, less than one
    // line of 1650.
    if (rows == 0) rows = 1;
    cam.iExpLines = static_cast<int32_t>(std::min<uint32_t>(rows, INT32_MAX));
    cam.LogPrintID(label, "set exp:0x%x mode:%d timeus:%d clk:%d\n", rows, cam.bLongExpMode ? 1 : 0, static_cast<int>(t), clock);
    // Either limit can come first. At 24 MHz with 1400-clock lines, 3 s is 51428 rows and is
    // written directly, while 4 s would be 68571 rows, too many for the 16-bit register.
    if (rows <= kMaxRows && t <= kLongExposureUs) return cam.WriteSensorReg16(kRegExposure, static_cast<uint16_t>(rows));
    cam.WriteSensorReg16(kRegExposure, board.parkedRows);
    cam.bLongExpMode = true;
    cam.LogPrintID(label, "-----Enter long exp mode\n");
    return true;
}

// The start must be stored first, because WriteWindow takes it from the camera's fields.
bool MoveWindow(CCameraBase &cam, int x, int y, bool colour, bool adjustHotPixels) {
    StoreStartPos(cam, x, y, colour);
    if (adjustHotPixels && cam.bHPC) cam.AdjustHPCTable();
    // Asked once, so that standby and streaming are written as a pair; an idle sensor is not
    // started by moving its window.
    const bool capturing = cam.IsCapturing();
    if (capturing) cam.WriteSensorReg16(kRegControl, kStandby);
    WriteWindow(cam);
    if (capturing) cam.WriteSensorReg16(kRegControl, kStreaming);
    return true;
}

float TemperatureOf(uint16_t reading) { return static_cast<float>(reading) * kTempScale - kTempOffset; }

float ReadTemperature(CCameraBase &cam, std::atomic<float> &last, bool rangeCheck) {
    uint16_t reading = 0;
    // Zero counts as no reading; converted, it would be -280 degrees.
    if (cam.ReadSensorReg16(kRegTemperature, reading) && reading != 0) {
        const float t = TemperatureOf(reading);
        if (!rangeCheck || (t >= kTempLow && t <= kTempHigh)) last = t;
    }
    // Taken from the shared value, so a rejected reading still returns and stores the last
    // accepted temperature.
    const float t = last;
    cam.fTemperature = t;
    return t;
}

}  // namespace orq::ownframe::k07
