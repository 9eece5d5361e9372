// When a driver's timing may depart from the camera's own sequence: only where that sequence's
// account of the exposure (what it says the exposure is, its exposure lines, its worked values)
// comes out plainly wrong, by more than 2 % and more than 8 lines at once.
#pragma once

#include <cmath>

namespace orq::capture {

inline constexpr double kPlainlyWrongShare = 0.02, kPlainlyWrongLines = 8.0;

// Whether an exposure of madeUs, where askedUs was asked, is plainly wrong on lines of lineUs.
inline bool PlainlyWrong(double madeUs, double askedUs, double lineUs) {
    const double off = std::abs(madeUs - askedUs);
    return off > kPlainlyWrongShare * askedUs && off > kPlainlyWrongLines * lineUs;
}

}  // namespace orq::capture
