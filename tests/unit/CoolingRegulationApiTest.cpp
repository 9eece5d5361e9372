// Cooling regulation seen through the exported functions, on a cooled class of each temperature
// source its cameras have: the digital sensor (request 0xB3) and the thermistor read with 8 bits
// (request 0xC7). At the ambient 20 degC each reads about 20 degC, and with a target of -10 degC
// the regulation drives the cooler and the sensor cools. Regulation and the simulator's thermal
// model both run 200 times faster than real time.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/cooled/CooledCamera.h"
#include "sdk/models/cooled/CooledSimGeometry.h"
#include "sdk/models/reload/ReloadCamera.h"
#include "sdk/models/reload/ReloadSimGeometry.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

constexpr float kTimeScale = 200.0f;

template <class T>
CCameraBase *MakeFast() {
    auto *camera = new (std::nothrow) T;
    if (camera) camera->SetRegulationTimeScale(kTimeScale);
    return camera;
}

struct RegulationCase {
    const char *className;
    int32_t tempSource;
    api::CameraConstructor make;
    void (*install)();
};

std::ostream &operator<<(std::ostream &os, const RegulationCase &c) { return os << c.className; }

class CoolingRegulation : public ::testing::TestWithParam<RegulationCase> {};

TEST_P(CoolingRegulation, ReadsTheAmbientAndCoolsToTheTarget) {
    const RegulationCase &c = GetParam();
    const uint16_t pid = ProductIdOfClass(c.className);
    api::ScopedFactoryOverride fast(pid, c.make);
    ApiCameraRig rig(pid, {.install = c.install, .configure = [](sim::SimCameraConfig &config) {
                               config.thermalTimeScale = kTimeScale;
                           }});
    ASSERT_TRUE(rig.opened);
    const CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->iTempSource, c.tempSource);

    // Within a step of an 8-bit reading of the ambient (the control is in tenths of a degree).
    int32_t temp = 0;
    EXPECT_TRUE(WaitUntil([&] { return (temp = rig.Control(Temperature)) != 0; }, 5000, 2));
    EXPECT_NEAR(temp, 200, 10);
    EXPECT_EQ(rig.Control(CoolPowerPerc), 0);

    ASSERT_EQ(ORQSetControlValue(rig.id, TargetTemp, -10, 0), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, CoolerOn, 1, 0), Success);
    int32_t power = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            power = rig.Control(CoolPowerPerc);
            temp = rig.Control(Temperature);
            return power > 0 && temp <= 100;
        },
        20000, 2))
        << "temperature " << temp << ", power " << power;
    EXPECT_GT(rig.sim->Cooler().power, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CoolingRegulation,
    ::testing::Values(RegulationCase{"CCameraK41MM_Pro", 0, &MakeFast<CCameraK41MM_Pro>, &timed::InstallSimGeometry},
                      RegulationCase{"CCameraK05MC", 1, &MakeFast<CCameraK05MC>, &cooled::InstallSimGeometry},
                      RegulationCase{"CCameraK23MC_Pro", 1, &MakeFast<CCameraK23MC_Pro>, &reload::InstallSimGeometry}),
    [](const ::testing::TestParamInfo<RegulationCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::test
