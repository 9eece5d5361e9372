// The trigger-design families ORQK22 and ORQK33 as data: the sensors' start-up tables, the family
// table, the twelve class rows and the class constructors; and the factory rows of every class of
// the design folder (with ORQK49 and ORQK52), which the factory gets when the library loads.
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/models/trigger/K49Camera.h"
#include "sdk/models/trigger/TriggerCamera.h"

namespace orq::trigger {

namespace {

// ---- Sensor start-up tables ---------------------------------------------------------------------
// Analogue and readout set-up, played once after the FPGA version is read. The sensor needs 20 ms
// after its reset before it takes the rest.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
// So are those of the ORQK33 table below.
constexpr FilledIn kStartUpFilledIn{"sensor start-up table"};
constexpr RegInitEntry kK22Init[] = {
    {0x3003, 0x01}, {kSleepReg, 20}, {0x300F, 0xD9}, {0x3012, 0xA8}, {0x3016, 0xC5}, {0x3018, 0x0E},
    {0x3019, 0x71}, {0x301B, 0xDA}, {0x301C, 0xBD}, {0x3036, 0x72}, {0x3048, 0x5E}, {0x3049, 0x6F},
    {0x3054, 0x21}, {0x3070, 0x90}, {0x3071, 0x3B}, {0x309E, 0x0A}, {0x30A5, 0x66}, {0x3106, 0xE5},
    {0x3119, 0x04}, {0x311A, 0xC3}, {0x3121, 0x09}, {0x3124, 0x36}, {0x3125, 0x72}, {0x305C, 0x18},
    {0x305E, 0x20}, {0x3133, 0x37}, {0x3138, 0x81}, {0x3139, 0x5D}, {0x3144, 0x71}, {0x3145, 0x64},
    {0x3157, 0xD7}, {0x3159, 0x0A}, {0x315E, 0xC4}, {0x3181, 0x3B}, {0x3185, 0x40}, {0x31E0, 0xF0},
    {0x31E1, 0x0D}, {0x3229, 0x55}, {0x323C, 0xAD}, {0x3240, 0xC0}, {0x3243, 0xED}, {0x3249, 0x15},
    {0x3254, 0x21}, {0x3268, 0x91}, {0x3375, 0xB2}, {0x3419, 0xF1}, {0x3480, 0x6A},
};

// The ORQK33 sensor is put into standby first and last, and gets its clock, gain, shutter and
// depth defaults here as well.
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr RegInitEntry kK33Init[] = {
    {0x3003, 0x01}, {kSleepReg, 20}, {0x3000, 0x01}, {0x3002, 0x01}, {0x3009, 0x01}, {0x3014, 0x14},
    {0x3020, 0x26}, {0x3021, 0x06}, {0x3046, 0xF1}, {0x300E, 0xFC}, {0x300F, 0xAF}, {0x3010, 0x23},
    {0x3012, 0xC6}, {0x3016, 0x0A}, {0x3018, 0xFD}, {0x3019, 0x21}, {0x301A, 0x2C}, {0x301B, 0x7D},
    {0x301C, 0x1C}, {0x3024, 0xBB}, {0x3025, 0xC9}, {0x3028, 0xCF}, {0x3029, 0xE5}, {0x302C, 0x1D},
    {0x3031, 0x75}, {0x3032, 0x15}, {0x3033, 0x24}, {0x3048, 0xB0}, {0x3049, 0xA9}, {0x3054, 0xA6},
    {0x305A, 0x43}, {0x3061, 0xB2}, {0x3070, 0x45}, {0x3071, 0x4B}, {0x307F, 0xE2}, {0x305C, 0x18},
    {0x305E, 0x20}, {0x305F, 0x01}, {0x3080, 0x7E}, {0x309E, 0x9E}, {0x30A5, 0xFE}, {0x30B5, 0x4F},
    {0x3106, 0x8B}, {0x3107, 0x46}, {0x3117, 0x42}, {0x3119, 0x88}, {0x311A, 0xA2}, {0x311E, 0xE8},
    {0x3121, 0xEF}, {0x3124, 0x14}, {0x3125, 0xFE}, {0x3133, 0xBB}, {0x3138, 0xC4}, {0x317C, 0x00},
    {0x3139, 0x5B}, {0x3143, 0xF0}, {0x3144, 0x59}, {0x3145, 0xB2}, {0x3157, 0xBA}, {0x3159, 0x6D},
    {0x315E, 0x0D}, {0x3181, 0x13}, {0x3185, 0x9A}, {0x31E0, 0xB0}, {0x31E1, 0x17}, {0x3229, 0x20},
    {0x323C, 0xF9}, {0x3240, 0x59}, {0x3243, 0xDC}, {0x3254, 0x0F}, {0x3375, 0x44}, {0x3480, 0x15},
    {0x3000, 0x01},
};
static_assert(std::size(kK22Init) == 47 && std::size(kK33Init) == 73);

// ---- The family table ---------------------------------------------------------------------------
const TriggerFamily kK22{
    .name = "ORQK22",
    .fElecPerADU = 3.584f, .iOffsetMax = 240, .iOffsetLowGain = 10, .iHighGain = 300, .iOffsetHighGain = 75,
    .iGainSwitch = 60,
    .sensorInit = kK22Init, .reg305F = 0x00,
    .iMinPkg18562 = 203, .iMinPkg37124 = 196, .iMinPkgDDRHighSpeed = 105, .iMinPkgDDR = 218,
    .bLoggedBrightness = false, .bCaptureMsLines = false,
    .filledIn = {&kStartUpFilledIn},
};

const TriggerFamily kK33{
    .name = "ORQK33",
    .fElecPerADU = 2.85f, .iOffsetMax = 500, .iOffsetLowGain = 15, .iHighGain = 380, .iOffsetHighGain = 30,
    .iGainSwitch = 80,
    .sensorInit = kK33Init, .reg305F = 0x01,
    .iMinPkg18562 = 261, .iMinPkg37124 = 245, .iMinPkgDDRHighSpeed = 132, .iMinPkgDDR = 281,
    .bLoggedBrightness = true, .bCaptureMsLines = true,
    .filledIn = {&kStartUpFilledIn},
};

// ---- The class rows -----------------------------------------------------------------------------
constexpr TriggerModel kModels[] = {
    {.className = "CCameraK22MC", .modelName = "QVX ORQK22MC", .shortName = "ORQK22MC", .family = &kK22,
     .bCooled = false, .bColour = true, .bDDR = false, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK22MC_C", .modelName = "QVX ORQK22MC-Cool", .shortName = "ORQK22MC-C", .family = &kK22,
     .bCooled = true, .bColour = true, .bDDR = false, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK22MC_Pro", .modelName = "QVX ORQK22MC-Pro", .shortName = "ORQK22MC-Pro", .family = &kK22,
     .bCooled = true, .bColour = true, .bDDR = true, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK22MM", .modelName = "QVX ORQK22MM", .shortName = "ORQK22MM", .family = &kK22,
     .bCooled = false, .bColour = false, .bDDR = false, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK22MM_C", .modelName = "QVX ORQK22MM-Cool", .shortName = "ORQK22MM-C", .family = &kK22,
     .bCooled = true, .bColour = false, .bDDR = false, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK22MM_Mini", .modelName = "QVX ORQK22MM Mini", .shortName = "ORQK22MM Mini", .family = &kK22,
     .bCooled = false, .bColour = false, .bDDR = false, .bUSB3Camera = false, .bShortExpBit6 = true},
    {.className = "CCameraK22MM_Pro", .modelName = "QVX ORQK22MM-Pro", .shortName = "ORQK22MM-Pro", .family = &kK22,
     .bCooled = true, .bColour = false, .bDDR = true, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK33MC", .modelName = "QVX ORQK33MC", .shortName = "ORQK33MC", .family = &kK33,
     .bCooled = false, .bColour = true, .bDDR = false, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK33MC_Pro", .modelName = "QVX ORQK33MC Pro", .shortName = "ORQK33MC-Pro", .family = &kK33,
     .bCooled = true, .bColour = true, .bDDR = true, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK33MM", .modelName = "QVX ORQK33MM", .shortName = "ORQK33MM", .family = &kK33,
     .bCooled = false, .bColour = false, .bDDR = false, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK33MM_DDR", .modelName = "QVX ORQK33MM", .shortName = "ORQK33MM-DDR", .family = &kK33,
     .bCooled = false, .bColour = false, .bDDR = true, .bUSB3Camera = true, .bShortExpBit6 = false},
    {.className = "CCameraK33MM_Mini", .modelName = "QVX ORQK33MM Mini", .shortName = "ORQK33MM Mini", .family = &kK33,
     .bCooled = false, .bColour = false, .bDDR = false, .bUSB3Camera = true, .bShortExpBit6 = false},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const TriggerModel &RowOf(std::string_view className) {
    for (const TriggerModel &m : kModels)
        if (className == m.className) return m;
    throw "no such trigger-design camera class";
}

}  // namespace

std::span<const TriggerModel> Models() { return kModels; }

}  // namespace orq::trigger

// ---- The driver classes and their factory rows ----------------------------------------------------
#define ORQ_TRIGGER_CTOR(Name) \
    Name::Name() : TriggerCamera(orq::trigger::RowOf(#Name)) {}

ORQ_TRIGGER_CTOR(CCameraK22MC)
ORQ_TRIGGER_CTOR(CCameraK22MC_C)
ORQ_TRIGGER_CTOR(CCameraK22MC_Pro)
ORQ_TRIGGER_CTOR(CCameraK22MM)
ORQ_TRIGGER_CTOR(CCameraK22MM_C)
ORQ_TRIGGER_CTOR(CCameraK22MM_Mini)
ORQ_TRIGGER_CTOR(CCameraK22MM_Pro)
ORQ_TRIGGER_CTOR(CCameraK33MC)
ORQ_TRIGGER_CTOR(CCameraK33MC_Pro)
ORQ_TRIGGER_CTOR(CCameraK33MM)
ORQ_TRIGGER_CTOR(CCameraK33MM_DDR)
ORQ_TRIGGER_CTOR(CCameraK33MM_Mini)

#undef ORQ_TRIGGER_CTOR

namespace orq::trigger {

namespace {

// The classes in row order, then ORQK49 and ORQK52 (the product table tells the ORQK49 products
// from the ORQK15 ones by ID; the class names decide); the model factory gets them while the
// library loads.
const api::FamilyRegistration &Registration() {
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK22MC),
        ORQ_FAMILY_CLASS(CCameraK22MC_C),
        ORQ_FAMILY_CLASS(CCameraK22MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK22MM),
        ORQ_FAMILY_CLASS(CCameraK22MM_C),
        ORQ_FAMILY_CLASS(CCameraK22MM_Mini),
        ORQ_FAMILY_CLASS(CCameraK22MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK33MC),
        ORQ_FAMILY_CLASS(CCameraK33MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK33MM),
        ORQ_FAMILY_CLASS(CCameraK33MM_DDR),
        ORQ_FAMILY_CLASS(CCameraK33MM_Mini),
        ORQ_FAMILY_CLASS(CCameraK49MC),
        ORQ_FAMILY_CLASS(CCameraK49MM),
        ORQ_FAMILY_CLASS(CCameraK52MM),
    };
    return r;
}
const api::FamilyRegistration &kRegistration = Registration();

}  // namespace

std::span<const api::FactoryRow> FactoryRows() { return Registration().Rows(); }

}  // namespace orq::trigger
