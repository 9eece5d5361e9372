#include "sdk/models/ownframe/K07Sensor.h"

#include <algorithm>
#include <cmath>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"

namespace orq::ownframe::k07 {

namespace {

constexpr int32_t kWBMin = 1, kWBMax = 100;
// A white-balance value of this gives its colour the green gain.
constexpr int32_t kWBUnity = 55;
constexpr float kTempScale = 0.75f, kTempOffset = 280.0f, kTempLow = -50.0f, kTempHigh = 70.0f;

// The digital gain of the colour pixels and the red and blue gains from it.
bool WriteRedBlue(CCameraBase &cam, uint16_t green) {
    cam.WriteSensorReg16(kRegRed, static_cast<uint16_t>(green * cam.iWB_R / kWBUnity));
    return cam.WriteSensorReg16(kRegBlue, static_cast<uint16_t>(green * cam.iWB_B / kWBUnity));
}

}  // namespace

int GainFactorToGain(float x, std::string_view modelName) {
    if (modelName.find("K07") == std::string_view::npos) return orq::GainFactorToGain(x);
    // Sixteen steps per doubling up to 4x, then fewer: the ranges of the analogue stages.
    struct Range {
        float from, to, perUnit;
        int base;
    };
    static constexpr Range kRanges[] = {{1, 2, 16, 0},  {2, 4, 8, 16},  {4, 8, 4, 32},
                                        {8, 16, 2, 48}, {16, 32, 1, 64}, {32, 64, 0.625f, 80}};
    for (const Range &r : kRanges)
        if (x >= r.from && x < r.to) return r.base + static_cast<int>(std::floor((x - r.from) * r.perUnit));
    return 0;
}

GainSetting GainSettingOf(int gain, int clockMHz) {
    const int g = std::clamp(gain, 0, kGainMax);
    const uint16_t base = clockMHz == kSlowClockMHz ? kStageBaseSlow : kStageBase;
    // Each of the first four bands of 16 steps is one analogue stage with the digital gain
    // starting again at unity (32); above that only the digital gain grows.
    const int stage = std::min(g / 16, 3);
    GainSetting s{};
    s.stage = static_cast<uint16_t>(base | (stage << 4));
    s.colour = static_cast<uint16_t>(2 * g + 32 - 32 * stage);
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

bool SetWhiteBalance(CCameraBase &cam, int red, int blue, bool autoWB) {
    cam.bAutoWB = autoWB;
    cam.iWB_R = std::clamp(red, kWBMin, kWBMax);
    cam.iWB_B = std::clamp(blue, kWBMin, kWBMax);
    return WriteRedBlue(cam, GainSettingOf(cam.iGain, cam.iCMOSClk).colour);
}

bool SetBrightness(CCameraBase &cam, int offset) {
    cam.iOffset = offset;
    return cam.WriteSensorReg16(kRegOffset, static_cast<uint16_t>(offset * 16));
}

void WriteWindow(CCameraBase &cam) {
    const int32_t sx = cam.iStartX, sy = cam.iStartY;
    const int32_t columns = cam.iWidth * cam.iBin, rows = cam.iHeight * cam.iBin;
    cam.WriteSensorReg16(kRegRowStart, static_cast<uint16_t>(sy + kRowStartOffset));
    cam.WriteSensorReg16(kRegColumnStart, static_cast<uint16_t>(sx));
    cam.WriteSensorReg16(kRegRowEnd, static_cast<uint16_t>(sy + rows + 1));
    cam.WriteSensorReg16(kRegColumnEnd, static_cast<uint16_t>(sx + columns - 1));
}

void StoreStartPos(CCameraBase &cam, int x, int y) {
    const int32_t columns = cam.iWidth * cam.iBin, rows = cam.iHeight * cam.iBin;
    int32_t sx = std::max(x, 0) & ~1, sy = std::max(y, 0) & ~1;
    if (sy + rows > cam.iMaxHeight) sy = cam.iMaxHeight - rows;
    if (sx + columns > cam.iMaxWidth) sx = cam.iMaxWidth - columns;
    cam.iStartX = sx;
    cam.iStartY = sy;
    if (cam.bCutDark) cam.AdjustDarkBuff();
}

float TemperatureOf(uint16_t reading) { return static_cast<float>(reading) * kTempScale - kTempOffset; }

float ReadTemperature(CCameraBase &cam, std::atomic<float> &last, bool rangeCheck) {
    uint16_t reading = 0;
    if (cam.ReadSensorReg16(kRegTemperature, reading) && reading != 0) {
        const float t = TemperatureOf(reading);
        if (!rangeCheck || (t >= kTempLow && t <= kTempHigh)) last = t;
    }
    const float t = last;
    cam.fTemperature = t;
    return t;
}

}  // namespace orq::ownframe::k07
