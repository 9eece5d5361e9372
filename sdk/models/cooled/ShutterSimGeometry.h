// The ORQK12 and ORQK13 cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::cooled {

// Traits of one of these cameras' product IDs; none for other products.
std::optional<sim::ModelTraits> K12SimModelTraits(uint16_t productId);
std::optional<sim::ModelTraits> K13SimModelTraits(uint16_t productId);

// Register each family with the simulator (they also do so when the library loads).
void InstallK12SimGeometry();
void InstallK13SimGeometry();

}  // namespace orq::cooled
