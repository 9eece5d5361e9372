// Every driver class leaving long-exposure mode through SetExp: the exposure, the mode bits and the
// long-exposure flag change under the device lock. The capture thread tests the flag under that
// lock before it times a long exposure; a pass that saw the flag still set after the bits had
// cleared would time the new, short exposure as a long one on a camera already free-running and
// hand out the first free-run frame, made on the mode's frame registers, as its frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/ProductIds.h"
#include "support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"

namespace orq::test::long_mode_exit_lock {
namespace {

// Above every class's long-exposure threshold, and far below it.
constexpr int32_t kLongUs = 30000000, kShortUs = 10000;

std::vector<std::string> Classes() {
    const std::vector<const char *> classes = DriverClasses();
    return {classes.begin(), classes.end()};
}

class LongModeExit : public ::testing::TestWithParam<std::string> {};

TEST_P(LongModeExit, TakesTheDeviceLock) {
    ApiCameraRig rig(ProductIdOfClass(GetParam()), ApiSetup{});
    ASSERT_TRUE(rig.opened);
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    ORQControlCaps caps{};
    ASSERT_TRUE(rig.Offers(Exposure, &caps));
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, std::min(caps.Max, kLongUs), 0), Success);
    if (!cam->bLongExpMode) GTEST_SKIP() << "SetExp does not put the camera into long-exposure mode";

    // Whether another thread could take the device lock as SetExp logged its exit, on the
    // thread that called it (designs whose capture thread leaves the mode log it there).
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> exits{0}, free{0};
    LogCapture log(true, [&](const std::string &line) {
        if (line.find("Exit long exp mode") == std::string::npos || std::this_thread::get_id() != caller) return;
        ++exits;
        const bool taken = std::async(std::launch::async, [cam] {
                               if (!cam->DeviceLock().try_lock()) return false;
                               cam->DeviceLock().unlock();
                               return true;
                           }).get();
        if (taken) ++free;
    });
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, kShortUs, 0), Success);
    if (exits.load() == 0) GTEST_SKIP() << "the mode is left by the capture thread";
    EXPECT_FALSE(cam->bLongExpMode);
    EXPECT_EQ(free.load(), 0) << "the device lock was free while SetExp left long-exposure mode";
}

INSTANTIATE_TEST_SUITE_P(EveryClass, LongModeExit, ::testing::ValuesIn(Classes()),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace orq::test::long_mode_exit_lock
