// The direct-capture cameras as the simulated camera sees them.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/SimFamilies.h"

namespace orq::direct {

// Traits of a direct-capture camera's product ID; none for other products.
std::optional<sim::ModelTraits> SimModelTraits(uint16_t productId);

// Registers the direct-capture families with the simulator (also done when the library loads).
void InstallSimGeometry();
// The same for the families that place their window in their own registers (ORQK17, ORQK18,
// ORQK02); InstallSimGeometry runs it too.
void InstallSimWindowed();
// The same for the ORQK11 cameras, new and old firmware; InstallSimGeometry runs it too.
void InstallSimK11();

}  // namespace orq::direct
