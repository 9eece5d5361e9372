// The ORQK14 and ORQK16 families as data: their start-up tables, clocks, offsets and frame-loop
// rows, the four class rows, and the factory rows registered when the library loads.
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/direct/DirectCamera.h"

namespace orq::direct {

namespace {

using capture::Step;

// ---- Frame loops ---------------------------------------------------------------------------------
// Standby: FPGA register 0 with bit 4 (data held back) set, then the sensor in standby. Resume:
// the sensor out of standby, 10 ms for it to settle, then the FPGA lets data through. Bits 6 and
// 7 of FPGA register 0 keep long-exposure mode.
constexpr Step kStandby[] = {{Step::Fpga, 0, 0x31}, {Step::Sensor, 0x3000, 1}};
// 0xF1 is the short form's 0x31 plus 0xC0, so bit 4 closes the data path while bits 6 and 7 stay
// set. DirectPolicy::Standby picks this form while bLongExpMode is set; the short form would drop
// the camera out of long-exposure mode at each stop of the stream.
constexpr Step kStandbyLong[] = {{Step::Fpga, 0, 0xF1}, {Step::Sensor, 0x3000, 1}};
// 0x21 is 0x31 with bit 4 cleared. The order mirrors standby: the FPGA opens last, so what the
// sensor puts out during its 10 ms of settling is still held back.
constexpr Step kResume[] = {{Step::Sensor, 0x3000, 0}, {Step::Sleep, 10}, {Step::Fpga, 0, 0x21}};
// 0xE1 is 0xF1 without bit 4. A change to the mode bits has to be made in both long forms, or a
// stop and a resume would leave register 0 in different modes.
constexpr Step kResumeLong[] = {{Step::Sensor, 0x3000, 0}, {Step::Sleep, 10}, {Step::Fpga, 0, 0xE1}};
// The write to register 11 is itself part of the row's sequence, handed to the engine by DesignOf
// as the opening of a long exposure. A family with extra sensor steps lists them together with
// this write, as the ORQK16 does.
constexpr Step kExposureOpen[] = {{Step::Fpga, 11, 1}};
constexpr Step kExposureClose[] = {{Step::Fpga, 11, 0}};
// The ORQK16 sensor switches its readout around a long exposure (0x305C).
constexpr Step kK16ExposureOpen[] = {{Step::Sensor, 0x305C, 0x10}, {Step::Fpga, 11, 1}};
// 0x305C goes back to 0x20, the value kK16ModeInit gives it at start-up, before register 11 is
// cleared. Change the two tables together, or frames after a long exposure would run with another
// setting than those before it.
constexpr Step kK16ExposureClose[] = {{Step::Sensor, 0x305C, 0x20}, {Step::Fpga, 11, 0}};

// Members not named here keep their defaults. With longLaterChunkMs at 0, a later chunk of a long
// frame waits its share plus 100 ms: a 2,000,000 µs frame in 4 chunks gives 2000 / 4 + 100 = 600
// ms. After a failed wait the next chunk gets 1 ms, from longFailedWaitMs.
constexpr DirectLoop kK14Loop{
    .standby = kStandby, .standbyLong = kStandbyLong, .resume = kResume, .resumeLong = kResumeLong,
    .rule = ChunkRule::FrameShare, .longOpen = kExposureOpen, .longClose = kExposureClose};
// secondLengthLine makes OnLostFrame add the unitless log line, which is left out when no bytes
// arrived at all.
constexpr DirectLoop kK16Loop{
    .standby = kStandby, .standbyLong = kStandbyLong, .resume = kResume, .resumeLong = kResumeLong,
    .rule = ChunkRule::FrameShare, .longOpen = kK16ExposureOpen, .longClose = kK16ExposureClose,
    .secondLengthLine = true};

// ---- Start-up tables -------------------------------------------------------------------------------
// FILLED-IN-DEVICE-DATA: values of our own in the rows the driver does not fix; a real sensor needs its maker's settings.
constexpr FilledIn kK14SensorInitFilledIn{"sensor start-up table"};
// Order matters at the head of the table: the kSleepReg entry has to stay directly behind the
// write to 0x3003 and ahead of the other registers.
constexpr RegInitEntry kK14SensorInit[] = {
    {0x3003, 0x01}, {kSleepReg, 20}, {0x300E, 0x00}, {0x301D, 0x08}, {0x301E, 0x02}, {0x3048, 0x33},
    {0x311D, 0xFF}, {0x3123, 0x02}, {0x312C, 0x5A}, {0x3141, 0xA0}, {0x3143, 0x0A}, {0x3148, 0xE2},
    {0x314B, 0x40}, {0x314E, 0x80}, {0x3152, 0x20}, {0x3154, 0xA0}, {0x3157, 0x80}, {0x3158, 0x5A},
    {0x315A, 0x5A}, {0x315C, 0x04}, {0x316A, 0x1F}, {0x3170, 0xA0}, {0x3172, 0x40}, {0x317A, 0x18},
    {0x3181, 0x80}, {0x3186, 0xA0}, {0x318D, 0x02}, {0x3190, 0xFF}, {0x319C, 0x08}, {0x31A0, 0xA0},
    {0x31A3, 0x1F}, {0x31A4, 0xFF}, {0x31A8, 0x80}, {0x31AA, 0x00}, {0x31AC, 0x40}, {0x31AD, 0x5A},
    {0x31AE, 0x00}, {0x31B3, 0x3F}, {0x31B9, 0xFF}, {0x31BF, 0x3F}, {0x31CA, 0xA0}, {0x31D5, 0x1F},
    {0x31D6, 0x3F}, {0x31D8, 0x20}, {0x31E1, 0xC1}, {0x31E7, 0x10}, {0x31E9, 0x01}, {0x31EC, 0xE2},
    {0x31F0, 0xA0}, {0x31FE, 0x1F}, {0x3204, 0x04}, {0x3205, 0x40}, {0x320C, 0x04}, {0x3216, 0x01},
    {0x3217, 0x10}, {0x321E, 0x20}, {0x3225, 0x00}, {0x3226, 0x00}, {0x322B, 0xFF}, {0x3238, 0xC1},
    {0x3246, 0x20}, {0x3248, 0xC1}, {0x324B, 0x3F}, {0x324E, 0x1F}, {0x3255, 0x04}, {0x3259, 0x01},
    {0x325D, 0x08}, {0x3261, 0x10}, {0x3262, 0x00}, {0x3264, 0x18}, {0x3266, 0x1F}, {0x326B, 0xC1},
    {0x326F, 0x1F}, {0x3271, 0x0A}, {0x3272, 0x18}, {0x3276, 0x10}, {0x327C, 0x30}, {0x327D, 0x20},
    {0x3285, 0x3F}, {0x3295, 0x01}, {0x3296, 0xE2}, {0x329C, 0x0A}, {0x32A0, 0xC1}, {0x32AC, 0x10},
    {0x32B2, 0x3F}, {0x32B4, 0xA0}, {0x32B9, 0x40}, {0x32BB, 0x18}, {0x32BD, 0x40}, {0x32C0, 0xE2},
    {0x32C5, 0xE2}, {0x32C9, 0x30}, {0x32CD, 0xA0}, {0x32D6, 0x01}, {0x32E2, 0x18}, {0x32E4, 0x5A},
    {0x32E6, 0xA0}, {0x32E7, 0x30}, {0x32EC, 0x02},
};
// The count includes the kSleepReg entry. It stops the build when a row is lost or doubled in an
// edit, but a wrong address or value passes.
static_assert(std::size(kK14SensorInit) == 99);

// No size check guards this short table, so a dropped row still builds.
constexpr RegInitEntry kK14ModeInit[] = {{0x305E, 0x20}, {0x3063, 0x74}, {0x3044, 0xE1},
                                         {0x3005, 0x01}, {0x3036, 0x0C}, {0x3007, 0x40}};

// It opens with the same 0x3003 write and kSleepReg entry as the ORQK14 table; the registers after
// them are this sensor's own, and values must not be carried over between the two.
constexpr RegInitEntry kK16SensorInit[] = {
    {0x3003, 0x01}, {kSleepReg, 20},  {0x300E, 0x00}, {0x300F, 0x00}, {0x3012, 0x2C}, {0x3013, 0x01},
    {0x3016, 0x08}, {0x301D, 0xC2},   {0x3070, 0x02}, {0x3071, 0x01}, {0x309E, 0x22}, {0x30A5, 0xFB},
    {0x30A6, 0x02}, {0x30B3, 0xFF},   {0x30B4, 0x01}, {0x30B5, 0x42}, {0x30C2, 0x01}, {0x310F, 0x0F},
    {0x3110, 0x0E}, {0x3111, 0xE7},   {0x3112, 0x9C}, {0x3113, 0x83}, {0x3114, 0x10}, {0x3115, 0x42},
    {0x3128, 0x1E}, {0x3144, 0x07},   {0x31ED, 0x38}, {0x320C, 0xCF}, {0x324C, 0x40}, {0x324D, 0x03},
    {0x3261, 0xE0}, {0x3262, 0x02},   {0x326E, 0x2F}, {0x326F, 0x30}, {0x3270, 0x03}, {0x3298, 0x00},
    {0x329A, 0x12}, {0x329B, 0xE1},   {0x329C, 0x0C},
};
// Six full lines of six entries and one of three, the kSleepReg entry included.
static_assert(std::size(kK16SensorInit) == 39);

// The 0x20 in 0x305C is the resting value between long exposures; kK16ExposureOpen replaces it
// with 0x10 and kK16ExposureClose writes it again.
constexpr RegInitEntry kK16ModeInit[] = {{0x305C, 0x20}, {0x305D, 0x00}, {0x305E, 0x20}, {0x305F, 0x00},
                                         {0x3044, 0xE1}, {0x3005, 0x01}, {0x3036, 0x08}, {0x3007, 0x40}};

// ---- Families --------------------------------------------------------------------------------------
constexpr DirectFamily kK14{
    .name = "ORQK14",
    .iMaxWidth = 1944, .iMaxHeight = 1224, .dPixelSize = 3.75,
    .iGainMax = 480, .iAutoGainMax = 240, .iOffsetMax = 500, .iWBRDefault = 50, .iWBBDefault = 90,
    .fElecPerADU = 5.584f, .iOffsetLowGain = 10, .iOffsetUnityGain = 26, .iOffsetHighGain = 75, .iHighGain = 240,
    .iBandwidthUSB3 = 80, .bHwBinOffsetRow = true,
    .fast = {18560, 0, 138}, .normal = {9280, 1, 138}, .binned = {4640, 0, 70},
    .iClockAtStart = 4640, .iPkgAtStart = 138, .iMinPkgAtStart = 1100, .bClockKeepsHcgBit = false,
    .iUsb3Rate = 256981, .iUsb2Rate = 42830,
    .sensorInit = kK14SensorInit, .modeInit = kK14ModeInit,
    .fpgaOffset2 = 4, .fpgaOffset6 = 13, .fpgaOffset2Binned = 4, .fpgaOffset6Binned = 7,
    .output3044Fast = 0x60, .output3044 = 0x61,
    .iFrameLinesAdd = 20, .iSsh1Min = 0, .bGainHCG = false, .bAutoBandwidthFullOnUsb3 = false,
    .maxFpsBelowUs = 500000, .bLongExpPhaseBit = false, .bLongExpLog = true,
    .loop = &kK14Loop, .filledIn = {&kK14SensorInitFilledIn},
};

// The first numbers of fast, normal and binned halve from one to the next: 37124, 18562, 9281. The
// start values mix two of these rows: iClockAtStart equals the binned 9281, iPkgAtStart the normal
// 292. Designated initialisers must follow the declaration order of DirectFamily, and a member
// left out, such as filledIn here, takes its default.
constexpr DirectFamily kK16{
    .name = "ORQK16",
    .iMaxWidth = 1304, .iMaxHeight = 976, .dPixelSize = 3.75,
    .iGainMax = 600, .iAutoGainMax = 300, .iOffsetMax = 240, .iWBRDefault = 52, .iWBBDefault = 95,
    .fElecPerADU = 4.688f, .iOffsetLowGain = 10, .iOffsetUnityGain = 20, .iOffsetHighGain = 140, .iHighGain = 300,
    .iBandwidthUSB3 = 100, .bHwBinOffsetRow = false,
    .fast = {37124, 0, 249}, .normal = {18562, 1, 292}, .binned = {9281, 0, 145},
    .iClockAtStart = 9281, .iPkgAtStart = 292, .iMinPkgAtStart = 1100, .bClockKeepsHcgBit = true,
    .iUsb3Rate = 190906, .iUsb2Rate = 43272,
    .sensorInit = kK16SensorInit, .modeInit = kK16ModeInit,
    .fpgaOffset2 = 4, .fpgaOffset6 = 9, .fpgaOffset2Binned = 2, .fpgaOffset6Binned = 5,
    .output3044Fast = 0xE0, .output3044 = 0xE1,
    .iFrameLinesAdd = 17, .iSsh1Min = 2, .bGainHCG = true, .bAutoBandwidthFullOnUsb3 = true,
    .maxFpsBelowUs = 100000, .bLongExpPhaseBit = true, .bLongExpLog = false,
    .loop = &kK16Loop,
};

// The plain and the cooled class of a sensor point to one family row, so an edit there reaches
// both. className is the key RowOf searches by and must match the C++ class name letter for
// letter.
constexpr DirectModel kModels[] = {
    {.className = "CCameraK14MC", .modelName = "QVX ORQK14MC", .shortName = "ORQK14MC", .family = &kK14, .bCooled = false},
    {.className = "CCameraK14MC_C", .modelName = "QVX ORQK14MC-Cool", .shortName = "ORQK14MC-C", .family = &kK14,
     .bCooled = true},
    {.className = "CCameraK16MC", .modelName = "QVX ORQK16MC", .shortName = "ORQK16MC", .family = &kK16, .bCooled = false},
    {.className = "CCameraK16MC_C", .modelName = "QVX ORQK16MC-Cool", .shortName = "ORQK16MC-C", .family = &kK16,
     .bCooled = true},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const DirectModel &RowOf(std::string_view className) {
    // The first match wins: with a duplicate className the later row could not be reached through
    // RowOf. The reference returned stays valid because kModels has static storage.
    for (const DirectModel &m : kModels)
        if (className == m.className) return m;
    // Reaching a throw means the call is no constant expression, which a consteval function must
    // be, so the compiler rejects it and no exception can arise at run time.
    throw "no such direct-capture camera class";
}

// Every product ID of each class (a class may serve several).
const api::FamilyRegistration kRegistration{
    ORQ_FAMILY_CLASS(CCameraK14MC),
    ORQ_FAMILY_CLASS(CCameraK14MC_C),
    ORQ_FAMILY_CLASS(CCameraK16MC),
    ORQ_FAMILY_CLASS(CCameraK16MC_C),
};

}  // namespace

// The span views the static table without copying it, so callers may keep it for the whole run of
// the program.
std::span<const DirectModel> Models() { return kModels; }

// DirectLoop.cpp calls this while its own globals are being initialised. That works in whatever
// order the source files are initialised, because kK14Loop is constexpr and therefore complete
// before any dynamic initialisation. A row built at run time would lose this guarantee.
const DirectLoop &StandbyRegisterLoop() { return kK14Loop; }

}  // namespace orq::direct

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_DIRECT_CTOR(Name) \
    Name::Name() : DirectCamera(orq::direct::RowOf(#Name)) {}

// The macro turns the class name into the lookup text, so constructor and key cannot drift apart;
// a new class needs its row in kModels first. These constructors have to stay in this source file,
// since RowOf lies in an unnamed namespace.
ORQ_DIRECT_CTOR(CCameraK14MC)
ORQ_DIRECT_CTOR(CCameraK14MC_C)
ORQ_DIRECT_CTOR(CCameraK16MC)
ORQ_DIRECT_CTOR(CCameraK16MC_C)

#undef ORQ_DIRECT_CTOR
