// Frames of the simulated camera: geometry, markers and counters, the output gates (streaming,
// data stop, long exposure, triggers), the frame memory, frame faults and the pixel sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "SimTestSupport.h"
#include "platform/Platform.h"
#include "sdk/core/ProductIds.h"

namespace orq::sim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The frame the FX3 design sends for a geometry and a counter.
Bytes ExpectedFrame(uint32_t w, uint32_t h, bool sixteen, uint32_t x, uint32_t y, uint32_t counter) {
    const size_t bpp = sixteen ? 2 : 1;
    Bytes f(w * h * bpp);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            const size_t at = (size_t{r} * w + c) * bpp;
            if (sixteen) {
                uint16_t v = PatternValue16(y + r, x + c, counter);
                f[at] = static_cast<uint8_t>(v);
                f[at + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                f[at] = PatternValue8(y + r, x + c, counter);
            }
        }
    const size_t words = f.size() / 2;
    auto put = [&](size_t word, uint16_t v) {
        f[2 * word] = static_cast<uint8_t>(v);
        f[2 * word + 1] = static_cast<uint8_t>(v >> 8);
    };
    put(0, 0x5A7E);
    put(1, static_cast<uint16_t>(counter));
    put(words - 2, static_cast<uint16_t>(counter));
    put(words - 1, 0x3CF0);
    return f;
}

// Reads one whole frame in reads of `chunk` bytes.
Bytes ReadFrame(Rig &rig, size_t bytes, int32_t chunk) {
    Bytes frame(bytes);
    size_t at = 0;
    while (at < bytes) {
        const int32_t len = static_cast<int32_t>(std::min<size_t>(chunk, bytes - at));
        auto r = rig.Read(frame.data() + at, len);
        if (!r.ok || r.bytes == 0) return {};
        at += static_cast<size_t>(r.bytes);
    }
    return frame;
}

TEST(SimFx3Personality, DecodesWhatTheDriverProgrammed) {
    Fx3Personality p;
    RegisterFile regs;
    regs.fpga[4] = 0x80, regs.fpga[5] = 0x07;  // 1920
    regs.fpga[8] = 0x38, regs.fpga[9] = 0x04;  // 1080
    regs.fpga[10] = 0x10;                      // 16-bit
    regs.sensor[0x303C] = 0x10, regs.sensor[0x303D] = 0x01;
    regs.sensor[0x3044] = 0x08;
    const uint64_t words = 1920ull * 1080 * 2 / 4;
    for (int i = 0; i < 4; ++i) regs.fpga[64 + i] = static_cast<uint8_t>(words >> (8 * i));
    FrameFormat f = p.Format(regs);
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.bytesPerPixel, 2u);
    EXPECT_EQ(f.originX, 0x110);
    EXPECT_EQ(f.originY, 8);
    EXPECT_EQ(f.bytes, 1920ull * 1080 * 2);
    EXPECT_EQ(f.declaredBytes, f.bytes);

    // VMAX 1125 lines of pkg 400 periods of the 20 MHz clock: 20 us a line.
    regs.fpga[16] = 0x65, regs.fpga[17] = 0x04;
    regs.fpga[19] = 0x90, regs.fpga[20] = 0x01;
    EXPECT_DOUBLE_EQ(p.FramePeriodUs(regs), 22500.0);
    EXPECT_DOUBLE_EQ(p.ExposureUs(regs), 22500.0) << "no shutter start: the whole frame";
    regs.sensor[0x3050] = 100;
    EXPECT_DOUBLE_EQ(p.ExposureUs(regs), (1125 - 100 - 6) * 20.0);

    std::array<FrameMark, kMaxFrameMarks> marks{};
    ASSERT_EQ(p.Marks(128, 0x12345, marks), 4);
    EXPECT_EQ(marks[1].value, 0x2345) << "the counter word holds the low 16 bits";
    EXPECT_EQ(marks[3].byteOffset, 126u);
    EXPECT_EQ(p.Marks(6, 1, marks), 0) << "no room for the marker words";
}

TEST(SimFx3Personality, ModeFollowsTriggerAndLongExposureBits) {
    Fx3Personality p;
    RegisterFile regs;
    EXPECT_EQ(p.Mode(regs), OutputMode::FreeRun);
    regs.fpga[0] = 0xC0;
    EXPECT_EQ(p.Mode(regs), OutputMode::LongExposure);
    regs.fpga[40] = 0x04;
    EXPECT_EQ(p.Mode(regs), OutputMode::Triggered);
}

struct GeometryCase {
    uint32_t w, h;
    bool sixteen;
    uint32_t x, y;
    int32_t chunk;  // read length; odd lengths split 16-bit samples
};

class SimFrameGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(SimFrameGeometry, FramesCarryPatternMarkersAndCounters) {
    const GeometryCase c = GetParam();
    Rig rig;
    rig.Program(c.w, c.h, c.sixteen, c.x, c.y);
    rig.Stream(true);
    const size_t bytes = size_t{c.w} * c.h * (c.sixteen ? 2 : 1);
    Bytes first = ReadFrame(rig, bytes, c.chunk);
    ASSERT_EQ(first.size(), bytes);
    const uint32_t counter = Word(first, 1);
    EXPECT_EQ(first, ExpectedFrame(c.w, c.h, c.sixteen, c.x, c.y, counter));
    Bytes second = ReadFrame(rig, bytes, c.chunk);
    ASSERT_EQ(second.size(), bytes);
    EXPECT_EQ(Word(second, 1), static_cast<uint16_t>(counter + 1));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SimFrameGeometry,
                         ::testing::Values(GeometryCase{16, 4, false, 0, 0, 64},
                                           GeometryCase{16, 4, true, 100, 20, 33},
                                           GeometryCase{40, 6, false, 7, 3, 100},
                                           GeometryCase{1000, 600, true, 0, 0, 1 << 20}));

TEST(SimFrames, OnlyWhileStreamingWithTheDataGateOpen) {
    Rig rig;
    rig.Program(16, 4, false);
    Bytes buf(64);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "not streaming";
    rig.SetFpgaBit(0, 4, true);  // sensor data stopped
    rig.Stream(true);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "data stopped";
    rig.SetFpgaBit(0, 4, false);
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    rig.Stream(false);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "streaming stopped";
}

TEST(SimFrames, DeclaredFrameLengthIsCrossChecked) {
    Rig rig;
    rig.Program(16, 4, false);
    rig.WriteFpgaValue(64, 16, 4);  // 64 bytes: agrees
    rig.Stream(true);
    Bytes buf(64);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(rig.cam->Stats().frameSizeMismatches, 0u);
    EXPECT_EQ(rig.cam->Stats().disagreements, 0u);
    // A frame that came due before the write waits, unread, for the next read, and while it waits
    // no later frame is made to be checked. A read of a few ms to drain it may miss it on a busy
    // machine, so the write goes in while the stream is stopped: that drops such a frame.
    rig.Stream(false);
    rig.WriteFpgaValue(64, 15, 4);
    rig.Stream(true);
    EXPECT_TRUE(WaitUntil([&] { return rig.cam->Stats().disagreements > 0; }));
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "strict: no frame while they disagree";
    EXPECT_GE(rig.cam->Stats().frameSizeMismatches, 1u);
    EXPECT_EQ(rig.cam->Disagreements().size(), 1u) << "one disagreement, however many frames it held back";
    rig.cam->SetStrict(false);
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64) << "not strict: the frame follows width and height";
}

TEST(SimFrames, FramesThatComeDueWhileOneIsUnreadAreSkipped) {
    Rig rig;
    rig.Program(16, 4, false);
    rig.Stream(true);
    // The frame thread may be held up on a loaded machine: a scaled wait, not a count of sleeps.
    EXPECT_TRUE(WaitUntil([&] { return rig.cam->Stats().framesSkipped >= 2; }));
    Bytes buf(64);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(Word(buf, 1), 1) << "the waiting frame is the first one";
}

// A camera whose frame memory is in use reads the frame that comes due while the host holds back
// its read into the memory, with the window, exposure and counter it has then, and sends it as
// soon as the unread one has left; the frames that come due while the memory is full are skipped.
// Without the memory every one of them is skipped, and the next frame is made only once the unread
// one has left, with the window the camera has then.
struct MemoryCase {
    const char *name;
    bool frameMemory;  // the camera has one
    bool ddrOff;       // the driver leaves it unused
    bool holdsVideo;   // the frame due next waits in it
};
void PrintTo(const MemoryCase &c, std::ostream *os) { *os << c.name; }

class SimFrameMemory : public ::testing::TestWithParam<MemoryCase> {
protected:
    static SimCameraConfig Config() {
        SimCameraConfig config;
        config.frameMemory = GetParam().frameMemory;
        return config;
    }
    // Streams 16 x 4 at (10, 2) with no read queued until the camera has made what it can hold
    // and skipped a frame after that.
    void StreamUnread() {
        rig.Program(16, 4, false, 10, 2);
        if (GetParam().ddrOff) rig.SetFpgaBit(10, 6, true);
        rig.Stream(true);
        ASSERT_TRUE(WaitUntil([&] { return rig.cam->Stats().framesSkipped >= 1; }));
    }
    Rig rig{Config()};
    Bytes buf = Bytes(64);
};

TEST_P(SimFrameMemory, HoldsOneVideoFrameMoreWhileTheHostReadsNothing) {
    const MemoryCase c = GetParam();
    StreamUnread();
    const uint32_t made = c.holdsVideo ? 2 : 1;
    EXPECT_EQ(rig.cam->FrameCounter(), made) << "frames made while the host read nothing";
    EXPECT_EQ(rig.cam->MemoryHoldsFrame(), c.holdsVideo);
    EXPECT_EQ(rig.ReadFpga(35) & 4, 0) << "a video frame is not held for sending again";
    // The start moves after the frames were made: they keep the window they were made with.
    rig.SensorPair(0x303C, 40);
    rig.SensorPair(0x3044, 6);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(buf, ExpectedFrame(16, 4, false, 10, 2, 1));
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    if (c.holdsVideo)
        EXPECT_EQ(buf, ExpectedFrame(16, 4, false, 10, 2, 2)) << "the memory's frame, made before the move";
    else
        EXPECT_EQ(buf, ExpectedFrame(16, 4, false, 40, 6, 2)) << "the next frame, made after the read";
    const std::vector<MadeFrame> record = rig.cam->FramesMade();
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record[1].counter, 2u);
    EXPECT_EQ(record[1].originX, c.holdsVideo ? 10 : 40);
    EXPECT_EQ(record[1].originY, c.holdsVideo ? 2 : 6);
    // Sent one after the other, each with the time it came due.
    const std::vector<FrameTiming> timings = rig.cam->FrameTimings();
    ASSERT_GE(timings.size(), 2u);
    EXPECT_EQ(timings[1].counter, 2u);
    EXPECT_LE(timings[0].sent, timings[1].sent);
    if (c.holdsVideo) {
        EXPECT_LT(timings[1].begun, timings[0].sent) << "made while the first was unread";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimFrameMemory,
                         ::testing::Values(MemoryCase{"InUse", true, false, true},
                                           MemoryCase{"TurnedOff", true, true, false},
                                           MemoryCase{"None", false, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The memory's frame leaves before any frame that comes due after it, also when the next one is
// due by the time the frame before has left: here every frame takes longer to write than a period.
TEST(SimFrameMemoryOrder, FramesLeaveInTheOrderTheyWereMade) {
    Rig rig;
    rig.cam->SetFramePeriodUs(100);
    constexpr uint32_t kW = 4000, kH = 2000;
    rig.Program(kW, kH, true);
    rig.Stream(true);
    ASSERT_TRUE(WaitUntil([&] { return rig.cam->MemoryHoldsFrame(); }));
    Bytes frame(size_t{kW} * kH * 2);
    uint16_t last = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(rig.Read(frame.data(), static_cast<int32_t>(frame.size())).bytes, static_cast<int32_t>(frame.size()));
        const uint16_t counter = Word(frame, 1);
        if (i < 2) {
            EXPECT_EQ(counter, i + 1) << "the unread frame, then the memory's";
        }
        EXPECT_GT(counter, last) << "read " << i;
        last = counter;
    }
}

// What gives up the memory's video frame, unsent and counted as discarded: whatever drops the
// frame on its way too, a change out of free-run video and a restart of the memory.
struct MemoryDropCase {
    const char *name;
    void (*drop)(Rig &);
    bool keepsUnread;  // the unread frame is still sent
};
void PrintTo(const MemoryDropCase &c, std::ostream *os) { *os << c.name; }

class SimFrameMemoryDrop : public ::testing::TestWithParam<MemoryDropCase> {};

TEST_P(SimFrameMemoryDrop, TheMemorysFrameIsDiscarded) {
    const MemoryDropCase c = GetParam();
    Rig rig;
    rig.Program(16, 4, false);
    rig.Stream(true);
    ASSERT_TRUE(WaitUntil([&] { return rig.cam->MemoryHoldsFrame(); }));
    c.drop(rig);
    EXPECT_FALSE(rig.cam->MemoryHoldsFrame());
    EXPECT_EQ(rig.cam->Stats().framesDiscarded, c.keepsUnread ? 1u : 2u);
    Bytes buf(64);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(Word(buf, 1), c.keepsUnread ? 1 : 3) << "the memory's frame is never sent";
    EXPECT_EQ(rig.cam->Stats().framesResent, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimFrameMemoryDrop,
    ::testing::Values(MemoryDropCase{"StreamStop", [](Rig &r) { r.Stream(false), r.Stream(true); }, false},
                      MemoryDropCase{"PipeReset", [](Rig &r) { r.Bulk().Reset(); }, false},
                      MemoryDropCase{"Abort", [](Rig &r) { r.Bulk().Abort(); }, false},
                      MemoryDropCase{"Triggered", [](Rig &r) { r.SetFpgaBit(40, 2, true); }, true},
                      MemoryDropCase{"LongExposure", [](Rig &r) { r.WriteFpga(0, 0xC0); }, true},
                      MemoryDropCase{"MemoryRestart", [](Rig &r) { r.WriteFpga(24, 0x80); }, true},
                      MemoryDropCase{"MemoryTurnedOff", [](Rig &r) { r.SetFpgaBit(10, 6, true); }, true}),
    [](const auto &info) { return std::string(info.param.name); });

class SimLongExposure : public ::testing::Test {
protected:
    void SetUp() override {
        rig.Program(16, 4, false);
        rig.SetFpgaBit(0, 6, true);
        rig.SetFpgaBit(0, 7, true);
        rig.Stream(true);
    }
    void Expose() {
        rig.SetFpgaBit(11, 0, true);
        rig.SetFpgaBit(11, 0, false);
    }
    bool Held() { return rig.ReadFpga(35) & 4; }
    Rig rig;
    Bytes buf = Bytes(64);
};

TEST_F(SimLongExposure, OneFrameWhenTheDriverEndsTheExposure) {
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed);
    rig.SetFpgaBit(11, 0, true);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "still exposing";
    rig.SetFpgaBit(11, 0, false);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(Word(buf, 0), 0x5A7E);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "one frame per exposure";
    uint64_t counter = 0;
    for (int i = 0; i < 5; ++i) counter |= uint64_t{rig.ReadFpga(static_cast<uint8_t>(208 + i))} << (8 * i);
    EXPECT_GE(counter, uint64_t{kNoFrameWait} * 1000) << "the measured exposure covers the time bit 0 of register 11 was set";
}

TEST_F(SimLongExposure, HeldFrameIsSentAgainOnRequest) {
    Expose();
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_TRUE(Held());
    Bytes again(64);
    rig.SetFpgaBit(24, 0, true);
    ASSERT_EQ(rig.Read(again.data(), 64).bytes, 64);
    EXPECT_EQ(again, buf) << "the same frame, counter and all";
    rig.WriteFpga(24, 0x01);  // the bit stays set; each write asks again
    ASSERT_EQ(rig.Read(again.data(), 64).bytes, 64);
    EXPECT_EQ(rig.cam->Stats().framesResent, 2u);

    rig.WriteFpga(24, 0x80);  // restart the DDR memory: the frame is gone
    EXPECT_FALSE(Held());
    rig.WriteFpga(24, 0x01);
    EXPECT_FALSE(rig.Read(again.data(), 64, kNoFrameWait).completed);
}

// Video after a long exposure passes through the frame memory: the long exposure's frame is gone
// from it, and a request to send it again sends nothing.
TEST_F(SimLongExposure, VideoTakesTheMemoryFromTheHeldFrame) {
    Expose();
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    ASSERT_TRUE(Held());
    const uint16_t longCounter = Word(buf, 1);
    rig.WriteFpga(0, 0);  // free-run video
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_FALSE(Held());
    rig.WriteFpga(24, 0x01);
    // Past the frame on its way and the one in the memory, a frame sent again would come.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
        EXPECT_NE(Word(buf, 1), longCounter) << "read " << i;
    }
    EXPECT_EQ(rig.cam->Stats().framesResent, 0u);
}

TEST_F(SimLongExposure, ShortFrameCanBeRecoveredFromTheFrameMemory) {
    rig.cam->InjectFrameFault(FrameFault::Short, 1, 20);
    Expose();
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 20);
    EXPECT_TRUE(Held());
    rig.SetFpgaBit(24, 0, true);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(Word(buf, 63 / 2), 0x3CF0);
}

TEST_F(SimLongExposure, NoFrameMemoryWhenTheDdrIsOffOrNeverReady) {
    rig.SetFpgaBit(10, 6, true);  // DDR off
    Expose();
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_FALSE(Held());
    EXPECT_EQ(rig.ReadFpga(35) & 1, 1);
    rig.cam->SetDdrNeverReady(true);
    EXPECT_EQ(rig.ReadFpga(35) & 1, 0);
    rig.WriteFpga(24, 0x80);
    EXPECT_EQ(rig.ReadFpga(35) & 1, 0) << "a restart does not help";
    EXPECT_EQ(rig.cam->Stats().ddrRestarts, 1u);
}

// The first free-run frame after long-exposure mode. A sensor that leaves the mode begins that
// frame at once, on the frame registers the mode held (its short frames'); an exposure written
// right after reaches the frames after it. A stream that starts in free-run instead gives its
// first frame the exposure written while it starts up. The camera's record says which.
struct FirstFrameCase {
    const char *name;
    uint16_t productId;            // 0: the plain FX3 design
    void (*program)(Rig &);        // frame, timing, the first exposure; streaming in the mode, or not
    void (*begin)(Rig &);          // leaves long-exposure mode, or starts the stream
    void (*writeExposure)(Rig &);  // the exposure written at once after
    double firstUs, laterUs;       // what the first frame and the one after it were exposed
};
void PrintTo(const FirstFrameCase &c, std::ostream *os) { *os << c.name; }

// FX3: a line of 200 periods of 20 MHz (10 us) and VMAX 4000 (a 40-ms frame, long beside the
// writes that follow); the shutter start SSH1 leaves VMAX - SSH1 - 6 lines.
void Fx3Shutter(Rig &rig, uint32_t lines) {
    const uint32_t ssh1 = 4000 - 6 - lines;
    for (int i = 0; i < 3; ++i) rig.Out(0xB6, static_cast<uint16_t>(0x3050 + i), (ssh1 >> (8 * i)) & 0xFF);
}
void Fx3Program(Rig &rig, bool longMode) {
    rig.Program(16, 4, false);
    rig.WriteFpgaValue(16, 4000, 3);
    rig.WriteFpgaValue(19, 200, 2);
    Fx3Shutter(rig, 100);  // the mode's short frames: 1 ms
    if (!longMode) return;
    rig.SetFpgaBit(0, 7, true);
    rig.Stream(true);
}
// ORQK09: a 16 x 4 window at the array's start, a line of 16 + 244 clocks at 48 MHz; the long read
// mode 0x8100 in 0x1E with the exposure rows in 9 (parked at 0x3000 in the mode, as the driver
// leaves them), the normal read mode 0x8000.
constexpr double kK09LineUs = (16 + 244) / 48.0;
void K09Program(Rig &rig) {
    for (const auto &[reg, value] : {std::pair<uint16_t, uint16_t>{1, 12}, {2, 20}, {3, 3}, {4, 15}, {9, 0x3000}})
        rig.Out(0xA6, reg, value);
    rig.Out(0xA6, 0x1E, 0x8100);
    rig.Stream(true);
}

class SimFirstFreeRunFrame : public ::testing::TestWithParam<FirstFrameCase> {};

TEST_P(SimFirstFreeRunFrame, HasTheExposureOfTheRegistersItBeganOn) {
    const FirstFrameCase &c = GetParam();
    SimCameraConfig config = c.productId ? ConfigFor(c.productId) : SimCameraConfig{};
    Rig rig(config);
    rig.cam->SetFramePeriodUs(0);  // the frame the registers make
    c.program(rig);
    Bytes buf(64);
    const uint32_t before = rig.cam->FrameCounter();
    c.begin(rig);
    c.writeExposure(rig);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64) << "frame " << i;
    std::vector<MadeFrame> made = rig.cam->FramesMade();
    std::erase_if(made, [&](const MadeFrame &f) { return f.counter <= before; });
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[0].counter, before + 1);
    EXPECT_NEAR(made[0].exposureUs, c.firstUs, 0.01) << "the first free-run frame";
    EXPECT_NEAR(made[1].exposureUs, c.laterUs, 0.01) << "the frame after it";
    EXPECT_EQ(rig.cam->Stats().disagreements, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimFirstFreeRunFrame,
    ::testing::Values(
        FirstFrameCase{"Fx3LeavesTheMode", 0, [](Rig &r) { Fx3Program(r, true); },
                       [](Rig &r) { r.SetFpgaBit(0, 7, false); }, [](Rig &r) { Fx3Shutter(r, 2000); }, 1000.0,
                       20000.0},
        FirstFrameCase{"Fx3StartsStreaming", 0, [](Rig &r) { Fx3Program(r, false); }, [](Rig &r) { r.Stream(true); },
                       [](Rig &r) { Fx3Shutter(r, 2000); }, 20000.0, 20000.0},
        FirstFrameCase{"K09LeavesTheLongReadMode", ProductIdOfClass("CCameraK09MM"), &K09Program,
                       [](Rig &r) { r.Out(0xA6, 0x1E, 0x8000); }, [](Rig &r) { r.Out(0xA6, 9, 1000); },
                       0x3000 * kK09LineUs, 1000 * kK09LineUs}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SimTriggers, OneFramePerSoftOrExternalTrigger) {
    Rig rig;
    rig.Program(16, 4, false);
    rig.SetFpgaBit(40, 2, true);
    rig.Stream(true);
    Bytes buf(64);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed);
    rig.cam->FireTrigger();
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed);
    rig.SetFpgaBit(11, 0, true);  // soft trigger
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    rig.SetFpgaBit(11, 0, false);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed) << "the falling edge triggers nothing";
}

TEST(SimTriggers, FrameMemoryHoldsTheTriggeredFrameForAReload) {
    Rig rig;
    rig.Program(16, 4, false);
    rig.SetFpgaBit(40, 2, true);
    rig.Stream(true);
    Bytes first(64), again(64);
    rig.cam->FireTrigger();
    ASSERT_EQ(rig.Read(first.data(), 64).bytes, 64);
    EXPECT_TRUE(rig.ReadFpga(35) & 4) << "the triggered frame is held";
    rig.WriteFpga(24, 0x01);
    ASSERT_EQ(rig.Read(again.data(), 64).bytes, 64);
    EXPECT_EQ(again, first) << "the reload is the same frame";
    rig.cam->FireTrigger();
    ASSERT_EQ(rig.Read(again.data(), 64).bytes, 64);
    EXPECT_NE(Word(again, 1), Word(first, 1)) << "the next trigger replaces it";
    EXPECT_EQ(rig.cam->Stats().framesResent, 1u);
}

struct FaultCase {
    FrameFault fault;
    uint64_t shortBytes;
    int32_t bytes;
    bool headOk, tailOk, countersEqual;
};

class SimFrameFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFrameFaults, NextFrameIsDamagedThenFramesAreWholeAgain) {
    const FaultCase c = GetParam();
    Rig rig;
    rig.Program(16, 4, false);
    rig.cam->InjectFrameFault(c.fault, 1, c.shortBytes);
    Bytes buf(64, 0);
    usb::BulkRead *read = rig.Bulk().BeginRead(buf.data(), 64);
    rig.Stream(true);
    ASSERT_TRUE(rig.Bulk().WaitRead(read, kTimeout));
    int32_t bytes = -1;
    EXPECT_TRUE(rig.Bulk().FinishRead(read, bytes));
    ASSERT_EQ(bytes, c.bytes);
    if (bytes == 64) {
        EXPECT_EQ(Word(buf, 0) == 0x5A7E, c.headOk);
        EXPECT_EQ(Word(buf, 31) == 0x3CF0, c.tailOk);
        EXPECT_EQ(Word(buf, 1) == Word(buf, 30), c.countersEqual);
    }
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(Word(buf, 0), 0x5A7E);
    EXPECT_EQ(Word(buf, 31), 0x3CF0);
    EXPECT_EQ(Word(buf, 1), Word(buf, 30));
}

INSTANTIATE_TEST_SUITE_P(Faults, SimFrameFaults,
                         ::testing::Values(FaultCase{FrameFault::WrongHead, 0, 64, false, true, true},
                                           FaultCase{FrameFault::WrongTail, 0, 64, true, false, true},
                                           FaultCase{FrameFault::WrongCounter, 0, 64, true, true, false},
                                           FaultCase{FrameFault::Short, 0, 32, true, true, true},
                                           FaultCase{FrameFault::Short, 10, 10, true, true, true},
                                           FaultCase{FrameFault::Empty, 0, 0, true, true, true}));

// An empty frame that comes due while the host has no read queued (a busy host between two
// reads) is still seen by the host: the next read completes with no bytes, the one after it
// brings a whole frame. Each injected empty frame is one empty read, whatever the timing.
TEST(SimFrameFaults, EmptyFrameWithNoReadQueuedEmptiesTheNextRead) {
    Rig rig;
    rig.Program(16, 4, false);
    rig.cam->InjectFrameFault(FrameFault::Empty, 1);
    rig.Stream(true);
    ASSERT_TRUE(WaitUntil([&] { return rig.cam->FrameCounter() >= 1; }));
    platform::SleepMs(kNoFrameWait);  // more frames come due meanwhile: skipped, the empty one waits
    Bytes buf(64, 0);
    auto r = rig.Read(buf.data(), 64);
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 0);
    r = rig.Read(buf.data(), 64);
    ASSERT_EQ(r.bytes, 64);
    EXPECT_EQ(Word(buf, 0), 0x5A7E);
    EXPECT_EQ(Word(buf, 31), 0x3CF0);
    EXPECT_EQ(rig.cam->Stats().emptyReads, 1u);
}

TEST(SimFrameFaults, StalledCameraSendsNothing) {
    Rig rig;
    rig.Program(16, 4, false);
    rig.cam->SetStalled(true);
    rig.Stream(true);
    Bytes buf(64);
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait).completed);
    rig.cam->SetStalled(false);
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    rig.cam->StallFor(10 * kNoFrameWait);  // long enough that a loaded machine still sees the stall
    EXPECT_FALSE(rig.Read(buf.data(), 64, kNoFrameWait / 3).completed);
    EXPECT_EQ(rig.Read(buf.data(), 64).bytes, 64) << "a timed stall ends by itself";
}

// Records what the camera asks a generator for.
class RecordingGenerator : public PixelGenerator {
public:
    void FillRow(const FrameInfo &f, uint32_t, uint32_t, uint32_t count, uint8_t *dst) const override {
        std::memset(dst, 0x42, size_t{count} * f.bytesPerPixel);
        std::lock_guard<std::mutex> lk(m_);
        last_ = f;
    }
    FrameInfo Last() const {
        std::lock_guard<std::mutex> lk(m_);
        return last_;
    }

private:
    mutable std::mutex m_;
    mutable FrameInfo last_;
};

TEST(SimPixels, SwappedGeneratorSeesTheProgrammedExposure) {
    Rig rig;
    auto gen = std::make_shared<RecordingGenerator>();
    rig.cam->SetPixelGenerator(gen);
    rig.Program(16, 4, false);
    rig.WriteFpgaValue(16, 1125, 3);  // VMAX
    rig.WriteFpgaValue(19, 400, 2);   // 20 us a line
    rig.SensorPair(0x3050, 100);      // SSH1
    rig.Stream(true);
    Bytes buf(64);
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_EQ(buf[10], 0x42);
    EXPECT_EQ(Word(buf, 0), 0x5A7E) << "markers go over the generator's pixels";
    EXPECT_DOUBLE_EQ(gen->Last().exposureUs, (1125 - 100 - 6) * 20.0);
    EXPECT_DOUBLE_EQ(gen->Last().gainDb, 0.0);

    rig.cam->SetExposureOverrideUs(5000.0);
    rig.cam->SetGainOverrideDb(12.0);
    rig.Bulk().Abort();  // drop a frame made before the overrides
    ASSERT_EQ(rig.Read(buf.data(), 64).bytes, 64);
    EXPECT_DOUBLE_EQ(gen->Last().exposureUs, 5000.0);
    EXPECT_DOUBLE_EQ(gen->Last().gainDb, 12.0);
}

// Rows as the camera sends them: the pattern, computed or copied from its first 256 samples, in
// rows wider than that, from any column, at every bin step; the stamp's bands when stamped.
TEST(SimPixels, RowsAreThePatternOrTheStamp) {
    struct Case {
        uint32_t width, height, bytesPerPixel, binStep, col;
        bool stamped;
    };
    const auto pattern = MakePatternGenerator();
    for (const Case &c : {Case{1000, 70, 1, 1, 0, false}, Case{1000, 70, 2, 1, 3, false}, Case{700, 64, 2, 2, 300, true},
                          Case{999, 80, 1, 3, 1, true}, Case{64, 64, 2, 1, 0, true}, Case{48, 64, 2, 1, 0, true}}) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " bpp " << c.bytesPerPixel << " step " << c.binStep
                                          << " from " << c.col << (c.stamped ? " stamped" : ""));
        FrameInfo f;
        f.width = c.width, f.height = c.height, f.bytesPerPixel = c.bytesPerPixel, f.binStep = c.binStep;
        f.originX = 5, f.originY = 9, f.counter = 0xA5C3, f.stamped = c.stamped;
        const bool stampFits = c.stamped && FrameStamp::Fits(c.width, c.height);
        Bytes row(c.width * c.bytesPerPixel);
        for (uint32_t r : {0u, FrameStamp::kRows - 1, FrameStamp::kRows, c.height - FrameStamp::kRows - 1,
                           c.height - FrameStamp::kRows, c.height - 1}) {
            const uint32_t count = c.width - c.col;
            FillFrameRow(*pattern, f, r, c.col, count, row.data());
            const bool inBand = stampFits && FrameStamp::InBand(c.height, r);
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t col = c.col + i;
                const uint16_t want = inBand ? FrameStamp::Value16(c.width, col, f.counter)
                                             : PatternValue16(9 + r * c.binStep, 5 + col * c.binStep, f.counter);
                const uint16_t got = c.bytesPerPixel == 2 ? static_cast<uint16_t>(row[2 * i] | row[2 * i + 1] << 8)
                                                          : static_cast<uint16_t>(row[i] << 8);
                ASSERT_EQ(got, c.bytesPerPixel == 2 ? want : (want & 0xFF00)) << "row " << r << " column " << col;
            }
        }
    }
    // Bit k of the counter is block k, from the left; the last block takes the columns left over.
    EXPECT_EQ(FrameStamp::Value16(1000, 0, 1), 0xFFFF);
    EXPECT_EQ(FrameStamp::Value16(1000, 61, 1), 0xFFFF);
    EXPECT_EQ(FrameStamp::Value16(1000, 62, 1), 0);
    EXPECT_EQ(FrameStamp::Value16(1000, 999, 0x8000), 0xFFFF);
    EXPECT_EQ(FrameStamp::Value16(1000, 944, 0x7FFF), 0);
}

double MeanOf(const PixelGenerator &g, FrameInfo f) {
    std::vector<uint8_t> row(f.width * f.bytesPerPixel);
    double sum = 0;
    for (uint32_t r = 0; r < f.height; ++r) {
        g.FillRow(f, r, 0, f.width, row.data());
        for (uint32_t c = 0; c < f.width; ++c) sum += row[2 * c] | row[2 * c + 1] << 8;
    }
    return sum / (f.width * f.height);
}

TEST(SimPixels, SceneBrightnessFollowsExposureAndGain) {
    SceneParams params;
    params.skyPerSecond = 40000;  // well above the read noise at 10 ms
    auto scene = MakeSceneGenerator(params);
    FrameInfo f;
    f.width = 192, f.height = 192, f.bytesPerPixel = 2;
    f.exposureUs = 10000;
    const double shortExp = MeanOf(*scene, f) - params.bias;
    f.exposureUs = 100000;
    const double longExp = MeanOf(*scene, f) - params.bias;
    EXPECT_NEAR(longExp / shortExp, 10.0, 1.0);
    f.gainDb = 20.0;
    EXPECT_NEAR((MeanOf(*scene, f) - params.bias) / longExp, 10.0, 1.0);
    EXPECT_DOUBLE_EQ(MeanOf(*scene, f), MeanOf(*scene, f)) << "the scene is deterministic";
}

TEST(SimPixels, ColourSceneShowsItsBayerMosaic) {
    SceneParams params;
    params.starFraction = 0, params.hotPixelFraction = 0, params.noise = 0;
    auto scene = MakeSceneGenerator(params);
    FrameInfo f;
    f.width = 4, f.height = 2, f.bytesPerPixel = 2, f.exposureUs = 100000;
    f.sensor.colour = true, f.sensor.bayer = 0;  // RGGB
    uint8_t row0[8], row1[8];
    scene->FillRow(f, 0, 0, 4, row0);
    scene->FillRow(f, 1, 0, 4, row1);
    auto v = [](const uint8_t *r, int c) { return r[2 * c] | r[2 * c + 1] << 8; };
    EXPECT_LT(v(row0, 0), v(row0, 1)) << "red below green";
    EXPECT_LT(v(row1, 1), v(row0, 0)) << "blue below red";
}

// A frame the sensor bins (origin in sensor pixels, a bin step) shows the scene where the sensor
// reads it: a region's binned pixel is the full frame's at the same binned place, as a region of
// ORQK37 at bin 2 asked at (396,300) reads from sensor (792,600), and each is the unbinned frame's
// pixel there, through the colour filter of its sensor column.
TEST(SimPixels, SceneOfASensorBinnedRegionIsTheFullFramesAtItsPlace) {
    auto scene = MakeSceneGenerator();
    for (const bool colour : {false, true})
        for (const uint32_t step : {2u, 3u, 4u}) {
            SCOPED_TRACE(::testing::Message() << "bin step " << step << (colour ? ", colour" : ""));
            FrameInfo full;
            full.width = 600, full.height = 1, full.bytesPerPixel = 2, full.exposureUs = 100000;
            full.sensor.colour = colour;
            FrameInfo unbinned = full;
            unbinned.width = 600 * step;
            full.binStep = step;
            FrameInfo region = full;
            region.width = 64;
            region.originX = int32_t(396 * step), region.originY = int32_t(300 * step);
            std::vector<uint8_t> fullRow(2 * full.width), regionRow(2 * region.width), unbinnedRow(2 * unbinned.width);
            scene->FillRow(full, 300, 0, full.width, fullRow.data());
            scene->FillRow(region, 0, 0, region.width, regionRow.data());
            scene->FillRow(unbinned, 300 * step, 0, unbinned.width, unbinnedRow.data());
            EXPECT_TRUE(std::equal(regionRow.begin(), regionRow.end(), fullRow.begin() + 2 * 396))
                << "the region is not the full frame's crop at its binned start";
            for (uint32_t c = 0; c < full.width; ++c)
                ASSERT_EQ(Word(fullRow, c), Word(unbinnedRow, c * step)) << "binned pixel " << c;
        }
}

}  // namespace
}  // namespace orq::sim::test
