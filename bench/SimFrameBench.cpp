// The simulated camera's frame production: every row of a full frame of the largest sensor
// (14192 x 10640) filled as the camera's frame thread fills the host's reads, by the test pattern
// in 8 and 16 bits, with and without the frame stamp, and by the sky scene in 16 bits; next to a
// memcpy of the same bytes. A snap of that frame keeps the driver's chunk waits only while the
// camera makes its frames well faster than they leave.
//
// Figures on the shared 8-core VM (core 7, machine load about 20), 16-bit full frame, 302 MB:
//   pattern into a touched buffer: release 36 ms (28 frames/s), ThreadSanitizer 1.1 s (0.9/s),
//     the memcpy of the same bytes 46 ms and 1.0 s: the pattern is no longer the cost;
//   sky scene: release 1.4 s, ThreadSanitizer 17 s (per pixel; the tests use it on small frames);
//     since its sky is worked out on vectors, 0.43 s on a 15-core VM with AVX2 ("AMD EPYC", other
//     builds running), where its binned 1160 x 880 frame (BM_SimSceneBinnedFrame) went from 65 ms
//     at gain 0 and 114 ms at 50 dB to 8 to 13 ms at every gain; since a sky pixel's sample is
//     looked up in a table worked out once a frame (SkyTable) and the pixels made again are made
//     on vectors, 7.3 to 8.0 ms at every gain, mono or colour (11.6 to 13.6 ms before, measured
//     side by side; perf: about 55 % the pixels' two hashes and the table's gathers, 20 % the
//     stars' cells and the hot pixels, 10 % the summed cells), to the same samples, and the
//     full frame 0.31 s;
//   the first frame into fresh buffers (FreshBuffer): release 5.3 s, worst 1 MiB read 46 ms,
//     ThreadSanitizer 32 s, worst read 417 ms (page faults, its shadow pages too); with the
//     pages pinned when the read is queued, release 3.2 s (worst read 43 ms), ThreadSanitizer
//     26 s (worst read 102 ms).
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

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

// The sky scene's cost alone for the frame of SceneVideo (CaptureBench.cpp): 1160 x 880 at bin 2 of
// a sensor that sums its 2 x 2 cells, 16-bit, 12 ms. range(0): gain in dB; range(1): a colour
// sensor. The frames a second are to be read beside the camera's own frame rate at that exposure.
void BM_SimSceneBinnedFrame(benchmark::State &state) {
    sim::FrameInfo info;
    info.width = 1160, info.height = 880, info.bytesPerPixel = 2, info.binStep = 2, info.binSums = true;
    info.exposureUs = 12000.0;
    info.gainDb = static_cast<double>(state.range(0));
    info.sensor = sim::SensorGeometry{4656, 3520, state.range(1) != 0, 0};
    const size_t rowBytes = size_t{info.width} * 2;
    std::vector<uint8_t> frame(rowBytes * info.height);
    const auto scene = sim::MakeSceneGenerator();
    for (auto _ : state) {
        ++info.counter;
        for (uint32_t row = 0; row < info.height; ++row)
            sim::FillFrameRow(*scene, info, row, 0, info.width, frame.data() + row * rowBytes);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimSceneBinnedFrame)
    ->ArgNames({"gainDb", "colour"})
    ->ArgsProduct({{0, 20, 40, 60}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first frame into fresh buffers, 1 MiB read by 1 MiB as the pipe fills them: range(0) 1 pins
// each read's pages first, as the pipe does when a read is queued. The counter "worst MiB ms" is the
// longest fill of one read, which the driver's wait of 100 ms for a read must cover.
void BM_SimFullFrameFreshBuffer(benchmark::State &state) {
    const bool pin = state.range(0) != 0;
    FullFrame frame(2);
    const auto pixels = sim::MakePatternGenerator();
    constexpr size_t kRead = size_t{1} << 20;
    double worstMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        void *fresh = mmap(nullptr, frame.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED) {
            state.SkipWithError("no memory");
            break;
        }
        auto *dst = static_cast<uint8_t *>(fresh);
        ++frame.info.counter;
        state.ResumeTiming();
        for (size_t at = 0; at < frame.bytes; at += kRead) {
            const size_t n = std::min(kRead, frame.bytes - at);
            if (pin) sim::PinHostPages(dst + at, n);
            const auto start = std::chrono::steady_clock::now();
            // Samples [at / 2, (at + n) / 2) of the frame, row by row.
            for (size_t p = at / 2; p < (at + n) / 2;) {
                const auto row = static_cast<uint32_t>(p / kLargestWidth), col = static_cast<uint32_t>(p % kLargestWidth);
                const auto count = static_cast<uint32_t>(std::min<size_t>(kLargestWidth - col, (at + n) / 2 - p));
                sim::FillFrameRow(*pixels, frame.info, row, col, count, dst + 2 * p);
                p += count;
            }
            worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        state.PauseTiming();
        munmap(fresh, frame.bytes);
        state.ResumeTiming();
    }
    Report(state, frame);
    state.counters["worst MiB ms"] = worstMs;
}
BENCHMARK(BM_SimFullFrameFreshBuffer)->ArgName("pin")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
