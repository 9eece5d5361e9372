// A colour 12-bit camera of one class opened on a simulated camera, with what the tests of the
// family read back: the register writes the device saw, final register values and the camera's
// own steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sdk/models/colour12/Colour12Camera.h"
#include "sdk/models/colour12/Colour12SimGeometry.h"
#include "tests/unit/SimRig.h"

namespace orq::colour12::test {

using orq::test::Write;
using orq::test::Writes;

// The constructor of a class, through the family's factory rows.
inline std::unique_ptr<CCameraBase> MakeCamera(const std::string &className) {
    return orq::test::MakeFromRows(FactoryRows(), className);
}

// The family's steps (Do) on either base.
class Colour12Rig : public orq::test::DriverRig, public orq::test::OnEitherBase<Colour12Camera> {
public:
    explicit Colour12Rig(const std::string &className, bool usb3 = true, bool open = true)
        : DriverRig(className, {.install = &InstallSimGeometry, .rows = FactoryRows(), .usb3 = usb3, .open = open}),
          OnEitherBase(cam.get()), state(StateOf(cam.get())) {}

    // The values written to one sensor pair, in order (low byte and high byte writes joined).
    std::vector<uint32_t> PairWrites(uint16_t low) const {
        std::vector<uint32_t> v;
        uint32_t lo = 0;
        bool haveLow = false;
        for (const Write &w : SensorWrites()) {
            if (w.first == low) {
                lo = w.second & 0xFF;
                haveLow = true;
            } else if (w.first == low + 1 && haveLow) {
                v.push_back(lo | (uint32_t{w.second} & 0xFF) << 8);
                haveLow = false;
            }
        }
        return v;
    }

    Colour12State *state = nullptr;
};

}  // namespace orq::colour12::test
