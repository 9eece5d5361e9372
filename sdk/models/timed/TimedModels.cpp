// The timed families ORQK39 to ORQK45 as data: mode registers per readout, the family table, the
// 23 class rows, the class constructors and the factory rows, which the factory gets when the
// library loads.
#include <algorithm>
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sdk/models/timed/TimedSensorTables.h"

namespace orq::timed {

namespace {

// ---- Trailing writes after each start-up table ------------------------------------------------
constexpr RegInitEntry kK39Trailing[] = {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 2}, {0x3023, 1}};
// ORQK41 and ORQK42 use this table as well, so a change here reaches three families. It leaves
// 0x301B at 0, the unbinned value, and 0x3022 and 0x3023 at 1, the values the normal readout of
// all three writes.
constexpr RegInitEntry kK40Trailing[] = {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}};
// Differs from kK40Trailing only in 0x3002, which ends at 0 here. The 20 in 0x3018 must stay equal
// to the one in kStartPreamble3018, which this family writes again ahead of each start.
constexpr RegInitEntry kK43Trailing[] = {{0x3002, 0}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}};
// 0x3018 ends at 4 here, against 20 in the tables above. ORQK44 has an empty start preamble and no
// mode table that touches 0x3018, so none of its other tables here changes the value.
constexpr RegInitEntry kK44Trailing[] = {{0x3002, 1}, {0x3018, 4}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}};
// Another register layout: 0x3022 is this sensor's binning register, 0 for off as in kK45BinOff,
// and 0x3031 and 0x3032 take the values kK45Normal writes.
constexpr RegInitEntry kK45Trailing[] = {{0x3002, 1}, {0x301C, 20}, {0x3022, 0}, {0x3031, 1}, {0x3032, 1}};

// ---- Mode registers: before and after the FPGA's data-mode change -------------------------------
// Sensors with the 0x30D5 / 0x4231 pair (ORQK39, ORQK42, ORQK43).
constexpr RegInitEntry kBinOn30D5_8[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}, {0x30D5, 2}, {0x4231, 8}};
// ORQK42's version of the table above, with 24 in 0x4231 instead of 8. In each family of this
// group the binned value of 0x4231 equals the one its high-speed table writes: 8 for ORQK39 and
// ORQK43, 24 for ORQK42.
constexpr RegInitEntry kBinOn30D5_24[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}, {0x30D5, 2}, {0x4231, 24}};
// Takes back only 0x301B and 0x30D5. The other three registers a binned table sets (0x3022,
// 0x3023, 0x4231) are put right by the high-speed or normal table written after the data-mode
// change, so those tables must keep all three.
constexpr RegInitEntry kBinOff30D5[] = {{0x301B, 0}, {0x30D5, 4}};
// ORQK43's high-speed slot names this table too. Compared with kK39Normal it changes 0x3022 and
// 0x4231; 0x3023 is 1 in both but has to be written, so that the table gives the same result
// whichever readout came before.
constexpr RegInitEntry kK39HighSpeed[] = {{0x3022, 0}, {0x3023, 1}, {0x4231, 8}};
// 0x3022 is 2 here, as kK39Trailing leaves it, where the normal tables of the other families in
// this group write 1.
constexpr RegInitEntry kK39Normal[] = {{0x3022, 2}, {0x3023, 1}, {0x4231, 24}};
// The values of 0x4231 run the other way round from ORQK39: 24 for high speed and 8 for normal.
// This readout also clears 0x3023, which ORQK42's binned table sets to 1.
constexpr RegInitEntry kK42HighSpeed[] = {{0x3022, 0}, {0x3023, 0}, {0x4231, 24}};
constexpr RegInitEntry kK42Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x4231, 8}};
// As kK39Normal but with 1 in 0x3022, the value kK43Trailing leaves, so the two families cannot
// share one normal table.
constexpr RegInitEntry kK43Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x4231, 24}};

// Sensors with the 0x3C38 register (ORQK40, ORQK41).
constexpr RegInitEntry kBinOff[] = {{0x301B, 0}};
// Shared by ORQK40 and ORQK41. Leaving binning takes kBinOff for 0x301B and then an unbinned table
// for 0x3022, 0x3023 and 0x3C38.
constexpr RegInitEntry kBinOn3C38[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}, {0x3C38, 35}};
// The same three values as in kBinOn3C38, so on ORQK40 the binned and the high-speed readout
// differ in these tables only by 0x301B.
constexpr RegInitEntry kK40HighSpeed[] = {{0x3022, 0}, {0x3023, 1}, {0x3C38, 35}};
constexpr RegInitEntry kK40Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x3C38, 33}};
// 0x3015 goes with the readout on ORQK41: 4 here and 5 in kK41Normal. Both tables write it, so a
// switch between the two in either direction sets it.
constexpr RegInitEntry kK41HighSpeed[] = {{0x3022, 0}, {0x3023, 0}, {0x3C38, 35}, {0x3015, 4}};
constexpr RegInitEntry kK41Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x3C38, 33}, {0x3015, 5}};

// ORQK44.
constexpr RegInitEntry kK44BinOn[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}};
// Matches kK44BinOn apart from 0x301B, which kBinOff clears before the data-mode change. ORQK44
// has no third mode register in its tables; high speed and normal differ by 0x3022 alone.
constexpr RegInitEntry kK44HighSpeed[] = {{0x3022, 0}, {0x3023, 1}};
constexpr RegInitEntry kK44Normal[] = {{0x3022, 1}, {0x3023, 1}};

// ORQK45.
constexpr RegInitEntry kK45BinOn[] = {{0x3022, 1}, {0x3031, 0}, {0x3032, 1}, {0x3701, 35}};
// Clears 0x3022 only. The other registers of kK45BinOn (0x3031, 0x3032, 0x3701) are rewritten by
// the high-speed or normal table that follows.
constexpr RegInitEntry kK45BinOff[] = {{0x3022, 0}};
// 0x3701 has the binned value 35 here, while 0x3032 drops to 0, which neither kK45BinOn nor
// kK45Normal writes.
constexpr RegInitEntry kK45HighSpeed[] = {{0x3031, 0}, {0x3032, 0}, {0x3701, 35}};
constexpr RegInitEntry kK45Normal[] = {{0x3031, 1}, {0x3032, 1}, {0x3701, 33}};

// ORQK39 and ORQK43 write 0x3018 again, as the start-up left it, ahead of each new start.
constexpr RegInitEntry kStartPreamble3018[] = {{0x3018, 20}};

// ---- The family table ---------------------------------------------------------------------------
const TimedFamily kK39{
    .name = "ORQK39",
    .iMaxWidth = 3840, .iMaxHeight = 2160, .dPixelSize = 2.9, .bBinsTo4 = true,
    .iGainDefault = 200, .iOffsetMax = 200,
    .iOffsetLowGain = 3, .iOffsetUnityGain = 3, .iOffsetHighGain = 3,
    .iUnityGain = 252, .iWBRDefault = 55, .iWBBDefault = 75, .bHighSpeed = true,
    .sensorInit = kK39SensorInit, .trailing = kK39Trailing,
    .readout = {
        {.iSkipLines = 2, .iBlankLines = 30, .iMinPkg = 83, .before = {}, .after = kBinOn30D5_8},  // hardware bin
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 192, .before = kBinOff30D5, .after = kK39HighSpeed},  // high speed
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 192, .before = kBinOff30D5, .after = kK39Normal},  // normal
    },
    .winWidthReg = 0x303E, .winHeightScale = 1, .winHeightAdd = 0, .winHeightAlign = 4, .winHeightHwBinFactor = 2,
    .startXReg = 0x303C, .startYScale = 1, .startPreamble = kStartPreamble3018, .bLogRegion = false,
    .hmaxReg = 0x302C, .hwBinStretchVmaxAdd = 1108, .hwBinShortVmaxAdd = 100, .bLimit90 = true,
    .gainReg = 0x306C, .bGainSwitch = true, .iGainSwitchAt = 252, .iGainSwitchSub = 150,
    .offsetReg = 0x30DC, .bBrightness200 = true,
};
// Window heights round up to 16 lines: the full 1080 rows become 1088, and the 2 skip lines make
// 1090. Under hardware binning the window is 2 * (H + 2), so H = 540 gives 1084, and a short
// exposure's frame is 2 * (30 + 540) + 0 = 1140 lines. A stretched binned frame of n = 2000 has
// VMAX 2548 and SSH1 548. The conversion-gain switch comes on at gain 252, from where the code
// counts gain less 150, so it restarts at 102. High speed cuts the shortest line from 230 to 163
// clock periods.
const TimedFamily kK40{
    .name = "ORQK40",
    .iMaxWidth = 1920, .iMaxHeight = 1080, .dPixelSize = 2.9, .bBinsTo4 = false,
    .iGainDefault = 0, .iOffsetMax = 300,
    .iOffsetLowGain = 2, .iOffsetUnityGain = 5, .iOffsetHighGain = 15,
    .iUnityGain = 252, .iWBRDefault = 55, .iWBBDefault = 75, .bHighSpeed = true,
    .sensorInit = kK40SensorInit, .trailing = kK40Trailing,
    .readout = {
        {.iSkipLines = 2, .iBlankLines = 30, .iMinPkg = 163, .before = {}, .after = kBinOn3C38},  // hardware bin
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 163, .before = kBinOff, .after = kK40HighSpeed},  // high speed
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 230, .before = kBinOff, .after = kK40Normal},  // normal
    },
    .winWidthReg = 0x303E, .winHeightScale = 1, .winHeightAdd = 0, .winHeightAlign = 16, .winHeightHwBinFactor = 2,
    .startXReg = 0x303C, .startYScale = 1, .startPreamble = {}, .bLogRegion = false,
    .hmaxReg = 0x302C, .hwBinStretchVmaxAdd = 548, .hwBinShortVmaxAdd = 0, .bLimit90 = false,
    .gainReg = 0x3070, .bGainSwitch = true, .iGainSwitchAt = 252, .iGainSwitchSub = 150,
    .offsetReg = 0x30DC, .bBrightness200 = false,
};
// Takes its trailing writes and binned mode table from ORQK40, but has its own skip lines: 4 under
// hardware binning and 2 otherwise. With H = 768 the binned window is 2 * (768 + 4) = 1544 lines;
// the full unbinned one is 1536 + 2 = 1538, as 1536 is already a multiple of 4. Each readout has
// its own shortest line: 92, 123 and 192 clock periods. This is the one family that logs its
// region and start.
const TimedFamily kK41{
    .name = "ORQK41",
    .iMaxWidth = 2704, .iMaxHeight = 1536, .dPixelSize = 2.9, .bBinsTo4 = false,
    .iGainDefault = 0, .iOffsetMax = 300,
    .iOffsetLowGain = 2, .iOffsetUnityGain = 5, .iOffsetHighGain = 15,
    .iUnityGain = 252, .iWBRDefault = 55, .iWBBDefault = 75, .bHighSpeed = true,
    .sensorInit = kK41SensorInit, .trailing = kK40Trailing,
    .readout = {
        {.iSkipLines = 4, .iBlankLines = 30, .iMinPkg = 92, .before = {}, .after = kBinOn3C38},  // hardware bin
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 123, .before = kBinOff, .after = kK41HighSpeed},  // high speed
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 192, .before = kBinOff, .after = kK41Normal},  // normal
    },
    .winWidthReg = 0x303E, .winHeightScale = 1, .winHeightAdd = 0, .winHeightAlign = 4, .winHeightHwBinFactor = 2,
    .startXReg = 0x303C, .startYScale = 1, .startPreamble = {}, .bLogRegion = true,
    .hmaxReg = 0x302C, .hwBinStretchVmaxAdd = 1108, .hwBinShortVmaxAdd = 0, .bLimit90 = false,
    .gainReg = 0x3070, .bGainSwitch = true, .iGainSwitchAt = 252, .iGainSwitchSub = 150,
    .offsetReg = 0x30DC, .bBrightness200 = false,
};
// The binned window counts 4 lines per row here: H = 992 gives 4 * (992 + 4) = 3984, though a
// short binned exposure's frame is still 2 * (30 + 992) = 2044 lines. Unity gain and the
// conversion-gain switch both sit at 170, from where the code counts gain less 80, so it restarts
// at 90. Unity gain is a fixed number, so the differing e/ADU figures of this family's class rows
// do not move it.
const TimedFamily kK42{
    .name = "ORQK42",
    .iMaxWidth = 2608, .iMaxHeight = 1984, .dPixelSize = 2.0, .bBinsTo4 = true,
    .iGainDefault = 0, .iOffsetMax = 300,
    .iOffsetLowGain = 2, .iOffsetUnityGain = 5, .iOffsetHighGain = 15,
    .iUnityGain = 170, .iWBRDefault = 55, .iWBBDefault = 75, .bHighSpeed = true,
    .sensorInit = kK42SensorInit, .trailing = kK40Trailing,
    .readout = {
        {.iSkipLines = 4, .iBlankLines = 30, .iMinPkg = 119, .before = {}, .after = kBinOn30D5_24},  // hardware bin
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 119, .before = kBinOff30D5, .after = kK42HighSpeed},  // high speed
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 143, .before = kBinOff30D5, .after = kK42Normal},  // normal
    },
    .winWidthReg = 0x303E, .winHeightScale = 1, .winHeightAdd = 0, .winHeightAlign = 4, .winHeightHwBinFactor = 4,
    .startXReg = 0x303C, .startYScale = 1, .startPreamble = {}, .bLogRegion = false,
    .hmaxReg = 0x302C, .hwBinStretchVmaxAdd = 1108, .hwBinShortVmaxAdd = 0, .bLimit90 = false,
    .gainReg = 0x3070, .bGainSwitch = true, .iGainSwitchAt = 170, .iGainSwitchSub = 80,
    .offsetReg = 0x30DC, .bBrightness200 = false,
};
// The high-speed readout is not offered, but its slot stays filled because readout is indexed by
// the Readout enum: leaving it out would move the normal readout to the wrong index. Both unbinned
// slots have the same line values. A short binned exposure gets 100 extra lines, so H = 1776 makes
// 2 * (30 + 1776) + 100 = 3712. iOffsetMax is 200 to fit the shared 0..200 offset body that
// bBrightness200 selects; change the two together. At gain 180 the code restarts at 180 - 78 =
// 102.
const TimedFamily kK43{
    .name = "ORQK43",
    .iMaxWidth = 3552, .iMaxHeight = 3552, .dPixelSize = 2.0, .bBinsTo4 = true,
    .iGainDefault = 200, .iOffsetMax = 200,
    .iOffsetLowGain = 3, .iOffsetUnityGain = 3, .iOffsetHighGain = 3,
    .iUnityGain = 180, .iWBRDefault = 55, .iWBBDefault = 75, .bHighSpeed = false,
    .sensorInit = kK43SensorInit, .trailing = kK43Trailing,
    .readout = {
        {.iSkipLines = 2, .iBlankLines = 30, .iMinPkg = 83, .before = {}, .after = kBinOn30D5_8},  // hardware bin
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 176, .before = kBinOff30D5, .after = kK39HighSpeed},  // high speed
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 176, .before = kBinOff30D5, .after = kK43Normal},  // normal
    },
    .winWidthReg = 0x303E, .winHeightScale = 1, .winHeightAdd = 0, .winHeightAlign = 4, .winHeightHwBinFactor = 2,
    .startXReg = 0x303C, .startYScale = 1, .startPreamble = kStartPreamble3018, .bLogRegion = false,
    .hmaxReg = 0x302C, .hwBinStretchVmaxAdd = 1808, .hwBinShortVmaxAdd = 100, .bLimit90 = true,
    .gainReg = 0x306C, .bGainSwitch = true, .iGainSwitchAt = 180, .iGainSwitchSub = 78,
    .offsetReg = 0x30DC, .bBrightness200 = true,
};
// Heights round up to 16 lines: 2160 is already a multiple and gives a window of 2162 with the
// skip lines, while a region of 1000 rows becomes 1008 + 2 = 1010. The shortest line is 172 clock
// periods in both unbinned readouts, so high speed gains nothing from iMinPkg here; binning lowers
// it to 120. At gain 182 the code restarts at 182 - 80 = 102. The offset range, up to 350, is the
// widest of the families.
const TimedFamily kK44{
    .name = "ORQK44",
    .iMaxWidth = 3840, .iMaxHeight = 2160, .dPixelSize = 2.0, .bBinsTo4 = true,
    .iGainDefault = 200, .iOffsetMax = 350,
    .iOffsetLowGain = 3, .iOffsetUnityGain = 3, .iOffsetHighGain = 15,
    .iUnityGain = 182, .iWBRDefault = 62, .iWBBDefault = 99, .bHighSpeed = true,
    .sensorInit = kK44SensorInit, .trailing = kK44Trailing,
    .readout = {
        {.iSkipLines = 2, .iBlankLines = 30, .iMinPkg = 120, .before = {}, .after = kK44BinOn},  // hardware bin
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 172, .before = kBinOff, .after = kK44HighSpeed},  // high speed
        {.iSkipLines = 2, .iBlankLines = 60, .iMinPkg = 172, .before = kBinOff, .after = kK44Normal},  // normal
    },
    .winWidthReg = 0x303E, .winHeightScale = 1, .winHeightAdd = 0, .winHeightAlign = 16, .winHeightHwBinFactor = 2,
    .startXReg = 0x303C, .startYScale = 1, .startPreamble = {}, .bLogRegion = false,
    .hmaxReg = 0x302C, .hwBinStretchVmaxAdd = 1112, .hwBinShortVmaxAdd = 0, .bLimit90 = false,
    .gainReg = 0x3070, .bGainSwitch = true, .iGainSwitchAt = 182, .iGainSwitchSub = 80,
    .offsetReg = 0x30DC, .bBrightness200 = false,
};
// This sensor counts two lines per row, so start Y is doubled (row 100 becomes 200) and the full
// window is 2192 * 2 + 1 = 4385, rounded up to 4388, plus 1 skip line = 4389. Under hardware
// binning H = 1096 gives 4 * (1096 + 1) = 4388. Window width, start X, HMAX, gain and offset have
// their own register addresses. The negative iUnityGain has unity gain worked out per class, as
// the rows carry 1.5 or 8.95 e/ADU. There is no conversion-gain switch, so its two figures are 0.
const TimedFamily kK45{
    .name = "ORQK45",
    .iMaxWidth = 3864, .iMaxHeight = 2192, .dPixelSize = 1.45, .bBinsTo4 = true,
    .iGainDefault = 0, .iOffsetMax = 300,
    .iOffsetLowGain = 2, .iOffsetUnityGain = 5, .iOffsetHighGain = 15,
    .iUnityGain = -1, .iWBRDefault = 55, .iWBBDefault = 75, .bHighSpeed = true,
    .sensorInit = kK45SensorInit, .trailing = kK45Trailing,
    .readout = {
        {.iSkipLines = 1, .iBlankLines = 30, .iMinPkg = 82, .before = {}, .after = kK45BinOn},  // hardware bin
        {.iSkipLines = 1, .iBlankLines = 60, .iMinPkg = 197, .before = kK45BinOff, .after = kK45HighSpeed},  // high speed
        {.iSkipLines = 1, .iBlankLines = 60, .iMinPkg = 234, .before = kK45BinOff, .after = kK45Normal},  // normal
    },
    .winWidthReg = 0x3042, .winHeightScale = 2, .winHeightAdd = 1, .winHeightAlign = 4, .winHeightHwBinFactor = 4,
    .startXReg = 0x3040, .startYScale = 2, .startPreamble = {}, .bLogRegion = false,
    .hmaxReg = 0x3028, .hwBinStretchVmaxAdd = 1108, .hwBinShortVmaxAdd = 0, .bLimit90 = false,
    .gainReg = 0x3090, .bGainSwitch = false, .iGainSwitchAt = 0, .iGainSwitchSub = 0,
    .offsetReg = 0x30E2, .bBrightness200 = false,
};

// ---- The class rows -----------------------------------------------------------------------------
constexpr TimedModel kModels[] = {
    {.className = "CCameraK39MC", .modelName = "QVX ORQK39MC", .shortName = "ORQK39MC", .family = &kK39,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 11.3f, .iHighGain = 450, .iOffsetDefault = 1,
     .iPreStopMs = 200, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK39MC_Pro", .modelName = "QVX ORQK39MC Pro", .shortName = "ORQK39MC Pro", .family = &kK39,
     .bCooled = true, .bColour = true, .bGuidePort = false, .fElecPerADU = 11.3f, .iHighGain = 450, .iOffsetDefault = 3,
     .iPreStopMs = 200, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK40MC", .modelName = "QVX ORQK40MC", .shortName = "ORQK40MC", .family = &kK40,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK40MC_Pro", .modelName = "QVX ORQK40MC Pro", .shortName = "ORQK40MC Pro", .family = &kK40,
     .bCooled = true, .bColour = true, .bGuidePort = false, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK41MC_DDR", .modelName = "QVX ORQK41MC", .shortName = "ORQK41MC-DDR", .family = &kK41,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK41MC_Pro", .modelName = "QVX ORQK41MC-Pro", .shortName = "ORQK41MC-Pro", .family = &kK41,
     .bCooled = true, .bColour = true, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK41MM_DDR", .modelName = "QVX ORQK41MM", .shortName = "ORQK41MM-DDR", .family = &kK41,
     .bCooled = false, .bColour = false, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = false},
    {.className = "CCameraK41MM_Pro", .modelName = "QVX ORQK41MM-Pro", .shortName = "ORQK41MM-Pro", .family = &kK41,
     .bCooled = true, .bColour = false, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = false},
    {.className = "CCameraK42MC_DDR", .modelName = "QVX ORQK42MC", .shortName = "ORQK42MC-DDR", .family = &kK42,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 1.5f, .iHighGain = 380, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK42MC_Pro", .modelName = "QVX ORQK42MC Pro", .shortName = "ORQK42MC Pro", .family = &kK42,
     .bCooled = true, .bColour = true, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 380, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK42MM_DDR", .modelName = "QVX ORQK42MM", .shortName = "ORQK42MM-DDR", .family = &kK42,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 1.5f, .iHighGain = 380, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK42MM_Pro", .modelName = "QVX ORQK42MM Pro", .shortName = "ORQK42MM Pro", .family = &kK42,
     .bCooled = true, .bColour = true, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 380, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK43MC_DDR", .modelName = "QVX ORQK43MC", .shortName = "ORQK43MC-DDR", .family = &kK43,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 11.3f, .iHighGain = 450, .iOffsetDefault = 1,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK43MC_Pro", .modelName = "QVX ORQK43MC Pro", .shortName = "ORQK43MC Pro", .family = &kK43,
     .bCooled = true, .bColour = true, .bGuidePort = false, .fElecPerADU = 11.3f, .iHighGain = 450, .iOffsetDefault = 3,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK43MM_DDR", .modelName = "QVX ORQK43MM", .shortName = "ORQK43MM-DDR", .family = &kK43,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 11.3f, .iHighGain = 450, .iOffsetDefault = 1,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK43MM_Pro", .modelName = "QVX ORQK43MM Pro", .shortName = "ORQK43MM Pro", .family = &kK43,
     .bCooled = true, .bColour = true, .bGuidePort = false, .fElecPerADU = 11.3f, .iHighGain = 450, .iOffsetDefault = 3,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK44MC", .modelName = "QVX ORQK44MC", .shortName = "ORQK44MC", .family = &kK44,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 2.68f, .iHighGain = 380, .iOffsetDefault = 3,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK44MC_Pro", .modelName = "QVX ORQK44MC Pro", .shortName = "ORQK44MC Pro", .family = &kK44,
     .bCooled = true, .bColour = true, .bGuidePort = false, .fElecPerADU = 2.68f, .iHighGain = 380, .iOffsetDefault = 3,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = true},
    {.className = "CCameraK44MM", .modelName = "QVX ORQK44MM", .shortName = "ORQK44MM", .family = &kK44,
     .bCooled = false, .bColour = false, .bGuidePort = true, .fElecPerADU = 2.68f, .iHighGain = 380, .iOffsetDefault = 3,
     .iPreStopMs = 225, .bDropMessages = false, .bWBStep = false},
    {.className = "CCameraK45MC_DDR", .modelName = "QVX ORQK45MC", .shortName = "ORQK45MC-DDR", .family = &kK45,
     .bCooled = false, .bColour = true, .bGuidePort = true, .fElecPerADU = 1.5f, .iHighGain = 300, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK45MC_Pro", .modelName = "QVX ORQK45MC-Pro", .shortName = "ORQK45MC-Pro", .family = &kK45,
     .bCooled = true, .bColour = true, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = true},
    {.className = "CCameraK45MM_DDR", .modelName = "QVX ORQK45MM", .shortName = "ORQK45MM-DDR", .family = &kK45,
     .bCooled = false, .bColour = false, .bGuidePort = true, .fElecPerADU = 8.95f, .iHighGain = 450, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = false},
    {.className = "CCameraK45MM_Pro", .modelName = "QVX ORQK45MM-Pro", .shortName = "ORQK45MM-Pro", .family = &kK45,
     .bCooled = true, .bColour = false, .bGuidePort = true, .fElecPerADU = 1.5f, .iHighGain = 300, .iOffsetDefault = 15,
     .iPreStopMs = 225, .bDropMessages = true, .bWBStep = false},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const TimedModel &RowOf(std::string_view className) {
    // The comparison is of text, since one side is a string_view, and the first match wins, so
    // className must be unique in kModels. The scan can run in the compiler because kModels is
    // constexpr; the rows hold only the addresses of the family tables, which need not be
    // constexpr themselves.
    for (const TimedModel &m : kModels)
        if (className == m.className) return m;
    // Reaching a throw stops the call from being a constant expression, which a consteval function
    // requires, so the compiler rejects it. Nothing is thrown at run time.
    throw "no such timed camera class";
}

}  // namespace

// The span's length follows the array, and the rows last as long as the program. Being constexpr,
// they are ready before any dynamic initialiser runs, which the capture designs in
// TimedCapture.cpp need: they look up rows while the library loads, in no fixed order relative to
// this file.
std::span<const TimedModel> Models() { return kModels; }

namespace {

// The classes in row order; the model factory gets them while the library loads.
const api::FamilyRegistration &Registration() {
    // A function-local static is built on the first call, once even if threads race, so it does
    // not matter whether kRegistration below or a call to FactoryRows gets here first. A new class
    // needs a line here, a row in kModels at the same position, a constructor line below and a
    // declaration in the header.
    static const api::FamilyRegistration r{
        ORQ_FAMILY_CLASS(CCameraK39MC),
        ORQ_FAMILY_CLASS(CCameraK39MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK40MC),
        ORQ_FAMILY_CLASS(CCameraK40MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK41MC_DDR),
        ORQ_FAMILY_CLASS(CCameraK41MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK41MM_DDR),
        ORQ_FAMILY_CLASS(CCameraK41MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK42MC_DDR),
        ORQ_FAMILY_CLASS(CCameraK42MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK42MM_DDR),
        ORQ_FAMILY_CLASS(CCameraK42MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK43MC_DDR),
        ORQ_FAMILY_CLASS(CCameraK43MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK43MM_DDR),
        ORQ_FAMILY_CLASS(CCameraK43MM_Pro),
        ORQ_FAMILY_CLASS(CCameraK44MC),
        ORQ_FAMILY_CLASS(CCameraK44MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK44MM),
        ORQ_FAMILY_CLASS(CCameraK45MC_DDR),
        ORQ_FAMILY_CLASS(CCameraK45MC_Pro),
        ORQ_FAMILY_CLASS(CCameraK45MM_DDR),
        ORQ_FAMILY_CLASS(CCameraK45MM_Pro),
    };
    return r;
}
// Binding this reference is what calls Registration() at load. Without it the classes would be
// registered only once something called FactoryRows().
const api::FamilyRegistration &kRegistration = Registration();

}  // namespace

// Goes through the function and not through kRegistration, which may still be unbound when another
// file's initialiser calls this during loading.
std::span<const api::FactoryRow> FactoryRows() { return Registration().Rows(); }

}  // namespace orq::timed

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_TIMED_CTOR(Name) \
    Name::Name() : TimedCamera(orq::timed::RowOf(#Name)) {}

// #Name turns the class name into the text RowOf looks up, so it must match className in the row
// exactly. TimedCamera without an argument names whichever base the header gave the class, so one
// macro serves cooled and uncooled classes. The lookup does not compare that base with the row's
// bCooled: keep CCameraCool and bCooled = true together when adding a class.
ORQ_TIMED_CTOR(CCameraK39MC)
ORQ_TIMED_CTOR(CCameraK39MC_Pro)
ORQ_TIMED_CTOR(CCameraK40MC)
ORQ_TIMED_CTOR(CCameraK40MC_Pro)
ORQ_TIMED_CTOR(CCameraK41MC_DDR)
ORQ_TIMED_CTOR(CCameraK41MC_Pro)
ORQ_TIMED_CTOR(CCameraK41MM_DDR)
ORQ_TIMED_CTOR(CCameraK41MM_Pro)
ORQ_TIMED_CTOR(CCameraK42MC_DDR)
ORQ_TIMED_CTOR(CCameraK42MC_Pro)
ORQ_TIMED_CTOR(CCameraK42MM_DDR)
ORQ_TIMED_CTOR(CCameraK42MM_Pro)
ORQ_TIMED_CTOR(CCameraK43MC_DDR)
ORQ_TIMED_CTOR(CCameraK43MC_Pro)
ORQ_TIMED_CTOR(CCameraK43MM_DDR)
ORQ_TIMED_CTOR(CCameraK43MM_Pro)
ORQ_TIMED_CTOR(CCameraK44MC)
ORQ_TIMED_CTOR(CCameraK44MC_Pro)
ORQ_TIMED_CTOR(CCameraK44MM)
ORQ_TIMED_CTOR(CCameraK45MC_DDR)
ORQ_TIMED_CTOR(CCameraK45MC_Pro)
ORQ_TIMED_CTOR(CCameraK45MM_DDR)
ORQ_TIMED_CTOR(CCameraK45MM_Pro)

#undef ORQ_TIMED_CTOR
