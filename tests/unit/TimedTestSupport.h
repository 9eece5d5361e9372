// A timed camera of one class opened on a simulated camera, with what the tests of the timed
// family read back: the register writes the device saw, final register values and the camera's
// own steps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"

namespace orq::timed::test {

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

// The family's steps on either base.
struct Steps {
    CCameraBase *cam = nullptr;
    TimedCamera<CCameraBase> *plain = nullptr;
    TimedCamera<CCameraCool> *cooled = nullptr;

    explicit Steps(CCameraBase *c)
        : cam(c), plain(dynamic_cast<TimedCamera<CCameraBase> *>(c)), cooled(dynamic_cast<TimedCamera<CCameraCool> *>(c)) {}
    template <class F>
    auto Do(F f) {
        return plain ? f(*plain) : f(*cooled);
    }
    bool InitSensorMode(bool hw, int bin, bool hs, int type) {
        return Do([&](auto &c) { return c.InitSensorMode(hw, bin, hs, type); });
    }
    void SetOutputDepth(bool on) {
        Do([&](auto &c) { c.SetOutputDepth(on); });
    }
    void CalcMaxFPS() {
        Do([&](auto &c) { c.CalcMaxFPS(); });
    }
    void CalcFrameTime() {
        Do([&](auto &c) { c.CalcFrameTime(); });
    }
};

class TimedRig {
public:
    explicit TimedRig(const std::string &className, bool usb3 = true, bool open = true) : className_(className) {
        InstallSimGeometry();
        pid = ProductIdOfClass(className);
        sim = bus.Attach(pid);
        sim->SetUsb3Host(usb3);
        cam = MakeCamera(className);
        state = StateOf(cam.get());
        if (open) {
            EXPECT_TRUE(cam->OpenInstance(kVendorID, std::span<const uint16_t>(&pid, 1), 1));
            cam->bUSB3Host = usb3;
        }
        sim->ClearWriteTrace();
    }

    ~TimedRig() {
        if (cam) cam->CloseCamera();  // stops a capture and the cooler before the bus goes
    }
    TimedRig(const TimedRig &) = delete;
    TimedRig &operator=(const TimedRig &) = delete;

    Steps steps() { return Steps(cam.get()); }

    // Polls until pred holds, at most timeoutMs.
    template <class Pred>
    static bool WaitFor(Pred pred, uint32_t timeoutMs = 5000) {
        return orq::test::WaitUntil(pred, timeoutMs, 2);
    }

    // Sensor writes (8-bit requests), in order.
    Writes SensorWrites() const {
        Writes w;
        for (const auto &r : sim->WriteTrace())
            if (r.space == sim::RegisterSpace::Sensor8) w.emplace_back(r.reg, r.value);
        return w;
    }
    // FPGA register writes, in order.
    Writes FpgaWrites() const {
        Writes w;
        for (const auto &r : sim->WriteTrace())
            if (r.space == sim::RegisterSpace::Fpga) w.emplace_back(r.reg, r.value);
        return w;
    }
    // Whether a sensor register was written since the trace was cleared.
    bool SensorWritten(uint16_t reg) const {
        for (const auto &w : SensorWrites())
            if (w.first == reg) return true;
        return false;
    }
    uint32_t SensorPair(uint16_t low) const {
        return (sim->SensorRegister(low) & 0xFFu) | (sim->SensorRegister(static_cast<uint16_t>(low + 1)) & 0xFFu) << 8;
    }
    uint32_t Ssh1() const {
        return SensorPair(0x3050) | (sim->SensorRegister(0x3052) & 0xFFu) << 16;
    }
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
    TimedState *state = nullptr;

private:
    std::string className_;
};

}  // namespace orq::timed::test
