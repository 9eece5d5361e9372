#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {

std::optional<double> DirectOwn(const LineSettings &) { return std::nullopt; }
std::optional<double> DirectOwnInForce(const std::string &, const sim::SimCamera &) { return std::nullopt; }

}  // namespace orq::test::documented_line
