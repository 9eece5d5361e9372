// Timed cameras on a simulated camera: start-up, readout modes, readout window and start.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/TimedTestSupport.h"

namespace orq::timed::test {
namespace {

// ---- Start-up ----------------------------------------------------------------------------------

struct StartUp {
    const char *cls;
    // Number of entries in the sensor table alone, without the hold writes around it or the
    // trailing writes. The index arithmetic in the tests starts from it.
    size_t entries;
    // Excerpts, not the whole table: the opening entries, the closing entries and the writes that
    // follow the table. The first two vary in length and are matched from their own end of the
    // table; the trailing list has five writes in each row.
    Writes first, last, trailing;
};

// One class per family. The trailing writes leave the sensor in the family's normal readout: on
// the K39MC, 0x301B = 0, 0x3022 = 2 and 0x3023 = 1 are the values its normal row in kModes
// expects.
const StartUp kStartUps[] = {
    {"CCameraK39MC", 226, {{0x3018, 0x14}, {0x3014, 1}, {0x3015, 6}}, {{0x5222, 0x91}, {0x5224, 0x87}, {0x5226, 0x82}},
     {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 2}, {0x3023, 1}}},
    {"CCameraK40MC", 91, {{0x3014, 1}, {0x3015, 5}, {0x30A4, 0xA0}}, {{0x3409, 0}, {0x340B, 0}, {0x3458, 0}},
     {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}}},
    {"CCameraK41MM_Pro", 101, {{0x3014, 1}, {0x3015, 5}, {0x30A4, 0xA0}}, {{0x3409, 0}, {0x340B, 0}, {0x3458, 0}},
     {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}}},
    {"CCameraK42MM_DDR", 206, {{0x3000, 0}, {0x3001, 0}, {0x3002, 1}, {0x3014, 4}, {0x3015, 4}},
     {{0x456E, 6}, {0x456F, 6}, {0x4570, 6}}, {{0x3002, 1}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}}},
    {"CCameraK43MC_Pro", 208, {{0x3000, 0}, {0x3001, 0}, {0x3002, 1}, {0x3014, 4}, {0x3015, 5}},
     {{0x3409, 0}, {0x340B, 1}, {0x3458, 1}}, {{0x3002, 0}, {0x3018, 20}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}}},
    {"CCameraK44MM", 343, {{0x3014, 1}, {0x3015, 6}, {0x3040, 7}}, {{0x3409, 0}, {0x340B, 0}, {0x3458, 0}},
     {{0x3002, 1}, {0x3018, 4}, {0x301B, 0}, {0x3022, 1}, {0x3023, 1}}},
    {"CCameraK45MC_DDR", 146, {{0x3003, 1}, {0x3008, 0x7F}, {0x3009, 0}, {0x300A, 0x5B}},
     {{0x4028, 0x3F}, {0x4029, 0}, {0x4074, 1}}, {{0x3002, 1}, {0x301C, 20}, {0x3022, 0}, {0x3031, 1}, {0x3032, 1}}},
};

// Looks only at the table in memory, so the rig leaves the camera closed. The rules protect the
// surrounding sequence: a stray hold or standby entry in the middle would release the hold early
// or change the sensor's state before its setup is complete.
TEST(TimedStartUp, TablesHaveTheirSizesAndLeaveStandbyAndHoldToTheFamily) {
    for (const StartUp &s : kStartUps) {
        SCOPED_TRACE(s.cls);
        TimedRig rig(s.cls, true, false);
        const TimedFamily &f = rig.state->family;
        ASSERT_EQ(f.sensorInit.size(), s.entries);
        // Recognises the tables that begin by writing the standby register; here these are the K42
        // and K43 rows. Only they may touch 0x3000 and 0x3001, and only in their first two
        // entries.
        const bool leavesStandby = s.first[0].first == 0x3000;
        std::set<uint16_t> window;
        for (size_t i = 0; i < f.sensorInit.size(); ++i) {
            const RegInitEntry &e = f.sensorInit[i];
            // The InitCamera test matches table entries to sensor writes one for one, so an entry
            // meant as a pause instead of a write would shift every index after it.
            EXPECT_NE(e.reg, kSleepReg);
            // Sensor registers take one byte, so a larger value in the entry could not be written
            // whole.
            EXPECT_LT(e.value, 256);
            if (!(leavesStandby && i < 2)) {
                EXPECT_TRUE(e.reg != 0x3000 && e.reg != 0x3001) << i;
            }
            // The range spans twelve registers, 0x303C to 0x3047. A set is used so that a register
            // written twice in one table still counts once.
            if (e.reg >= 0x303C && e.reg <= 0x3047) window.insert(e.reg);
        }
        // The two tables that start the sensor also seed every window and start register.
        EXPECT_EQ(window.size(), leavesStandby ? 12u : (s.first.back().first == 0x3040 ? 1u : 0u));
    }
}

// Positions in the write list are computed from the table size. For the K40MC with 91 entries:
// hold at 0, table at 1 to 91, trailing writes at 92 to 96, release at 97. Anything inserted into
// the sequence shifts these and fails the test.
TEST(TimedStartUp, InitCameraPlaysTheTableAndTrailingWritesInsideTheHold) {
    for (const StartUp &s : kStartUps) {
        SCOPED_TRACE(s.cls);
        TimedRig rig(s.cls);
        ASSERT_TRUE(rig.cam->InitCamera());
        const Writes w = rig.SensorWrites();
        // The least the sequence can hold is the table, five trailing writes and the two hold
        // writes. Stopping here keeps the fixed indices below inside the vector.
        ASSERT_GE(w.size(), s.entries + 7);
        EXPECT_EQ(w[0], Write(0x3001, 1));
        for (size_t i = 0; i < s.first.size(); ++i) EXPECT_EQ(w[1 + i], s.first[i]) << i;
        // Counts back from the end of the table: with 91 entries and three expected ones the
        // comparison covers positions 89 to 91.
        for (size_t i = 0; i < s.last.size(); ++i) EXPECT_EQ(w[1 + s.entries - s.last.size() + i], s.last[i]) << i;
        for (size_t i = 0; i < s.trailing.size(); ++i) EXPECT_EQ(w[1 + s.entries + i], s.trailing[i]) << i;
        EXPECT_EQ(w[1 + s.entries + 5], Write(0x3001, 0));
        // The camera is left in standby, with sensor data stopped at the FPGA.
        EXPECT_EQ(w.back(), Write(0x3000, 1));
        EXPECT_TRUE(rig.FpgaBit(0, 4));
        EXPECT_TRUE(rig.FpgaBit(0, 5));
        EXPECT_FALSE(rig.FpgaBit(0, 0));
        EXPECT_FALSE(rig.FpgaBit(10, 6));  // frame memory in use
    }
}

TEST(TimedStartUp, FpgaIsSetUpAfterTheSensorInTheFixedOrder) {
    TimedRig rig("CCameraK40MC");
    rig.sim->SetFpgaRegister(0, 0x01);   // bit 0 is cleared from the kept copy, not re-read
    rig.sim->SetFpgaRegister(10, 0x50);  // DDR off and 16-bit from an earlier life
    ASSERT_TRUE(rig.cam->InitCamera());
    const Writes f = rig.FpgaWrites();
    // Both registers are changed in steps. Register 0 loses bit 0, then gains bit 5 and bit 4.
    // Register 10 goes from 0x50 to 0x10 when bit 6 is cleared, then to 0x01 when the 16-bit bit
    // goes and the data-mode bit comes. The four colour gains sit between the 1 and the 0 written
    // to register 1.
    const Writes expected = {{0, 0x00}, {0, 0x20}, {0, 0x30}, {10, 0x10}, {10, 0x01},
                             {1, 1},    {12, 128}, {13, 128}, {14, 128}, {15, 128}, {1, 0}};
    // InitCamera writes more after these eleven, so only the beginning is compared. The size has
    // to be assured first, because the iterator arithmetic below would otherwise run past the end.
    ASSERT_GE(f.size(), expected.size());
    EXPECT_EQ(Writes(f.begin(), f.begin() + static_cast<long>(expected.size())), expected);
    // Every FPGA write follows the sensor start-up, and the DDR start request sits between the
    // first register-0 write and the DDR test.
    const auto trace = rig.sim->WriteTrace();
    // Counts the writes before the first one to the FPGA. The search needs no end test, since the
    // checks above have already shown that FPGA writes are in the trace.
    size_t firstFpga = 0;
    while (trace[firstFpga].space != sim::RegisterSpace::Fpga) ++firstFpga;
    // One hold write, 91 table entries, five trailing writes and the release make 98, so the first
    // FPGA write must have index 98.
    EXPECT_EQ(firstFpga, 1 + 91 + 5 + 1u);
    bool sawDDRStart = false;
    // The start request is no register write and so does not appear in the trace; the request log
    // is searched for it instead.
    for (const auto &r : rig.sim->RequestLog()) sawDDRStart |= r.request == 0xAF;
    EXPECT_TRUE(sawDDRStart);
}

TEST(TimedStartUp, ClosedCameraRefusesAndSendsNothing) {
    TimedRig rig("CCameraK39MC_Pro", true, false);
    // Clears whatever setting up the rig may have logged, so an empty log afterwards speaks for
    // InitCamera alone.
    rig.sim->ClearRequestLog();
    EXPECT_FALSE(rig.cam->InitCamera());
    EXPECT_TRUE(rig.sim->RequestLog().empty());
    EXPECT_FALSE(dynamic_cast<CCameraCool *>(rig.cam.get())->AutoTempCtrl.IsRunning());
}

// The memory test comes after the sensor start-up and before the colour gains, and its failure
// must end InitCamera at that point. The temperature regulation must not have been started either,
// since the caller is told that the start failed.
TEST(TimedStartUp, FailedMemoryTestStopsAfterTheSensorIsProgrammed) {
    TimedRig rig("CCameraK41MC_Pro");
    rig.sim->SetDdrNeverReady(true);
    orq::test::LogCapture log;
    EXPECT_FALSE(rig.cam->InitCamera());
    EXPECT_TRUE(log.Contains("DDR ERROR!"));
    const Writes w = rig.SensorWrites();
    // 108 writes in all, ending with the release of the hold. A successful start goes on to
    // further sensor writes and ends in standby, so any extra write here means that the failure
    // was not acted on.
    ASSERT_EQ(w.size(), 1 + 101 + 5 + 1u);  // the start-up and nothing after it
    for (const Write &f : rig.FpgaWrites()) EXPECT_NE(f.first, 12) << "colour gains written";
    EXPECT_FALSE(dynamic_cast<CCameraCool *>(rig.cam.get())->AutoTempCtrl.IsRunning());
}

TEST(TimedStartUp, CooledClassesStartTheRegulationWithTheCoolerOff) {
    TimedRig rig("CCameraK44MC_Pro");
    ASSERT_TRUE(rig.cam->InitCamera());
    auto *cool = dynamic_cast<CCameraCool *>(rig.cam.get());
    // Regulation and cooler are separate: the control loop is already active after start-up, while
    // the cooler itself stays off at zero power until it is switched on.
    EXPECT_TRUE(cool->AutoTempCtrl.IsRunningOrBusy());
    EXPECT_FALSE(cool->bCoolerOn);
    EXPECT_EQ(cool->fCoolerPower, 0.0f);
}

TEST(TimedStartUp, AutomaticBandwidthStartsAtTheHostsFullRate) {
    for (bool usb3 : {true, false}) {
        TimedRig rig("CCameraK43MM_DDR", usb3);
        // 55 differs from both expected results, so the check shows that InitCamera really
        // replaced the value and did not just leave a fitting one in place.
        rig.cam->iBandwidthPerc = 55;
        ASSERT_TRUE(rig.cam->InitCamera());
        EXPECT_EQ(rig.cam->iBandwidthPerc, usb3 ? 100 : 80);
        EXPECT_EQ(rig.cam->iCMOSClk, 20000);
    }
    TimedRig manual("CCameraK43MM_DDR");
    // With the automatic turned off, the same 55 is the user's own setting and has to survive
    // start-up.
    manual.cam->bAutoBandwidth = false;
    manual.cam->iBandwidthPerc = 55;
    ASSERT_TRUE(manual.cam->InitCamera());
    EXPECT_EQ(manual.cam->iBandwidthPerc, 55);
}

// ---- Readout modes -----------------------------------------------------------------------------

struct ModeCase {
    const char *cls;
    bool hwBinFlag;
    int bin;
    bool highSpeed;
    int imgType;
    // Written in the form that Sequence() builds: the register in four hex digits, the value in
    // decimal. 4231=24 therefore means a value of 24, not 0x24. The word FPGA stands for one write
    // to FPGA register 10.
    const char *sequence;  // sensor writes in order; FPGA marks the data-mode change
    int skip, blank, minPkg;
    // Expected bits 0 and 4 of FPGA register 10. In the table the first is set only for the normal
    // readout and clear for hardware bin and high speed.
    bool dataModeBit, bit16;
};

// Each sequence is enclosed by 3001=1 and 3001=0, so the sensor takes over the new readout as a
// whole, and each holds exactly one FPGA change. A hardware-bin request at bin 2 or 4 is served
// first, then high speed if the image type is 8-bit, and the normal readout takes the rest.
const ModeCase kModes[] = {
    // Each family's three readouts.
    {"CCameraK39MC", true, 2, false, 0, "3001=1 FPGA 301B=1 3022=0 3023=1 30D5=2 4231=8 3001=0", 2, 30, 83, false, false},
    {"CCameraK39MC", false, 1, true, 0, "3001=1 301B=0 30D5=4 FPGA 3022=0 3023=1 4231=8 3001=0", 2, 60, 192, false, false},
    {"CCameraK39MC", false, 1, false, 0, "3001=1 301B=0 30D5=4 FPGA 3022=2 3023=1 4231=24 3001=0", 2, 60, 192, true, false},
    {"CCameraK40MC", true, 2, false, 0, "3001=1 FPGA 301B=1 3022=0 3023=1 3C38=35 3001=0", 2, 30, 163, false, false},
    {"CCameraK40MC", false, 1, true, 0, "3001=1 301B=0 FPGA 3022=0 3023=1 3C38=35 3001=0", 2, 60, 163, false, false},
    {"CCameraK40MC", false, 1, false, 0, "3001=1 301B=0 FPGA 3022=1 3023=1 3C38=33 3001=0", 2, 60, 230, true, false},
    {"CCameraK41MC_DDR", true, 2, false, 0, "3001=1 FPGA 301B=1 3022=0 3023=1 3C38=35 3001=0", 4, 30, 92, false, false},
    {"CCameraK41MC_DDR", false, 1, true, 0, "3001=1 301B=0 FPGA 3022=0 3023=0 3C38=35 3015=4 3001=0", 2, 60, 123, false, false},
    {"CCameraK41MC_DDR", false, 1, false, 0, "3001=1 301B=0 FPGA 3022=1 3023=1 3C38=33 3015=5 3001=0", 2, 60, 192, true, false},
    {"CCameraK42MC_Pro", true, 2, false, 0, "3001=1 FPGA 301B=1 3022=0 3023=1 30D5=2 4231=24 3001=0", 4, 30, 119, false, false},
    {"CCameraK42MC_Pro", false, 1, true, 0, "3001=1 301B=0 30D5=4 FPGA 3022=0 3023=0 4231=24 3001=0", 2, 60, 119, false, false},
    {"CCameraK42MC_Pro", false, 1, false, 0, "3001=1 301B=0 30D5=4 FPGA 3022=1 3023=1 4231=8 3001=0", 2, 60, 143, true, false},
    {"CCameraK43MM_DDR", true, 2, false, 0, "3001=1 FPGA 301B=1 3022=0 3023=1 30D5=2 4231=8 3001=0", 2, 30, 83, false, false},
    {"CCameraK43MM_DDR", false, 1, true, 0, "3001=1 301B=0 30D5=4 FPGA 3022=0 3023=1 4231=8 3001=0", 2, 60, 176, false, false},
    {"CCameraK43MM_DDR", false, 1, false, 0, "3001=1 301B=0 30D5=4 FPGA 3022=1 3023=1 4231=24 3001=0", 2, 60, 176, true, false},
    {"CCameraK44MC", true, 2, false, 0, "3001=1 FPGA 301B=1 3022=0 3023=1 3001=0", 2, 30, 120, false, false},
    {"CCameraK44MC", false, 1, true, 0, "3001=1 301B=0 FPGA 3022=0 3023=1 3001=0", 2, 60, 172, false, false},
    {"CCameraK44MC", false, 1, false, 0, "3001=1 301B=0 FPGA 3022=1 3023=1 3001=0", 2, 60, 172, true, false},
    {"CCameraK45MM_Pro", true, 2, false, 0, "3001=1 FPGA 3022=1 3031=0 3032=1 3701=35 3001=0", 1, 30, 82, false, false},
    {"CCameraK45MM_Pro", false, 1, true, 0, "3001=1 3022=0 FPGA 3031=0 3032=0 3701=35 3001=0", 1, 60, 197, false, false},
    {"CCameraK45MM_Pro", false, 1, false, 0, "3001=1 3022=0 FPGA 3031=1 3032=1 3701=33 3001=0", 1, 60, 234, true, false},
    // The choice: 16-bit depth, hardware bin 4 over high speed, high speed never at 16 bits, a
    // hardware-bin request at bin 3 reads out in full.
    {"CCameraK39MC", true, 4, false, 4, "3001=1 FPGA 301B=1 3022=0 3023=1 30D5=2 4231=8 3001=0", 2, 30, 83, false, true},
    {"CCameraK40MC", true, 2, true, 0, "3001=1 FPGA 301B=1 3022=0 3023=1 3C38=35 3001=0", 2, 30, 163, false, false},
    {"CCameraK40MC", false, 1, true, 4, "3001=1 301B=0 FPGA 3022=1 3023=1 3C38=33 3001=0", 2, 60, 230, true, true},
    {"CCameraK40MC", false, 1, true, 3, "3001=1 301B=0 FPGA 3022=1 3023=1 3C38=33 3001=0", 2, 60, 230, true, true},
    {"CCameraK42MC_Pro", true, 3, true, 0, "3001=1 301B=0 30D5=4 FPGA 3022=0 3023=0 4231=24 3001=0", 2, 60, 119, false, false},
    {"CCameraK44MC", true, 3, false, 1, "3001=1 301B=0 FPGA 3022=1 3023=1 3001=0", 2, 60, 172, true, false},
};

// Turns the write trace into one line of text, so that a mismatch shows the whole order at a
// glance. FPGA writes to registers other than 10 are dropped, because they do not belong to the
// change of data mode.
std::string Sequence(const TimedRig &rig) {
    std::string s;
    // An item such as "4231=24 " takes eight characters and the terminating zero, so 16 is ample
    // for byte values; snprintf would cut a longer one instead of overrunning.
    char item[16];
    for (const auto &r : rig.sim->WriteTrace()) {
        if (r.space == sim::RegisterSpace::Fpga) {
            if (r.reg == 10) s += "FPGA ";
            continue;
        }
        std::snprintf(item, sizeof item, "%04X=%u ", r.reg, r.value);
        s += item;
    }
    // Removes the space after the last item. The test for an empty string is needed because
    // pop_back on one is undefined.
    if (!s.empty()) s.pop_back();
    return s;
}

TEST(TimedReadout, InitSensorModeChoosesAndProgramsTheReadout) {
    for (const ModeCase &m : kModes) {
        SCOPED_TRACE(std::string(m.cls) + " bin " + std::to_string(m.bin) + " type " + std::to_string(m.imgType) +
                     (m.hwBinFlag ? " hw" : "") + (m.highSpeed ? " hs" : ""));
        TimedRig rig(m.cls);
        // Starts register 10 with bits 0 and 4 opposite to the expected result, so a call that
        // leaves them alone cannot pass. An 8-bit hardware-bin row starts at 0x51 and must end at
        // 0x40; a 16-bit normal row starts at 0x40 and must end at 0x51.
        rig.sim->SetFpgaRegister(10, 0x40 | (m.bit16 ? 0 : 0x10) | (m.dataModeBit ? 0 : 0x01));
        rig.cam->bHardwareBin = m.hwBinFlag;
        orq::test::LogCapture log;
        EXPECT_TRUE(rig.steps().InitSensorMode(m.hwBinFlag, m.bin, m.highSpeed, m.imgType));
        EXPECT_EQ(Sequence(rig), m.sequence);
        EXPECT_EQ(rig.cam->iBin, m.bin);
        EXPECT_EQ(rig.state->iSkipLines, m.skip);
        EXPECT_EQ(rig.state->iBlankLines, m.blank);
        EXPECT_EQ(rig.state->iMinPkg, m.minPkg);
        EXPECT_EQ(rig.FpgaBit(10, 0), m.dataModeBit);
        EXPECT_EQ(rig.FpgaBit(10, 4), m.bit16);
        EXPECT_TRUE(rig.FpgaBit(10, 6)) << "other bits of register 10 kept";
        char line[64];
        // The log reports the request, not the readout chosen: at bin 3 with the flag set it says
        // HardwareBin:1 although the sensor is read out in full.
        std::snprintf(line, sizeof line, "HardwareBin:%d Bin:%d b16Bit:%d", m.hwBinFlag ? 1 : 0, m.bin, m.bit16 ? 1 : 0);
        EXPECT_TRUE(log.Contains(line)) << line;
    }
}

TEST(TimedReadout, ChangeOfBinWithHighSpeedOnKeepsTheHighSpeedReadout) {
    TimedRig rig("CCameraK41MM_DDR");
    rig.cam->bHighSpeed = true;
    // Bin 2 without the hardware-bin flag is done in software, so the sensor stays in the
    // high-speed readout: 123 for the packet value, data-mode bit clear and 0x3015 at 4.
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 2, 0));
    EXPECT_EQ(rig.state->iMinPkg, 123);
    EXPECT_FALSE(rig.FpgaBit(10, 0));
    EXPECT_EQ(rig.sim->SensorRegister(0x3015), 4);
    // A 16-bit region switches to the normal readout with the 16-bit bit.
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 2, 4));
    EXPECT_EQ(rig.state->iMinPkg, 192);
    EXPECT_TRUE(rig.FpgaBit(10, 0));
    EXPECT_TRUE(rig.FpgaBit(10, 4));
    EXPECT_TRUE(rig.cam->b16Bit);
}

// ---- Readout window ----------------------------------------------------------------------------

struct WindowCase {
    const char *cls;
    bool hwBin;
    // Width and height are those of the finished image, after all binning; the sensor region is
    // this size times the bin.
    int bin, imgType, width, height;
    // Address of the low byte of the window width pair, which lies at 0x3042 on the K45 classes
    // and at 0x303E on the others in the table.
    uint16_t widthReg;
    // The window values belong to the sensor and include its extra lines; the FPGA values describe
    // the frame that arrives. The frame length is counted in units of four bytes.
    uint32_t winWidth, winHeight, fpgaWidth, fpgaHeight, frameWords, yOffset;
};

// The window width is rounded up to a multiple of 16: 1000 becomes 1008, while 2000 stays. With
// hardware bin the FPGA sees half the sensor region: 960 x 540 at bin 4 covers 3840 x 2160,
// arrives as 1920 x 1080, and software does the remaining 2 x 2. At 16 bits that is 1920 x 1080 x
// 2 / 4 = 1036800 words.
const WindowCase kWindows[] = {
    {"CCameraK39MC", false, 1, 0, 1000, 602, 0x303E, 1008, 606, 1000, 602, 1000 * 602 / 4, 2},
    {"CCameraK45MC_DDR", false, 1, 0, 1000, 502, 0x3042, 1008, 1009, 1000, 502, 1000 * 502 / 4, 1},
    {"CCameraK42MC_DDR", true, 2, 0, 1000, 600, 0x303E, 2000, 2416, 1000, 600, 1000 * 600 / 4, 4},
    {"CCameraK39MC", true, 4, 4, 960, 540, 0x303E, 3840, 2164, 1920, 1080, 1920 * 1080 * 2 / 4, 2},
    {"CCameraK40MC", false, 1, 0, 1920, 1080, 0x303E, 1920, 1090, 1920, 1080, 1920 * 1080 / 4, 2},
    {"CCameraK44MM", true, 4, 0, 960, 540, 0x303E, 3840, 2164, 1920, 1080, 1920 * 1080 / 4, 2},
    {"CCameraK44MM", false, 1, 0, 1000, 1002, 0x303E, 1008, 1010, 1000, 1002, 1000 * 1002 / 4, 2},
    {"CCameraK45MM_DDR", true, 2, 0, 1000, 500, 0x3042, 2000, 2004, 1000, 500, 1000 * 500 / 4, 1},
    {"CCameraK41MC_Pro", false, 2, 0, 1000, 600, 0x303E, 2000, 1202, 2000, 1200, 2000 * 1200 / 4, 2},
    {"CCameraK43MC_DDR", false, 3, 3, 400, 300, 0x303E, 1200, 902, 1200, 900, 1200 * 900 * 2 / 4, 2},
    {"CCameraK43MC_DDR", true, 3, 0, 400, 300, 0x303E, 1200, 902, 1200, 900, 1200 * 900 / 4, 2},
};

TEST(TimedWindow, SetResolutionProgramsSensorWindowAndFpgaFrame) {
    for (const WindowCase &c : kWindows) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " bin " +
                     std::to_string(c.bin) + (c.hwBin ? " hw" : ""));
        TimedRig rig(c.cls);
        rig.cam->bHardwareBin = c.hwBin;
        ASSERT_TRUE(rig.cam->SetResolution(c.width, c.height, c.bin, c.imgType));
        EXPECT_EQ(rig.SensorPair(c.widthReg), c.winWidth);
        EXPECT_EQ(rig.SensorPair(0x3046), c.winHeight);
        EXPECT_EQ(rig.Fpga(4, 2), c.fpgaWidth);
        EXPECT_EQ(rig.Fpga(8, 2), c.fpgaHeight);
        EXPECT_EQ(rig.Fpga(64, 4), c.frameWords);
        EXPECT_EQ(rig.Fpga(6, 2), c.yOffset);
        EXPECT_EQ(rig.Fpga(2, 2), 0u);
        // The hold must be released at the end, or the sensor would keep the new window waiting.
        EXPECT_EQ(rig.sim->SensorRegister(0x3001), 0);
        const bool sixteen = c.imgType == 3 || c.imgType == 4;
        // The same rule as IsHardwareBinActive: the last row asks for hardware bin at 3 and must
        // still get the full 1200 x 900 frame with the data-mode bit set.
        const bool hwInEffect = c.hwBin && (c.bin == 2 || c.bin == 4);
        EXPECT_EQ(rig.FpgaBit(10, 4), sixteen);
        EXPECT_EQ(rig.FpgaBit(10, 0), !hwInEffect);
        EXPECT_EQ(rig.cam->b16Bit, sixteen);
        EXPECT_EQ(rig.cam->iWidth, c.width);
        EXPECT_EQ(rig.cam->iHeight, c.height);
        EXPECT_EQ(rig.cam->iBin, c.bin);
        EXPECT_EQ(rig.cam->iImgType, c.imgType);
    }
}

TEST(TimedWindow, RegionIsLoggedOnTheFamilyThatLogsIt) {
    orq::test::LogCapture log;
    TimedRig k41("CCameraK41MC_Pro");
    ASSERT_TRUE(k41.cam->SetResolution(1000, 600, 2, 0));
    // The inner call logs the sensor region, 1000 x 600 times bin 2, while the outer one logs the
    // size the caller passed in.
    EXPECT_TRUE(log.Contains("[CCameraK41MC_Pro::Cam_SetResolution]: Cam_SetResolution: 2000, 1200"));
    EXPECT_TRUE(log.Contains("[CCameraK41MC_Pro::SetStartPos]: SetStartPos: "));
    EXPECT_TRUE(log.Contains("[CCameraK41MC_Pro::SetResolution]: SetResolution: sPx:0, sPy:0, w:1000, h:600, bin:2"));
    // Without this the lines of the first camera would still be in the capture and the negative
    // checks below would fail.
    log.Clear();
    TimedRig k40("CCameraK40MC");
    ASSERT_TRUE(k40.cam->SetResolution(800, 500, 2, 0));
    EXPECT_FALSE(log.Contains("Cam_SetResolution: "));
    EXPECT_FALSE(log.Contains("SetStartPos: "));
}

struct Refusal {
    const char *cls;
    bool hwBin;
    int width, height, bin, imgType;
};

// In the two rows that wrap, the product 8 would pass the width, evenness and sensor-size rules
// alike, so only a check made before or without the 32-bit multiplication can refuse them.
const Refusal kRefusals[] = {
    {"CCameraK40MC", false, 400, 200, 3, 0},         // bin not listed
    {"CCameraK40MC", false, 400, 200, 4, 0},
    {"CCameraK39MC", false, 1000, 600, 0, 0},
    {"CCameraK39MC", false, 1000, 600, -2, 0},
    {"CCameraK39MC", false, 1004, 600, 1, 0},        // width not a multiple of 8
    {"CCameraK39MC", false, 1000, 601, 1, 0},        // odd height
    {"CCameraK39MC", true, 500, 300, 2, 0},          // hardware bin: output width a multiple of 8
    {"CCameraK39MC", true, 504, 301, 2, 0},          // hardware bin: output height even
    {"CCameraK39MC", false, 1000, 600, 1, 5},        // image type
    {"CCameraK39MC", false, 0, 600, 1, 0},
    {"CCameraK39MC", false, 1000, -2, 1, 0},
    {"CCameraK39MC", false, 3848, 600, 1, 0},        // wider than the sensor
    {"CCameraK39MC", false, 1000, 600, 4, 0},        // 2400 lines
    {"CCameraK39MC", false, 0x40000002, 2, 4, 0},    // 4 x width wraps to 8 in 32 bits
    {"CCameraK39MC", false, 8, 0x40000002, 4, 0},    // 4 x height wraps to 8 in 32 bits
};

// Refusal has to come before anything is stored or sent. A half-applied region would leave the
// size fields and the programmed window disagreeing, so both the fields and the write trace are
// examined.
TEST(TimedWindow, RefusedRegionChangesNothing) {
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(std::string(r.cls) + " " + std::to_string(r.width) + "x" + std::to_string(r.height) + " bin " +
                     std::to_string(r.bin) + " type " + std::to_string(r.imgType));
        TimedRig rig(r.cls);
        rig.cam->bHardwareBin = r.hwBin;
        const int w = rig.cam->iWidth, h = rig.cam->iHeight;
        EXPECT_FALSE(rig.cam->SetResolution(r.width, r.height, r.bin, r.imgType));
        EXPECT_EQ(rig.cam->iWidth, w);
        EXPECT_EQ(rig.cam->iHeight, h);
        EXPECT_EQ(rig.cam->iBin, 1);
        EXPECT_EQ(rig.cam->iImgType, 0);
        EXPECT_TRUE(rig.sim->WriteTrace().empty());
    }
    // The width that hardware binning refuses is fine for the software.
    TimedRig rig("CCameraK39MC");
    // 500 x 2 is 1000 sensor columns, a multiple of 8, and that is what counts without hardware
    // bin. With it, 500 columns would arrive, and 500 is not a multiple of 8.
    EXPECT_TRUE(rig.cam->SetResolution(500, 300, 2, 0));
}

TEST(TimedWindow, SameBinAndTypeKeepTheReadoutButRewriteTheRest) {
    TimedRig rig("CCameraK42MM_Pro");
    ASSERT_TRUE(rig.cam->SetResolution(1000, 600, 2, 0));
    // The first call selected the readout for bin 2. Dropping its writes makes sure that those
    // seen below come from the second call only.
    rig.ClearTrace();
    orq::test::LogCapture log;
    ASSERT_TRUE(rig.cam->SetResolution(800, 400, 2, 0));
    EXPECT_FALSE(log.Contains("HardwareBin:"));
    // These registers choose the readout and must stay untouched, whereas the window and timing
    // registers in the next line depend on the region and have to be written again.
    for (uint16_t reg : {0x301B, 0x3022, 0x3023, 0x30D5, 0x4231}) EXPECT_FALSE(rig.SensorWritten(reg)) << reg;
    for (uint16_t reg : {0x303C, 0x3044, 0x303E, 0x3046, 0x302C, 0x3050}) EXPECT_TRUE(rig.SensorWritten(reg)) << reg;
    EXPECT_EQ(rig.SensorPair(0x303E), 1600u);
    EXPECT_TRUE(log.Contains("set clk 20000 M!"));
    std::set<uint16_t> fpga;
    for (const Write &w : rig.FpgaWrites()) fpga.insert(w.first);
    // Register 10 is expected here too, although the readout is not chosen again: each region
    // change rewrites it along with the frame size.
    for (uint16_t reg : {4, 8, 10, 16, 19, 36, 64}) EXPECT_TRUE(fpga.count(reg)) << "FPGA " << reg;
}

// ---- Start position ----------------------------------------------------------------------------

TEST(TimedStart, RegionThatNoLongerFitsIsCentred) {
    TimedRig rig("CCameraK39MC");
    ASSERT_TRUE(rig.cam->SetResolution(800, 400, 1, 0));
    ASSERT_TRUE(rig.cam->SetStartPos(3000, 0));
    ASSERT_EQ(rig.cam->iStartX, 3000);
    // 3000 + 1000 passes the sensor width of 3840, so the old start is given up. Both axes are
    // centred, even though Y at 0 would still have fitted: (3840 - 1000) / 2 = 1420 and (2160 -
    // 500) / 2 = 830.
    ASSERT_TRUE(rig.cam->SetResolution(1000, 500, 1, 0));
    EXPECT_EQ(rig.cam->iStartX, 1420);
    EXPECT_EQ(rig.cam->iStartY, 828);  // 830, aligned down to 4 lines
    EXPECT_EQ(rig.SensorPair(0x303C), 1420u);
    EXPECT_EQ(rig.SensorPair(0x3044), 828u);
}

TEST(TimedStart, FittingStartIsKeptAndThenClampedToTheBinnedRegion) {
    TimedRig rig("CCameraK39MC");
    ASSERT_TRUE(rig.cam->SetResolution(800, 400, 1, 0));
    ASSERT_TRUE(rig.cam->SetStartPos(2000, 0));
    // 2000 + 1000 fits the comparison, but 1000 x 2 sensor columns from 2000 do not.
    ASSERT_TRUE(rig.cam->SetResolution(1000, 500, 2, 0));
    // The largest start that leaves room for 2000 columns, 3840 - 2000. It is already a multiple
    // of 4, the grid for colour at bin 2, and so is not moved further.
    EXPECT_EQ(rig.cam->iStartX, 1840);
    EXPECT_EQ(rig.cam->iStartY, 0);
}

struct StartCase {
    const char *cls;
    int width, height, x, y;
    int startX, startY;
    uint16_t xReg;
    // Register contents, kept apart from the start because they can differ: the K45 classes store
    // twice the line number in the row register.
    uint32_t xValue, yValue;
    // The default lets the rows at bin 1 leave out their last value; it has to remain the final
    // field for that to work.
    int bin = 1;
};

// Clamping comes first, then alignment downwards, so the region still fits. At 153 lines and bin 2
// the limit is 1080 - 306 = 774, which becomes 772. At bin 3 in colour, X drops to a multiple of
// 6, 28 to 24, and Y must suit both 6 and the 4-line step, so 20 becomes 12.
const StartCase kStarts[] = {
    {"CCameraK39MC", 800, 400, -5, 7, 0, 4, 0x303C, 0, 4},
    {"CCameraK39MC", 800, 400, 3, 6, 2, 4, 0x303C, 2, 4},
    {"CCameraK39MC", 800, 2150, 0, 100, 0, 8, 0x303C, 0, 8},  // clamped, then onto the 4-row grid
    {"CCameraK40MC", 800, 400, 1500, 900, 1120, 680, 0x303C, 1120, 680},
    {"CCameraK45MC_Pro", 800, 400, 100, 100, 100, 100, 0x3040, 100, 200},
    {"CCameraK45MC_Pro", 800, 400, 0x7FFFFFFF, 0x7FFFFFFF, 3064, 1792, 0x3040, 3064, 3584},
    // Binned colour: the start moves down onto the mosaic's grid of 2 x bin, clamped ones too;
    // a mono frame keeps the sensor's own steps.
    {"CCameraK40MC", 304, 152, 26, 18, 24, 16, 0x303C, 24, 16, 2},
    {"CCameraK40MC", 304, 153, 0, 1000, 0, 772, 0x303C, 0, 772, 2},
    {"CCameraK39MC", 304, 152, 28, 20, 24, 12, 0x303C, 24, 12, 3},
    {"CCameraK41MM_DDR", 304, 152, 26, 18, 26, 16, 0x303C, 26, 16, 2},
};

TEST(TimedStart, StartIsAlignedClampedAndWritten) {
    for (const StartCase &c : kStarts) {
        SCOPED_TRACE(std::string(c.cls) + " " + std::to_string(c.x) + "," + std::to_string(c.y) + " bin " +
                     std::to_string(c.bin));
        TimedRig rig(c.cls);
        ASSERT_TRUE(rig.cam->SetResolution(c.width, c.height, c.bin, 0));
        rig.ClearTrace();
        // A start outside the sensor is corrected and accepted, unlike a bad size in
        // SetResolution, which is refused. Even the largest int has to be clamped without
        // overflowing.
        EXPECT_TRUE(rig.cam->SetStartPos(c.x, c.y));
        EXPECT_EQ(rig.cam->iStartX, c.startX);
        EXPECT_EQ(rig.cam->iStartY, c.startY);
        EXPECT_EQ(rig.SensorPair(c.xReg), c.xValue);
        EXPECT_EQ(rig.SensorPair(0x3044), c.yValue);
        EXPECT_EQ(rig.Fpga(2, 2), 0u);
        // The FPGA's Y offset carries the lines skipped at the top of the arriving frame, not the
        // chosen start; the start itself is handled wholly by the sensor window.
        EXPECT_EQ(rig.Fpga(6, 2), static_cast<uint32_t>(rig.state->iSkipLines.load()));
    }
}

// Start 100, 320 gives bytes in both halves of the Y pair: 320 is 0x0140, sent as 0x40 and then
// 0x01. The K45 class doubles it to 640, or 0x0280. Both axes go out within one hold, so the
// sensor never works with a new X and an old Y.
TEST(TimedStart, WritesGoOutInTheFamilysOrder) {
    const struct {
        const char *cls;
        Writes sensor;
    } cases[] = {
        {"CCameraK43MC_Pro", {{0x3018, 20}, {0x3001, 1}, {0x303C, 0x64}, {0x303D, 0}, {0x3044, 0x40}, {0x3045, 0x01}, {0x3001, 0}}},
        {"CCameraK44MC", {{0x3001, 1}, {0x303C, 0x64}, {0x303D, 0}, {0x3044, 0x40}, {0x3045, 0x01}, {0x3001, 0}}},
        {"CCameraK45MM_DDR", {{0x3001, 1}, {0x3040, 0x64}, {0x3041, 0}, {0x3044, 0x80}, {0x3045, 0x02}, {0x3001, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cls);
        TimedRig rig(c.cls);
        ASSERT_TRUE(rig.cam->SetResolution(800, 400, 1, 0));
        rig.ClearTrace();
        ASSERT_TRUE(rig.cam->SetStartPos(100, 320));
        // Compares the entire list, so an extra write fails as well as a wrong order. On the K43
        // family 0x3018 goes out ahead of the hold, not inside it.
        EXPECT_EQ(rig.SensorWrites(), c.sensor);
        // FPGA: X offset 0, then the skip lines as Y offset, each in the register-1 bracket.
        const uint32_t skip = static_cast<uint32_t>(rig.state->iSkipLines.load());
        const Writes fpga = {{1, 1}, {2, 0}, {3, 0}, {1, 0}, {1, 1}, {6, skip}, {7, 0}, {1, 0}};
        EXPECT_EQ(rig.FpgaWrites(), fpga);
    }
}

}  // namespace
}  // namespace orq::timed::test
