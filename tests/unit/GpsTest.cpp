// GPS presence, lines and records of both versions, against the simulated camera's receiver and
// through the exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sim/SimGps.h"
#include "support/LogCapture.h"
#include "unit/RegisteredSimRig.h"

namespace {

using namespace orq::test;
using orq::sim::GpsConfig;
using orq::sim::GpsCoordinate;

// The frames are 64 x 48 = 3072 bytes, large enough to carry a version 0 record, whose patched
// offsets in the cases below run up to 53.
constexpr int kWidth = 64, kHeight = 48;

// A driver whose GetImage takes one frame straight from the bulk pipe, and whose model may give
// an exposure-start offset of the first line.
class GpsCamera : public TestCamera {
public:
    explicit GpsCamera(const Options &opt) : TestCamera(opt) {}
    // Answers false and leaves *time alone while shr0 is empty, which is how a test plays a model
    // that knows no offset.
    bool GetSHR0Time(float *time) override {
        if (!shr0) return false;
        *time = *shr0;
        return true;
    }
    // Succeeds only for a frame of exactly the bytes asked for: a short transfer counts as a
    // failure even when the pipe reports none.
    bool GetImage(uint8_t *buf, int bytes, int waitMs) override {
        orq::usb::BulkInEndpoint *ep = BulkIn();
        if (!ep || !buf || bytes <= 0) return false;
        orq::usb::BulkRead *read = ep->BeginRead(buf, bytes);
        if (!read) return false;
        // A negative wait becomes 2000 ms, so a read asked to wait without limit cannot hang the
        // test run.
        const bool done = ep->WaitRead(read, static_cast<uint32_t>(waitMs < 0 ? 2000 : waitMs));
        // A read that timed out is cancelled but still goes through FinishRead below, so every
        // read begun is also finished before the buffer goes back to the caller.
        if (!done) ep->CancelRead(read);
        int32_t got = 0;
        const bool ok = ep->FinishRead(read, got);
        return done && ok && got == bytes;
    }
    // Microseconds, and empty by default: tests that do not set it expect the "Failed to get SHR0
    // time" log line together with an unshifted time.
    std::optional<float> shr0;
};

using Rig = RegisteredSimRig<GpsCamera>;

// The height bounds the GPS lines that can be set: line tests pass 2000, so 1999 is the last good
// line, while frame tests keep the small default.
TestCamera::Options Sensor(int height = kHeight) {
    TestCamera::Options o;
    o.width = kWidth;
    o.height = height;
    return o;
}

// 2024-03-15 12:34:56.1234567 UTC at 49 deg 16.4512' S, 123 deg 07.1234' W, 123.4 m, 9 satellites.
GpsConfig Fitted(int version) {
    GpsConfig g;
    g.fitted = true;
    g.version = version;
    // With no time per line, the start and end lines are latched at the fix itself, so tests that
    // set no lines can expect the fix's time to the last digit.
    g.lineTimeUs = 0.0;
    g.fix.year = 2024;
    g.fix.month = 3;
    g.fix.day = 15;
    g.fix.hour = 12;
    g.fix.minute = 34;
    g.fix.second = 56;
    // Counted in units of 100 ns: 1234567 is 0.1234567 s, which decodes to 123 ms and 4567 tenths
    // of a microsecond.
    g.fix.subSecond = 1234567;
    // Degrees, whole minutes, ten-thousandths of a minute and the hemisphere letter: 49 + 16.4512
    // / 60 is about 49.274187 degrees, negative for 'S'.
    g.fix.latitude = GpsCoordinate{49, 16, 4512, 'S'};
    g.fix.longitude = GpsCoordinate{123, 7, 1234, 'W'};
    g.fix.altitudeTenths = 1234;
    g.fix.satellites = 9;
    return g;
}

constexpr double kLat = -49.27418518066406;   // summed in single precision
// The exact value would be about -123.118723. Rounding in single precision moves it by some 5e-6,
// so a change in the decoder's order of sums can break the exact comparisons with this constant.
constexpr double kLon = -123.11872863769531;
// Longitude comes first, with six decimals, and the minus sign is kept beside the hemisphere
// letter.
constexpr char kLocationText[] = "-123.118729W,-49.274185S";

// A record the caller filled before the call, to see what a decode leaves alone.
ORQGPSData Sentinel() {
    ORQGPSData g;
    // Fills padding and unused text bytes too, so that SameRecord can compare whole records byte
    // by byte.
    std::memset(&g, 0x5A, sizeof g);
    std::strcpy(g.DateTime.Text, "caller's time");
    std::strcpy(g.Text, "caller's place");
    return g;
}

// Compares raw bytes, so it notices a write to any field, including text behind a terminator. It
// suits records that both began as Sentinel(), not two records decoded separately.
bool SameRecord(const ORQGPSData &a, const ORQGPSData &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Expects the position set up by Fitted. Altitude is in tenths of a metre, so 1234 stands for
// 123.4 m.
void ExpectFixPosition(const ORQGPSData &g) {
    EXPECT_DOUBLE_EQ(g.Latitude, kLat);
    EXPECT_DOUBLE_EQ(g.Longitude, kLon);
    EXPECT_EQ(g.Altitude, 1234);
    EXPECT_EQ(g.SatelliteNum, 9);
}

// The last argument is in tenths of a microsecond despite its name: 4567 means 456.7 us. The texts
// print six decimals and drop that last digit, so 123 and 4567 appear there as .123456.
void ExpectTime(const ORQDateTime &d, int y, int mo, int da, int h, int mi, int s, int ms, int us) {
    EXPECT_EQ(d.Year, y);
    EXPECT_EQ(d.Month, mo);
    EXPECT_EQ(d.Day, da);
    EXPECT_EQ(d.Hour, h);
    EXPECT_EQ(d.Minute, mi);
    EXPECT_EQ(d.Second, s);
    EXPECT_EQ(d.MSecond, ms);
    EXPECT_EQ(d.USecond, us);
}

// ---- Presence and version -------------------------------------------------------------------------

struct PresenceCase {
    const char *name;
    uint8_t reg70;
    bool supported;
    int version;
    // Selects the expected log line as well: NoGPS goes with the missing receiver, the other
    // answer with the version found.
    ORQErrorCode getData;
};

class GpsPresence : public ::testing::TestWithParam<PresenceCase> {};

// Checks the two queries and the export against one register value. The export refuses before it
// decodes anything, so the sentinel record must come back byte for byte.
TEST_P(GpsPresence, Register70) {
    const PresenceCase &c = GetParam();
    Rig rig;
    rig.sim->SetFpgaRegister(70, c.reg70);
    EXPECT_EQ(rig.cam->IsGPSSupported(), c.supported);
    EXPECT_EQ(rig.cam->GetGPSVersion(), c.version);
    LogCapture log;
    ORQGPSData start = Sentinel(), end = Sentinel();
    EXPECT_EQ(ORQGPSGetData(Rig::kId, &start, &end), c.getData);
    EXPECT_TRUE(SameRecord(start, Sentinel()));
    if (c.getData == NoGPS) {
        EXPECT_TRUE(log.Contains("[CCameraBase::GPSGetData]: the camera do not support GPS\n"));
    } else {
        EXPECT_TRUE(log.Contains("[CCameraBase::GPSGetData]: the current GPS ver is " + std::to_string(c.version) +
                                 " but wanted >= 1"));
    }
}

// Bit 0 tells presence, and the version is the register taken as a signed byte shifted right by
// one. So 0x02 has version bits but no receiver and gives -1, 0x01 gives version 0, and 0x83 is
// -125, which shifts to -63 and is refused as too old rather than read as a large version.
INSTANTIATE_TEST_SUITE_P(Values, GpsPresence,
                         ::testing::Values(PresenceCase{"None", 0x00, false, -1, NoGPS},
                                           PresenceCase{"VersionBitsWithoutPresence", 0x02, false, -1, NoGPS},
                                           PresenceCase{"Version0", 0x01, true, 0, GPSVersionTooOld},
                                           PresenceCase{"NegativeVersion", 0x83, true, -63, GPSVersionTooOld}),
                         [](const auto &info) { return std::string(info.param.name); });

// The receiver is fitted before the close, so the answers can come only from the device being
// closed. They match those of a camera without GPS, and the export reports NoGPS rather than a
// closed camera.
TEST(GpsPresenceClosed, ClosedDeviceHasNoGps) {
    Rig rig;
    rig.sim->SetGps(Fitted(1));
    rig.cam->CloseDevice();
    EXPECT_FALSE(rig.cam->IsGPSSupported());
    EXPECT_EQ(rig.cam->GetGPSVersion(), -1);
    ORQGPSData start{}, end{};
    EXPECT_EQ(ORQGPSGetData(Rig::kId, &start, &end), NoGPS);
}

// ---- Lines ---------------------------------------------------------------------------------------

class GpsLines : public ::testing::Test {
protected:
    GpsLines() : rig({}, Sensor(2000)) {}
    // Keeps the order of the writes, which the bracket test depends on, and drops writes to other
    // register spaces so that they cannot disturb the comparison.
    std::vector<std::pair<uint16_t, uint16_t>> FpgaWrites() {
        std::vector<std::pair<uint16_t, uint16_t>> w;
        for (const auto &r : rig.sim->WriteTrace())
            if (r.space == orq::sim::RegisterSpace::Fpga) w.emplace_back(r.reg, r.value);
        return w;
    }
    Rig rig;
};

TEST_F(GpsLines, WrittenInsideTheBracketAndReadBack) {
    using W = std::vector<std::pair<uint16_t, uint16_t>>;
    for (const auto &[which, low] : {std::pair{0, uint16_t{71}}, std::pair{1, uint16_t{73}}}) {
        // Clearing the trace in each round leaves just this call's writes to compare.
        rig.sim->ClearWriteTrace();
        ASSERT_EQ(rig.cam->SetGPSLine(which, 300), Success);
        // Register 1 is set before and cleared after the two halves of the line, low byte first:
        // 300 = 1 * 256 + 44, so 44 goes to register 71 and 1 to register 72, or to 73 and 74 for
        // the end line.
        EXPECT_EQ(FpgaWrites(), (W{{1, 1}, {low, 44}, {static_cast<uint16_t>(low + 1), 1}, {1, 0}}));
        int line = -1;
        ASSERT_EQ(rig.cam->GetGPSLine(which, &line), Success);
        EXPECT_EQ(line, 300);
    }
    // 1999 is the last line of a 2000-line sensor. Reading both lines back afterwards shows that
    // setting the end line leaves the start line at 300.
    ASSERT_EQ(rig.cam->SetGPSLine(1, 1999), Success);
    int start = -1, end = -1;
    ASSERT_EQ(rig.cam->GetGPSLine(0, &start), Success);
    ASSERT_EQ(rig.cam->GetGPSLine(1, &end), Success);
    EXPECT_EQ(start, 300);
    EXPECT_EQ(end, 1999);
}

TEST_F(GpsLines, BadLinesTouchNoRegister) {
    for (const auto &[which, line] : {std::pair{0, -1}, std::pair{0, 2000}, std::pair{1, 65536}, std::pair{2, 10},
                                      std::pair{-1, 10}}) {
        rig.sim->ClearRequestLog();
        EXPECT_EQ(rig.cam->SetGPSLine(which, line), BadGPSLine) << which << " " << line;
        EXPECT_TRUE(rig.sim->RequestLog().empty());
    }
    int line = 7;
    // A refused read must leave the caller's variable as it was, hence the 7 set beforehand.
    EXPECT_EQ(rig.cam->GetGPSLine(2, &line), BadGPSLine);
    EXPECT_EQ(line, 7);
}

TEST_F(GpsLines, FailedWritesAndReads) {
    // The bracket write and the low byte fail: no high byte, the bracket is closed all the same.
    rig.sim->FailControlRequests(2, 0xBD);
    rig.sim->ClearWriteTrace();
    EXPECT_EQ(rig.cam->SetGPSLine(0, 300), FPGARegisterError);
    // Failed writes do not show in the trace, so the closing write stands alone. Were the bracket
    // left open after a failure, this list would be empty.
    EXPECT_EQ(FpgaWrites(), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}}));
    rig.sim->FailControlRequests(1, 0xBC);
    int line = 7;
    EXPECT_EQ(rig.cam->GetGPSLine(0, &line), FPGARegisterError);
    EXPECT_EQ(line, 7);
    // A closed device gives the same register error as a failed transfer, for writes and reads
    // alike.
    rig.cam->CloseDevice();
    EXPECT_EQ(rig.cam->SetGPSLine(0, 300), FPGARegisterError);
    EXPECT_EQ(rig.cam->GetGPSLine(0, &line), FPGARegisterError);
}

// ---- Version 1 records ---------------------------------------------------------------------------

class GpsVersion1 : public ::testing::Test {
protected:
    // No stream is started here: version 1 records are read from registers, so ORQGPSGetData works
    // without a frame. The tall sensor makes room for an end line as far down as 1500.
    GpsVersion1() : rig({}, Sensor(2000)) {}
    Rig rig;
};

TEST_F(GpsVersion1, BothLinesDecoded) {
    GpsConfig g = Fitted(1);
    g.lineTimeUs = 10.0;  // the start line 100 is latched 1 ms, the end line 1500 15 ms after the fix
    rig.sim->SetGps(g);
    ASSERT_EQ(rig.cam->SetGPSLine(0, 100), Success);
    ASSERT_EQ(rig.cam->SetGPSLine(1, 1500), Success);
    LogCapture log;
    ORQGPSData start = Sentinel(), end = Sentinel();
    ASSERT_EQ(ORQGPSGetData(Rig::kId, &start, &end), Success);
    ExpectTime(start.DateTime, 2024, 3, 15, 12, 34, 56, 124, 4567);
    ExpectTime(end.DateTime, 2024, 3, 15, 12, 34, 56, 138, 4567);
    EXPECT_STREQ(start.DateTime.Text, "2024-03-15UTC12:34:56.124456");
    EXPECT_STREQ(end.DateTime.Text, "2024-03-15UTC12:34:56.138456");
    for (const ORQGPSData *r : {&start, &end}) {
        ExpectFixPosition(*r);
        EXPECT_STREQ(r->Text, kLocationText);
    }
    EXPECT_TRUE(log.Contains("GPS Sta time: 2024-03-15UTC12:34:56.124456\n"));
    EXPECT_TRUE(log.Contains("GPS End time: 2024-03-15UTC12:34:56.138456\n"));
    // A model without an offset is logged but is no failure: the call has already answered Success
    // with the unshifted times.
    EXPECT_TRUE(log.Contains("[CCameraBase::ParseGPSData_Ver1_SingleLine]: Failed to get SHR0 time\n"));
    EXPECT_TRUE(log.Contains("GPS, Lon: -123.118729, Lat: -49.274185, Alt: 123.4, SatNum: 9\n"));
}

TEST_F(GpsVersion1, FractionOfTheSecond) {
    // 1234567 / 10000000 s, and the same fraction over another denominator.
    for (uint32_t den : {10000000u, 20000000u}) {
        GpsConfig g = Fitted(1);
        // The fraction must come from the ratio, not from the raw count: doubling the denominator
        // has to leave both the milliseconds and the last digits unchanged.
        g.fractionDenominator = den;
        rig.sim->SetGps(g);
        ORQGPSData start{}, end{};
        ASSERT_EQ(ORQGPSGetData(Rig::kId, &start, &end), Success) << den;
        EXPECT_EQ(start.DateTime.MSecond, 123);
        EXPECT_EQ(start.DateTime.USecond, 4567);
        EXPECT_STREQ(start.DateTime.Text, "2024-03-15UTC12:34:56.123456");
    }
}

TEST_F(GpsVersion1, NorthEastPositionAndWholeMetreAltitude) {
    GpsConfig g = Fitted(1);
    g.fix.latitude = GpsCoordinate::Latitude(48.5);
    g.fix.longitude = GpsCoordinate::Longitude(7.25);
    g.fix.altitudeTenths = 15234;  // 1523.4 m does not fit the five characters: whole metres
    g.fix.satellites = 12;
    rig.sim->SetGps(g);
    ORQGPSData start{}, end{};
    ASSERT_EQ(ORQGPSGetData(Rig::kId, &start, &end), Success);
    // Both angles are exact in binary (30 minutes are 0.5 degree, 15 are 0.25), so rounding plays
    // no part here.
    EXPECT_DOUBLE_EQ(start.Latitude, 48.5);
    EXPECT_DOUBLE_EQ(start.Longitude, 7.25);
    // The record then holds 1523 without decimals, which reads back as 15230 tenths: the 0.4 m is
    // lost in the record's text, not in the decoder.
    EXPECT_EQ(start.Altitude, 15230);
    EXPECT_EQ(start.SatelliteNum, 12);
    EXPECT_STREQ(start.Text, "7.250000E,48.500000N");
}

TEST_F(GpsVersion1, NullRecordsAreNotWritten) {
    rig.sim->SetGps(Fitted(1));
    ORQGPSData end{};
    // Either record may be null. The other is still decoded, and with both null the call still
    // goes through and answers Success.
    EXPECT_EQ(ORQGPSGetData(Rig::kId, nullptr, &end), Success);
    EXPECT_EQ(end.DateTime.Year, 2024);
    EXPECT_EQ(ORQGPSGetData(Rig::kId, nullptr, nullptr), Success);
}

TEST_F(GpsVersion1, RecordRegisterReadFailure) {
    rig.sim->SetGps(Fitted(1));
    LogCapture log;
    ORQGPSData record = Sentinel();
    rig.sim->FailControlRequests(1, 0xBC);
    // Calls the reader itself, so that the one failing request falls on the record's own
    // registers. A failed read must not leave a half-filled record.
    EXPECT_EQ(rig.cam->ReadGPSDataFromFPGA_Ver1(1, &record), FPGARegisterError);
    EXPECT_TRUE(log.Contains("[CCameraBase::ReadGPSDataFromFPGA_Ver1]: Failed to Read FPGA Reg: 0x90\n"));
    EXPECT_TRUE(SameRecord(record, Sentinel()));
}

TEST_F(GpsVersion1, DamagedEndLineAfterAGoodStartLine) {
    GpsConfig g = Fitted(1);
    // The end line is latched so long after the start line that its year no longer fits the
    // record's signed year byte.
    g.lineTimeUs = 1.0e6 * 86400.0 * 365.0 * 120.0;
    rig.sim->SetGps(g);
    ASSERT_EQ(rig.cam->SetGPSLine(0, 0), Success);
    ASSERT_EQ(rig.cam->SetGPSLine(1, 1), Success);
    LogCapture log;
    ORQGPSData start{}, end{};
    EXPECT_EQ(ORQGPSGetData(Rig::kId, &start, &end), BadGPSData);
    // The start record is complete by the time the end line fails, so it stays written although
    // the call answers BadGPSData.
    EXPECT_STREQ(start.DateTime.Text, "2024-03-15UTC12:34:56.123456");
    EXPECT_TRUE(log.Contains("[CCameraBase::ParseGPSData_Ver1]: Failed to get end line GPS data\n"));
    EXPECT_TRUE(log.Contains("Invalid year: "));
}

// An offset, the fix it is added to, and the resulting start text. An empty offset plays a model
// that gives none, and an empty log string skips the log check.
struct ShrCase {
    const char *name;
    std::optional<float> offsetUs;
    GpsConfig config;
    const char *text;
    const char *log;
};

// Keeps Fitted's position and zero line time, so the shown time depends only on the arguments and
// the offset. The last argument counts 100 ns units: 9990000 is 0.999 s.
GpsConfig At(int year, int month, int day, int h, int m, int s, uint32_t sub) {
    GpsConfig g = Fitted(1);
    g.fix.year = year;
    g.fix.month = month;
    g.fix.day = day;
    g.fix.hour = h;
    g.fix.minute = m;
    g.fix.second = s;
    g.fix.subSecond = sub;
    return g;
}

// The fraction counter read just as it wrapped: numerator equal to the denominator.
GpsConfig WholeSecond(GpsConfig g) {
    g.fractionDenominator = 10000000;
    // The numerator sits low byte first at offsets 16 to 19: 0x00989680 is 10000000, the
    // denominator set above. Appending keeps the patches the configuration already had, which lets
    // this be combined with Patched.
    g.patches.insert(g.patches.end(), {{16, 0x80}, {17, 0x96}, {18, 0x98}, {19, 0x00}});
    return g;
}

class Shr0Offset : public GpsVersion1, public ::testing::WithParamInterface<ShrCase> {};

TEST_P(Shr0Offset, MovesTheTimeToTheExposureStart) {
    const ShrCase &c = GetParam();
    // Has to be set before the export is called, since the decoder asks the model for the offset
    // while it parses the record.
    rig.cam->shr0 = c.offsetUs;
    rig.sim->SetGps(c.config);
    LogCapture log;
    ORQGPSData start{}, end{};
    ASSERT_EQ(ORQGPSGetData(Rig::kId, &start, &end), Success);
    EXPECT_STREQ(start.DateTime.Text, c.text);
    if (c.log[0]) {
        EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
}

// Most cases push the time over one calendar limit: 23:59:59.999 plus 2000 us is 1.001 s past
// 23:59:59, so the carry runs through minute, hour and day into the month. Fractions of a
// microsecond are cut, 12.9 giving 12, and whole seconds carry, 58 + 2.5 s giving the next minute
// and 0.5 s. A negative offset is logged and not applied, yet a fraction equal to a whole second
// still carries, 59 becoming the next minute.
INSTANTIATE_TEST_SUITE_P(
    Offsets, Shr0Offset,
    ::testing::Values(
        ShrCase{"IntoMarch", 2000.0f, At(2023, 2, 28, 23, 59, 59, 9990000), "2023-03-01UTC00:00:00.001000",
                "Noleap year Fre month Increase\n"},
        ShrCase{"IntoLeapDay", 2000.0f, At(2024, 2, 28, 23, 59, 59, 9990000), "2024-02-29UTC00:00:00.001000",
                "Day Increase\n"},
        ShrCase{"IntoNewYear", 1000.0f, At(2024, 12, 31, 23, 59, 59, 9995000), "2025-01-01UTC00:00:00.000500",
                "year Increase\n"},
        ShrCase{"LeapFebruaryIntoMarch", 2000.0f, At(2024, 2, 29, 23, 59, 59, 9990000), "2024-03-01UTC00:00:00.001000",
                "Leap year Fre month Increase\n"},
        ShrCase{"CenturyIsNoLeapYear", 2000.0f, At(2100, 2, 28, 23, 59, 59, 9990000), "2100-03-01UTC00:00:00.001000",
                "Noleap year Fre month Increase\n"},
        ShrCase{"SmallMonth", 2000.0f, At(2024, 4, 30, 23, 59, 59, 9990000), "2024-05-01UTC00:00:00.001000",
                "small month Increase\n"},
        ShrCase{"BigMonth", 2000.0f, At(2024, 1, 31, 23, 59, 59, 9990000), "2024-02-01UTC00:00:00.001000",
                "big month Increase\n"},
        ShrCase{"HourOnly", 2000.0f, At(2024, 1, 30, 22, 59, 59, 9990000), "2024-01-30UTC23:00:00.001000",
                "Hour Increase\n"},
        ShrCase{"WholeSecondFractionWithANegativeOffset", -5.0f, WholeSecond(At(2024, 5, 1, 1, 2, 59, 0)),
                "2024-05-01UTC01:03:00.000000", "Calculations for negative numbers are not currently supported."},
        ShrCase{"TruncatedToMicroseconds", 12.9f, At(2024, 5, 1, 1, 2, 3, 0), "2024-05-01UTC01:02:03.000012", ""},
        ShrCase{"WholeSecondsCarried", 2500000.0f, At(2024, 5, 1, 1, 2, 58, 0), "2024-05-01UTC01:03:00.500000",
                "Minute Increase\n"},
        ShrCase{"NegativeNotApplied", -5.0f, At(2024, 5, 1, 1, 2, 3, 0), "2024-05-01UTC01:02:03.000000",
                "[CCameraBase::DateTimeAdd]: Calculations for negative numbers are not currently supported."},
        ShrCase{"NotANumberIgnored", std::numeric_limits<float>::quiet_NaN(), At(2024, 5, 1, 1, 2, 3, 0), "2024-05-01UTC01:02:03.000000", ""},
        ShrCase{"ModelGivesNone", std::nullopt, At(2024, 5, 1, 1, 2, 3, 0), "2024-05-01UTC01:02:03.000000",
                "Failed to get SHR0 time\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each patch is an offset into the record and the byte put there, laid over an otherwise good
// record so that one field alone causes the refusal.
struct DamageCase {
    const char *name;
    std::vector<std::pair<int, uint8_t>> patches;
    const char *log;  // the refusal's log line (empty: not checked)
};

class DamagedVersion1 : public GpsVersion1, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedVersion1, IsBadGPSData) {
    GpsConfig g = Fitted(1);
    g.patches = GetParam().patches;
    rig.sim->SetGps(g);
    LogCapture log;
    // Zeroed rather than filled with the sentinel, so that a year of 0 proves the end record was
    // not written.
    ORQGPSData start{}, end{};
    EXPECT_EQ(ORQGPSGetData(Rig::kId, &start, &end), BadGPSData);
    EXPECT_TRUE(log.Contains("[CCameraBase::ParseGPSData_Ver1]: Failed to get start line GPS data\n"));
    if (GetParam().log[0]) {
        EXPECT_TRUE(log.Contains(GetParam().log)) << GetParam().log;
    }
    EXPECT_EQ(end.DateTime.Year, 0) << "the end line is not read after the start line failed";
    // Texts are zero-terminated whatever was decoded.
    EXPECT_LT(strnlen(start.DateTime.Text, sizeof start.DateTime.Text), sizeof start.DateTime.Text);
    EXPECT_LT(strnlen(start.Text, sizeof start.Text), sizeof start.Text);
}

// Numbers written as text run from high offsets to low: latitude degrees have their tens at 34 and
// units at 33. The year is a signed byte from 2000, so 0xF0 is -16 and gives 1984. The fraction is
// judged by its value: 10000001 over 10000000 is refused although it prints as 1.000000, while
// exactly one is accepted further down.
INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedVersion1,
    ::testing::Values(
        DamageCase{"NoFix", {{0, 'V'}}, "FPGA GPS time flag register wanted 'A' but get 'V'\n"},
        DamageCase{"Year2022", {{3, 22}}, "Invalid year: 2022\n"},
        DamageCase{"NegativeYearByte", {{3, 0xF0}}, "Invalid year: 1984\n"},
        DamageCase{"Month0", {{2, 0}}, "Invalid month: 0\n"},
        DamageCase{"Month13", {{2, 13}}, "Invalid month: 13\n"},
        DamageCase{"Day0", {{1, 0}}, ""},
        DamageCase{"March32", {{1, 32}}, ""},
        DamageCase{"Hour24", {{9, 24}}, ""},
        DamageCase{"Minute60", {{8, 60}}, ""},
        DamageCase{"Second61", {{7, 61}}, ""},
        DamageCase{"ZeroDenominator", {{20, 0}, {21, 0}, {22, 0}, {23, 0}}, "Invalid microsecond data:inf\n"},
        DamageCase{"NumeratorAboveDenominator", {{19, 0xFF}}, "Invalid microsecond data:"},
        DamageCase{"JustAboveAWholeSecond", {{16, 0x81}, {17, 0x96}, {18, 0x98}, {19, 0x00}},
                   "Invalid microsecond data:1.000000\n"},
        DamageCase{"LatitudeFlag", {{24, 'X'}}, "FPGA GPS latitude flag register wanted 'N' or 'S' but get 'X'\n"},
        DamageCase{"LongitudeFlag", {{35, '?'}}, "FPGA GPS longitude flag register wanted 'E' or 'W' but get '?'\n"},
        DamageCase{"LatitudeNoDigit", {{34, 'A'}, {33, 'A'}}, ""},
        DamageCase{"LatitudeNegative", {{34, '-'}}, ""},
        DamageCase{"LatitudeFractionDigit", {{27, ' '}}, ""},
        DamageCase{"LatitudeOver90", {{34, '9'}, {33, '1'}}, ""},
        DamageCase{"LatitudeMinutes60", {{32, '6'}, {31, '0'}}, ""},
        DamageCase{"LatitudeWithoutPoint", {{30, '0'}}, ""},
        DamageCase{"LongitudeOver180", {{46, '1'}, {45, '8'}, {44, '1'}}, ""},
        DamageCase{"LongitudeNul", {{43, 0}}, ""},
        DamageCase{"AltitudeLetter", {{50, 'a'}}, ""},
        DamageCase{"AltitudeTwoPoints", {{52, '.'}}, ""},
        DamageCase{"AltitudeEmpty", {{52, ' '}, {51, ' '}, {50, ' '}, {49, '.'}, {48, '4'}}, ""},
        DamageCase{"SatelliteDigit", {{54, 'x'}}, ""},
        DamageCase{"SatelliteNegative", {{54, '-'}}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Records the receivers' firmware writes and its own text-to-number reading accepts.
struct AcceptCase {
    const char *name;
    GpsConfig config;
    const char *text;
    int satellites;
    double latitude;
};

class AcceptedVersion1 : public GpsVersion1, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptedVersion1, Decoded) {
    const AcceptCase &c = GetParam();
    rig.sim->SetGps(c.config);
    ORQGPSData start{}, end{};
    ASSERT_EQ(ORQGPSGetData(Rig::kId, &start, &end), Success);
    EXPECT_STREQ(start.DateTime.Text, c.text);
    EXPECT_EQ(start.SatelliteNum, c.satellites);
    // A tolerance is needed because one case computes its expected latitude in double precision,
    // while the decoder sums in single precision.
    EXPECT_NEAR(start.Latitude, c.latitude, 1e-5);
}

// Takes and returns the configuration by value, so calls can be nested, as in the leap second case
// that also gets a whole-second fraction.
GpsConfig Patched(GpsConfig g, std::vector<std::pair<int, uint8_t>> patches) {
    g.patches.insert(g.patches.end(), patches.begin(), patches.end());
    return g;
}

// A fraction of exactly one moves 56 to 57. A second of 60 is kept as it is, but 23:59:60 plus a
// whole second on 31 December becomes midnight of the new year, not one second past it. In the
// satellite count a letter in the units place ends the number and yields 0, whereas the same
// letter in the tens place is refused in the damaged records above.
INSTANTIATE_TEST_SUITE_P(
    Fields, AcceptedVersion1,
    ::testing::Values(
        AcceptCase{"WholeSecondFraction", WholeSecond(Fitted(1)), "2024-03-15UTC12:34:57.000000", 9, kLat},
        AcceptCase{"WholeSecondIntoTheNextYear", WholeSecond(At(2024, 12, 31, 23, 59, 59, 0)),
                   "2025-01-01UTC00:00:00.000000", 9, kLat},
        AcceptCase{"LeapSecond", Patched(Fitted(1), {{7, 60}}), "2024-03-15UTC12:34:60.123456", 9, kLat},
        AcceptCase{"LeapSecondThenWholeSecond", WholeSecond(Patched(At(2024, 12, 31, 23, 59, 59, 0), {{7, 60}})),
                   "2025-01-01UTC00:00:00.000000", 9, kLat},
        AcceptCase{"SatellitesLeadingSpace", Patched(Fitted(1), {{54, ' '}}), "2024-03-15UTC12:34:56.123456", 9, kLat},
        AcceptCase{"SatellitesEndAtALetter", Patched(Fitted(1), {{53, 'x'}}), "2024-03-15UTC12:34:56.123456", 0, kLat},
        AcceptCase{"LatitudeDegreesLeadingSpace", Patched(Fitted(1), {{34, ' '}}), "2024-03-15UTC12:34:56.123456", 9,
                   -(9.0 + 16.4512 / 60.0)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpsVersion1, WholeSecondFractionLogsMillisecond1000) {
    rig.sim->SetGps(WholeSecond(Fitted(1)));
    LogCapture log;
    ORQGPSData start{}, end{};
    ASSERT_EQ(ORQGPSGetData(Rig::kId, &start, &end), Success);
    // The log shows the value before the carry: a fraction of one first becomes 1000 ms, and then
    // turns into one more second and 0 ms.
    EXPECT_TRUE(log.Contains("Before, MSecond: 1000, USecond: 0\n"));
    ExpectTime(start.DateTime, 2024, 3, 15, 12, 34, 57, 0, 0);
}

TEST_F(GpsVersion1, Year2023Accepted) {
    GpsConfig g = Fitted(1);
    // The earliest year accepted: 2022 is refused among the damaged records above.
    g.fix.year = 2023;
    rig.sim->SetGps(g);
    ORQGPSData start{}, end{};
    EXPECT_EQ(ORQGPSGetData(Rig::kId, &start, &end), Success);
    EXPECT_EQ(start.DateTime.Year, 2023);
}

TEST_F(GpsVersion1, FieldsBeforeARefusalStayWritten) {
    GpsConfig g = Fitted(1);
    g.patches = {{24, 'X'}};  // the position is refused after the time was decoded
    rig.sim->SetGps(g);
    ORQGPSData start = Sentinel(), end{};
    ASSERT_EQ(ORQGPSGetData(Rig::kId, &start, &end), BadGPSData);
    EXPECT_STREQ(start.DateTime.Text, "2024-03-15UTC12:34:56.123456");
    // A version 1 refusal can thus leave a mixed record, with a new time beside the caller's old
    // place. Version 0 differs: there a refused record stays wholly untouched.
    EXPECT_STREQ(start.Text, "caller's place");
}

// ---- Records with the frame ------------------------------------------------------------------------

// A streaming camera whose frames the GPS forms of the frame reads deliver.
class GpsFrames : public ::testing::Test {
protected:
    GpsFrames() : rig({}, Sensor()) {
        rig.sim->SetFramePeriodUs(2000);
        rig.sim->SetGps(Fitted(0));
        // The size is programmed before the stream starts, so that the frames have the 3072 bytes
        // that GetImage insists on. PublishFormat follows, for the exports that check the caller's
        // buffer.
        EXPECT_TRUE(rig.cam->SetFPGAWidth(kWidth));
        EXPECT_TRUE(rig.cam->SetFPGAHeight(kHeight));
        EXPECT_TRUE(rig.cam->SetFPGARegBit(0, 4, false));
        EXPECT_TRUE(rig.cam->StartStream());
        rig.cam->PublishFormat(false);
    }
    // The body of a destructor runs before members are destroyed, so the stream stops while the
    // rig still exists.
    ~GpsFrames() override { rig.cam->StopStream(); }

    // Passing a smaller bufferSize changes only what the export is told: the buffer behind it is
    // always a whole frame.
    ORQErrorCode Video(ORQGPSData *gps, int32_t bufferSize = kFrameBytes) {
        return ORQGetVideoDataGPS(Rig::kId, frame.data(), bufferSize, 1000, gps);
    }

    static constexpr int32_t kFrameBytes = kWidth * kHeight;
    Rig rig;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameBytes);
};

TEST_F(GpsFrames, VideoFrameCarriesAVersion0Record) {
    LogCapture log;
    ORQGPSData gps = Sentinel();
    ASSERT_EQ(Video(&gps), Success);
    ExpectTime(gps.DateTime, 2024, 3, 15, 12, 34, 56, 123, 4567);
    ExpectFixPosition(gps);
    // Version 0 records carry no texts: the caller's stay.
    EXPECT_STREQ(gps.DateTime.Text, "caller's time");
    EXPECT_STREQ(gps.Text, "caller's place");
    EXPECT_TRUE(log.Contains("[CCameraBase::ParseGPSData]: GPS ver: 0\n"));
    EXPECT_TRUE(log.Contains("[CCameraBase::ParseGPSData_Ver0]: ParseGPS At, 1234, SaNum, 9\n"));
}

TEST_F(GpsFrames, SnapFrameCarriesTheRecord) {
    ORQGPSData gps = Sentinel();
    // No exposure is run: the status is set by hand, and the running stream supplies the frame.
    // While it says working, the read answers Timeout and changes neither status nor record. A
    // delivered frame moves it from success to idle.
    rig.cam->iExpStatus = EXP_WORKING;
    EXPECT_EQ(ORQGetDataAfterExpGPS(Rig::kId, frame.data(), kFrameBytes, &gps), Timeout);
    EXPECT_EQ(rig.cam->iExpStatus, EXP_WORKING);
    EXPECT_TRUE(SameRecord(gps, Sentinel()));
    rig.cam->iExpStatus = EXP_SUCCESS;
    ASSERT_EQ(ORQGetDataAfterExpGPS(Rig::kId, frame.data(), kFrameBytes, &gps), Success);
    EXPECT_EQ(rig.cam->iExpStatus, EXP_IDLE);
    ExpectTime(gps.DateTime, 2024, 3, 15, 12, 34, 56, 123, 4567);
    ExpectFixPosition(gps);
}

TEST_F(GpsFrames, FrameReadFailuresLeaveTheRecord) {
    ORQGPSData gps = Sentinel();
    EXPECT_EQ(Video(&gps, kFrameBytes - 1), BufferTooSmall);
    // A null buffer gets the same answer as one that is too short.
    EXPECT_EQ(ORQGetVideoDataGPS(Rig::kId, nullptr, kFrameBytes, 10, &gps), BufferTooSmall);
    rig.sim->SetStalled(true);
    EXPECT_EQ(ORQGetVideoDataGPS(Rig::kId, frame.data(), kFrameBytes, 20, &gps), Timeout);
    EXPECT_TRUE(SameRecord(gps, Sentinel()));
    // The read that timed out was cancelled and finished in GetImage, so the next one can take a
    // frame as usual.
    rig.sim->SetStalled(false);
    EXPECT_EQ(Video(nullptr), Success) << "no record asked for";
}

TEST_F(GpsFrames, VideoFrameWithAVersion1Camera) {
    rig.sim->SetGps(Fitted(1));
    ORQGPSData gps = Sentinel();
    LogCapture log;
    ASSERT_EQ(Video(&gps), Success);
    // Unlike version 0, this version fills in the texts, so the caller's own are replaced.
    EXPECT_STREQ(gps.DateTime.Text, "2024-03-15UTC12:34:56.123456");
    EXPECT_STREQ(gps.Text, kLocationText);
    EXPECT_TRUE(log.Contains("GPS End time: "));  // the end line is read, then dropped
}

TEST_F(GpsFrames, UnknownVersionLeavesTheRecord) {
    rig.sim->SetGps(GpsConfig{});
    // Presence bit clear with version bits set: the version reads as -1. The parser logs that and
    // skips the record, and the frame itself is still delivered with Success.
    rig.sim->SetFpgaRegister(70, 0x02);
    LogCapture log;
    ORQGPSData gps = Sentinel();
    ASSERT_EQ(Video(&gps), Success);
    EXPECT_TRUE(SameRecord(gps, Sentinel()));
    EXPECT_TRUE(log.Contains("[CCameraBase::ParseGPSData]: Unrecognized GPS ver: -1\n"));
}

TEST_F(GpsFrames, ImageTooSmallForARecord) {
    constexpr int32_t kSmall = 40;
    rig.cam->iWidth = kSmall;
    rig.cam->iHeight = 1;
    // Without publishing again, the exports would go on using the 64 x 48 format instead of the
    // 40-byte image set here.
    rig.cam->PublishFormat(false);
    std::unique_ptr<uint8_t[]> small(new uint8_t[kSmall]);  // exactly the image: any overread shows
    ORQGPSData gps = Sentinel();
    LogCapture log;
    ASSERT_EQ(ORQGetVideoDataGPS(Rig::kId, small.get(), kSmall, 1000, &gps), Success);
    EXPECT_TRUE(SameRecord(gps, Sentinel()));
    EXPECT_TRUE(log.Contains("holds no GPS record"));
}

struct Ver0Case {
    const char *name;
    std::vector<std::pair<int, uint8_t>> patches;
};

class DamagedVersion0 : public GpsFrames, public ::testing::WithParamInterface<Ver0Case> {};

TEST_P(DamagedVersion0, FrameDeliveredRecordUntouched) {
    GpsConfig g = Fitted(0);
    g.patches = GetParam().patches;
    rig.sim->SetGps(g);
    ORQGPSData gps = Sentinel();
    // In version 0 the record travels inside the frame, so a bad one must not cost the caller the
    // image: the read succeeds and the record simply stays as it was.
    ASSERT_EQ(Video(&gps), Success);
    EXPECT_TRUE(SameRecord(gps, Sentinel()));
}

// Most fields are characters, but the two fractions are binary with the low byte first: 0x03E8 is
// 1000 ms and 0x2710 is 10000 tenths of a microsecond, each one past its largest good value.
// Second 61 is refused, while 60 is accepted below as a leap second.
INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedVersion0,
    ::testing::Values(Ver0Case{"NoFix", {{7, 'V'}}}, Ver0Case{"Hour25", {{6, '2'}, {5, '5'}}},
                      Ver0Case{"MinuteNoDigit", {{4, ':'}}}, Ver0Case{"Second61", {{10, '6'}, {9, '1'}}}, Ver0Case{"Millisecond1000", {{14, 0xE8}, {15, 0x03}}},
                      Ver0Case{"SubMillisecond10000", {{44, 0x10}, {45, 0x27}}},
                      Ver0Case{"Month13", {{19, '1'}, {18, '3'}}}, Ver0Case{"March32", {{13, '3'}, {12, '2'}}},
                      Ver0Case{"LatitudeFractionTooShort", {{31, ','}}},
                      Ver0Case{"Latitude91", {{22, '9'}, {21, '1'}}}, Ver0Case{"LongitudeMinute60", {{39, '6'}, {38, '0'}}},
                      Ver0Case{"Satellites", {{53, 'x'}}}, Ver0Case{"SatellitesNegative", {{53, '-'}}}, Ver0Case{"Altitude", {{50, 'x'}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GpsFrames, Version0FiveDigitFractionAndNegativeAltitude) {
    GpsConfig g = Fitted(0);
    g.fix.altitudeTenths = -123;
    g.patches = {{29, '7'}};  // the latitude fraction's fifth character: 1/100000 minutes
    rig.sim->SetGps(g);
    ORQGPSData gps{};
    ASSERT_EQ(Video(&gps), Success);
    // Repeats the sum in single precision and in this order so that the result matches exactly:
    // 45127 / 6000000 is 0.45127 minutes in degrees. The next check compares with the same angle
    // worked out in double precision.
    EXPECT_DOUBLE_EQ(gps.Latitude, -static_cast<double>(45127.0f / 6000000.0f + (16.0f / 60.0f + 49.0f)));
    EXPECT_NEAR(gps.Latitude, -(49.0 + 16.45127 / 60.0), 1e-5);
    EXPECT_EQ(gps.Altitude, -123);
}

// What version 0 receivers write and their own reading accepts: only 'S' and 'W' turn a
// position negative, a leap second and space-padded counts are ordinary.
struct Ver0AcceptCase {
    const char *name;
    std::vector<std::pair<int, uint8_t>> patches;
    double latitude, longitude;
    int second, satellites;
};

class AcceptedVersion0 : public GpsFrames, public ::testing::WithParamInterface<Ver0AcceptCase> {};

TEST_P(AcceptedVersion0, Decoded) {
    const Ver0AcceptCase &c = GetParam();
    GpsConfig g = Fitted(0);
    g.patches = c.patches;
    rig.sim->SetGps(g);
    ORQGPSData gps{};
    ASSERT_EQ(Video(&gps), Success);
    EXPECT_EQ(gps.DateTime.Year, 2024);
    EXPECT_DOUBLE_EQ(gps.Latitude, c.latitude);
    EXPECT_DOUBLE_EQ(gps.Longitude, c.longitude);
    EXPECT_EQ(gps.DateTime.Second, c.second);
    EXPECT_EQ(gps.SatelliteNum, c.satellites);
}

// Changing 'S' to any other letter, even 'Q', flips the latitude to positive instead of refusing
// the record, and the same goes for 'W' and the longitude. Version 1 is stricter and refuses
// unknown letters.
INSTANTIATE_TEST_SUITE_P(
    Fields, AcceptedVersion0,
    ::testing::Values(Ver0AcceptCase{"OtherLatitudeLetter", {{23, 'Q'}}, -kLat, kLon, 56, 9},
                      Ver0AcceptCase{"NorthAndEast", {{23, 'N'}, {35, 'E'}}, -kLat, -kLon, 56, 9},
                      Ver0AcceptCase{"OtherLongitudeLetter", {{35, 'N'}}, kLat, -kLon, 56, 9},
                      Ver0AcceptCase{"LeapSecond", {{10, '6'}, {9, '0'}}, kLat, kLon, 60, 9},
                      Ver0AcceptCase{"SatellitesLeadingSpace", {{53, ' '}}, kLat, kLon, 56, 9}),
    [](const auto &info) { return std::string(info.param.name); });

// Version 0 years count from 2000, a century year that is a leap year all the same.
TEST_F(GpsFrames, Version0LeapDayOf2000) {
    GpsConfig g = Fitted(0);
    // Version 0 has no lower limit at 2023 as version 1 does, so the year 2000 decodes as it
    // stands.
    g.fix.year = 2000;
    g.fix.month = 2;
    g.fix.day = 29;
    rig.sim->SetGps(g);
    ORQGPSData gps{};
    ASSERT_EQ(Video(&gps), Success);
    EXPECT_EQ(gps.DateTime.Year, 2000);
    EXPECT_EQ(gps.DateTime.Month, 2);
    EXPECT_EQ(gps.DateTime.Day, 29);
}

}  // namespace
