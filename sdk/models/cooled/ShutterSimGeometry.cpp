// What the simulated camera needs to know of the ORQK12 and ORQK13 cameras, and how it reads what
// the driver programmed. Both take their size and depth from the FPGA (width 4-5, height 8-9,
// register 10 bit 4) and their frame period from VMAX (FPGA 16-18) x line length (19-20).
//
// ORQK12:
//   - the sensor bins 2 x 2 while its addition mode 0x300E holds 0x23;
//   - the origin from the sensor window start (x 0x319C-0x319D, y 0x31A0-0x31A1, full-resolution
//     pixels); the window size (0x319E-0x319F, 0x31A2-0x31A3) must be the FPGA frame times the
//     sensor's bin, the FPGA X offset 0 and its Y offset 11 binned or 15 otherwise, the second
//     addition register 0x3010 must follow 0x300E, the readout register 0x300D must agree with
//     the FPGA's data mode (register 10 bit 0 clear exactly in the high-speed readout 0x00) and
//     the clock register 0x3101 must be 0x32 binned and 0x30 otherwise;
//   - frame period VMAX (FPGA 16-18) x line length (19-20) at the sensor clock (20 MHz on the Pro
//     builds; 27 MHz, or 6.75 MHz with 0x3101 = 0x32, on the others); exposure (VMAX - SSH1 - 1)
//     lines with SSH1 in 0x3034-0x3036;
//   - output only after the sensor's restart through 0x3000 (it powers up at 1);
//   - gain in tenths of a dB: 0x301B plus 0x301F-0x3020; colour gains in FPGA 12-15;
//   - trigger modes 1 to 3 offered by the capability byte.
//
// ORQK13:
//   - the sensor bins 2 x 2 while its mode register 0x0003 holds 0x22 and 3 x 3 while it holds
//     0x33 (bin 4 arrives 2 x 2-binned);
//   - the origin from the FPGA X offset (registers 2-3) less 120, or, binned, (offset - 60) x 2 and
//     (offset - 40) x 3; the start row from sensor 0x006F-0x0070;
//   - the FPGA's Y offset (6-7) must be 28 unbinned and 8 binned, its register 0 bits 1-2 must name
//     the sensor's mode, the row offset 0x0071-0x0072 must centre the rows read, the window must
//     lie on the sensor and the data mode (register 10 bit 0) must be clear exactly in the 8-bit
//     high-speed readout;
//   - frame period VMAX (FPGA 16-18) x line length (19-20) at 20 MHz, exposure (VMAX - SHR - 2)
//     lines with SHR in 0x000B-0x000C;
//   - output only while the sensor runs (0x0000 bit 0 clear, 0x0001 = 0x11); a long exposure
//     (FPGA 0 bits 6 and 7, FPGA 40 bit 1) sends its frame only when FPGA 25 bit 0 and the sensor
//     state 0x10 were seen while FPGA 11 bit 0 was held;
//   - both: with FPGA 40 bit 1 set the camera times a long exposure itself, by the FPGA exposure
//     length (44-47) where one was written, else by the sensor's stretched frame;
//   - gain: -200 log10(1 - code / 2048) tenths of a dB from 0x0009-0x000A, plus 60 per digital
//     step in 0x0011; colour gains in FPGA 12-15 (128 unity);
//   - trigger modes 1 to 3 offered by the capability byte.
#include "sdk/models/cooled/ShutterSimGeometry.h"

#include <algorithm>
#include <span>
#include <string>

#include "sdk/models/common/DesignSim.h"
#include "sdk/models/cooled/K12Camera.h"
#include "sdk/models/cooled/K13Camera.h"
#include "sim/SimPersonality.h"

namespace orq::cooled {

namespace {

using sim::FieldIs;
using sim::RegisterFile;
using sim::RegisterSpace;

constexpr uint8_t kTriggerGroupA = 160;

// The sensor clocks of a family's classes without frame memory: the normal one and the binned
// one (0: none); the classes with frame memory run at the family's frame-memory clock alone.
struct SimClocks {
    int32_t normalKHz;
    int32_t binnedKHz;
};

int32_t LineClockKHz(const ShutterModel &m, const SimClocks &c) {
    return m.bFrameMemory ? m.family->iFrameMemoryClockKHz : c.normalKHz;
}

std::optional<sim::ModelTraits> TraitsOf(std::span<const ShutterModel> models, const SimClocks &clocks,
                                         uint16_t productId) {
    const ShutterModel *m = RowOfProduct(models, productId);
    if (!m) return std::nullopt;
    sim::ModelTraits t;
    t.sensor.width = m->family->setup.iMaxWidth;
    t.sensor.height = m->family->setup.iMaxHeight;
    t.sensor.colour = m->bColour;
    t.sensor.bayer = RGGB;
    t.capability = kTriggerGroupA;
    t.sensorClockMHz[0] = LineClockKHz(*m, clocks) / 1000.0;
    t.sensorClockMHz[1] = m->bFrameMemory ? 0.0 : clocks.binnedKHz / 1000.0;
    t.frameMemory = m->bFrameMemory;
    return t;
}

// What both designs' rows share: the frame from the FPGA, VMAX and line length, a shutter counted
// from the frame's end and the colour gains in FPGA 12-15.
sim::DesignRows CommonRows(const ShutterModel &m, const SimClocks &clocks) {
    sim::DesignRows d = UndeclaredLengthRows(m.className, LineClockKHz(m, clocks));
    if (m.bColour) d.gain.colourGainReg = 12;
    return d;
}

// ---- ORQK12 ----------------------------------------------------------------------------------------

constexpr SimClocks kK12Clocks{.normalKHz = kK12ClockKHz, .binnedKHz = kK12BinnedClockKHz};

constexpr uint16_t kK12RegStandby = 0x3000, kK12RegReadout = 0x300D, kK12RegAddMode = 0x300E, kK12RegAddMode2 = 0x3010;
constexpr uint16_t kK12RegClock = 0x3101, kK12RegWidth = 0x319E, kK12RegHeight = 0x31A2;

bool SensorBins(const RegisterFile &regs) { return (regs.sensor[kK12RegAddMode] & 0xFF) == 0x23; }

sim::DesignRows K12Rows(const ShutterModel &m) {
    sim::DesignRows d = CommonRows(m, kK12Clocks);
    d.window.startX = {RegisterSpace::Sensor8, 0x319C, 2};
    d.window.startY = {RegisterSpace::Sensor8, 0x31A0, 2};
    d.window.bins[0] = {{{RegisterSpace::Sensor8, kK12RegAddMode, 1}, 0xFF, 0x23}, 2};
    d.timing.shutter = {RegisterSpace::Sensor8, 0x3034, 3};
    d.timing.tailLines = 1;
    d.gain.law = sim::GainLaw::Steps;
    d.gain.code = {RegisterSpace::Sensor8, 0x301F, 2};
    d.gain.stepTenths = 1.0;
    d.gain.second = {RegisterSpace::Sensor8, 0x301B, 1};
    d.gain.secondStepTenths = 1.0;
    StandbyRows(d, kK12RegStandby, 0xFF);
    d.check.modes[0] = {sim::OutputMode::LongExposure,
                        {{RegisterSpace::Fpga, 40, 1}, 0x02, 0x02},
                        "long exposure without the FPGA's exposure timing"};
    return d;
}

class K12Personality final : public sim::TablePersonality {
public:
    explicit K12Personality(const ShutterModel &m) : TablePersonality(K12Rows(m)), m_(m) {}

    double FramePeriodUs(const RegisterFile &regs) const override {
        return TablePersonality::FramePeriodUs(regs) * ClockScale(regs);
    }
    // The shutter's lines at the clock in force; a shutter at the frame's start exposes the whole
    // frame, whose period FramePeriodUs has already scaled.
    double ExposureUs(const RegisterFile &regs) const override {
        const sim::TimingRows &t = Rows().timing;
        const double vmax = static_cast<double>(t.frameLines.Read(regs)), shutter = static_cast<double>(t.shutter.Read(regs));
        if (shutter == 0.0 || vmax <= shutter + t.tailLines) return FramePeriodUs(regs);
        return TablePersonality::ExposureUs(regs) * ClockScale(regs);
    }
    double LongExposureUs(const RegisterFile &regs, double heldUs) const override {
        return SelfTimedLongExposureUs(*this, regs, heldUs);
    }
    // Without frame memory the frame leaves as the sensor reads it out, a row each line.
    double ReadoutLineUs(const RegisterFile &regs) const override {
        return m_.bFrameMemory ? 0.0 : LineTimeUs(regs) * ClockScale(regs);
    }

    std::string Disagreement(const RegisterFile &regs, sim::OutputMode mode) const override {
        std::string why = TablePersonality::Disagreement(regs, mode);
        if (!why.empty()) return why;
        const sim::FrameFormat f = Format(regs);
        const bool bins = SensorBins(regs);
        const uint64_t step = bins ? 2 : 1;
        const uint64_t width = regs.SensorPair(kK12RegWidth), height = regs.SensorPair(kK12RegHeight);
        if (width != f.width * step || height != f.height * step)
            return "sensor window against FPGA frame: " + std::to_string(width) + "x" + std::to_string(height) +
                   " != " + std::to_string(f.width * step) + "x" + std::to_string(f.height * step);
        if (f.originX < 0 || f.originY < 0 || f.originX + width > static_cast<uint64_t>(kK12Width) ||
            f.originY + height > static_cast<uint64_t>(kK12Height))
            return "window off the sensor";
        const uint64_t xOffset = regs.FpgaValue(2, 2), yOffset = regs.FpgaValue(6, 2);
        if (xOffset != 0 || yOffset != (bins ? 11u : 15u))
            return "FPGA offsets against sensor mode: " + std::to_string(xOffset) + "," + std::to_string(yOffset);
        if ((regs.sensor[kK12RegAddMode2] & 0xFF) != (bins ? 0x01 : 0x00)) return "addition registers disagree";
        const uint8_t readout = static_cast<uint8_t>(regs.sensor[kK12RegReadout]);
        if (readout != (bins ? 0x09 : f.bytesPerPixel == 1 && readout == 0x00 ? 0x00 : 0x02))
            return "readout register against sensor mode: " + std::to_string(readout);
        if (((regs.fpga[10] & 0x01) != 0) == (readout == 0x00)) return "data mode against readout";
        if ((regs.sensor[kK12RegClock] & 0xFF) != (bins ? 0x32 : 0x30)) return "sensor clock against sensor mode";
        return {};
    }

private:
    // The rows count lines at the class's normal clock; the binned readout of the builds without
    // frame memory runs at a quarter of it.
    double ClockScale(const RegisterFile &regs) const {
        return !m_.bFrameMemory && (regs.sensor[kK12RegClock] & 0xFF) == 0x32
                   ? static_cast<double>(kK12ClockKHz) / kK12BinnedClockKHz
                   : 1.0;
    }
    const ShutterModel &m_;
};

// ---- ORQK13 ----------------------------------------------------------------------------------------

constexpr SimClocks kK13Clocks{.normalKHz = kK13ClockKHz, .binnedKHz = 0};

constexpr uint16_t kK13RegState = 0x0000, kK13RegRun = 0x0001, kK13RegMode = 0x0003, kK13RegHighSpeed = 0x0005;
constexpr uint16_t kK13RegShr = 0x000B, kK13RegStartRow = 0x006F, kK13RegRowOffset = 0x0071;

// The sensor's bin from its mode register: 1, 2 or 3.
uint32_t SensorBin(const RegisterFile &regs) {
    switch (regs.sensor[kK13RegMode] & 0xFF) {
    case 0x22: return 2;
    case 0x33: return 3;
    default: return 1;
    }
}

sim::DesignRows K13Rows(const ShutterModel &m) {
    sim::DesignRows d = CommonRows(m, kK13Clocks);
    d.timing.shutter = {RegisterSpace::Sensor8, kK13RegShr, 2};
    d.timing.tailLines = 2;
    LogGainRows(d, 0x0009, 0x0011);
    StandbyRows(d, kK13RegState);  // the sensor powers up stopped
    d.gate[1] = {{RegisterSpace::Sensor8, kK13RegRun, 1}, 0xFF, 0x11};
    d.gateCount = 2;
    d.handshake[0] = {{RegisterSpace::Fpga, 25, 1}, 0x01, 0x01};
    d.handshake[1] = {{RegisterSpace::Sensor8, kK13RegState, 1}, 0xFF, 0x10};
    d.handshakeCount = 2;
    d.check.modes[0] = kFx3LongExposureMode;
    d.check.modes[1] = {sim::OutputMode::LongExposure,
                        {{RegisterSpace::Fpga, 40, 1}, 0x02, 0x02},
                        "long exposure without the FPGA's exposure timing"};
    return d;
}

class K13Personality final : public sim::TablePersonality {
public:
    explicit K13Personality(const ShutterModel &m) : TablePersonality(K13Rows(m)), frameMemory_(m.bFrameMemory) {}

    double LongExposureUs(const RegisterFile &regs, double heldUs) const override {
        return SelfTimedLongExposureUs(*this, regs, heldUs);
    }
    // Without frame memory the frame leaves as the sensor reads it out, a row each line.
    double ReadoutLineUs(const RegisterFile &regs) const override { return frameMemory_ ? 0.0 : LineTimeUs(regs); }

    sim::FrameFormat Format(const RegisterFile &regs) const override {
        sim::FrameFormat f = TablePersonality::Format(regs);
        const uint32_t bin = SensorBin(regs);
        const int64_t xOffset = static_cast<int64_t>(regs.FpgaValue(2, 2));
        const int64_t x = bin == 2 ? (xOffset - 60) * 2 : bin == 3 ? (xOffset - 40) * 3 : xOffset - 120;
        f.originX = static_cast<int32_t>(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
        f.originY = static_cast<int32_t>(regs.SensorPair(kK13RegStartRow));
        f.binStep = bin;
        return f;
    }

    std::string Disagreement(const RegisterFile &regs, sim::OutputMode mode) const override {
        std::string why = TablePersonality::Disagreement(regs, mode);
        if (!why.empty()) return why;
        const sim::FrameFormat f = Format(regs);
        const uint32_t bin = f.binStep;
        const uint64_t yOffset = regs.FpgaValue(6, 2), wantY = bin == 1 ? 28 : 8;
        if (yOffset != wantY) return "FPGA Y offset against sensor mode: " + std::to_string(yOffset) + " != " + std::to_string(wantY);
        const uint8_t modeBits = regs.fpga[0] & 0x06, wantBits = bin == 2 ? 0x04 : bin == 3 ? 0x06 : 0x00;
        if (modeBits != wantBits)
            return "FPGA readout bits against sensor mode: " + std::to_string(modeBits) + " != " + std::to_string(wantBits);
        const int64_t rows = int64_t{f.height} * bin, cols = int64_t{f.width} * bin;
        const int64_t wantOffset = std::clamp<int64_t>((kK13Height - rows) / 2, 0, 1836);
        const int64_t offset = regs.SensorPair(kK13RegRowOffset);
        if (offset != wantOffset)
            return "row offset against rows read: " + std::to_string(offset) + " != " + std::to_string(wantOffset);
        if (f.originX < 0 || f.originY < 0 || f.originX + cols > kK13Width || f.originY + rows > kK13Height)
            return "window off the sensor: " + std::to_string(f.originX) + "," + std::to_string(f.originY) + " " +
                   std::to_string(cols) + "x" + std::to_string(rows);
        const bool highSpeed = bin == 1 && (regs.sensor[kK13RegHighSpeed] & 0xFF) == 0x01 && f.bytesPerPixel == 1;
        const bool dataMode = (regs.fpga[10] & 0x01) != 0;
        if (dataMode == highSpeed) return std::string("data mode against readout: ") + (dataMode ? "set" : "clear");
        return {};
    }

private:
    bool frameMemory_;
};

// ---- The families' lookups --------------------------------------------------------------------------

template <std::span<const ShutterModel> (*Models)(), const SimClocks &Clocks, class Personality>
std::optional<sim::SimModel> SimModelOf(uint16_t productId) {
    const ShutterModel *m = RowOfProduct(Models(), productId);
    if (!m) return std::nullopt;
    return sim::SimModel{*TraitsOf(Models(), Clocks, productId), SharedPersonality<Personality>(*m)};
}

[[maybe_unused]] const bool g_installed = (InstallK12SimGeometry(), InstallK13SimGeometry(), true);

}  // namespace

std::optional<sim::ModelTraits> K12SimModelTraits(uint16_t productId) {
    return TraitsOf(K12Models(), kK12Clocks, productId);
}

std::optional<sim::ModelTraits> K13SimModelTraits(uint16_t productId) {
    return TraitsOf(K13Models(), kK13Clocks, productId);
}

void InstallK12SimGeometry() {
    sim::RegisterSimFamily("cooled-k12", &SimModelOf<&K12Models, kK12Clocks, K12Personality>);
}

void InstallK13SimGeometry() {
    sim::RegisterSimFamily("cooled-k13", &SimModelOf<&K13Models, kK13Clocks, K13Personality>);
}

}  // namespace orq::cooled
