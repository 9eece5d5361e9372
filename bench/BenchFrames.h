// Frame sizes and buffers shared by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace orq::bench {

// Full frame of a large sensor.
inline constexpr int kWidth = 6248;
inline constexpr int kHeight = 4176;
inline constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

// A buffer of n elements of noise, the same on every call.
template <class T>
std::vector<T> Noise(size_t n, unsigned maxValue) {
    std::mt19937 gen(12345);
    std::uniform_int_distribution<unsigned> dist(0, maxValue);
    std::vector<T> v(n);
    for (auto &e : v) e = static_cast<T>(dist(gen));
    return v;
}

// A 16-bit frame of a dark sky as a camera gives it: a background level with read and shot
// noise, a few thousand stars of every brightness (some saturated) and some hot pixels. A
// sensor of `bits` < 16 has its samples shifted up to 16 bits (low bits zero).
inline std::vector<uint16_t> DarkSky(size_t width, size_t height, int bits) {
    const int full = (1 << bits) - 1, shift = 16 - bits;
    std::mt19937 gen(2024);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const float background = static_cast<float>(full) * 0.05f, sigma = std::sqrt(background) + 3.0f;
    std::vector<float> sky(width * height);
    for (auto &e : sky) e = background + sigma * noise(gen);
    // Stars: peaks spread on a log scale up to twice the full scale, 1.3 pixels wide.
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (size_t s = 0, stars = width * height / 2000; s < stars; ++s) {
        const float cx = unit(gen) * static_cast<float>(width), cy = unit(gen) * static_cast<float>(height);
        const float peak = 50.0f * std::pow(static_cast<float>(full) / 25.0f, unit(gen));
        for (int dy = -4; dy <= 4; ++dy) {
            for (int dx = -4; dx <= 4; ++dx) {
                const long x = static_cast<long>(cx) + dx, y = static_cast<long>(cy) + dy;
                if (x < 0 || y < 0 || x >= static_cast<long>(width) || y >= static_cast<long>(height)) continue;
                const float rx = static_cast<float>(x) + 0.5f - cx, ry = static_cast<float>(y) + 0.5f - cy;
                sky[static_cast<size_t>(y) * width + static_cast<size_t>(x)] += peak * std::exp(-(rx * rx + ry * ry) / 3.4f);
            }
        }
    }
    std::vector<uint16_t> v(width * height);
    for (size_t i = 0; i < v.size(); ++i) {
        float e = sky[i];
        if (unit(gen) < 1e-4f) e = static_cast<float>(full) * unit(gen);  // hot pixel
        v[i] = static_cast<uint16_t>(std::clamp(static_cast<int>(e), 0, full) << shift);
    }
    return v;
}

// A bright 16-bit frame from a sensor of `bits` < 16 bits (samples shifted up, low bits zero):
// a scene that spans most of the range within a few dozen pixels, as a flat's dust shadows or
// the moon's surface do, with shot noise.
inline std::vector<uint16_t> Bright(size_t width, size_t height, int bits) {
    const int full = (1 << bits) - 1, shift = 16 - bits;
    std::mt19937 gen(2025);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<uint16_t> v(width * height);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x), fy = static_cast<float>(y);
            const float scene = 0.55f + 0.25f * std::sin(fx / 23.0f + fy / 71.0f) + 0.15f * std::cos(fy / 17.0f - fx / 131.0f);
            const float level = scene * static_cast<float>(full);
            const float e = level + std::sqrt(level) * noise(gen);
            v[y * width + x] = static_cast<uint16_t>(std::clamp(static_cast<int>(e), 0, full) << shift);
        }
    return v;
}

// The reference a result is read against: one memcpy of `bytes` bytes.
inline void MemcpyOf(benchmark::State &state, size_t bytes) {
    std::vector<uint8_t> src(bytes, 1), dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

inline void SetFrameBytes(benchmark::State &state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace orq::bench
