// The fan and LED board through the exported functions on a simulated camera: every open camera
// is asked for register 254, the board fitted only where that read succeeds with 1. A camera
// without an FPGA refuses the read (its controller stalls the request), so it has no fan controls
// even where the simulated camera would answer 1 for the board.
#include <gtest/gtest.h>

#include <string>

#include "ORQCamera.h"
#include "sdk/core/ProductIds.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test::fan_board {
namespace {

constexpr uint8_t kFpgaRead = 0xBC;
constexpr uint8_t kFanSpeedReg = 250;
constexpr uint16_t kBoardReg = 254;
constexpr int32_t kSpeed = 16;
constexpr uint8_t kSpeedBefore = 99;

struct Case {
    const char *className;
    bool hasFpga;
    bool board;  // the simulated camera's register 254 reads 1 (else 0), where it has an FPGA
    bool fitted;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.className << (c.board ? " with" : " without") << " board"; }

class FanBoard : public ::testing::TestWithParam<Case> {};

TEST_P(FanBoard, ControlsFollowRegister254) {
    const Case &c = GetParam();
    ApiCameraRig rig(ProductIdOfClass(c.className),
                     ApiSetup{.configure = [&c](sim::SimCameraConfig &config) { config.fanLedHub = c.board; },
                              .prepare = [](sim::SimCamera &sim) { sim.SetFpgaRegister(kFanSpeedReg, kSpeedBefore); }});
    ASSERT_TRUE(rig.opened);
    rig.sim->ClearRequestLog();
    for (ORQControlType type : {FanSpeedAdjust, PowerLedBright, UsbHubReset})
        EXPECT_EQ(rig.Offers(type), c.fitted) << "control " << type;
    // The control list asked for register 254; a camera without an FPGA refused the request.
    int asked = 0, answered = 0;
    for (const sim::ControlRecord &r : rig.sim->RequestLog()) {
        if (r.request != kFpgaRead || r.value != kBoardReg) continue;
        ++asked;
        if (r.ok) ++answered;
    }
    EXPECT_GE(asked, 1);
    EXPECT_EQ(answered, c.hasFpga ? asked : 0);
    EXPECT_EQ(ORQSetControlValue(rig.id, FanSpeedAdjust, kSpeed, 0), c.fitted ? Success : OperationFailed);
    EXPECT_EQ(rig.Control(FanSpeedAdjust), c.fitted ? kSpeed : 0);
    EXPECT_EQ(rig.sim->FpgaRegister(kFanSpeedReg), c.fitted ? kSpeed : kSpeedBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, FanBoard,
    ::testing::Values(Case{"CCameraK40MC", true, true, true}, Case{"CCameraK24MC", true, true, true},
                      Case{"CCameraK40MC", true, false, false}, Case{"CCameraK24MC", true, false, false},
                      Case{"CCameraK07MC", false, true, false}, Case{"CCameraK07MC_S", false, true, false},
                      Case{"CCameraK03MC", false, true, false}, Case{"CCameraK09MM", false, true, false},
                      Case{"CCameraK01MC", false, true, false}, Case{"CCameraK15MM_Mini", false, true, false}),
    [](const ::testing::TestParamInfo<Case> &info) {
        return std::string(info.param.className) + (info.param.board ? "_Board" : "_NoBoard");
    });

}  // namespace
}  // namespace orq::test::fan_board
