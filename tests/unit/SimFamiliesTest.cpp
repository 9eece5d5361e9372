// Families tell the simulator their models and designs; several families live side by side.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/core/ProductIds.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimFamilies.h"
#include "tests/unit/SimTestSupport.h"
#include "tests/unit/TimedTestSupport.h"

namespace orq::sim::test {
namespace {

// A family of one product, registered for the life of the object.
class ScopedFamily {
public:
    ScopedFamily(std::string name, uint16_t pid, SensorGeometry sensor,
                 std::shared_ptr<const Personality> personality = nullptr)
        : name_(std::move(name)) {
        ModelTraits traits;
        traits.sensor = sensor;
        RegisterSimFamily(name_, [pid, traits, personality](uint16_t p) -> std::optional<SimModel> {
            if (p != pid) return std::nullopt;
            return SimModel{traits, personality};
        });
    }
    ~ScopedFamily() { UnregisterSimFamily(name_); }

private:
    std::string name_;
};

TEST(SimFamilies, FamiliesAddUpAndALaterOneChangesNone) {
    timed::InstallSimGeometry();
    const uint16_t timedPid = ProductIdOfClass("CCameraK43MM_Pro");
    const uint16_t pidA = UnclaimedProductId(0), pidB = UnclaimedProductId(1);
    ASSERT_NE(pidB, 0);
    ScopedFamily a("test-a", pidA, {1280, 960, true, 1});
    SimBus bus(false);
    auto k43 = bus.Attach(timedPid);
    auto k01 = bus.Attach(pidA);
    const auto check = [&] {
        EXPECT_EQ(ModelTraitsFor(timedPid).sensor.width, 3552);
        EXPECT_EQ(ModelTraitsFor(pidA).sensor.width, 1280);
        EXPECT_EQ(ModelTraitsFor(pidA).sensor.bayer, 1);
    };
    check();
    {
        ScopedFamily b("test-b", pidB, {640, 480, false, 0});
        timed::InstallSimGeometry();  // registering again replaces only its own lookup
        check();
        EXPECT_EQ(ModelTraitsFor(pidB).sensor.width, 640);
        auto k04 = bus.Attach(pidB);
        ASSERT_NE(k04, nullptr);
    }
    check();
    EXPECT_EQ(ModelTraitsFor(pidB).sensor.width, 1920) << "the default once its family is gone";
}

TEST(SimFamilies, EveryProductHasAtMostOneFamily) {
    timed::InstallSimGeometry();
    for (const ProductEntry &e : ProductTable())
        EXPECT_LE(SimFamiliesOf(e.pid).size(), 1u) << e.model;
    EXPECT_EQ(SimFamiliesOf(ProductIdOfClass("CCameraK40MC")), std::vector<std::string>{"timed"});
}

// A timed camera as its driver leaves it after InitCamera: programmed, in standby, data held back.
class SimTimedGate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.cam->InitCamera());
        ASSERT_TRUE(rig.cam->SetResolution(64, 32, 1, 0));
        rig.sim->SetFramePeriodUs(kPeriodUs);
        conn = rig.sim->Connect();
        frame.resize(rig.sim->CurrentFormat().bytes);
        ASSERT_FALSE(frame.empty());
    }
    bool Out(uint8_t request, uint16_t value = 0, uint16_t index = 0) {
        int32_t len = 0;
        return conn->Control().VendorRequest(usb::Direction::Out, request, value, index, nullptr, len, kTimeout);
    }
    bool FrameArrives(uint32_t waitMs) {
        usb::BulkRead *read = conn->BulkIn().BeginRead(frame.data(), static_cast<int32_t>(frame.size()));
        const bool done = read && conn->BulkIn().WaitRead(read, waitMs);
        int32_t bytes = 0;
        if (read) conn->BulkIn().FinishRead(read, bytes);
        return done && bytes == static_cast<int32_t>(frame.size());
    }
    // Reads the frames the camera made so far and has not sent (one on its way, one more in its
    // frame memory).
    void DrainMadeFrames() {
        const uint32_t made = rig.sim->FrameCounter();
        for (int i = 0; i < 4 && rig.sim->Stats().framesSent < made; ++i) EXPECT_TRUE(FrameArrives(kTimeout));
        EXPECT_EQ(rig.sim->Stats().framesSent, made);
    }

    timed::test::TimedRig rig{"CCameraK43MM_Pro"};
    std::unique_ptr<usb::DeviceConnection> conn;
    std::vector<uint8_t> frame;
};

TEST_F(SimTimedGate, NoFramesWithoutTheStartSequenceAndNoneWhileTheWindowDisagrees) {
    ASSERT_EQ(rig.sim->SensorRegister(0x3000), 1);
    const uint8_t control = rig.sim->FpgaRegister(0);
    ASSERT_TRUE(Out(0xA9));                                             // stream on
    ASSERT_TRUE(Out(0xBD, 0, static_cast<uint8_t>(control & ~0x10)));  // data through
    EXPECT_FALSE(FrameArrives(kNoFrameWait)) << "the sensor is still in standby";
    ASSERT_TRUE(Out(0xB6, 0x3000, 0));  // the rest of the start sequence
    EXPECT_TRUE(FrameArrives(kTimeout));
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u) << "the driver's own programming agrees";

    ASSERT_TRUE(Out(0xB6, 0x3046, 0));  // a window of too few lines
    ASSERT_TRUE(Out(0xB6, 0x3047, 0));
    DrainMadeFrames();
    EXPECT_TRUE(WaitUntil([&] { return rig.sim->Stats().disagreements > 0; }));
    EXPECT_FALSE(FrameArrives(kNoFrameWait));
    ASSERT_EQ(rig.sim->Disagreements().size(), 1u);
    EXPECT_NE(rig.sim->Disagreements()[0].find("sensor window height"), std::string::npos);
}

}  // namespace
}  // namespace orq::sim::test
