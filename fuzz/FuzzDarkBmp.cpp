// Dark-frame files from anywhere: the reader must answer every input without reading past it,
// and a frame it accepts has exactly the sensor's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sdk/core/DarkBmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A small sensor, and the size the file itself claims when that is small enough to hold.
    struct Sensor {
        int32_t width, height;
    } sensors[2] = {{16, 8}, {0, 0}};
    if (size >= 26) {
        const int32_t w = static_cast<int32_t>(data[18] | data[19] << 8);
        const int32_t h = static_cast<int32_t>(data[22] | data[23] << 8);
        if (w > 0 && h > 0 && int64_t{w} * h <= (1 << 20)) sensors[1] = {w, h};
    }
    for (const Sensor &s : sensors) {
        if (s.width <= 0) continue;
        orq::bmp::MemorySource src(data, size);
        orq::bmp::Header hdr;
        std::unique_ptr<uint8_t[]> pixels;
        if (orq::bmp::ReadDarkFrame(src, s.width, s.height, hdr, pixels) == orq::bmp::Result::Loaded) {
            if (!pixels) std::abort();
            // The whole frame was read into the block: its last byte is there to be read.
            volatile uint8_t last = pixels[size_t(s.width) * size_t(s.height) - 1];
            (void)last;
        }
    }
    return 0;
}
