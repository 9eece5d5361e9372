// The small helpers every driver family shares: register tables, saturating truncation, unity
// gain, log labels.
#include "sdk/core/DriverKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "support/FakeUsb.h"
#include "support/TestCamera.h"

namespace {

using namespace orq::test;
using orq::RegInitEntry;
using RegWrites = std::vector<std::pair<uint16_t, uint16_t>>;

// The sleep entry sits between real registers, so a player that stopped there or sent it would
// show. 0x0101 and 0xABCD have a high byte the 8-bit player drops; 0x00FF reads the same in both.
constexpr RegInitEntry kTable[] = {{0x3000, 0x0101}, {orq::kSleepReg, 2}, {0x3001, 0x00FF}, {0x0040, 0xABCD}};

class RegTables : public ::testing::Test {
protected:
    void SetUp() override {
        const uint16_t pids[] = {kTestCameraPid};
        ASSERT_TRUE(cam.OpenInstance(orq::kVendorID, pids, 1));
        // Opening the camera may transfer too; clearing the record leaves just what the table
        // player sends.
        dev->ClearTransfers();
    }
    // Gives the transfers of one request in the order recorded, as register (value) and data
    // (index).
    RegWrites Writes(uint8_t request) {
        RegWrites out;
        for (const Transfer &t : dev->TransfersOf(request)) out.emplace_back(t.value, t.index);
        return out;
    }

    // Members are destroyed in reverse order, so the camera goes first, while the bus and device
    // it was opened on still exist.
    TempUserFolders folders;
    FakeProvider bus;
    std::shared_ptr<FakeDevice> dev = bus.Attach(kDefaultClass, CameraIdentity(kTestCameraPid, "Port_#0001.Hub_#0001"));
    TestCamera cam;
};

TEST_F(RegTables, EightBitPlayerSendsLowBytesAndPausesOnSleepEntries) {
    orq::WriteSensorTable(cam, kTable);
    EXPECT_EQ(Writes(0xB6), (RegWrites{{0x3000, 0x01}, {0x3001, 0xFF}, {0x0040, 0xCD}}));
    EXPECT_TRUE(Writes(0xA6).empty());
}

TEST_F(RegTables, SixteenBitPlayerSendsWholeValues) {
    orq::WriteSensorTable16(cam, kTable);
    EXPECT_EQ(Writes(0xA6), (RegWrites{{0x3000, 0x0101}, {0x3001, 0x00FF}, {0x0040, 0xABCD}}));
    EXPECT_TRUE(Writes(0xB6).empty());
}

TEST(RegTablePlayer, SleepRuleDecidesWhetherTheSleepRegisterIsWritten) {
    for (const orq::SleepRule rule : {orq::SleepRule::Pause, orq::SleepRule::WriteThrough}) {
        RegWrites seen;
        orq::PlayRegTable(kTable, [&](uint16_t r, uint16_t v) { seen.emplace_back(r, v); }, rule);
        RegWrites want{{0x3000, 0x0101}, {0x3001, 0x00FF}, {0x0040, 0xABCD}};
        // The sleep entry is second in kTable, so when written through it must appear between
        // 0x3000 and 0x3001, not at the end.
        if (rule == orq::SleepRule::WriteThrough) want.insert(want.begin() + 1, {orq::kSleepReg, 2});
        EXPECT_EQ(seen, want);
    }
}

// Truncation comes before the range check: 65535.9 becomes 65535, which fits uint16_t, while 65536
// is out of range and saturates to the same value. A negative goes to 0 for the unsigned target,
// and NaN gives 0 for each target.
TEST(TruncSat, TruncatesTowardZeroAndSaturatesAtTheTargetLimits) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float v;
        int64_t as64;
        int32_t as32;
        uint16_t asU16;
    } cases[] = {
        {2.9f, 2, 2, 2},
        {-2.9f, -2, -2, 0},
        {0.0f, 0, 0, 0},
        {65535.9f, 65535, 65535, 65535},
        {65536.0f, 65536, 65536, 65535},
        {3e9f, 3000000000, INT32_MAX, 65535},
        {-3e9f, -3000000000, INT32_MIN, 0},
        {1e30f, INT64_MAX, INT32_MAX, 65535},
        {-1e30f, INT64_MIN, INT32_MIN, 0},
        {kInf, INT64_MAX, INT32_MAX, 65535},
        {-kInf, INT64_MIN, INT32_MIN, 0},
        {kNaN, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(orq::TruncSat(c.v), c.as64);
        EXPECT_EQ(orq::TruncSat<int32_t>(c.v), c.as32);
        EXPECT_EQ(orq::TruncSat<uint16_t>(c.v), c.asU16);
        EXPECT_EQ(orq::TruncSat(static_cast<double>(c.v)), c.as64);
    }
    // 2^31 is one above INT32_MAX; a plain cast would be undefined there and so not a constant
    // expression.
    static_assert(orq::TruncSat<int32_t>(2147483648.0) == INT32_MAX);  // usable in constant tables
}

TEST(GainFactorToGain, NonNumbersGiveZero) {
    EXPECT_EQ(orq::GainFactorToGain(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(orq::GainFactorToGain(std::numeric_limits<float>::infinity()), INT32_MAX);
}

TEST(LogLabel, JoinsClassAndOperationAndCutsOverlongNames) {
    EXPECT_STREQ(orq::LogLabel("CCameraK24MC", "SetExp"), "CCameraK24MC::SetExp");
    const std::string longName(200, 'C');
    const orq::LogLabel cut(longName.c_str(), "SetExp");
    // The label holds 95 characters, so a class name of 200 fills it and the operation is lost
    // altogether.
    EXPECT_EQ(std::string(cut.c_str()), std::string(95, 'C'));
}

}  // namespace
