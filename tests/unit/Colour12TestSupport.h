// A colour 12-bit camera of one class opened on a simulated camera, with what the tests of the
// family read back: the register writes the device saw, final register values and the camera's
// own steps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sdk/models/colour12/Colour12Camera.h"
#include "sdk/models/colour12/Colour12SimGeometry.h"
#include "sim/SimBus.h"

namespace orq::colour12::test {

using Write = std::pair<uint16_t, uint16_t>;  // register, value
using Writes = std::vector<Write>;

// The constructor of a class, through the family's factory rows.
inline std::unique_ptr<CCameraBase> MakeCamera(const std::string &className) {
    const uint16_t pid = ProductIdOfClass(className);
    for (const api::FactoryRow &row : FactoryRows())
        if (row.pid == pid) return std::unique_ptr<CCameraBase>(row.make());
    ADD_FAILURE() << "no factory row for " << className;
    return nullptr;
}

class Colour12Rig {
public:
    explicit Colour12Rig(const std::string &className, bool usb3 = true, bool open = true) {
        InstallSimGeometry();
        pid = ProductIdOfClass(className);
        sim = bus.Attach(pid);
        sim->SetUsb3Host(usb3);
        cam = MakeCamera(className);
        state = StateOf(cam.get());
        plain = dynamic_cast<Colour12Camera<CCameraBase> *>(cam.get());
        cooled = dynamic_cast<Colour12Camera<CCameraCool> *>(cam.get());
        if (open) {
            EXPECT_TRUE(cam->OpenInstance(kVendorID, std::span<const uint16_t>(&pid, 1), 1));
            cam->bUSB3Host = usb3;
        }
        sim->ClearWriteTrace();
    }
    ~Colour12Rig() {
        if (cam) cam->CloseCamera();  // stops a capture and the cooler before the bus goes
    }
    Colour12Rig(const Colour12Rig &) = delete;
    Colour12Rig &operator=(const Colour12Rig &) = delete;

    // A family step on either base.
    template <class F>
    auto Do(F f) {
        return plain ? f(*plain) : f(*cooled);
    }

    // Sensor writes (8-bit requests), in order.
    Writes SensorWrites() const {
        Writes w;
        for (const auto &r : sim->WriteTrace())
            if (r.space == sim::RegisterSpace::Sensor8) w.emplace_back(r.reg, r.value);
        return w;
    }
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
    bool SensorWritten(uint16_t reg) const {
        for (const auto &w : SensorWrites())
            if (w.first == reg) return true;
        return false;
    }
    uint32_t Sensor(uint16_t reg) const { return sim->SensorRegister(reg) & 0xFFu; }
    uint32_t SensorPair(uint16_t low) const { return Sensor(low) | Sensor(static_cast<uint16_t>(low + 1)) << 8; }
    uint32_t Sensor3(uint16_t low) const { return SensorPair(low) | Sensor(static_cast<uint16_t>(low + 2)) << 16; }
    uint32_t Fpga(uint8_t first, int bytes) const {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t{sim->LatchedFpgaRegister(static_cast<uint8_t>(first + i))} << (8 * i);
        return v;
    }
    bool FpgaBit(uint8_t reg, int bit) const { return (sim->FpgaRegister(reg) >> bit) & 1u; }
    void ClearTrace() { sim->ClearWriteTrace(); }

    sim::SimBus bus;
    uint16_t pid = 0;
    std::shared_ptr<sim::SimCamera> sim;
    std::unique_ptr<CCameraBase> cam;
    Colour12State *state = nullptr;
    Colour12Camera<CCameraBase> *plain = nullptr;
    Colour12Camera<CCameraCool> *cooled = nullptr;
};

}  // namespace orq::colour12::test
