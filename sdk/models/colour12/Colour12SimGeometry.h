// The colour 12-bit cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::colour12 {

// Traits of a colour 12-bit camera's product ID; none for other products.
std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId);

// Registers the colour 12-bit families with the simulator (they also do so when the library
// loads).
void InstallSimGeometry();

}  // namespace orq::colour12
