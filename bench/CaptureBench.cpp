// Sustained video through ORQGetVideoData at full frame of the largest timed sensor (3552 x 3552),
// and at a 320 x 240 region, on a simulated camera: frames and megabytes per second delivered to
// the caller, frames the ring dropped, the rate at which the simulated camera sent frames, and the
// processor time the reading thread spent per frame, next to each other.
//
// Two timings: the frame period the driver programs (the camera sets the pace), and a period
// short enough that the camera always has a frame ready (the library sets the pace).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/cooled/K48SimGeometry.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sdk/models/trigger/TriggerSimGeometry.h"
#include "sim/SimBus.h"
#include "sim/SimCamera.h"
#include "sim/SimPixels.h"

namespace orq::bench {
namespace {

// The saved settings and the log go to a folder of the run's own, not to the user's.
struct PrivateUserFolders {
    PrivateUserFolders() {
        const auto base = std::filesystem::temp_directory_path() / ("orq-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base);
        root = base.string();
        for (const char *var : {"HOME", "APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"})
            ::setenv(var, root.c_str(), 1);
    }
    ~PrivateUserFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};
const PrivateUserFolders g_folders;

constexpr char kClass[] = "CCameraK43MM_Pro";

// Processor time of the calling thread, in milliseconds.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Processor time of the whole process, in milliseconds.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A measured video run: frames read into image for as long as the benchmark runs (after one
// first, so that it starts with the stream flowing), then the stop and the close.
struct VideoRun {
    int64_t frames = 0;
    double seconds = 0.0, cpuMs = 0.0;  // cpuMs on the clock given
    uint64_t sent = 0;                  // frames the camera sent meanwhile
    int32_t dropped = 0;
};
VideoRun MeasureVideo(benchmark::State &state, int32_t id, sim::SimCamera &camera, std::vector<unsigned char> &image,
                      double (*cpuClockMs)()) {
    const auto bytes = static_cast<int32_t>(image.size());
    ORQGetVideoData(id, image.data(), bytes, 5000);
    VideoRun run;
    const uint64_t sentBefore = camera.Stats().framesSent;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuClockMs();
    for (auto _ : state) {
        if (ORQGetVideoData(id, image.data(), bytes, 5000) != Success) {
            state.SkipWithError("no frame within 5 s");
            break;
        }
        ++run.frames;
        benchmark::DoNotOptimize(image.data());
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuMs = cpuClockMs() - cpuStart;
    run.sent = camera.Stats().framesSent - sentBefore;
    ORQGetDroppedFrames(id, &run.dropped);
    ORQStopVideoCapture(id);
    ORQCloseCamera(id);
    return run;
}

// width, height: the region (0: the full sensor).
void VideoThroughput(benchmark::State &state, int imageType, uint32_t simPeriodUs, int32_t exposureUs = 1000,
                     int32_t width = 0, int32_t height = 0) {
    timed::InstallSimGeometry();
    sim::SimBus bus;
    auto camera = bus.Attach(ProductIdOfClass(kClass));
    if (simPeriodUs) camera->SetFramePeriodUs(simPeriodUs);

    ORQCameraInfo info{};
    if (ORQGetNumOfConnectedCameras() < 1 || ORQGetCameraProperty(&info, 0) != Success) {
        state.SkipWithError("no simulated camera");
        return;
    }
    const int32_t id = info.CameraID;
    if (width <= 0 || height <= 0) {
        width = info.MaxWidth;
        height = info.MaxHeight;
    }
    if (ORQOpenCamera(id) != Success || ORQInitCamera(id) != Success ||
        ORQSetROIFormat(id, width, height, 1, imageType) != Success ||
        ORQSetControlValue(id, Exposure, exposureUs, 0) != Success || ORQStartVideoCapture(id) != Success) {
        ORQCloseCamera(id);
        state.SkipWithError("camera did not start");
        return;
    }
    const size_t bytes = static_cast<size_t>(width) * height * (imageType == RAW16 ? 2 : 1);
    std::vector<unsigned char> image(bytes);
    const VideoRun run = MeasureVideo(state, id, *camera, image, &ThreadCpuMs);
    const int64_t frames = run.frames;
    const double seconds = run.seconds, cpuMs = run.cpuMs;
    const uint64_t sent = run.sent;
    const int32_t dropped = run.dropped;

    state.SetBytesProcessed(frames * static_cast<int64_t>(bytes));
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["MB_per_s"] = seconds > 0 ? static_cast<double>(frames) * static_cast<double>(bytes) / seconds / 1e6 : 0.0;
    state.counters["camera_fps"] = seconds > 0 ? static_cast<double>(sent) / seconds : 0.0;
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["reader_cpu_ms_per_frame"] = frames > 0 ? cpuMs / static_cast<double>(frames) : 0.0;
}

BENCHMARK_CAPTURE(VideoThroughput, Raw8Programmed, RAW8, 0u)
    ->Name("Video/FullFrame/RAW8/programmed")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(VideoThroughput, Raw16Programmed, RAW16, 0u)
    ->Name("Video/FullFrame/RAW16/programmed")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(VideoThroughput, Raw8Flat, RAW8, 1000u)
    ->Name("Video/FullFrame/RAW8/camera-always-ready")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(VideoThroughput, Raw16Flat, RAW16, 1000u)
    ->Name("Video/FullFrame/RAW16/camera-always-ready")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(VideoThroughput, Raw8Small, RAW8, 0u, 10000, 320, 240)
    ->Name("Video/320x240/RAW8/10ms")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(VideoThroughput, Raw8SmallShort, RAW8, 0u, 1000, 320, 240)
    ->Name("Video/320x240/RAW8/1ms")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Video of the sky scene, as the demo and a host see it: frames a second delivered per class and
// gain, at 1160 x 880, bin 2 with hardware binning on (the sensor sums its 2 x 2 cells, so the
// scene makes four samples a pixel), RAW16, 12 ms. The camera's frame thread makes every frame
// from the scene; "process_cpu_ms_per_frame" is what the process spent a frame, the scene's share
// of it included, next to the frame period the fps gives. A scene slower than the frame, or slower
// at some gains, shows as fewer frames a second than the programmed period gives.
// Figures on a 15-core VM with AVX2 ("AMD EPYC", other builds running), the camera's period 12.0
// ms (83.4 frames/s): with the scene at 12 to 14 ms a frame, 62 to 82 frames/s and 13.5 to 17.3
// ms of processor a frame, the slowest at no one gain; with it at about 7.5 ms, 81.8 to 83.5
// frames/s on both classes at every gain, 9.1 to 13.5 ms of processor a frame.
void SceneVideo(benchmark::State &state, const char *className) {
    cooled::InstallK48SimGeometry();
    const auto gain = static_cast<int32_t>(state.range(0));
    sim::SimBus bus;
    auto camera = bus.Attach(ProductIdOfClass(className));
    camera->SetPixelGenerator(sim::MakeSceneGenerator());
    ORQCameraInfo info{};
    if (ORQGetNumOfConnectedCameras() < 1 || ORQGetCameraProperty(&info, 0) != Success) {
        state.SkipWithError("no simulated camera");
        return;
    }
    const int32_t id = info.CameraID, width = 1160, height = 880;
    if (ORQOpenCamera(id) != Success || ORQInitCamera(id) != Success ||
        ORQSetControlValue(id, HardwareBin, 1, 0) != Success || ORQSetROIFormat(id, width, height, 2, RAW16) != Success ||
        ORQSetControlValue(id, Exposure, 12000, 0) != Success || ORQSetControlValue(id, Gain, gain, 0) != Success ||
        ORQStartVideoCapture(id) != Success) {
        ORQCloseCamera(id);
        state.SkipWithError("camera did not start");
        return;
    }
    std::vector<unsigned char> image(static_cast<size_t>(width) * height * 2);
    const VideoRun run = MeasureVideo(state, id, *camera, image, &ProcessCpuMs);
    state.counters["fps"] = benchmark::Counter(static_cast<double>(run.frames), benchmark::Counter::kIsRate);
    state.counters["camera_fps"] = run.seconds > 0 ? static_cast<double>(run.sent) / run.seconds : 0.0;
    state.counters["dropped"] = static_cast<double>(run.dropped);
    state.counters["process_cpu_ms_per_frame"] = run.frames > 0 ? run.cpuMs / static_cast<double>(run.frames) : 0.0;
}

BENCHMARK_CAPTURE(SceneVideo, K48MM_Pro, "CCameraK48MM_Pro")
    ->Name("SceneVideo/CCameraK48MM_Pro")->ArgName("gain")->Arg(0)->Arg(200)->Arg(400)->Arg(600)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(SceneVideo, K48MC_Pro, "CCameraK48MC_Pro")
    ->Name("SceneVideo/CCameraK48MC_Pro")->ArgName("gain")->Arg(0)->Arg(200)->Arg(400)->Arg(600)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Soft-trigger video waiting for a trigger that never comes: the processor time the process spends
// a second while the trigger loop waits (for its frame, a start move or a stop).
void IdleTriggerVideo(benchmark::State &state, const char *className) {
    trigger::InstallSimGeometry();
    sim::SimBus bus;
    auto camera = bus.Attach(ProductIdOfClass(className));
    ORQCameraInfo info{};
    if (ORQGetNumOfConnectedCameras() < 1 || ORQGetCameraProperty(&info, 0) != Success) {
        state.SkipWithError("no simulated camera");
        return;
    }
    const int32_t id = info.CameraID;
    if (ORQOpenCamera(id) != Success || ORQInitCamera(id) != Success || ORQSetCameraMode(id, TrigA1) != Success ||
        ORQSetControlValue(id, Exposure, 1000, 0) != Success || ORQStartVideoCapture(id) != Success) {
        ORQCloseCamera(id);
        state.SkipWithError("camera did not start");
        return;
    }
    // One read that times out first: the loop has set the camera up and waits.
    std::vector<unsigned char> image(static_cast<size_t>(info.MaxWidth) * info.MaxHeight);
    ORQGetVideoData(id, image.data(), static_cast<int32_t>(image.size()), 200);

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ProcessCpuMs();
    for (auto _ : state) ::usleep(250 * 1000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = ProcessCpuMs() - cpuStart;
    ORQStopVideoCapture(id);
    ORQCloseCamera(id);
    state.counters["process_cpu_ms_per_s"] = seconds > 0 ? cpuMs / seconds : 0.0;
}

BENCHMARK_CAPTURE(IdleTriggerVideo, K22MM, "CCameraK22MM")
    ->Name("TriggerVideo/idle/CCameraK22MM")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK_CAPTURE(IdleTriggerVideo, K33MM_DDR, "CCameraK33MM_DDR")
    ->Name("TriggerVideo/idle/CCameraK33MM_DDR")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
}  // namespace orq::bench
