// A program of its own, run by the library tests: it loads the library as an outside program does,
// switches the debug log on with a simulated camera (open, initialise, a snap of a small region
// whose capture thread ends by itself, video that the close stops, close), and then unloads
// the library ("unload", twice over) or leaves it loaded until the process exits ("exit").
// "open" is a careless caller: snaps whose capture threads end by themselves, a stop after one
// had ended, a frame read, and an exit with the camera still open. It answers 0 when every step
// worked; under a sanitizer, a report at unload or exit (a thread left unjoined) fails it too.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include <time.h>

#include "ORQCamera.h"

namespace {

template <class Fn>
Fn Resolve(void *library, const char *name) {
    Fn fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (!fn) std::fprintf(stderr, "missing %s\n", name);
    return fn;
}

// Loads the library and logs through one camera's calls; the open handle, or null. With
// leaveOpen the camera is never closed.
void *LoadAndLog(const char *path, bool leaveOpen) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return nullptr;
    }
    auto count = Resolve<decltype(&ORQGetNumOfConnectedCameras)>(library, "ORQGetNumOfConnectedCameras");
    auto property = Resolve<decltype(&ORQGetCameraProperty)>(library, "ORQGetCameraProperty");
    auto open = Resolve<decltype(&ORQOpenCamera)>(library, "ORQOpenCamera");
    auto log = Resolve<decltype(&ORQEnableDebugLog)>(library, "ORQEnableDebugLog");
    auto init = Resolve<decltype(&ORQInitCamera)>(library, "ORQInitCamera");
    auto close = Resolve<decltype(&ORQCloseCamera)>(library, "ORQCloseCamera");
    auto region = Resolve<decltype(&ORQSetROIFormat)>(library, "ORQSetROIFormat");
    auto setControl = Resolve<decltype(&ORQSetControlValue)>(library, "ORQSetControlValue");
    auto snap = Resolve<decltype(&ORQStartExposure)>(library, "ORQStartExposure");
    auto status = Resolve<decltype(&ORQGetExpStatus)>(library, "ORQGetExpStatus");
    auto video = Resolve<decltype(&ORQStartVideoCapture)>(library, "ORQStartVideoCapture");
    auto stop = Resolve<decltype(&ORQStopExposure)>(library, "ORQStopExposure");
    auto data = Resolve<decltype(&ORQGetDataAfterExp)>(library, "ORQGetDataAfterExp");
    if (!count || !property || !open || !log || !init || !close || !region || !setControl || !snap || !status ||
        !video || !stop || !data)
        return nullptr;

    ORQCameraInfo info{};
    if (count() < 1 || property(&info, 0) != Success) {
        std::fprintf(stderr, "no simulated camera\n");
        return nullptr;
    }
    const int32_t id = info.CameraID;
    // A 10 ms snap, waited for (at most a minute): its capture thread ends by itself. The snap
    // answers OperationFailed unless it ended with its frame, and then tells how it ended.
    auto snapped = [&]() -> ORQErrorCode {
        if (ORQErrorCode rc = snap(id, 0); rc != Success) return rc;
        int32_t s = EXP_WORKING;
        for (int i = 0; i < 12000 && status(id, &s) == Success && s == EXP_WORKING; ++i) {
            const timespec step{0, 5000000};
            nanosleep(&step, nullptr);
        }
        if (s != EXP_SUCCESS) std::fprintf(stderr, "snap status %d\n", static_cast<int>(s));
        return s == EXP_SUCCESS ? Success : OperationFailed;
    };
    static unsigned char image[320 * 240];
    struct Step {
        const char *name;
        ORQErrorCode rc;
    };
    // The steps run in this order (each initialiser in turn).
    const Step opening[] = {{"open", open(id)},
                            {"log", log(id, 1)},
                            {"init", init(id)},
                            {"region", region(id, 320, 240, 1, RAW8)},
                            {"exposure", setControl(id, Exposure, 10000, 0)},
                            {"snap", snapped()}};
    std::vector<Step> steps(std::begin(opening), std::end(opening));
    if (leaveOpen) {
        // Left open: a stop of a snap that has ended, a second snap and its frame, and no close.
        const Step careless[] = {{"stop", stop(id)},
                                 {"snap again", snapped()},
                                 {"frame", data(id, image, static_cast<int32_t>(sizeof image))}};
        steps.insert(steps.end(), std::begin(careless), std::end(careless));
    } else {
        const Step closing[] = {{"video", video(id)}, {"close", close(id)}};
        steps.insert(steps.end(), std::begin(closing), std::end(closing));
    }
    bool ok = true;
    for (const auto &step : steps) {
        if (step.rc == Success) continue;
        std::fprintf(stderr, "%s answered %d\n", step.name, static_cast<int>(step.rc));
        ok = false;
    }
    return ok ? library : nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    const bool unload = argc == 3 && std::strcmp(argv[1], "unload") == 0;
    const bool leaveOpen = argc == 3 && std::strcmp(argv[1], "open") == 0;
    if (argc != 3 || (!unload && !leaveOpen && std::strcmp(argv[1], "exit") != 0)) {
        std::fprintf(stderr, "usage: %s unload|exit|open <library>\n", argv[0]);
        return 2;
    }
    setenv("ORQ_SIMULATED_CAMERAS", "ORQK40MC", 1);
    for (int round = 0; round < (unload ? 2 : 1); ++round) {
        void *library = LoadAndLog(argv[2], leaveOpen);
        if (!library) return 1;
        if (unload && dlclose(library) != 0) {
            std::fprintf(stderr, "dlclose: %s\n", dlerror());
            return 1;
        }
    }
    return 0;
}
