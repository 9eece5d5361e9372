// The first USB 2 cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::ownframe {

// The simulated model of a product ID the first USB 2 classes accept; none for other products.
std::optional<sim::SimModel> FirstUsb2SimModel(uint16_t productId);

// Registers the family with the simulator (it also does so when the library loads).
void InstallFirstUsb2Sim();

}  // namespace orq::ownframe
