// The frame-reload families as data: the family tables, the class rows, the class constructors and
// the factory rows, which the factory gets when the library loads.
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/api/ProductIds.h"
#include "sdk/models/reload/ReloadCamera.h"
#include "sdk/models/reload/ReloadMaps.h"

namespace orq::reload {

namespace {

const K19Map kK19Map;
const K20Map kK20Map;
const K21Map kK21Map;

// ---- The family tables ---------------------------------------------------------------------------
const ReloadFamily kK19{
    .name = "ORQK19", .design = Design::K19, .map = &kK19Map,
    .dPixelSize = 3.3, .iADCBits = 12, .bins = {1, 2, 3, 4}, .bHardwareBin = false, .bHighSpeed = false,
    .iGainMax = 240, .iGainDefault = 120, .iOffsetMax = 80, .iOffsetDefault = 8,
    .fElecPerADU = 2.68f, .iOffsetLowGain = 2, .iOffsetUnityGain = 5, .iHighGain = 240, .iOffsetHighGain = 10,
    .iAutoGainMax = 120,
    .iBlankLines = 100, .iUsb3Rate = 361454, .bAutoFullOnUsb3 = true, .iUSB3BandwidthPerc = 100, .bLogPkg = true,
    .bDigitalTempSource = true,
};
const ReloadFamily kK20{
    .name = "ORQK20", .design = Design::K20, .map = &kK20Map,
    .dPixelSize = 3.91, .iADCBits = 14, .bins = {1, 2, 0, 0}, .bHardwareBin = true, .bHighSpeed = false,
    .iGainMax = 480, .iGainDefault = 200, .iOffsetMax = 240, .iOffsetDefault = 1,
    .fElecPerADU = 3.12f, .iOffsetLowGain = 10, .iOffsetUnityGain = 10, .iHighGain = 300, .iOffsetHighGain = 50,
    .iAutoGainMax = 240,
    .iBlankLines = 74, .iUsb3Rate = 390000, .bAutoFullOnUsb3 = true, .iUSB3BandwidthPerc = 100, .bLogPkg = false,
    .bDigitalTempSource = true,
};
const ReloadFamily kK21{
    .name = "ORQK21", .design = Design::K21, .map = &kK21Map,
    .dPixelSize = 3.45, .iADCBits = 12, .bins = {1, 2, 0, 0}, .bHardwareBin = false, .bHighSpeed = true,
    .iGainMax = 480, .iGainDefault = 200, .iOffsetMax = 120, .iOffsetDefault = 1,
    .fElecPerADU = 2.74f, .iOffsetLowGain = 10, .iOffsetUnityGain = 27, .iHighGain = 240, .iOffsetHighGain = 90,
    .iAutoGainMax = 240,
    .iBlankLines = 42, .iUsb3Rate = 390000, .bAutoFullOnUsb3 = false, .iUSB3BandwidthPerc = 80, .bLogPkg = true,
    .bDigitalTempSource = false,
};

// ---- The class rows ------------------------------------------------------------------------------
const ReloadModel kModels[] = {
    {.className = "CCameraK19MC", .modelName = "QVX ORQK19MC", .shortName = "ORQK19MC", .family = &kK19,
     .bCooled = false, .bDDR = false, .bColour = true, .bGuidePort = true, .iMaxWidth = 5320, .iMaxHeight = 3956,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 288, .sensorInit = K19StartupTable()},
    {.className = "CCameraK19MC_Pro", .modelName = "QVX ORQK19MC Pro", .shortName = "ORQK19MC-Pro", .family = &kK19,
     .bCooled = true, .bDDR = true, .bColour = true, .bGuidePort = false, .iMaxWidth = 5320, .iMaxHeight = 3956,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 288, .sensorInit = K19StartupTable()},
    {.className = "CCameraK20MC", .modelName = "QVX ORQK20MC", .shortName = "ORQK20MC", .family = &kK20,
     .bCooled = false, .bDDR = false, .bColour = true, .bGuidePort = true, .iMaxWidth = 6032, .iMaxHeight = 4032,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 255, .sensorInit = K20StartupTable()},
    {.className = "CCameraK20MC_Pro", .modelName = "QVX ORQK20MC Pro", .shortName = "ORQK20MC Pro", .family = &kK20,
     .bCooled = true, .bDDR = true, .bColour = true, .bGuidePort = false, .iMaxWidth = 6032, .iMaxHeight = 4032,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 255, .sensorInit = K20StartupTable()},
    {.className = "CCameraK21MC", .modelName = "QVX ORQK21MC", .shortName = "ORQK21MC", .family = &kK21,
     .bCooled = false, .bDDR = false, .bColour = true, .bGuidePort = true, .iMaxWidth = 1456, .iMaxHeight = 1088,
     .iWBR = 60, .iWBB = 99, .iMinPkg = 156, .sensorInit = K21StartupTable()},
    {.className = "CCameraK21MC_Pro", .modelName = "QVX ORQK21MC Pro", .shortName = "ORQK21MC-Pro", .family = &kK21,
     .bCooled = true, .bDDR = true, .bColour = true, .bGuidePort = false, .iMaxWidth = 728, .iMaxHeight = 544,
     .iWBR = 50, .iWBB = 50, .iMinPkg = 104, .sensorInit = K21ProStartupTable()},
};

// The row of a class by name.
const ReloadModel &RowOf(std::string_view className) {
    for (const ReloadModel &m : kModels)
        if (className == m.className) return m;
    return kModels[0];  // not reached: every class below has its row
}

}  // namespace

std::span<const ReloadModel> Models() { return kModels; }

std::span<const ReloadFactoryRow> FactoryRows() {
    using api::Construct;
    static const auto rows = [] {
        std::array<ReloadFactoryRow, std::size(kModels)> r{{
            {0, &Construct<CCameraK19MC>},
            {0, &Construct<CCameraK19MC_Pro>},
            {0, &Construct<CCameraK20MC>},
            {0, &Construct<CCameraK20MC_Pro>},
            {0, &Construct<CCameraK21MC>},
            {0, &Construct<CCameraK21MC_Pro>},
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

}  // namespace orq::reload

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_RELOAD_CTOR(Name) \
    Name::Name() : ReloadCamera(orq::reload::RowOf(#Name)) {}

ORQ_RELOAD_CTOR(CCameraK19MC)
ORQ_RELOAD_CTOR(CCameraK19MC_Pro)
ORQ_RELOAD_CTOR(CCameraK20MC)
ORQ_RELOAD_CTOR(CCameraK20MC_Pro)
ORQ_RELOAD_CTOR(CCameraK21MC)
ORQ_RELOAD_CTOR(CCameraK21MC_Pro)

#undef ORQ_RELOAD_CTOR
