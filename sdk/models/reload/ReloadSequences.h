// Register sequences of the frame-reload cameras that both a family's operations and its capture
// design play.
#pragma once

#include <array>

#include "sdk/core/CaptureEngine.h"

namespace orq::reload {

// The ORQK20 sensor's register set for long exposures (on) and for frames (off), in the order the
// sensor takes them.
constexpr std::array<capture::Step, 13> LongExpSensorModeSteps(bool on) {
    using capture::Step;
    if (on)
        return {{{Step::Sensor, 0x0992, 0x01}, {Step::Sensor, 0x0976, 0x02}, {Step::Sensor, 0x08F0, 0x22},
                 {Step::Sensor, 0x08E6, 0xFE}, {Step::Sensor, 0x08E7, 0x01}, {Step::Sensor, 0x0864, 0x55},
                 {Step::Sensor, 0x0865, 0x55}, {Step::Sensor, 0x0867, 0x01}, {Step::Sensor, 0x086B, 0x01},
                 {Step::Sensor, 0x086E, 0x55}, {Step::Sensor, 0x086F, 0x55}, {Step::Sensor, 0x0871, 0x01},
                 {Step::Sensor, 0x0875, 0x01}}};
    return {{{Step::Sensor, 0x08E6, 0xAA}, {Step::Sensor, 0x08E7, 0x00}, {Step::Sensor, 0x0864, 0xAA},
             {Step::Sensor, 0x0865, 0xAA}, {Step::Sensor, 0x0867, 0x02}, {Step::Sensor, 0x086B, 0x02},
             {Step::Sensor, 0x086E, 0xAA}, {Step::Sensor, 0x086F, 0xAA}, {Step::Sensor, 0x0871, 0x02},
             {Step::Sensor, 0x0875, 0x02}, {Step::Sensor, 0x08F0, 0x20}, {Step::Sensor, 0x0976, 0x04},
             {Step::Sensor, 0x0992, 0x00}}};
}

}  // namespace orq::reload
