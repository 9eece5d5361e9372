// The bulk-in pipe of the simulated camera: queue order, frame ends, time-outs, cancel, abort, and
// a device that leaves while reads are in flight.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "SimTestSupport.h"

namespace orq::sim::test {
namespace {

// Exercises the simulated camera's bulk-in pipe through the life of a read: BeginRead queues a
// buffer, WaitRead or WaitReadOrWake waits for it, and FinishRead collects the byte count and ends
// the handle. The fixture programs a small frame but leaves streaming off, so a test can queue
// reads first and decide when data starts. Cancel, abort, port reset and unplug each end a pending
// read early, and the tests check what the handle, the last error and the buffer then show.
constexpr uint32_t kW = 16, kH = 4;          // an 8-bit frame of 64 bytes
constexpr int32_t kFrame = kW * kH;
// Fills a buffer before a read, so that a stray write shows as a changed byte.
constexpr uint8_t kCanary = 0xC5;

class SimEndpoint : public ::testing::Test {
protected:
    void SetUp() override { rig.Program(kW, kH, false); }
    // Frames flowing after a read was collected never reach its buffer.
    void ExpectUntouchedWhileFramesFlow(const std::vector<uint8_t> &buf) {
        rig.Stream(true);
        std::vector<uint8_t> other(kFrame);
        // Reads fill in queue order, so a stale request still holding buf would take this frame
        // before the new read does.
        EXPECT_TRUE(rig.Read(other.data(), kFrame).ok);
        // The caller must have filled buf with kFrame canary bytes; another length or fill fails
        // here whatever the pipe did.
        EXPECT_EQ(buf, std::vector<uint8_t>(kFrame, kCanary));
    }
    Rig rig;
};

TEST_F(SimEndpoint, ReadsFillInQueueOrderAndEndAtTheFrameEnd) {
    // 40 + 40 bytes span one 64-byte frame: the second read ends short at the frame's end, the
    // third starts the next frame.
    std::array<std::vector<uint8_t>, 3> bufs;
    std::array<usb::BulkRead *, 3> reads{};
    // All three reads are queued before the stream starts, so the split depends on the queue alone
    // and not on how fast this thread issues reads.
    for (size_t i = 0; i < bufs.size(); ++i) {
        bufs[i].assign(40, kCanary);
        reads[i] = rig.Bulk().BeginRead(bufs[i].data(), 40);
        ASSERT_NE(reads[i], nullptr);
    }
    rig.Stream(true);
    std::array<int32_t, 3> got{};
    for (size_t i = 0; i < reads.size(); ++i) {
        // The wait has to succeed first: FinishRead on a read still in flight cancels it and
        // reports 0 bytes.
        ASSERT_TRUE(rig.Bulk().WaitRead(reads[i], kTimeout)) << i;
        EXPECT_TRUE(rig.Bulk().FinishRead(reads[i], got[i]));
    }
    EXPECT_EQ(got, (std::array<int32_t, 3>{40, kFrame - 40, 40}));

    std::vector<uint8_t> frame(bufs[0]);
    // Rejoins the frame from 40 + 24 bytes. Its last word, number 31, is bytes 62 and 63, which
    // came from offsets 22 and 23 of the second buffer.
    frame.insert(frame.end(), bufs[1].begin(), bufs[1].begin() + (kFrame - 40));
    const uint32_t counter = Word(frame, 1);
    EXPECT_EQ(Word(frame, 0), 0x5A7E);
    EXPECT_EQ(Word(frame, kFrame / 2 - 1), 0x3CF0);
    EXPECT_EQ(Word(frame, kFrame / 2 - 2), counter);
    // Byte 20 is 1 * 16 + 4, clear of the marker and counter words in bytes 0-3 and 60-63, so it
    // still holds the plain pattern.
    EXPECT_EQ(frame[20], PatternValue8(1, 4, counter));  // row 1, column 4
    EXPECT_EQ(Word(bufs[2], 0), 0x5A7E);
    EXPECT_EQ(Word(bufs[2], 1), counter + 1);
    EXPECT_EQ(bufs[1][kFrame - 40], kCanary) << "a short read wrote past the frame's end";
}

TEST_F(SimEndpoint, TimedOutReadStaysInFlightUntilCancelledAndCollected) {
    std::vector<uint8_t> buf(kFrame, kCanary);
    usb::BulkRead *read = rig.Bulk().BeginRead(buf.data(), kFrame);
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(rig.Bulk().WaitRead(read, kNoFrameWait));  // not streaming: nothing comes
    EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorIoPending);

    // Cancelling does not collect the read: the handle stays valid until FinishRead, which reports
    // the abort.
    EXPECT_TRUE(rig.Bulk().CancelRead(read));
    // Starts at -1 so that the 0 below proves FinishRead wrote the count even though it failed.
    int32_t bytes = -1;
    EXPECT_FALSE(rig.Bulk().FinishRead(read, bytes));
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorOperationAborted);
    EXPECT_FALSE(rig.Bulk().CancelRead(read)) << "a collected read is no longer in flight";
    EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorNotFound);
    ExpectUntouchedWhileFramesFlow(buf);
}

TEST_F(SimEndpoint, TimedOutReadIsStillFilledByALaterFrame) {
    std::vector<uint8_t> buf(kFrame);
    usb::BulkRead *read = rig.Bulk().BeginRead(buf.data(), kFrame);
    // With streaming off no frame can race this 1 ms wait, so the time-out is certain.
    ASSERT_FALSE(rig.Bulk().WaitRead(read, 1));
    rig.Stream(true);
    ASSERT_TRUE(rig.Bulk().WaitRead(read, kTimeout));
    int32_t bytes = 0;
    EXPECT_TRUE(rig.Bulk().FinishRead(read, bytes));
    EXPECT_EQ(bytes, kFrame);
    EXPECT_EQ(Word(buf, 0), 0x5A7E);
}

// A wake ends a wait for a read, counted, and leaves the read in flight: one counted before the
// wait began ends it as it begins, one that comes while it waits ends it then. A wait a wake did
// not end would run for a minute; it is aborted, so the test ends all the same.
TEST_F(SimEndpoint, AWakeEndsAWaitForAReadAndLeavesItInFlight) {
    std::vector<uint8_t> buf(kFrame);
    usb::BulkRead *read = rig.Bulk().BeginRead(buf.data(), kFrame);
    ASSERT_NE(read, nullptr);
    constexpr uint32_t kMinuteMs = 60000;
    // Both passes wait on the same read, so the second also shows that the first wake did not use
    // it up.
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "woken before the wait" : "woken during the wait");
        // The count is taken before any wake and handed to the wait. If it is n and Wake makes it
        // n + 1 before the wait begins, the wait sees the difference and ends at once, so no wake
        // is lost.
        const uint64_t seen = rig.Bulk().Wakes();
        if (before) rig.Bulk().Wake();
        std::atomic<bool> ended{false};
        // A plain bool is enough: the waiter writes it, and this thread reads it only after the
        // join.
        bool completed = true;
        std::thread waiter([&] {
            completed = rig.Bulk().WaitReadOrWake(read, kMinuteMs, seen);
            ended = true;
        });
        if (!before) {
            // The sleep only makes a wake during the wait likely. If the waiter starts late, the
            // wake is already counted past seen and the result is the same.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the waiter is mostly waiting by now
            rig.Bulk().Wake();
        }
        const bool woken = orq::test::WaitUntil([&] { return ended.load(); }, orq::test::Deadline(2000), 1);
        if (!woken) rig.Bulk().Abort();
        // The join comes before the ASSERT, which returns from the test on failure; destroying a
        // thread that is still joinable would terminate the program.
        waiter.join();
        ASSERT_TRUE(woken) << "the wake did not end the wait";
        EXPECT_FALSE(completed) << "no frame came, and the read was answered as done";
        EXPECT_EQ(rig.Bulk().Wakes(), seen + 1);
    }
    rig.Stream(true);
    ASSERT_TRUE(rig.Bulk().WaitRead(read, kTimeout)) << "the woken read is no longer in flight";
    int32_t bytes = 0;
    EXPECT_TRUE(rig.Bulk().FinishRead(read, bytes));
    EXPECT_EQ(bytes, kFrame);
}

TEST_F(SimEndpoint, FinishingAReadInFlightCancelsIt) {
    std::vector<uint8_t> buf(kFrame, kCanary);
    usb::BulkRead *read = rig.Bulk().BeginRead(buf.data(), kFrame);
    int32_t bytes = -1;
    // Neither waited for nor cancelled: FinishRead alone must take the read off the queue, or the
    // next frame would land in buf.
    EXPECT_FALSE(rig.Bulk().FinishRead(read, bytes));
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorOperationAborted);
    ExpectUntouchedWhileFramesFlow(buf);
}

TEST_F(SimEndpoint, AbortCompletesEveryPendingRead) {
    std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(kFrame));
    std::vector<usb::BulkRead *> reads;
    for (auto &b : bufs) reads.push_back(rig.Bulk().BeginRead(b.data(), kFrame));
    EXPECT_TRUE(rig.Bulk().Abort());
    for (usb::BulkRead *read : reads) {
        // A wait of 0 ms leaves no time to catch up, so the reads must be complete when Abort
        // returns. Each still has to be collected.
        EXPECT_TRUE(rig.Bulk().WaitRead(read, 0)) << "abort left a read pending";
        int32_t bytes = -1;
        EXPECT_FALSE(rig.Bulk().FinishRead(read, bytes));
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorOperationAborted);
    }
}

TEST_F(SimEndpoint, AbortDropsThePartOfAFrameNotYetRead) {
    // The first read takes half a frame; after an abort the next read starts a whole new frame.
    rig.Stream(true);
    std::vector<uint8_t> half(kFrame / 2), next(kFrame);
    // Takes 32 of 64 bytes. If the abort kept the other 32, the next read would end short at 32
    // bytes and not begin with the start marker.
    ASSERT_EQ(rig.Read(half.data(), kFrame / 2).bytes, kFrame / 2);
    EXPECT_TRUE(rig.Bulk().Abort());
    ASSERT_EQ(rig.Read(next.data(), kFrame).bytes, kFrame);
    EXPECT_EQ(Word(next, 0), 0x5A7E);
    EXPECT_EQ(Word(next, kFrame / 2 - 1), 0x3CF0);
}

TEST_F(SimEndpoint, BadHandlesAndArgumentsAreRefused) {
    uint8_t byte = 0;
    EXPECT_EQ(rig.Bulk().BeginRead(nullptr, 8), nullptr);
    EXPECT_EQ(rig.Bulk().BeginRead(&byte, 0), nullptr);
    // A real address that BeginRead never handed out, so a null check alone would not refuse it.
    auto *bogus = reinterpret_cast<usb::BulkRead *>(&byte);
    // Starts at 7 to show that a refused FinishRead still sets the count to 0.
    int32_t bytes = 7;
    EXPECT_FALSE(rig.Bulk().WaitRead(bogus, 0));
    EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorNotFound);
    EXPECT_FALSE(rig.Bulk().FinishRead(bogus, bytes));
    EXPECT_EQ(bytes, 0);
}

TEST_F(SimEndpoint, DeviceThatVanishesMidReadAndComesBack) {
    std::vector<uint8_t> buf(kFrame);
    usb::BulkRead *read = rig.Bulk().BeginRead(buf.data(), kFrame);
    rig.cam->Unplug();
    // Losing the device completes the read, so the wait succeeds and the failure appears only in
    // FinishRead.
    ASSERT_TRUE(rig.Bulk().WaitRead(read, kTimeout));
    int32_t bytes = -1;
    EXPECT_FALSE(rig.Bulk().FinishRead(read, bytes));
    EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorDeviceGone);

    EXPECT_EQ(rig.Bulk().BeginRead(buf.data(), kFrame), nullptr);
    EXPECT_EQ(rig.Bulk().LastError(), usb::kErrorDeviceGone);
    EXPECT_FALSE(rig.Bulk().Abort());
    EXPECT_FALSE(rig.Out(0xA9));
    EXPECT_EQ(rig.bus.DeviceCount(usb::DefaultInterfaceClass()), 0);
    EXPECT_EQ(rig.bus.OpenDevice(usb::DefaultInterfaceClass(), 0), nullptr);

    rig.cam->Replug();
    EXPECT_EQ(rig.bus.DeviceCount(usb::DefaultInterfaceClass()), 1);
    EXPECT_FALSE(rig.Out(0xA9)) << "a connection from before the unplug stays dead";
    // The rig needs a new connection before it can program or read the camera again.
    rig.conn = rig.bus.OpenDevice(usb::DefaultInterfaceClass(), 0);
    ASSERT_NE(rig.conn, nullptr);
    // SetUp programmed the width, which starts at register 4. Reading 0 shows that the setting was
    // lost, which is why Program runs again below.
    EXPECT_EQ(rig.cam->LatchedFpgaRegister(4), 0) << "the device came back powered up afresh";
    rig.Program(kW, kH, false);
    rig.Stream(true);
    EXPECT_EQ(rig.Read(buf.data(), kFrame).bytes, kFrame);
}

TEST_F(SimEndpoint, ClosingAConnectionTakesItsReadsWithIt) {
    auto second = rig.cam->Connect();
    ASSERT_NE(second, nullptr);
    std::vector<uint8_t> buf(kFrame, kCanary);
    // The handle is dropped on purpose: closing the connection must release the read without
    // FinishRead.
    ASSERT_NE(second->BulkIn().BeginRead(buf.data(), kFrame), nullptr);
    second.reset();
    ExpectUntouchedWhileFramesFlow(buf);
}

TEST_F(SimEndpoint, PortResetAbortsReadsAndCountsTheReset) {
    std::vector<uint8_t> buf(kFrame);
    usb::BulkRead *read = rig.Bulk().BeginRead(buf.data(), kFrame);
    EXPECT_TRUE(rig.conn->Reset());
    // As with Abort, the read must already be complete when Reset returns, hence the 0 ms wait.
    EXPECT_TRUE(rig.Bulk().WaitRead(read, 0));
    int32_t bytes = 0;
    EXPECT_FALSE(rig.Bulk().FinishRead(read, bytes));
    EXPECT_EQ(rig.cam->Stats().deviceResets, 1u);
}

TEST_F(SimEndpoint, ReEnumerateLeavesTheConnectionDead) {
    EXPECT_TRUE(rig.conn->ReEnumerate());
    EXPECT_FALSE(rig.Out(0xAA));
    // Unlike an unplug, the camera is present again without a Replug; only the old connection is
    // lost, and a new one can be made.
    EXPECT_TRUE(rig.cam->Present());
    EXPECT_NE(rig.cam->Connect(), nullptr);
}

// Two threads use one connection while frames stream: a reader and a register writer. Run
// under the thread sanitizer this checks the pipe's locking.
TEST_F(SimEndpoint, ReaderAndControlTrafficRunTogether) {
    rig.Stream(true);
    std::thread control([this] {
        for (int i = 0; i < 200; ++i) {
            rig.WriteFpga(250, static_cast<uint8_t>(i));
            rig.ReadFpga(35);
        }
    });
    std::vector<uint8_t> buf(kFrame);
    int frames = 0;
    // Each comparison adds 1 for a whole frame and 0 for a short or failed read, so 20 means that
    // none was cut.
    for (int i = 0; i < 20; ++i) frames += rig.Read(buf.data(), kFrame).bytes == kFrame;
    // The thread uses the fixture's rig, so it must end before the test returns and the fixture is
    // destroyed.
    control.join();
    EXPECT_EQ(frames, 20);
}

}  // namespace
}  // namespace orq::sim::test
