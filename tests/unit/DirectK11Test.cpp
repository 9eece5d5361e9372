// The ORQK11 cameras end to end through the exported functions on simulated cameras with new
// and old firmware: properties and controls, the long-exposure thresholds and the line-length
// ladder, the timing registers at 10 ms and 5 ms, frames against the pattern, long snaps, the Pro
// cameras' reload from their frame memory, and the reconnection of a camera that stops answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ApiPatternRig.h"
#include "sdk/models/direct/DirectSimGeometry.h"
#include "tests/support/LogCapture.h"

namespace orq::test {
namespace {

// Drives simulated cameras through the public ORQ calls and compares what comes back, in control
// values, register contents, log messages and images, with fixed tables or the simulator's own
// state. Two parameterized suites cross a table of camera classes with both firmware generations,
// and a third pins exact timing registers; the plain tests after them follow single behaviours on
// one class. A test sets the region before the exposure, because the line length depends on the
// region and the exposure registers count lines. Where a trace or log is checked, it is cleared or
// opened just before the step under test, so earlier activity cannot satisfy the check.
constexpr uint8_t kNewFirmware = 18, kOldFirmware = 17;

class K11Rig : public ApiRig {
public:
    // The firmware number is captured by value, so the setup callback does not depend on the
    // constructor's argument still existing when it runs.
    K11Rig(const char *className, uint8_t firmware)
        : ApiRig(className, &direct::InstallSimGeometry,
                 [firmware](sim::SimCamera &s) { s.SetFirmwareReply('V', firmware); }) {}

    // Frame length, line length and shutter line where the firmware keeps them.
    uint32_t Vmax(bool newFw) const { return newFw ? Fpga(16, 3) : Sensor(0x217, 2); }
    // The caller must pass the right generation: the line length lives in the FPGA on new firmware
    // and in the sensor on old, and the timing test expects the sensor's copy to read 0 on new
    // firmware.
    uint32_t Pkg(bool newFw) const { return newFw ? Fpga(19, 2) : Sensor(0x21A, 2); }
    // Both generations keep the shutter line in the sensor, so this needs no firmware flag. The
    // exposed lines are the frame length less this value.
    uint32_t Shs1() const { return Sensor(0x29A, 2); }
};

struct ClassCase {
    const char *className;
    const char *name;
    bool colour, cooled, highSpeed, guidePort, usb3;
    // Top of the exposure range in microseconds on new firmware. Old firmware may offer less, so
    // the test takes the smaller of this and what the registers can hold.
    int64_t longest;
};
const ClassCase kClasses[] = {
    {"CCameraK11MC", "QVX ORQK11MC", true, false, true, true, true, 300000000},
    {"CCameraK11MC_C", "QVX ORQK11MC-Cool", true, true, true, true, true, 2000000000},
    {"CCameraK11MC_Pro", "QVX ORQK11MC-Pro", true, true, true, false, true, 2000000000},
    {"CCameraK11MM", "QVX ORQK11MM", false, false, true, true, true, 300000000},
    {"CCameraK11MM_C", "QVX ORQK11MM-Cool", false, true, true, true, true, 2000000000},
    {"CCameraK11MM_Mini", "QVX ORQK11MM Mini", false, false, false, true, false, 2000000000},
    {"CCameraK11MM_Pro", "QVX ORQK11MM-Pro", false, true, true, true, true, 2000000000},
};

struct FirmwareCase {
    ClassCase c;
    uint8_t firmware;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the parameter would print as raw bytes, pointers included.
void PrintTo(const FirmwareCase &c, std::ostream *os) { *os << c.c.className << " fw " << int(c.firmware); }

// Pairs each table row with both firmware numbers, so the seven classes give fourteen cases. A
// class added to the table is tested on both generations without further changes.
std::vector<FirmwareCase> AllCases() {
    std::vector<FirmwareCase> v;
    for (const ClassCase &c : kClasses)
        for (uint8_t fw : {kNewFirmware, kOldFirmware}) v.push_back({c, fw});
    return v;
}

class K11Classes : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(K11Classes, PropertiesControlsAndLongExposureThreshold) {
    const ClassCase &c = GetParam().c;
    const bool newFw = GetParam().firmware > 17;
    K11Rig rig(c.className, GetParam().firmware);
    ASSERT_TRUE(rig.opened);
    const ORQCameraInfo &info = rig.Info();
    EXPECT_STREQ(info.Name, c.name);
    EXPECT_EQ(info.MaxWidth, 1936);
    EXPECT_EQ(info.MaxHeight, 1216);
    EXPECT_EQ(info.IsColor, c.colour ? 1 : 0);
    EXPECT_EQ(info.BayerPattern, c.colour ? 0 : 2);
    EXPECT_EQ(info.HasCooler, c.cooled ? 1 : 0);
    EXPECT_EQ(info.IsUSB3Camera, c.usb3 ? 1 : 0);
    EXPECT_EQ(info.HasGuidePort, c.guidePort ? 1 : 0);
    EXPECT_EQ(info.SupportedBins[1], 2);
    // A zero ends the list of binnings, so this entry proves that nothing is offered after bin 2.
    EXPECT_EQ(info.SupportedBins[2], 0);

    int32_t count = 0;
    ASSERT_EQ(ORQGetNumOfControls(rig.id, &count), Success);
    // Start false and are set while walking the control list, so the comparisons after the loop
    // catch a control that is missing as well as one that should not be there.
    bool highSpeed = false, hardwareBin = false, wb = false;
    for (int32_t i = 0; i < count; ++i) {
        ORQControlCaps caps{};
        ASSERT_EQ(ORQGetControlCaps(rig.id, i, &caps), Success);
        if (caps.ControlType == HighSpeedMode) highSpeed = true;
        if (caps.ControlType == HardwareBin) hardwareBin = true;
        if (caps.ControlType == WB_R) wb = true;
        if (caps.ControlType == Exposure) {
            // Old firmware makes no exposure past its 16-bit frame length on the longest line.
            EXPECT_EQ(caps.Max, newFw ? c.longest : std::min<int64_t>(c.longest, int64_t{0xFFFF - 10} * 0xFFFF * 1000 / 13920));
        }
        if (caps.ControlType == Gain) {
            EXPECT_EQ(caps.Max, 400);
        }
    }
    EXPECT_EQ(highSpeed, c.highSpeed);
    EXPECT_FALSE(hardwareBin);
    EXPECT_EQ(wb, c.colour);
    // Asks for more than the maximum: the call must still succeed, and both the reported value and
    // the register must hold the capped 400.
    ASSERT_EQ(ORQSetControlValue(rig.id, Gain, 500, 0), Success);
    EXPECT_EQ(rig.Control(Gain), 400);
    EXPECT_EQ(rig.Sensor(0x404, 2), 400u);
    // Mono cameras have no white balance control, so this part runs for colour classes. The
    // request of 150 is capped to 99 before it reaches the FPGA register.
    if (c.colour) {
        ASSERT_EQ(ORQSetControlValue(rig.id, WB_R, 150, 0), Success);
        EXPECT_EQ(rig.Control(WB_R), 99);
        EXPECT_EQ(rig.Fpga(12, 1), 253u);
    }

    ASSERT_EQ(ORQSetROIFormat(rig.id, 640, 480, 1, RAW8), Success);
    // The last microsecond below the long-exposure threshold and the first one in it, so that a
    // comparison off by one is caught on either side.
    const int32_t below = newFw ? 3999999 : 399999, at = newFw ? 4000000 : 400000;
    // Read after the region is set and before the mode is entered: it is the baseline that the
    // line must return to at the end, and that the Pro cameras keep throughout on new firmware.
    const uint32_t pkg = rig.Pkg(newFw);
    // The Mini's FPGA keeps bit 6 set for exposures below the threshold.
    const uint32_t shortBits = std::string(c.className).find("Mini") != std::string::npos ? 0x40u : 0u;
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, below, 0), Success);
    EXPECT_EQ(rig.Fpga(0, 1) & 0xC0, shortBits);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, at, 0), Success);
    const bool pro = std::string(c.className).find("Pro") != std::string::npos;
    if (newFw) {
        EXPECT_EQ(rig.Fpga(0, 1) & 0xC0, 0xC0u);
        EXPECT_EQ(rig.Pkg(true), pro ? pkg : 5376u);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 150000000, 0), Success);
        EXPECT_EQ(rig.Pkg(true), pro ? pkg : 5376u);
    } else {
        // The slow clock and the line-length ladder.
        EXPECT_EQ(rig.sim->SensorRegister(0x292), 5);
        // At 13.92 MHz a 2048-clock line lasts about 147 us, so 400 ms needs some 2719 lines. Ten
        // seconds would need about 67970, more than 16 bits hold; at 4096 clocks it takes about
        // 33984, which fits.
        EXPECT_EQ(rig.Pkg(false), 2048u);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000000, 0), Success);
        EXPECT_EQ(rig.Pkg(false), 4096u);
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 150000000, 0), Success);
        EXPECT_EQ(rig.Pkg(false), 0xFFFFu);
        // The bandwidth cannot change while the clock is slowed.
        EXPECT_NE(ORQSetControlValue(rig.id, BandWidth, 60, 0), Success);
    }
    // Leaving the mode must undo everything it changed: the FPGA mode bits, the line length and,
    // on old firmware, the slowed clock.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 10000, 0), Success);
    EXPECT_EQ(rig.Fpga(0, 1) & 0xC0, shortBits);
    EXPECT_EQ(rig.Pkg(newFw), pkg);
    EXPECT_EQ(rig.sim->SensorRegister(0x292), 0x20);
    EXPECT_EQ(rig.sim->Stats().disagreements, 0u);
}

TEST_P(K11Classes, FramesFollowThePattern) {
    K11Rig rig(GetParam().c.className, GetParam().firmware);
    ASSERT_TRUE(rig.opened);
    // RGB24 needs a colour sensor, so mono classes deliver 16-bit data instead. Bin 2 takes the
    // frames through the binning path too.
    const Shot s{320, 240, 2, GetParam().c.colour ? RGB24 : RAW16, false, FlipNone};
    ExpectVideoOfShot(rig, s, 5000, 5000, {}, false);
}

// The New or Old suffix keeps names unique, since each class appears twice and GoogleTest rejects
// duplicate names within a suite.
INSTANTIATE_TEST_SUITE_P(Table, K11Classes, ::testing::ValuesIn(AllCases()), [](const auto &info) {
    return std::string(info.param.c.className) + (info.param.firmware > 17 ? "New" : "Old");
});


// ---- Timing registers at full frame, 8 bits, automatic bandwidth (80 %) ---------------------------

struct TimingCase {
    const char *className;
    uint8_t firmware;
    uint32_t pkg;
    // Frame length and shutter line expected at 10 ms and then at 5 ms. An exposure longer than
    // the frame stretches the frame length and leaves the shutter line at 10; a shorter one keeps
    // the 1254-line frame and moves the shutter line up.
    uint32_t vmax10, shs10, vmax5, shs5;
};
void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.className << " fw " << int(c.firmware); }

class K11Timing : public ::testing::TestWithParam<TimingCase> {};

TEST_P(K11Timing, FrameAndShutterLinesAtTenAndFiveMilliseconds) {
    const TimingCase &c = GetParam();
    const bool newFw = c.firmware > 17;
    K11Rig rig(c.className, c.firmware);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(1936, 1216, 10000));
    EXPECT_EQ(rig.Pkg(newFw), c.pkg);
    EXPECT_EQ(rig.Vmax(newFw), c.vmax10);
    EXPECT_EQ(rig.Shs1(), c.shs10);
    // Changes the exposure alone, so the line length checked above still applies and any
    // difference in the two registers comes from the exposure.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 5000, 0), Success);
    EXPECT_EQ(rig.Vmax(newFw), c.vmax5);
    EXPECT_EQ(rig.Shs1(), c.shs5);
    // The other firmware's registers are left alone.
    if (newFw) {
        EXPECT_EQ(rig.Sensor(0x21A, 2), 0u);
    } else {
        EXPECT_EQ(rig.Fpga(16, 3), 0u);
    }
}

// First row traced: 287 clocks at 37.125 MHz make a line of 7.73 us. For 10 ms, (10000 - 13.73) /
// 7.73 gives 1291 whole lines, and 10 more make the frame length 1301. For 5 ms it gives 645
// lines, which fit in the frame, so the shutter line is 1254 - 645 = 609. The old-firmware Pro row
// stays past the frame even at 5 ms, because its 125-clock line at 74.25 MHz lasts just 1.68 us:
// 2961 + 10 = 2971.
INSTANTIATE_TEST_SUITE_P(
    Table, K11Timing,
    ::testing::Values(
        // 37.125 MHz, shortest line 230 at 80 %: 287; frame (1216 + 38) lines + 13.73 us = 9707 us.
        TimingCase{"CCameraK11MC", kNewFirmware, 287, 1301, 10, 1254, 609},
        // 74.25 MHz, shortest line 462 at 80 %: 577.
        TimingCase{"CCameraK11MC", kOldFirmware, 577, 1295, 10, 1254, 613},
        // The frame memory: the shortest line (125) at 20 MHz, frame (1216 + 37) lines = 7831 us.
        TimingCase{"CCameraK11MC_Pro", kNewFirmware, 125, 1607, 10, 1254, 457},
        TimingCase{"CCameraK11MC_Pro", kOldFirmware, 125, 5941, 10, 2971, 10},
        // A USB 2 camera: the line the host's rate allows, at least 780.
        TimingCase{"CCameraK11MM_Mini", kNewFirmware, 1083, 1254, 1070, 1254, 1162},
        TimingCase{"CCameraK11MM_Mini", kOldFirmware, 4026, 1254, 1070, 1254, 1163}),
    [](const auto &info) { return std::string(info.param.className) + (info.param.firmware > 17 ? "New" : "Old"); });

// An exposure more than 100 ms past the frame writes PreU, PreE, PreU, PreE as four 24-bit groups,
// each low byte first, in register order 0x244 to 0x24F.
TEST(K11Exposure, PreUAndPreEGroupsGoOutInRegisterOrder) {
    K11Rig rig("CCameraK11MC", kNewFirmware);
    ASSERT_TRUE(rig.opened);
    ASSERT_EQ(ORQSetROIFormat(rig.id, 320, 240, 1, RAW8), Success);
    rig.sim->ClearWriteTrace();
    // Half a second is far past the frame of this small region yet below the 4 s threshold of new
    // firmware, so the sensor still times the exposure itself.
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 500000, 0), Success);
    std::vector<uint16_t> order;
    // Keeps writes in the order they went out and drops other registers, so a swapped, missing or
    // repeated byte makes the list differ from the twelve expected addresses.
    for (const auto &w : rig.sim->WriteTrace())
        if (w.space == sim::RegisterSpace::Sensor8 && w.reg >= 0x244 && w.reg <= 0x24F) order.push_back(w.reg);
    std::vector<uint16_t> want(12);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint16_t>(0x244 + i);
    EXPECT_EQ(order, want);
    EXPECT_EQ(rig.Sensor(0x244, 3), 240u + 38);  // PreU: the window's lines and the blanking
    EXPECT_EQ(rig.Sensor(0x24A, 3), 240u + 38);
    // The two PreE groups are compared with each other, not with a fixed number; the check is that
    // both copies carry the same value.
    EXPECT_EQ(rig.Sensor(0x247, 3), rig.Sensor(0x24D, 3));
    EXPECT_EQ(rig.Sensor(0x22A, 1), 1u);
}

// ---- Long snaps ------------------------------------------------------------------------------------

TEST(K11Snap, FourSecondsEntersLongExposureAndSucceeds) {
    K11Rig rig("CCameraK11MC", kNewFirmware);
    ASSERT_TRUE(rig.opened);
    const Shot s{320, 240, 1, RAW8, false, FlipNone};
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    // One exposure on each side of the threshold, on the same open camera: the first must show no
    // trace of the long mode, the second must show all of it.
    for (int32_t us : {3900000, 4000000}) {
        ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, us, 0), Success);
        const bool longExp = us >= 4000000;
        EXPECT_EQ(rig.Fpga(0, 1) & 0xC0, longExp ? 0xC0u : 0u) << us;
        rig.sim->ClearWriteTrace();
        LogCapture log;
        const uint32_t start = Now();
        ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
        ASSERT_EQ(rig.WaitSnap(15000), EXP_SUCCESS) << us;
        // A snap that ends sooner than its exposure time would mean that a frame exposed earlier
        // was delivered. The unsigned subtraction stays right if the millisecond counter wraps.
        EXPECT_GE(Now() - start, static_cast<uint32_t>(us / 1000)) << us;
        std::vector<uint8_t> image(ImageBytes(s));
        ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
        EXPECT_TRUE(IsFrameBetween(rig, s, image, 1, rig.sim->FrameCounter())) << us;
        const auto trace = rig.sim->WriteTrace();
        // Looks for a write that sets bit 0 of FPGA register 11, which is expected when the FPGA
        // times the exposure and must not occur for the 3.9 s snap.
        const bool timed = std::any_of(trace.begin(), trace.end(), [](const auto &w) {
            return w.space == sim::RegisterSpace::Fpga && w.reg == 11 && (w.value & 1);
        });
        EXPECT_EQ(timed, longExp) << us;
        EXPECT_EQ(log.Contains("Begin long exp 4000"), longExp) << us;
        if (longExp) {
            EXPECT_TRUE(log.Contains("wait:2000"));
        }
    }
}

// ---- Reload from the Pro cameras' frame memory -----------------------------------------------------

TEST(K11Reload, ShortLongFrameIsReloadedAndDelivered) {
    K11Rig rig("CCameraK11MM_Pro", kNewFirmware);
    ASSERT_TRUE(rig.opened);
    const Shot s{320, 240, 1, RAW8, false, FlipNone};
    ASSERT_EQ(ORQSetROIFormat(rig.id, s.width, s.height, s.bin, s.type), Success);
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 4000000, 0), Success);
    LogCapture log;
    // Spoils one frame, so the first read comes up short and the next can succeed.
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 1, 1000);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(15000), EXP_SUCCESS);
    EXPECT_TRUE(log.Contains("Buffer status:"));
    EXPECT_TRUE(log.Contains("Reload long exp data."));
    // A single start message shows that the image came from the frame memory and not from a second
    // four-second exposure.
    EXPECT_EQ(log.CountContaining("Begin long exp"), 1u);
    std::vector<uint8_t> image(ImageBytes(s));
    ASSERT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
    EXPECT_TRUE(IsFrameBetween(rig, s, image, 1, rig.sim->FrameCounter()));
}

TEST(K11Reload, ThreeFailedReloadsAreGivenUp) {
    K11Rig rig("CCameraK11MC_Pro", kNewFirmware);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 4000000));
    LogCapture log;
    // Six faults outnumber the first read and its three reloads, so no attempt can succeed and the
    // snap has to end through the retry limit.
    rig.sim->InjectFrameFault(sim::FrameFault::Short, 6, 1000);
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(20000), EXP_FAILED);
    EXPECT_EQ(log.CountContaining("Reload long exp data."), 3u);
    EXPECT_TRUE(log.Contains("USB cable has an exception, reload failed!"));
}

// ---- Reconnection ----------------------------------------------------------------------------------

// Old firmware: long-exposure mode from 400 ms, so a camera that stops answering is met quickly.
TEST(K11Reconnect, SilentCameraIsReconnectedAndFramesResume) {
    K11Rig rig("CCameraK11MC", kOldFirmware);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 500000));
    LogCapture log;
    ASSERT_EQ(ORQStartVideoCapture(rig.id), Success);
    // The faults go in once a frame has been sent, so they hit a running capture and not its
    // start.
    ASSERT_TRUE(rig.sim->WaitForFramesSent(1, 10000));
    // Reads that bring nothing, and a camera that misses its firmware request.
    rig.sim->InjectFrameFault(sim::FrameFault::Empty, 2);
    rig.sim->FailControlRequests(1, 0xAD);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("reconnect camera"); }, 15000, 5));
    // Counted after the reconnection is logged, so the two further frames awaited must come from
    // the resumed stream.
    const uint64_t sent = rig.sim->Stats().framesSent;
    EXPECT_TRUE(rig.sim->WaitForFramesSent(sent + 2, 15000));
    std::vector<uint8_t> image(320 * 240);
    EXPECT_EQ(ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), 5000), Success);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

TEST(K11OldFirmware, ExposureChangeRestartsTheSensor) {
    K11Rig rig("CCameraK11MC", kOldFirmware);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 3000000));
    LogCapture log;
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    // The change has to arrive while the exposure is under way; made earlier, it would simply
    // become the setting the snap starts with.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 3000"); }, 10000, 2));
    // Cleared before the change, so the trace searched below holds what the restart wrote and
    // nothing from the start of the exposure.
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQSetControlValue(rig.id, Exposure, 2000000, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("stop and restarted"); }, 10000, 2));
    // No FPGA exposure timing on old firmware: the sensor is stopped and restarted.
    const auto trace = rig.sim->WriteTrace();
    EXPECT_FALSE(std::any_of(trace.begin(), trace.end(), [](const auto &w) { return w.space == sim::RegisterSpace::Fpga && w.reg == 11; }));
    // The restarted two-second exposure may still be running, so it is stopped before the rig goes
    // away.
    ORQStopExposure(rig.id);
}

TEST(K11Reconnect, UnpluggedCameraEndsTheSnapAsFailed) {
    K11Rig rig("CCameraK11MC", kOldFirmware);
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 600000));
    LogCapture log;
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Begin long exp 600"); }, 10000, 2));
    // Pulled in the middle of the exposure, so the snap is waiting for a frame that cannot come.
    // It must end as failed within the wait, after a reconnection has been tried.
    rig.sim->Unplug();
    ASSERT_EQ(rig.WaitSnap(15000), EXP_FAILED);
    EXPECT_TRUE(log.Contains("reconnect camera"));
    EXPECT_FALSE(log.Contains("working thread exit!"));
}

}  // namespace
}  // namespace orq::test
