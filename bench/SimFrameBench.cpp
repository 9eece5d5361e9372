// The simulated camera's frame production: every row of a full frame of the largest sensor
// (14192 x 10640) filled as the camera's frame thread fills the host's reads, by the test pattern
// in 8 and 16 bits, with and without the frame stamp, and by the sky scene in 16 bits; next to a
// memcpy of the same bytes. A snap of that frame keeps the driver's chunk waits only while the
// camera makes its frames well faster than they leave.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "sim/SimPixels.h"

namespace orq::bench {
namespace {

constexpr uint32_t kLargestWidth = 14192, kLargestHeight = 10640;

struct FullFrame {
    explicit FullFrame(uint32_t bytesPerPixel) {
        info.width = kLargestWidth;
        info.height = kLargestHeight;
        info.bytesPerPixel = bytesPerPixel;
        info.exposureUs = 10000.0;
        rowBytes = size_t{kLargestWidth} * bytesPerPixel;
        bytes = rowBytes * kLargestHeight;
        data = std::make_unique_for_overwrite<uint8_t[]>(bytes);
        std::memset(data.get(), 0, bytes);  // its pages are paid before the timing starts
    }
    sim::FrameInfo info;
    size_t rowBytes = 0, bytes = 0;
    std::unique_ptr<uint8_t[]> data;
};

void Report(benchmark::State &state, const FullFrame &frame) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// range(0): bytes per pixel; range(1): the frame stamp on; range(2): the scene instead of the pattern.
void BM_SimFullFrame(benchmark::State &state) {
    FullFrame frame(static_cast<uint32_t>(state.range(0)));
    frame.info.stamped = state.range(1) != 0;
    const auto pixels = state.range(2) != 0 ? sim::MakeSceneGenerator() : sim::MakePatternGenerator();
    for (auto _ : state) {
        ++frame.info.counter;
        for (uint32_t row = 0; row < kLargestHeight; ++row)
            sim::FillFrameRow(*pixels, frame.info, row, 0, kLargestWidth, frame.data.get() + row * frame.rowBytes);
        benchmark::DoNotOptimize(frame.data.get());
        benchmark::ClobberMemory();
    }
    Report(state, frame);
}
BENCHMARK(BM_SimFullFrame)
    ->ArgNames({"bytes", "stamp", "scene"})
    ->Args({1, 0, 0})
    ->Args({2, 0, 0})
    ->Args({2, 1, 0})
    ->Args({2, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SimFullFrameMemcpy(benchmark::State &state) {
    FullFrame frame(2), source(2);
    for (auto _ : state) {
        std::memcpy(frame.data.get(), source.data.get(), frame.bytes);
        benchmark::DoNotOptimize(frame.data.get());
        benchmark::ClobberMemory();
    }
    Report(state, frame);
}
BENCHMARK(BM_SimFullFrameMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orq::bench
