// A picture of the sensor position alone, the same in every frame, so that two snaps can be
// compared pixel by pixel: 32 steps per column, and the row in blocks of 4 (the rows a colour
// frame's markers are patched from lie in the same block), or of 1, so that a pixel taken from
// another row shows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sim/SimPixels.h"
#include "support/OwnPixels.h"

namespace orq::test {

inline uint16_t PositionValue(uint32_t sensorRow, uint32_t sensorCol, uint32_t rowsPerStep = 4) {
    return static_cast<uint16_t>(sensorCol * 32 + sensorRow / rowsPerStep % 32);
}

class PositionPicture final : public sim::PixelGenerator {
public:
    explicit PositionPicture(uint32_t rowsPerStep = 4) : rowsPerStep_(std::max<uint32_t>(rowsPerStep, 1)) {}
    // Like the simulated camera's own pictures, computed where ThreadSanitizer does not look: the
    // camera tells it the bytes written into the host's buffer. Watched byte by byte, the full
    // frames of the largest sensors took seconds each and missed the driver's waits under load.
    ORQ_TEST_OWN_PIXELS
    void FillRow(const sim::FrameInfo &f, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        const uint32_t step = std::max<uint32_t>(f.binStep, 1);
        const uint32_t sensorRow = static_cast<uint32_t>(f.originY) + row * step;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t sensorCol = static_cast<uint32_t>(f.originX) + (col + i) * step;
            const uint16_t v = PositionValue(sensorRow, sensorCol, rowsPerStep_);
            if (f.bytesPerPixel == 2) std::memcpy(dst + 2 * i, &v, 2);
            else dst[i] = static_cast<uint8_t>(v >> 8);
        }
    }

private:
    uint32_t rowsPerStep_;
};

}  // namespace orq::test
