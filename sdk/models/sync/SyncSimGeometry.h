// The exposure-sync cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::sync {

// Traits of an exposure-sync camera's product ID; none for other products.
std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId);

// Registers the family with the simulator (it also does so when the library loads).
void InstallSimGeometry();

}  // namespace orq::sync
