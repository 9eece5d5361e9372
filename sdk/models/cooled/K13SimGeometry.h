// The ORQK13 cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::cooled {

// Traits of one of these cameras' product IDs; none for other products.
std::optional<sim::ModelTraits> K13SimModelTraits(uint16_t productId);

// Registers the family with the simulator (it also does so when the library loads).
void InstallK13SimGeometry();

}  // namespace orq::cooled
