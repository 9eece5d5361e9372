// What the exposure-sync families do differently in InitCamera and SetResolution: which of them
// take the product ID as their log id, how FPGA register 0 bit 0 is cleared, and which lines the
// region steps log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/SyncTestSupport.h"

namespace orq::sync::test {
namespace {

struct FamilyLinesCase {
    const char *cls;
    bool logId;           // InitCamera sets the product ID as the log id
    bool ctrlReadFirst;   // register 0 bit 0 is cleared by a read-modify-write
    bool windowLine;      // Cam_SetResolution logs "SetResolution!"
    bool typeLine;        // SetResolution logs "wpf SetResolution IType, %d"
    bool startLine;       // SetStartPos logs its start
    bool ssh1Line;        // SetExp logs "SSH1:0X%x \n" with the shutter start it sends
    // Sensor registers Cam_SetResolution writes before the FPGA's frame size (the rest follow it).
    std::vector<uint16_t> windowBeforeSize;
};

// The sensor registers written before the first write of the FPGA's frame size (registers 64-67),
// and whether that write came at all.
std::vector<uint16_t> SensorWritesBeforeFrameSize(const sim::SimCamera &camera, bool *sizeWritten) {
    std::vector<uint16_t> before;
    *sizeWritten = false;
    for (const auto &w : camera.WriteTrace()) {
        if (w.space == sim::RegisterSpace::Fpga && w.reg >= 64 && w.reg <= 67) {
            *sizeWritten = true;
            break;
        }
        if (w.space != sim::RegisterSpace::Fpga) before.push_back(w.reg);
    }
    return before;
}

TEST(SyncFamilyLines, InitAndRegionStepsPerFamily) {
    const FamilyLinesCase cases[] = {
        {"CCameraK27MM_Pro", false, true, true, false, true, false, {}},
        {"CCameraK32MM_Pro", false, true, true, false, true, false, {}},
        {"CCameraK38MC", false, true, false, false, false, true, {0x187, 0x18C, 0x18D}},
        {"CCameraK38MM_Pro", false, true, false, false, false, true, {0x187, 0x18C, 0x18D}},
        {"CCameraK50MC_Pro", false, true, false, false, false, true, {0x003}},
        {"CCameraK51MC_Pro", true, false, true, true, true, false, {0x07}},
        {"CCameraK51MM_Duo", true, false, true, true, true, false, {0x07}},
        {"CCameraK53MM_Pro", true, true, true, false, true, false, {0x005}},
    };
    for (const FamilyLinesCase &c : cases) {
        SCOPED_TRACE(c.cls);
        SyncRig rig(c.cls);
        // A bit of register 0 the drivers never change, unknown to the request layer's copy: a
        // read-modify-write keeps it, a write of the copy clears it.
        rig.sim->SetFpgaRegister(0, 0x02);
        orq::test::LogCapture log;
        ASSERT_TRUE(rig.cam->InitCamera());
        EXPECT_EQ(rig.cam->LogID(), c.logId ? static_cast<int32_t>(rig.pid) : -1);
        EXPECT_EQ(rig.FpgaBit(0, 1), c.ctrlReadFirst);
        // The FPGA version is read quietly.
        EXPECT_FALSE(log.Contains("Get fpga ver"));
        EXPECT_GT(rig.cam->FPGAVersion(), 0);

        orq::test::LogCapture region;
        ASSERT_TRUE(rig.cam->SetResolution(640, 480, 1, 0));
        EXPECT_EQ(region.Contains("::Cam_SetResolution]: SetResolution!"), c.windowLine);
        EXPECT_EQ(region.Contains("::SetResolution]: wpf SetResolution IType, 0"), c.typeLine);
        EXPECT_EQ(region.Contains("::SetStartPos]: SetStartPos X"), c.startLine);
        EXPECT_EQ(region.Contains("::SetExp]: SSH1:0X"), c.ssh1Line);

        // The window registers around the frame size, as a snap would program them.
        rig.sim->ClearWriteTrace();
        ASSERT_TRUE(rig.steps().Do([](auto &c) { return c.Cam_SetResolution(); }));
        bool sizeWritten = false;
        EXPECT_EQ(SensorWritesBeforeFrameSize(*rig.sim, &sizeWritten), c.windowBeforeSize);
        EXPECT_TRUE(sizeWritten);
    }
}

}  // namespace
}  // namespace orq::sync::test
