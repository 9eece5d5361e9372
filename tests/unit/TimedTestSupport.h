// A timed camera of one class opened on a simulated camera, with what the tests of the timed
// family read back: the register writes the device saw, final register values and the camera's
// own steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "tests/unit/SimRig.h"
#include "support/TestTime.h"

namespace orq::timed::test {

using orq::test::Write;
using orq::test::Writes;

// The constructor of a class, through the family's factory rows.
inline std::unique_ptr<CCameraBase> MakeCamera(const std::string &className) {
    return orq::test::MakeFromRows(FactoryRows(), className);
}

// The family's steps on either base.
struct Steps : orq::test::OnEitherBase<TimedCamera> {
    explicit Steps(CCameraBase *c) : OnEitherBase(c) {}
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

class TimedRig : public orq::test::DriverRig {
public:
    explicit TimedRig(const std::string &className, bool usb3 = true, bool open = true)
        : DriverRig(className, {.install = &InstallSimGeometry, .rows = FactoryRows(), .usb3 = usb3, .open = open}),
          state(StateOf(cam.get())) {}

    Steps steps() { return Steps(cam.get()); }

    // Polls until pred holds, at most timeoutMs.
    template <class Pred>
    static bool WaitFor(Pred pred, uint32_t timeoutMs = 5000) {
        return orq::test::WaitUntil(pred, timeoutMs, 2);
    }

    uint32_t Ssh1() const { return Sensor3(0x3050); }

    TimedState *state = nullptr;
};

}  // namespace orq::timed::test
