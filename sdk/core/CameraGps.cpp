// GPS time stamps: whether the camera carries a GPS receiver and which record format it speaks,
// the two sensor lines at which the FPGA latches a record, and the decoding of the records.
//
// Version 0 cameras write the record over the first bytes of every frame; version 1 cameras keep
// one record for the start line and one for the end line in FPGA registers, latched when those
// lines are read out. A version 1 time is that of the line's readout; the model's offset of the
// first line's exposure start (GetSHR0Time) moves it to the exposure.
//
// Every record byte comes from the camera and is checked before use: a field out of range, a
// number field without a digit, or a fraction with a zero denominator makes the record
// BadGPSData. Number fields are read as the receivers' firmware reads them (leading spaces
// skipped, reading stops at the first character that is not a digit). Texts are always zero-terminated within their 64 characters.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "sdk/core/CCameraBase.h"

namespace {

constexpr uint16_t kRegGPS = 70;            // bit 0: receiver fitted; bits 7..1: record version
constexpr uint16_t kRegBracket = 1;         // 1 while a line is written, then 0
constexpr uint16_t kRegLine[2] = {71, 73};  // low byte; the high byte follows
constexpr uint16_t kRegRecord[2] = {80, 144};

constexpr int kRecordBytes = CCameraBase::kGPSRecordBytes;
// A version 0 record occupies bytes 4..55 of the image, after the head marker and frame counter.
constexpr int64_t kVer0HeaderBytes = 56;

constexpr int kFirstValidYear = 2023;  // the receivers report 2000 + a byte; earlier is no fix
constexpr int64_t kUnitsPerMs = 10000;         // sub-millisecond part in 0.1 us
constexpr int64_t kUnitsPerSecond = 10000000;

const char *const kLabelParse = "CCameraBase::ParseGPSData";
const char *const kLabelVer0 = "CCameraBase::ParseGPSData_Ver0";
const char *const kLabelVer1 = "CCameraBase::ParseGPSData_Ver1";
const char *const kLabelSingle = "CCameraBase::ParseGPSData_Ver1_SingleLine";
const char *const kLabelRead = "CCameraBase::ReadGPSDataFromFPGA_Ver1";
const char *const kLabelAdd = "CCameraBase::DateTimeAdd";
const char *const kLabelGet = "CCameraBase::GPSGetData";

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The characters of a record at the given byte positions, in the order given.
template <size_t N>
struct Field {
    uint8_t c[N];
};
template <size_t N>
Field<N> Pick(const uint8_t *bytes, const int (&at)[N]) {
    Field<N> f{};
    for (size_t i = 0; i < N; ++i) f.c[i] = bytes[at[i]];
    return f;
}

// A decimal field read as the receivers' text-to-number conversion reads it: leading white space,
// an optional sign, then digits up to the first character that is not one. A field that holds no
// digit there is no number at all.
template <size_t N>
std::optional<int> Digits(const Field<N> &f) {
    size_t i = 0;
    while (i < N && (f.c[i] == ' ' || (f.c[i] >= '\t' && f.c[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < N && (f.c[i] == '-' || f.c[i] == '+')) negative = f.c[i++] == '-';
    int v = 0, digits = 0;
    for (; i < N && IsDigit(f.c[i]); ++i, ++digits) v = v * 10 + (f.c[i] - '0');
    if (digits == 0) return std::nullopt;
    return negative ? -v : v;
}

// The fraction of a minute after the decimal point, in 1 / 10^digits minutes: a run of 4 or more
// leading digits, ended by the field's end or by a character that is not a digit.
struct MinuteFraction {
    int value = 0;
    int digits = 0;
};
template <size_t N>
std::optional<MinuteFraction> FractionDigits(const Field<N> &f) {
    MinuteFraction m;
    for (uint8_t c : f.c) {
        if (!IsDigit(c)) break;
        m.value = m.value * 10 + (c - '0');
        ++m.digits;
    }
    if (m.digits < 4) return std::nullopt;
    return m;
}

// Altitude in metres with one decimal, as tenths of a metre: optional leading spaces and sign,
// the whole metres, then the point and the tenths digit. Characters after the tenths digit are
// not read; a field without a point holds whole metres.
template <size_t N>
std::optional<int> AltitudeTenths(const Field<N> &f) {
    size_t i = 0;
    while (i < N && f.c[i] == ' ') ++i;
    bool negative = false;
    if (i < N && (f.c[i] == '-' || f.c[i] == '+')) negative = f.c[i++] == '-';
    int metres = 0, digits = 0;
    while (i < N && IsDigit(f.c[i])) {
        metres = metres * 10 + (f.c[i++] - '0');
        ++digits;
    }
    int tenths = 0;
    if (i < N) {
        if (f.c[i] != '.') return std::nullopt;
        ++i;
        if (i < N) {
            if (!IsDigit(f.c[i])) return std::nullopt;
            tenths = f.c[i] - '0';
        }
    }
    if (digits == 0) return std::nullopt;
    const int v = metres * 10 + tenths;
    return negative ? -v : v;
}

// Degrees of a latitude or longitude from whole degrees, whole minutes and the minute fraction,
// each part in single precision and summed in single precision, as the receivers' firmware does.
std::optional<float> Degrees(std::optional<int> deg, std::optional<int> min, std::optional<MinuteFraction> frac,
                             int maxDeg) {
    if (!deg || !min || !frac || *deg < 0 || *min < 0 || *min > 59) return std::nullopt;
    float scale = 60.0f;
    for (int i = 0; i < frac->digits; ++i) scale *= 10.0f;
    const float value = static_cast<float>(frac->value) / scale +
                        (static_cast<float>(*min) / 60.0f + static_cast<float>(*deg));
    if (!(value <= static_cast<float>(maxDeg))) return std::nullopt;
    return value;
}

uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// "xx xx xx ..." of bytes [first, last], for the diagnostic log lines.
template <size_t Size>
void HexList(const uint8_t *bytes, int first, int last, char (&out)[Size]) {
    size_t n = 0;
    out[0] = '\0';
    for (int i = first; i <= last && n + 4 <= Size; ++i)
        n += static_cast<size_t>(std::snprintf(out + n, Size - n, "%02x ", bytes[i]));
}

// Second 60 is the leap second the receivers report at the end of a UTC day.
bool ValidTimeOfDay(int hour, int minute, int second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

void WriteTimeText(ORQDateTime &d) {
    std::memset(d.Text, 0, sizeof d.Text);
    std::snprintf(d.Text, sizeof d.Text, "%d-%02d-%02dUTC%02d:%02d:%02d.%03d%03d", d.Year, d.Month, d.Day, d.Hour,
                  d.Minute, d.Second, d.MSecond, d.USecond / 10);
}

void WriteLocationText(ORQGPSData &g, char lonFlag, char latFlag) {
    std::memset(g.Text, 0, sizeof g.Text);
    std::snprintf(g.Text, sizeof g.Text, "%.6f%c,%.6f%c", g.Longitude, lonFlag, g.Latitude, latFlag);
}

}  // namespace

// ---- Presence, version and lines ----------------------------------------------------------------

bool CCameraBase::IsGPSSupported() {
    if (!bHasFpga) return false;
    uint8_t v = 0;
    return ReadFPGAReg(kRegGPS, v) && (v & 1) != 0;
}

int CCameraBase::GetGPSVersion() {
    uint8_t v = 0;
    if (!ReadFPGAReg(kRegGPS, v) || (v & 1) == 0) return -1;
    return static_cast<int8_t>(v) >> 1;
}

int CCameraBase::SetGPSLine(int which, int line) {
    if (which < 0 || which > 1 || line < 0 || line > iMaxHeight - 1) return BadGPSLine;
    const uint16_t reg = kRegLine[which];
    WriteFPGAReg(kRegBracket, 1);
    bool ok = WriteFPGAReg(reg, static_cast<uint8_t>(line & 0xFF));
    if (ok) ok = WriteFPGAReg(reg + 1, static_cast<uint8_t>((line >> 8) & 0xFF));
    WriteFPGAReg(kRegBracket, 0);
    return ok ? Success : FPGARegisterError;
}

int CCameraBase::GetGPSLine(int which, int *line) {
    if (which < 0 || which > 1) return BadGPSLine;
    uint8_t lo = 0, hi = 0;
    if (!ReadFPGAReg(kRegLine[which], lo) || !ReadFPGAReg(kRegLine[which] + 1, hi)) return FPGARegisterError;
    if (line) *line = hi * 256 + lo;
    return Success;
}

// ---- Records ---------------------------------------------------------------------------------------

void CCameraBase::ParseGPSData(const uint8_t *image, int64_t bytes, ORQGPSData *gps) {
    if (!gps) return;
    const int version = GetGPSVersion();
    LogPrintID(kLabelParse, "GPS ver: %d\n", version);
    if (version == 0) {
        ParseGPSData_Ver0(image, bytes, gps);
    } else if (version == 1) {
        if (ReadGPSDataFromFPGA_Ver1(0, gps) != Success) {
            LogPrintID(kLabelVer1, "Failed to get start line GPS data\n");
            return;
        }
        // The end-line record is read for its log lines; the frame reads deliver the start line.
        ORQGPSData scratch{};
        if (ReadGPSDataFromFPGA_Ver1(1, &scratch) != Success) LogPrintID(kLabelVer1, "Failed to get end line GPS data\n");
    } else {
        LogPrintID(kLabelParse, "Unrecognized GPS ver: %d\n", version);
    }
}

int CCameraBase::GPSGetData(ORQGPSData *start, ORQGPSData *end) {
    if (!IsGPSSupported()) {
        LogPrintID(kLabelGet, "the camera do not support GPS\n");
        return NoGPS;
    }
    const int version = GetGPSVersion();
    if (version <= 0) {
        LogPrintID(kLabelGet, "the current GPS ver is %d but wanted >= 1", version);
        return GPSVersionTooOld;
    }
    ORQGPSData scratchStart{}, scratchEnd{};
    return ParseGPSData_Ver1(start ? start : &scratchStart, end ? end : &scratchEnd);
}

int CCameraBase::ParseGPSData_Ver1(ORQGPSData *start, ORQGPSData *end) {
    int rc = ReadGPSDataFromFPGA_Ver1(0, start);
    if (rc != Success) {
        LogPrintID(kLabelVer1, "Failed to get start line GPS data\n");
        return rc;
    }
    rc = ReadGPSDataFromFPGA_Ver1(1, end);
    if (rc != Success) LogPrintID(kLabelVer1, "Failed to get end line GPS data\n");
    return rc;
}

int CCameraBase::ReadGPSDataFromFPGA_Ver1(int which, ORQGPSData *gps) {
    if (which < 0 || which > 1 || !gps) return FPGARegisterError;
    uint8_t record[kRecordBytes] = {};
    for (int i = 0; i < kRecordBytes; ++i) {
        const uint16_t reg = static_cast<uint16_t>(kRegRecord[which] + i);
        if (!ReadFPGAReg(reg, record[i])) {
            LogPrintID(kLabelRead, "Failed to Read FPGA Reg: 0x%x\n", reg);
            return FPGARegisterError;
        }
    }
    char hex[3 * kRecordBytes + 1];
    HexList(record, 0, 23, hex);
    LogPrintID(kLabelRead, "time: %s\n", hex);
    HexList(record, 24, kRecordBytes - 1, hex);
    LogPrintID(kLabelRead, "location: %s\n", hex);
    return ParseGPSData_Ver1_SingleLine(record, gps, which == 0);
}

int CCameraBase::ParseGPSData_Ver1_SingleLine(const uint8_t (&r)[kGPSRecordBytes], ORQGPSData *gps,
                                              bool startLine) {
    if (!gps) return BadGPSData;
    ORQDateTime &d = gps->DateTime;
    auto refuse = [&](const char *format, auto... values) {
        LogPrintID(kLabelSingle, format, values...);
        return BadGPSData;
    };
    auto sbyte = [&](int i) { return static_cast<int>(static_cast<int8_t>(r[i])); };

    // Time: the flag, then day, month, year and time of day as binary bytes.
    if (r[0] != 'A') return refuse("FPGA GPS time flag register wanted 'A' but get '%c'\n", r[0]);
    const int year = sbyte(3) + 2000;
    if (year < kFirstValidYear) return refuse("Invalid year: %d\n", year);
    d.Year = year;
    const int month = sbyte(2);
    if (month < 1 || month > 12) return refuse("Invalid month: %d\n", month);
    d.Month = month;
    const int day = sbyte(1);
    if (day < 1 || day > DaysInMonth(year, month)) return refuse("Invalid day: %d\n", day);
    d.Day = day;
    const int hour = sbyte(9), minute = sbyte(8), second = sbyte(7);
    if (!ValidTimeOfDay(hour, minute, second))
        return refuse("Invalid time: %d:%d:%d\n", hour, minute, second);
    d.Hour = hour;
    d.Minute = minute;
    d.Second = second;

    // The fraction of the second: a ratio of two counters of the FPGA, at most 1. A whole second
    // (the counter read just as it wrapped) gives millisecond 1000, carried into the next second
    // below.
    const uint32_t num = Le32(&r[16]), den = Le32(&r[20]);
    if (den == 0 || num > den) {
        const double f = den == 0 ? HUGE_VAL : static_cast<double>(num) / den;
        return refuse("Invalid microsecond data:%f\n", f);
    }
    // Exact in integers (num <= 2^32, so num * 10^7 < 2^56): a double quotient truncated would lose
    // a unit whenever it lands just below the exact value. Both parts come from one truncation,
    // so they never disagree at a millisecond boundary.
    const int64_t units = static_cast<int64_t>(uint64_t{num} * kUnitsPerSecond / den);
    d.MSecond = static_cast<int32_t>(units / kUnitsPerMs);
    d.USecond = static_cast<int32_t>(units % kUnitsPerMs);
    LogPrintID(kLabelSingle, "Before, MSecond: %d, USecond: %d\n", d.MSecond, d.USecond);

    float shr0 = 0.0f;
    if (!GetSHR0Time(&shr0)) {
        LogPrintID(kLabelSingle, "Failed to get SHR0 time\n");
        shr0 = 0.0f;
    }
    // The offset is a few milliseconds at most; anything not finite counts as none.
    const float bounded = std::isfinite(shr0) ? std::clamp(shr0, -2.0e9f, 2.0e9f) : 0.0f;
    DateTimeAdd(&d, static_cast<int64_t>(bounded));
    LogPrintID(kLabelSingle, "After add SHR0, MSecond: %d, USecond: %d\n", d.MSecond, d.USecond);

    WriteTimeText(d);
    LogPrintID(kLabelSingle, startLine ? "GPS Sta time: %s\n" : "GPS End time: %s\n", d.Text);

    // Position: "ddmm.ffff" latitude and "dddmm.ffff" longitude, stored last character first.
    const uint8_t latFlag = r[24];
    if (latFlag != 'N' && latFlag != 'S')
        return refuse("FPGA GPS latitude flag register wanted 'N' or 'S' but get '%c'\n", latFlag);
    const std::optional<float> lat =
        r[30] != '.' ? std::nullopt
                     : Degrees(Digits(Pick(r, {34, 33})), Digits(Pick(r, {32, 31})),
                               FractionDigits(Pick(r, {29, 28, 27, 26})), 90);
    if (!lat) return refuse("Invalid latitude\n");
    gps->Latitude = latFlag == 'S' ? -static_cast<double>(*lat) : static_cast<double>(*lat);

    const uint8_t lonFlag = r[35];
    if (lonFlag != 'E' && lonFlag != 'W')
        return refuse("FPGA GPS longitude flag register wanted 'E' or 'W' but get '%c'\n", lonFlag);
    const std::optional<float> lon =
        r[41] != '.' ? std::nullopt
                     : Degrees(Digits(Pick(r, {46, 45, 44})), Digits(Pick(r, {43, 42})),
                               FractionDigits(Pick(r, {40, 39, 38, 37})), 180);
    if (!lon) return refuse("Invalid longitude\n");
    gps->Longitude = lonFlag == 'W' ? -static_cast<double>(*lon) : static_cast<double>(*lon);

    const std::optional<int> altitude = AltitudeTenths(Pick(r, {52, 51, 50, 49, 48}));
    if (!altitude) return refuse("Invalid altitude\n");
    gps->Altitude = *altitude;
    const std::optional<int> satellites = Digits(Pick(r, {54, 53}));
    if (!satellites || *satellites < 0) return refuse("Invalid satellite count\n");
    gps->SatelliteNum = *satellites;

    WriteLocationText(*gps, static_cast<char>(lonFlag), static_cast<char>(latFlag));
    LogPrintID(kLabelSingle, "GPS, Lon: %f, Lat: %f, Alt: %.1f, SatNum: %d\n", gps->Longitude, gps->Latitude,
               gps->Altitude / 10.0, gps->SatelliteNum);
    return Success;
}

int CCameraBase::ParseGPSData_Ver0(const uint8_t *image, int64_t bytes, ORQGPSData *gps) {
    LogPrintID(kLabelVer0, "Cambase start ParseGPSData");
    if (!image || !gps || bytes < kVer0HeaderBytes) {
        LogPrintID(kLabelVer0, "image of %lld bytes holds no GPS record\n", static_cast<long long>(bytes));
        return BadGPSData;
    }
    const uint8_t *b = image;
    char hex[3 * 26 + 1];
    HexList(b, 4, 29, hex);
    LogPrintID(kLabelVer0, "header: %s\n", hex);
    HexList(b, 30, 55, hex);
    LogPrintID(kLabelVer0, "header: %s\n", hex);
    if (b[7] != 'A') return BadGPSData;  // no fix: the record is left as it was

    // Decoded in full before anything is written, so a damaged record changes nothing.
    ORQGPSData g = *gps;
    ORQDateTime &d = g.DateTime;
    const auto hour = Digits(Pick(b, {6, 5})), minute = Digits(Pick(b, {4, 11})), second = Digits(Pick(b, {10, 9}));
    const auto day = Digits(Pick(b, {13, 12})), month = Digits(Pick(b, {19, 18})), year = Digits(Pick(b, {17, 16}));
    const int ms = Le16(&b[14]), sub = Le16(&b[44]);
    if (!hour || !minute || !second || !day || !month || !year || !ValidTimeOfDay(*hour, *minute, *second) ||
        *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year + 2000, *month) || ms > 999 ||
        sub >= kUnitsPerMs) {
        LogPrintID(kLabelVer0, "Invalid GPS time\n");
        return BadGPSData;
    }
    d.Year = *year + 2000;
    d.Month = *month;
    d.Day = *day;
    d.Hour = *hour;
    d.Minute = *minute;
    d.Second = *second;
    d.MSecond = ms;
    d.USecond = sub;

    const uint8_t latFlag = b[23], lonFlag = b[35];
    const auto lat = Degrees(Digits(Pick(b, {22, 21})), Digits(Pick(b, {20, 27})),
                             FractionDigits(Pick(b, {25, 24, 31, 30, 29})), 90);
    const auto lon = Degrees(Digits(Pick(b, {34, 33, 32})), Digits(Pick(b, {39, 38})),
                             FractionDigits(Pick(b, {36, 43, 42, 41, 40})), 180);
    // Version 0 receivers mark only the southern and western hemispheres; any other letter counts
    // as north or east.
    if (!lat || !lon) {
        LogPrintID(kLabelVer0, "Invalid GPS position\n");
        return BadGPSData;
    }
    g.Latitude = latFlag == 'S' ? -static_cast<double>(*lat) : static_cast<double>(*lat);
    g.Longitude = lonFlag == 'W' ? -static_cast<double>(*lon) : static_cast<double>(*lon);

    const auto altitude = AltitudeTenths(Pick(b, {51, 50, 49, 48, 55, 54}));
    const auto satellites = Digits(Pick(b, {53, 52}));
    if (!altitude || !satellites || *satellites < 0) {
        LogPrintID(kLabelVer0, "Invalid GPS altitude or satellite count\n");
        return BadGPSData;
    }
    g.Altitude = *altitude;
    g.SatelliteNum = *satellites;
    LogPrintID(kLabelVer0, "ParseGPS At, %d, SaNum, %d\n", g.Altitude, g.SatelliteNum);
    // The texts are the caller's: version 0 records carry no text of their own.
    std::memcpy(gps, &g, sizeof g);
    return Success;
}

void CCameraBase::DateTimeAdd(ORQDateTime *d, int64_t us) {
    if (!d) return;
    if (us < 0) {
        LogPrintID(kLabelAdd,
                   "Calculations for negative numbers are not currently supported. This feature will be added in "
                   "the future. \n");
        us = 0;  // not applied; a whole-second fraction is still carried
    }
    // Bounded so the sums below stay far from overflow: an offset of more than a day is no
    // exposure offset.
    us = std::min<int64_t>(us, int64_t{86400} * 1000000);
    int64_t t = kUnitsPerMs * d->MSecond + 10 * us + d->USecond;
    const int64_t carrySeconds = t / kUnitsPerSecond;
    t %= kUnitsPerSecond;
    d->MSecond = static_cast<int32_t>(t / kUnitsPerMs);
    d->USecond = static_cast<int32_t>(t % kUnitsPerMs);
    if (carrySeconds == 0) return;

    // The second after a leap second (60) is second 0 of the next minute.
    int64_t second = std::min(d->Second, 59) + carrySeconds;
    int64_t minute = d->Minute, hour = d->Hour, days = 0;
    if (second >= 60) {
        LogPrintID(kLabelAdd, "Minute Increase\n");
        minute += second / 60;
        second %= 60;
    }
    if (minute >= 60) {
        LogPrintID(kLabelAdd, "Hour Increase\n");
        hour += minute / 60;
        minute %= 60;
    }
    if (hour >= 24) {
        LogPrintID(kLabelAdd, "Day Increase\n");
        days = hour / 24;
        hour %= 24;
    }
    d->Second = static_cast<int32_t>(second);
    d->Minute = static_cast<int32_t>(minute);
    d->Hour = static_cast<int32_t>(hour);
    for (int64_t i = 0; i < days; ++i) {
        ++d->Day;
        const int inMonth = DaysInMonth(d->Year, d->Month);
        if (inMonth == 0 || d->Day <= inMonth) continue;
        if (d->Month == 2)
            LogPrintID(kLabelAdd, IsLeapYear(d->Year) ? "Leap year Fre month Increase\n"
                                                      : "Noleap year Fre month Increase\n");
        else if (inMonth == 30)
            LogPrintID(kLabelAdd, "small month Increase\n");
        else
            LogPrintID(kLabelAdd, "big month Increase\n");
        ++d->Month;
        d->Day = 1;
        if (d->Month == 13) {
            LogPrintID(kLabelAdd, "year Increase\n");
            ++d->Year;
            d->Month = 1;
        }
    }
}
