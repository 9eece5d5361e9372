#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {

std::optional<double> CooledTimed(const LineSettings &) { return std::nullopt; }
std::optional<double> CooledTimedInForce(const std::string &, const sim::SimCamera &) { return std::nullopt; }

}  // namespace orq::test::documented_line
