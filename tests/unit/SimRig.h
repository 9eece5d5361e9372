// What every family rig stands on: a simulated camera of one product on a bus of its own, what a
// test reads back of it (the register writes the device saw and the values its registers end up
// with), and a camera object of one driver class opened directly on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sdk/api/Factory.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CCameraCool.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "support/TestTime.h"
#include "tests/support/FakeUsb.h"

namespace orq::test {

using Write = std::pair<uint16_t, uint16_t>;  // register, value
using Writes = std::vector<Write>;

// The constructor of a class, through a family's factory rows.
inline std::unique_ptr<CCameraBase> MakeFromRows(std::span<const api::FactoryRow> rows, const std::string &className) {
    const uint16_t pid = ProductIdOfClass(className);
    for (const api::FactoryRow &row : rows)
        if (row.pid == pid) return std::unique_ptr<CCameraBase>(row.make());
    ADD_FAILURE() << "no factory row for " << className;
    return nullptr;
}

// A model's gain and offset range and its three presets, as its constructor sets them.
struct GainPresets {
    int gain, gainMin, gainMax;
    int offset, offsetMax;
    int lowGain, unityGain, highGain;
    int offsetLow, offsetUnity, offsetHigh;
    int autoGainMax;
};
inline void ExpectGainPresets(const CCameraBase &cam, const GainPresets &want) {
    EXPECT_EQ(cam.iGain, want.gain);
    EXPECT_EQ(cam.iGainMin, want.gainMin);
    EXPECT_EQ(cam.iGainMax, want.gainMax);
    EXPECT_EQ(cam.iOffset, want.offset);
    EXPECT_EQ(cam.iOffsetMax, want.offsetMax);
    EXPECT_EQ(cam.iLowGain, want.lowGain);
    EXPECT_EQ(cam.iUnityGain, want.unityGain);
    EXPECT_EQ(cam.iHighGain, want.highGain);
    EXPECT_EQ(cam.iOffsetLowGain, want.offsetLow);
    EXPECT_EQ(cam.iOffsetUnityGain, want.offsetUnity);
    EXPECT_EQ(cam.iOffsetHighGain, want.offsetHigh);
    EXPECT_EQ(cam.iAutoGainMax, want.autoGainMax);
}

// A simulated camera on a bus of its own (with user folders, and so saved settings, of its own
// when asked), and its registers as a test reads them back.
class SimRig {
public:
    explicit SimRig(bool ownFolders = false) {
        if (ownFolders) userFolders.emplace();
    }
    SimRig(const SimRig &) = delete;
    SimRig &operator=(const SimRig &) = delete;

    // The writes of one register space since the trace was cleared, in order.
    Writes WritesIn(sim::RegisterSpace space) const {
        Writes w;
        for (const auto &r : sim->WriteTrace())
            if (r.space == space) w.emplace_back(r.reg, r.value);
        return w;
    }
    // Sensor writes (8-bit requests) and FPGA writes, in order.
    Writes SensorWrites() const { return WritesIn(sim::RegisterSpace::Sensor8); }
    Writes FpgaWrites() const { return WritesIn(sim::RegisterSpace::Fpga); }
    // Whether a sensor register was written since the trace was cleared.
    bool SensorWritten(uint16_t reg) const {
        for (const auto &w : SensorWrites())
            if (w.first == reg) return true;
        return false;
    }
    // `bytes` 8-bit sensor registers from low, lowest byte first.
    uint32_t Sensor(uint16_t low, int bytes = 1) const {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= (sim->SensorRegister(static_cast<uint16_t>(low + i)) & 0xFFu) << (8 * i);
        return v;
    }
    uint32_t SensorPair(uint16_t low) const { return Sensor(low, 2); }
    uint32_t Sensor3(uint16_t low) const { return Sensor(low, 3); }
    // `bytes` latched FPGA registers from `first`, lowest byte first.
    uint32_t Fpga(uint8_t first, int bytes) const {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint32_t{sim->LatchedFpgaRegister(static_cast<uint8_t>(first + i))} << (8 * i);
        return v;
    }
    bool FpgaBit(uint8_t reg, int bit) const { return (sim->FpgaRegister(reg) >> bit) & 1u; }
    // Bits 7 and 6 of FPGA register 0 (the long-exposure mode) after each write since the trace
    // was cleared that changed them, starting from `from`: the order they were set or cleared in.
    std::vector<uint16_t> LongExpBitSteps(uint16_t from) const {
        std::vector<uint16_t> steps;
        for (const Write &w : FpgaWrites()) {
            const uint16_t bits = w.second & 0xC0;
            if (w.first != 0 || bits == (steps.empty() ? from : steps.back())) continue;
            steps.push_back(bits);
        }
        return steps;
    }
    void ClearTrace() { sim->ClearWriteTrace(); }

    std::optional<TempUserFolders> userFolders;  // first in, last out: outlives the camera's last save
    sim::SimBus bus;
    uint16_t pid = 0;
    std::shared_ptr<sim::SimCamera> sim;
};

// How a driver rig sets its camera up.
struct DriverSetup {
    void (*install)() = nullptr;            // registers the family's simulator lookup first
    std::span<const api::FactoryRow> rows{};  // the family's factory rows (empty: the product table's)
    bool usb3 = true;                       // the host the camera sits on
    bool open = true;                       // OpenInstance it
    bool init = false;                      // and InitCamera it
    bool readCapability = false;            // and read the hardware variant flags, as OpenCamera does
    int capability = -1;                    // FPGA register 28 (-1: the model's own)
    bool ownFolders = false;
    bool clearTrace = true;  // the write trace starts empty (false: it keeps what opening wrote)
};

// A camera object of one driver class, opened directly on its own simulated camera.
class DriverRig : public SimRig {
public:
    DriverRig(const std::string &className, const DriverSetup &setup) : SimRig(setup.ownFolders) {
        if (setup.install) setup.install();
        pid = ProductIdOfClass(className);
        sim::SimCameraConfig config = sim::ConfigFor(pid);
        if (setup.capability >= 0) config.capability = static_cast<uint8_t>(setup.capability);
        config.usb3Host = setup.usb3;
        sim = bus.Attach(config);
        cam = setup.rows.empty() ? std::unique_ptr<CCameraBase>(api::mallocCameraForPid(pid))
                                 : MakeFromRows(setup.rows, className);
        EXPECT_TRUE(cam) << "no camera object for " << className;
        if (setup.open && cam) {
            opened = cam->OpenInstance(kVendorID, std::span<const uint16_t>(&pid, 1), 1);
            EXPECT_TRUE(opened);
            cam->bUSB3Host = setup.usb3;
            if (setup.readCapability) cam->ReadFPGACapability();
            if (setup.init) {
                EXPECT_TRUE(cam->InitCamera());
            }
        }
        if (setup.clearTrace) sim->ClearWriteTrace();
    }
    ~DriverRig() {
        if (cam) cam->CloseCamera();  // stops a capture and the cooler before the bus goes
    }

    std::unique_ptr<CCameraBase> cam;
    bool opened = false;  // OpenInstance answered true
};

// A design's own steps on a camera object of either base.
template <template <class> class Design>
struct OnEitherBase {
    explicit OnEitherBase(CCameraBase *c)
        : plain(dynamic_cast<Design<CCameraBase> *>(c)), cooled(dynamic_cast<Design<CCameraCool> *>(c)) {}
    template <class F>
    auto Do(F f) {
        return plain ? f(*plain) : f(*cooled);
    }

    Design<CCameraBase> *plain = nullptr;
    Design<CCameraCool> *cooled = nullptr;
};

}  // namespace orq::test
