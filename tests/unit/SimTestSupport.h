// A simulated camera on a private bus, reached through a connection as the library reaches it,
// with the few protocol steps the simulator tests repeat.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "sim/SimFamilies.h"
#include "support/TestTime.h"

namespace orq::sim::test {

inline constexpr uint32_t kTimeout = 2000;    // ms: for anything that must happen
inline constexpr uint32_t kNoFrameWait = 30;  // ms: to see that nothing happens
inline constexpr uint32_t kPeriodUs = 2000;   // frame period of the tests

struct Rig {
    SimBus bus{false};  // not registered: these tests talk to the device directly
    std::shared_ptr<SimCamera> cam;
    std::unique_ptr<usb::DeviceConnection> conn;

    // Unless told otherwise, the plain FX3 design: these tests program its registers themselves.
    explicit Rig(SimCameraConfig config = {}) {
        if (config.productId == 0) config.productId = 0xF2B3;
        if (!config.personality) config.personality = DefaultPersonality();
        cam = bus.Attach(std::move(config));
        cam->SetFramePeriodUs(kPeriodUs);
        conn = cam->Connect();
    }

    usb::BulkInEndpoint &Bulk() { return conn->BulkIn(); }

    bool Out(uint8_t request, uint16_t value = 0, uint16_t index = 0, std::vector<uint8_t> data = {}) {
        int32_t len = static_cast<int32_t>(data.size());
        return conn->Control().VendorRequest(usb::Direction::Out, request, value, index, data.data(), len, kTimeout);
    }
    std::optional<std::vector<uint8_t>> In(uint8_t request, uint16_t value, uint16_t index, int32_t length) {
        std::vector<uint8_t> data(static_cast<size_t>(length));
        int32_t len = length;
        if (!conn->Control().VendorRequest(usb::Direction::In, request, value, index, data.data(), len, kTimeout))
            return std::nullopt;
        data.resize(static_cast<size_t>(len));
        return data;
    }

    bool WriteFpga(uint8_t reg, uint8_t value) { return Out(0xBD, reg, value); }
    uint8_t ReadFpga(uint8_t reg) {
        auto v = In(0xBC, reg, 0, 1);
        return v ? (*v)[0] : 0xEE;
    }
    void SetFpgaBit(uint8_t reg, int bit, bool on) {
        uint8_t v = ReadFpga(reg);
        WriteFpga(reg, static_cast<uint8_t>(on ? v | (1u << bit) : v & ~(1u << bit)));
    }
    // A multi-byte value, little-endian, inside the register-1 bracket.
    void WriteFpgaValue(uint8_t first, uint64_t value, int bytes) {
        WriteFpga(1, 1);
        for (int i = 0; i < bytes; ++i) WriteFpga(static_cast<uint8_t>(first + i), static_cast<uint8_t>(value >> (8 * i)));
        WriteFpga(1, 0);
    }
    void SensorPair(uint16_t low, uint32_t value) {
        Out(0xB6, low, value & 0xFF);
        Out(0xB6, static_cast<uint16_t>(low + 1), (value >> 8) & 0xFF);
    }
    // Programs the frame and opens the output gate, as a driver does before streaming.
    void Program(uint32_t width, uint32_t height, bool sixteenBit, uint32_t x = 0, uint32_t y = 0) {
        WriteFpgaValue(4, width, 2);
        WriteFpgaValue(8, height, 2);
        SetFpgaBit(10, 4, sixteenBit);
        SensorPair(0x303C, x);
        SensorPair(0x3044, y);
        SetFpgaBit(0, 4, false);
    }
    void Stream(bool on) { ASSERT_TRUE(Out(on ? 0xA9 : 0xAA)); }

    struct Result {
        bool completed = false;
        bool ok = false;
        int32_t bytes = 0;
        uint32_t error = 0;
    };
    // One read, waited for and collected (cancelled first when it did not complete).
    Result Read(uint8_t *buffer, int32_t length, uint32_t waitMs = kTimeout) {
        Result r;
        usb::BulkRead *read = Bulk().BeginRead(buffer, length);
        if (!read) return r;
        r.completed = Bulk().WaitRead(read, waitMs);
        if (!r.completed) Bulk().CancelRead(read);
        r.ok = Bulk().FinishRead(read, r.bytes);
        r.error = Bulk().LastError();
        return r;
    }
};

// Polls until pred holds, at most timeoutMs.
template <class Pred>
bool WaitUntil(Pred pred, uint32_t timeoutMs = kTimeout) {
    return orq::test::WaitUntil(pred, timeoutMs);
}

inline uint16_t Word(const std::vector<uint8_t> &frame, size_t word) {
    return static_cast<uint16_t>(frame[2 * word] | frame[2 * word + 1] << 8);
}

// The n-th product ID (from 0) of the product list that no family tells the simulator about,
// for tests that register a family of their own; 0 when there are not that many.
inline uint16_t UnclaimedProductId(int n = 0) {
    for (const ProductEntry &e : ProductTable())
        if (SimFamiliesOf(e.pid).empty() && n-- == 0) return e.pid;
    return 0;
}

}  // namespace orq::sim::test
