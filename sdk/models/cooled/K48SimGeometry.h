// The ORQK48 cameras as the simulated camera sees them.
#pragma once

namespace orq::cooled {

// Registers the family with the simulator (it also does so when the library loads).
void InstallK48SimGeometry();

}  // namespace orq::cooled
