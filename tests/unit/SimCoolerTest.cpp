// The simulated cooler: drive, switches and heater, first-order response on its time line.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "sim/SimCooler.h"

namespace {

using orq::sim::SimCooler;
using orq::sim::SimCoolerParams;

class SimCoolerModel : public ::testing::Test {
protected:
    SimCoolerParams Params(uint32_t tauMs) {
        SimCoolerParams p;
        p.ambientC = 20.0;
        p.coolingDeltaC = 35.0;
        p.heaterDeltaC = 1.5;
        p.timeConstantMs = tauMs;
        p.clockMs = [this] { return nowMs; };
        return p;
    }
    double nowMs = 0.0;
};

TEST_F(SimCoolerModel, FollowsTheDriveWithItsTimeConstant) {
    SimCooler c(Params(60000));
    c.SetLevel(40);  // full drive: equilibrium 20 - 35
    EXPECT_DOUBLE_EQ(c.State().power, 1.0);
    EXPECT_DOUBLE_EQ(c.Temperature(), 20.0);
    nowMs = 60000;
    EXPECT_NEAR(c.Temperature(), -15.0 + 35.0 / std::exp(1.0), 1e-9);
    nowMs = 60000 * 20;
    EXPECT_NEAR(c.Temperature(), -15.0, 1e-6);
    nowMs -= 1000;  // a clock that steps back does not move the model
    EXPECT_NEAR(c.Temperature(), -15.0, 1e-6);
}

TEST_F(SimCoolerModel, SwitchesAndHeaterOfRegister25) {
    SimCooler c(Params(0));
    c.WriteRegister(38, 199);  // cooler type 1, full
    EXPECT_NEAR(c.Temperature(), -15.0, 1e-9);
    c.WriteRegister(25, 0x80);  // cooler and fan off
    EXPECT_DOUBLE_EQ(c.State().power, 0.0);
    EXPECT_NEAR(c.Temperature(), 20.0, 1e-9);
    c.WriteRegister(42, 1);
    c.WriteRegister(25, 0x40);  // on again, heater on
    EXPECT_TRUE(c.HeaterOn());
    EXPECT_NEAR(c.Temperature(), -13.5, 1e-9);
    EXPECT_FALSE(SimCooler::IsCoolerRegister(24));
}

TEST_F(SimCoolerModel, SetTemperatureHoldsAtThePresentDriveAndPowerUpKeepsIt) {
    SimCooler c(Params(1000));
    c.SetLevel(147);  // half drive
    c.SetTemperature(-3.0);
    nowMs = 100000;
    EXPECT_NEAR(c.Temperature(), -3.0, 1e-9);
    c.PowerUp();
    EXPECT_EQ(c.State().daLevel, -1);
    EXPECT_NEAR(c.Temperature(), -3.0, 1e-9);  // no time has passed
}

TEST(SimCoolerTimeScale, ScaledRealTimeRunsTheModelAhead) {
    SimCoolerParams p;
    p.timeConstantMs = 8000;
    p.timeScale = 1e6;  // a real millisecond is a quarter hour of model time
    SimCooler c(p);
    c.SetLevel(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NEAR(c.Temperature(), p.ambientC - p.coolingDeltaC, 1e-6);
}

}  // namespace
