// An 8-bit BMP dark frame as the loader expects it (a 256-entry palette between header and
// pixels), with fields a test may spoil, and a writer of it into a folder.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/OwnPixels.h"

namespace orq::test {

struct Bmp {
    uint16_t signature = 0x4D42;
    uint32_t dataOffset = 14 + 40 + 1024;
    int32_t width = 0, height = 0;
    uint16_t bitCount = 8;
    std::vector<uint8_t> pixels;
    size_t keep = SIZE_MAX;  // cut the file to this many bytes

    static constexpr size_t kHead = 14 + 40 + 1024;

    // The headers and palette of a file of `pixelBytes` pixels.
    std::vector<uint8_t> Head(size_t pixelBytes) const {
        std::vector<uint8_t> f(kHead);
        auto put = [&](size_t at, uint32_t v, int n) {
            for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        put(0, signature, 2);
        put(2, static_cast<uint32_t>(kHead + pixelBytes), 4);
        put(10, dataOffset, 4);
        put(14, 40, 4);
        put(18, static_cast<uint32_t>(width), 4);
        put(22, static_cast<uint32_t>(height), 4);
        put(26, 1, 2);
        put(28, bitCount, 2);
        return f;
    }

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> f = Head(pixels.size());
        f.insert(f.end(), pixels.begin(), pixels.end());
        if (keep < f.size()) f.resize(keep);
        return f;
    }
};

// A width x height dark frame of value(x, y), rows from the top.
inline Bmp DarkBmp(int width, int height, const std::function<uint8_t(int, int)> &value) {
    Bmp b;
    b.width = width;
    b.height = height;
    b.pixels.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) b.pixels[size_t(y) * width + x] = value(x, y);
    return b;
}

// Writes a width x height dark frame of value(x, y), rows from the top, to dir/name a row at a
// time, and answers the path: a frame of the largest sensors is hundreds of megabytes, which a
// test need not hold twice.
template <class Value>
ORQ_TEST_OWN_PIXELS std::string WriteDarkBmp(const std::string &dir, const std::string &name, int width, int height,
                                             Value value) {
    Bmp b;
    b.width = width;
    b.height = height;
    const std::string path = dir + "/" + name;
    std::ofstream file(path, std::ios::binary);
    const std::vector<uint8_t> head = b.Head(size_t(width) * height);
    file.write(reinterpret_cast<const char *>(head.data()), static_cast<std::streamsize>(head.size()));
    std::vector<uint8_t> row(static_cast<size_t>(width));
    uint8_t *const out = row.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) out[x] = value(x, y);
        file.write(reinterpret_cast<const char *>(row.data()), static_cast<std::streamsize>(row.size()));
    }
    return path;
}

// Writes bytes to dir/name and answers the path.
inline std::string WriteFile(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace orq::test
