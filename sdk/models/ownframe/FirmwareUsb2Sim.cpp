// The firmware-era USB 2 cameras as the simulated camera sees them.
//
// ORQK07 on USB 2 is the family's sensor (K07SensorSim.h) behind the 32-bit head, with the sensor
// clock 48 MHz x 0x3030 / (0x302E x 0x302C x 0x302A), or 24 MHz after the controller's slow-clock
// request 0xA3, and 0x3012 parked at 0x2FFF for long exposures.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/K07SensorSim.h"
#include "sdk/models/ownframe/Usb2Opening.h"
#include "sim/SimFamilies.h"
#include "sim/SimPersonality.h"

namespace orq::ownframe {

namespace {

constexpr uint16_t kK03ChangeState = 0x8100, kK03GetState = 0x8101, kK03Configure = 0x8606;
constexpr uint16_t kK03StateParameter = 0x2800, kK03BusyBit = 0x8000;
// Where the simulated sensor keeps its state (internal: the driver never writes it).
constexpr uint16_t kK03StateVariable = 0x0042;
constexpr uint8_t kK03StreamingState = 0x31;
// The parked rows integrate from the hold on: the parked sensor resets them until 0xAE.
constexpr double kK03RowsLeadUs = 0.0;

sim::DesignRows Usb2Rows(const char *name) {
    sim::DesignRows d;
    d.name = name;
    d.marks = sim::kUsb2HeadMarks;
    d.encoding16 = sim::SampleEncoding::Packed12;
    d.hasFpga = false;
    d.writeBracket = false;
    return d;
}

// The 16-bit sensors of ORQK07 and ORQK03 take their window as first and last row and column in
// 0x3002..0x3008 (the same registers on both; the ORQK07 window starts `rowOffset` rows below the
// frame head) and the frame's rows in 0x300A. 16-bit samples go packed.
static_assert(k03::kRegRowStart == k07::kRegRowStart && k03::kRegColumnStart == k07::kRegColumnStart &&
              k03::kRegRowEnd == k07::kRegRowEnd && k03::kRegColumnEnd == k07::kRegColumnEnd &&
              k03::kRegFrameLines == k07::kRegFrameLines);

// ORQK09: 8-bit sensor registers; window start 1 and 2 (12 rows and 20 columns into the array),
// size 3 and 4 (less one), exposure rows in 9 of (columns + 244) clocks; 24 MHz after 0xA3, else
// 48 MHz; frames while the read mode 0x1E holds its normal or long value; with 0x8100 the sensor
// exposes between the mode requests and reads the frame out after the release. 16-bit samples go
// high byte first. The black-level offsets read back as the sensor calibrated them at power-up.
class K09Personality final : public sim::TablePersonality {
public:
    K09Personality() : TablePersonality(Rows()) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override {
        sim::FrameFormat f;
        const auto &r = regs.sensor;
        f.width = static_cast<uint32_t>(r[k09::kRegColumns]) + 1;
        f.height = static_cast<uint32_t>(r[k09::kRegRows]) + 1;
        f.originX = static_cast<int32_t>(r[k09::kRegColumnStart]) - k09::kColumnOffset;
        f.originY = static_cast<int32_t>(r[k09::kRegRowStart]) - k09::kRowOffset;
        f.bytesPerPixel = regs.controller.sixteenBit ? 2 : 1;
        f.encoding = sim::SampleEncoding::Big16;
        const uint64_t bytes = uint64_t{f.width} * f.height * f.bytesPerPixel;
        f.bytes = bytes >= 8 ? bytes : 0;
        return f;
    }
    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        return std::max(ReadOutUs(regs), ExposureUs(regs));
    }
    double ExposureUs(const sim::RegisterFile &regs) const override {
        return static_cast<double>(regs.sensor[k09::kRegExposure]) * LineClocks(regs) / ClockMHz(regs);
    }
    sim::OutputMode Mode(const sim::RegisterFile &regs) const override {
        return regs.sensor[k09::kRegReadMode] == k09::kReadModeLong ? sim::OutputMode::LongExposure
                                                                    : sim::OutputMode::FreeRun;
    }
    bool ModeRequestsExpose() const override { return true; }
    double ReleaseDelayUs(const sim::RegisterFile &regs) const override { return ReadOutUs(regs); }
    bool SensorStreaming(const sim::RegisterFile &regs) const override {
        const uint16_t mode = regs.sensor[k09::kRegReadMode];
        return mode == k09::kReadModeNormal || mode == k09::kReadModeLong;
    }
    std::string Disagreement(const sim::RegisterFile &regs, sim::OutputMode) const override {
        const sim::FrameFormat f = Format(regs);
        if (f.originX < 0 || f.originY < 0 || f.originX + static_cast<int64_t>(f.width) > k09::kWidth ||
            f.originY + static_cast<int64_t>(f.height) > k09::kHeight) {
            char text[160];
            std::snprintf(text, sizeof text, "window: %ux%u at (%d, %d) outside the sensor", f.width, f.height,
                          f.originX, f.originY);
            return text;
        }
        return {};
    }

private:
    static sim::DesignRows Rows() {
        sim::DesignRows d = Usb2Rows("ORQK09");
        d.encoding16 = sim::SampleEncoding::Big16;
        d.sensorPowerUp[0] = {k09::kRegOffsetEE, 12, true};
        d.sensorPowerUp[1] = {k09::kRegOffsetOO, 15, true};
        d.sensorPowerUp[2] = {k09::kRegOffsetEO, 0xFFFD, true};
        d.sensorPowerUp[3] = {k09::kRegOffsetOE, 2, true};
        return d;
    }
    static double ClockMHz(const sim::RegisterFile &regs) { return regs.controller.clockRequest == 0xA3 ? 24.0 : 48.0; }
    static double LineClocks(const sim::RegisterFile &regs) {
        return static_cast<double>(regs.sensor[k09::kRegColumns]) + 1 + k09::kLineExtra;
    }
    static double ReadOutUs(const sim::RegisterFile &regs) {
        return LineClocks(regs) * (static_cast<double>(regs.sensor[k09::kRegRows]) + 1 + k09::kFrameExtraRows) /
               ClockMHz(regs);
    }
};

// ORQK03: the window in 0x3002..0x3008 (first and last row and column), frame lines 0x300A
// (window + 29), line length 0x300C in two-clock units at 48 MHz and in clocks at the slow
// 24 MHz (0xA3), exposure rows 0x3012. The host-command register 0x0040 answers a command it
// knows at once (busy bit clear, answer 0) and keeps any other busy; the state change 0x8100 with
// the parameter word 0xFC00 at 0x2800 puts the sensor into its streaming state 0x31, the state
// query 0x8101 puts the current state into the parameter word's high byte, and frames leave only
// in that state. With 0x3012 parked at 0x2FFF the mode requests 0xAE and 0xAF hold and release
// the sensor, which then reads the parked rows out and sends the frame; the frame integrates from
// 0xAE (the parked sensor keeps resetting its rows until the hold) until it leaves.
class K03Personality final : public sim::TablePersonality {
public:
    K03Personality() : TablePersonality(Usb2Rows("ORQK03")) {}

    sim::FrameFormat Format(const sim::RegisterFile &regs) const override { return WindowFormat(regs, 0); }
    double FramePeriodUs(const sim::RegisterFile &regs) const override {
        return std::max(ReadOutUs(regs), ExposureUs(regs));
    }
    double ExposureUs(const sim::RegisterFile &regs) const override {
        return static_cast<double>(regs.sensor[k03::kRegExposure]) * LineClocks(regs) / ClockMHz(regs);
    }
    sim::OutputMode Mode(const sim::RegisterFile &regs) const override {
        return regs.sensor[k03::kRegExposure] == k03::kLongExposureRows ? sim::OutputMode::LongExposure
                                                                        : sim::OutputMode::FreeRun;
    }
    bool ModeRequestsExpose() const override { return true; }
    double ReleaseDelayUs(const sim::RegisterFile &regs) const override {
        return static_cast<double>(k03::kLongExposureRows) * LineClocks(regs) / ClockMHz(regs);
    }
    bool ExposesFromRowsReset() const override { return true; }
    double RowsResetLeadUs() const override { return kK03RowsLeadUs; }
    bool ResetsRows(const sim::RegisterFile &, uint16_t reg, uint16_t value) const override {
        return reg == k03::kRegExposure && value == k03::kLongExposureRows;
    }
    bool SensorStreaming(const sim::RegisterFile &regs) const override {
        return regs.sensor[kK03StateVariable] == kK03StreamingState;
    }
    void OnSensorWrite16(sim::RegisterFile &regs, uint16_t reg, uint16_t value) const override {
        if (reg != k03::kRegHostCommand) return;
        auto &r = regs.sensor;
        switch (value) {
        case kK03ChangeState:
            if (r[k03::kRegParameter] == kK03StateParameter) r[kK03StateVariable] = kK03StreamingState;
            break;
        case kK03GetState:
            r[k03::kRegParameter] = static_cast<uint16_t>(r[kK03StateVariable] << 8 | (r[k03::kRegParameter] & 0xFF));
            break;
        case kK03Configure:
            break;
        default:
            r[k03::kRegHostCommand] = static_cast<uint16_t>(value | kK03BusyBit);  // never taken up
            return;
        }
        r[k03::kRegHostCommand] = 0;  // done, answer 0
    }
    std::string Disagreement(const sim::RegisterFile &regs, sim::OutputMode) const override {
        return WindowDisagreement(regs, Format(regs), k03::kWidth, k03::kHeight, k03::kFrameExtraRows);
    }

private:
    static double ClockMHz(const sim::RegisterFile &regs) { return regs.controller.clockRequest == 0xA3 ? 24.0 : 48.0; }
    static double LineClocks(const sim::RegisterFile &regs) {
        const double reg = regs.sensor[k03::kRegLineLength];
        return regs.controller.clockRequest == 0xA3 ? reg : 2 * reg;
    }
    static double ReadOutUs(const sim::RegisterFile &regs) {
        const double clocks = (static_cast<double>(regs.sensor[k03::kRegFrameLines])) * LineClocks(regs) - 210.0;
        return clocks > 0 ? clocks / ClockMHz(regs) : 0.0;
    }
};

struct SimRow {
    const char *className;
    int32_t width, height;
    bool colour;
    std::shared_ptr<const sim::Personality> (*personality)();
};

// The USB 2 board's clock table: each clock it is asked for has a high-speed divider 0x302E, on
// which the sensor runs that clock, and a normal one twice as large, on which it runs half of it
// in whole MHz (25 asked runs 12 MHz, not the 12.5 the dividers' arithmetic on 48 MHz gives).
constexpr K07SimClock kK07Usb2Clocks[] = {
    // clock 6, 25, 27, 31 and 33 asked, high speed then normal
    {16, 4, 2, 16, 6.0},  {16, 4, 4, 16, 3.0},  {2, 8, 3, 25, 25.0},  {2, 8, 6, 25, 12.0},  {2, 10, 2, 23, 27.0},
    {2, 10, 4, 23, 13.0}, {2, 8, 6, 63, 31.0},  {2, 8, 12, 63, 15.0}, {2, 8, 6, 66, 33.0},  {2, 8, 12, 66, 16.0},
    // 40, 50, 55, 62, 66 and 80 asked
    {2, 8, 3, 40, 40.0},  {2, 8, 6, 40, 20.0},  {1, 8, 3, 25, 50.0},  {1, 8, 6, 25, 25.0},  {1, 10, 2, 23, 55.0},
    {1, 10, 4, 23, 27.0}, {1, 8, 6, 63, 62.0},  {1, 8, 12, 63, 31.0}, {1, 8, 6, 66, 66.0},  {1, 8, 12, 66, 33.0},
    {1, 8, 6, 80, 80.0},  {1, 8, 12, 80, 40.0},
};

// The USB 2 board: the 32-bit head, 0x2FFF parked rows and 200 ms of settling after their
// read-out, its clock table over a 48 MHz divider input and the controller's slow-clock request.
constexpr K07SimBoard kK07Usb2Board{.name = "ORQK07 USB 2",
                                    .marks = sim::kUsb2HeadMarks,
                                    .parkedRows = 0x2FFF,
                                    .releaseSettleUs = 200000.0,
                                    .rowsLeadUs = 200000.0,
                                    .pllInputMHz = 48.0,
                                    .clocks = kK07Usb2Clocks,
                                    .slowClockRequest = 0xA3,
                                    .controlIgnoredBits = 0,
                                    .transferBlocks = false};

std::shared_ptr<const sim::Personality> K07Personality() {
    static const auto p = std::make_shared<const K07SensorPersonality>(kK07Usb2Board);
    return p;
}

std::shared_ptr<const sim::Personality> K03PersonalityOf() {
    static const auto p = std::make_shared<const K03Personality>();
    return p;
}

std::shared_ptr<const sim::Personality> K09PersonalityOf() {
    static const auto p = std::make_shared<const K09Personality>();
    return p;
}

constexpr SimRow kSimRows[] = {
    {"CCameraK09MM", k09::kWidth, k09::kHeight, false, &K09PersonalityOf},
    {"CCameraK03MC", k03::kWidth, k03::kHeight, true, &K03PersonalityOf},
    {"CCameraK07MC", k07::kWidth, k07::kHeight, true, &K07Personality},
    {"CCameraK07MM", k07::kWidth, k07::kHeight, false, &K07Personality},
};

std::optional<sim::SimModel> FirmwareUsb2SimModel(uint16_t productId) {
    for (const SimRow &row : kSimRows) {
        const Usb2Opening *o = Usb2OpeningOf(row.className);
        if (!o) continue;
        bool match = false;
        for (int i = 0; i < o->pidCount; ++i) match = match || o->pids[static_cast<size_t>(i)] == productId;
        if (!match) continue;
        sim::ModelTraits t;
        t.sensor.width = row.width;
        t.sensor.height = row.height;
        t.sensor.colour = row.colour;
        t.sensor.bayer = row.colour ? GRBG : 0;
        t.interfaceClass = o->interfaceClass;
        t.capability = 0;
        t.usb3Camera = false;
        t.frameMemory = false;
        return sim::SimModel{t, row.personality()};
    }
    return std::nullopt;
}

[[maybe_unused]] const bool g_installed =
    (sim::RegisterSimFamily("ownframe-firmware", &FirmwareUsb2SimModel), true);

}  // namespace

}  // namespace orq::ownframe
