// A cooled-series driver object of one class opened directly on a simulated camera of its own,
// for the tests of register values and capture threads; and the long-exposure cases those tests
// share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/CCameraBase.h"
#include "sim/SimBus.h"
#include "tests/unit/SimRig.h"
#include "sim/SimFamilies.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"

namespace orq::cooled::test {

using orq::test::TempUserFolders;
using orq::test::WaitUntil;

class CooledDriverRig : public orq::test::DriverRig {
public:
    // install registers the family's simulated models; usb3: the host the camera sits on.
    CooledDriverRig(const std::string &className, void (*install)(), bool usb3)
        : DriverRig(className, {.install = install, .usb3 = usb3, .ownFolders = true, .clearTrace = false}) {}

    // Whether any write the camera saw on this FPGA register set one of the bits in mask.
    bool FpgaWriteSet(uint8_t reg, uint8_t mask) const {
        for (const auto &w : sim->WriteTrace())
            if (w.space == sim::RegisterSpace::Fpga && w.reg == reg && (w.value & mask)) return true;
        return false;
    }

    // A snap of 320 x 240 pixels at bin 1 with this exposure, the write trace cleared just before
    // it starts; answers the exposure status once the snap has ended.
    int32_t Snap(uint64_t exposureUs) {
        if (!cam->SetResolution(320, 240, 1, 0) || !cam->SetExp(exposureUs, false)) return -1;
        sim->ClearWriteTrace();
        if (!cam->StartCapture(true)) return -1;
        WaitUntil([&] { return cam->iExpStatus != EXP_WORKING; }, 10000, 5);
        return cam->iExpStatus;
    }
};

// One long-exposure snap: the class, its host, the exposure and whether the late-phase bit
// (FPGA register 11 bit 4) is set during the wait.
struct LongCase {
    const char *className;
    bool usb3;
    uint32_t exposureMs;
    bool lateBit;
};
inline void PrintTo(const LongCase &c, std::ostream *os) {
    *os << c.className << (c.usb3 ? " usb3 " : " usb2 ") << c.exposureMs << " ms";
}

}  // namespace orq::cooled::test
