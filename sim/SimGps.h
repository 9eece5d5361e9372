// The GPS receiver of the simulated camera: a fix (UTC time, position, altitude, satellites) that a
// test sets, and the FPGA's view of it.
//
// Register 70 tells presence (bit 0) and record version (bits 7..1). Version 1 cameras latch one
// 55-byte record per frame line the driver chose (start line in registers 71-72, end line in
// 73-74) into registers 80-134 and 144-198; a line's record is the fix time plus the line number
// times the line time. Version 0 cameras write a record over bytes 4..55 of every frame, after the
// head marker and frame counter. Texts are ASCII, numbers as the receiver gives them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sim/SimPersonality.h"
#include "sim/SimPixels.h"

namespace orq::sim {

// A latitude or longitude as the receiver reports it: whole degrees, whole minutes, the fraction
// of the minute in 1/10000 and the hemisphere letter.
struct GpsCoordinate {
    int degrees = 0;
    int minutes = 0;
    int fraction = 0;
    char hemisphere = 'N';

    // From signed decimal degrees (south and west negative), rounded to the nearest 1/10000 minute.
    static GpsCoordinate Latitude(double degrees);
    static GpsCoordinate Longitude(double degrees);
};

struct GpsFix {
    bool valid = true;  // 'A'; false reports no fix
    int year = 2024, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    uint32_t subSecond = 0;  // 0.1 us units, 0..9999999
    GpsCoordinate latitude;
    GpsCoordinate longitude{0, 0, 0, 'E'};
    int altitudeTenths = 0;  // tenths of a metre
    int satellites = 0;
};

struct GpsConfig {
    bool fitted = false;
    int version = 1;  // 0: record in the frame; 1: records in FPGA registers
    GpsFix fix;
    double lineTimeUs = 10.0;  // version 1: how much later each further line is latched
    // Version 1: the fraction of the second goes out as subSecond-derived numerator over this.
    uint32_t fractionDenominator = 10000000;
    // Bytes of every record overwritten after encoding (record-relative index, value): a damaged
    // record. Version 1 indexes 0..54, version 0 the frame bytes 4..55.
    std::vector<std::pair<int, uint8_t>> patches;
};

inline constexpr int kGpsRecordBytesV1 = 55;
inline constexpr int kGpsFrameHeaderBytes = 56;  // version 0: bytes 0..55 of a frame, 4..55 used

// The records as the FPGA presents them.
std::array<uint8_t, kGpsRecordBytesV1> EncodeGpsRecordV1(const GpsConfig &config, int line);
std::array<uint8_t, kGpsFrameHeaderBytes> EncodeGpsHeaderV0(const GpsConfig &config);

// The receiver inside a camera. Thread-safe: the frame thread stamps frames with it while tests
// change the fix.
class GpsReceiver {
public:
    void Configure(GpsConfig config);
    GpsConfig Config() const;
    // Register 70 and the version 1 record registers while fitted; nothing for other registers.
    std::optional<uint8_t> ReadRegister(uint8_t reg, const RegisterFile &regs) const;
    // The version 0 header for a frame: the same bytes for every piece of one frame.
    std::array<uint8_t, kGpsFrameHeaderBytes> FrameHeader(uint32_t frameCounter) const;
    bool StampsFrames() const;

private:
    mutable std::mutex m_;
    GpsConfig config_;
    mutable bool cached_ = false;
    mutable uint32_t cachedCounter_ = 0;
    mutable std::array<uint8_t, kGpsFrameHeaderBytes> cachedHeader_{};
};

// A pixel generator that writes the receiver's version 0 record over bytes 4..55 of each frame
// and leaves every other byte to `base`.
std::shared_ptr<const PixelGenerator> MakeGpsStampedGenerator(std::shared_ptr<const PixelGenerator> base,
                                                              std::shared_ptr<const GpsReceiver> receiver);

}  // namespace orq::sim
