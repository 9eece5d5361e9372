// A test camera object on a simulated camera, opened by OpenCamera (capability byte included) and
// registered under a camera ID, so tests reach it both directly and through the exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "sdk/api/CameraTable.h"
#include "sim/SimBus.h"
#include "support/TestCamera.h"

namespace orq::test {

template <class Camera>
class RegisteredSimRig {
public:
    static constexpr int32_t kId = 9;

    explicit RegisteredSimRig(sim::SimCameraConfig config = {}, TestCamera::Options options = {}) {
        if (config.productId == 0) config.productId = options.pid;
        config.sensor.width = options.width;
        config.sensor.height = options.height;
        sim = bus.Attach(std::move(config));
        cam = std::make_unique<Camera>(options);
        EXPECT_TRUE(cam->OpenCamera(1));
        api::BindIDPath(kId, "/test/sim-camera-rig");
        api::CameraObjects[kId].store(cam.get());
    }
    ~RegisteredSimRig() {
        api::CameraObjects[kId].store(nullptr);
        api::UnbindID(kId);
        cam->WorkingThr.Stop();
        cam->TriggerThr.Stop();
        cam->CloseDevice();
    }
    RegisteredSimRig(const RegisteredSimRig &) = delete;
    RegisteredSimRig &operator=(const RegisteredSimRig &) = delete;

    sim::SimBus bus;
    std::shared_ptr<sim::SimCamera> sim;
    std::unique_ptr<Camera> cam;
};

}  // namespace orq::test
