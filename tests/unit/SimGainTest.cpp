// The simulated sensors' gain: decoded from the registers a driver writes, so the scene follows it.
#include <gtest/gtest.h>

#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimFamilies.h"
#include "tests/unit/SimTestSupport.h"

namespace orq::sim::test {
namespace {

struct GainCase {
    const char *name;
    uint16_t pid;
    uint16_t codeReg;
    uint16_t code;
    int switchOn;  // -1: the family has no switch
    double wantDb;
};
void PrintTo(const GainCase &c, std::ostream *os) { *os << c.name; }

class SimGainDecode : public ::testing::TestWithParam<GainCase> {};

TEST_P(SimGainDecode, FollowsCodeAndConversionSwitch) {
    const GainCase &c = GetParam();
    RegisterFile regs;
    regs.sensor[c.codeReg] = c.code & 0xFF;
    regs.sensor[c.codeReg + 1] = c.code >> 8;
    if (c.switchOn >= 0) regs.sensor[0x3030] = static_cast<uint16_t>(c.switchOn);
    timed::InstallSimGeometry();
    EXPECT_DOUBLE_EQ(PersonalityFor(c.pid)->GainDb(regs), c.wantDb) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimGainDecode,
    ::testing::Values(GainCase{"K39BelowSwitch", 0xF270, 0x306C, 83, 0, 24.9},     // gain 251
                      GainCase{"K39Switched", 0xF271, 0x306C, 34, 1, 25.2},        // gain 252
                      GainCase{"K42Switched", 0xF2A0, 0x3070, 30, 1, 17.0},        // gain 170
                      GainCase{"K43Switched", 0xF2B3, 0x306C, 174, 1, 60.0},       // gain 600
                      GainCase{"K44BelowSwitch", 0xF2C2, 0x3070, 60, 0, 18.0},
                      GainCase{"K45NoSwitch", 0xF2D3, 0x3090, 200, -1, 60.0},
                      GainCase{"OtherDesign", 0xF1C0, 0x3070, 60, 1, 0.0}),
    [](const auto &info) { return std::string(info.param.name); });

// The scene of a camera brightens with the gain its registers hold.
TEST(SimGainScene, BrighterWithMoreGain) {
    SimCameraConfig config;
    config.productId = 0xF2B3;
    config.sensor = {128, 96, false, 0};
    DesignRows rows;  // the FX3 design with the gain code pair of the ORQK43 sensor
    rows.gain.law = GainLaw::Steps;
    rows.gain.code = {RegisterSpace::Sensor8, 0x306C, 2};
    rows.gain.stepTenths = 3;
    config.personality = std::make_shared<TablePersonality>(rows);
    SceneParams scene;
    // The rig's frames are short: a bright sky over a low black level, so that the gain shows.
    scene.skyPerSecond = 40000, scene.bias = 256;
    config.pixels = MakeSceneGenerator(scene);
    Rig rig(config);
    rig.Program(128, 96, false);
    rig.Stream(true);
    auto meanAtCode = [&](uint8_t code) {
        rig.Out(0xB6, 0x3030, 0);
        rig.Out(0xB6, 0x306C, code);
        std::vector<uint8_t> frame(128 * 96);
        // Frames made before the change may still be waiting (one more in the frame memory):
        // measure the first made after it, by its counter.
        const uint32_t before = rig.cam->FrameCounter();
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(rig.Read(frame.data(), static_cast<int32_t>(frame.size())).ok);
            if (Word(frame, 1) > before) break;
        }
        EXPECT_GT(Word(frame, 1), before) << "no frame made after the change";
        return std::accumulate(frame.begin() + 8, frame.end() - 8, 0.0) / static_cast<double>(frame.size() - 16);
    };
    const double low = meanAtCode(0);
    const double high = meanAtCode(59);  // 17.7 dB
    EXPECT_GT(high, 2.0 * low);
}

TEST(SimColourGains, FollowTheFpgaRegistersWithPowerUpAsUnity) {
    timed::InstallSimGeometry();
    const auto GainsOf = [](const RegisterFile &regs, uint16_t pid, double *g) { PersonalityFor(pid)->ColourGains(regs, g); };
    RegisterFile regs;
    double g[3];
    GainsOf(regs, 0xF280, g);
    EXPECT_EQ(g[0], 1.0);
    EXPECT_EQ(g[2], 1.0);
    regs.fpga[12] = 64;   // red 0.5
    regs.fpga[13] = 128;
    regs.fpga[14] = 128;
    regs.fpga[15] = 192;  // blue 1.5
    GainsOf(regs, 0xF280, g);
    EXPECT_DOUBLE_EQ(g[0], 0.5);
    EXPECT_DOUBLE_EQ(g[1], 1.0);
    EXPECT_DOUBLE_EQ(g[2], 1.5);
    GainsOf(regs, 0xF1C0, g);  // a design without them
    EXPECT_EQ(g[0], 1.0);
}

}  // namespace
}  // namespace orq::sim::test
