// The ORQK48 cameras as data: the seven class rows, the class constructors and the factory rows,
// which the factory gets when the library loads.
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/api/ProductIds.h"
#include "sdk/models/cooled/K48Camera.h"

namespace orq::cooled {

namespace {

constexpr K48Model kK48Models[] = {
    {.className = "CCameraK48MM", .modelName = "QVX ORQK48MM", .shortName = "ORQK48MM", .bColour = false,
     .bDDR = false, .bPatternAdjust = true, .iClockKHz = 37125, .iCoolerType = 0},
    {.className = "CCameraK48MC", .modelName = "QVX ORQK48MC", .shortName = "ORQK48MC", .bColour = true,
     .bDDR = false, .bPatternAdjust = false, .iClockKHz = 37125, .iCoolerType = 0},
    {.className = "CCameraK48MM_C", .modelName = "QVX ORQK48MM-Cool", .shortName = "ORQK48MM-C", .bColour = false,
     .bDDR = false, .bPatternAdjust = true, .iClockKHz = 37125, .iCoolerType = 0},
    {.className = "CCameraK48MC_C", .modelName = "QVX ORQK48MC-Cool", .shortName = "ORQK48MC-C", .bColour = true,
     .bDDR = false, .bPatternAdjust = false, .iClockKHz = 37125, .iCoolerType = 0},
    {.className = "CCameraK48MM_Pro", .modelName = "QVX ORQK48MM Pro", .shortName = "ORQK48MM-Pro", .bColour = false,
     .bDDR = true, .bPatternAdjust = true, .iClockKHz = 20000, .iCoolerType = 0},
    {.className = "CCameraK48MC_Pro", .modelName = "QVX ORQK48MC Pro", .shortName = "ORQK48MC-Pro", .bColour = true,
     .bDDR = true, .bPatternAdjust = false, .iClockKHz = 20000, .iCoolerType = 0},
    // The cooler level of the GT goes to FPGA register 38.
    {.className = "CCameraK48GT", .modelName = "QVX ORQK48GT", .shortName = "ORQK48GT", .bColour = false,
     .bDDR = true, .bPatternAdjust = true, .iClockKHz = 20000, .iCoolerType = 1},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const K48Model &RowOf(std::string_view className) {
    for (const K48Model &m : kK48Models)
        if (className == m.className) return m;
    throw "no such ORQK48 camera class";
}

}  // namespace

std::span<const K48Model> K48Models() { return kK48Models; }

std::span<const K48FactoryRow> K48FactoryRows() {
    using api::Construct;
    static const auto rows = [] {
        std::array<K48FactoryRow, std::size(kK48Models)> r{{
            {0, &Construct<CCameraK48MM>},
            {0, &Construct<CCameraK48MC>},
            {0, &Construct<CCameraK48MM_C>},
            {0, &Construct<CCameraK48MC_C>},
            {0, &Construct<CCameraK48MM_Pro>},
            {0, &Construct<CCameraK48MC_Pro>},
            {0, &Construct<CCameraK48GT>},
        }};
        // The product IDs come from the one product table, by class name, in row order.
        for (size_t i = 0; i < r.size(); ++i) r[i].pid = ProductIdOfClass(kK48Models[i].className);
        return r;
    }();
    return rows;
}

namespace {

const auto kFactoryRows = [] {
    std::array<api::FactoryRow, std::size(kK48Models)> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = {K48FactoryRows()[i].pid, K48FactoryRows()[i].create};
    return r;
}();
const api::FactoryRegistration kRegistration(kFactoryRows);

}  // namespace

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_K48_CTOR(Name) \
    Name::Name() : K48Camera(orq::cooled::RowOf(#Name)) {}

ORQ_K48_CTOR(CCameraK48MM)
ORQ_K48_CTOR(CCameraK48MC)
ORQ_K48_CTOR(CCameraK48MM_C)
ORQ_K48_CTOR(CCameraK48MC_C)
ORQ_K48_CTOR(CCameraK48MM_Pro)
ORQ_K48_CTOR(CCameraK48MC_Pro)
ORQ_K48_CTOR(CCameraK48GT)

#undef ORQ_K48_CTOR
