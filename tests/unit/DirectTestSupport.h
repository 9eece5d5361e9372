// A direct-capture camera object of one class on its own simulated camera, for the family tests
// that look at the registers each operation leaves.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "sim/SimBus.h"
#include "tests/unit/SimRig.h"
#include "sim/SimFamilies.h"
#include "tests/support/FakeUsb.h"

namespace orq::direct::test {

// A camera of one class opened on its own simulated camera (a USB 3 device whatever host the
// driver is told it sits on) and, unless asked otherwise, initialised at its full frame.
class DirectRig : public orq::test::DriverRig {
public:
    explicit DirectRig(const std::string &className, bool init = true, bool usb3 = true)
        : DriverRig(className, {.install = &InstallSimGeometry, .ownFolders = true, .clearTrace = false}) {
        if (!cam) return;
        cam->bUSB3Host = usb3;
        if (init && opened) {
            inited = cam->InitCamera() && cam->SetResolution(cam->iMaxWidth, cam->iMaxHeight, 1, kImg8Bit);
        }
        sim->ClearWriteTrace();
    }

    uint16_t Sensor16(uint16_t reg) const { return sim->SensorRegister(reg); }
    // The registers as the camera holds them, for the personality's own decoding.
    sim::RegisterFile Registers() const {
        sim::RegisterFile r;
        for (int i = 0; i < 256; ++i) r.fpga[static_cast<size_t>(i)] = sim->LatchedFpgaRegister(static_cast<uint8_t>(i));
        for (uint32_t reg = 0; reg < 0x10000; ++reg) r.sensor[reg] = sim->SensorRegister(static_cast<uint16_t>(reg));
        return r;
    }
    double SimFramePeriodUs() const { return sim::PersonalityFor(pid)->FramePeriodUs(Registers()); }

    bool inited = false;
};

}  // namespace orq::direct::test
