// The timed families ORQK39 to ORQK45 as data: mode registers per readout, the family table, the
// 23 class rows, the class constructors and the factory rows, which the factory gets when the
// library loads.
#include <algorithm>
#include <array>
#include <string_view>

#include "sdk/api/Factory.h"
#include "sdk/api/ProductIds.h"
#include "sdk/models/timed/TimedCamera.h"
#include "sdk/models/timed/TimedSensorTables.h"

namespace orq::timed {

namespace {

// ---- Trailing writes after each start-up table ------------------------------------------------
constexpr RegInitEntry kK39Trailing[] = {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 2}, {0x3023, 1}};
constexpr RegInitEntry kK40Trailing[] = {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}};
constexpr RegInitEntry kK43Trailing[] = {{0x3002, 0}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}};
constexpr RegInitEntry kK44Trailing[] = {{0x3002, 1}, {0x3018, 4}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}};
constexpr RegInitEntry kK45Trailing[] = {{0x3002, 1}, {0x301C, 20}, {0x3022, 0}, {0x3031, 1}, {0x3032, 1}};

// ---- Mode registers: before and after the FPGA's data-mode change -------------------------------
// Sensors with the 0x30D5 / 0x4231 pair (ORQK39, ORQK42, ORQK43).
constexpr RegInitEntry kBinOn30D5_8[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}, {0x30D5, 2}, {0x4231, 8}};
constexpr RegInitEntry kBinOn30D5_24[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}, {0x30D5, 2}, {0x4231, 24}};
constexpr RegInitEntry kBinOff30D5[] = {{0x301B, 0}, {0x30D5, 4}};
constexpr RegInitEntry kK39HighSpeed[] = {{0x3022, 0}, {0x3023, 1}, {0x4231, 8}};
constexpr RegInitEntry kK39Normal[] = {{0x3022, 2}, {0x3023, 1}, {0x4231, 24}};
constexpr RegInitEntry kK42HighSpeed[] = {{0x3022, 0}, {0x3023, 0}, {0x4231, 24}};
constexpr RegInitEntry kK42Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x4231, 8}};
constexpr RegInitEntry kK43Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x4231, 24}};

// Sensors with the 0x3C38 register (ORQK40, ORQK41).
constexpr RegInitEntry kBinOff[] = {{0x301B, 0}};
constexpr RegInitEntry kBinOn3C38[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}, {0x3C38, 35}};
constexpr RegInitEntry kK40HighSpeed[] = {{0x3022, 0}, {0x3023, 1}, {0x3C38, 35}};
constexpr RegInitEntry kK40Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x3C38, 33}};
constexpr RegInitEntry kK41HighSpeed[] = {{0x3022, 0}, {0x3023, 0}, {0x3C38, 35}, {0x3015, 4}};
constexpr RegInitEntry kK41Normal[] = {{0x3022, 1}, {0x3023, 1}, {0x3C38, 33}, {0x3015, 5}};

// ORQK44.
constexpr RegInitEntry kK44BinOn[] = {{0x301B, 1}, {0x3022, 0}, {0x3023, 1}};
constexpr RegInitEntry kK44HighSpeed[] = {{0x3022, 0}, {0x3023, 1}};
constexpr RegInitEntry kK44Normal[] = {{0x3022, 1}, {0x3023, 1}};

// ORQK45.
constexpr RegInitEntry kK45BinOn[] = {{0x3022, 1}, {0x3031, 0}, {0x3032, 1}, {0x3701, 35}};
constexpr RegInitEntry kK45BinOff[] = {{0x3022, 0}};
constexpr RegInitEntry kK45HighSpeed[] = {{0x3031, 0}, {0x3032, 0}, {0x3701, 35}};
constexpr RegInitEntry kK45Normal[] = {{0x3031, 1}, {0x3032, 1}, {0x3701, 33}};

// ORQK39 and ORQK43 write 0x3018 again, as the start-up left it, ahead of each new start.
constexpr RegInitEntry kStartPreamble3018[] = {{0x3018, 20}};

constexpr std::span<const RegInitEntry> kEmpty{};

// ---- The family table ---------------------------------------------------------------------------
// Fields in TimedFamily order: name; size, pixel, bins to 4, gain, offset max, offset presets,
// unity gain, white balance, high speed; start-up; readouts {skip, blank, min pkg, before, after}
// for hardware bin, high speed, normal; window; start; timing; gain and offset.
const TimedFamily kK39{
    "ORQK39", 3840, 2160, 2.9, true, 200, 200, 3, 3, 3, 252, 55, 75, true,
    kK39SensorInit, kK39Trailing,
    {{2, 30, 83, kEmpty, kBinOn30D5_8}, {2, 60, 192, kBinOff30D5, kK39HighSpeed}, {2, 60, 192, kBinOff30D5, kK39Normal}},
    0x303E, 1, 0, 4, 2, 0x303C, 1, kStartPreamble3018, false,
    0x302C, 1108, 8, 100, true,
    0x306C, true, 252, 150, 0x30DC, true,
};
const TimedFamily kK40{
    "ORQK40", 1920, 1080, 2.9, false, 0, 300, 2, 5, 15, 252, 55, 75, true,
    kK40SensorInit, kK40Trailing,
    {{2, 30, 163, kEmpty, kBinOn3C38}, {2, 60, 163, kBinOff, kK40HighSpeed}, {2, 60, 230, kBinOff, kK40Normal}},
    0x303E, 1, 0, 16, 2, 0x303C, 1, kEmpty, false,
    0x302C, 548, 8, 0, false,
    0x3070, true, 252, 150, 0x30DC, false,
};
const TimedFamily kK41{
    "ORQK41", 2704, 1536, 2.9, false, 0, 300, 2, 5, 15, 252, 55, 75, true,
    kK41SensorInit, kK40Trailing,
    {{4, 30, 92, kEmpty, kBinOn3C38}, {2, 60, 123, kBinOff, kK41HighSpeed}, {2, 60, 192, kBinOff, kK41Normal}},
    0x303E, 1, 0, 4, 2, 0x303C, 1, kEmpty, true,
    0x302C, 1108, 8, 0, false,
    0x3070, true, 252, 150, 0x30DC, false,
};
const TimedFamily kK42{
    "ORQK42", 2608, 1984, 2.0, true, 0, 300, 2, 5, 15, 170, 55, 75, true,
    kK42SensorInit, kK40Trailing,
    {{4, 30, 119, kEmpty, kBinOn30D5_24}, {2, 60, 119, kBinOff30D5, kK42HighSpeed}, {2, 60, 143, kBinOff30D5, kK42Normal}},
    0x303E, 1, 0, 4, 4, 0x303C, 1, kEmpty, false,
    0x302C, 1108, 8, 0, false,
    0x3070, true, 170, 80, 0x30DC, false,
};
const TimedFamily kK43{
    "ORQK43", 3552, 3552, 2.0, true, 200, 200, 3, 3, 3, 180, 55, 75, false,
    kK43SensorInit, kK43Trailing,
    {{2, 30, 83, kEmpty, kBinOn30D5_8}, {2, 60, 176, kBinOff30D5, kK39HighSpeed}, {2, 60, 176, kBinOff30D5, kK43Normal}},
    0x303E, 1, 0, 4, 2, 0x303C, 1, kStartPreamble3018, false,
    0x302C, 1808, 8, 100, true,
    0x306C, true, 180, 78, 0x30DC, true,
};
const TimedFamily kK44{
    "ORQK44", 3840, 2160, 2.0, true, 200, 350, 3, 3, 15, 182, 62, 99, true,
    kK44SensorInit, kK44Trailing,
    {{2, 30, 120, kEmpty, kK44BinOn}, {2, 60, 172, kBinOff, kK44HighSpeed}, {2, 60, 172, kBinOff, kK44Normal}},
    0x303E, 1, 0, 16, 2, 0x303C, 1, kEmpty, false,
    0x302C, 1112, 1112, 0, false,
    0x3070, true, 182, 80, 0x30DC, false,
};
const TimedFamily kK45{
    "ORQK45", 3864, 2192, 1.45, true, 0, 300, 2, 5, 15, -1, 55, 75, true,
    kK45SensorInit, kK45Trailing,
    {{1, 30, 82, kEmpty, kK45BinOn}, {1, 60, 197, kK45BinOff, kK45HighSpeed}, {1, 60, 234, kK45BinOff, kK45Normal}},
    0x3042, 2, 1, 4, 4, 0x3040, 2, kEmpty, false,
    0x3028, 1108, 8, 0, false,
    0x3090, false, 0, 0, 0x30E2, false,
};

// ---- The class rows -----------------------------------------------------------------------------
// Fields: class, full name, short name, family, cooled, colour, guide port, e/ADU, high gain,
// default offset; capture thread: pre-stop ms, drop messages, white-balance step.
constexpr bool kCool = true, kUncooled = false;
constexpr bool kColour = true, kMono = false;
constexpr bool kGuide = true, kNoGuide = false;
constexpr TimedModel kModels[] = {
    {"CCameraK39MC", "QVX ORQK39MC", "ORQK39MC", &kK39, kUncooled, kColour, kGuide, 11.3f, 450, 1, 200, false, true},
    {"CCameraK39MC_Pro", "QVX ORQK39MC Pro", "ORQK39MC Pro", &kK39, kCool, kColour, kNoGuide, 11.3f, 450, 3, 200, false, true},
    {"CCameraK40MC", "QVX ORQK40MC", "ORQK40MC", &kK40, kUncooled, kColour, kGuide, 8.95f, 450, 15, 225, false, true},
    {"CCameraK40MC_Pro", "QVX ORQK40MC Pro", "ORQK40MC Pro", &kK40, kCool, kColour, kNoGuide, 8.95f, 450, 15, 225, false, true},
    {"CCameraK41MC_DDR", "QVX ORQK41MC", "ORQK41MC-DDR", &kK41, kUncooled, kColour, kGuide, 8.95f, 450, 15, 225, true, true},
    {"CCameraK41MC_Pro", "QVX ORQK41MC-Pro", "ORQK41MC-Pro", &kK41, kCool, kColour, kGuide, 8.95f, 450, 15, 225, true, true},
    {"CCameraK41MM_DDR", "QVX ORQK41MM", "ORQK41MM-DDR", &kK41, kUncooled, kMono, kGuide, 8.95f, 450, 15, 225, true, false},
    {"CCameraK41MM_Pro", "QVX ORQK41MM-Pro", "ORQK41MM-Pro", &kK41, kCool, kMono, kGuide, 8.95f, 450, 15, 225, true, false},
    {"CCameraK42MC_DDR", "QVX ORQK42MC", "ORQK42MC-DDR", &kK42, kUncooled, kColour, kGuide, 1.5f, 380, 15, 225, true, true},
    {"CCameraK42MC_Pro", "QVX ORQK42MC Pro", "ORQK42MC Pro", &kK42, kCool, kColour, kGuide, 8.95f, 380, 15, 225, true, true},
    {"CCameraK42MM_DDR", "QVX ORQK42MM", "ORQK42MM-DDR", &kK42, kUncooled, kColour, kGuide, 1.5f, 380, 15, 225, true, true},
    {"CCameraK42MM_Pro", "QVX ORQK42MM Pro", "ORQK42MM Pro", &kK42, kCool, kColour, kGuide, 8.95f, 380, 15, 225, true, true},
    {"CCameraK43MC_DDR", "QVX ORQK43MC", "ORQK43MC-DDR", &kK43, kUncooled, kColour, kGuide, 11.3f, 450, 1, 225, false, true},
    {"CCameraK43MC_Pro", "QVX ORQK43MC Pro", "ORQK43MC Pro", &kK43, kCool, kColour, kNoGuide, 11.3f, 450, 3, 225, false, true},
    {"CCameraK43MM_DDR", "QVX ORQK43MM", "ORQK43MM-DDR", &kK43, kUncooled, kColour, kGuide, 11.3f, 450, 1, 225, false, true},
    {"CCameraK43MM_Pro", "QVX ORQK43MM Pro", "ORQK43MM Pro", &kK43, kCool, kColour, kNoGuide, 11.3f, 450, 3, 225, false, true},
    {"CCameraK44MC", "QVX ORQK44MC", "ORQK44MC", &kK44, kUncooled, kColour, kGuide, 2.68f, 380, 3, 225, false, true},
    {"CCameraK44MC_Pro", "QVX ORQK44MC Pro", "ORQK44MC Pro", &kK44, kCool, kColour, kNoGuide, 2.68f, 380, 3, 225, false, true},
    {"CCameraK44MM", "QVX ORQK44MM", "ORQK44MM", &kK44, kUncooled, kMono, kGuide, 2.68f, 380, 3, 225, false, false},
    {"CCameraK45MC_DDR", "QVX ORQK45MC", "ORQK45MC-DDR", &kK45, kUncooled, kColour, kGuide, 1.5f, 300, 15, 225, true, true},
    {"CCameraK45MC_Pro", "QVX ORQK45MC-Pro", "ORQK45MC-Pro", &kK45, kCool, kColour, kGuide, 8.95f, 450, 15, 225, true, true},
    {"CCameraK45MM_DDR", "QVX ORQK45MM", "ORQK45MM-DDR", &kK45, kUncooled, kMono, kGuide, 8.95f, 450, 15, 225, true, false},
    {"CCameraK45MM_Pro", "QVX ORQK45MM-Pro", "ORQK45MM-Pro", &kK45, kCool, kMono, kGuide, 1.5f, 300, 15, 225, true, false},
};

// The row of a class, found while compiling: a misspelt class name does not build.
consteval const TimedModel &RowOf(std::string_view className) {
    for (const TimedModel &m : kModels)
        if (className == m.className) return m;
    throw "no such timed camera class";
}

}  // namespace

std::span<const TimedModel> Models() { return kModels; }

std::span<const TimedFactoryRow> FactoryRows() {
    using api::Construct;
    static const auto rows = [] {
        std::array<TimedFactoryRow, std::size(kModels)> r{{
            {0, &Construct<CCameraK39MC>},     {0, &Construct<CCameraK39MC_Pro>}, {0, &Construct<CCameraK40MC>},
            {0, &Construct<CCameraK40MC_Pro>}, {0, &Construct<CCameraK41MC_DDR>}, {0, &Construct<CCameraK41MC_Pro>},
            {0, &Construct<CCameraK41MM_DDR>}, {0, &Construct<CCameraK41MM_Pro>}, {0, &Construct<CCameraK42MC_DDR>},
            {0, &Construct<CCameraK42MC_Pro>}, {0, &Construct<CCameraK42MM_DDR>}, {0, &Construct<CCameraK42MM_Pro>},
            {0, &Construct<CCameraK43MC_DDR>}, {0, &Construct<CCameraK43MC_Pro>}, {0, &Construct<CCameraK43MM_DDR>},
            {0, &Construct<CCameraK43MM_Pro>}, {0, &Construct<CCameraK44MC>},     {0, &Construct<CCameraK44MC_Pro>},
            {0, &Construct<CCameraK44MM>},     {0, &Construct<CCameraK45MC_DDR>}, {0, &Construct<CCameraK45MC_Pro>},
            {0, &Construct<CCameraK45MM_DDR>}, {0, &Construct<CCameraK45MM_Pro>},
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

}  // namespace orq::timed

// ---- The driver classes ---------------------------------------------------------------------------
#define ORQ_TIMED_CTOR(Name) \
    Name::Name() : TimedCamera(orq::timed::RowOf(#Name)) {}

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
