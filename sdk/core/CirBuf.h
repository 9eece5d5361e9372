// Two-slot frame ring between a camera's capture thread and the frame reader.
//
// The capture thread hands each received frame to InsertBuff, which checks its markers and,
// when a slot is free, lets the ring's own insert thread copy it, so the capture thread can
// queue its next bulk reads at once. The reader takes the oldest frame with ReadBuff.
//
// Use by the camera object:
//   ring = new CirBuf(maxWidth * maxHeight * 2, 2);
//   ring->StartInsertThread();            // once, after construction
//   ... capture thread: ResetCirBuff() at each start, InsertBuff(...) per frame
//   ... reader:         ReadBuff(dst, bytes, waitMs[, reader])
//   delete ring;                          // stops the insert thread first
//
// Parties: one capture thread (InsertBuff, ResetCirBuff), the insert thread, one reader
// (ReadBuff, IsBuffHeadCorrect). Each call is safe against the other two parties.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Platform.h"
#include "sdk/core/ReadGate.h"
#include "sdk/core/ThreadCtrl.h"

namespace orq {

// The dark-frame and hot-pixel maps a frame is corrected with (CCameraBase.h). Each frame in the
// ring holds the maps of the start it was captured at, and they live as long as it does.
struct CorrectionMaps;
using FrameMaps = std::shared_ptr<const CorrectionMaps>;

// Which frames a read of the ring (CirBuf::ReadBuff) takes. Every frame carries the kind of the
// capture that received it; a read of one kind never takes a frame of the other. A frame of the
// other kind at the head is dropped when it is stale (a capture of the read's kind has started
// since), else left for its own reader while this one waits. A read with a ticket of the ring's
// gate (SetReadGate) waits no more once its ticket has ended; one begun while no video runs waits,
// within its wait, for video to start and send a frame.
//
// Every frame also carries the format count of its capture (BeginCapture): a read for one format
// drops a frame of an earlier one, and ends at a frame of a later one, leaving it at the head for
// a read that takes the format anew (ReadBuff's newerFormat).
struct RingReader {
    bool anyKind = true;  // takes every frame: the ring's own tests and internal reads
    FrameKind kind = FrameKind::Video;
    std::optional<ReadGate::Ticket> ticket;
    bool anyFormat = true;
    uint32_t format = 0;
};

class CirBuf {
public:
    // Markers that the FX3 cameras put into a frame of 16-bit words: the head marker at word 0,
    // the tail marker at the last word, one frame counter at word 1 and at the second-last word.
    static constexpr uint16_t kHeadMark = 0x5A7E;
    static constexpr uint16_t kTailMark = 0x3CF0;

    // Answers of InsertBuff.
    static constexpr int kInsertAccepted = 0;
    static constexpr int kInsertNotTaken = 1;  // no data, ring full, copy still pending, too large
    static constexpr int kInsertBadMarks = 2;  // markers or counters wrong
    // The frame tagger (SetFrameTagger) could not tell that the frame is of the start the camera
    // is at: the frame is left out, a whole frame that is no drop, and never sent again.
    static constexpr int kInsertOtherStart = 3;

    // slotBytes: bytes per slot (the full sensor frame at two bytes per pixel). The ring always
    // has two slots; count is accepted for the callers' sake and not used.
    explicit CirBuf(uint32_t slotBytes, int32_t count = 2);
    // Stops the insert thread (if the owner has not), then frees the slots.
    ~CirBuf();
    CirBuf(const CirBuf &) = delete;
    CirBuf &operator=(const CirBuf &) = delete;

    // Starts the insert thread (InsertBufThd); false if it runs already or cannot start.
    bool StartInsertThread();
    // Clears the insert thread's running flag, wakes it and waits for it (at most 20000 ms).
    void StopInstBufThr();

    // Checks a frame of `bytes` bytes at `data` and, when it is good and a slot is free, has the
    // insert thread copy it. Positions count 16-bit words from the frame start. A mark of 0
    // switches its check off; the counter check runs only when both counter positions are
    // non-zero. Answers kInsertAccepted, kInsertNotTaken or kInsertBadMarks. The caller keeps
    // an accepted frame unchanged until the insert thread has copied it (InsertPending());
    // InsertBuff itself refuses every frame meanwhile.
    int InsertBuff(const uint8_t *data, uint32_t bytes, uint16_t headMark, uint32_t headPos,
                   uint16_t tailMark, uint32_t tailPos, uint32_t countPos0, uint32_t countPos1);
    // Called by InsertBuff on the capture thread for each good frame it would take, once the
    // ring has room: fills in the maps the frame is corrected with, or answers false for a frame
    // that may be of another start (InsertBuff answers kInsertOtherStart). Set before frames come;
    // none: frames carry no maps.
    void SetFrameTagger(std::function<bool(FrameMaps &)> tagger) { frameTagger_ = std::move(tagger); }

    // Copies the oldest frame's first `bytes` bytes to dst and frees its slot, waiting up to
    // waitMs for a frame (0: no wait; platform::kInfinite: no limit). False when no frame came,
    // the reader's ticket ended (RingReader), dst is null or bytes exceeds the slot size
    // (nothing is copied then), or when the head frame is of a later format than the reader's
    // (*newerFormat is then set; the frame stays). *maps (when given) gets the maps the frame
    // was tagged with (null: none).
    bool ReadBuff(uint8_t *dst, uint32_t bytes, int32_t waitMs, const RingReader &reader = {},
                  bool *newerFormat = nullptr, FrameMaps *maps = nullptr);

    // The kind and format count of the frames InsertBuff accepts from now on; the capture side
    // sets them before each capture run starts. Wakes the waiting reads, for which a frame at the
    // head may now be stale.
    void BeginCapture(FrameKind kind, uint32_t format = 0);
    FrameKind CaptureKind() const { return captureKind_.load(std::memory_order_acquire); }
    // A reader of this kind (with the ticket of a read that has one).
    static RingReader ReaderOf(FrameKind kind, std::optional<ReadGate::Ticket> ticket = std::nullopt) {
        return RingReader{.anyKind = false, .kind = kind, .ticket = ticket};
    }
    // The gate whose reads the ring serves: each frame copied in and each capture start is
    // announced on it, and the ring's own waits wait on it. Set before frames come and before
    // reads begin; until then the ring has one of its own.
    void SetReadGate(ReadGate &gate) { gate_ = &gate; }

    // Empties the ring. A frame accepted but not yet copied is still copied afterwards.
    void ResetCirBuff();

    // Whether the first 32-bit little-endian word of the next frame to read equals value,
    // waiting up to waitMs for a frame (ended with the reader's ticket as ReadBuff's wait is);
    // consumes nothing.
    bool IsBuffHeadCorrect(uint32_t value, int32_t waitMs, const RingReader &reader = {});

    // The insert thread's body; arg is the ring.
    static void InsertBufThd(std::atomic<bool> *running, void *arg);

    // An accepted frame is waiting for, or in, its copy.
    bool InsertPending() const { return pendingFlag_.load(std::memory_order_acquire) || busy_.load(); }
    // Waits until the frame last accepted has been copied. A copy that goes on moving bytes is
    // waited for however long it takes (a frame of hundreds of megabytes into fresh slot pages on
    // a loaded machine); false once it has moved nothing for stallMs, when the insert thread is
    // taken as gone. The caller still leaves the frame's buffer alone then: a late copy may yet
    // read it.
    bool WaitInsertCopied(uint32_t stallMs) const;
    // Called on the insert thread after each piece of a copy has landed (null: nothing). Set
    // before frames come; tests pace a copy with it.
    void SetCopyPieceHook(std::function<void()> hook) { copyPieceHook_ = std::move(hook); }
    static constexpr uint32_t CopyPieceBytes() { return kCopyPieceBytes; }
    uint32_t SlotBytes() const { return slotBytes_; }
    int32_t FrameCount() const { return frameCount_.load(std::memory_order_acquire); }
    // Names the frame at the head for as long as it stays there: the count of frames that have
    // left the head (read, dropped or emptied by a reset).
    uint64_t HeadNumber() const { return headsGone_.load(std::memory_order_acquire); }
    ThreadCtrl &InsertThreadCtrl() { return insertThread_; }

private:
    static constexpr int kSlots = 2;
    static constexpr uint32_t kCopyPieceBytes = 4u << 20;

    void InsertLoop(std::atomic<bool> *running);
    void CopyPending();
    bool MarksCorrect(const uint8_t *data, uint32_t bytes);
    // Locks the slot that index refers to, re-reading index after the lock so that a reset in
    // between cannot leave the caller on the wrong slot; answers the locked slot.
    int LockIndexedSlot(const std::atomic<int> &index);
    // Waits up to waitMs (platform::kInfinite: no limit) until found() holds, looking again at
    // each change announced on the gate; false when the time ran out or the reader's ticket ended.
    template <class Found>
    bool WaitUntil(Found found, int32_t waitMs, const RingReader &reader);
    // Whether the reader's ticket has ended.
    bool ReaderEnded(const RingReader &reader) const;
    // Whether the head frame is of the other kind than the reader's and of the capture that runs
    // (or ran last): it is left for its own reader. Under the head slot's lock.
    bool LeftForOtherKind(int slot, const RingReader &reader) const;
    // Copies the head frame out for the reader when it is one of the reader's kind, dropping
    // stale frames of the other kind first; false when the ring holds nothing for the reader.
    bool TakeHead(uint8_t *dst, uint32_t bytes, const RingReader &reader, bool *newerFormat, FrameMaps *maps);

    const uint32_t slotBytes_;
    std::unique_ptr<uint8_t[]> slots_[kSlots];
    platform::RecursiveLock slotLocks_[kSlots];
    ReadGate ownGate_;
    ReadGate *gate_ = &ownGate_;
    platform::Semaphore1 insertRequest_;

    std::atomic<int> readIndex_{0};
    std::atomic<int> writeIndex_{0};
    std::atomic<int32_t> frameCount_{0};
    std::atomic<uint64_t> headsGone_{0};

    // Handed from the capture thread to the insert thread through insertRequest_.
    std::atomic<const uint8_t *> pendingData_{nullptr};
    std::atomic<uint32_t> pendingBytes_{0};
    std::atomic<bool> pendingFlag_{false};
    std::atomic<bool> busy_{false};
    // Bytes the insert thread has copied so far, all frames together: a waiting capture thread
    // tells a slow copy from a stalled one by it.
    std::atomic<uint64_t> copiedBytes_{0};
    std::function<void()> copyPieceHook_;
    std::atomic<bool> stopping_{false};
    // The kind each slot's frame was received as, written under the slot's lock.
    FrameKind slotKind_[kSlots] = {FrameKind::Video, FrameKind::Video};
    uint32_t slotFormat_[kSlots] = {0, 0};
    // The kind and format of the capture running (or last run): taken by InsertBuff for its frame.
    std::atomic<FrameKind> captureKind_{FrameKind::Video};
    std::atomic<FrameKind> pendingKind_{FrameKind::Video};
    std::atomic<uint32_t> captureFormat_{0};
    std::atomic<uint32_t> pendingFormat_{0};
    // The maps of the frame pending and of each slot's frame (under the slot's lock); handed
    // over with pendingFlag_ as the pending frame's other fields are.
    FrameMaps pendingMaps_;
    FrameMaps slotMaps_[kSlots];
    std::function<bool(FrameMaps &)> frameTagger_;
    // The reader's format for which a dropped frame of an earlier one was last logged.
    uint32_t staleLoggedFor_ = UINT32_MAX;

    // The last InsertBuff call's check parameters.
    uint16_t headMark_ = 0, tailMark_ = 0;
    uint32_t headPos_ = 0, tailPos_ = 0, countPos0_ = 0, countPos1_ = 0;

    ThreadCtrl insertThread_;
};

}  // namespace orq
