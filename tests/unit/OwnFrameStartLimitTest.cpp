// The start position of the own-framing classes through the exported functions on simulated
// cameras: however far past the sensor a start is asked for, also near the largest integer, the
// region is pulled back inside the sensor, and video keeps coming from there.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "support/TestTime.h"
#include "tests/unit/OwnFrameTestSupport.h"

namespace orq::ownframe::test::start_limit {
namespace {

constexpr const char *kClasses[] = {"CCameraK01MC", "CCameraK03MC", "CCameraK07MC_S", "CCameraK09MM",
                                    "CCameraK15MM_Mini"};

class OwnFrameStartLimit : public ::testing::TestWithParam<const char *> {
protected:
    std::pair<int32_t, int32_t> Start() {
        int32_t x = -1, y = -1;
        EXPECT_EQ(ORQGetStartPos(rig.id, &x, &y), Success);
        return {x, y};
    }

    OwnFrameRig rig{GetParam()};
};

TEST_P(OwnFrameStartLimit, AStartFarPastTheSensorIsPulledBackInside) {
    ASSERT_TRUE(rig.opened);
    constexpr int32_t kW = 320, kH = 240;
    std::vector<uint8_t> img;
    ASSERT_TRUE(rig.StartVideo(kW, kH, 2000, img));
    // The far corner the region can start at, as a start just past the sensor gives it. The
    // capture moves the start at a frame boundary: the frame read after the move is of the start
    // moved to.
    const auto frameAfterMove = [&] {
        return ORQGetVideoData(rig.id, img.data(), static_cast<int32_t>(img.size()),
                               static_cast<int32_t>(orq::test::Deadline(3000)));
    };
    ASSERT_EQ(ORQSetStartPos(rig.id, rig.info.MaxWidth, rig.info.MaxHeight), Success);
    ASSERT_EQ(frameAfterMove(), Success);
    const auto corner = Start();
    EXPECT_LE(int64_t{corner.first} + kW, rig.info.MaxWidth);
    EXPECT_LE(int64_t{corner.second} + kH, rig.info.MaxHeight);
    for (const auto &[x, y] : {std::pair{INT32_MAX, INT32_MAX}, std::pair{INT32_MAX - 100, 8}, std::pair{8, INT32_MAX}}) {
        SCOPED_TRACE(::testing::Message() << "start (" << x << ", " << y << ")");
        ASSERT_EQ(ORQSetStartPos(rig.id, 0, 0), Success);
        ASSERT_EQ(ORQSetStartPos(rig.id, x, y), Success);
        EXPECT_EQ(frameAfterMove(), Success) << "no video at the start";
        const auto start = Start();
        EXPECT_EQ(start.first, x == 8 ? 8 : corner.first);
        EXPECT_EQ(start.second, y == 8 ? 8 : corner.second);
    }
    EXPECT_EQ(ORQStopVideoCapture(rig.id), Success);
}

INSTANTIATE_TEST_SUITE_P(Classes, OwnFrameStartLimit, ::testing::ValuesIn(kClasses),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
}  // namespace orq::ownframe::test::start_limit
