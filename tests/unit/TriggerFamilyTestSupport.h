// The trigger-design cameras (ORQK22, ORQK33) on simulated cameras: a camera object of one class
// opened directly, with the registers the device ends up with (Rig), and a camera opened and
// initialised through the exported functions (ApiRig).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/trigger/K49Camera.h"
#include "sdk/models/trigger/TriggerCamera.h"
#include "sdk/models/trigger/TriggerSimGeometry.h"
#include "sim/SimBus.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/SimRig.h"
#include "tests/support/FakeUsb.h"
#include "support/TestTime.h"

namespace orq::trigger::test {

// Every class of the two families, in product-table order.
inline const char *const kClasses[] = {"CCameraK22MC",  "CCameraK22MC_C",   "CCameraK22MC_Pro", "CCameraK22MM",
                                       "CCameraK22MM_C", "CCameraK22MM_Mini", "CCameraK22MM_Pro", "CCameraK33MC",
                                       "CCameraK33MC_Pro", "CCameraK33MM",   "CCameraK33MM_DDR", "CCameraK33MM_Mini"};

// Polls until done answers true, at most ms.
inline bool WaitFor(const std::function<bool()> &done, uint32_t ms = 5000) { return orq::test::WaitUntil(done, ms, 2); }

// A camera object of one class on its own simulated camera, opened (and initialised) directly.
class Rig : public orq::test::DriverRig {
public:
    explicit Rig(const std::string &className, bool usb3 = true, bool init = true)
        : DriverRig(className, {.install = &InstallSimGeometry, .usb3 = usb3, .init = init, .ownFolders = true}),
          state(StateOf(cam.get())) {}  // null on the ORQK49 and ORQK52 classes

    // Runs f on the family's own operations, on either base.
    template <class F>
    auto Do(F f) {
        return orq::test::OnEitherBase<TriggerCamera>(cam.get()).Do(f);
    }

    uint32_t Ssh1() const { return Sensor3(0x3020); }
    uint32_t Vmax() const { return Fpga(16, 3); }

    TriggerState *state = nullptr;
};

// A simulated camera of one class, opened and initialised through the exported functions.
class ApiRig : public orq::test::ApiCameraRig {
public:
    explicit ApiRig(const std::string &className) : ApiCameraRig(className.c_str(), &InstallSimGeometry) {
        // What only an open camera knows (its FPGA's trigger modes).
        if (opened) ORQGetCameraPropertyByID(id, &info);
    }
};

// At 10 ms, one snap of 160 x 120 at (64, 32) at bins 1 and 2 in every output type, each compared
// with the pattern.
inline void ExpectSnapsAtBothBinsInEveryType(ApiRig &rig) {
    const bool colour = rig.info.IsColor != 0;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    for (int bin : {1, 2})
        for (int type : {RAW8, RAW16, RGB24, Y8}) {
            SCOPED_TRACE(testing::Message() << "bin " << bin << " type " << type);
            const orq::test::Shot shot{160, 120, bin, type, false, FlipNone};
            ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, bin, type), Success);
            ASSERT_EQ(ORQSetStartPos(rig.id, 64, 32), Success);
            ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
            ASSERT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
            std::vector<uint8_t> image(orq::test::ImageBytes(shot));
            ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
            EXPECT_TRUE(orq::test::IsPatternFrameBetween(*rig.sim, colour, rig.info.BayerPattern, shot, image, 1,
                                                         rig.sim->FrameCounter()));
        }
}

}  // namespace orq::trigger::test
