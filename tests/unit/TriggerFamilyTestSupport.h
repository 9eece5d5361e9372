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
class Rig {
public:
    explicit Rig(const std::string &className, bool usb3 = true, bool init = true) {
        InstallSimGeometry();
        pid = ProductIdOfClass(className);
        sim = bus.Attach(pid);
        sim->SetUsb3Host(usb3);
        cam.reset(api::mallocCameraForPid(pid));
        state = StateOf(cam.get());  // null on the ORQK49 and ORQK52 classes
        EXPECT_TRUE(cam->OpenInstance(kVendorID, std::span<const uint16_t>(&pid, 1), 1));
        cam->bUSB3Host = usb3;
        if (init) {
            EXPECT_TRUE(cam->InitCamera());
        }
        sim->ClearWriteTrace();
    }
    ~Rig() {
        if (cam) cam->CloseCamera();  // stops a capture and the cooler before the bus goes
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;


    // Runs f on the family's own operations, on either base.
    template <class F>
    auto Do(F f) {
        if (auto *plain = dynamic_cast<TriggerCamera<CCameraBase> *>(cam.get())) return f(*plain);
        return f(*dynamic_cast<TriggerCamera<CCameraCool> *>(cam.get()));
    }

    uint32_t SensorPair(uint16_t low) const {
        return (sim->SensorRegister(low) & 0xFFu) | (sim->SensorRegister(static_cast<uint16_t>(low + 1)) & 0xFFu) << 8;
    }
    uint32_t Ssh1() const { return SensorPair(0x3020) | (sim->SensorRegister(0x3022) & 0xFFu) << 16; }
    uint32_t Vmax() const { return Fpga(16, 3); }
    uint32_t Fpga(uint8_t first, int bytes) const {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t{sim->LatchedFpgaRegister(static_cast<uint8_t>(first + i))} << (8 * i);
        return v;
    }
    bool FpgaBit(uint8_t reg, int bit) const { return (sim->FpgaRegister(reg) >> bit) & 1u; }
    // Sensor writes (8-bit requests) since the trace was cleared, in order.
    std::vector<std::pair<uint16_t, uint16_t>> SensorWrites() const {
        std::vector<std::pair<uint16_t, uint16_t>> w;
        for (const auto &r : sim->WriteTrace())
            if (r.space == sim::RegisterSpace::Sensor8) w.emplace_back(r.reg, r.value);
        return w;
    }

    orq::test::TempUserFolders folders;  // saved settings of this rig's own
    sim::SimBus bus;
    uint16_t pid = 0;
    std::shared_ptr<sim::SimCamera> sim;
    std::unique_ptr<CCameraBase> cam;
    TriggerState *state = nullptr;
};

// A simulated camera of one class, opened and initialised through the exported functions.
class ApiRig {
public:
    explicit ApiRig(const std::string &className) {
        InstallSimGeometry();
        sim = bus_.Attach(ProductIdOfClass(className));
        sim->SetFrameStamp(true);  // the pattern checks identify frames by their stamp
        const int32_t n = ORQGetNumOfConnectedCameras();
        for (int32_t i = 0; i < n; ++i) {
            ORQCameraInfo info{};
            // The bus holds only this camera.
            if (ORQGetCameraProperty(&info, i) != Success) continue;
            id = info.CameraID;
            this->info = info;
        }
        opened = id >= 0 && ORQOpenCamera(id) == Success && ORQInitCamera(id) == Success;
        // What only an open camera knows (its FPGA's trigger modes).
        if (opened) ORQGetCameraPropertyByID(id, &info);
    }
    ~ApiRig() {
        if (id >= 0) ORQCloseCamera(id);
    }
    ApiRig(const ApiRig &) = delete;
    ApiRig &operator=(const ApiRig &) = delete;

    int32_t Control(ORQControlType type, int32_t *isAuto = nullptr) {
        int32_t v = 0, a = 0;
        ORQGetControlValue(id, type, &v, &a);
        if (isAuto) *isAuto = a;
        return v;
    }
    int32_t ExpStatus() {
        int32_t s = -1;
        ORQGetExpStatus(id, &s);
        return s;
    }
    int32_t Dropped() {
        int32_t d = -1;
        ORQGetDroppedFrames(id, &d);
        return d;
    }
    // Waits for a snap to end and answers its status.
    int32_t WaitSnap(uint32_t ms) {
        WaitFor([&] { return ExpStatus() != EXP_WORKING; }, ms);
        return ExpStatus();
    }

private:
    orq::test::TempUserFolders folders_;  // saved settings of this rig's own
    sim::SimBus bus_;

public:
    std::shared_ptr<sim::SimCamera> sim;
    ORQCameraInfo info{};
    int32_t id = -1;
    bool opened = false;
};

}  // namespace orq::trigger::test
