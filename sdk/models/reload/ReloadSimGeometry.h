// The frame-reload cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::reload {

// Traits of a frame-reload camera's product ID; none for other products.
std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId);

// Registers the frame-reload families with the simulator (it also does so when the library loads).
void InstallSimGeometry();

}  // namespace orq::reload
