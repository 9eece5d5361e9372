// What the exposure-sync families do differently in InitCamera and SetResolution: which of them
// take the product ID as their log id, how FPGA register 0 bit 0 is cleared, and which lines the
// region steps log.
#include <gtest/gtest.h>

#include <string>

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
};

TEST(SyncFamilyLines, InitAndRegionStepsPerFamily) {
    const FamilyLinesCase cases[] = {
        {"CCameraK27MM_Pro", false, true, true, false}, {"CCameraK32MM_Pro", false, true, true, false},
        {"CCameraK38MC", false, true, false, false},     {"CCameraK38MM_Pro", false, true, false, false},
        {"CCameraK50MC_Pro", false, true, false, false}, {"CCameraK51MC_Pro", true, false, true, true},
        {"CCameraK51MM_Duo", true, false, true, true},   {"CCameraK53MM_Pro", true, true, true, false},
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
    }
}

}  // namespace
}  // namespace orq::sync::test
