// Families tell the simulator their models and designs; several families live side by side.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/api/ProductIds.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimFamilies.h"
#include "tests/unit/SimTestSupport.h"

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
    ScopedFamily a("test-a", 0xF010, {1280, 960, true, 1});
    SimBus bus(false);
    auto k43 = bus.Attach(timedPid);
    auto k01 = bus.Attach(0xF010);
    const auto check = [&] {
        EXPECT_EQ(ModelTraitsFor(timedPid).sensor.width, 3552);
        EXPECT_EQ(ModelTraitsFor(0xF010).sensor.width, 1280);
        EXPECT_EQ(ModelTraitsFor(0xF010).sensor.bayer, 1);
    };
    check();
    {
        ScopedFamily b("test-b", 0xF040, {640, 480, false, 0});
        timed::InstallSimGeometry();  // registering again replaces only its own lookup
        check();
        EXPECT_EQ(ModelTraitsFor(0xF040).sensor.width, 640);
        auto k04 = bus.Attach(0xF040);
        ASSERT_NE(k04, nullptr);
    }
    check();
    EXPECT_EQ(ModelTraitsFor(0xF040).sensor.width, 1920) << "the default once its family is gone";
}

TEST(SimFamilies, EveryProductHasAtMostOneFamily) {
    timed::InstallSimGeometry();
    for (const ProductEntry &e : ProductTable())
        EXPECT_LE(SimFamiliesOf(e.pid).size(), 1u) << e.model;
    EXPECT_EQ(SimFamiliesOf(ProductIdOfClass("CCameraK40MC")), std::vector<std::string>{"timed"});
}

}  // namespace
}  // namespace orq::sim::test
