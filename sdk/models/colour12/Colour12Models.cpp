// The colour 12-bit families as data: mode registers per readout, the family tables, the class
// rows, the class constructors and the factory rows, which the factory gets when the library
// loads.
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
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
// The other readouts of ORQK24 need this first, because kK24HwBin leaves 0x3018 at 1. ORQK25 and
// ORQK34 share the list although their own readouts keep the register at 4, so a change here
// reaches three families.
constexpr RegInitEntry kMode4[] = {{0x3018, 4}};
// Puts back the three other registers that kK24HwBin changes: 0x3199 from 0x30 to 0, 0x31DD from 4
// to 3 and 0x3300 from 1 to 0. The fourth, 0x3018, has already come back through kMode4. A
// register added to the binning list needs its normal value here as well.
constexpr RegInitEntry kK24NormalAfter[] = {{0x3199, 0}, {0x31DD, 3}, {0x3300, 0}};

// Unlike ORQK24, this sensor keeps 0x3018 at 4 when binning. The values are those of the
// high-speed list except 0x319D, which stays 1. The whole list goes out before the FPGA's mode
// change, since the row's after list is empty.
constexpr RegInitEntry kK25HwBin[] = {{0x3018, 4}, {0x3050, 0}, {0x341C, 0xFF}, {0x341D, 1}, {0x319D, 1}};
// Writes the same four registers as kK25NormalAfter, so switching between the two readouts leaves
// no value of the previous one behind. Keep the register sets of both lists equal when adding one.
constexpr RegInitEntry kK25HighSpeedAfter[] = {{0x3050, 0}, {0x341C, 0xFF}, {0x341D, 1}, {0x319D, 0}};
// These are the values kK24Trailing leaves in the same registers, and ORQK25 uses that list after
// its start-up table. A camera fresh from start-up therefore already matches the normal readout,
// and a change here belongs there too.
constexpr RegInitEntry kK25NormalAfter[] = {{0x3050, 1}, {0x341C, 0x47}, {0x341D, 0}, {0x319D, 1}};

// ORQK26: the readout sits in 0x3005, 0x3044 and 0x305C around the read-modify-write of 0x3009.
constexpr RegInitEntry kK26Trailing[] = {{0x305C, 0x18}, {0x305D, 0x00}, {0x305E, 0x20}, {0x305F, 0x00},
                                         {0x3044, 0xF1}, {0x3005, 0x01}, {0x3036, 0x08}, {0x3007, 0x40}};
// The other families write 0x3002 = 1 in their trailing lists. ORQK26 leaves it out of
// kK26Trailing and writes it here, so emptying this list would drop that write altogether.
constexpr RegInitEntry kK26AfterDDRInit[] = {{0x3002, 0x01}, {0x3049, 0x00}};
// CoreSensorMode sends this, then clears bits 0 and 1 of 0x3009, then sends the after list. If
// 0x3009 reads 0x11 it becomes 0x10: the readout bits go and the gain bit 4 stays.
constexpr RegInitEntry kK26HighSpeedBefore[] = {{0x3005, 0}};
// 0x3044 and 0x305C follow the change of 0x3009. Both are also in kK26NormalAfter, so leaving high
// speed restores them.
constexpr RegInitEntry kK26HighSpeedAfter[] = {{0x3044, 0xF0}, {0x305C, 0x28}};
// The same value as in kK26Trailing. After it CoreSensorMode sets bit 0 of 0x3009, so 0x10 becomes
// 0x11 with the gain bit unchanged.
constexpr RegInitEntry kK26NormalBefore[] = {{0x3005, 1}};
// Repeats what kK26Trailing wrote at start-up. If the normal values change, both lists have to
// follow.
constexpr RegInitEntry kK26NormalAfter[] = {{0x3044, 0xF1}, {0x305C, 0x18}};

// ORQK34.
constexpr RegInitEntry kK34Trailing[] = {{0x3002, 1}, {0x3018, 4}, {0x3050, 1}, {0x319D, 1}};
// Goes with a line of 202 in the readout table, half of the 404 of the normal readout. The
// register values and iMinPkg belong together: changing one without the other makes the line time
// disagree with the sensor's readout.
constexpr RegInitEntry kK34HighSpeedAfter[] = {{0x3050, 0}, {0x319D, 0}};
// Equal to the last two entries of kK34Trailing, so start-up and a later return to the normal
// readout end in the same state.
constexpr RegInitEntry kK34NormalAfter[] = {{0x3050, 1}, {0x319D, 1}};

// Map B (ORQK35, ORQK36): 0x301C..0x3022 and 0x3031/0x3032 select the readout, 0x30D5 the
// binning path.
constexpr RegInitEntry kK35Trailing[] = {{0x3002, 1}, {0x301C, 4}, {0x3020, 0}, {0x3021, 0},
                                         {0x3022, 2}, {0x3031, 0}, {0x3032, 1}};
// Common to all the readout rows of ORQK35, which differ in what follows it. kK35Trailing leaves
// 0x3020 and 0x3021 at 0 and this list sets them to 1, so the start-up writes alone do not give
// the state of a selected readout.
constexpr RegInitEntry kK35ModeBefore[] = {{0x301C, 4}, {0x3020, 1}, {0x3021, 1}, {0x3022, 2}};
// 0x3031 is 0 in both after lists; the two readouts are told apart by 0x3032, 0 here and 1 in the
// normal list.
constexpr RegInitEntry kK35HighSpeedAfter[] = {{0x3031, 0}, {0x3032, 0}};
constexpr RegInitEntry kK35NormalAfter[] = {{0x3031, 0}, {0x3032, 1}};
// Matches the normal readout, kK36ModeBefore followed by kK36NormalAfter, except that 0x30D5 is
// not written here. That register gets its value from the lists of the readout rows.
constexpr RegInitEntry kK36Trailing[] = {{0x3002, 1}, {0x301C, 4}, {0x3020, 0}, {0x3021, 0},
                                         {0x3022, 0}, {0x3031, 1}, {0x3032, 1}};
// A complete list with nothing left for the after step. It differs from the unbinned readouts in
// 0x3020 to 0x3022 and in the binning path 0x30D5, which is 2 here and 4 there.
constexpr RegInitEntry kK36HwBin[] = {{0x301C, 4}, {0x3020, 1}, {0x3021, 1}, {0x3022, 1},
                                      {0x3031, 0}, {0x3032, 1}, {0x30D5, 2}};
// Also undoes hardware binning: 0x3020 to 0x3022 return to 0 and 0x30D5 to 4. Without these
// entries a change from binned to full readout would keep the binning path.
constexpr RegInitEntry kK36ModeBefore[] = {{0x301C, 4}, {0x3020, 0}, {0x3021, 0}, {0x3022, 0}, {0x30D5, 4}};
// The pair 0x3031 and 0x3032 is written in full by every readout: 0 and 0 here, 1 and 1 for
// normal, 0 and 1 for hardware binning. Neither value may be left to the readout that came before.
constexpr RegInitEntry kK36HighSpeedAfter[] = {{0x3031, 0}, {0x3032, 0}};
constexpr RegInitEntry kK36NormalAfter[] = {{0x3031, 1}, {0x3032, 1}};

// InitCamera's end: the sensor in standby (ORQK34 also holds its output).
constexpr RegInitEntry kStandbyEnd[] = {{0x3000, 1}};
constexpr RegInitEntry kK34StandbyEnd[] = {{0x3000, 1}, {0x3004, 4}};

// Shared by ORQK24 and ORQK25. The largest offset, 70, lies within the iOffsetMax of 200 that both
// tables give.
constexpr Presets kK24Presets{.iLowGain = 0, .iOffsetLowGain = 10, .iOffsetUnityGain = 20, .iHighGain = 360,
                              .iOffsetHighGain = 70};
// The iUsb3Rate of every family here but ORQK26, which has 371250 of its own. Changing it moves
// five families at once.
constexpr int32_t kRate381 = 381000;

// ---- The family tables ------------------------------------------------------------------------
const Colour12Family kK24{
    .name = "ORQK24", .layout = Layout::MapA,
    .iMaxWidth = 3840, .iMaxHeight = 2160, .dPixelSize = 2.0, .bins = {1, 2, 3, 4}, .iLineLength = 213,
    .iWBRDefault = 52, .iWBBDefault = 95, .iOffsetMax = 200, .presets = kK24Presets, .bHardwareBinControl = true,
    .iUsb3Rate = kRate381,
    .sensorInit = kK24SensorInit, .sensorInitFilledIn = &kSensorInitFilledIn,
    .trailing = kK24Trailing, .bInitInHold = true, .afterDDRInit = {},
    .bInitEndsStopped = true, .initEnd = kStandbyEnd,
    .readout = {
        {.iMinPkg = 213, .iMinPkg16 = 0, .iYOffset = 12, .iExtraLines = 42, .before = kK24HwBin, .after = {}},  // hardware bin
        {.iMinPkg = 213, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 56, .before = kMode4, .after = {}},  // high speed
        {.iMinPkg = 213, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 56, .before = kMode4, .after = kK24NormalAfter},  // normal
    },
    .bHwBinReadout = false, .bHighSpeed8BitOnly = true,
    .bCameraBins = true,
    .regs = {},
    .start = {.firstColumn = 48, .columnGrid = 12, .columnAdd = 48, .firstRow = 176, .rowsInPairs = true},
    .winHeightScale = 1, .winHeightAdd = 0, .frameEndCap = 4640, .bStartWrites3018 = false,
    .fShutterOffsetUs = 2.303f, .fShutterOffsetHsUs = 1.468f,
    .iShutterMargin = 5, .iShutterMarginHwBin = 5, .iExpLinesTail = 5,
    .bSensorVmax = false, .bLongBitsInSetExp = false, .bShutterLine = true, .lineFactor = 1,
    .bStepped = false, .bLongBitsEveryPass = true, .iShortPreStopMs = 200, .bFrameBytesFromRegion = false,
    .bLateMark = true,
};
// The readout rows are picked by position, so their order (hardware bin, high speed, normal) is
// fixed. iLineLength repeats the iMinPkg of the normal row, 155 here, and the other tables keep
// the same rule. A 0 in bins fills a place with no binning factor. Members left out of regs and
// start take the defaults of their types.
const Colour12Family kK25{
    .name = "ORQK25", .layout = Layout::MapA,
    .iMaxWidth = 2616, .iMaxHeight = 1960, .dPixelSize = 2.0, .bins = {1, 2, 0, 0}, .iLineLength = 155,
    .iWBRDefault = 52, .iWBBDefault = 95, .iOffsetMax = 200, .presets = kK24Presets, .bHardwareBinControl = true,
    .iUsb3Rate = kRate381,
    .sensorInit = kK25SensorInit, .sensorInitFilledIn = &kSensorInitFilledIn,
    .trailing = kK24Trailing, .bInitInHold = true, .afterDDRInit = {},
    .bInitEndsStopped = true, .initEnd = kStandbyEnd,
    .readout = {
        {.iMinPkg = 282, .iMinPkg16 = 0, .iYOffset = 12, .iExtraLines = 42, .before = kK25HwBin, .after = {}},  // hardware bin
        {.iMinPkg = 282, .iMinPkg16 = 0, .iYOffset = 4, .iExtraLines = 2072, .before = kMode4, .after = kK25HighSpeedAfter},  // high speed
        {.iMinPkg = 155, .iMinPkg16 = 0, .iYOffset = 4, .iExtraLines = 2072, .before = kMode4, .after = kK25NormalAfter},  // normal
    },
    .bHwBinReadout = true, .bHighSpeed8BitOnly = false,
    .bCameraBins = false,
    .regs = {},
    .start = {.firstColumn = 48, .columnGrid = 12, .columnAdd = 0, .firstRow = 176, .rowsInPairs = false},
    .winHeightScale = 2, .winHeightAdd = 8, .frameEndCap = 4172, .bStartWrites3018 = true,
    .fShutterOffsetUs = 0.0f, .fShutterOffsetHsUs = 0.0f,
    .iShutterMargin = 9, .iShutterMarginHwBin = 17, .iExpLinesTail = 6,
    .bSensorVmax = true, .bLongBitsInSetExp = true, .bShutterLine = true, .lineFactor = 1,
    .bStepped = false, .bLongBitsEveryPass = false, .iShortPreStopMs = 200, .bFrameBytesFromRegion = true,
    .bLateMark = true,
};
// CoreSensorMode copies iMinPkg, iYOffset and iExtraLines from the chosen row. With the high-speed
// flag set, an 8-bit image type gets 148, while type 3 and 16-bit get 274 all the same. The first
// row repeats the normal one to keep the other two at their positions. CoreSetExp works with its
// own constants of 2 rather than the shutter fields here: in a frame of 1000 lines, an exposure of
// 100 lines that fits the frame time gives SHS1 = 1000 - 1 - 100 = 899 and iExpLines = 1000 - 899
// - 2 = 99.
const Colour12Family kK26{
    .name = "ORQK26", .layout = Layout::Core,
    .iMaxWidth = 1936, .iMaxHeight = 1096, .dPixelSize = 3.75, .bins = {1, 2, 0, 0}, .iLineLength = 274,
    .iWBRDefault = 52, .iWBBDefault = 95, .iOffsetMax = 240,
    .presets = {.iLowGain = 0, .iOffsetLowGain = 10, .iOffsetUnityGain = 20, .iHighGain = 300, .iOffsetHighGain = 140},
    .bHardwareBinControl = false, .iUsb3Rate = 371250,
    .sensorInit = kK26SensorInit, .sensorInitFilledIn = nullptr,
    .trailing = kK26Trailing, .bInitInHold = false, .afterDDRInit = kK26AfterDDRInit,
    .bInitEndsStopped = false, .initEnd = {},
    .readout = {
        {.iMinPkg = 274, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 18, .before = kK26NormalBefore, .after = kK26NormalAfter},  // never used
        {.iMinPkg = 148, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 18, .before = kK26HighSpeedBefore, .after = kK26HighSpeedAfter},  // high speed
        {.iMinPkg = 274, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 18, .before = kK26NormalBefore, .after = kK26NormalAfter},  // normal
    },
    .bHwBinReadout = false, .bHighSpeed8BitOnly = true,
    .bCameraBins = false,
    .regs = {.hmax = 0},
    .start = {},
    .winHeightScale = 1, .winHeightAdd = 0, .frameEndCap = 0, .bStartWrites3018 = false,
    .fShutterOffsetUs = 0.0f, .fShutterOffsetHsUs = 0.0f,
    .iShutterMargin = 2, .iShutterMarginHwBin = 2, .iExpLinesTail = 2,
    .bSensorVmax = false, .bLongBitsInSetExp = true, .bShutterLine = false, .lineFactor = 1,
    .bStepped = true, .bLongBitsEveryPass = false, .iShortPreStopMs = 200, .bFrameBytesFromRegion = false,
    .bLateMark = false,
};
// The window code adds fixed offsets to a start on a grid of 12 columns and 4 rows. A centred 1280
// x 720 region at bin 1 starts at 716, 408, is put on the grid at 708, 408 and is sent as 744,
// 468. Its 720 rows are sent as 742. That 22 is a constant of Cam_SetResolution, so editing
// winHeightAdd alone does not change the height sent there. regs replaces the gain switch register
// and keeps the defaults for the rest.
const Colour12Family kK34{
    .name = "ORQK34", .layout = Layout::MapA34,
    .iMaxWidth = 2712, .iMaxHeight = 1536, .dPixelSize = 2.9, .bins = {1, 2, 0, 0}, .iLineLength = 404,
    .iWBRDefault = 52, .iWBBDefault = 95, .iOffsetMax = 200,
    .presets = {.iLowGain = 0, .iOffsetLowGain = 5, .iOffsetUnityGain = 10, .iHighGain = 380, .iOffsetHighGain = 30},
    .bHardwareBinControl = false, .iUsb3Rate = kRate381,
    .sensorInit = kK34SensorInit, .sensorInitFilledIn = &kSensorInitFilledIn,
    .trailing = kK34Trailing, .bInitInHold = true, .afterDDRInit = {},
    .bInitEndsStopped = true, .initEnd = kK34StandbyEnd,
    .readout = {
        {.iMinPkg = 404, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 56, .before = kMode4, .after = kK34NormalAfter},  // never used
        {.iMinPkg = 202, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 56, .before = kMode4, .after = kK34HighSpeedAfter},  // high speed
        {.iMinPkg = 404, .iMinPkg16 = 0, .iYOffset = 0, .iExtraLines = 56, .before = kMode4, .after = kK34NormalAfter},  // normal
    },
    .bHwBinReadout = false, .bHighSpeed8BitOnly = false,
    .bCameraBins = false,
    .regs = {.gainSwitch = 0x3019},
    .start = {},
    .winHeightScale = 1, .winHeightAdd = 22, .frameEndCap = 0, .bStartWrites3018 = true,
    .fShutterOffsetUs = 0.0f, .fShutterOffsetHsUs = 0.0f,
    .iShutterMargin = 6, .iShutterMarginHwBin = 6, .iExpLinesTail = 6,
    .bSensorVmax = true, .bLongBitsInSetExp = true, .bShutterLine = false, .lineFactor = 1,
    .bStepped = true, .bLongBitsEveryPass = false, .iShortPreStopMs = 200, .bFrameBytesFromRegion = true,
    .bLateMark = true,
};
// Map B: start, window, shutter, gain and black level of the ORQK35 and ORQK36 sensors.
constexpr RegisterMapA kMapB{.startX = 0x303C, .width = 0x303E, .startY = 0x3044, .height = 0x3046,
                             .hmax = 0x3028, .vmax = 0, .ssh1 = 0x3050, .gain = 0x3084, .offset = 0x30DC,
                             .gainSwitch = 0x3034};
// Shared by ORQK35 and ORQK36 although their offset ranges differ, 200 and 400; zero offsets fit
// both.
constexpr Presets kMapBPresets{.iLowGain = 0, .iOffsetLowGain = 0, .iOffsetUnityGain = 0, .iHighGain = 300,
                               .iOffsetHighGain = 0};
// lineFactor 2 doubles the start in both directions: column 96, row 50 is sent as 192 and 100.
// Size is doubled separately in Cam_SetResolution, which picks the formula by bCameraBins being
// false: 1920 x 1080 becomes a width of 3840 and a height of 2 x 1080 + 48 = 2208. winHeightScale
// and winHeightAdd hold the same 2 and 48, but that function does not read them. bCameraBins being
// false also selects the start grid of 6 columns.
const Colour12Family kK35{
    .name = "ORQK35", .layout = Layout::MapB,
    .iMaxWidth = 1920, .iMaxHeight = 1080, .dPixelSize = 5.8, .bins = {1, 2, 0, 0}, .iLineLength = 155,
    .iWBRDefault = 60, .iWBBDefault = 70, .iOffsetMax = 200, .presets = kMapBPresets, .bHardwareBinControl = false,
    .iUsb3Rate = kRate381,
    .sensorInit = kK35SensorInit, .sensorInitFilledIn = &kSensorInitFilledIn,
    .trailing = kK35Trailing, .bInitInHold = true, .afterDDRInit = {},
    .bInitEndsStopped = true, .initEnd = kStandbyEnd,
    .readout = {
        {.iMinPkg = 155, .iMinPkg16 = 0, .iYOffset = 12, .iExtraLines = 42, .before = kK35ModeBefore, .after = kK35NormalAfter},  // never used
        {.iMinPkg = 98, .iMinPkg16 = 0, .iYOffset = 12, .iExtraLines = 42, .before = kK35ModeBefore, .after = kK35HighSpeedAfter},  // high speed
        {.iMinPkg = 155, .iMinPkg16 = 0, .iYOffset = 12, .iExtraLines = 42, .before = kK35ModeBefore, .after = kK35NormalAfter},  // normal
    },
    .bHwBinReadout = false, .bHighSpeed8BitOnly = false,
    .bCameraBins = false,
    .regs = kMapB,
    .start = {},
    .winHeightScale = 2, .winHeightAdd = 48, .frameEndCap = 0, .bStartWrites3018 = false,
    .fShutterOffsetUs = 0.0f, .fShutterOffsetHsUs = 0.0f,
    .iShutterMargin = 6, .iShutterMarginHwBin = 6, .iExpLinesTail = 6,
    .bSensorVmax = false, .bLongBitsInSetExp = true, .bShutterLine = true, .lineFactor = 2,
    .bStepped = false, .bLongBitsEveryPass = false, .iShortPreStopMs = 225, .bFrameBytesFromRegion = true,
    .bLateMark = false,
};
// bCameraBins lets SetResolution use hardware binning at bin 2 and 4; bin 3 does not take that
// path. A binned camera window of 1920 x 1080 is sent as 3840 x 2184 (twice the size plus 24
// lines), and a full 3840 x 2160 window as 3840 x 2182. At bin 4 the fit is tested on twice the
// output size: width 960 gives 1920, a multiple of 12, and passes, while 958 gives 1916 and is
// refused. This is the one family with a nonzero iMinPkg16.
const Colour12Family kK36{
    .name = "ORQK36", .layout = Layout::MapB,
    .iMaxWidth = 3840, .iMaxHeight = 2160, .dPixelSize = 2.9, .bins = {1, 2, 3, 4}, .iLineLength = 300,
    .iWBRDefault = 57, .iWBBDefault = 68, .iOffsetMax = 400, .presets = kMapBPresets, .bHardwareBinControl = true,
    .iUsb3Rate = kRate381,
    .sensorInit = kK36SensorInit, .sensorInitFilledIn = &kSensorInitFilledIn,
    .trailing = kK36Trailing, .bInitInHold = true, .afterDDRInit = {},
    .bInitEndsStopped = true, .initEnd = kStandbyEnd,
    .readout = {
        {.iMinPkg = 224, .iMinPkg16 = 0, .iYOffset = 12, .iExtraLines = 58, .before = kK36HwBin, .after = {}},  // hardware bin
        {.iMinPkg = 224, .iMinPkg16 = 444, .iYOffset = 22, .iExtraLines = 56, .before = kK36ModeBefore, .after = kK36HighSpeedAfter},  // high speed
        {.iMinPkg = 300, .iMinPkg16 = 444, .iYOffset = 22, .iExtraLines = 56, .before = kK36ModeBefore, .after = kK36NormalAfter},  // normal
    },
    .bHwBinReadout = false, .bHighSpeed8BitOnly = false,
    .bCameraBins = true,
    .regs = kMapB,
    .start = {},
    .winHeightScale = 1, .winHeightAdd = 22, .frameEndCap = 0, .bStartWrites3018 = false,
    .fShutterOffsetUs = 0.0f, .fShutterOffsetHsUs = 0.0f,
    .iShutterMargin = 6, .iShutterMarginHwBin = 6, .iExpLinesTail = 6,
    .bSensorVmax = false, .bLongBitsInSetExp = true, .bShutterLine = true, .lineFactor = 1,
    .bStepped = false, .bLongBitsEveryPass = false, .iShortPreStopMs = 225, .bFrameBytesFromRegion = false,
    .bLateMark = true,
};

// ---- The class rows, in product-table order -----------------------------------------------------
constexpr float kK24ElecPerADU = 3.18f;

// className is the lookup key and has to equal the C++ class name letter for letter, because the
// constructors look up their own name as text. Rows point to the family tables, so a Pro class and
// its plain class share one table and an edit there reaches both. bPro and bDDR agree in every
// row. bGuidePort does not follow from them: ORQK34MC Pro has the port and the other Pro rows do
// not.
constexpr Colour12Model kModels[] = {
    {.className = "CCameraK24MC", .modelName = "QVX ORQK24MC", .shortName = "ORQK24MC", .family = &kK24,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK24MC_Pro", .modelName = "QVX ORQK24MC Pro", .shortName = "ORQK24MC Pro", .family = &kK24,
     .bPro = true, .bDDR = true, .bGuidePort = false, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK25MC", .modelName = "QVX ORQK25MC", .shortName = "ORQK25MC", .family = &kK25,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK25MC_Pro", .modelName = "QVX ORQK25MC Pro", .shortName = "ORQK25MC Pro", .family = &kK25,
     .bPro = true, .bDDR = true, .bGuidePort = false, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK26MC", .modelName = "QVX ORQK26MC", .shortName = "ORQK26MC", .family = &kK26,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = 4.56f},
    {.className = "CCameraK26MC_C", .modelName = "QVX ORQK26MC-Cool", .shortName = "ORQK26MC-C", .family = &kK26,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = 4.56f},
    {.className = "CCameraK26MC_Pro", .modelName = "QVX ORQK26MC-Pro", .shortName = "ORQK26MC-Pro", .family = &kK26,
     .bPro = true, .bDDR = true, .bGuidePort = false, .fElecPerADU = 4.56f},
    {.className = "CCameraK34MC", .modelName = "QVX ORQK34MC", .shortName = "ORQK34MC", .family = &kK34,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = 2.525f},
    {.className = "CCameraK34MC_Pro", .modelName = "QVX ORQK34MC Pro", .shortName = "ORQK34MC Pro", .family = &kK34,
     .bPro = true, .bDDR = true, .bGuidePort = true, .fElecPerADU = 2.525f},
    {.className = "CCameraK35MC", .modelName = "QVX ORQK35MC", .shortName = "ORQK35MC", .family = &kK35,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = 11.3f},
    {.className = "CCameraK35MC_Pro", .modelName = "QVX ORQK35MC Pro", .shortName = "ORQK35MC Pro", .family = &kK35,
     .bPro = true, .bDDR = true, .bGuidePort = false, .fElecPerADU = 11.3f},
    {.className = "CCameraK36MC", .modelName = "QVX ORQK36MC", .shortName = "ORQK36MC", .family = &kK36,
     .bPro = false, .bDDR = false, .bGuidePort = true, .fElecPerADU = kK24ElecPerADU},
    {.className = "CCameraK36MC_Pro", .modelName = "QVX ORQK36MC Pro", .shortName = "ORQK36MC Pro", .family = &kK36,
     .bPro = true, .bDDR = true, .bGuidePort = false, .fElecPerADU = kK24ElecPerADU},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const Colour12Model &RowOf(std::string_view className) {
    // Compares whole names, so CCameraK26MC does not match the row of CCameraK26MC_C. The first
    // match wins; a second row with the same class name would be out of reach.
    for (const Colour12Model &m : kModels)
        if (className == m.className) return m;
    // Reaching a throw during constant evaluation is a compile error, and consteval allows no
    // other evaluation, so no exception can come from here at run time.
    throw "no such colour 12-bit camera class";
}

}  // namespace

// A view of the static table, not a copy; it stays valid for the whole run. The table is
// initialised at compile time, so this can be called while other static objects are still being
// built.
std::span<const Colour12Model> Models() { return kModels; }

namespace {

// The classes in row order; the model factory gets them (for every product ID of each class) while
// the library loads.
const api::FamilyRegistration &Registration() {
    // A local static is built on the first call, once, even with several threads. Whoever comes
    // first, the load-time reference below or a call to FactoryRows, gets finished rows. A new
    // class needs its entry here, a row in kModels and a constructor line at the end.
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK24MC),
        ORQ_FAMILY_CLASS(CCameraK24MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK25MC),
        ORQ_FAMILY_CLASS(CCameraK25MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK26MC),
        ORQ_FAMILY_CLASS(CCameraK26MC_C),
        ORQ_FAMILY_CLASS(CCameraK26MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK34MC),
        ORQ_FAMILY_CLASS(CCameraK34MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK35MC),
        ORQ_FAMILY_CLASS(CCameraK35MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK36MC),
        ORQ_FAMILY_CLASS(CCameraK36MC_Pro),
    };
    return r;
}
// Its initialiser is the point: it calls Registration() when the library loads, before anyone asks
// for the rows. Without it, registration would wait for the first FactoryRows call.
const api::FamilyRegistration &kRegistration = Registration();

}  // namespace

// Goes through the function rather than kRegistration, which may not be bound yet when another
// source file's static initialisation calls this.
std::span<const api::FactoryRow> FactoryRows() { return Registration().Rows(); }

}  // namespace orq::colour12

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_COLOUR12_CTOR(Name) \
    Name::Name() : Colour12Camera(orq::colour12::RowOf(#Name)) {}

// Expands to a constructor that passes RowOf("CCameraK24MC") to the base. The row is fixed while
// compiling, and the base receives a reference to the static table entry. The classes are global,
// so these lines stand outside the namespace; RowOf is still reachable by its qualified name
// because its unnamed namespace is in this same source file.
ORQ_COLOUR12_CTOR(CCameraK24MC)
ORQ_COLOUR12_CTOR(CCameraK24MC_Pro)
ORQ_COLOUR12_CTOR(CCameraK25MC)
ORQ_COLOUR12_CTOR(CCameraK25MC_Pro)
ORQ_COLOUR12_CTOR(CCameraK26MC)
ORQ_COLOUR12_CTOR(CCameraK26MC_C)
ORQ_COLOUR12_CTOR(CCameraK26MC_Pro)
ORQ_COLOUR12_CTOR(CCameraK34MC)
ORQ_COLOUR12_CTOR(CCameraK34MC_Pro)
ORQ_COLOUR12_CTOR(CCameraK35MC)
ORQ_COLOUR12_CTOR(CCameraK35MC_Pro)
ORQ_COLOUR12_CTOR(CCameraK36MC)
ORQ_COLOUR12_CTOR(CCameraK36MC_Pro)

#undef ORQ_COLOUR12_CTOR
