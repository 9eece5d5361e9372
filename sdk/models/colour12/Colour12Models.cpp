// The colour 12-bit families as data: mode registers per readout, the family tables, the class
// rows, the class constructors and the factory rows, which the factory gets when the library
// loads.
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/api/ProductIds.h"
#include "sdk/models/colour12/Colour12Camera.h"
#include "sdk/models/colour12/Colour12SensorTables.h"

namespace orq::colour12 {

namespace {

// ---- Writes after each start-up table ---------------------------------------------------------
// Both families leave the start-up in the normal readout.
constexpr RegInitEntry kK24Trailing[] = {{0x3002, 1},    {0x3018, 4}, {0x3050, 1},
                                         {0x341C, 0x47}, {0x341D, 0}, {0x319D, 1}};

// ---- Mode registers: before and after the FPGA's readout-mode change ----------------------------
constexpr RegInitEntry kK24HwBin[] = {{0x3018, 1}, {0x3199, 0x30}, {0x31DD, 4}, {0x3300, 1}};
constexpr RegInitEntry kMode4[] = {{0x3018, 4}};
constexpr RegInitEntry kK24NormalAfter[] = {{0x3199, 0}, {0x31DD, 3}, {0x3300, 0}};

constexpr RegInitEntry kK25HwBin[] = {{0x3018, 4}, {0x3050, 0}, {0x341C, 0xFF}, {0x341D, 1}, {0x319D, 1}};
constexpr RegInitEntry kK25HighSpeedAfter[] = {{0x3050, 0}, {0x341C, 0xFF}, {0x341D, 1}, {0x319D, 0}};
constexpr RegInitEntry kK25NormalAfter[] = {{0x3050, 1}, {0x341C, 0x47}, {0x341D, 0}, {0x319D, 1}};

// ---- The family tables ------------------------------------------------------------------------
const Colour12Family kK24{
    .name = "ORQK24",
    .iMaxWidth = 3840, .iMaxHeight = 2160, .dPixelSize = 2.0, .bins = {1, 2, 3, 4}, .iLineLength = 213,
    .iWBRDefault = 52, .iWBBDefault = 95,
    .sensorInit = kK24SensorInit, .trailing = kK24Trailing,
    .readout = {
        {.iMinPkg = 213, .iYOffset = 12, .iExtraLines = 42, .before = kK24HwBin, .after = {}},  // hardware bin
        {.iMinPkg = 213, .iYOffset = 0, .iExtraLines = 56, .before = kMode4, .after = {}},  // high speed
        {.iMinPkg = 213, .iYOffset = 0, .iExtraLines = 56, .before = kMode4, .after = kK24NormalAfter},  // normal
    },
    .bCameraBins = true,
    .regs = {},
    .start = {.firstColumn = 48, .columnGrid = 12, .columnAdd = 48, .firstRow = 176, .rowsInPairs = true},
    .winHeightScale = 1, .winHeightAdd = 0, .frameEndCap = 4640, .bStartWrites3018 = false,
    .fShutterOffsetUs = 2.303f, .fShutterOffsetHsUs = 1.468f,
    .iShutterMargin = 5, .iShutterMarginHwBin = 5, .iExpLinesTail = 5,
    .bSensorVmax = false, .bLongBitsInSetExp = false,
    .bLongBitsEveryPass = true, .iShortPreStopMs = 200, .bFrameBytesFromRegion = false,
};
const Colour12Family kK25{
    .name = "ORQK25",
    .iMaxWidth = 2616, .iMaxHeight = 1960, .dPixelSize = 2.0, .bins = {1, 2, 0, 0}, .iLineLength = 155,
    .iWBRDefault = 52, .iWBBDefault = 95,
    .sensorInit = kK25SensorInit, .trailing = kK24Trailing,
    .readout = {
        {.iMinPkg = 282, .iYOffset = 12, .iExtraLines = 42, .before = kK25HwBin, .after = {}},  // hardware bin
        {.iMinPkg = 282, .iYOffset = 4, .iExtraLines = 2072, .before = kMode4, .after = kK25HighSpeedAfter},  // high speed
        {.iMinPkg = 155, .iYOffset = 4, .iExtraLines = 2072, .before = kMode4, .after = kK25NormalAfter},  // normal
    },
    .bCameraBins = false,
    .regs = {},
    .start = {.firstColumn = 48, .columnGrid = 12, .columnAdd = 0, .firstRow = 176, .rowsInPairs = false},
    .winHeightScale = 2, .winHeightAdd = 8, .frameEndCap = 4172, .bStartWrites3018 = true,
    .fShutterOffsetUs = 0.0f, .fShutterOffsetHsUs = 0.0f,
    .iShutterMargin = 9, .iShutterMarginHwBin = 17, .iExpLinesTail = 6,
    .bSensorVmax = true, .bLongBitsInSetExp = true,
    .bLongBitsEveryPass = false, .iShortPreStopMs = 200, .bFrameBytesFromRegion = true,
};

// ---- The class rows, in product-table order -----------------------------------------------------
constexpr float kK24ElecPerADU = 3.18f;

constexpr Colour12Model kModels[] = {
    {.className = "CCameraK24MC", .modelName = "QVX ORQK24MC", .shortName = "ORQK24MC", .family = &kK24,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK24MC_Pro", .modelName = "QVX ORQK24MC Pro", .shortName = "ORQK24MC Pro", .family = &kK24,
     .bPro = true, .bDDR = true, .bGuidePort = false, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK25MC", .modelName = "QVX ORQK25MC", .shortName = "ORQK25MC", .family = &kK25,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK25MC_Pro", .modelName = "QVX ORQK25MC Pro", .shortName = "ORQK25MC Pro", .family = &kK25,
     .bPro = true, .bDDR = true, .bGuidePort = false, .fElecPerADU = kK24ElecPerADU},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const Colour12Model &RowOf(std::string_view className) {
    for (const Colour12Model &m : kModels)
        if (className == m.className) return m;
    throw "no such colour 12-bit camera class";
}

}  // namespace

std::span<const Colour12Model> Models() { return kModels; }

std::span<const Colour12FactoryRow> FactoryRows() {
    using api::Construct;
    static const auto rows = [] {
        std::array<Colour12FactoryRow, std::size(kModels)> r{{
            {0, &Construct<CCameraK24MC>},
            {0, &Construct<CCameraK24MC_Pro>},
            {0, &Construct<CCameraK25MC>},
            {0, &Construct<CCameraK25MC_Pro>},
        }};
        // The product IDs come from the one product table, by class name, in row order.
        for (size_t i = 0; i < r.size(); ++i) r[i].pid = ProductIdOfClass(kModels[i].className);
        return r;
    }();
    return rows;
}

namespace {

const auto kFactoryRows = [] {
    std::array<api::FactoryRow, std::size(kModels)> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = {FactoryRows()[i].pid, FactoryRows()[i].create};
    return r;
}();
const api::FactoryRegistration kRegistration(kFactoryRows);

}  // namespace

}  // namespace orq::colour12

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_COLOUR12_CTOR(Name) \
    Name::Name() : Colour12Camera(orq::colour12::RowOf(#Name)) {}

ORQ_COLOUR12_CTOR(CCameraK24MC)
ORQ_COLOUR12_CTOR(CCameraK24MC_Pro)
ORQ_COLOUR12_CTOR(CCameraK25MC)
ORQ_COLOUR12_CTOR(CCameraK25MC_Pro)

#undef ORQ_COLOUR12_CTOR
