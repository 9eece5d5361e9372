// The sensor start-up tables of the timed families (TimedSensorTables.cpp).
#pragma once

#include "sdk/core/FilledIn.h"
#include "sdk/models/timed/TimedCamera.h"

namespace orq::timed {

// Every table here holds values of our own (FILLED-IN-DEVICE-DATA).
extern const FilledIn kSensorInitFilledIn;

extern const RegInitEntry kK39SensorInit[226];
extern const RegInitEntry kK40SensorInit[91];
extern const RegInitEntry kK41SensorInit[101];
extern const RegInitEntry kK42SensorInit[206];
extern const RegInitEntry kK43SensorInit[208];
extern const RegInitEntry kK44SensorInit[343];
extern const RegInitEntry kK45SensorInit[146];

}  // namespace orq::timed
