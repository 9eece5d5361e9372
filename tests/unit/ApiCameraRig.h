// A simulated camera of one driver class on a bus of its own, opened and initialised through the
// exported functions, with the user folders (and so the saved settings) of its own; for the
// end-to-end tests of any driver family.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"
#include "tests/unit/PatternImage.h"

namespace orq::test {

inline uint32_t Now() { return platform::GetTickCount32(); }

class ApiCameraRig {
public:
    // install: registers the family's simulator lookup first (null: none needed).
    // prepare: sets the simulated camera up before it is opened (firmware, host...).
    explicit ApiCameraRig(const char *className, void (*install)() = nullptr,
                          const std::function<void(sim::SimCamera &)> &prepare = {}) {
        if (install) install();
        sim = bus_.Attach(ProductIdOfClass(className));
        if (sim) sim->SetFrameStamp(true);  // the pattern checks identify frames by their stamp
        if (prepare && sim) prepare(*sim);
        const ProductEntry *entry = FindProduct(ProductIdOfClass(className));
        const int32_t n = ORQGetNumOfConnectedCameras();
        for (int32_t i = 0; i < n; ++i) {
            ORQCameraInfo info{};
            if (ORQGetCameraProperty(&info, i) == Success && entry && std::string(info.Name) == std::string("QVX ") + entry->model) {
                id = info.CameraID;
                colour = info.IsColor != 0;
                bayer = info.BayerPattern;
            }
        }
        opened = id >= 0 && ORQOpenCamera(id) == Success && ORQInitCamera(id) == Success;
    }
    ~ApiCameraRig() {
        if (id >= 0) ORQCloseCamera(id);
    }
    ApiCameraRig(const ApiCameraRig &) = delete;
    ApiCameraRig &operator=(const ApiCameraRig &) = delete;

    int32_t Control(ORQControlType type) {
        int32_t v = 0, a = 0;
        ORQGetControlValue(id, type, &v, &a);
        return v;
    }
    int32_t ExpStatus() {
        int32_t s = -1;
        ORQGetExpStatus(id, &s);
        return s;
    }
    int32_t Dropped() {
        int32_t d = -1;
        ORQGetDroppedFrames(id, &d);
        return d;
    }
    // Waits for a snap to end and answers its status.
    int32_t WaitSnap(uint32_t ms) {
        WaitUntil([&] { return ExpStatus() != EXP_WORKING; }, ms, 5);
        return ExpStatus();
    }
    // Whether an image is the pipeline's image of a pattern frame with a counter from first to last.
    ::testing::AssertionResult IsFrameBetween(const Shot &s, const std::vector<uint8_t> &got, uint32_t first,
                                              uint32_t last) const {
        return IsPatternFrameBetween(*sim, colour, bayer, s, got, first, last);
    }

    TempUserFolders folders_;

private:
    sim::SimBus bus_;

public:
    std::shared_ptr<sim::SimCamera> sim;
    int32_t id = -1;
    bool colour = false;
    int bayer = 0;
    bool opened = false;
};

}  // namespace orq::test
