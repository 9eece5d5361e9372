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
#include "sim/SimFamilies.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"

namespace orq::cooled::test {

using orq::test::TempUserFolders;
using orq::test::WaitUntil;

class CooledDriverRig {
public:
    // install registers the family's simulated models; usb3: the host the camera sits on.
    CooledDriverRig(const std::string &className, void (*install)(), bool usb3) {
        install();
        pid = ProductIdOfClass(className);
        sim::SimCameraConfig config = sim::ConfigFor(pid);
        config.usb3Host = usb3;
        sim = bus.Attach(config);
        cam.reset(api::mallocCameraForPid(pid));
        EXPECT_TRUE(cam && cam->OpenInstance(kVendorID, std::span<const uint16_t>(&pid, 1), 1));
        if (cam) cam->bUSB3Host = usb3;
    }
    ~CooledDriverRig() {
        if (cam) cam->CloseCamera();
    }
    CooledDriverRig(const CooledDriverRig &) = delete;
    CooledDriverRig &operator=(const CooledDriverRig &) = delete;

    uint32_t Sensor(uint16_t reg) const { return sim->SensorRegister(reg) & 0xFFu; }
    // n consecutive 8-bit sensor registers from low, lowest byte first.
    uint32_t SensorBytes(uint16_t low, int n = 2) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= Sensor(static_cast<uint16_t>(low + i)) << (8 * i);
        return v;
    }
    uint32_t Fpga(uint8_t first, int bytes) const {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t{sim->LatchedFpgaRegister(static_cast<uint8_t>(first + i))} << (8 * i);
        return v;
    }
    bool FpgaBit(uint8_t reg, int bit) const { return (sim->FpgaRegister(reg) >> bit) & 1u; }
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

    TempUserFolders folders;
    sim::SimBus bus;
    uint16_t pid = 0;
    std::shared_ptr<sim::SimCamera> sim;
    std::unique_ptr<CCameraBase> cam;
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
