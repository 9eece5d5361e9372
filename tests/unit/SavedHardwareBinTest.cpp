// A saved "HardwareBin" flag through the exported functions: the classes that bin 2 x 2 in the
// sensor only through that saved flag keep it (the camera sends the binned frame), a class that
// cannot bin in hardware drops it (the camera sends the whole region and the software bins).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/SettingsStore.h"
#include "sdk/core/ProductIds.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

struct SavedBinCase {
    const char *className;
    bool sensorBins;  // the saved flag is kept: the sensor bins 2 x 2
};

std::ostream &operator<<(std::ostream &os, const SavedBinCase &c) { return os << c.className; }

class SavedHardwareBin : public ::testing::TestWithParam<SavedBinCase> {};

TEST_P(SavedHardwareBin, IsKeptWhereTheClassBinsThroughIt) {
    const SavedBinCase &c = GetParam();
    const ProductEntry *entry = FindProduct(ProductIdOfClass(c.className));
    ASSERT_NE(entry, nullptr);
    // The settings file of the model, written before the camera object exists.
    ApiCameraRig rig(c.className, nullptr, [&](sim::SimCamera &) {
        platform::SettingsKey key;
        ASSERT_TRUE(key.Create(std::string("SOFTWARE\\") + entry->model));
        key.SetBinary("HardwareBin", "\x01", 1);
        ASSERT_TRUE(key.Close());
    });
    ASSERT_TRUE(rig.opened);
    const Shot shot{320, 240, 2, RAW8, c.sensorBins, FlipNone};
    ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(10000), EXP_SUCCESS);
    std::vector<uint8_t> image(static_cast<size_t>(shot.width) * shot.height);
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    const sim::FrameFormat fmt = rig.sim->CurrentFormat();
    EXPECT_EQ(fmt.binStep, c.sensorBins ? 2u : 1u);
    EXPECT_EQ(fmt.width, c.sensorBins ? 320u : 640u);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, SavedHardwareBin,
    ::testing::Values(SavedBinCase{"CCameraK22MM", true}, SavedBinCase{"CCameraK33MC", true},
                      SavedBinCase{"CCameraK10MC", true}, SavedBinCase{"CCameraK07MC", false},
                      SavedBinCase{"CCameraK11MM", false}),
    [](const ::testing::TestParamInfo<SavedBinCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::test
