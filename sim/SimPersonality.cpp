#include "sim/SimPersonality.h"

#include <mutex>
#include <vector>

namespace orq::sim {

uint64_t RegisterFile::FpgaValue(uint8_t first, int count) const {
    uint64_t v = 0;
    for (int i = 0; i < count && i < 8 && first + i < 256; ++i)
        v |= static_cast<uint64_t>(fpga[static_cast<size_t>(first + i)]) << (8 * i);
    return v;
}

uint32_t RegisterFile::SensorPair(uint16_t low) const {
    uint32_t lo = sensor[low] & 0xFFu;
    uint32_t hi = low < 0xFFFF ? (sensor[low + 1u] & 0xFFu) : 0u;
    return lo | (hi << 8);
}

OutputMode Personality::Mode(const RegisterFile &regs) const {
    const ControlMap &c = Controls();
    if (regs.FpgaBit(c.triggerModeReg, c.triggerModeBit)) return OutputMode::Triggered;
    if (regs.FpgaBit(c.longExpReg, c.longExpBit)) return OutputMode::LongExposure;
    return OutputMode::FreeRun;
}

namespace {

constexpr uint16_t kHeadMarker = 0x5A7E;
constexpr uint16_t kTailMarker = 0x3CF0;
constexpr double kSensorClockKHz = 20000.0;  // the line length counts periods of this clock
constexpr uint16_t kStartXReg = 0x303C, kStartYReg = 0x3044;
constexpr uint16_t kShutterReg = 0x3050;     // SSH1, 3 bytes
constexpr uint32_t kShutterTailLines = 6;    // lines between SSH1 and the frame's end not exposed

double LineTimeUs(const RegisterFile &regs) {
    return static_cast<double>(regs.FpgaValue(19, 2)) * 1000.0 / kSensorClockKHz;
}

}  // namespace

const ControlMap &Fx3Personality::Controls() const {
    static const ControlMap map{};
    return map;
}

FrameFormat Fx3Personality::Format(const RegisterFile &regs) const {
    FrameFormat f;
    f.width = static_cast<uint32_t>(regs.FpgaValue(4, 2));
    f.height = static_cast<uint32_t>(regs.FpgaValue(8, 2));
    f.bytesPerPixel = regs.FpgaBit(10, 4) ? 2 : 1;
    f.originX = static_cast<int32_t>(regs.SensorPair(kStartXReg));
    f.originY = static_cast<int32_t>(regs.SensorPair(kStartYReg));
    uint64_t bytes = uint64_t{f.width} * f.height * f.bytesPerPixel;
    f.bytes = bytes >= 8 ? bytes : 0;  // room for the four marker words
    f.declaredBytes = regs.FpgaValue(64, 4) * 4;
    return f;
}

double Fx3Personality::FramePeriodUs(const RegisterFile &regs) const {
    return static_cast<double>(regs.FpgaValue(16, 3)) * LineTimeUs(regs);
}

double Fx3Personality::ExposureUs(const RegisterFile &regs) const {
    uint64_t vmax = regs.FpgaValue(16, 3);
    uint64_t ssh1 = (regs.sensor[kShutterReg] & 0xFFu) | (regs.sensor[kShutterReg + 1] & 0xFFu) << 8 |
                    (regs.sensor[kShutterReg + 2] & 0xFFu) << 16;
    if (ssh1 == 0 || vmax <= ssh1 + kShutterTailLines) return FramePeriodUs(regs);
    return static_cast<double>(vmax - ssh1 - kShutterTailLines) * LineTimeUs(regs);
}

int Fx3Personality::Marks(uint64_t bytes, uint32_t counter, std::array<FrameMark, kMaxFrameMarks> &out) const {
    uint64_t words = bytes / 2;
    if (words < 4) return 0;
    uint16_t c = static_cast<uint16_t>(counter & 0xFFFF);
    out[0] = {0, kHeadMarker, MarkRole::Head};
    out[1] = {2, c, MarkRole::Counter};
    out[2] = {(words - 2) * 2, c, MarkRole::CounterCopy};
    out[3] = {(words - 1) * 2, kTailMarker, MarkRole::Tail};
    return 4;
}

namespace {

std::mutex g_lookupMutex;
std::vector<PersonalityLookup> &Lookups() {
    static std::vector<PersonalityLookup> lookups;
    return lookups;
}

}  // namespace

void AddPersonalityLookup(PersonalityLookup lookup) {
    if (!lookup) return;
    std::lock_guard<std::mutex> lk(g_lookupMutex);
    Lookups().push_back(std::move(lookup));
}

std::shared_ptr<const Personality> PersonalityFor(uint16_t productId) {
    {
        std::lock_guard<std::mutex> lk(g_lookupMutex);
        for (auto it = Lookups().rbegin(); it != Lookups().rend(); ++it)
            if (auto p = (*it)(productId)) return p;
    }
    static const auto fx3 = std::make_shared<const Fx3Personality>();
    return fx3;
}

}  // namespace orq::sim
