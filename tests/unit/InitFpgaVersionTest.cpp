// InitCamera of every FX3 design reads the FPGA's version quietly: the version is stored, and the
// "Get fpga ver" line (kept for the capture threads' recovery reads) is not logged.
#include <gtest/gtest.h>

#include <string>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/models/colour12/Colour12SimGeometry.h"
#include "sdk/models/cooled/CooledSimGeometry.h"
#include "sdk/models/cooled/K48SimGeometry.h"
#include "sdk/models/cooled/ShutterSimGeometry.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "sdk/models/reload/ReloadSimGeometry.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sdk/models/trigger/TriggerSimGeometry.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test {
namespace {

// Pairs a camera class with the function that installs its simulated geometry; the rig takes both,
// so one test body serves every row.
struct InitCase {
    const char *className;
    void (*install)();
};

// GoogleTest prints the parameter through this in failure messages; without it the struct would
// appear as raw bytes.
std::ostream &operator<<(std::ostream &os, const InitCase &c) { return os << c.className; }

class InitFpgaVersion : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitFpgaVersion, IsReadWithoutItsLogLine) {
    const InitCase &c = GetParam();
    // Capture has to start before the rig opens the camera, or lines logged during opening would
    // be missed.
    LogCapture log;
    ApiCameraRig rig(c.className, c.install);
    // Stops here on a failed open, where missing log lines would prove nothing.
    ASSERT_TRUE(rig.opened);
    EXPECT_FALSE(log.Contains("Get fpga ver"));
    // This text has a lower-case "get", so it is a separate match from the one above.
    EXPECT_FALSE(log.Contains("Failed to get fpga ver"));
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    // Silence alone would also pass if the version were never read, so a positive value is
    // required too.
    EXPECT_GT(cam->FPGAVersion(), 0);
}

// Some classes share an installer, as the three trigger rows do, so tests are named by class,
// which keeps names unique: Designs/InitFpgaVersion.IsReadWithoutItsLogLine/CCameraK40MC.
INSTANTIATE_TEST_SUITE_P(
    Designs, InitFpgaVersion,
    ::testing::Values(InitCase{"CCameraK40MC", &timed::InstallSimGeometry},
                      InitCase{"CCameraK24MC", &colour12::InstallSimGeometry},
                      InitCase{"CCameraK05MC", &cooled::InstallSimGeometry},
                      InitCase{"CCameraK12MM", &cooled::InstallK12SimGeometry},
                      InitCase{"CCameraK13MM", &cooled::InstallK13SimGeometry},
                      InitCase{"CCameraK48MM", &cooled::InstallK48SimGeometry},
                      InitCase{"CCameraK22MM", &trigger::InstallSimGeometry},
                      InitCase{"CCameraK49MM", &trigger::InstallSimGeometry},
                      InitCase{"CCameraK52MM", &trigger::InstallSimGeometry},
                      InitCase{"CCameraK19MC", &reload::InstallSimGeometry},
                      InitCase{"CCameraK17MC", &direct::InstallSimGeometry},
                      InitCase{"CCameraK02MM", &direct::InstallSimGeometry}),
    [](const ::testing::TestParamInfo<InitCase> &i) { return std::string(i.param.className); });

}  // namespace
}  // namespace orq::test
