// Public image types and how the camera object keeps them: ORQSetROIFormat turns an ORQImageType
// into the object's raw flag and internal type and sizes the output image; ORQGetROIFormat maps
// back.
#pragma once

#include <cstdint>

#include "ORQCamera.h"

namespace orq::api {

// Internal image types as the drivers see them.
inline constexpr int32_t kImg8Bit = 0;   // 8-bit raw or luminance
inline constexpr int32_t kImgRGB24 = 1;  // blue, green, red
inline constexpr int32_t kImg16Bit = 4;  // 16-bit raw

struct InternalImageType {
    bool rawOutput;         // bRawOutput
    int32_t imgType;        // iImgType
    int32_t bytesPerPixel;  // of the output image
};

// The internal form of a public type; false for a type outside 0..3.
inline bool ToInternalImageType(int32_t type, InternalImageType &out) {
    switch (type) {
        case RAW8: out = {true, kImg8Bit, 1}; return true;
        case RGB24: out = {false, kImgRGB24, 3}; return true;
        case RAW16: out = {true, kImg16Bit, 2}; return true;
        case Y8: out = {false, kImg8Bit, 1}; return true;
        default: return false;
    }
}

// The public type of an internal one: 8-bit is RAW8 when raw, else Y8; any unknown type is Y8.
inline int32_t ToPublicImageType(int32_t imgType, bool rawOutput) {
    switch (imgType) {
        case kImg8Bit: return rawOutput ? RAW8 : Y8;
        case kImgRGB24: return RGB24;
        case kImg16Bit: return RAW16;
        default: return Y8;
    }
}

// Byte size of an output image of width x height in the given internal form, computed in 64 bits;
// 0 for a negative size.
inline int64_t ImageByteSize(const InternalImageType &t, int32_t width, int32_t height) {
    if (width < 0 || height < 0) return 0;
    return static_cast<int64_t>(width) * height * t.bytesPerPixel;
}

}  // namespace orq::api
