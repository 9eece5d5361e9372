#include "tests/unit/DocumentedLine.h"

namespace orq::test::documented_line {

std::optional<double> TriggerReload(const LineSettings &) { return std::nullopt; }
std::optional<double> TriggerReloadInForce(const std::string &, const sim::SimCamera &) { return std::nullopt; }

}  // namespace orq::test::documented_line
