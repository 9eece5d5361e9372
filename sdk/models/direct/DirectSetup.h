// Model constants of the direct-capture classes that are written out one class at a time
// (ORQK02, ORQK17, ORQK18) as one row each, and the step that fills a camera from its row.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

class CCameraBase;

namespace orq::direct {

struct DirectConstants {
    const char *className;  // "CCameraK18MC": also the product-table key
    const char *modelName;  // "QVX ORQK18MC"
    const char *shortName;  // "ORQK18MC": the settings key
    int32_t width, height;
    double pixelSize;
    int32_t bayer;
    std::span<const uint8_t> bins;
    std::span<const int> caps;  // capability flags set
    int32_t gainMax, gainDefault, autoGainMax;
    int64_t expMin, expMax, expDefault;
    int32_t offsetMax, offsetDefault;
    int32_t wbRed, wbBlue;      // defaults; 0: the class has no white balance
    int32_t autoExpMaxMs;       // the automatic-exposure maximum is lowered to this
    float elecPerADU;           // 0: no gain figures (the base defaults stay)
    int32_t offsetLowGain, offsetUnityGain, offsetHighGain, highGain;
};

// Fills the model constants and the initial controls of a direct-capture camera from its row.
void ApplyConstants(CCameraBase &cam, const DirectConstants &c);

// The window start of these cameras: negative values to 0, x down to a multiple of xAlign (a
// power of two), y to an even line, then moved back so that bin x region stays on the sensor;
// stored, and the dark frame and hot-pixel map follow it.
void PlaceStart(CCameraBase &cam, int x, int y, int xAlign);

// Writes the low `bytes` bytes of value, lowest first, to consecutive 8-bit sensor registers
// from firstReg, or to consecutive FPGA registers (no bracket). Answers the last write.
bool WriteSensorBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes);
bool WriteFpgaBytes(CCameraBase &cam, uint16_t firstReg, uint64_t value, int bytes);

}  // namespace orq::direct
