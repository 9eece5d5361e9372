// The trigger flag of the camera property follows the camera's trigger capability from the open
// on: listed by index before any open, asked by ID after the open (before the initialisation), and
// listed by index again after the close.
#include <gtest/gtest.h>

#include <string>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "tests/support/FakeUsb.h"

namespace orq::test {
namespace {

struct TriggerFlagCase {
    const char *className;
    int32_t hasTrigger;
};

std::ostream &operator<<(std::ostream &os, const TriggerFlagCase &c) { return os << c.className; }

class TriggerFlag : public ::testing::TestWithParam<TriggerFlagCase> {};

TEST_P(TriggerFlag, IsKnownFromTheOpenOn) {
    const TriggerFlagCase &c = GetParam();
    TempUserFolders folders;
    sim::SimBus bus;
    ASSERT_TRUE(bus.Attach(ProductIdOfClass(c.className)));
    const ProductEntry *entry = FindProduct(ProductIdOfClass(c.className));
    ASSERT_NE(entry, nullptr);
    const std::string name = std::string("QVX ") + entry->model;

    // By index: the camera is opened for the answer and closed again.
    const auto byIndex = [&](int32_t *id) {
        const int32_t n = ORQGetNumOfConnectedCameras();
        for (int32_t i = 0; i < n; ++i) {
            ORQCameraInfo info{};
            if (ORQGetCameraProperty(&info, i) == Success && name == info.Name) {
                *id = info.CameraID;
                return info.HasTrigger;
            }
        }
        return -1;
    };
    int32_t id = -1;
    EXPECT_EQ(byIndex(&id), c.hasTrigger) << "before the open";
    ASSERT_GE(id, 0);

    ASSERT_EQ(ORQOpenCamera(id), Success);
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraPropertyByID(id, &info), Success);
    EXPECT_EQ(info.HasTrigger, c.hasTrigger) << "after the open";
    ASSERT_EQ(ORQInitCamera(id), Success);
    ASSERT_EQ(ORQGetCameraPropertyByID(id, &info), Success);
    EXPECT_EQ(info.HasTrigger, c.hasTrigger) << "after the initialisation";
    ASSERT_EQ(ORQCloseCamera(id), Success);

    EXPECT_EQ(byIndex(&id), c.hasTrigger) << "after the close";
}

// Families whose cameras capture in the trigger modes, and one without a trigger input.
INSTANTIATE_TEST_SUITE_P(
    Classes, TriggerFlag,
    ::testing::Values(TriggerFlagCase{"CCameraK22MM", 1}, TriggerFlagCase{"CCameraK33MM_DDR", 1},
                      TriggerFlagCase{"CCameraK52MM", 1}, TriggerFlagCase{"CCameraK24MC", 0}),
    [](const ::testing::TestParamInfo<TriggerFlagCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::test
