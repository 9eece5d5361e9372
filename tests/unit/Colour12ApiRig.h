// A colour 12-bit camera of one class opened through the exported functions on a simulated camera,
// and the checks its end-to-end tests share: what the camera lists, video frames against the
// simulator's pattern, snaps, and when the capture thread changed a register.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/models/colour12/Colour12SimGeometry.h"
#include "tests/unit/ApiPatternRig.h"

namespace orq::test {

using Colour12ApiRig = FamilyApiRig<&colour12::InstallSimGeometry>;

// The bins the camera lists, up to the first 0.
inline std::vector<int32_t> ListedBins(const ORQCameraInfo &info) {
    std::vector<int32_t> bins;
    for (int32_t b : info.SupportedBins) {
        if (b == 0) break;
        bins.push_back(b);
    }
    return bins;
}

inline std::set<int32_t> ControlTypes(const std::vector<ORQControlCaps> &caps) {
    std::set<int32_t> types;
    for (const ORQControlCaps &c : caps) types.insert(c.ControlType);
    return types;
}

// A region, bin, type and flip at a start, for a table of video cases.
struct Colour12VideoCase {
    const char *name;
    const char *className;
    Shot shot;
    int startX, startY;
};
inline void PrintTo(const Colour12VideoCase &c, std::ostream *os) { *os << c.name; }

// Times (ms since the first write that raised FPGA register 11 bit 0) at which a register's bits
// under the mask changed, with their value after the change.
struct Change {
    int64_t ms;
    uint32_t value;
};
inline std::vector<Change> Changes(const sim::SimCamera &sim, sim::RegisterSpace space, uint16_t reg, uint32_t mask) {
    std::chrono::steady_clock::time_point start{};
    for (const auto &w : sim.WriteTrace())
        if (w.space == sim::RegisterSpace::Fpga && w.reg == 11 && (w.value & 1)) {
            start = w.time;
            break;
        }
    std::vector<Change> v;
    bool first = true;
    uint32_t last = 0;
    for (const auto &w : sim.WriteTrace()) {
        if (w.space != space || w.reg != reg) continue;
        const uint32_t value = w.value & mask;
        if (first || value != last)
            v.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(w.time - start).count(), value});
        first = false;
        last = value;
    }
    return v;
}
inline std::vector<Change> FpgaBit(const sim::SimCamera &sim, uint8_t reg, int bit) {
    return Changes(sim, sim::RegisterSpace::Fpga, reg, 1u << bit);
}

// Snaps of one class at one region: each snap of an exposure is checked against the pattern and
// ends no earlier than the exposure.
class Colour12SnapTest : public ::testing::TestWithParam<const char *> {
protected:
    explicit Colour12SnapTest(const Shot &s) : shot(s) {}
    void SetUp() override {
        ASSERT_TRUE(rig.opened);
        ASSERT_EQ(ORQSetROIFormat(rig.id, shot.width, shot.height, shot.bin, shot.type), Success);
    }
    void Snap(int32_t us) {
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
        rig.sim->ClearWriteTrace();
        const uint32_t start = Now();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(Deadline(8000)), EXP_SUCCESS);
        EXPECT_GE(Now() - start, static_cast<uint32_t>(us / 1000));
        std::vector<uint8_t> image(ImageBytes(shot));
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        EXPECT_TRUE(rig.IsFrameBetween(shot, image, 1, rig.sim->FrameCounter()));
    }
    bool ClassHas(const char *part) const { return std::string(GetParam()).find(part) != std::string::npos; }

    Colour12ApiRig rig{GetParam()};
    const Shot shot;
};

}  // namespace orq::test
