#include "sdk/core/CirBuf.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "sdk/core/Log.h"

namespace orq {

namespace {

constexpr int32_t kNoCamera = -1;

// The 16-bit word at word position pos, if the frame holds it.
bool WordAt(const uint8_t *data, uint32_t bytes, uint32_t pos, uint16_t *word) {
    if (static_cast<uint64_t>(pos) * 2 + 2 > bytes) return false;
    std::memcpy(word, data + static_cast<uint64_t>(pos) * 2, sizeof *word);
    return true;
}

}  // namespace

CirBuf::CirBuf(uint32_t slotBytes, int32_t /*count*/) : slotBytes_(slotBytes) {
    insertThread_.SetFunc(&CirBuf::InsertBufThd);
    // Slots of the largest sensors hold about 300 MB each: leave their pages untouched until a
    // frame is copied in, so a camera costs memory only for what it captures.
    for (auto &slot : slots_) slot = std::make_unique_for_overwrite<uint8_t[]>(slotBytes_ ? slotBytes_ : 1);
}

CirBuf::~CirBuf() { StopInstBufThr(); }

bool CirBuf::StartInsertThread() {
    stopping_.store(false);
    return insertThread_.Start(this);
}

void CirBuf::StopInstBufThr() {
    if (!insertThread_.IsRunningOrBusy()) return;
    // The thread waits for insert requests without a time-out: flag it first, then wake it.
    stopping_.store(true);
    LogPrint(kNoCamera, "CirBuf::StopInstBufThr", ">> wait InsertBufThr exit\n");
    insertRequest_.Release();
    insertThread_.Stop();
    LogPrint(kNoCamera, "CirBuf::StopInstBufThr", "<< wait InsertBufThr exit\n");
}

bool CirBuf::MarksCorrect(const uint8_t *data, uint32_t bytes) {
    uint16_t word = 0;
    if (headMark_ != 0 && (!WordAt(data, bytes, headPos_, &word) || word != headMark_)) return false;
    if (tailMark_ != 0 && (!WordAt(data, bytes, tailPos_, &word) || word != tailMark_)) return false;
    if (countPos0_ != 0 && countPos1_ != 0) {
        uint16_t count0 = 0, count1 = 0;
        if (!WordAt(data, bytes, countPos0_, &count0) || !WordAt(data, bytes, countPos1_, &count1)) return false;
        if (count0 != count1) {
            LogPrint(kNoCamera, "CirBuf::InsertBuff", "Count Addrcount0= %02X, Addrcount1=%02X \n", count0, count1);
            return false;
        }
    }
    return true;
}

int CirBuf::InsertBuff(const uint8_t *data, uint32_t bytes, uint16_t headMark, uint32_t headPos,
                       uint16_t tailMark, uint32_t tailPos, uint32_t countPos0, uint32_t countPos1) {
    static constexpr char kLabel[] = "CirBuf::InsertBuff";
    if (!data) {
        LogPrint(kNoCamera, kLabel, "Data point is NULL.\n");
        return kInsertNotTaken;
    }
    if (frameCount_.load(std::memory_order_acquire) >= kSlots) {
        LogPrint(kNoCamera, kLabel, "Buffer is full.\n");
        return kInsertNotTaken;
    }
    // An accepted frame counts as pending from here until the insert thread has copied it, so
    // a second frame can never replace one that was already answered as accepted.
    if (InsertPending()) {
        LogPrint(kNoCamera, kLabel, "The previous insert buffer operation has not ended yet.\n");
        return kInsertNotTaken;
    }
    if (bytes > slotBytes_) {
        LogPrint(kNoCamera, kLabel, "Frame of %u bytes exceeds the slot of %u bytes.\n", bytes, slotBytes_);
        return kInsertNotTaken;
    }
    headMark_ = headMark;
    headPos_ = headPos;
    tailMark_ = tailMark;
    tailPos_ = tailPos;
    countPos0_ = countPos0;
    countPos1_ = countPos1;
    if (!MarksCorrect(data, bytes)) return kInsertBadMarks;
    FrameMaps maps;
    if (frameTagger_ && !frameTagger_(maps)) return kInsertOtherStart;

    pendingMaps_ = std::move(maps);
    pendingData_.store(data, std::memory_order_relaxed);
    pendingBytes_.store(bytes, std::memory_order_relaxed);
    pendingKind_.store(CaptureKind(), std::memory_order_relaxed);
    pendingFormat_.store(captureFormat_.load(std::memory_order_acquire), std::memory_order_relaxed);
    pendingFlag_.store(true, std::memory_order_release);
    insertRequest_.Release();
    return kInsertAccepted;
}

int CirBuf::LockIndexedSlot(const std::atomic<int> &index) {
    // ResetCirBuff changes the indexes only while it holds both slot locks, so once the slot
    // is locked and the index still names it, the index stays put until the unlock.
    for (;;) {
        int slot = index.load(std::memory_order_acquire);
        slotLocks_[slot].lock();
        if (index.load(std::memory_order_acquire) == slot) return slot;
        slotLocks_[slot].unlock();
    }
}

void CirBuf::CopyPending() {
    // Only a frame seen pending here is cleared: a wake with nothing pending (a stop's wake that
    // the next thread takes) must not clear a frame accepted meanwhile.
    if (pendingFlag_.load(std::memory_order_acquire)) {
        const uint8_t *data = pendingData_.load(std::memory_order_relaxed);
        const uint32_t bytes = pendingBytes_.load(std::memory_order_relaxed);
        if (data) {
            int slot = LockIndexedSlot(writeIndex_);
            // In pieces, each one counted as it lands, so that a waiter sees the copy move.
            uint8_t *const dst = slots_[slot].get();
            slotKind_[slot] = pendingKind_.load(std::memory_order_relaxed);
            slotFormat_[slot] = pendingFormat_.load(std::memory_order_relaxed);
            slotMaps_[slot] = std::move(pendingMaps_);
            for (uint32_t done = 0; done < bytes;) {
                const uint32_t piece = std::min(bytes - done, kCopyPieceBytes);
                std::memcpy(dst + done, data + done, piece);
                done += piece;
                copiedBytes_.fetch_add(piece, std::memory_order_release);
                if (copyPieceHook_) copyPieceHook_();
            }
            frameCount_.fetch_add(1, std::memory_order_acq_rel);
            writeIndex_.store(slot ^ 1, std::memory_order_release);
            slotLocks_[slot].unlock();
            gate_->Notify();
        }
        pendingData_.store(nullptr, std::memory_order_relaxed);
        pendingMaps_.reset();
        pendingFlag_.store(false, std::memory_order_release);
    }
    busy_.store(false);
}

bool CirBuf::WaitInsertCopied(uint32_t stallMs) const {
    uint64_t seen = copiedBytes_.load(std::memory_order_acquire);
    uint32_t since = platform::GetTickCount32();
    const uint32_t begun = since;
    while (InsertPending()) {
        const uint32_t now = platform::GetTickCount32();
        if (const uint64_t copied = copiedBytes_.load(std::memory_order_acquire); copied != seen) {
            seen = copied;
            since = now;
        } else if (now - since > stallMs) {
            return false;
        }
        // Most frames are copied well within a millisecond: spin briefly, then sleep.
        if (now - begun < 1)
            std::this_thread::yield();
        else
            platform::SleepMs(1);
    }
    return true;
}

void CirBuf::InsertLoop(std::atomic<bool> *running) {
    LogPrint(kNoCamera, "InsertBufThd", "InsertBufThr begin\n");
    while (running->load() && !stopping_.load()) {
        insertRequest_.Wait(platform::kInfinite);
        busy_.store(true);
        CopyPending();
    }
    LogPrint(kNoCamera, "InsertBufThd", "thread InsertBufThd Exit\n");
}

void CirBuf::InsertBufThd(std::atomic<bool> *running, void *arg) { static_cast<CirBuf *>(arg)->InsertLoop(running); }

bool CirBuf::ReadBuff(uint8_t *dst, uint32_t bytes, int32_t waitMs, const RingReader &reader, bool *newerFormat,
                      FrameMaps *maps) {
    static constexpr char kLabel[] = "CirBuf::ReadBuff";
    if (!dst) {
        LogPrint(kNoCamera, kLabel, "error, pData is 0\n");
        return false;
    }
    if (bytes > slotBytes_) {
        LogPrint(kNoCamera, kLabel, "error, read of %u bytes exceeds the slot of %u bytes\n", bytes, slotBytes_);
        return false;
    }
    bool newer = false;
    if (!newerFormat) newerFormat = &newer;
    *newerFormat = false;
    bool taken = false;
    // A look that finds nothing for this reader (an empty ring, a frame of the other kind) waits
    // for the next change.
    WaitUntil([&] { return (taken = TakeHead(dst, bytes, reader, newerFormat, maps)) || *newerFormat; }, waitMs,
              reader);
    return taken;
}

template <class Found>
bool CirBuf::WaitUntil(Found found, int32_t waitMs, const RingReader &reader) {
    const uint32_t start = platform::GetTickCount32();
    for (;;) {
        // Read before looking: a change after the look moves it, and the wait returns at once.
        const uint64_t seen = gate_->Changes();
        if (ReaderEnded(reader)) return false;
        if (found()) return true;
        int32_t left = waitMs;
        if (waitMs >= 0) left = static_cast<int32_t>(std::max<int64_t>(waitMs - int64_t{platform::GetTickCount32() - start}, 0));
        if (left == 0 || !gate_->Await(seen, left)) return false;
    }
}

bool CirBuf::TakeHead(uint8_t *dst, uint32_t bytes, const RingReader &reader, bool *newerFormat, FrameMaps *maps) {
    while (FrameCount() > 0) {
        const int slot = LockIndexedSlot(readIndex_);
        if (FrameCount() == 0) {  // emptied by a reset since the check above
            slotLocks_[slot].unlock();
            return false;
        }
        const bool kindMine = reader.anyKind || slotKind_[slot] == reader.kind;
        if (LeftForOtherKind(slot, reader)) {
            slotLocks_[slot].unlock();
            return false;
        }
        // Format counts only grow (and may wrap): a frame ahead of the reader's format is left
        // for the read that takes that format.
        const auto formatAhead = static_cast<int32_t>(slotFormat_[slot] - reader.format);
        if (kindMine && !reader.anyFormat && formatAhead > 0) {
            slotLocks_[slot].unlock();
            *newerFormat = true;
            return false;
        }
        const bool mine = kindMine && (reader.anyFormat || formatAhead == 0);
        if (mine) std::memcpy(dst, slots_[slot].get(), bytes);
        // The maps go with the frame: to its reader, or with it when it is dropped.
        if (mine && maps)
            *maps = std::move(slotMaps_[slot]);
        else
            slotMaps_[slot].reset();
        // Only this reader decreases the count, and a reset needs this slot's lock: it stays >= 1.
        frameCount_.fetch_sub(1, std::memory_order_acq_rel);
        headsGone_.fetch_add(1, std::memory_order_acq_rel);
        readIndex_.store(slot ^ 1, std::memory_order_release);
        slotLocks_[slot].unlock();
        if (mine) return true;
        if (!kindMine) {
            LogPrint(kNoCamera, "CirBuf::ReadBuff", "drop a frame left from an earlier capture\n");
        } else if (staleLoggedFor_ != reader.format) {
            // Once per format: a change drops at most the frames the ring held.
            staleLoggedFor_ = reader.format;
            LogPrint(kNoCamera, "CirBuf::ReadBuff", "drop a frame of the format before a change\n");
        }
    }
    return false;
}

bool CirBuf::ReaderEnded(const RingReader &reader) const {
    return reader.ticket && gate_->Of(*reader.ticket, reader.kind) != ReadGate::Standing::Open;
}

bool CirBuf::LeftForOtherKind(int slot, const RingReader &reader) const {
    // The other kind's frame of the capture that runs (or ran last) is left to its reader.
    return !reader.anyKind && slotKind_[slot] != reader.kind && slotKind_[slot] == CaptureKind();
}

void CirBuf::BeginCapture(FrameKind kind, uint32_t format) {
    captureFormat_.store(format, std::memory_order_release);
    captureKind_.store(kind, std::memory_order_release);
    // A frame of the other kind waiting at the head may have turned stale: waiting reads look
    // again. A video read waiting for video to start is woken by its first frame.
    gate_->Notify();
}

void CirBuf::ResetCirBuff() {
    for (auto &lock : slotLocks_) lock.lock();
    headsGone_.fetch_add(static_cast<uint64_t>(std::max(frameCount_.exchange(0, std::memory_order_acq_rel), 0)),
                         std::memory_order_acq_rel);
    readIndex_.store(0, std::memory_order_release);
    writeIndex_.store(0, std::memory_order_release);
    for (FrameMaps &maps : slotMaps_) maps.reset();
    LogPrint(kNoCamera, "CirBuf::ResetCirBuff", "Rst\n");
    for (auto &lock : slotLocks_) lock.unlock();
}

bool CirBuf::IsBuffHeadCorrect(uint32_t value, int32_t waitMs, const RingReader &reader) {
    if (!WaitUntil([this] { return FrameCount() > 0; }, waitMs, reader)) {
        LogPrint(kNoCamera, "CirBuf::IsBuffHeadCorrect", "Read time out wait %dms\n", waitMs);
        return false;
    }
    if (slotBytes_ < 4) return false;
    int slot = LockIndexedSlot(readIndex_);
    if (FrameCount() == 0) {  // emptied by a reset since the wait: the slot holds an old frame
        slotLocks_[slot].unlock();
        return false;
    }
    const uint8_t *p = slots_[slot].get();
    uint32_t head = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    slotLocks_[slot].unlock();
    return head == value;
}

}  // namespace orq
