// The ORQK48 cameras as data: the seven class rows, the class constructors and the factory rows,
// which the factory gets when the library loads.
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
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

namespace {

// Every class for every product ID of its name, while the library loads.
const api::FamilyRegistration &Registration() {
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK48MM),
        ORQ_FAMILY_CLASS(CCameraK48MC),
        ORQ_FAMILY_CLASS(CCameraK48MM_C),
        ORQ_FAMILY_CLASS(CCameraK48MC_C),
        ORQ_FAMILY_CLASS(CCameraK48MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK48MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK48GT),
    };
    return r;
}
[[maybe_unused]] const api::FamilyRegistration &kRegistration = Registration();

}  // namespace

std::span<const api::FactoryRow> K48FactoryRows() { return Registration().Rows(); }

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
