#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {

std::optional<double> Colour12Sync(const LineSettings &) { return std::nullopt; }
std::optional<double> Colour12SyncInForce(const std::string &, const sim::SimCamera &) { return std::nullopt; }

}  // namespace orq::test::documented_line
