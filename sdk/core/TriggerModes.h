// Camera modes at start-up.
#pragma once

class CCameraBase;

namespace orq {

// Programs the camera's current mode into FPGA registers 0 and 40 whatever they hold, then the
// exposure for it; called once the sensor is initialised. A camera keeps its FPGA registers across
// a close, so one opened again may still be in the trigger mode it was closed in while a new
// camera object reports the normal mode. Nothing on a camera without trigger modes.
void ProgramCameraMode(CCameraBase &cam);

}  // namespace orq
