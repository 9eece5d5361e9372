// Image post-processing at full frames, each group after the memcpy of its bytes.
//
// The kernels run in their best form for this processor. With ORQ_BENCH_TARGETS=1 in the
// environment, each is also run in every form this processor supports (names end in @ and the
// instruction set; @SCALAR is the scalar reference).
#include <hwy/targets.h>

#include <cstdlib>
#include <string>

#include "BenchFrames.h"
#include "sdk/core/ImageProc.h"
#include "sdk/core/PixelKernels.h"

namespace orq::bench {
namespace {

void Debayer(benchmark::State &state, int kind, bool whiteBalance) {
    const auto src = Noise<uint8_t>(kPixels, 255);
    std::vector<uint8_t> dst(kPixels * (kind == ImageProc::kRGB24 ? 3 : 1));
    ImageProc ip;
    ip.SetBayerPattern(0);
    if (whiteBalance) ip.SetWBTables(62, 41);
    for (auto _ : state) {
        ip.ConvertBayer(src.data(), dst.data(), kWidth, kHeight, kind, false, false);
        benchmark::ClobberMemory();
    }
    SetFrameBytes(state, dst.size());
}

// Bins a full frame in place (the frame is binned again on every pass; the work is the same).
template <class T>
void Bin(benchmark::State &state, bool bayer, int bin) {
    auto buf = Noise<T>(kPixels, sizeof(T) == 1 ? 255 : 65535);
    ImageProc ip;
    uint8_t *b8 = sizeof(T) == 1 ? reinterpret_cast<uint8_t *>(buf.data()) : nullptr;
    uint16_t *b16 = sizeof(T) == 2 ? reinterpret_cast<uint16_t *>(buf.data()) : nullptr;
    for (auto _ : state) {
        if (bayer)
            ip.BinBayerImage(b8, b16, kWidth / bin, kHeight / bin, bin, sizeof(T) == 2);
        else
            ip.BinImage(b8, b16, kWidth / bin, kHeight / bin, bin, sizeof(T) == 2);
        benchmark::ClobberMemory();
    }
    SetFrameBytes(state, kPixels * sizeof(T));
}

template <class T>
void Flip(benchmark::State &state, bool flipV, bool flipH) {
    auto buf = Noise<T>(kPixels, 255);
    for (auto _ : state) {
        ImageProc::FlipImage(buf.data(), kWidth, kHeight, sizeof(T) == 2, flipV, flipH);
        benchmark::ClobberMemory();
    }
    SetFrameBytes(state, kPixels * sizeof(T));
}

template <class T>
void Lut(benchmark::State &state) {
    constexpr unsigned kMax = sizeof(T) == 1 ? 255 : 65535;
    auto buf = Noise<T>(kPixels, kMax);
    const auto lut = Noise<T>(kMax + 1, kMax);
    for (auto _ : state) {
        if constexpr (sizeof(T) == 1)
            ImageProc::ApplyLUT8(buf.data(), lut.data(), kWidth, kHeight);
        else
            ImageProc::ApplyLUT16(buf.data(), lut.data(), kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    SetFrameBytes(state, kPixels * sizeof(T));
}

// A camera's 16-bit frame from a sensor of `bits` bits: a dark sky, or a bright scene. The
// table swaps neighbouring levels of that sensor, so the frame keeps its levels pass after
// pass; the speed depends on which entries are read, not on what they hold.
void LutCamera(benchmark::State &state, int bits, bool bright) {
    auto buf = bright ? Bright(kWidth, kHeight, bits) : DarkSky(kWidth, kHeight, bits);
    std::vector<uint16_t> lut(65536);
    for (unsigned v = 0; v < lut.size(); ++v) lut[v] = static_cast<uint16_t>(v ^ (1u << (16 - bits)));
    for (auto _ : state) {
        ImageProc::ApplyLUT16(buf.data(), lut.data(), kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    SetFrameBytes(state, kPixels * 2);
}

// The floor of a 16-bit look-up: the table entries of every sample read and summed, nothing
// written, from a table of `entries` entries (65536: the whole 128 KiB table, which the first-level
// cache does not hold; 4096: the 8 KiB that a 12-bit frame reads, which it does).
void LutTableReads(benchmark::State &state, unsigned entries) {
    const auto buf = Noise<uint16_t>(kPixels, entries - 1);
    const auto lut = Noise<uint16_t>(65536, 65535);
    for (auto _ : state) {
        uint32_t sum[4] = {};
        for (size_t i = 0; i + 4 <= kPixels; i += 4)
            for (int k = 0; k < 4; ++k) sum[k] += lut[buf[i + k]];
        benchmark::DoNotOptimize(sum);
    }
    SetFrameBytes(state, kPixels * 2);
}

void BlockStats(benchmark::State &state, bool is16) {
    const auto buf = Noise<uint16_t>(kPixels, 65535);
    ImageProc ip;
    int dev[3], mean[3];
    for (auto _ : state) {
        ip.GetWBBlockStats(buf.data(), 1000, 800, 512, 512, kWidth, dev, mean, is16);
        benchmark::DoNotOptimize(mean);
    }
}

// Target of the kernels while the benchmark being registered runs; 0 is the best one.
int64_t g_target = 0;

template <class F>
void Add(const std::string &name, F f) {
    const int64_t target = g_target;
    std::string full = name;
    if (target != 0 && name.rfind("Memcpy", 0) == 0) return;  // one memcpy is enough
    if (target != 0) {
        full += '@';
        full += pixel::TargetName(target);
    }
    benchmark::RegisterBenchmark(full.c_str(), [f, target](benchmark::State &s) {
        hwy::SetSupportedTargetsForTest(target);
        f(s);
        hwy::SetSupportedTargetsForTest(0);
    })->Unit(benchmark::kMillisecond);
}

template <class T>
void AddFrameGroup(const char *depth) {
    const std::string d = depth;
    Add("Memcpy/" + d, [](benchmark::State &s) { MemcpyOf(s, kPixels * sizeof(T)); });
    for (int bin : {2, 3, 4}) {
        Add("BinImage/" + d + "/bin" + std::to_string(bin), [bin](benchmark::State &s) { Bin<T>(s, false, bin); });
        Add("BinBayerImage/" + d + "/bin" + std::to_string(bin), [bin](benchmark::State &s) { Bin<T>(s, true, bin); });
    }
    Add("FlipImage/" + d + "/vertical", [](benchmark::State &s) { Flip<T>(s, true, false); });
    Add("FlipImage/" + d + "/horizontal", [](benchmark::State &s) { Flip<T>(s, false, true); });
    Add("FlipImage/" + d + "/both", [](benchmark::State &s) { Flip<T>(s, true, true); });
    Add("ApplyLUT/" + d, [](benchmark::State &s) { Lut<T>(s); });
}

void AddAll() {
    Add("Memcpy/RGB24", [](benchmark::State &s) { MemcpyOf(s, kPixels * 3); });
    Add("ConvertBayer/RGB24", [](benchmark::State &s) { Debayer(s, ImageProc::kRGB24, false); });
    Add("ConvertBayer/RGB24/whiteBalance", [](benchmark::State &s) { Debayer(s, ImageProc::kRGB24, true); });
    Add("Memcpy/Y8", [](benchmark::State &s) { MemcpyOf(s, kPixels); });
    Add("ConvertBayer/Y8", [](benchmark::State &s) { Debayer(s, ImageProc::kY8, false); });
    Add("ConvertBayer/Y8/whiteBalance", [](benchmark::State &s) { Debayer(s, ImageProc::kY8, true); });
    AddFrameGroup<uint8_t>("8bit");
    AddFrameGroup<uint16_t>("16bit");
    Add("ApplyLUT/16bit/darkSky16", [](benchmark::State &s) { LutCamera(s, 16, false); });
    Add("ApplyLUT/16bit/darkSky12", [](benchmark::State &s) { LutCamera(s, 12, false); });
    Add("ApplyLUT/16bit/bright12", [](benchmark::State &s) { LutCamera(s, 12, true); });
}

const bool g_registered = [] {
    AddAll();
    benchmark::RegisterBenchmark("GetWBBlockStats/8bit", [](benchmark::State &s) { BlockStats(s, false); });
    benchmark::RegisterBenchmark("GetWBBlockStats/16bit", [](benchmark::State &s) { BlockStats(s, true); });
    benchmark::RegisterBenchmark("Lut16TableReads/random", [](benchmark::State &s) { LutTableReads(s, 65536); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Lut16TableReads/4096entries", [](benchmark::State &s) { LutTableReads(s, 4096); })
        ->Unit(benchmark::kMillisecond);
    const char *all = std::getenv("ORQ_BENCH_TARGETS");
    if (all && *all && *all != '0') {
        for (int64_t target : pixel::Targets()) {
            g_target = target;
            AddAll();
        }
        g_target = 0;
    }
    return true;
}();

}  // namespace
}  // namespace orq::bench
