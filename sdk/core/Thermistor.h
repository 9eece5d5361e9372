// The camera's 10 kOhm NTC thermistor: its resistance table and the look-up of a temperature.
#pragma once

#include <cstdint>

namespace orq {

// The lowest and highest temperature of the table, degC (-50 and 113).
void ThermistorTableRange(int32_t &minTemp, int32_t &maxTemp);

// The temperature of a resistance in kOhm, interpolated between the two table rows around it.
// False when the resistance lies outside the table.
bool ThermistorLookup(float kOhm, double &celsius);

}  // namespace orq
