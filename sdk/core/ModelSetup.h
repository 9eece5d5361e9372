// The model constants every driver class fills the same way when it is built: its names, the
// sensor, the bins and capabilities it offers, the ranges and defaults of its controls, the gain
// points of its properties and its IDs. A family describes each class in one ModelSetup and calls
// ApplyModelSetup; what differs between families is data.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "sdk/core/CCameraBase.h"

namespace orq {

// ---- The figures most designs share ---------------------------------------------------------------
// A design file takes them with `using namespace design;`; a constant of the same name in its own
// unnamed namespace, where its sensor differs, is found first.
namespace design {
inline constexpr uint64_t kExpMinUs = 32, kExpMaxUs = 2000000000;  // the exposure range, µs
inline constexpr int32_t kBandwidthMin = 40, kBandwidthMax = 100;  // the bandwidth share, %
inline constexpr int32_t kUsb2Rate = 43272;        // a USB 2 link, thousands of bytes per second at 100 %
inline constexpr int32_t kSensorClockKHz = 20000;  // the fixed sensor clock of the FX3 designs
// From this exposure on the camera times the exposure and the sensor just runs frames.
inline constexpr uint64_t kLongExpUs = 1000000;
// The maximum frame rate is only worked out (and logged) below this exposure.
inline constexpr uint64_t kMaxFpsBelowUs = 100000;
}  // namespace design

// A set of CapFlag values (all below 64) as one mask.
constexpr uint64_t CapMask(std::initializer_list<int> flags) {
    uint64_t mask = 0;
    for (int f : flags) mask |= uint64_t{1} << f;
    return mask;
}

// What almost every camera offers: gain, exposure, offset, bandwidth with its automatic mode,
// RAW8 and RAW16, and a temperature.
inline constexpr uint64_t kCommonCaps = CapMask({kCapGain, kCapExposure, kCapOffset, kCapBandwidth, kCapRAW8,
                                                 kCapRAW16, kCapAutoBandwidth, kCapTemperature});
// What a colour camera adds: white balance, RGB24, Y8 and the colour flag itself.
inline constexpr uint64_t kColourCaps = CapMask({kCapWBRed, kCapWBBlue, kCapRGB24, kCapY8, kCapColor});

// The bins after bin 1 of a list that starts with bin 1 and ends at its first 0 (or at its end):
// what ModelSetup::bins takes of a family's table.
constexpr std::span<const uint8_t> BinsAfterFirst(std::span<const uint8_t> listed) {
    size_t n = listed.empty() ? 0 : 1;
    while (n < listed.size() && listed[n] != 0) ++n;
    return listed.empty() ? listed : listed.subspan(1, n - 1);
}

struct ModelSetup {
    // Names; the product ID is the product table's for className.
    const char *className;
    const char *modelName;
    const char *shortName;
    bool bColour;  // adds kColourCaps and the white-balance controls
    // Sensor.
    int32_t iMaxWidth;
    int32_t iMaxHeight;
    double dPixelSize;
    int32_t iADCBits;
    int32_t iBayerPattern;
    bool bUSB3;
    std::span<const uint8_t> bins;  // the bins offered after bin 1, in order
    uint64_t caps;                  // capabilities beside the colour ones
    // Controls: ranges and defaults.
    int32_t iGainMin = 0;
    int32_t iGainMax;
    int32_t iGainDefault;
    int32_t iOffsetMin = 0;
    int32_t iOffsetMax;
    int32_t iOffsetDefault;
    int32_t iWBR = 0, iWBB = 0;  // defaults on colour cameras
    int64_t expMinUs;
    int64_t expMaxUs;
    int32_t iBandwidthMin;
    int32_t iBandwidthMax;
    // The gain points of the camera's properties.
    float fElecPerADU;
    int32_t iLowGain = 0;
    int32_t iOffsetLowGain;
    int32_t iUnityGain;
    int32_t iOffsetUnityGain;
    int32_t iHighGain;
    int32_t iOffsetHighGain;
    int32_t iAutoGainMax = 300;
    int32_t iHeaterType;
    // The pieces of device-side data this build filled in that the class sends (FilledIn.h);
    // the heater's enable value is added for a heater type above 1.
    FilledInList filledIn{};
};

// Fills the camera's model constants from setup: names and IDs, sensor size (the region starts
// as the whole sensor), bins, capabilities, control ranges with their current values at the
// defaults (exposure 10 ms, gamma 50 of 1..100, white balance 1..99), the gain points, and the
// longest automatic exposure cut to the longest exposure.
void ApplyModelSetup(CCameraBase &cam, const ModelSetup &setup);

}  // namespace orq
