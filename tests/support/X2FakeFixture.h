// A test fixture holding one X2Camera on the scripted SDK, with a counting mutex, a manual tick
// counter, a dialog facade and a temporary home.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "plugin/x2/X2Camera.h"
#include "support/X2FakeHost.h"
#include "support/X2FakeSdk.h"

namespace x2fake {

class X2CameraFixture : public ::testing::Test {
protected:
    void Make(bool withTicks = true) {
        mutex = new x2fake::CountingMutex();
        ticks = withTicks ? new x2fake::ManualTicks() : nullptr;
        facade = new x2fake::FakeFacade();
        cam = std::make_unique<orq::x2::X2Camera>("", 0, nullptr, facade, nullptr, nullptr, nullptr, mutex, ticks);
        cam->UseSdk(sdk.Table());
        if (ticks) sdk.clock = &ticks->last;
    }
    int Connect(int chip = 0) { return cam->ConnectCamera(0, chip, nullptr); }
    orq::x2::X2CameraProbe Probe() { return orq::x2::X2CameraProbe(*cam); }
    FakeCamera &Cam(int id) { return *sdk.ById(id); }
    // One connected camera with ID 0.
    FakeCamera &Connected(const char *name = "QVX ORQK51MC Pro") {
        sdk.AddCamera(name, 0);
        Make();
        EXPECT_EQ(Connect(), 0);
        sdk.calls.clear();
        return Cam(0);
    }

    x2fake::TempHome home;
    x2fake::FakeSdk sdk;
    x2fake::CountingMutex *mutex = nullptr;
    x2fake::ManualTicks *ticks = nullptr;
    x2fake::FakeFacade *facade = nullptr;
    std::unique_ptr<orq::x2::X2Camera> cam;
};

}  // namespace x2fake
