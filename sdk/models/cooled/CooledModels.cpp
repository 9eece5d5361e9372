// The ORQK05, ORQK06 and ORQK08 cameras as data: sensor start-up and readout-mode tables, the
// four class rows, the class constructors and the factory rows, which the factory gets when the
// library loads.
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/cooled/CooledCamera.h"

namespace orq::cooled {

namespace {

// ---- Sensor start-up tables, then the readout-mode tables of each sensor -------------------------
// 41 entries.
constexpr RegInitEntry kK08Init[] = {
    {0x201, 0xA2}, {0x20C, 0x00}, {0x211, 0x00}, {0x213, 0x42}, {0x214, 0x80}, {0x21A, 0x07}, {0x245, 0x07},
    {0x248, 0x6E}, {0x249, 0x52}, {0x24A, 0x51}, {0x24C, 0x44}, {0x24D, 0x01}, {0x24E, 0x13}, {0x24F, 0x05},
    {0x250, 0x4F}, {0x251, 0x07}, {0x254, 0x1C}, {0x255, 0x26}, {0x264, 0x00}, {0x26B, 0x04}, {0x26E, 0xE0},
    {0x26F, 0xCB}, {0x270, 0xB0}, {0x271, 0x31}, {0x274, 0xF6}, {0x275, 0x7E}, {0x281, 0x39}, {0x289, 0x00},
    {0x29B, 0xFF}, {0x29E, 0x33}, {0x2A0, 0x45}, {0x2A6, 0xA6}, {0x2A7, 0x58}, {0x2A8, 0xC2}, {0x2AB, 0x80},
    {0x2AC, 0xCA}, {0x2AE, 0x26}, {0x2AF, 0x59}, {0x2B0, 0x80}, {0x2B1, 0xCA}, {0x2F8, 0x10},
};
// 33 entries.
constexpr RegInitEntry kK05Init[] = {
    {0x201, 0x22}, {0x20E, 0x02}, {0x223, 0x07}, {0x23E, 0x33}, {0x244, 0x6E}, {0x245, 0x32}, {0x246, 0x3E},
    {0x24F, 0x28}, {0x251, 0x32}, {0x252, 0x00}, {0x253, 0x05}, {0x254, 0x30}, {0x26F, 0x48}, {0x270, 0x2A},
    {0x271, 0x99}, {0x27B, 0x30}, {0x298, 0x7E}, {0x2A5, 0xE1}, {0x2A6, 0x65}, {0x2A7, 0xA0}, {0x2A8, 0x81},
    {0x2AB, 0x40}, {0x2AC, 0x9C}, {0x2AE, 0x16}, {0x2AF, 0x42}, {0x2B0, 0x40}, {0x2B1, 0x9C}, {0x2B8, 0x70},
    {0x2B9, 0x70}, {0x2C0, 0x41}, {0x2C3, 0x55}, {0x2FA, 0x03}, {0x2FB, 0x01},
};
// 19 entries.
constexpr RegInitEntry kK06Init[] = {
    {0x201, 0xA2}, {0x20C, 0x00}, {0x211, 0x02}, {0x213, 0x42}, {0x214, 0x80}, {0x21A, 0x07}, {0x245, 0x07},
    {0x248, 0x6F}, {0x24C, 0x44}, {0x24D, 0x01}, {0x24E, 0x13}, {0x24F, 0x05}, {0x253, 0x30}, {0x254, 0x1C},
    {0x255, 0x26}, {0x256, 0x00}, {0x258, 0x30}, {0x26B, 0x04}, {0x2F8, 0x10},
};
// 30 entries.
constexpr RegInitEntry kK08Bin3[] = {
    {0x201, 0xA2}, {0x211, 0x00}, {0x21A, 0x07}, {0x21E, 0x02}, {0x22B, 0x00}, {0x22C, 0x00}, {0x22D, 0x00},
    {0x230, 0x00}, {0x232, 0x00}, {0x233, 0x00}, {0x234, 0x00}, {0x25B, 0x02}, {0x25C, 0x00}, {0x25E, 0x00},
    {0x25F, 0x40}, {0x261, 0x00}, {0x262, 0x00}, {0x264, 0x00}, {0x269, 0x00}, {0x272, 0x0E}, {0x273, 0x06},
    {0x276, 0x1C}, {0x277, 0x18}, {0x27B, 0x80}, {0x27C, 0x01}, {0x27F, 0x0C}, {0x283, 0x1F}, {0x289, 0x00},
    {0x29F, 0x60}, {0x2A5, 0x79},
};
// 29 entries.
constexpr RegInitEntry kK08HighSpeed[] = {
    {0x201, 0xA2}, {0x211, 0x00}, {0x21A, 0x07}, {0x21E, 0x08}, {0x22B, 0x02}, {0x22C, 0x22}, {0x22D, 0x18},
    {0x230, 0x18}, {0x232, 0xDB}, {0x233, 0x0F}, {0x234, 0x01}, {0x25B, 0x42}, {0x25C, 0xBD}, {0x25E, 0x50},
    {0x25F, 0x44}, {0x261, 0x00}, {0x262, 0x00}, {0x264, 0x00}, {0x269, 0x00}, {0x272, 0x0E}, {0x273, 0x06},
    {0x276, 0x1C}, {0x277, 0x18}, {0x27B, 0x80}, {0x27F, 0x0C}, {0x283, 0x5F}, {0x289, 0x50}, {0x29F, 0x60},
    {0x2A5, 0x79},
};
// 30 entries.
constexpr RegInitEntry kK08Normal[] = {
    {0x201, 0xA2}, {0x211, 0x00}, {0x21A, 0x07}, {0x21E, 0x48}, {0x22B, 0x00}, {0x22C, 0x00}, {0x22D, 0x00},
    {0x230, 0x00}, {0x232, 0x00}, {0x233, 0x00}, {0x234, 0x00}, {0x25B, 0x02}, {0x25C, 0x00}, {0x25E, 0x00},
    {0x25F, 0x40}, {0x261, 0x20}, {0x262, 0x09}, {0x264, 0x00}, {0x269, 0x02}, {0x272, 0x26}, {0x273, 0x0A},
    {0x276, 0x4C}, {0x277, 0x28}, {0x27B, 0xC0}, {0x27C, 0x01}, {0x27F, 0x00}, {0x283, 0x1E}, {0x289, 0x00},
    {0x29F, 0x40}, {0x2A5, 0x99},
};
// 9 entries.
constexpr RegInitEntry kK05Bin3[] = {
    {0x200, 0x74}, {0x201, 0x22}, {0x20F, 0x60}, {0x212, 0x06}, {0x225, 0x30}, {0x227, 0x18}, {0x228, 0x03},
    {0x229, 0x14}, {0x28F, 0x15},
};
// 9 entries.
constexpr RegInitEntry kK05Normal[] = {
    {0x200, 0x04}, {0x201, 0x22}, {0x20F, 0x20}, {0x212, 0x02}, {0x225, 0x40}, {0x227, 0x1A}, {0x228, 0x03},
    {0x229, 0x54}, {0x28F, 0x05},
};
// 33 entries.
constexpr RegInitEntry kK06Bin3[] = {
    {0x21E, 0x02}, {0x249, 0x34}, {0x24A, 0x38}, {0x261, 0x90}, {0x262, 0x05}, {0x264, 0x52}, {0x269, 0x0A},
    {0x26E, 0xC0}, {0x26F, 0x47}, {0x270, 0x1F}, {0x271, 0x20}, {0x272, 0x0A}, {0x274, 0xA6}, {0x275, 0x56},
    {0x276, 0x14}, {0x27B, 0x00}, {0x27C, 0x02}, {0x27F, 0x01}, {0x281, 0x24}, {0x283, 0x5F}, {0x28F, 0x15},
    {0x29F, 0x70}, {0x2A0, 0x4A}, {0x2A5, 0xB1}, {0x2A6, 0x69}, {0x2A7, 0x90}, {0x2A8, 0x79}, {0x2AB, 0x44},
    {0x2AC, 0x90}, {0x2AE, 0x17}, {0x2AF, 0x3C}, {0x2B0, 0x44}, {0x2B1, 0x90},
};
// 33 entries.
constexpr RegInitEntry kK06Normal[] = {
    {0x21E, 0x48}, {0x249, 0x60}, {0x24A, 0x55}, {0x261, 0x00}, {0x262, 0x00}, {0x264, 0xAE}, {0x269, 0x08},
    {0x26E, 0xE0}, {0x26F, 0xCB}, {0x270, 0xB0}, {0x271, 0x31}, {0x272, 0x26}, {0x274, 0xF6}, {0x275, 0xFF},
    {0x276, 0x4C}, {0x27B, 0xC0}, {0x27C, 0x01}, {0x27F, 0x00}, {0x281, 0x39}, {0x283, 0x1E}, {0x28F, 0x05},
    {0x29F, 0x40}, {0x2A0, 0x40}, {0x2A5, 0x99}, {0x2A6, 0xA6}, {0x2A7, 0x58}, {0x2A8, 0xC2}, {0x2AB, 0x80},
    {0x2AC, 0xCA}, {0x2AE, 0x26}, {0x2AF, 0x59}, {0x2B0, 0x80}, {0x2B1, 0xCA},
};

// The two formats differ only in the space before the newline, and each sensor design picks one
// through fpgaOutputLine. Code that logs through that field takes whichever the design holds, so
// both must keep the same three floating-point conversions in the same order. The 2.2f conversion
// rounds to two decimals: 7.5 prints as 7.50.
constexpr const char *kOutputLineSpaced = "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f \n";
// Chosen by the ORQK05 design; the other two take the spaced form.
constexpr const char *kOutputLine = "FPGA output size:%2.2f, fps:%2.2f , fPercent:%2.2f\n";

// ---- The sensor designs -----------------------------------------------------------------------
const CooledSensor kK08{
    .name = "ORQK08",
    .iMaxWidth = 6032, .iMaxHeight = 4032, .dPixelSize = 5.97, .fElecPerADU = 4.62f,
    .iOffsetLowGain = 10, .iOffsetUnityGain = 21, .iOffsetHighGain = 50, .iOffsetDefault = 10, .iOffsetMax = 100,
    .bHighSpeed = true, .hwBin3Shift = {0, 2, -3, 2},
    .sensorInit = kK08Init,
    .bin3 = {.iMinPkg = 368, .iYOffset = 0, .table = kK08Bin3},
    .highSpeed = {.iMinPkg = 514, .iYOffset = 4, .table = kK08HighSpeed},
    .normal = {.iMinPkg = 706, .iYOffset = 4, .table = kK08Normal},
    .bStopSensorAfterInit = false,
    .iXOffsetNormal = 4, .iXOffsetBin3 = 2, .iRowNormal = 24, .iRowBin3 = 26, .iRowCountMargin = 4,
    .lineRule = LineRule::Binned, .iFrameTimeLines = 23, .iFrameLines = 24, .iUsb3Rate = 340495,
    .bBit7First = false, .bTransferLog = true, .fpgaOutputLine = kOutputLineSpaced,
    .iAnalogLimit = 240, .iAnalogLimitBin3 = 240, .gainMap = GainMap::Wide, .offsetHighReg = 0x217, .offsetLowReg = 0x216,
    .byStreamBin3 = 0x24, .byStreamHighSpeed = 0x14, .bStopAfterAutoExp = false, .bLongAlternate = true,
    .longPkg = 0x0161, .bAutoBandwidthStep = true,
};
// Two class rows point here, CCameraK05MC_Pro and CCameraK05MC, so a change reaches both. Its mode
// tables write register 0x200 themselves: 0x74 at bin 3 must stay equal to byStreamBin3, and 0x04
// is the value for the other readout. Both tables list the same nine registers, so a switch leaves
// nothing of the previous mode behind. A window starting at x 300 gives FPGA X offset 300 + 8 =
// 308, or 300 / 3 + 4 = 104 at bin 3. Under AlwaysFull, 1000 output lines at bin 3 count as L =
// 3000, a frame time of 3017 lines.
const CooledSensor kK05{
    .name = "ORQK05",
    .iMaxWidth = 4944, .iMaxHeight = 3284, .dPixelSize = 4.78, .fElecPerADU = 2.82f,
    .iOffsetLowGain = 8, .iOffsetUnityGain = 20, .iOffsetHighGain = 65, .iOffsetDefault = 8, .iOffsetMax = 80,
    .bHighSpeed = false, .hwBin3Shift = {-2, 0, -4, -2},
    .sensorInit = kK05Init,
    .bin3 = {.iMinPkg = 310, .iYOffset = 1, .table = kK05Bin3},
    .highSpeed = {.iMinPkg = 585, .iYOffset = 1, .table = kK05Normal},  // no such readout: the normal one
    .normal = {.iMinPkg = 585, .iYOffset = 1, .table = kK05Normal},
    .bStopSensorAfterInit = false,
    .iXOffsetNormal = 8, .iXOffsetBin3 = 4, .iRowNormal = 58, .iRowBin3 = 52, .iRowCountMargin = 4,
    .lineRule = LineRule::AlwaysFull, .iFrameTimeLines = 17, .iFrameLines = 18, .iUsb3Rate = 325643,
    .bBit7First = true, .bTransferLog = false, .fpgaOutputLine = kOutputLine,
    .iAnalogLimit = 240, .iAnalogLimitBin3 = 180, .gainMap = GainMap::Packed, .offsetHighReg = 0x220, .offsetLowReg = 0x21F,
    .byStreamBin3 = 0x74, .byStreamHighSpeed = 4, .bStopAfterAutoExp = true, .bLongAlternate = false,
    .longPkg = 0x0124, .bAutoBandwidthStep = false,
};
// The start-up table and the mode tables share no register, so start-up values survive a mode
// switch and a mode table alone does not set the sensor up. The two mode tables list the same 33
// registers; one added to a single table would keep its value after switching to the other mode.
// Under DoubledBinned, 1000 lines at hardware bin 3 count as L = 2000, a frame time of 2013 lines,
// while 1000 lines at bin 2 also give 2000. The row margin is 2 here, not 4: a sensor height of
// 3000 needs a row count of 3002.
const CooledSensor kK06{
    .name = "ORQK06",
    .iMaxWidth = 7376, .iMaxHeight = 4928, .dPixelSize = 4.88, .fElecPerADU = 3.2f,
    .iOffsetLowGain = 10, .iOffsetUnityGain = 30, .iOffsetHighGain = 50, .iOffsetDefault = 10, .iOffsetMax = 100,
    .bHighSpeed = false, .hwBin3Shift = {0, 2, -3, -1},
    .sensorInit = kK06Init,
    .bin3 = {.iMinPkg = 240, .iYOffset = 0, .table = kK06Bin3},
    .highSpeed = {.iMinPkg = 858, .iYOffset = 3, .table = kK06Normal},  // no such readout: the normal one
    .normal = {.iMinPkg = 858, .iYOffset = 3, .table = kK06Normal},
    .bStopSensorAfterInit = true,
    .iXOffsetNormal = 4, .iXOffsetBin3 = 2, .iRowNormal = 24, .iRowBin3 = 24, .iRowCountMargin = 2,
    .lineRule = LineRule::DoubledBinned, .iFrameTimeLines = 13, .iFrameLines = 14, .iUsb3Rate = 333333,
    .bBit7First = false, .bTransferLog = true, .fpgaOutputLine = kOutputLineSpaced,
    .iAnalogLimit = 240, .iAnalogLimitBin3 = 240, .gainMap = GainMap::Wide, .offsetHighReg = 0x217, .offsetLowReg = 0x216,
    .byStreamBin3 = 0x54, .byStreamHighSpeed = 4, .bStopAfterAutoExp = false, .bLongAlternate = false,
    .longPkg = 0x01AD, .bAutoBandwidthStep = false,
};

// ---- The class rows -----------------------------------------------------------------------------
constexpr CooledModel kModels[] = {
    {.className = "CCameraK08MC_Pro", .modelName = "QVX ORQK08MC Pro", .shortName = "ORQK08MC-Pro", .sensor = &kK08,
     .bDDR = true, .iClockKHz = 20000, .iMinClockKHz = 20000, .iCoolingLevel = 0, .bLongExpShortFrame = true,
     .bWriteBandwidth = true},
    {.className = "CCameraK05MC_Pro", .modelName = "QVX ORQK05MC Pro", .shortName = "ORQK05MC-Pro", .sensor = &kK05,
     .bDDR = true, .iClockKHz = 20000, .iMinClockKHz = 20000, .iCoolingLevel = 40, .bLongExpShortFrame = true,
     .bWriteBandwidth = true},
    {.className = "CCameraK05MC", .modelName = "QVX ORQK05MC-Cool", .shortName = "ORQK05MC", .sensor = &kK05,
     .bDDR = false, .iClockKHz = 20250, .iMinClockKHz = 20250, .iCoolingLevel = 60, .bLongExpShortFrame = false,
     .bWriteBandwidth = false},
    {.className = "CCameraK06MC_Pro", .modelName = "QVX ORQK06MC Pro", .shortName = "ORQK06MC-Pro", .sensor = &kK06,
     .bDDR = true, .iClockKHz = 20000, .iMinClockKHz = 20000, .iCoolingLevel = 0, .bLongExpShortFrame = true,
     .bWriteBandwidth = true},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const CooledModel &RowOf(std::string_view className) {
    // The loop variable has to be a reference, because the function returns it: it then names the
    // element of kModels, which lives as long as the library, and not a local copy. The comparison
    // covers the whole text, not a prefix or a pointer. "CCameraK05MC" therefore passes over the
    // earlier "CCameraK05MC_Pro" row and stops at its own. If two rows had the same class name,
    // the first would win.
    for (const CooledModel &m : kModels)
        if (className == m.className) return m;
    // Reached when no row matches. The function is consteval, so this throw is never executed at
    // run time: evaluating it makes the call no constant expression, and the compiler rejects it.
    throw "no such cooled camera class";
}

}  // namespace

// The span views kModels directly, without a copy, and stays valid while the library is loaded.
// Its order is the order of the rows above, which the header promises to be product-table order,
// so a new row belongs at its place in that order.
std::span<const CooledModel> Models() { return kModels; }

namespace {

// Every class for every product ID of its name, while the library loads.
const api::FamilyRegistration &Registration() {
    // A local static is built on the first call, under the language's thread-safe initialisation,
    // so a caller does not depend on the initialisation order of source files. The entries follow
    // the order of kModels, as the header promises table order for the factory rows too. A new
    // class needs an entry here as well as a model row, a declaration in the header and a
    // constructor below.
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK08MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK05MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK05MC),
        ORQ_FAMILY_CLASS(CCameraK06MC_Pro),
    };
    // Later calls skip the construction and return the same object, so the load-time call and the
    // calls from FactoryRows share one registration.
    return r;
}
// Nothing reads this reference; it exists for its initialiser, which calls Registration() during
// the library's static initialisation. Without it the object would be built only at the first
// FactoryRows call. The attribute silences the unused-variable warning.
[[maybe_unused]] const api::FamilyRegistration &kRegistration = Registration();

}  // namespace

// Goes through the function and not through kRegistration, so it also works when another source
// file's static initialiser calls it before that reference is set.
std::span<const api::FactoryRow> FactoryRows() { return Registration().Rows(); }

}  // namespace orq::cooled

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_COOLED_CTOR(Name) \
    Name::Name() : CooledCamera(orq::cooled::RowOf(#Name)) {}

// The macro turns the class name into the text RowOf looks up, so constructor and lookup cannot
// drift apart; the row's className must match it letter for letter. The constructors have to stay
// in this source file because RowOf and the rows sit in its unnamed namespace, and outside
// orq::cooled because the header declares the classes globally. Each passes a reference to its
// static row on to CooledCamera.
ORQ_COOLED_CTOR(CCameraK08MC_Pro)
ORQ_COOLED_CTOR(CCameraK05MC_Pro)
ORQ_COOLED_CTOR(CCameraK05MC)
ORQ_COOLED_CTOR(CCameraK06MC_Pro)

#undef ORQ_COOLED_CTOR
