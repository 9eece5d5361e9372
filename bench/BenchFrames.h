// Frame sizes and buffers shared by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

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
