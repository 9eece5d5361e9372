// The sensor start-up tables of the colour 12-bit families (Colour12SensorTables.cpp).
#pragma once

#include "sdk/models/colour12/Colour12Camera.h"

namespace orq::colour12 {

extern const RegInitEntry kK24SensorInit[96];
extern const RegInitEntry kK25SensorInit[102];

}  // namespace orq::colour12
