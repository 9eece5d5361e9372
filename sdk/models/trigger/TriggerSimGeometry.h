// The trigger-design cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::trigger {

// Traits of a trigger-design camera's product ID; none for other products.
std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId);

// Registers the family with the simulator (it also does so when the library loads).
void InstallSimGeometry();

}  // namespace orq::trigger
