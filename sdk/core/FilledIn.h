// Device-side data this build does not have. Where a camera needs values that were never
// published (sensor settings of its maker, the heater's enable byte, firmware), this build stands
// in values of its own so that the simulated cameras run; each such piece is marked
// FILLED-IN-DEVICE-DATA where it stands, with a FilledIn beside it that names it. A driver class
// lists the FilledIn of every piece it sends (ModelSetup::filledIn, plus the heater's, which
// ApplyModelSetup adds itself), and a class whose list is not empty is refused at ORQInitCamera on
// a real bus: none of these values ever reaches a real camera.
#pragma once

#include <array>
#include <string>

namespace orq {

struct FilledIn {
    const char *what;  // what the values are ("sensor start-up table")
};

// Everything one driver class sends that this build filled in; unused places are null.
using FilledInList = std::array<const FilledIn *, 4>;

// The list as one phrase, its pieces joined by ", " in order ("sensor start-up table, sensor mode
// tables"); empty when nothing is filled in.
std::string DescribeFilledIn(const FilledInList &list);

// The list with piece added in its first free place (nothing when it is there already or the
// list is full).
FilledInList WithFilledIn(FilledInList list, const FilledIn &piece);

}  // namespace orq
