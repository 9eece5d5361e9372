// The frame-reload families as data: the family tables, the class rows, the class constructors and
// the factory rows, which the factory gets when the library loads.
#include <array>
#include <string_view>
#include <vector>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/reload/ReloadCamera.h"
#include "sdk/models/reload/ReloadMaps.h"

namespace orq::reload {

namespace {

// Keeps what tells one frame-reload camera from another as constant data, so that a driver class
// needs only a one-line constructor here. The constructor finds its row in kModels by the spelling
// of the class name and hands it to ReloadCamera. The row points to a family table, which points
// to a register map and, for the ORQK29 design, to a parameter table. All of these have static
// storage, so the pointers hold for as long as the library is loaded. A new class needs an entry
// in three places that must agree: kModels, the registration list and the constructor list.
const K19Map kK19Map;
const K20Map kK20Map;
const K21Map kK21Map;
// Five families point to this one map: ORQK29, ORQK30, ORQK31, ORQK46 and ORQK47. What differs
// between them belongs in their K29Params or family table, since a change to the map reaches all
// five.
const K29Map kK29Map;
// The colour and mono variants are two objects of one class. The flag is false for the map of the
// colour family ORQK23 and true for that of the mono family ORQK37; swapping them would give each
// family the other's map.
const K23Map kK23Map(false);
const K23Map kK37Map(true);

// ---- The ORQK29 design's constants per family ------------------------------------------------------
constexpr K29Params kK29Params{.vmaxHeightFactor = 1, .vmaxAdd = 104, .snapExtraLines = 0, .longSsh1 = 16,
                               .longVmaxAdd = 16, .winHeightAdd = 4, .winHeightTo8 = false, .fpgaYOffset = 21,
                               .gainThreshold = 70, .gainFpgaReg80 = false, .heightMultipleOf8 = true,
                               .startYGrid = 16, .minPkgHighSpeed = 340, .readoutReg3200 = false,
                               .highSpeedSlot = true, .gridRegion = false};
// The only parameter table with a non-zero snapExtraLines, with gainFpgaReg80 set and with an
// fpgaYOffset other than 21. gainThreshold is in tenths of a dB: the simulated camera adds 140 /
// 10 = 14 dB while the sensor's gain range switch is on, against 7 dB for the 70 of kK29Params.
constexpr K29Params kK30Params{.vmaxHeightFactor = 1, .vmaxAdd = 70, .snapExtraLines = 700, .longSsh1 = 12,
                               .longVmaxAdd = 12, .winHeightAdd = 0, .winHeightTo8 = true, .fpgaYOffset = 33,
                               .gainThreshold = 140, .gainFpgaReg80 = true, .heightMultipleOf8 = false,
                               .startYGrid = 8, .minPkgHighSpeed = 0, .readoutReg3200 = false,
                               .highSpeedSlot = true, .gridRegion = false};
// Nearest to kK29Params, with the same long-exposure values, start grid and minPkgHighSpeed, but
// it alone sets readoutReg3200. Its threshold of 145 stands for 14.5 dB.
constexpr K29Params kK31Params{.vmaxHeightFactor = 1, .vmaxAdd = 744, .snapExtraLines = 0, .longSsh1 = 16,
                               .longVmaxAdd = 16, .winHeightAdd = 0, .winHeightTo8 = true, .fpgaYOffset = 21,
                               .gainThreshold = 145, .gainFpgaReg80 = false, .heightMultipleOf8 = false,
                               .startYGrid = 16, .minPkgHighSpeed = 340, .readoutReg3200 = true,
                               .highSpeedSlot = true, .gridRegion = false};
// Shared by ORQK46 and ORQK47, so an edit here changes both. A gainThreshold of -1 means that
// there is no gain range switch: the simulated camera sets up the switch only for values of 0 and
// up, so 0 would not turn it off. This is also the one table with a vmaxHeightFactor of 2, with
// gridRegion set and with highSpeedSlot cleared.
constexpr K29Params kK46Params{.vmaxHeightFactor = 2, .vmaxAdd = 38, .snapExtraLines = 0, .longSsh1 = 15,
                               .longVmaxAdd = 12, .winHeightAdd = 0, .winHeightTo8 = false, .fpgaYOffset = 21,
                               .gainThreshold = -1, .gainFpgaReg80 = false, .heightMultipleOf8 = false,
                               .startYGrid = 8, .minPkgHighSpeed = 0, .readoutReg3200 = false,
                               .highSpeedSlot = false, .gridRegion = true};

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
// The only family with bHardwareBin set. bins has four places, and a family with fewer bin modes
// fills the rest with 0, as {1, 2, 0, 0} does here. bAutoFullOnUsb3 goes with a bandwidth of 100
// in this table and in kK19; the families that clear it start from 80.
const ReloadFamily kK20{
    .name = "ORQK20", .design = Design::K20, .map = &kK20Map,
    .dPixelSize = 3.91, .iADCBits = 14, .bins = {1, 2, 0, 0}, .bHardwareBin = true, .bHighSpeed = false,
    .iGainMax = 480, .iGainDefault = 200, .iOffsetMax = 240, .iOffsetDefault = 1,
    .fElecPerADU = 3.12f, .iOffsetLowGain = 10, .iOffsetUnityGain = 10, .iHighGain = 300, .iOffsetHighGain = 50,
    .iAutoGainMax = 240,
    .iBlankLines = 74, .iUsb3Rate = 390000, .bAutoFullOnUsb3 = true, .iUSB3BandwidthPerc = 100, .bLogPkg = false,
    .bDigitalTempSource = true,
};
// Both ORQK21 classes share this table although their sensor windows differ: 1456 x 1088 for
// CCameraK21MC and half of that each way, 728 x 544, for CCameraK21MC_Pro. Size, white balance,
// packet minimum and start-up table therefore sit in the class rows, and a value put here must
// suit both.
const ReloadFamily kK21{
    .name = "ORQK21", .design = Design::K21, .map = &kK21Map,
    .dPixelSize = 3.45, .iADCBits = 12, .bins = {1, 2, 0, 0}, .bHardwareBin = false, .bHighSpeed = true,
    .iGainMax = 480, .iGainDefault = 200, .iOffsetMax = 120, .iOffsetDefault = 1,
    .fElecPerADU = 2.74f, .iOffsetLowGain = 10, .iOffsetUnityGain = 27, .iHighGain = 240, .iOffsetHighGain = 90,
    .iAutoGainMax = 240,
    .iBlankLines = 42, .iUsb3Rate = 390000, .bAutoFullOnUsb3 = false, .iUSB3BandwidthPerc = 80, .bLogPkg = true,
    .bDigitalTempSource = false,
};

// The sensor of the ORQK23 colour and ORQK37 mono cameras: 396000 kB/s on a USB 3 host, automatic
// bandwidth from 80 %, the thermistor for the temperature; the capture thread sets the
// long-exposure bits.
#define K23_COMMON                                                                                     \
    .bins = {1, 2, 3, 4}, .bHardwareBin = false, .bHighSpeed = true, .iGainMax = 570, .iGainDefault = 200, \
    .iOffsetMax = 80, .iOffsetDefault = 8, .fElecPerADU = 3.99f, .iOffsetLowGain = 2, .iOffsetUnityGain = 6, \
    .iHighGain = 390, .iOffsetHighGain = 30, .iAutoGainMax = 285, .iBlankLines = 18, .iUsb3Rate = 396000,   \
    .bAutoFullOnUsb3 = false, .iUSB3BandwidthPerc = 80, .bLogPkg = false, .bDigitalTempSource = false,      \
    .bSetExpSetsLongBits = false, .enterLongLine = "Enter long exp mode\n", .exitLongLine = "Exit long exp mode\n"
// Dark and hot-pixel maps on a hardware-binned mono frame: bins 2 and 4 shift even rows by 3 and
// odd rows by 2; bin 3 has no shift; bins 0 and 1 are unused.
constexpr int8_t kK37HwBinShift[5][4] = {{127, 127, 127, 127}, {127, 127, 127, 127}, {0, 3, 0, 2}, {0, 0, 0, 0}, {0, 3, 0, 2}};
// Pixel size and ADC depth stay outside K23_COMMON because the two families differ there: 4.63 is
// twice the 2.315 of ORQK37, just as 4144 x 2822 is half of 8288 x 5644 each way.
// bThermistorTempSource also makes the simulated camera report its thermistor in the 8-bit format
// instead of the 12-bit one.
const ReloadFamily kK23{
    .name = "ORQK23", .design = Design::K23, .map = &kK23Map, .dPixelSize = 4.63, .iADCBits = 14, K23_COMMON,
    .bThermistorTempSource = true,
};
// hwBinShift points to the table itself, so its 5 x 4 shape is part of the type and a table of
// another shape will not compile. Only this family sets it. The member has to follow the macro's
// members, because designated initialisers must keep the order in which the struct declares them.
const ReloadFamily kK37{
    .name = "ORQK37", .design = Design::K37, .map = &kK37Map, .dPixelSize = 2.315, .iADCBits = 12, K23_COMMON,
    .hwBinShift = &kK37HwBinShift, .bThermistorTempSource = true,
};
#undef K23_COMMON

// The ORQK29 design: DDR frame memory (but on the mini camera), automatic bandwidth from 80 %,
// the capture thread sets the long-exposure bits (ORQK46 and ORQK47 set them in SetExp). Leaving
// long-exposure mode, SetExp logs once the bits are cleared (ORQK46 and ORQK47 log first).
#define K29_SENSOR .iADCBits = 12, .bins = {1, 2, 0, 0}, .bHardwareBin = false, .bHighSpeed = false
// The macros expand to runs of designated initialisers without a trailing comma, so each use adds
// its own. Their place within a table matters: members must appear in declaration order, which is
// why K29_SENSOR comes before the gain values and K29_LINK after iBlankLines.
#define K29_LINK                                                                                        \
    .iUsb3Rate = 390000, .bAutoFullOnUsb3 = false, .iUSB3BandwidthPerc = 80, .bLogPkg = true,         \
    .bDigitalTempSource = true
// The two arguments are opposite in all five uses: (false, true) for ORQK29, ORQK30 and ORQK31,
// where the capture thread sets the bits, and (true, false) for ORQK46 and ORQK47, where SetExp
// does. The log lines carry their own line ends.
#define K29_LONG(setsBits, lineAfterBits)                                                            \
    .bSetExpSetsLongBits = setsBits, .enterLongLine = "Enter long exp mode\n", .exitLongLine = "Exit long exp mode\n", \
    .bExitLineAfterBits = lineAfterBits
// iAutoGainMax is half of iGainMax in each family table, here 480 / 2 = 240, but it is written out
// and not computed, so a new maximum means changing both. CCameraK29MM_Pro gives its own
// fElecPerADU, low, unity and high gain offsets and iHighGain in its class row; look there too
// before changing those five.
const ReloadFamily kK29{
    .name = "ORQK29", .design = Design::K29, .map = &kK29Map, .dPixelSize = 4.5, K29_SENSOR,
    .iGainMax = 480, .iGainDefault = 200, .iOffsetMax = 120, .iOffsetDefault = 1,
    .fElecPerADU = 23.15f, .iOffsetLowGain = 10, .iOffsetUnityGain = 10, .iHighGain = 380, .iOffsetHighGain = 20,
    .iAutoGainMax = 240, .iBlankLines = 88, K29_LINK, K29_LONG(false, true), .k29 = &kK29Params,
};
// The three preset offsets equal iOffsetMax, and iHighGain equals iGainMax, so lowering either
// maximum alone would leave presets outside the range. iUnityGainFixed has the same value as the
// gainThreshold of kK30Params, 140.
const ReloadFamily kK30{
    .name = "ORQK30", .design = Design::K30, .map = &kK29Map, .dPixelSize = 9.0, K29_SENSOR,
    .iGainMax = 350, .iGainDefault = 200, .iOffsetMax = 10, .iOffsetDefault = 1,
    .fElecPerADU = 23.15f, .iOffsetLowGain = 10, .iOffsetUnityGain = 10, .iHighGain = 350, .iOffsetHighGain = 10,
    .iAutoGainMax = 175, .iBlankLines = 70, K29_LINK, K29_LONG(false, true), .iUnityGainFixed = 140, .k29 = &kK30Params,
};
// Serves two classes whose frame memory differs, which is why bDDR is a value of the class row and
// not of the family: CCameraK31MM_Mini has none, CCameraK31MM_Pro has it. The pixel size is twice
// that of ORQK29, 9.0 against 4.5, and the 816 x 624 window is half of 1632 x 1248 each way.
const ReloadFamily kK31{
    .name = "ORQK31", .design = Design::K31, .map = &kK29Map, .dPixelSize = 9.0, K29_SENSOR,
    .iGainMax = 600, .iGainDefault = 200, .iOffsetMax = 120, .iOffsetDefault = 1,
    .fElecPerADU = 23.15f, .iOffsetLowGain = 1, .iOffsetUnityGain = 4, .iHighGain = 385, .iOffsetHighGain = 10,
    .iAutoGainMax = 300, .iBlankLines = 728, K29_LINK, K29_LONG(false, true), .k29 = &kK31Params,
};
// The only class of this family is a cooled one. With K29_LONG(true, false), SetExp sets the
// long-exposure bits itself and logs the exit line before it clears them.
const ReloadFamily kK46{
    .name = "ORQK46", .design = Design::K46, .map = &kK29Map, .dPixelSize = 5.0, K29_SENSOR,
    .iGainMax = 420, .iGainDefault = 200, .iOffsetMax = 400, .iOffsetDefault = 1,
    .fElecPerADU = 10.0f, .iOffsetLowGain = 10, .iOffsetUnityGain = 25, .iHighGain = 180, .iOffsetHighGain = 25,
    .iAutoGainMax = 210, .iBlankLines = 38, K29_LINK, K29_LONG(true, false), .iUnityGainFixed = 100, .k29 = &kK46Params,
};
// Equal to kK46 but for name and design, down to the shared kK46Params. The smaller window, 656 x
// 520 against 1280 x 1024, and the lower packet minimum are in the class row. Keep the two tables
// in step when a value concerns both.
const ReloadFamily kK47{
    .name = "ORQK47", .design = Design::K47, .map = &kK29Map, .dPixelSize = 5.0, K29_SENSOR,
    .iGainMax = 420, .iGainDefault = 200, .iOffsetMax = 400, .iOffsetDefault = 1,
    .fElecPerADU = 10.0f, .iOffsetLowGain = 10, .iOffsetUnityGain = 25, .iHighGain = 180, .iOffsetHighGain = 25,
    .iAutoGainMax = 210, .iBlankLines = 38, K29_LINK, K29_LONG(true, false), .iUnityGainFixed = 100, .k29 = &kK46Params,
};
#undef K29_SENSOR
#undef K29_LINK
#undef K29_LONG

// ---- The class rows ------------------------------------------------------------------------------
const ReloadModel kModels[] = {
    {.className = "CCameraK19MC", .modelName = "QVX ORQK19MC", .shortName = "ORQK19MC", .family = &kK19,
     .bCooled = false, .bDDR = false, .bColour = true, .bGuidePort = true, .iMaxWidth = 5320, .iMaxHeight = 3956,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 288, .sensorInit = K19StartupTable(), .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK19MC_Pro", .modelName = "QVX ORQK19MC Pro", .shortName = "ORQK19MC-Pro", .family = &kK19,
     .bCooled = true, .bDDR = true, .bColour = true, .bGuidePort = false, .iMaxWidth = 5320, .iMaxHeight = 3956,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 288, .sensorInit = K19StartupTable(), .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK20MC", .modelName = "QVX ORQK20MC", .shortName = "ORQK20MC", .family = &kK20,
     .bCooled = false, .bDDR = false, .bColour = true, .bGuidePort = true, .iMaxWidth = 6032, .iMaxHeight = 4032,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 255, .sensorInit = K20StartupTable(), .filledIn = {&kStartupFilledIn, &kModeTablesFilledIn}},
    {.className = "CCameraK20MC_Pro", .modelName = "QVX ORQK20MC Pro", .shortName = "ORQK20MC Pro", .family = &kK20,
     .bCooled = true, .bDDR = true, .bColour = true, .bGuidePort = false, .iMaxWidth = 6032, .iMaxHeight = 4032,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 255, .sensorInit = K20StartupTable(), .filledIn = {&kStartupFilledIn, &kModeTablesFilledIn}},
    {.className = "CCameraK21MC", .modelName = "QVX ORQK21MC", .shortName = "ORQK21MC", .family = &kK21,
     .bCooled = false, .bDDR = false, .bColour = true, .bGuidePort = true, .iMaxWidth = 1456, .iMaxHeight = 1088,
     .iWBR = 60, .iWBB = 99, .iMinPkg = 156, .sensorInit = K21StartupTable(), .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK21MC_Pro", .modelName = "QVX ORQK21MC Pro", .shortName = "ORQK21MC-Pro", .family = &kK21,
     .bCooled = true, .bDDR = true, .bColour = true, .bGuidePort = false, .iMaxWidth = 728, .iMaxHeight = 544,
     .iWBR = 50, .iWBB = 50, .iMinPkg = 104, .sensorInit = K21ProStartupTable(), .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK23MC", .modelName = "QVX ORQK23MC", .shortName = "ORQK23MC", .family = &kK23,
     .bCooled = false, .bDDR = false, .bColour = true, .bGuidePort = true, .iMaxWidth = 4144, .iMaxHeight = 2822,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 852, .sensorInit = K23StartupTable(), .iBinnedPkg = 852, .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK23MC_Pro", .modelName = "QVX ORQK23MC Pro", .shortName = "ORQK23MC-Pro", .family = &kK23,
     .bCooled = true, .bDDR = true, .bColour = true, .bGuidePort = false, .iMaxWidth = 4144, .iMaxHeight = 2822,
     .iWBR = 52, .iWBB = 95, .iMinPkg = 852, .sensorInit = K23StartupTable(), .iBinnedPkg = 852, .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK29MM", .modelName = "QVX ORQK29MM", .shortName = "ORQK29MM", .family = &kK29,
     .bCooled = false, .bDDR = true, .bColour = false, .bGuidePort = true, .iMaxWidth = 1632, .iMaxHeight = 1248,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 560, .sensorInit = K29StartupTable(), .iBayer = GRBG},
    {.className = "CCameraK29MM_Pro", .modelName = "QVX ORQK29MM Pro", .shortName = "ORQK29MM Pro", .family = &kK29,
     .bCooled = true, .bDDR = true, .bColour = false, .bGuidePort = false, .iMaxWidth = 1632, .iMaxHeight = 1248,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 560, .sensorInit = K29StartupTable(), .iBayer = GRBG, .fElecPerADU = 3.18f,
     .iOffsetLowGain = 1, .iOffsetUnityGain = 4, .iHighGain = 240, .iOffsetHighGain = 10},
    {.className = "CCameraK30MC", .modelName = "QVX ORQK30MC", .shortName = "ORQK30MC", .family = &kK30,
     .bCooled = false, .bDDR = true, .bColour = true, .bGuidePort = true, .iMaxWidth = 1608, .iMaxHeight = 1104,
     .iWBR = 50, .iWBB = 50, .iMinPkg = 142, .sensorInit = K30StartupTable(), .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK30MM", .modelName = "QVX ORQK30MM", .shortName = "ORQK30MM", .family = &kK30,
     .bCooled = false, .bDDR = true, .bColour = false, .bGuidePort = true, .iMaxWidth = 1608, .iMaxHeight = 1104,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 142, .sensorInit = K30StartupTable(), .iBayer = GRBG, .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK30MM_Pro", .modelName = "QVX ORQK30MM Pro", .shortName = "ORQK30MM Pro", .family = &kK30,
     .bCooled = true, .bDDR = true, .bColour = false, .bGuidePort = false, .iMaxWidth = 1608, .iMaxHeight = 1104,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 142, .sensorInit = K30StartupTable(), .iBayer = GRBG, .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK31MM_Mini", .modelName = "QVX ORQK28MM Mini", .shortName = "ORQK28MM-Mini", .family = &kK31,
     .bCooled = false, .bDDR = false, .bColour = false, .bGuidePort = true, .iMaxWidth = 816, .iMaxHeight = 624,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 175, .sensorInit = K31StartupTable(), .iBayer = GRBG, .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK31MM_Pro", .modelName = "QVX ORQK31MM Pro", .shortName = "ORQK31MM-Pro", .family = &kK31,
     .bCooled = true, .bDDR = true, .bColour = false, .bGuidePort = false, .iMaxWidth = 816, .iMaxHeight = 624,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 175, .sensorInit = K31StartupTable(), .iBayer = GRBG, .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK37MM", .modelName = "QVX ORQK23MM", .shortName = "ORQK23MM", .family = &kK37,
     .bCooled = false, .bDDR = false, .bColour = false, .bGuidePort = true, .iMaxWidth = 8288, .iMaxHeight = 5644,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 752, .sensorInit = K37FullBaseTable(true), .simCapability = 200,
     .bTriggerCapture = true, .iBinnedPkg = 740, .filledIn = {&kStartupFilledIn, &kModeTablesFilledIn}},
    {.className = "CCameraK37MM_Pro", .modelName = "QVX ORQK23MM Pro", .shortName = "ORQK23MM-Pro", .family = &kK37,
     .bCooled = true, .bDDR = true, .bColour = false, .bGuidePort = false, .iMaxWidth = 8288, .iMaxHeight = 5644,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 752, .sensorInit = K37FullBaseTable(false), .simCapability = 200,
     .bTriggerCapture = true, .iBinnedPkg = 852, .filledIn = {&kStartupFilledIn, &kModeTablesFilledIn}},
    {.className = "CCameraK46MM_Pro", .modelName = "QVX ORQK46MM Pro", .shortName = "ORQK46MM-Pro", .family = &kK46,
     .bCooled = true, .bDDR = true, .bColour = false, .bGuidePort = false, .iMaxWidth = 1280, .iMaxHeight = 1024,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 300, .sensorInit = K46StartupTable(), .iBayer = GRBG, .simCapability = 200,
     .bTriggerCapture = true, .filledIn = {&kStartupFilledIn}},
    {.className = "CCameraK47MM_Pro", .modelName = "QVX ORQK47MM Pro", .shortName = "ORQK47MM-Pro", .family = &kK47,
     .bCooled = true, .bDDR = true, .bColour = false, .bGuidePort = false, .iMaxWidth = 656, .iMaxHeight = 520,
     .iWBR = 0, .iWBB = 0, .iMinPkg = 249, .sensorInit = K46StartupTable(), .iBayer = GRBG, .filledIn = {&kStartupFilledIn}},
};

// The row of a class by name.
const ReloadModel &RowOf(std::string_view className) {
    // The whole text is compared, so CCameraK19MC does not match the row of CCameraK19MC_Pro. The
    // key is className, since product names can differ from it: CCameraK37MM has the model name
    // QVX ORQK23MM. The first match wins, so a second row with the same className would never be
    // found.
    for (const ReloadModel &m : kModels)
        if (className == m.className) return m;
    // The function returns a reference and so needs some row to return. A class added without a
    // row would come out here and run with the data of CCameraK19MC, with no error.
    return kModels[0];  // not reached: every class below has its row
}

}  // namespace

// kModels is visible only within this source file, and this is the way to it from elsewhere. The
// span views the array without copying it and takes its length from it, so a new row shows up with
// no count to adjust.
std::span<const ReloadModel> Models() { return kModels; }

namespace {

// The classes in row order; the model factory gets them (for every product ID of each class) while
// the library loads.
const api::FamilyRegistration &Registration() {
    // Built on the first call, whoever makes it, and only once; C++ guards the set-up of a local
    // static against concurrent first calls. That way the load-time call and FactoryRows share one
    // object.
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK19MC),
        ORQ_FAMILY_CLASS(CCameraK19MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK20MC),
        ORQ_FAMILY_CLASS(CCameraK20MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK21MC),
        ORQ_FAMILY_CLASS(CCameraK21MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK23MC),
        ORQ_FAMILY_CLASS(CCameraK23MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK29MM),
        ORQ_FAMILY_CLASS(CCameraK29MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK30MC),
        ORQ_FAMILY_CLASS(CCameraK30MM),
        ORQ_FAMILY_CLASS(CCameraK30MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK31MM_Mini),
        ORQ_FAMILY_CLASS(CCameraK31MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK37MM),
        ORQ_FAMILY_CLASS(CCameraK37MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK46MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK47MM_Pro),
    };
    return r;
}
// Nothing reads this reference; its initialiser is what matters, as it calls Registration() while
// the library loads. Without it the registration would wait for the first call of FactoryRows().
const api::FamilyRegistration &kRegistration = Registration();

}  // namespace

// Calls Registration() and does not use kRegistration, so a caller that runs during the static
// set-up of another source file, before kRegistration is bound, still gets the finished rows.
std::span<const api::FactoryRow> FactoryRows() { return Registration().Rows(); }

}  // namespace orq::reload

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_RELOAD_CTOR(Name) \
    Name::Name() : ReloadCamera(orq::reload::RowOf(#Name)) {}

// The macro turns the class name into the text that RowOf looks up, so the name here and the
// className in kModels must be spelt alike. For example, CCameraK47MM_Pro finds its row, which
// leads to kK47 and from there to kK29Map and kK46Params. The constructors have to stay in this
// source file, because RowOf is in an unnamed namespace and cannot be called from another one.
ORQ_RELOAD_CTOR(CCameraK19MC)
ORQ_RELOAD_CTOR(CCameraK19MC_Pro)
ORQ_RELOAD_CTOR(CCameraK20MC)
ORQ_RELOAD_CTOR(CCameraK20MC_Pro)
ORQ_RELOAD_CTOR(CCameraK21MC)
ORQ_RELOAD_CTOR(CCameraK21MC_Pro)
ORQ_RELOAD_CTOR(CCameraK23MC)
ORQ_RELOAD_CTOR(CCameraK23MC_Pro)
ORQ_RELOAD_CTOR(CCameraK29MM)
ORQ_RELOAD_CTOR(CCameraK29MM_Pro)
ORQ_RELOAD_CTOR(CCameraK30MC)
ORQ_RELOAD_CTOR(CCameraK30MM)
ORQ_RELOAD_CTOR(CCameraK30MM_Pro)
ORQ_RELOAD_CTOR(CCameraK31MM_Mini)
ORQ_RELOAD_CTOR(CCameraK31MM_Pro)
ORQ_RELOAD_CTOR(CCameraK37MM)
ORQ_RELOAD_CTOR(CCameraK37MM_Pro)
ORQ_RELOAD_CTOR(CCameraK46MM_Pro)
ORQ_RELOAD_CTOR(CCameraK47MM_Pro)

#undef ORQ_RELOAD_CTOR
