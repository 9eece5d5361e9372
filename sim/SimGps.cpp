/*
 * Turns the configured GPS fix into the bytes a driver reads, in two layouts: a record served
 * through FPGA registers and a header laid over the first pixels of a frame. Register reads encode
 * the record afresh for the line the driver chose, while the frame path goes from the stamping
 * generator to a header cached by frame counter. SetGps stores the configuration first and then
 * wraps or unwraps the camera's pixel generator to match. It takes the camera's mutex before the
 * receiver's, and the receiver's methods take no other lock.
 */
#include "sim/SimGps.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "sim/SimCameraState.h"

namespace orq::sim {

namespace {

constexpr uint8_t kPresenceReg = 70;
constexpr uint8_t kStartLineReg = 71, kEndLineReg = 73;
constexpr uint8_t kStartRecordReg = 80, kEndRecordReg = 144;

using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 0.1 us

struct CivilTime {
    int year, month, day, hour, minute, second;
    int64_t subSecond;  // 0.1 us units
};

// The fix time moved on by `offset`, with the calendar's carries.
CivilTime AddToFix(const GpsFix &fix, Units offset) {
    using namespace std::chrono;
    // A day past the end of its month rolls over, so 30 February 2024 becomes 1 March; the month
    // must be 1..12 for the date to be defined.
    const sys_days date{year{fix.year} / month{static_cast<unsigned>(fix.month)} / day{static_cast<unsigned>(fix.day)}};
    const auto t = date + hours{fix.hour} + minutes{fix.minute} + seconds{fix.second} + Units{fix.subSecond} + offset;
    // Flooring to whole days keeps the time of day non-negative even before 1970. A fix at
    // 23:59:59.9999999 moved on by one unit becomes 00:00:00 of the next day.
    const sys_days newDate = floor<days>(t);
    const year_month_day ymd{newDate};
    const hh_mm_ss<Units> tod{duration_cast<Units>(t - newDate)};
    return {int(ymd.year()), static_cast<int>(unsigned(ymd.month())), static_cast<int>(unsigned(ymd.day())),
            static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
            static_cast<int>(tod.seconds().count()), tod.subseconds().count()};
}

// Writes the characters of text at the given record positions, in order.
template <size_t N>
void PutText(uint8_t *record, const std::string &text, const int (&at)[N]) {
    for (size_t i = 0; i < N; ++i) record[at[i]] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

// value in exactly `width` decimal digits (clamped to what fits).
std::string Digits(int value, int width) {
    // Ten to the power of width, so the clamp turns 120 at width 2 into 99 and a negative value
    // into 00.
    int max = 1;
    for (int i = 0; i < width; ++i) max *= 10;
    char b[16];
    std::snprintf(b, sizeof b, "%0*d", width, std::clamp(value, 0, max - 1));
    return b;
}

// Altitude in metres with one decimal in `width` characters; whole metres when the decimal does
// not fit.
std::string AltitudeText(int tenths, int width) {
    // The sign is kept apart because whole metres can lose it: -5 tenths at width 5 gives -00.5.
    // At width 6, -1234 tenths gives -123.4; at width 5 the tenth is cut off and -0123 results.
    // Metres that still do not fit become all nines.
    const bool negative = tenths < 0;
    const int whole = std::abs(tenths) / 10, tenth = std::abs(tenths) % 10;
    const std::string sign = negative ? "-" : "";
    std::string digits = std::to_string(whole);
    const int room = width - static_cast<int>(sign.size());
    std::string body;
    if (static_cast<int>(digits.size()) + 2 <= room)
        body = std::string(static_cast<size_t>(room - 2) - digits.size(), '0') + digits + "." + std::to_string(tenth);
    else if (static_cast<int>(digits.size()) <= room)
        body = std::string(static_cast<size_t>(room) - digits.size(), '0') + digits;
    else
        body = std::string(static_cast<size_t>(room), '9');
    return sign + body;
}

void PutLe(uint8_t *p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

GpsCoordinate FromDegrees(double degrees, char positive, char negative) {
    GpsCoordinate c;
    c.hemisphere = degrees < 0 ? negative : positive;
    const double a = std::fabs(degrees);
    // Rounding the total before splitting it lets carries run through: 12.9999999 degrees gives
    // 7800000 units, hence 13 degrees 0 minutes instead of 60 minutes.
    int64_t units = std::llround(a * 600000.0);  // 1/10000 minute
    c.degrees = static_cast<int>(units / 600000);
    units %= 600000;
    c.minutes = static_cast<int>(units / 10000);
    c.fraction = static_cast<int>(units % 10000);
    return c;
}

}  // namespace

GpsCoordinate GpsCoordinate::Latitude(double degrees) { return FromDegrees(degrees, 'N', 'S'); }
GpsCoordinate GpsCoordinate::Longitude(double degrees) { return FromDegrees(degrees, 'E', 'W'); }

std::array<uint8_t, kGpsRecordBytesV1> EncodeGpsRecordV1(const GpsConfig &config, int line) {
    std::array<uint8_t, kGpsRecordBytesV1> r{};
    const GpsFix &fix = config.fix;
    const CivilTime t = AddToFix(fix, Units{std::llround(line * config.lineTimeUs * 10.0)});
    r[0] = fix.valid ? 'A' : 'V';
    r[1] = static_cast<uint8_t>(t.day);
    r[2] = static_cast<uint8_t>(t.month);
    r[3] = static_cast<uint8_t>(t.year - 2000);
    r[7] = static_cast<uint8_t>(t.second);
    r[8] = static_cast<uint8_t>(t.minute);
    r[9] = static_cast<uint8_t>(t.hour);
    const uint64_t den = config.fractionDenominator;
    // Scales the fraction to the chosen denominator, rounding down, so the numerator stays below a
    // non-zero denominator: 1234567 units over 1000 gives 123. The product needs 64 bits.
    PutLe(&r[16], static_cast<uint64_t>(t.subSecond) * den / 10000000u, 4);
    PutLe(&r[20], den, 4);

    const GpsCoordinate &lat = fix.latitude, &lon = fix.longitude;
    r[24] = static_cast<uint8_t>(lat.hemisphere);
    // Texts lie backwards in the record: the first degree digit goes to byte 34 and the closing
    // comma to byte 25.
    PutText(r.data(), Digits(lat.degrees, 2) + Digits(lat.minutes, 2) + "." + Digits(lat.fraction, 4) + ",",
            {34, 33, 32, 31, 30, 29, 28, 27, 26, 25});
    r[35] = static_cast<uint8_t>(lon.hemisphere);
    PutText(r.data(), Digits(lon.degrees, 3) + Digits(lon.minutes, 2) + "." + Digits(lon.fraction, 4) + ",",
            {46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36});
    r[47] = ',';
    PutText(r.data(), AltitudeText(fix.altitudeTenths, 5), {52, 51, 50, 49, 48});
    PutText(r.data(), Digits(fix.satellites, 2), {54, 53});

    // Patches come last so that they overwrite encoded bytes; an index outside the record is
    // ignored.
    for (const auto &[at, value] : config.patches)
        if (at >= 0 && at < kGpsRecordBytesV1) r[static_cast<size_t>(at)] = value;
    return r;
}

std::array<uint8_t, kGpsFrameHeaderBytes> EncodeGpsHeaderV0(const GpsConfig &config) {
    std::array<uint8_t, kGpsFrameHeaderBytes> h{};
    const GpsFix &fix = config.fix;
    h[7] = fix.valid ? 'A' : 'V';
    // Text runs downwards inside each group of four bytes while the groups run upwards, so the
    // minute's tens sit in byte 4 and its units in byte 11. The fix time is written as set,
    // without calendar carries.
    PutText(h.data(), Digits(fix.hour, 2), {6, 5});
    PutText(h.data(), Digits(fix.minute, 2), {4, 11});
    PutText(h.data(), Digits(fix.second, 2), {10, 9});
    // Splits the fraction into whole milliseconds and the 0.1 us units left over: 1234567 gives
    // 123 here and 4567 at byte 44.
    PutLe(&h[14], fix.subSecond / 10000, 2);
    PutLe(&h[44], fix.subSecond % 10000, 2);
    PutText(h.data(), Digits(fix.day, 2), {13, 12});
    PutText(h.data(), Digits(fix.month, 2), {19, 18});
    PutText(h.data(), Digits(fix.year - 2000, 2), {17, 16});

    const GpsCoordinate &lat = fix.latitude, &lon = fix.longitude;
    h[23] = static_cast<uint8_t>(lat.hemisphere);
    PutText(h.data(), Digits(lat.degrees, 2) + Digits(lat.minutes, 2) + "." + Digits(lat.fraction, 4) + ",",
            {22, 21, 20, 27, 26, 25, 24, 31, 30, 29});
    h[28] = ',';
    h[35] = static_cast<uint8_t>(lon.hemisphere);
    PutText(h.data(), Digits(lon.degrees, 3) + Digits(lon.minutes, 2) + "." + Digits(lon.fraction, 4) + ",",
            {34, 33, 32, 39, 38, 37, 36, 43, 42, 41, 40});
    PutText(h.data(), AltitudeText(fix.altitudeTenths, 6), {51, 50, 49, 48, 55, 54});
    PutText(h.data(), Digits(fix.satellites, 2), {53, 52});

    for (const auto &[at, value] : config.patches)
        if (at >= 4 && at < kGpsFrameHeaderBytes) h[static_cast<size_t>(at)] = value;
    return h;
}

// ---- Receiver -------------------------------------------------------------------------------------

void GpsReceiver::Configure(GpsConfig config) {
    std::lock_guard<std::mutex> lk(m_);
    config_ = std::move(config);
    // Without this, a header asked for under an unchanged counter would still carry the old fix.
    cached_ = false;
}

GpsConfig GpsReceiver::Config() const {
    std::lock_guard<std::mutex> lk(m_);
    return config_;
}

bool GpsReceiver::StampsFrames() const {
    std::lock_guard<std::mutex> lk(m_);
    return config_.fitted && config_.version == 0;
}

std::optional<uint8_t> GpsReceiver::ReadRegister(uint8_t reg, const RegisterFile &regs) const {
    std::lock_guard<std::mutex> lk(m_);
    if (!config_.fitted) return std::nullopt;
    if (reg == kPresenceReg) return static_cast<uint8_t>((static_cast<unsigned>(config_.version) << 1) | 1u);
    if (config_.version != 1) return std::nullopt;
    for (const auto &[first, lineReg] :
         {std::pair{kStartRecordReg, kStartLineReg}, std::pair{kEndRecordReg, kEndLineReg}}) {
        if (reg < first || reg >= first + kGpsRecordBytesV1) continue;
        const int line = static_cast<int>(regs.FpgaValue(lineReg, 2));
        // The whole record is encoded for each byte read, so its bytes belong together only while
        // the configuration and line registers stay unchanged. Register 96 is byte 16 of the start
        // record, 160 the same byte of the end record.
        return EncodeGpsRecordV1(config_, line)[static_cast<size_t>(reg - first)];
    }
    return std::nullopt;
}

std::array<uint8_t, kGpsFrameHeaderBytes> GpsReceiver::FrameHeader(uint32_t frameCounter) const {
    std::lock_guard<std::mutex> lk(m_);
    // Zero is a valid counter, so a separate flag tells an empty cache from a header made for
    // frame 0.
    if (!cached_ || cachedCounter_ != frameCounter) {
        cachedHeader_ = EncodeGpsHeaderV0(config_);
        cachedCounter_ = frameCounter;
        cached_ = true;
    }
    return cachedHeader_;
}

namespace {

class GpsStampedGenerator final : public PixelGenerator {
public:
    GpsStampedGenerator(std::shared_ptr<const PixelGenerator> base, std::shared_ptr<const GpsReceiver> receiver)
        : base_(std::move(base)), receiver_(std::move(receiver)) {}

    const std::shared_ptr<const PixelGenerator> &Base() const { return base_; }

    void FillRow(const FrameInfo &frame, uint32_t row, uint32_t col, uint32_t count, uint8_t *dst) const override {
        base_->FillRow(frame, row, col, count, dst);
        const uint64_t bpp = frame.bytesPerPixel;
        const uint64_t first = (uint64_t{row} * frame.width + col) * bpp;
        const uint64_t end = first + uint64_t{count} * bpp;
        // The byte range is tested first, so runs beyond the header return without taking the
        // receiver's lock.
        if (first >= kGpsFrameHeaderBytes || end <= 4 || !receiver_->StampsFrames()) return;
        const auto header = receiver_->FrameHeader(frame.counter);
        // Taking off first turns frame offsets into run offsets. With rows of 10 two-byte pixels,
        // row 0 gets header bytes 4..19 and row 1 gets bytes 20..39 from its start.
        for (uint64_t b = std::max<uint64_t>(first, 4); b < std::min<uint64_t>(end, kGpsFrameHeaderBytes); ++b)
            dst[b - first] = header[b];
    }

private:
    std::shared_ptr<const PixelGenerator> base_;
    std::shared_ptr<const GpsReceiver> receiver_;
};

}  // namespace

std::shared_ptr<const PixelGenerator> MakeGpsStampedGenerator(std::shared_ptr<const PixelGenerator> base,
                                                              std::shared_ptr<const GpsReceiver> receiver) {
    return std::make_shared<const GpsStampedGenerator>(std::move(base), std::move(receiver));
}

// ---- Test interface of the camera ------------------------------------------------------------------

void SimCamera::SetGps(GpsConfig config) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->gps->Configure(std::move(config));
    // Version 0 records travel in the pixels: wrap the camera's generator once.
    std::shared_ptr<const PixelGenerator> base = s_->pixels;
    // Takes off an earlier wrapper so that repeated calls do not nest; s_->pixels still holds that
    // wrapper while its base is copied out.
    if (auto *stamped = dynamic_cast<const GpsStampedGenerator *>(base.get())) base = stamped->Base();
    s_->pixels = s_->gps->StampsFrames() ? MakeGpsStampedGenerator(base, s_->gps) : base;
}

GpsConfig SimCamera::Gps() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->gps->Config();
}

}  // namespace orq::sim
