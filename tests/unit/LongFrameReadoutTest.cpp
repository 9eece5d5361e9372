// A long exposure's frame on the cameras without frame memory whose stretched frame runs on a
// longer line than the bandwidth's (ORQK12: 1.907 ms at 2000 s against its 20-bit frame counter)
// is read out of the sensor a row each line, so a full-height frame takes seconds to arrive. A snap
// at a small width and the full height, its capture thread on a test clock of its own (the
// exposure's hold takes no time, and the simulated camera lands the frame's reads by that clock
// at the pace of the line): the snap ends with its frame, whose reads the thread waited for, and
// no wait ran out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/ApiCameraRig.h"

namespace orq::test::long_frame_readout {
namespace {

// The capture thread's body under a test clock: the camera's own body, then the clock's time.
std::atomic<ThreadCtrl::Body> g_body{nullptr};
std::atomic<uint32_t> g_startMs{0}, g_endMs{0};
void ClockedBody(std::atomic<bool> *running, void *camera) {
    platform::ThreadTestClock clock(g_startMs.load());
    g_body.load()(running, camera);
    g_endMs = clock.Now();
}

struct ReadoutCase {
    const char *className;
    int32_t width;
    int32_t expUs;
};
void PrintTo(const ReadoutCase &c, std::ostream *os) { *os << c.className << " " << c.expUs; }

// ORQK12 at 700 s (0.67 ms line, about 1.4 s of read-out) and 2000 s (1.907 ms, about 4 s); ORQK13
// and ORQK22 at 2000 s (their 24-bit counters need a short stretch only).
const ReadoutCase kCases[] = {
    {"CCameraK12MM", 640, 700000000}, {"CCameraK12MM", 640, 2000000000}, {"CCameraK12MC", 640, 2000000000},
    {"CCameraK13MM", 640, 2000000000}, {"CCameraK22MM", 640, 2000000000},
};

std::string Joined(const LogCapture &log) {
    std::string all;
    for (const std::string &l : log.Lines()) all += l;
    return all;
}

class LongFrameReadout : public ::testing::TestWithParam<ReadoutCase> {};

TEST_P(LongFrameReadout, SnapWaitsForTheFrameAtItsLine) {
    const ReadoutCase &c = GetParam();
    ApiCameraRig rig(c.className);
    ASSERT_TRUE(rig.opened);
    CCameraBase *cam = api::CameraObjects[rig.id].load();
    ASSERT_NE(cam, nullptr);
    const int32_t height = cam->iMaxHeight & ~1;
    ASSERT_TRUE(rig.Raw8Region(c.width, height, c.expUs));
    ASSERT_TRUE(cam->bLongExpMode);
    const double lineUs = cam->iPkg.load() * 1000.0 / cam->iCMOSClk.load();
    const double readoutMs = height * lineUs / 1000.0;
    ASSERT_GT(readoutMs, 100.0) << "the frame's line is the bandwidth's";

    g_body = cam->WorkingThr.Func();
    ASSERT_NE(g_body.load(), nullptr);
    ASSERT_TRUE(cam->WorkingThr.SetFunc(&ClockedBody));
    g_startMs = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    LogCapture log;
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    EXPECT_EQ(rig.WaitSnap(Deadline(60000)), EXP_SUCCESS) << Joined(log);
    std::vector<uint8_t> frame(static_cast<size_t>(c.width) * height);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, frame.data(), static_cast<int32_t>(frame.size())), Success);
    EXPECT_FALSE(log.Contains("wait for xfer error")) << Joined(log);
    ORQStopExposure(rig.id);
    cam->WorkingThr.SetFunc(g_body.load());

    // By the thread's clock the frame came no sooner than the sensor read it out after the gate
    // closed (the exposure's end).
    const std::vector<sim::RegisterWrite> trace = rig.sim->WriteTrace();
    const auto close = std::find_if(trace.rbegin(), trace.rend(), [](const sim::RegisterWrite &w) {
        return w.space == sim::RegisterSpace::Fpga && w.reg == 11 && (w.value & 1) == 0;
    });
    ASSERT_NE(close, trace.rend());
    const auto closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(close->time.time_since_epoch()).count();
    EXPECT_GE(static_cast<double>(g_endMs.load()) - static_cast<double>(closeMs), readoutMs * 0.9);
}

INSTANTIATE_TEST_SUITE_P(Classes, LongFrameReadout, ::testing::ValuesIn(kCases), [](const auto &info) {
    return std::string(info.param.className).substr(7) + "_" + std::to_string(info.param.expUs / 1000000) + "s";
});

}  // namespace
}  // namespace orq::test::long_frame_readout
