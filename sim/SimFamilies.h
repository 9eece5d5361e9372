// What each camera family tells the simulator: its models' traits and the personality of their
// design. Families register a lookup each, under their own name; lookups add up and none replaces
// another, whatever order they register in. A product ID answered by no family is a 1920 x 1080
// mono FX3 camera on the default interface class.
//
// A family registers from a static initialiser in its own source file (the library and the test
// programs link every object file), and may register again at any time: a second registration
// under the same name replaces only that family's own lookup. In short:
//
//   sim::DesignRows RowsOf(const MyFamily &f) {          // one design row per family or model
//       sim::DesignRows d;                               // defaults: the FX3 design
//       d.name = f.name;
//       d.gain = {.law = sim::GainLaw::LogCode, .code = {sim::RegisterSpace::Sensor16, 0x3509, 1}};
//       d.marks = sim::kHeadTailMarks;
//       d.gate[0] = {{sim::RegisterSpace::Sensor8, 0x0100, 1}, 0xFF, 1};
//       d.gateCount = 1;
//       return d;
//   }
//   std::optional<sim::SimModel> Lookup(uint16_t pid) {  // none for products of other families
//       ... return sim::SimModel{traits, personality};   // personality made once, kept
//   }
//   const bool registered = (sim::RegisterSimFamily("myfamily", &Lookup), true);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/SimCamera.h"

namespace orq::sim {

// What a model is as the simulated device: the sensor (geometry, colour, Bayer pattern), where the
// driver opens it, and what the controller and FPGA answer.
struct ModelTraits {
    SensorGeometry sensor;
    int interfaceClass = -1;                // 0..9; -1: the default class
    uint8_t capability = 3;                 // FPGA register 28
    uint8_t firmwareLetter = 'V';           // reply to 0xAD: letter, version
    uint8_t firmwareVersion = 0x32;
    bool usb3Camera = true;                 // false: a USB 2 camera (0xB4 answers 0)
    double sensorClockMHz[2] = {20.0, 0.0}; // the sensor's clocks (0: none)
    TemperatureFormat temperatureFormat = TemperatureFormat::Digital12;
    ThermistorFormat thermistorFormat = ThermistorFormat::Adc12;
    bool frameMemory = true;                // the camera holds frames in DDR memory
};

// A model as its family describes it.
struct SimModel {
    ModelTraits traits;
    std::shared_ptr<const Personality> personality;  // null: the default FX3 design
};
using SimFamilyLookup = std::function<std::optional<SimModel>(uint16_t productId)>;

// Adds the lookup of a family, or replaces the one registered earlier under the same name.
void RegisterSimFamily(std::string name, SimFamilyLookup lookup);
// Takes a family's lookup away (tests that add a family of their own).
void UnregisterSimFamily(std::string_view name);
// The families whose lookup answers a product ID, in name order (more than one is a fault).
std::vector<std::string> SimFamiliesOf(uint16_t productId);

// The answer of the first family (in name order) that knows the product ID.
std::optional<SimModel> SimModelFor(uint16_t productId);
ModelTraits ModelTraitsFor(uint16_t productId);
std::shared_ptr<const Personality> PersonalityFor(uint16_t productId);

// A camera's configuration with the model's traits filled in.
SimCameraConfig ConfigFor(uint16_t productId);
// Copies a model's traits into a configuration (all but the interface class, which is the bus's).
void ApplyTraits(SimCameraConfig &config, const ModelTraits &traits);

}  // namespace orq::sim
