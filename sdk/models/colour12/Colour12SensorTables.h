// The sensor start-up tables of the colour 12-bit families (Colour12SensorTables.cpp).
#pragma once

#include "sdk/core/FilledIn.h"
#include "sdk/models/colour12/Colour12Camera.h"

namespace orq::colour12 {

// Every table here but ORQK26's holds values of our own (FILLED-IN-DEVICE-DATA).
extern const FilledIn kSensorInitFilledIn;

extern const RegInitEntry kK24SensorInit[96];
extern const RegInitEntry kK25SensorInit[102];
extern const RegInitEntry kK26SensorInit[25];
extern const RegInitEntry kK34SensorInit[105];
extern const RegInitEntry kK35SensorInit[142];
extern const RegInitEntry kK36SensorInit[133];

}  // namespace orq::colour12
