// The automatic-exposure hand-off and steps at frame sizes from a small region to the full frame
// of the large sensor: the capture thread's sample taking per frame and the thread's step both
// read a fixed set of samples, so their cost stays the same whatever the frame size.
#include <memory>

#include "BenchFrames.h"
#include "sdk/core/AutoSamples.h"
#include "sdk/core/CCameraBase.h"

namespace orq::bench {
namespace {

// A colour camera whose setters only store.
class BenchCamera : public CCameraBase {
public:
    BenchCamera(int width, int height, bool is16) {
        szModelName = "QVX Bench Camera";
        iMaxWidth = iWidth = width;
        iMaxHeight = iHeight = height;
        b16Bit = is16;
        bCapFlags[kCapColor] = 1;
        iGainMax = 600;
        iTargetBrightness = 100;
        iAutoGainMax = 300;
        lExpTime = 10000;
        iExpLines = 100;
        bAutoExp = true;
        bAutoGain = true;
        bAutoWB = true;
        iWB_R = iWB_B = 50;
    }
    bool InitCamera() override { return true; }
    bool SetResolution(int, int, int, int) override { return true; }
    bool SetStartPos(int, int) override { return true; }
    StartPoint AlignStart(int, int) const override { return {iStartX, iStartY}; }
    bool SetGain(int gain, bool) override {
        iGain = gain;
        return true;
    }
    bool SetWhiteBalance(int red, int blue, bool) override {
        iWB_R = red;
        iWB_B = blue;
        return true;
    }
    bool SetExp(uint64_t us, bool) override {
        lExpTime = us;
        return true;
    }
    bool GetImage(uint8_t *, int, int) override { return false; }
};

struct Size {
    int width, height;
};

// What the capture thread adds to each complete frame: the samples of both measures.
void KeepSamples(benchmark::State &state, Size size, bool is16) {
    const size_t bytes = size_t(size.width) * size.height * (is16 ? 2 : 1);
    const auto frame = Noise<uint8_t>(bytes, 255);
    BenchCamera cam(size.width, size.height, is16);
    for (auto _ : state) {
        cam.KeepAutoSamples(frame.data(), static_cast<uint32_t>(bytes));
        benchmark::ClobberMemory();
    }
    state.counters["frame_MB"] = static_cast<double>(bytes) / 1e6;
}

// One pass of the thread: the newest samples, a brightness step and a white-balance step.
void Step(benchmark::State &state, Size size, bool is16) {
    const size_t bytes = size_t(size.width) * size.height * (is16 ? 2 : 1);
    const auto frame = Noise<uint8_t>(bytes, 255);
    BenchCamera cam(size.width, size.height, is16);
    cam.KeepAutoSamples(frame.data(), static_cast<uint32_t>(bytes));
    std::unique_ptr<AutoSamples> samples;
    cam.TakeAutoSamples(samples);
    for (auto _ : state) {
        cam.lExpTime = 10000;
        cam.iGain = 10;
        cam.AutoExpGain(*samples);
        cam.AutoWB_RAW(*samples);
        benchmark::ClobberMemory();
    }
    state.counters["frame_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK_CAPTURE(KeepSamples, Small_8bit, Size{640, 480}, false);
BENCHMARK_CAPTURE(KeepSamples, Small_16bit, Size{640, 480}, true);
BENCHMARK_CAPTURE(KeepSamples, Hd_8bit, Size{1920, 1080}, false);
BENCHMARK_CAPTURE(KeepSamples, Hd_16bit, Size{1920, 1080}, true);
BENCHMARK_CAPTURE(KeepSamples, Full_8bit, Size{kWidth, kHeight}, false);
BENCHMARK_CAPTURE(KeepSamples, Full_16bit, Size{kWidth, kHeight}, true);
BENCHMARK_CAPTURE(Step, Small_8bit, Size{640, 480}, false);
BENCHMARK_CAPTURE(Step, Small_16bit, Size{640, 480}, true);
BENCHMARK_CAPTURE(Step, Hd_8bit, Size{1920, 1080}, false);
BENCHMARK_CAPTURE(Step, Hd_16bit, Size{1920, 1080}, true);
BENCHMARK_CAPTURE(Step, Full_8bit, Size{kWidth, kHeight}, false);
BENCHMARK_CAPTURE(Step, Full_16bit, Size{kWidth, kHeight}, true);

}  // namespace
}  // namespace orq::bench
