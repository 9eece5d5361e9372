#include "sdk/core/CirBuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/TestTime.h"

namespace orq {
namespace {

constexpr uint32_t kWords = 64;  // a small frame of 16-bit words
constexpr uint32_t kFrameBytes = kWords * 2;

// A frame as the FX3 cameras send it: head marker, counter, payload derived from the counter,
// counter again, tail marker.
std::vector<uint16_t> MakeFrame(uint16_t counter, uint32_t words = kWords) {
    std::vector<uint16_t> f(words);
    for (uint32_t i = 0; i < words; ++i) f[i] = static_cast<uint16_t>(counter * 31u + i);
    f[0] = CirBuf::kHeadMark;
    f[1] = counter;
    f[words - 2] = counter;
    f[words - 1] = CirBuf::kTailMark;
    return f;
}

const uint8_t *Bytes(const std::vector<uint16_t> &f) { return reinterpret_cast<const uint8_t *>(f.data()); }

int InsertFx3(CirBuf &ring, const std::vector<uint16_t> &f) {
    const uint32_t words = static_cast<uint32_t>(f.size());
    return ring.InsertBuff(Bytes(f), words * 2, CirBuf::kHeadMark, 0, CirBuf::kTailMark, words - 1, 1, words - 2);
}

// Bounded wait until the insert thread has copied the pending frame.
bool WaitCopied(const CirBuf &ring) {
    for (int i = 0; i < 1000 && ring.InsertPending(); ++i) std::this_thread::yield();
    return orq::test::WaitUntil([&] { return !ring.InsertPending(); }, 2000);
}

class CirBufTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ring.StartInsertThread()); }

    // Inserts a good frame and waits until it sits in a slot.
    void Put(uint16_t counter) {
        auto f = MakeFrame(counter);
        ASSERT_EQ(InsertFx3(ring, f), CirBuf::kInsertAccepted);
        ASSERT_TRUE(WaitCopied(ring));
    }
    // Reads one frame and answers its counter (-1 when none came).
    int Take(int32_t waitMs = 0) {
        std::vector<uint16_t> out(kWords);
        if (!ring.ReadBuff(reinterpret_cast<uint8_t *>(out.data()), kFrameBytes, waitMs)) return -1;
        EXPECT_EQ(out, MakeFrame(out[1]));
        return out[1];
    }

    CirBuf ring{kFrameBytes * 2, 2};
};

TEST_F(CirBufTest, FullAfterTwoFramesAndReadInOrder) {
    test::LogCapture log;
    Put(1);
    Put(2);
    EXPECT_EQ(ring.FrameCount(), 2);
    auto third = MakeFrame(3);
    EXPECT_EQ(InsertFx3(ring, third), CirBuf::kInsertNotTaken);
    EXPECT_EQ(log.Count("[CirBuf::InsertBuff]: Buffer is full.\n"), 1u);

    // The slots take turns, across the wrap of both indexes.
    EXPECT_EQ(Take(), 1);
    Put(3);
    EXPECT_EQ(Take(), 2);
    EXPECT_EQ(Take(), 3);
    Put(4);
    Put(5);
    EXPECT_EQ(Take(), 4);
    EXPECT_EQ(Take(), 5);
    EXPECT_EQ(ring.FrameCount(), 0);
}

// Rings that a test body creates live on the heap: the log capture's lock lives on the stack,
// and a ring's locks at an address it used before would look like the same lock to ThreadSanitizer.
std::unique_ptr<CirBuf> NewRing(uint32_t slotBytes) { return std::make_unique<CirBuf>(slotBytes, 2); }

TEST(CirBufPending, RefusedWhileTheCopyIsPending) {
    // Without its insert thread the ring never copies, so the first frame stays pending.
    test::LogCapture log;
    auto owner = NewRing(kFrameBytes);
    CirBuf &ring = *owner;
    auto a = MakeFrame(1), b = MakeFrame(2);
    ASSERT_EQ(InsertFx3(ring, a), CirBuf::kInsertAccepted);
    EXPECT_TRUE(ring.InsertPending());
    EXPECT_EQ(InsertFx3(ring, b), CirBuf::kInsertNotTaken);
    EXPECT_EQ(log.Count("[CirBuf::InsertBuff]: The previous insert buffer operation has not ended yet.\n"), 1u);

    // Once the thread runs it copies the first frame, not the refused one.
    ASSERT_TRUE(ring.StartInsertThread());
    std::vector<uint16_t> out(kWords);
    ASSERT_TRUE(ring.ReadBuff(reinterpret_cast<uint8_t *>(out.data()), kFrameBytes, static_cast<int32_t>(orq::test::Deadline(5000))));
    EXPECT_EQ(out, a);
    EXPECT_TRUE(WaitCopied(ring));
}

TEST(CirBufPending, ACopyThatNeverMovesIsGivenUpOnAndACopyThatRunsIsWaitedFor) {
    auto owner = NewRing(kFrameBytes);
    CirBuf &ring = *owner;
    auto a = MakeFrame(1);
    ASSERT_EQ(InsertFx3(ring, a), CirBuf::kInsertAccepted);
    // No insert thread: nothing moves, and the wait ends after the stall time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ring.WaitInsertCopied(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_TRUE(ring.InsertPending());

    ASSERT_TRUE(ring.StartInsertThread());
    EXPECT_TRUE(ring.WaitInsertCopied(orq::test::Deadline(5000)));
    EXPECT_FALSE(ring.InsertPending());
    EXPECT_EQ(ring.FrameCount(), 1);
}

// A copy that keeps moving is waited for past the stall time, however long it takes in all; the
// time counts from the last piece that landed, not from the copy's start.
TEST(CirBufPending, ACopyThatKeepsMovingPastTheStallTimeSucceeds) {
    constexpr uint32_t kPieces = 8;
    const uint32_t stallMs = orq::test::Deadline(300);
    const uint32_t words = kPieces * CirBuf::CopyPieceBytes() / 2;
    auto owner = NewRing(words * 2);
    CirBuf &ring = *owner;
    // Each piece lands a quarter of the stall time after the one before: the whole copy takes
    // twice the stall time.
    ring.SetCopyPieceHook([stallMs] { std::this_thread::sleep_for(std::chrono::milliseconds(stallMs / 4)); });
    ASSERT_TRUE(ring.StartInsertThread());
    const auto a = MakeFrame(7, words);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(InsertFx3(ring, a), CirBuf::kInsertAccepted);
    EXPECT_TRUE(ring.WaitInsertCopied(stallMs));
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(stallMs));
    EXPECT_EQ(ring.FrameCount(), 1);
}

struct BadFrameCase {
    const char *name;
    int word;           // word to change; -1 for none
    uint16_t value;
    uint32_t headPos, tailPos, count0, count1;
    const char *logLine;  // expected line, or null for none
};

void PrintTo(const BadFrameCase &c, std::ostream *os) { *os << c.name; }

class CirBufBadFrame : public CirBufTest, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(CirBufBadFrame, AnswersTwoAndDropsTheFrame) {
    const BadFrameCase &c = GetParam();
    test::LogCapture log;
    auto f = MakeFrame(5);
    if (c.word >= 0) f[c.word] = c.value;
    EXPECT_EQ(ring.InsertBuff(Bytes(f), kFrameBytes, CirBuf::kHeadMark, c.headPos, CirBuf::kTailMark, c.tailPos,
                              c.count0, c.count1),
              CirBuf::kInsertBadMarks);
    size_t insertLines = 0;
    for (const auto &line : log.Lines()) insertLines += line.rfind("[CirBuf::InsertBuff]", 0) == 0;
    if (c.logLine) {
        EXPECT_EQ(log.Count(c.logLine), 1u);
        EXPECT_EQ(insertLines, 1u);
    } else {
        EXPECT_EQ(insertLines, 0u);
    }
    EXPECT_FALSE(ring.InsertPending());
    EXPECT_EQ(Take(20), -1);
    Put(6);  // the ring is not held up by the refused frame
    EXPECT_EQ(Take(), 6);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, CirBufBadFrame,
    ::testing::Values(
        BadFrameCase{"WrongHead", 0, 0x1234, 0, kWords - 1, 1, kWords - 2, nullptr},
        BadFrameCase{"WrongTail", kWords - 1, 0x1234, 0, kWords - 1, 1, kWords - 2, nullptr},
        BadFrameCase{"CountersDiffer", kWords - 2, 6, 0, kWords - 1, 1, kWords - 2,
                     "[CirBuf::InsertBuff]: Count Addrcount0= 05, Addrcount1=06 \n"},
        // A position past the frame cannot hold its marker or counter.
        BadFrameCase{"HeadPastEnd", -1, 0, kWords, kWords - 1, 1, kWords - 2, nullptr},
        BadFrameCase{"TailPastEnd", -1, 0, 0, kWords, 1, kWords - 2, nullptr},
        BadFrameCase{"CounterPastEnd", -1, 0, 0, kWords - 1, 1, 0xFFFFFFFFu, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CirBufTest, ZeroMarksAcceptAnyFrame) {
    std::vector<uint16_t> junk(kWords, 0xBEEF);
    junk[1] = 1;
    junk[kWords - 2] = 2;
    EXPECT_EQ(ring.InsertBuff(Bytes(junk), kFrameBytes, 0, 0, 0, kWords - 1, 0, 0), CirBuf::kInsertAccepted);
    ASSERT_TRUE(WaitCopied(ring));
    // The counter check needs both positions.
    EXPECT_EQ(ring.InsertBuff(Bytes(junk), kFrameBytes, 0, 0, 0, 0, 1, 0), CirBuf::kInsertAccepted);
    ASSERT_TRUE(WaitCopied(ring));
    std::vector<uint16_t> out(kWords);
    ASSERT_TRUE(ring.ReadBuff(reinterpret_cast<uint8_t *>(out.data()), kFrameBytes, 0));
    EXPECT_EQ(out, junk);
}

TEST_F(CirBufTest, RefusesNullAndOversizedRequests) {
    test::LogCapture log;
    EXPECT_EQ(ring.InsertBuff(nullptr, kFrameBytes, 0, 0, 0, 0, 0, 0), CirBuf::kInsertNotTaken);
    EXPECT_EQ(log.Count("[CirBuf::InsertBuff]: Data point is NULL.\n"), 1u);

    std::vector<uint16_t> big(ring.SlotBytes() / 2 + 1, 0);
    EXPECT_EQ(ring.InsertBuff(Bytes(big), ring.SlotBytes() + 2, 0, 0, 0, 0, 0, 0), CirBuf::kInsertNotTaken);
    EXPECT_FALSE(ring.InsertPending());

    EXPECT_FALSE(ring.ReadBuff(nullptr, kFrameBytes, 0));
    EXPECT_EQ(log.Count("[CirBuf::ReadBuff]: error, pData is 0\n"), 1u);

    // A read larger than a slot is refused and the frame stays.
    Put(1);
    std::vector<uint8_t> out(ring.SlotBytes() + 1, 0xCC);
    EXPECT_FALSE(ring.ReadBuff(out.data(), ring.SlotBytes() + 1, 0));
    EXPECT_EQ(out, std::vector<uint8_t>(ring.SlotBytes() + 1, 0xCC));
    EXPECT_EQ(ring.FrameCount(), 1);
    EXPECT_EQ(Take(), 1);
}

TEST_F(CirBufTest, EmptyRingWithoutWaitAnswersAtOnce) {
    std::vector<uint8_t> out(kFrameBytes, 0xCC);
    EXPECT_FALSE(ring.ReadBuff(out.data(), kFrameBytes, 0));
    EXPECT_EQ(out, std::vector<uint8_t>(kFrameBytes, 0xCC));
}

TEST_F(CirBufTest, ResetEmptiesTheRingAndStartsAtSlotZero) {
    test::LogCapture log;
    Put(1);
    Put(2);
    ring.ResetCirBuff();
    EXPECT_EQ(log.Count("[CirBuf::ResetCirBuff]: Rst\n"), 1u);
    EXPECT_EQ(ring.FrameCount(), 0);
    EXPECT_EQ(Take(0), -1);
    Put(3);
    EXPECT_EQ(Take(), 3);
}

TEST_F(CirBufTest, FrameResetAwayIsNoFrame) {
    // Frame 1 was announced, then reset away: a read looks, finds nothing and waits its wait.
    Put(1);
    ring.ResetCirBuff();
    EXPECT_EQ(Take(20), -1);

    Put(2);
    ring.ResetCirBuff();
    // A frame that comes during the second wait is delivered.
    std::thread producer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Put(3);
    });
    EXPECT_EQ(Take(5000), 3);
    producer.join();
}

// Each frame keeps the kind of the capture that received it. A read never takes the other
// kind's frame: it leaves the frame of the capture that runs (or ran last) to its own reader and
// drops one left from an earlier capture of the other kind.
TEST_F(CirBufTest, ReadsTakeOnlyFramesOfTheirKind) {
    std::vector<uint16_t> out(kWords);
    auto *dst = reinterpret_cast<uint8_t *>(out.data());
    const auto take = [&](FrameKind kind) {
        return ring.ReadBuff(dst, kFrameBytes, 20, ring.ReaderOf(kind)) ? static_cast<int>(out[1]) : -1;
    };
    ring.BeginCapture(FrameKind::Video);
    Put(1);
    ring.BeginCapture(FrameKind::Snap);
    Put(2);
    EXPECT_EQ(take(FrameKind::Video), 1);   // video left in the ring is still video's
    EXPECT_EQ(take(FrameKind::Video), -1);  // the snap's frame is not
    EXPECT_EQ(take(FrameKind::Snap), 2);

    Put(3);  // a snap frame nobody read, then video
    ring.BeginCapture(FrameKind::Video);
    Put(4);
    EXPECT_EQ(take(FrameKind::Video), 4);  // the old snap frame is dropped on the way
    EXPECT_EQ(ring.FrameCount(), 0);
    Put(7);
    EXPECT_EQ(take(FrameKind::Snap), -1);  // running video's frames are not a snap's
    EXPECT_EQ(take(FrameKind::Video), 7);

    Put(5);  // video, then a snap: its read drops the video frame
    ring.BeginCapture(FrameKind::Snap);
    Put(6);
    EXPECT_EQ(take(FrameKind::Snap), 6);
    EXPECT_EQ(ring.FrameCount(), 0);
}

// A read with a ticket of the ring's gate waits, also without limit, until a frame comes or its
// ticket ends: a video stop wakes and ends the video read that waits, and a frame that came after
// it is not for that read (a read of a later ticket takes it); an init ends every read, the head
// word's wait too. With no video running a read waits its wait for a frame; a snap read still
// waits for its frame.
TEST_F(CirBufTest, ReadsEndWithTheirTickets) {
    ReadGate gate;
    ring.SetReadGate(gate);
    std::vector<uint16_t> out(kWords);
    auto *dst = reinterpret_cast<uint8_t *>(out.data());
    const auto reader = [&](FrameKind kind) { return CirBuf::ReaderOf(kind, gate.Enter(0, kind)); };
    const auto waitingReads = [&](int32_t n) { return test::WaitUntil([&] { return gate.Counted().waiting == n; }, 5000); };
    ring.BeginCapture(FrameKind::Video);
    const RingReader before = reader(FrameKind::Video);
    std::atomic<int> answered{-1};
    std::thread waiting([&] { answered = ring.ReadBuff(dst, kFrameBytes, platform::kInfinite, before) ? 1 : 0; });
    ASSERT_TRUE(waitingReads(1));
    gate.EndReads(FrameKind::Video);
    waiting.join();
    EXPECT_EQ(answered, 0);
    Put(1);
    EXPECT_FALSE(ring.ReadBuff(dst, kFrameBytes, platform::kInfinite, before));
    EXPECT_FALSE(ring.IsBuffHeadCorrect(0x00015A7Eu, platform::kInfinite, before));
    EXPECT_TRUE(ring.ReadBuff(dst, kFrameBytes, platform::kInfinite, reader(FrameKind::Video)));
    EXPECT_EQ(out[1], 1);
    EXPECT_FALSE(ring.ReadBuff(dst, kFrameBytes, 30, reader(FrameKind::Video)));

    const RingReader beforeInit = reader(FrameKind::Video);
    std::thread head([&] { answered = ring.IsBuffHeadCorrect(0x00025A7Eu, platform::kInfinite, beforeInit) ? 1 : 0; });
    ASSERT_TRUE(waitingReads(1));
    gate.BeginReset(false);
    gate.EndReset();
    head.join();
    EXPECT_EQ(answered, 0);

    ring.BeginCapture(FrameKind::Snap);
    gate.EndReads(FrameKind::Video);
    std::thread producer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Put(2);
    });
    EXPECT_TRUE(ring.ReadBuff(dst, kFrameBytes, static_cast<int32_t>(test::Deadline(5000)), reader(FrameKind::Snap)));
    EXPECT_EQ(out[1], 2);
    producer.join();
}

TEST_F(CirBufTest, HeadWordIsComparedWithoutConsuming) {
    test::LogCapture log;
    EXPECT_FALSE(ring.IsBuffHeadCorrect(0, 0));
    EXPECT_EQ(log.Count("[CirBuf::IsBuffHeadCorrect]: Read time out wait 0ms\n"), 1u);
    Put(7);
    EXPECT_TRUE(ring.IsBuffHeadCorrect(0x00075A7Eu, 0));  // head marker, then counter, little-endian
    EXPECT_FALSE(ring.IsBuffHeadCorrect(0x00085A7Eu, 0));
    EXPECT_EQ(ring.FrameCount(), 1);
    EXPECT_EQ(Take(), 7);
}

// A wake-up left over from frames already read does not make the old contents of a slot look like
// a new frame.
TEST_F(CirBufTest, HeadWordAfterAStaleWakeNeedsAFrame) {
    Put(7);
    Put(8);
    EXPECT_EQ(Take(), 7);
    EXPECT_EQ(Take(), 8);
    EXPECT_FALSE(ring.IsBuffHeadCorrect(0x00075A7Eu, 20));
    EXPECT_FALSE(ring.IsBuffHeadCorrect(0x00085A7Eu, 20));
    Put(9);
    EXPECT_TRUE(ring.IsBuffHeadCorrect(0x00095A7Eu, 20));
}

TEST(CirBufThread, StopsAndRestarts) {
    test::LogCapture log;
    auto owner = NewRing(kFrameBytes);
    CirBuf &ring = *owner;
    ASSERT_TRUE(ring.StartInsertThread());
    EXPECT_FALSE(ring.StartInsertThread());
    ring.StopInstBufThr();
    EXPECT_FALSE(ring.InsertThreadCtrl().IsRunningOrBusy());
    EXPECT_EQ(log.Count("[CirBuf::StopInstBufThr]: << wait InsertBufThr exit\n"), 1u);
    EXPECT_EQ(log.Count("[InsertBufThd]: thread InsertBufThd Exit\n"), 1u);
    ASSERT_TRUE(ring.StartInsertThread());
    // The new thread may first take the stop's wake, which the old one left: the ring refuses
    // frames while it runs that empty copy, and must not lose one accepted meanwhile.
    auto f = MakeFrame(9);
    ASSERT_TRUE(orq::test::WaitUntil([&] { return InsertFx3(ring, f) == CirBuf::kInsertAccepted; }, 2000));
    std::vector<uint16_t> out(kWords);
    EXPECT_TRUE(ring.ReadBuff(reinterpret_cast<uint8_t *>(out.data()), kFrameBytes, static_cast<int32_t>(orq::test::Deadline(5000))));
    EXPECT_EQ(out, f);
}  // the destructor stops the running thread

// A capture thread and a reader at full speed: every accepted frame arrives whole, once and in
// order; every other frame is answered as refused or bad.
TEST(CirBufStress, ProducerAndReaderOnTheirOwnThreads) {
    constexpr int kFrames = 3000;
    constexpr uint32_t kStressWords = 512;
    CirBuf ring(kStressWords * 2, 2);
    ASSERT_TRUE(ring.StartInsertThread());

    std::vector<uint16_t> accepted;
    std::atomic<int> acceptedCount{0};
    std::atomic<bool> producerDone{false};
    int refused = 0, bad = 0;

    std::thread producer([&] {
        // Two capture buffers taking turns, as the capture threads use them; a buffer is only
        // refilled once the ring no longer needs it.
        std::vector<uint16_t> buffers[2];
        int pendingBuffer = -1;
        for (int i = 1; i <= kFrames; ++i) {
            const int b = i & 1;
            if (b == pendingBuffer) {
                ASSERT_TRUE(WaitCopied(ring));
            }
            buffers[b] = MakeFrame(static_cast<uint16_t>(i), kStressWords);
            if (i % 97 == 0) buffers[b][kStressWords - 2] ^= 1;  // a damaged counter now and then
            switch (InsertFx3(ring, buffers[b])) {
            case CirBuf::kInsertAccepted:
                accepted.push_back(static_cast<uint16_t>(i));
                acceptedCount.store(static_cast<int>(accepted.size()));
                pendingBuffer = b;
                break;
            case CirBuf::kInsertNotTaken:
                ++refused;
                // Frames come at a camera's pace, not back to back: let the other threads run.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                break;
            default: ++bad; break;
            }
            std::this_thread::yield();  // give the insert thread a chance, as a bulk read would
        }
        // The buffers go with this thread: the last accepted frame must be copied first.
        EXPECT_TRUE(WaitCopied(ring));
        producerDone.store(true);
    });

    std::vector<uint16_t> received;
    std::vector<uint16_t> out(kStressWords);
    for (int idle = 0; idle < 200;) {
        if (ring.ReadBuff(reinterpret_cast<uint8_t *>(out.data()), kStressWords * 2, 10)) {
            ASSERT_EQ(out, MakeFrame(out[1], kStressWords)) << "frame " << out[1] << " arrived damaged";
            received.push_back(out[1]);
            idle = 0;
        } else if (producerDone.load() && static_cast<int>(received.size()) == acceptedCount.load()) {
            break;
        } else {
            ++idle;
        }
    }
    producer.join();
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(static_cast<int>(accepted.size()) + refused + bad, kFrames);
    EXPECT_LE(bad, kFrames / 97);
    EXPECT_GT(accepted.size(), 0u);
}

}  // namespace
}  // namespace orq
