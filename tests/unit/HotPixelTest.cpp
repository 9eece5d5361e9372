// Hot pixels: the flash record and its decoder, mapping to region and binning, whole bad lines,
// the repair rules in 8- and 16-bit frames, and the user page with the user ID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ORQCamera.h"
#include "platform/usb/UsbDevice.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/HotPixelRecord.h"
#include "sim/SimBus.h"
#include "support/LogCapture.h"
#include "unit/ReadoutRig.h"

namespace {

using orq::test::BoundCamera;
using orq::test::Bytes16;
using orq::test::LogCapture;
using orq::test::ReadoutRig;
using orq::test::Samples16;
using orq::test::TestCamera;

// BoundCamera ties this ID to the rig's camera in the user page tests, and the public calls there
// must pass the same ID to reach it.
constexpr int32_t kId = 203;

// ---- The record decoder ---------------------------------------------------------------------

std::vector<uint8_t> RecordOf(const std::vector<uint8_t> &pairs, int64_t length = -1) {
    // A record is the four magic bytes, a four-byte length with the high byte first, then the
    // pairs. The length counts the eight header bytes, so three pairs give 14, stored as 00 00 00
    // 0E. A caller can pass another length to make the header disagree with the data that follows.
    std::vector<uint8_t> r(8 + pairs.size());
    std::memcpy(r.data(), "ORQD", 4);
    std::copy(pairs.begin(), pairs.end(), r.begin() + 8);
    const uint32_t l = length < 0 ? static_cast<uint32_t>(r.size()) : static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(l >> (24 - 8 * i));
    return r;
}

struct DecodeCase {
    const char *name;
    std::vector<uint8_t> record;
    size_t bitmapBytes;
    bool ok;
    std::map<size_t, uint8_t> bytes;  // non-zero bitmap bytes expected
    // Compared only when ok is false; the bytes map is then not looked at.
    orq::hpc::Overflow overflow;
};

class RecordDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RecordDecoding, StoresEachPairInItsBlock) {
    const DecodeCase &c = GetParam();
    uint32_t length = 0;
    ASSERT_EQ(orq::hpc::ParseHeader(c.record.data(), c.record.size(), length), orq::hpc::HeaderResult::Ok);
    // The fill of 0xAA shows that the decoder clears the bitmap itself. If it only stored the
    // listed bytes, the rest would keep 0xAA and turn up in the set as unexpected non-zero bytes.
    std::vector<uint8_t> bitmap(c.bitmapBytes, 0xAA);
    orq::hpc::Overflow where;
    ASSERT_EQ(orq::hpc::DecodePairs(c.record.data(), length, bitmap.data(), bitmap.size(), &where), c.ok);
    if (!c.ok) {
        EXPECT_EQ(where.block, c.overflow.block);
        EXPECT_EQ(where.x, c.overflow.x);
        EXPECT_EQ(where.y, c.overflow.y);
        return;
    }
    // Collecting the non-zero bytes by position checks both that the listed ones arrived and that
    // nothing else was written.
    std::map<size_t, uint8_t> set;
    for (size_t n = 0; n < bitmap.size(); ++n)
        if (bitmap[n]) set[n] = bitmap[n];
    EXPECT_EQ(set, c.bytes);
}

// A pair is a position and a value. 0x21 means row 1, byte 2, so 0x80 lands at 16 + 2 = 18; after
// a (0, 0) pair, 0x10 means row 0, byte 1 of the next block, 256 + 1 = 257. Length 10 covers the
// header and one pair, so the second pair is left out. In the last case 0x32 in block 256 is byte
// 256 + 2 x 16 + 3 = 291, past a bitmap of 256 bytes, and the overflow reports the block, the byte
// and the row.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordDecoding,
    ::testing::Values(
        // Low nibble: the row of 16 bytes; high nibble: the byte in it; (0, 0): the next block.
        DecodeCase{"NibblesAndBlocks", RecordOf({0x21, 0x80, 0x00, 0x00, 0x10, 0x01}), 512, true,
                   {{18, 0x80}, {257, 0x01}}, {}},
        DecodeCase{"HeaderOnly", RecordOf({}), 512, true, {}, {}},
        DecodeCase{"LastByteOfTheBitmap", RecordOf({0xFF, 0x07}), 256, true, {{255, 0x07}}, {}},
        DecodeCase{"HalfPairIgnored", RecordOf({0x21, 0x80, 0x33}), 512, true, {{18, 0x80}}, {}},
        DecodeCase{"PairsBeyondTheLengthIgnored", RecordOf({0x21, 0x80, 0x10, 0x01}, 10), 512, true, {{18, 0x80}}, {}},
        DecodeCase{"PairPastTheBitmap", RecordOf({0x00, 0x00, 0x32, 0x01}), 256, false, {}, {256, 3, 2}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RecordHeader, MagicAndLengthLimit) {
    uint32_t length = 0;
    std::vector<uint8_t> r = RecordOf({});
    r[3] = 'X';
    EXPECT_EQ(orq::hpc::ParseHeader(r.data(), r.size(), length), orq::hpc::HeaderResult::BadMagic);
    EXPECT_EQ(orq::hpc::ParseHeader(r.data(), 7, length), orq::hpc::HeaderResult::BadMagic);
    r = RecordOf({}, 0x30001);
    EXPECT_EQ(orq::hpc::ParseHeader(r.data(), r.size(), length), orq::hpc::HeaderResult::TooLong);
    // 0x30000 is the largest length accepted, one more is TooLong. The buffer here holds only
    // eight bytes, so the header check does not compare the length with the data at hand: a caller
    // must have read that many bytes before it hands the length to DecodePairs.
    r = RecordOf({}, 0x30000);
    EXPECT_EQ(orq::hpc::ParseHeader(r.data(), r.size(), length), orq::hpc::HeaderResult::Ok);
    EXPECT_EQ(length, 0x30000u);
}

TEST(RecordHeader, ExpansionGivesOneFlagPerPixel) {
    // A byte with no flag clears its eight pixels too.
    const uint8_t bitmap[3] = {0x81, 0x00, 0x02};
    // The map starts at 9 so that a pixel left unwritten shows. Bits count from the lowest: 0x81
    // flags pixels 0 and 7, and 0x02 in byte 2 flags pixel 2 x 8 + 1 = 17.
    std::vector<uint8_t> map(24, 9);
    orq::hpc::ExpandBitmap(bitmap, 3, map.data(), map.size());
    EXPECT_EQ(map, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

// ---- A camera on a bus whose requests can be made to fail ---------------------------------------

// The simulated bus behind a provider that can fail chosen requests, so a test can make exactly
// one flash page or one program request fail.
class FlakyBus : public orq::usb::Provider {
public:
    // The object registers itself as the USB provider for its whole lifetime, so it has to exist
    // before a camera is opened and outlive that camera.
    FlakyBus() { orq::usb::RegisterProvider(this); }
    ~FlakyBus() override { orq::usb::UnregisterProvider(this); }

    // The next `count` requests with this code (and wIndex, unless -1) fail without reaching the
    // device.
    void Fail(uint8_t request, int index, int count) {
        // Rules add up and stay until their count is used. A test that asks for more failures than
        // the camera makes requests would carry the rest over into its next step.
        std::lock_guard<std::mutex> lk(m_);
        failing_.push_back({request, index, count});
    }

    int DeviceCount(const orq::usb::InterfaceClass &cls) override { return bus.DeviceCount(cls); }
    // The wrapper takes ownership of the simulated connection. A device that the inner bus cannot
    // open gives null here as well, so there is no wrapper around nothing.
    std::unique_ptr<orq::usb::DeviceConnection> OpenDevice(const orq::usb::InterfaceClass &cls, int n) override {
        auto inner = bus.OpenDevice(cls, n);
        return inner ? std::make_unique<Connection>(std::move(inner), *this) : nullptr;
    }

    orq::sim::SimBus bus{false};

private:
    struct Rule {
        uint8_t request;
        int index;
        int count;
    };
    // The first rule that matches and still has a count is charged, one per request. A used-up
    // rule stays in the list with count 0 and is passed over, so later rules for the same request
    // get their turn.
    bool ShouldFail(uint8_t request, uint16_t index) {
        std::lock_guard<std::mutex> lk(m_);
        for (Rule &r : failing_)
            if (r.count > 0 && r.request == request && (r.index < 0 || r.index == index)) {
                --r.count;
                return true;
            }
        return false;
    }

    class Control : public orq::usb::ControlEndpoint {
    public:
        Control(orq::usb::ControlEndpoint &inner, FlakyBus &bus) : inner_(inner), bus_(bus) {}
        bool VendorRequest(orq::usb::Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                           int32_t &length, uint32_t timeoutMs) override {
            // A failed request returns before the inner endpoint sees it. It changes no flash and
            // does not appear in the simulated camera's request log, so a count of 0 in that log
            // means no such request got through.
            if (bus_.ShouldFail(request, index)) return false;
            return inner_.VendorRequest(dir, request, value, index, data, length, timeoutMs);
        }

    private:
        orq::usb::ControlEndpoint &inner_;
        FlakyBus &bus_;
    };

    // Only the control endpoint is replaced; identity, bulk transfers, reset and re-enumeration go
    // straight to the wrapped connection.
    class Connection : public orq::usb::DeviceConnection {
    public:
        Connection(std::unique_ptr<orq::usb::DeviceConnection> inner, FlakyBus &bus)
            : inner_(std::move(inner)), control_(inner_->Control(), bus) {}
        const orq::usb::DeviceIdentity &Identity() const override { return inner_->Identity(); }
        orq::usb::ControlEndpoint &Control() override { return control_; }
        orq::usb::BulkInEndpoint &BulkIn() override { return inner_->BulkIn(); }
        bool Reset() override { return inner_->Reset(); }
        bool ReEnumerate() override { return inner_->ReEnumerate(); }

    private:
        // Must stay declared before control_: members are initialised in this order, and control_
        // takes its reference from inner_->Control(). The reverse order on destruction also keeps
        // that reference valid as long as control_ lives.
        std::unique_ptr<orq::usb::DeviceConnection> inner_;
        FlakyBus::Control control_;
    };

    std::mutex m_;
    std::vector<Rule> failing_;
};

// A hot-pixel bitmap of a sensor with these hot pixels, and the record that holds it.
std::vector<uint8_t> Bitmap(int width, const std::vector<std::pair<int, int>> &hot, size_t bytes) {
    std::vector<uint8_t> bitmap(bytes);
    for (auto [x, y] : hot) {
        // Pixels are numbered row by row, one bit each, lowest bit first. Pixel (5, 7) of a
        // 64-wide sensor is number 453, which is bit 5 of byte 56. A pixel listed twice just sets
        // the same bit again.
        const size_t p = size_t(y) * width + x;
        bitmap[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
    }
    return bitmap;
}

// The reverse of the decoder. Zero bytes are skipped because the decoder clears what is not
// listed, and this also keeps a data pair from looking like the (0, 0) that moves on a block: its
// value is not zero.
std::vector<uint8_t> Encode(const std::vector<uint8_t> &bitmap) {
    std::vector<uint8_t> pairs;
    size_t block = 0;
    for (size_t n = 0; n < bitmap.size(); ++n) {
        if (!bitmap[n]) continue;
        // Adds one (0, 0) pair for each block boundary up to this byte, so blocks without a flag
        // are stepped over too. Byte 291 gives one such pair, then w = 35 and the position 3 x 16
        // + 2 = 0x32.
        for (; n >= block + 256; block += 256) pairs.insert(pairs.end(), {0, 0});
        const size_t w = n - block;
        pairs.push_back(static_cast<uint8_t>((w % 16) * 16 + w / 16));
        pairs.push_back(bitmap[n]);
    }
    return RecordOf(pairs);
}

std::vector<int32_t> ListOf(const ReadoutRig &rig) {
    return {rig.cam.pHPCList.get(), rig.cam.pHPCList.get() + rig.cam.iHPCCount};
}

// A test camera opened on a simulated camera whose flash the test fills.
class FlashTest : public ::testing::Test {
protected:
    explicit FlashTest(TestCamera::Options opt = {.width = 64, .height = 48, .color = true}) : rig(opt), opt_(opt) {
        orq::sim::SimCameraConfig config;
        config.productId = orq::test::kTestCameraPid;
        config.sensor = {opt.width, opt.height, opt.color, 0};
        // The simulated camera has to be on the bus, with the product ID that the rig's camera
        // looks for, before OpenInstance searches for it.
        sim = flaky.bus.Attach(std::move(config));
        const uint16_t pids[] = {orq::test::kTestCameraPid};
        opened = rig.cam.OpenInstance(orq::kVendorID, pids, 1);
    }
    // The constructor only keeps the result, since a fatal gtest assertion cannot be used there.
    // Checking it here stops the test body from running on a camera that did not open.
    void SetUp() override { ASSERT_TRUE(opened); }

    void PutRecord(const std::vector<uint8_t> &record) {
        ASSERT_TRUE(sim->SetFlash(orq::hpc::kRecordAddress, record));
    }
    void PutHotPixels(const std::vector<std::pair<int, int>> &hot) {
        // One bit per pixel: 64 x 48 gives a bitmap of 384 bytes, 640 x 480 one of 38400.
        PutRecord(Encode(Bitmap(opt_.width, hot, size_t(opt_.width) * opt_.height / 8)));
    }
    std::vector<uint8_t> HotMap() const {
        return {rig.cam.pHPCMap.get(), rig.cam.pHPCMap.get() + size_t(opt_.width) * opt_.height};
    }
    std::vector<int32_t> List() const { return ListOf(rig); }

    // Every flash request of the camera came between flash access 0 and 1, and access ended at 1.
    void ExpectFlashBracketClosed() {
        EXPECT_EQ(sim->Stats().flashAccessOutsideBracket, 0u);
        // The start value is neither 0 nor 1, so a camera that made no flash access request at all
        // fails the check as well. Only the last request counts, so a test may load or write
        // several times before it calls this.
        uint16_t last = 0xFFFF;
        for (const auto &r : sim->RequestLog())
            if (r.request == 0xBE) last = r.value;
        EXPECT_EQ(last, 1);
    }

    // Declared before rig so that it is destroyed after it: the connection of the opened camera
    // refers to this bus and must not outlive it.
    FlakyBus flaky;
    std::shared_ptr<orq::sim::SimCamera> sim;
    ReadoutRig rig;
    bool opened = false;

private:
    TestCamera::Options opt_;
};

// ---- Loading from flash ---------------------------------------------------------------------------

class LargeFlashTest : public FlashTest {
protected:
    // The small default sensor cannot fill a page: 384 bitmap bytes make at most 384 pairs and one
    // block step, 8 + 768 + 2 = 778 bytes of record. This size allows records of several 2048-byte
    // pages.
    LargeFlashTest() : FlashTest({.width = 640, .height = 480, .color = true}) {}
};

// A record of several 2048-byte pages: whole pages first, then the rest in 256-byte pages.
TEST_F(LargeFlashTest, LoadsARecordOfSeveralPages) {
    std::vector<std::pair<int, int>> hot;
    // A fixed seed gives the same scattered pixels on each run. Repeated positions are harmless,
    // since the bitmap and the expected map both just set them again.
    uint32_t seed = 12345;
    for (int i = 0; i < 3500; ++i) {
        seed = seed * 1103515245u + 12345u;
        hot.emplace_back((seed >> 8) % 640, (seed >> 20) % 480);
    }
    const std::vector<uint8_t> record = Encode(Bitmap(640, hot, 640 * 480 / 8));
    // The list of reads below is written for three whole pages and a rest that is not empty, so
    // the record length has to lie strictly between three and four pages.
    ASSERT_GT(record.size(), 3 * 2048u);
    ASSERT_LT(record.size(), 4 * 2048u);
    PutRecord(record);
    // Leaves only the requests of the load itself in the log.
    sim->ClearRequestLog();
    LogCapture log;

    ASSERT_TRUE(rig.cam.LoadHPCTable());
    std::vector<uint8_t> expect(640 * 480);
    for (auto [x, y] : hot) expect[size_t(y) * 640 + x] = 1;
    EXPECT_EQ(HotMap(), expect);
    EXPECT_EQ(log.Count("[CCameraBase::ReadFromFLAHAndUnCompress]: LoadHPC: Compressed length: " +
                        std::to_string(record.size()) + " :\n"),
              1u);

    std::vector<std::pair<uint16_t, size_t>> reads;  // page index, bytes
    for (const auto &r : sim->RequestLog())
        if (r.request == 0xC3) reads.emplace_back(r.index, r.data.size());
    // The index of a read counts in units of 256 bytes, so a page of 2048 moves it by 8. The rest
    // is rounded up to whole units: 700 bytes would be read as (700 + 255) / 256 = 3 units, 768
    // bytes.
    const size_t rest = (record.size() % 2048 + 255) / 256 * 256;
    EXPECT_EQ(reads, (std::vector<std::pair<uint16_t, size_t>>{{0x400, 2048}, {0x408, 2048}, {0x410, 2048}, {0x418, rest}}));
    ExpectFlashBracketClosed();
}

TEST_F(LargeFlashTest, APageIsTriedThreeTimes) {
    std::vector<std::pair<int, int>> hot;
    for (int i = 0; i < 2500; ++i) hot.emplace_back((i * 37) % 640, (i * 11) % 480);
    const std::vector<uint8_t> record = Encode(Bitmap(640, hot, 640 * 480 / 8));
    ASSERT_GE(record.size(), 2 * 2048u);  // page 1 is read whole
    PutRecord(record);
    // With two failures the third try delivers the page and the table loads; with three the load
    // gives up. Each round uses up its own rule, so the second starts clean. Flash access has to
    // be closed after the failed load too.
    for (int failures : {2, 3}) {
        SCOPED_TRACE(failures);
        // 0x408 is 0x400 + 8, the second 2048-byte page of the record, which the log line counts
        // as 1.
        flaky.Fail(0xC3, 0x408, failures);
        LogCapture log;
        EXPECT_EQ(rig.cam.LoadHPCTable(), failures < 3);
        EXPECT_EQ(log.Count("[CCameraBase::ReadFromFLAHAndUnCompress]: fail 1\n"), size_t(failures));
        ExpectFlashBracketClosed();
    }
}

struct RefusedCase {
    const char *name;
    std::vector<uint8_t> record;  // empty: blank flash
    const char *logLine;
};

class RefusedRecord : public FlashTest, public ::testing::WithParamInterface<RefusedCase> {};

// A record that does not fit the sensor leaves the camera without correction.
TEST_P(RefusedRecord, LeavesCorrectionOff) {
    const RefusedCase &c = GetParam();
    // Without a record the flash keeps what the simulated camera starts with, which the header
    // check has to refuse.
    if (!c.record.empty()) PutRecord(c.record);
    LogCapture log;
    rig.cam.SetHPCStates();
    EXPECT_FALSE(rig.cam.bHPC);
    EXPECT_EQ(log.Count(c.logLine), 1u) << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("[CCameraBase::SetHPCStates]: Load HPC table error\n"), 1u);
    // The map must be all zero after a refusal, so no part of a bad record is left behind as hot
    // pixels.
    EXPECT_EQ(HotMap(), std::vector<uint8_t>(64 * 48, 0));
    ExpectFlashBracketClosed();
}

INSTANTIATE_TEST_SUITE_P(
    Records, RefusedRecord,
    ::testing::Values(
        RefusedCase{"BlankFlash", {}, "[CCameraBase::ReadFromFLAHAndUnCompress]: Read SPI Flash get a HPC fail \n"},
        RefusedCase{"TooLong", RecordOf({}, 0x30001),
                    "[CCameraBase::ReadFromFLAHAndUnCompress]: LoadHPCTable: HPC data length too big\n"},
        // 64 x 48 pixels have a bitmap of 384 bytes: block 256, row 8, byte 0 is byte 384.
        RefusedCase{"PixelOutsideTheSensor", RecordOf({0x00, 0x00, 0x08, 0x01}),
                    "[CCameraBase::Uncompress]: Uncompress over flow,block256,x0,y8\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashTest, GoodOrEmptyRecordSwitchesCorrectionOn) {
    // The second record is a header without pairs. It counts as a good table with nothing to
    // repair, unlike a blank flash, and loading it must also drop the pixel listed from the first
    // record. The pixel (5, 7) is listed as frame index 7 x 64 + 5 = 453.
    for (const auto &hot : {std::vector<std::pair<int, int>>{{5, 7}}, std::vector<std::pair<int, int>>{}}) {
        PutHotPixels(hot);
        LogCapture log;
        rig.cam.SetHPCStates();
        EXPECT_TRUE(rig.cam.bHPC);
        EXPECT_EQ(log.Count("[CCameraBase::SetHPCStates]: Load HPC table success\n"), 1u);
        EXPECT_EQ(List(), hot.empty() ? std::vector<int32_t>{} : std::vector<int32_t>{7 * 64 + 5});
    }
}

// ---- Repair through the frame read-out at each bin ----------------------------------------------------

struct BinCase {
    int bin;
    bool hardwareBin;
    bool is16;
};

class RepairAtBin : public FlashTest, public ::testing::WithParamInterface<BinCase> {};

// One hot pixel in flash; a flat frame with that pixel bright comes out flat.
TEST_P(RepairAtBin, FlatFrameComesOutFlat) {
    const BinCase &c = GetParam();
    const int hx = 21, hy = 17;
    PutHotPixels({{hx, hy}});
    const int n = c.bin, w = 64 / n, h = 48 / n;
    rig.Region(w, h, n, c.is16 ? kImg16Bit : kImg8Bit);
    // Set before SetHPCStates, because that call also builds the list, and the listed positions
    // depend on who does the binning.
    rig.cam.bHardwareBin = c.hardwareBin;
    rig.cam.binRule = CCameraBase::CameraBinRule::Bin24;  // the rule of the read-out below
    rig.cam.SetHPCStates();
    ASSERT_TRUE(rig.cam.bHPC);

    // Where the camera delivers the pixel: in place, or folded by the camera's 2 x 2 bin. Bin 3
    // is never binned by this camera.
    const bool folded = c.hardwareBin && n != 3;
    // At bin 4 the camera bins by 2 and the rest is done after the read-out, so the delivered
    // frame is twice the output size. The fold keeps the place of the pixel in its 2 x 2 colour
    // cell: x = 21 gives 21 % 2 + 2 x (21 / 4) = 11 and y = 17 gives 1 + 2 x 4 = 9. Both hardware
    // bins deliver a 32-wide frame, so the index is 9 x 32 + 11 = 299. Bin 3 stays unfolded: 63
    // wide, 17 x 63 + 21 = 1092.
    const int b = n == 4 ? 2 : n;
    const int dw = folded ? (n == 4 ? 2 * w : w) : n * w, dh = folded ? (n == 4 ? 2 * h : h) : n * h;
    const int fx = folded ? hx % 2 + 2 * (hx / (2 * b)) : hx, fy = folded ? hy % 2 + 2 * (hy / (2 * b)) : hy;
    ASSERT_EQ(List(), std::vector<int32_t>{fy * dw + fx});

    // The factor left for the software. An 8-bit output is the sum of the block, so 10 becomes 10
    // x 16 = 160 at bin 4 and still fits a byte; a 16-bit output keeps the level of its samples.
    // 1600 is a multiple of 16, so a repair that clears up to four low bits returns it unchanged.
    const int softBin = folded ? (n == 4 ? 2 : 1) : n;
    const uint16_t flat = c.is16 ? 1600 : 10;
    // The second pass has to come out uneven. It proves that the bright pixel lies inside the
    // output and that the flat result of the first pass is due to the repair.
    for (bool correct : {true, false}) {
        rig.cam.bHPC = correct;
        std::vector<uint16_t> samples(size_t(dw) * dh, flat);
        samples[size_t(fy) * dw + fx] = c.is16 ? 4000 : 250;
        std::vector<uint8_t> frame;
        if (c.is16)
            frame = Bytes16(samples);
        else
            frame.assign(samples.begin(), samples.end());
        rig.Feed(frame);
        std::vector<uint8_t> out(size_t(w) * h * (c.is16 ? 2 : 1));
        ASSERT_TRUE(rig.cam.GetImageColorHwBin24(out.data(), static_cast<int>(out.size()), 1000));
        const bool isFlat =
            c.is16 ? Samples16(out.data(), size_t(w) * h) == std::vector<uint16_t>(size_t(w) * h, flat)
                   : out == std::vector<uint8_t>(out.size(), static_cast<uint8_t>(flat * softBin * softBin));
        EXPECT_EQ(isFlat, correct) << (correct ? "corrected" : "not corrected");
    }
}

INSTANTIATE_TEST_SUITE_P(Bins, RepairAtBin,
                         ::testing::Values(BinCase{1, false, false}, BinCase{2, false, false}, BinCase{3, false, false},
                                           BinCase{4, false, false}, BinCase{2, true, false}, BinCase{3, true, false},
                                           BinCase{4, true, false}, BinCase{1, false, true}, BinCase{2, false, true},
                                           BinCase{3, false, true}, BinCase{4, false, true}, BinCase{2, true, true},
                                           BinCase{3, true, true}, BinCase{4, true, true}),
                         [](const auto &info) {
                             const BinCase &c = info.param;
                             return "bin" + std::to_string(c.bin) + (c.hardwareBin ? "hw" : "sw") +
                                    (c.is16 ? "_16bit" : "_8bit");
                         });

// ---- Repair rules on a frame ----------------------------------------------------------------------------

struct RuleCase {
    const char *name;
    // Selects the distance to the neighbours: two pixels on a colour sensor, to stay on the same
    // filter colour, and one on a mono sensor.
    bool colour;
    bool is16;
    // Matters for means in 16-bit frames, where the bits below the converter's depth are cleared.
    // The 8-bit cases carry it without that effect.
    int adcBits;
    std::vector<std::pair<int, int>> hot;
    std::vector<std::tuple<int, int, int>> set;     // samples before the repair
    std::vector<std::tuple<int, int, int>> expect;  // samples after it
};

class RepairRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RepairRules, GiveTheListedValue) {
    const RuleCase &c = GetParam();
    const int W = 32, H = 32;
    ReadoutRig rig({.width = W, .height = H, .color = c.colour});
    rig.Region(W, H, 1, c.is16 ? kImg16Bit : kImg8Bit);
    rig.cam.iADCBits = c.adcBits;
    // The map is filled by hand in place of a flash record. AdjustHPCTable turns it into the list,
    // and the switch is then set directly because SetHPCStates, which would load from flash, is
    // not used here.
    for (auto [x, y] : c.hot) rig.cam.pHPCMap[size_t(y) * W + x] = 1;
    rig.cam.AdjustHPCTable();
    rig.cam.bHPC = true;

    auto at = [&](int x, int y) -> int {
        return c.is16 ? reinterpret_cast<uint16_t *>(rig.cam.pImgBuf.get())[y * W + x] : rig.cam.pImgBuf[y * W + x];
    };
    auto put = [&](int x, int y, int v) {
        if (c.is16)
            reinterpret_cast<uint16_t *>(rig.cam.pImgBuf.get())[y * W + x] = static_cast<uint16_t>(v);
        else
            rig.cam.pImgBuf[y * W + x] = static_cast<uint8_t>(v);
    };
    // The ramp tells neighbours apart: two to the right adds 2, two down adds 6. So an expected
    // value such as 100 + 10 + 6 names the pixel it was copied from, (10, 2). The highest value is
    // 100 + 31 + 93 = 224, which fits a byte.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) put(x, y, 100 + x + 3 * y);
    for (auto [x, y, v] : c.set) put(x, y, v);
    rig.cam.CorrectHPCPixels(c.is16);
    for (auto [x, y, v] : c.expect) EXPECT_EQ(at(x, y), v) << "(" << x << ", " << y << ")";
}

// Interior pixels take a mean: 221 / 4 is 55. At 12 bits 4016 / 4 = 1004 becomes 992, at 14 bits
// 4011 / 4 = 1002 becomes 1000. With two hot neighbours the first leaves out the second, (30 + 30
// + 60) / 3 = 40, and the second then uses that 40: (40 + 90 + 90 + 90) / 4 = 77. Border pixels
// are plain copies and keep their low bits: 116 in the top row is not cut to a multiple of 16 at
// 12 bits.
INSTANTIATE_TEST_SUITE_P(
    Frames, RepairRules,
    ::testing::Values(
        // Same-colour neighbours two away on a mosaic: their integer mean.
        RuleCase{"ColourInterior", true, false, 12, {{10, 10}},
                 {{10, 8, 40}, {8, 10, 50}, {12, 10, 61}, {10, 12, 70}}, {{10, 10, 55}}},
        // Below the converter's depth the low bits stay clear: four at 12 bits, two at 14, none at 16.
        RuleCase{"Mono16At12Bits", false, true, 12, {{10, 10}},
                 {{10, 9, 1001}, {9, 10, 1002}, {11, 10, 1003}, {10, 11, 1010}}, {{10, 10, 992}}},
        RuleCase{"Mono16At14Bits", false, true, 14, {{10, 10}},
                 {{10, 9, 1001}, {9, 10, 1002}, {11, 10, 1003}, {10, 11, 1005}}, {{10, 10, 1000}}},
        RuleCase{"Mono16At16Bits", false, true, 16, {{10, 10}},
                 {{10, 9, 1001}, {9, 10, 1002}, {11, 10, 1003}, {10, 11, 1005}}, {{10, 10, 1002}}},
        // A later hot neighbour does not count; an earlier one counts with its repaired value.
        RuleCase{"HotNeighbours", true, false, 12, {{10, 10}, {12, 10}},
                 {{10, 8, 30}, {8, 10, 30}, {10, 12, 60}, {12, 10, 250}, {14, 10, 90}, {12, 8, 90}, {12, 12, 90}},
                 {{10, 10, 40}, {12, 10, 77}}},
        // Borders of an 8-bit frame: the same colour to the right, or to the left on the right border.
        RuleCase{"LeftColumn8", true, false, 12, {{0, 10}}, {}, {{0, 10, 100 + 2 + 30}}},
        RuleCase{"RightColumn8", true, false, 12, {{31, 10}}, {}, {{31, 10, 100 + 29 + 30}}},
        // Top row of a 16-bit frame: the right neighbour unless it is the next listed pixel; then
        // the pixel below.
        RuleCase{"TopRow16", true, true, 12, {{10, 0}}, {}, {{10, 0, 100 + 12}}},
        RuleCase{"TopRow16NextListed", true, true, 12, {{10, 0}, {12, 0}}, {},
                 {{10, 0, 100 + 10 + 6}, {12, 0, 100 + 14}}},
        // ... unless that one is listed too: then the diagonal one.
        RuleCase{"TopRow16RightAndBelowListed", true, true, 12, {{10, 0}, {12, 0}, {10, 2}}, {},
                 {{10, 0, 100 + 12 + 6}}},
        // Left column below the top rows: the pixel above when the right one is listed next.
        RuleCase{"LeftColumn16RightListed", true, true, 12, {{0, 10}, {2, 10}}, {}, {{0, 10, 100 + 0 + 24}}},
        // Right and bottom borders of a 16-bit frame: the same colour before it in the row.
        RuleCase{"RightColumn16", true, true, 12, {{31, 10}}, {}, {{31, 10, 100 + 29 + 30}}},
        RuleCase{"BottomRow16", true, true, 12, {{10, 31}}, {}, {{10, 31, 100 + 8 + 93}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Bad lines ----------------------------------------------------------------------------------------

struct LineCase {
    const char *name;
    int width, height;
    bool colour;
    bool row;       // a row, else a column
    int line;
    // Across the line, each hot pixel adds just one to the other direction, far below half, so one
    // line at most turns bad in a case.
    int hotCount;   // hot pixels on the line, from its start
    bool bad;
};

class BadLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(BadLines, HalfHotLinesAreRepairedWhole) {
    const LineCase &c = GetParam();
    ReadoutRig rig({.width = c.width, .height = c.height, .color = c.colour});
    rig.Region(c.width, c.height, 1, kImg8Bit);
    for (int k = 0; k < c.hotCount; ++k) {
        const int x = c.row ? k : c.line, y = c.row ? c.line : k;
        rig.cam.pHPCMap[size_t(y) * c.width + x] = 1;
    }
    rig.cam.AdjustHPCTable();
    rig.cam.bHPC = true;
    // Pixels of a bad line are taken out of the single-pixel list, since the whole line is
    // rebuilt. A line just under the limit keeps all its pixels in the list: 499 of 1000, or 23 of
    // 48.
    EXPECT_EQ(rig.cam.iHPCCount, c.bad ? 0 : c.hotCount);
    const int32_t *marks = c.row ? rig.cam.pHPCBadRows.get() : rig.cam.pHPCBadCols.get();
    // The marks exist only when at least one line in that direction is bad, so code that reads
    // them has to test for null first.
    ASSERT_EQ(marks != nullptr, c.bad);
    if (!c.bad) return;
    EXPECT_EQ(marks[c.line], 1);

    // Lines of the same colour on either side: 10 before, 30 after; the bad line gets their mean,
    // or the one it has at the frame's edge.
    const int s = c.colour ? 2 : 1;
    const int lines = c.row ? c.height : c.width;
    const bool before = c.line - s >= 0, after = c.line + s < lines;
    uint8_t *f = rig.cam.pImgBuf.get();
    // 200 stands for all that must not be used. If the repair took the wrong line, for instance
    // the direct neighbour on a colour sensor, the 200 would show in the result.
    std::memset(f, 200, size_t(c.width) * c.height);
    for (int k = 0; k < (c.row ? c.width : c.height); ++k) {
        auto index = [&](int line) { return c.row ? size_t(line) * c.width + k : size_t(k) * c.width + line; };
        if (before) f[index(c.line - s)] = 10;
        if (after) f[index(c.line + s)] = 30;
    }
    rig.cam.CorrectHPCPixels(false);
    // Row 5 has both sides, (10 + 30) / 2 = 20. Row 0 has nothing before it and gets 30. Colour
    // column 63 of 64 would need column 65 and gets the 10 of column 61.
    const int want = before && after ? 20 : before ? 10 : 30;
    for (int k = 0; k < (c.row ? c.width : c.height); ++k) {
        const size_t p = c.row ? size_t(c.line) * c.width + k : size_t(k) * c.width + c.line;
        ASSERT_EQ(f[p], want) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadLines,
    ::testing::Values(LineCase{"Row500Of1000", 1000, 16, false, true, 5, 500, true},
                      LineCase{"Row499Of1000", 1000, 16, false, true, 5, 499, false},
                      LineCase{"ColourColumn", 64, 48, true, false, 7, 24, true},
                      LineCase{"FirstRow", 1000, 16, false, true, 0, 500, true},
                      LineCase{"LastColourColumn", 64, 48, true, false, 63, 24, true},
                      LineCase{"MonoColumnShort", 64, 48, false, false, 7, 23, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A line without a single hot pixel is never bad, even where half its length rounds to 0.
TEST(NarrowRegion, CleanLinesStayGood) {
    ReadoutRig rig({.width = 64, .height = 48, .color = false});
    // For a region of one pixel, half the length is 1 / 2 = 0 in integers, and a count of 0 hot
    // pixels would reach that limit if it were the only test.
    rig.Region(1, 1, 1, kImg8Bit);
    rig.cam.AdjustHPCTable();
    EXPECT_EQ(rig.cam.pHPCBadRows, nullptr);
    EXPECT_EQ(rig.cam.pHPCBadCols, nullptr);
}

// ---- Mapping ---------------------------------------------------------------------------------------------

TEST(HotMapping, ListIsCutAtOneHundredThousand) {
    ReadoutRig rig({.width = 1000, .height = 400, .color = false});
    rig.Region(1000, 400, 1, kImg8Bit);
    // About a third of the 400000 pixels are hot, some 133333, which is over the limit. The
    // pattern spreads them evenly, so each row and column stays below half; bad lines would take
    // their pixels out of the list and spoil the count.
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 1000; ++x) rig.cam.pHPCMap[size_t(y) * 1000 + x] = (x + y) % 3 == 0;
    LogCapture log;
    rig.cam.AdjustHPCTable();
    EXPECT_EQ(rig.cam.iHPCCount, 100000);
    EXPECT_EQ(log.Count("[CCameraBase::AdjustHPCTable]: HPC number over 100000, quit!\n"), 1u);
    EXPECT_EQ(log.Count("[CCameraBase::AdjustHPCTable]: HPC Dead pixel:100000\n"), 1u);
    // Rising order is a rule that the repair depends on: earlier listed pixels are already
    // repaired, and the border rules look at the next listed one.
    EXPECT_TRUE(std::is_sorted(rig.cam.pHPCList.get(), rig.cam.pHPCList.get() + 100000));
}

TEST(HotMapping, RebuildsOnlyWhenTheRegionChanged) {
    ReadoutRig rig({.width = 64, .height = 48, .color = false});
    rig.cam.pHPCMap[30 * 64 + 40] = 1;
    rig.Region(32, 24, 1, kImg8Bit);
    rig.cam.AdjustHPCTable();
    EXPECT_EQ(rig.cam.iHPCCount, 0);  // outside the region

    // Captured after the first build, so the one message comes from the repeated call with nothing
    // changed.
    LogCapture log;
    rig.cam.AdjustHPCTable();
    EXPECT_EQ(log.Count("[CCameraBase::IsHPCChange]: not changed, return\n"), 1u);
    // Moving the start has to count as a change although size and bin are the same. The pixel (40,
    // 30) is then at column 20, row 20 of the region, index 20 x 32 + 20 = 660; the later starts
    // give 596 and 594.
    rig.cam.SetStartPos(20, 10);
    rig.cam.AdjustHPCTable();
    ASSERT_EQ(rig.cam.iHPCCount, 1);
    EXPECT_EQ(rig.cam.pHPCList[0], (30 - 10) * 32 + (40 - 20));
    // Either start alone moves the map.
    rig.cam.SetStartPos(20, 12);
    rig.cam.AdjustHPCTable();
    ASSERT_EQ(rig.cam.iHPCCount, 1);
    EXPECT_EQ(rig.cam.pHPCList[0], (30 - 12) * 32 + (40 - 20));
    rig.cam.SetStartPos(22, 12);
    rig.cam.AdjustHPCTable();
    ASSERT_EQ(rig.cam.iHPCCount, 1);
    EXPECT_EQ(rig.cam.pHPCList[0], (30 - 12) * 32 + (40 - 22));
}

// The camera's bin can start its blocks off the region's origin: the offset map moves the
// target, and further phase entries add targets.
TEST(HotMapping, HardwareBinOffsets) {
    struct Case {
        const char *name;
        // Byte 0 is a column offset and byte 1 a row offset, both added to the sensor position
        // before the fold. Column 10 folds to 2 x (10 / 4) = 4, with offset 2 it is 12 and folds
        // to 6; row 0 with offset 4 folds to 2. A further entry at byte 4 adds a second target,
        // and the list comes out in rising order. In the rounding model the offset is added after
        // the scaling instead, so 3 moves column 5 to 8.
        std::vector<std::pair<int, int8_t>> entries;  // byte of the bin-2 part, value
        int32_t pid;
        std::vector<int32_t> targets;
    };
    const Case cases[] = {
        {"NoOffsets", {}, orq::test::kTestCameraPid, {0 * 32 + 4}},
        {"ColumnOffset", {{0, 2}}, orq::test::kTestCameraPid, {0 * 32 + 6}},
        {"SecondPhase", {{0, 2}, {4, -2}}, orq::test::kTestCameraPid, {0 * 32 + 4, 0 * 32 + 6}},
        {"RowOffset", {{1, 4}}, orq::test::kTestCameraPid, {2 * 32 + 4}},
        // Scaled and rounded: column trunc(2 x 10 / 4) = 5, row trunc(0 + 0.5) = 0.
        {"RoundingModel", {}, orq::ProductIdOfClass("CCameraK37MM"), {0 * 32 + 5}},
        // The offsets add to the rounded position: column 3 + 5, row 1 + 0.
        {"RoundingModelColumnOffset", {{0, 3}}, orq::ProductIdOfClass("CCameraK37MM"), {0 * 32 + 8}},
        {"RoundingModelRowOffset", {{1, 1}}, orq::ProductIdOfClass("CCameraK37MM"), {1 * 32 + 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReadoutRig rig({.width = 64, .height = 48, .color = false});
        // The product ID decides which of the two position rules applies, so it has to be set
        // before the list is built.
        rig.cam.iPID = c.pid;
        // The part for bin 2 starts at byte 16 x 2 = 32 of the offset map.
        for (auto [at, v] : c.entries) rig.cam.pHwBinOffsetMap[16 * 2 + at] = v;
        rig.cam.pHPCMap[0 * 64 + 10] = 1;  // (10, 0): phase (0, 0)
        rig.Region(32, 24, 2, kImg8Bit);
        rig.cam.bHardwareBin = true;
        rig.cam.AdjustHPCTable();
        EXPECT_EQ(ListOf(rig), c.targets);
    }
}

// ---- Bright dark pixels -------------------------------------------------------------------------

TEST(DarkBrightPixels, AreRepairedFromTheirRowNeighbours) {
    ReadoutRig rig({.width = 32, .height = 8, .color = true});
    rig.Region(32, 8, 1, kImg8Bit);
    rig.cam.bCutDark = true;
    // The entries are frame indexes, row x 32 + column: column 1 of row 0, then columns 10 and 31
    // of row 3. The width and height set below match the region, so these indexes fit the frame
    // being repaired.
    rig.cam.pDarkHotList.reset(new int32_t[3]{1, 3 * 32 + 10, 3 * 32 + 31});
    rig.cam.iDarkHotCount = 3;
    rig.cam.iDarkHotWidth = 32;
    rig.cam.iDarkHotHeight = 8;
    uint8_t *f = rig.cam.pImgBuf.get();
    // The value is four times the column, so the result shows which column it came from: 12 is
    // column 3, 116 is column 29.
    for (int i = 0; i < 32 * 8; ++i) f[i] = static_cast<uint8_t>(i % 32 * 4);
    rig.cam.CorrectHPCPixels(false);
    EXPECT_EQ(f[1], 3 * 4);                       // left border: two to the right
    EXPECT_EQ(f[3 * 32 + 10], (8 * 4 + 12 * 4) / 2);  // inside: mean of left and right
    EXPECT_EQ(f[3 * 32 + 31], 29 * 4);            // right border: two to the left
    // The list stays in place, but without bCutDark it must not be applied: the 0 put into a
    // listed pixel has to survive the call.
    rig.cam.bCutDark = false;
    f[1] = 0;
    rig.cam.CorrectHPCPixels(false);
    EXPECT_EQ(f[1], 0);
}

// ---- The user page ------------------------------------------------------------------------------------

constexpr uint32_t kUserPage = 0x70000;

class UserPage : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        page.resize(256);
        // Since 3 and 256 have no common factor, the 256 values all differ before the tag goes in.
        // A page written back shifted, or partly lost, cannot look like the old one.
        for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(i * 3 + 1);
        std::memcpy(page.data(), "ID", 2);
        ASSERT_TRUE(sim->SetFlash(kUserPage, page));
        // Drops the requests made while the camera was opened, so that Requests counts only what
        // the test itself causes.
        sim->ClearRequestLog();
    }
    std::vector<uint8_t> Page() const { return sim->Flash(kUserPage, 256); }
    size_t Requests(uint8_t code) const {
        const auto log = sim->RequestLog();
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const auto &r) { return r.request == code; }));
    }

    std::vector<uint8_t> page;
    // A member of the derived fixture, so it is destroyed before the base's rig and the binding
    // does not outlast the camera it points to.
    BoundCamera bound{kId, &rig.cam};
};

TEST_F(UserPage, IdRoundTripKeepsTheRestOfThePage) {
    const ORQUserID id{{9, 8, 7, 6, 5, 4, 3, 2}};
    ASSERT_EQ(ORQSetID(kId, id), Success);
    // The ID sits in bytes 2 to 9, right behind the two tag bytes. The flash is erased before it
    // is programmed, so the other 246 bytes survive only because the page is read first and
    // written back whole.
    std::vector<uint8_t> expect = page;
    std::memcpy(expect.data() + 2, id.ID, 8);
    EXPECT_EQ(Page(), expect);
    ORQUserID back{};
    ASSERT_EQ(ORQGetID(kId, &back), Success);
    EXPECT_EQ(std::vector<uint8_t>(back.ID, back.ID + 8), std::vector<uint8_t>(id.ID, id.ID + 8));
    ExpectFlashBracketClosed();
}

TEST_F(UserPage, ProgramVerifiedUpToThreeTimes) {
    struct Case {
        int failures;
        ORQErrorCode result;
    };
    // One failed program request is made good by the second try; three in a row end the write with
    // OperationFailed. 0x700 is the page address 0x70000 in units of 256 bytes.
    for (const Case &c : {Case{1, Success}, Case{3, OperationFailed}}) {
        SCOPED_TRACE(c.failures);
        flaky.Fail(0xC2, 0x700, c.failures);
        LogCapture log;
        EXPECT_EQ(ORQSetID(kId, ORQUserID{{1, 2, 3, 4, 5, 6, 7, 8}}), c.result);
        // Each failed try logs its own number, so the loop checks that the lines up to the failure
        // count appear once and the later ones not at all.
        for (int t = 1; t <= 3; ++t)
            EXPECT_EQ(log.Count("[CCameraBase::WriteSPI]: fail " + std::to_string(t) + " try again\n"),
                      t <= c.failures ? 1u : 0u);
        ExpectFlashBracketClosed();
    }
}

TEST_F(UserPage, EraseFailureWritesNothing) {
    // Index -1 matches whatever sector the erase names. A single failure is enough: the erase is
    // not repeated, and the page must not be programmed after it.
    flaky.Fail(0xC4, -1, 1);
    LogCapture log;
    EXPECT_EQ(ORQSetID(kId, ORQUserID{{1, 2, 3, 4, 5, 6, 7, 8}}), OperationFailed);
    EXPECT_EQ(log.Count("[CCameraBase::WriteSPI]: Erase SPI FLASH sector 7 failed :\n"), 1u);
    EXPECT_EQ(Page(), page);
    EXPECT_EQ(Requests(0xC2), 0u);
    ExpectFlashBracketClosed();
}

// Without the page's old contents an erase would lose the rest of it.
TEST_F(UserPage, UnreadablePageIsNotErased) {
    // One failed read ends the call, unlike the pages of the hot-pixel table, which get three
    // tries. The order matters: the read has to succeed before the erase request goes out.
    flaky.Fail(0xC3, 0x700, 1);
    EXPECT_EQ(ORQSetID(kId, ORQUserID{{1, 2, 3, 4, 5, 6, 7, 8}}), OperationFailed);
    EXPECT_EQ(Requests(0xC4), 0u);
    EXPECT_EQ(Page(), page);
    ExpectFlashBracketClosed();
}

TEST_F(UserPage, GetIdNeedsTheTagAndAReadablePage) {
    ORQUserID id{};
    EXPECT_EQ(ORQGetID(kId, nullptr), OperationFailed);
    flaky.Fail(0xC3, 0x700, 1);
    EXPECT_EQ(ORQGetID(kId, &id), OperationFailed);
    // The first tag byte is right and the second is wrong, so a check of the first byte alone
    // would accept this page.
    ASSERT_TRUE(sim->SetFlash(kUserPage, std::vector<uint8_t>{'I', 'X'}));
    EXPECT_EQ(ORQGetID(kId, &id), OperationFailed);
    ExpectFlashBracketClosed();
}

}  // namespace
