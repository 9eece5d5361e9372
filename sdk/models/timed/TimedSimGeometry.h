// The timed cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimBus.h"

namespace orq::timed {

// Sensor geometry of a timed camera's product ID; none for other products.
std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId);

// Gives the simulator the timed cameras' geometry and the ORQK45 window decoding. Runs when the
// library loads; tests that replaced the geometry lookup call it again.
void InstallSimGeometry();

}  // namespace orq::timed
