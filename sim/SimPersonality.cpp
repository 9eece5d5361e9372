/*
 * Decodes raw registers into what a camera design does with them: frame shape, period and
 * exposure, gain, stamped words and whether the sensor puts out data. The table-driven class reads
 * its fields through RegField::Read, so the same methods serve different designs, and the base
 * class builds the output mode and triggered timing on top of the virtual methods. Answers are
 * worked out from the registers passed in, without cached state; PowerUp is the one method that
 * writes to them.
 */
#include "sim/SimPersonality.h"

#include <algorithm>
#include <cmath>

namespace orq::sim {

uint64_t RegisterFile::FpgaValue(uint8_t first, int count) const {
    uint64_t v = 0;
    // Stops at register 255 rather than wrapping, and at 8 bytes so that the shift stays below 64.
    // Bytes 0x65, 0x04, 0x00 read as 0x465, or 1125.
    for (int i = 0; i < count && i < 8 && first + i < 256; ++i)
        v |= static_cast<uint64_t>(fpga[static_cast<size_t>(first + i)]) << (8 * i);
    return v;
}

uint32_t RegisterFile::SensorPair(uint16_t low) const {
    uint32_t lo = sensor[low] & 0xFFu;
    uint32_t hi = low < 0xFFFF ? (sensor[low + 1u] & 0xFFu) : 0u;
    return lo | (hi << 8);
}

uint64_t RegField::Read(const RegisterFile &regs) const {
    const bool words = space == RegisterSpace::Sensor16;
    const int bits = words ? 16 : 8;
    // Four words or eight bytes fill the 64-bit result; a larger count is cut.
    const int n = std::min<int>(count, words ? 4 : 8);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t at = uint32_t{reg} + static_cast<uint32_t>(i);
        uint64_t part = 0;
        if (space == RegisterSpace::Fpga)
            part = at < 256 ? regs.fpga[at] : 0;
        else if (at <= 0xFFFF)
            part = words ? regs.sensor[at] : (regs.sensor[at] & 0xFFu);
        // Bytes 0x12, 0x34 give 0x3412, or 0x1234 when bigEndian.
        const int shift = bits * (bigEndian ? n - 1 - i : i);
        v |= part << shift;
    }
    return v;
}

OutputMode Personality::Mode(const RegisterFile &regs) const {
    const ControlMap &c = Controls();
    // The trigger bit wins when both bits are set.
    if (regs.FpgaBit(c.triggerModeReg, c.triggerModeBit)) return OutputMode::Triggered;
    if (regs.FpgaBit(c.longExpReg, c.longExpBit)) return OutputMode::LongExposure;
    return OutputMode::FreeRun;
}

FrameFormat TablePersonality::Format(const RegisterFile &regs) const {
    const WindowRows &w = rows_.window;
    FrameFormat f;
    f.width = static_cast<uint32_t>(w.width.Read(regs));
    f.height = static_cast<uint32_t>(w.height.Read(regs));
    // An absent field reads 0 and would satisfy a row whose value is 0, so presence is tested
    // first.
    f.bytesPerPixel = w.sixteenBit.field.Present() && w.sixteenBit.Holds(regs) ? 2 : 1;
    f.encoding = rows_.encoding16;
    const auto start = [](const RegField &field, int32_t divisor, int32_t offset, const RegisterFile &r) {
        // The offset comes off after the division, so the start may be negative; 50 with divisor 2
        // and offset 12 gives 13.
        const int64_t v = static_cast<int64_t>(field.Read(r)) / std::max(divisor, 1) - offset;
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    f.originX = start(w.startX, w.startXDivisor, w.startXOffset, regs);
    f.originY = start(w.startY, w.startYDivisor, w.startYOffset, regs);
    for (const auto &b : w.bins) {
        if (b.step != 0 && b.when.field.Present() && b.when.Holds(regs)) {
            f.binStep = b.step;
            break;
        }
    }
    const uint64_t bytes = uint64_t{f.width} * f.height * f.bytesPerPixel;
    f.bytes = bytes >= 8 ? bytes : 0;  // room for the marker words
    if (w.declaredLength.Present()) f.declaredBytes = w.declaredLength.Read(regs) * w.declaredUnit;
    return f;
}

double Personality::TriggeredExposureUs(const RegisterFile &regs) const {
    const ControlMap &c = Controls();
    if (regs.FpgaBit(c.fpgaTimedReg, c.fpgaTimedBit)) {
        const uint64_t length = regs.FpgaValue(c.exposureLengthReg, 4);
        // Zero means no length was written, so the sensor's exposure below applies. Otherwise
        // 10150 µs with a lead of ten 15 µs lines gives 10000 µs.
        if (length != 0) return std::max(0.0, static_cast<double>(length) - ExposureLengthLeadUs(regs));
    }
    return ExposureUs(regs);
}

double Personality::TriggerReadoutUs(const RegisterFile &regs) const {
    const double rest = FramePeriodUs(regs) - ExposureUs(regs);
    return rest > 0.0 ? rest : 0.0;
}

double TablePersonality::LineTimeUs(const RegisterFile &regs) const {
    const TimingRows &t = rows_.timing;
    if (!(t.lineClockKHz > 0.0)) return 0.0;
    // Periods over kHz are milliseconds, hence the factor 1000: 1100 periods at 20000 kHz last 55
    // µs.
    return static_cast<double>(t.lineLength.Read(regs)) * 1000.0 / t.lineClockKHz;
}

double TablePersonality::FramePeriodUs(const RegisterFile &regs) const {
    return static_cast<double>(rows_.timing.frameLines.Read(regs)) * LineTimeUs(regs);
}

double TablePersonality::ExposureUs(const RegisterFile &regs) const {
    const TimingRows &t = rows_.timing;
    const double shutter = static_cast<double>(t.shutter.Read(regs));
    if (t.law == ShutterLaw::Lines) {
        const double lines = shutter * t.shutterScale + t.tailLines;
        return lines > 0.0 ? lines * LineTimeUs(regs) : FramePeriodUs(regs);
    }
    const double vmax = static_cast<double>(t.frameLines.Read(regs));
    // A shutter start too late to leave a line falls back to the whole frame, as does a shutter of
    // 0 where the rows say so. Otherwise 1125 frame lines, shutter 119 and 6 tail lines expose
    // 1000 lines.
    if ((shutter == 0.0 && t.zeroShutterIsWholeFrame) || vmax <= shutter + t.tailLines) return FramePeriodUs(regs);
    return (vmax - shutter - t.tailLines) * LineTimeUs(regs);
}

int TablePersonality::Marks(uint64_t bytes, uint32_t counter, std::array<FrameMark, kMaxFrameMarks> &out) const {
    const MarkRows &m = rows_.marks;
    const int count = std::clamp(m.count, 0, kMaxFrameMarks);
    int64_t fromStart = 0, fromEnd = 0;  // words the marks need at each end
    for (int i = 0; i < count; ++i) {
        const int32_t w = m.rows[static_cast<size_t>(i)].word;
        if (w >= 0)
            fromStart = std::max<int64_t>(fromStart, int64_t{w} + 1);
        else
            fromEnd = std::max<int64_t>(fromEnd, -int64_t{w});
    }
    const uint64_t words = bytes / 2;
    // All marks or none: the four FX3 marks need two words at each end, so frames under 8 bytes
    // get none. Adding both ends keeps head and tail marks off the same word.
    if (words < static_cast<uint64_t>(fromStart + fromEnd)) return 0;
    const uint16_t c = static_cast<uint16_t>(counter & 0xFFFF);
    for (int i = 0; i < count; ++i) {
        const MarkRow &r = m.rows[static_cast<size_t>(i)];
        // In a 1000-byte frame, word -1 is word 499, at byte offset 998.
        const uint64_t word = r.word >= 0 ? static_cast<uint64_t>(r.word) : words - static_cast<uint64_t>(-int64_t{r.word});
        const bool isCounter = r.role == MarkRole::Counter || r.role == MarkRole::CounterCopy;
        out[static_cast<size_t>(i)] = {word * 2, isCounter ? c : r.value, r.role};
    }
    return count;
}

bool TablePersonality::SensorStreaming(const RegisterFile &regs) const {
    const int n = std::clamp(rows_.gateCount, 0, kMaxGateRows);
    for (int i = 0; i < n; ++i)
        if (!rows_.gate[static_cast<size_t>(i)].Holds(regs)) return false;
    return true;
}

double TablePersonality::GainDb(const RegisterFile &regs) const {
    const GainRows &g = rows_.gain;
    double tenths = 0.0;
    const double code = static_cast<double>(g.code.Read(regs));
    switch (g.law) {
    case GainLaw::None:
        // Returning here also skips the second code, the switch and the digital gain below.
        return 0.0;
    case GainLaw::Steps:
        tenths = code * g.stepTenths;
        break;
    case GainLaw::LogCode: {
        // Capping the code one below full scale keeps the logarithm finite. With a full scale of
        // 4096, code 2048 gives ratio 0.5 and 60.2 tenths, about 6 dB.
        const double ratio = 1.0 - std::min(code, g.fullScale - 1.0) / g.fullScale;
        tenths = ratio > 0.0 ? -200.0 * std::log10(ratio) : 0.0;
        break;
    }
    }
    if (g.second.Present()) tenths += static_cast<double>(g.second.Read(regs)) * g.secondStepTenths;
    // The default condition has an absent field and value 0, which would hold, so the presence
    // test keeps switchedTenths out of designs without a switch.
    if (g.switchOn.field.Present() && g.switchOn.Holds(regs)) tenths += g.switchedTenths;
    if (g.digital.Present()) tenths += static_cast<double>(g.digital.Read(regs)) * g.digitalStepTenths;
    return tenths / 10.0;
}

void TablePersonality::ColourGains(const RegisterFile &regs, double out[3]) const {
    out[0] = out[1] = out[2] = 1.0;
    const GainRows &g = rows_.gain;
    if (g.colourGainReg == 0 || !(g.colourUnity > 0.0)) return;
    const auto factor = [&](int i) {
        const uint8_t v = regs.fpga[static_cast<size_t>((g.colourGainReg + i) & 0xFF)];
        return v == 0 ? 1.0 : v / g.colourUnity;
    };
    out[0] = factor(0);
    // Green registers of 128 and 192 average to 1.25 with a unity of 128.
    out[1] = (factor(1) + factor(2)) / 2.0;
    out[2] = factor(3);
}

std::string TablePersonality::Disagreement(const RegisterFile &regs, OutputMode mode) const {
    const ConsistencyRows &c = rows_.check;
    const FrameFormat f = Format(regs);
    if (c.declaredLength && f.declaredBytes != 0 && f.declaredBytes != f.bytes)
        return "FPGA frame length against width x height: " + std::to_string(f.declaredBytes) + " != " +
               std::to_string(f.bytes) + " bytes";
    if (c.sensorWidth.Present()) {
        // The sensor may cover more than the frame but not less: width 1920 with a scale of 2
        // needs 3840.
        const uint64_t have = c.sensorWidth.Read(regs), need = uint64_t{f.width} * c.widthScale;
        if (have < need)
            return "sensor window width against FPGA width: " + std::to_string(have) + " < " + std::to_string(need);
    }
    if (c.sensorHeight.Present()) {
        const uint64_t have = c.sensorHeight.Read(regs), need = uint64_t{f.height} * c.heightScale;
        if (have < need)
            return "sensor window height against FPGA height: " + std::to_string(have) + " < " + std::to_string(need);
    }
    for (const auto &m : c.modes)
        if (m.what && m.mode == mode && !m.must.Holds(regs)) return m.what;
    return {};
}

uint32_t TablePersonality::HandshakeNeeded() const {
    const int n = std::clamp(rows_.handshakeCount, 0, kMaxGateRows);
    // One bit per row, so three rows give 7, matching the bit numbers of HandshakeHolding.
    return n == 0 ? 0u : (1u << n) - 1u;
}

uint32_t TablePersonality::HandshakeHolding(const RegisterFile &regs) const {
    const int n = std::clamp(rows_.handshakeCount, 0, kMaxGateRows);
    uint32_t held = 0;
    for (int i = 0; i < n; ++i)
        if (rows_.handshake[static_cast<size_t>(i)].Holds(regs)) held |= 1u << i;
    return held;
}

void TablePersonality::PowerUp(RegisterFile &regs) const {
    // Unused rows name register 0 by default and would otherwise clear it.
    for (const SensorValue &v : rows_.sensorPowerUp)
        if (v.used) regs.sensor[v.reg] = v.value;
}

std::shared_ptr<const Personality> DefaultPersonality() {
    // Made once on the first call, which C++ guarantees even across threads, and shared by later
    // callers.
    static const auto fx3 = std::make_shared<const Fx3Personality>();
    return fx3;
}

}  // namespace orq::sim
