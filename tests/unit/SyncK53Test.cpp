// The ORQK53 classes: model constants, register values of their operations, the rolling interval
// and first-line shutter time, the GPS latch lines, frames against the pattern, and capture in the
// external-trigger modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/SyncTestSupport.h"

namespace orq::sync::test {
namespace {

using orq::test::Deadline;
using orq::test::WaitUntil;

TEST(SyncK53, ClassesCarryTheirModelConstants) {
    TempUserFolders folders;
    for (const char *cls : {"CCameraK53MC_Pro", "CCameraK53MM_Pro"}) {
        SCOPED_TRACE(cls);
        const bool colour = std::string(cls).find("MC") != std::string::npos;
        std::unique_ptr<CCameraBase> cam = MakeCamera(cls);
        ASSERT_NE(cam, nullptr);
        EXPECT_NE(dynamic_cast<CCameraCool *>(cam.get()), nullptr);
        EXPECT_EQ(std::string(cam->szModelName), colour ? "QVX ORQK53MC Pro" : "QVX ORQK53MM Pro");
        EXPECT_EQ(cam->iMaxWidth, 9576);
        EXPECT_EQ(cam->iMaxHeight, 6388);
        EXPECT_EQ(cam->iADCBits, 16);
        EXPECT_FLOAT_EQ(cam->fElecPerADU, 0.78f);
        EXPECT_EQ(cam->iGainMin, 0);
        EXPECT_EQ(cam->iGainMax, 700);
        EXPECT_EQ(cam->iOffsetMax, 200);
        EXPECT_EQ(cam->iLowGain, 0);
        EXPECT_EQ(cam->iAutoGainMax, 350);
        EXPECT_EQ(cam->iPkg, 1515);
        EXPECT_EQ(cam->CapFlag(kCapColor), colour);
        EXPECT_TRUE(cam->CapFlag(kCapAntiDewHeater));
        EXPECT_TRUE(cam->CapFlag(kCapHighSpeed));
        EXPECT_EQ(cam->pHwBinOffsetMap[32], -8);
        EXPECT_EQ(cam->pHwBinOffsetMap[48], 127);  // no bin-3 offsets on this sensor
    }
}

class K53Registers : public ::testing::Test {
protected:
    void Init(int capability = -1) {
        rig.reset();
        rig = std::make_unique<SyncRig>("CCameraK53MM_Pro", capability);
        ASSERT_TRUE(rig->cam->InitCamera());
        ASSERT_TRUE(rig->cam->SetResolution(9576, 6388, 1, 0));
    }
    TempUserFolders folders;
    std::unique_ptr<SyncRig> rig;
};

// Normal readout, full frame, 8 bits: line 1515 (75.75 us), VMAX 6388 + 52; 10 ms is 132 lines,
// so SSH1 = 6440 - 132 - 3, sent halved.
TEST_F(K53Registers, ExposureAtFullFrame) {
    Init();
    ASSERT_TRUE(rig->cam->SetExp(10000, false));
    EXPECT_EQ(rig->Fpga(16, 3), 6440u);
    EXPECT_EQ(rig->SensorPair(0x016), 3152u);
    EXPECT_EQ(rig->cam->iExpLines, 132);
    EXPECT_LT(rig->cam->fMaxFPS, 2.1f);
    EXPECT_GT(rig->cam->fMaxFPS, 2.0f);
    // Within five lines of the frame: SSH1 at its floor of 3, and 3 after halving too.
    ASSERT_TRUE(rig->cam->SetExp(static_cast<uint64_t>(6437 * 75.75), false));
    EXPECT_EQ(rig->SensorPair(0x016), 3u);
    // Long exposure: the sensor runs frames 10 ms longer than their read-out.
    ASSERT_TRUE(rig->cam->SetExp(1000000, false));
    const int64_t frame = rig->cam->iFrameTime;
    EXPECT_EQ(rig->Fpga(16, 3), static_cast<uint32_t>(static_cast<int64_t>(static_cast<float>(frame + 10000) / 75.75f) + 20));
    EXPECT_EQ(rig->SensorPair(0x016), 10u);
    rig->cam->SetExp(3000000000ull, false);
    EXPECT_EQ(rig->cam->lExpTime, 2000000000u);
}

TEST_F(K53Registers, RegionsStartsGainAndOffset) {
    Init();
    CCameraBase &cam = *rig->cam;
    EXPECT_TRUE(cam.SetResolution(9576, 6388, 1, 4));
    EXPECT_FALSE(cam.SetResolution(9570, 6388, 1, 0));
    ASSERT_TRUE(cam.SetResolution(2000, 1000, 2, 0));
    EXPECT_EQ(cam.iStartX, 2784);
    EXPECT_EQ(cam.iStartY, 2194);
    ASSERT_TRUE(cam.SetHardwareBin(true));
    EXPECT_FALSE(cam.SetResolution(2000, 3193, 2, 0));
    ASSERT_TRUE(cam.SetHardwareBin(false));
    ASSERT_TRUE(cam.SetResolution(2000, 1000, 1, 0));
    ASSERT_TRUE(cam.SetStartPos(1000, 1001));
    EXPECT_EQ(cam.iStartX, 992);
    EXPECT_EQ(cam.iStartY, 1000);
    EXPECT_EQ(rig->SensorPair(0x0A6), 992u / 16);
    EXPECT_EQ(rig->SensorPair(0x006), 1000u + 25u);
    EXPECT_EQ(rig->Sensor(0x0A5), 1u);
    // The 3 x 3 readout leaves the crop to the FPGA.
    ASSERT_TRUE(cam.SetResolution(1000, 600, 3, 0));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    ASSERT_TRUE(cam.SetStartPos(1000, 1001));
    EXPECT_EQ(cam.iStartY % 6, 0);
    EXPECT_EQ(rig->Sensor(0x0A5), 0u);
    EXPECT_EQ(rig->Fpga(2, 2), static_cast<uint32_t>(cam.iStartX / 3 + 16));
    EXPECT_EQ(rig->Sensor(0x001), 0x89u);
    EXPECT_EQ(rig->Sensor(0x187), 0u);
    // The FPGA crops in binned columns: the start keeps the 16-column grid (66 is 64) and the
    // start kept is where the frame starts (column 63), so the dark frame and the hot-pixel map
    // lie on its pixels; that start set again is the same frame.
    for (int x : {66, 63}) {
        ASSERT_TRUE(cam.SetStartPos(x, 66));
        EXPECT_EQ(cam.iStartX, 63);
        EXPECT_EQ(cam.iStartY, 66);
        EXPECT_EQ(rig->Fpga(2, 2), 63u / 3 + 16u);
        EXPECT_EQ(rig->sim->CurrentFormat().originX, cam.iStartX);
        EXPECT_EQ(rig->sim->CurrentFormat().originY, cam.iStartY);
    }
    ASSERT_TRUE(cam.SetStartPos(62, 66));  // 64 would start the frame past 62: the grid point below
    EXPECT_EQ(cam.iStartX, 48);

    struct GainCase {
        int gain, stored, code, r2D, r3E;
    };
    for (const GainCase &c : {GainCase{701, 700, 4030, 5, 0x40}, GainCase{-5, 0, 0, 0, 0}, GainCase{100, 100, 0, 1, 0},
                              GainCase{460, 460, 4030, 5, 0}, GainCase{461, 461, 3966, 5, 0x10}, GainCase{60, 60, 2042, 4, 0}}) {
        SCOPED_TRACE(c.gain);
        ASSERT_TRUE(cam.SetGain(c.gain, false));
        EXPECT_EQ(cam.iGain, c.stored);
        EXPECT_EQ(rig->SensorPair(0x02E), static_cast<uint32_t>(c.code));
        EXPECT_EQ(rig->SensorPair(0x030), static_cast<uint32_t>(c.code));
        EXPECT_EQ(rig->Sensor(0x02D), static_cast<uint32_t>(c.r2D));
        EXPECT_EQ(rig->Sensor(0x03E), static_cast<uint32_t>(c.r3E));
    }
    EXPECT_EQ(rig->Sensor(0x3A4), 0x11u);  // gain 60: the low bands
    // The simulated sensor reads the gain back (within one code step).
    auto regs = std::make_unique<sim::RegisterFile>();
    for (int g : {0, 60, 99, 100, 250, 460, 700}) {
        SCOPED_TRACE(g);
        ASSERT_TRUE(cam.SetGain(g, false));
        for (uint16_t r : {0x02D, 0x02E, 0x02F, 0x03E}) regs->sensor[r] = rig->sim->SensorRegister(r);
        EXPECT_NEAR(sim::PersonalityFor(rig->pid)->GainDb(*regs), g / 10.0, 0.15);
    }
    ASSERT_TRUE(cam.SetGain(300, false));
    EXPECT_EQ(rig->Sensor(0x04D), 0x0Cu);
    EXPECT_EQ(rig->Sensor(0x3A4), 0x23u);

    ASSERT_TRUE(cam.SetHardwareBin(false));
    ASSERT_TRUE(cam.SetBrightness(50));
    EXPECT_EQ(rig->Sensor(0x040), 0xF4u);
    EXPECT_EQ(rig->Sensor(0x041), 0x01u);
    EXPECT_EQ(rig->SensorPair(0x042), 500u);
    ASSERT_TRUE(cam.SetResolution(1000, 600, 2, 0));
    ASSERT_TRUE(cam.SetHardwareBin(true));
    ASSERT_TRUE(cam.SetBrightness(50));
    EXPECT_EQ(rig->SensorPair(0x040), 312u);
}

TEST_F(K53Registers, LineTimingAnswers) {
    Init();
    int interval = 0;
    ASSERT_TRUE(rig->cam->GetRollingInterval(&interval));
    EXPECT_EQ(interval, 75);
    StateOf(rig->cam.get())->shr = 100;
    float t = 0;
    ASSERT_TRUE(rig->cam->GetSHR0Time(&t));
    EXPECT_FLOAT_EQ(t, 15150.0f);
    // A shutter value whose doubled product with the line overflows 32 bits.
    StateOf(rig->cam.get())->shr = 0x7FFFFF;
    ASSERT_TRUE(rig->cam->GetSHR0Time(&t));
    EXPECT_GT(t, 0.0f);
    EXPECT_NEAR(t, 2.0 * 1515 * 0x7FFFFF / 20.0, 2.0 * 1515 * 0x7FFFFF / 20.0 * 1e-6);
    // With flag 42 the line is 780.
    Init(5);
    ASSERT_TRUE(rig->cam->GetRollingInterval(&interval));
    EXPECT_EQ(interval, 39);
}

// ---- Through the exported functions -----------------------------------------------------------------

TEST(SyncK53Api, GpsLinesAndRollingInterval) {
    ApiRig rig("CCameraK53MC_Pro");
    ASSERT_TRUE(rig.opened);
    EXPECT_EQ(rig.Control(RollingInterval), 1515 / 20);
    ORQCameraInfo info{};
    ASSERT_EQ(ORQGetCameraProperty(&info, rig.index), Success);
    EXPECT_EQ(info.HasTrigger, 1);

    // A camera with a receiver: InitCamera sets the latch lines to the sensor's first and last.
    sim::GpsConfig gps;
    gps.fitted = true;
    rig.sim->SetGps(gps);
    ASSERT_EQ(ORQInitCamera(rig.id), Success);
    EXPECT_EQ(rig.Control(GPSStartLine), 0);
    EXPECT_EQ(rig.Control(GPSEndLine), 6387);
}

struct K53Frames {
    const char *name;
    orq::test::Shot shot;
    int startX, startY;
};

TEST(SyncK53Api, FramesFollowThePattern) {
    const K53Frames cases[] = {
        {"Bin1Raw16", SyncShot(320, 240, 1, RAW16, false), 320, 160},
        {"Bin2Hardware", SyncShot(320, 240, 2, RAW8, true), 96, 40},
        {"Bin3Hardware", SyncShot(240, 160, 3, RAW8, true), 32, 12},
        {"Bin4Soft", SyncShot(160, 120, 4, RAW8, false), 8, 6},
    };
    for (const char *cls : {"CCameraK53MM_Pro", "CCameraK53MC_Pro"})
        for (const K53Frames &c : cases) {
            SCOPED_TRACE(std::string(cls) + " " + c.name);
            ApiRig rig(cls);
            ASSERT_TRUE(rig.opened);
            ExpectSnapFollowsPattern(rig, c.shot, c.startX, c.startY);
        }
}

// ---- Trigger capture ----------------------------------------------------------------------------------

class K53Trigger : public orq::test::TriggerCaptureTest<ApiRig> {
protected:
    K53Trigger() : TriggerCaptureTest("CCameraK53MM_Pro") {}
};

TEST_F(K53Trigger, OneFramePerTriggerAndNoneWithout) {
    int32_t mode = -1;
    ASSERT_EQ(ORQGetCameraMode(rig.id, &mode), Success);
    EXPECT_EQ(mode, TrigA1);
    StartVideo();
    EXPECT_EQ(Read(300), Timeout);
    EXPECT_EQ(rig.Dropped(), 0);
    SoftTrigger();
    EXPECT_EQ(Read(Deadline(3000)), Success);
    EXPECT_EQ(Read(200), Timeout);
    rig.sim->FireTrigger();
    EXPECT_EQ(Read(Deadline(3000)), Success);
    EXPECT_EQ(rig.sim->Stats().framesSent, 2u);
    EXPECT_EQ(rig.ExpStatus(), EXP_WORKING);
    const uint32_t start = platform::GetTickCount32();
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
    EXPECT_LT(platform::GetTickCount32() - start, Deadline(3000));
}

TEST_F(K53Trigger, ShortFrameIsReloadedOnceThenDropped) {
    StartVideo();
    rig.sim->FireTrigger();
    ASSERT_EQ(Read(Deadline(3000)), Success);
    ExpectShortFrameReloaded();
    // Short twice: the reload fails too and one frame is counted as dropped.
    ExpectShortTwiceDropped();
    EXPECT_EQ(rig.sim->Stats().framesResent, 2u);
    ASSERT_EQ(ORQStopVideoCapture(rig.id), Success);
}

TEST_F(K53Trigger, SnapEndsWithTheFirstFrame) {
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_TRUE(WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 5000, 1));
    EXPECT_EQ(rig.ExpStatus(), EXP_WORKING);
    SoftTrigger();
    EXPECT_EQ(rig.WaitSnap(5000), EXP_SUCCESS);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
}

}  // namespace
}  // namespace orq::sync::test

namespace orq::sync::test {
namespace {

// A long snap: synchronised with one pulse, timed to 200 ms before its end, and delivered.
TEST(SyncK53Api, LongSnapIsSynchronisedAndTimed) {
    ApiRig rig("CCameraK53MM_Pro");
    ASSERT_TRUE(rig.opened);
    ASSERT_TRUE(rig.Raw8Region(320, 240, 1200000));
    rig.sim->ClearWriteTrace();
    ASSERT_EQ(ORQStartExposure(rig.id, 0), Success);
    ASSERT_EQ(rig.WaitSnap(8000), EXP_SUCCESS);
    EXPECT_EQ(rig.sim->Stats().syncPulses, 1u);
    // The output hold goes to 5 during the exposure and back to 1 before its end.
    std::vector<uint16_t> hold;
    for (const auto &w : rig.sim->WriteTrace())
        if (w.space == sim::RegisterSpace::Sensor8 && w.reg == 0x19E) hold.push_back(w.value);
    ASSERT_GE(hold.size(), 3u);
    EXPECT_EQ(hold[hold.size() - 2], 1u);  // the close, before the stop at the thread's end
    std::vector<uint8_t> image(320 * 240);
    EXPECT_EQ(ORQGetDataAfterExp(rig.id, image.data(), static_cast<int32_t>(image.size())), Success);
}

}  // namespace
}  // namespace orq::sync::test
