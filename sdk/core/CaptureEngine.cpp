#include "sdk/core/CaptureEngine.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "platform/Platform.h"
#include "platform/usb/UsbDevice.h"
#include "sdk/core/CCameraBase.h"

namespace orq::capture {

namespace {

using platform::GetTickCount32;
using platform::SleepMs;

// Automatic bandwidth: failed attempts in a burst, the window after the capture start (or after
// the flag was switched on) in which bursts count, the burst spacing that lowers the bandwidth,
// and by how many points.
constexpr int kBurstFailures = 3;
constexpr uint32_t kBandwidthWindowMs = 20000;
constexpr uint32_t kBurstSpacingMs = 5000;
constexpr int kBandwidthStep = 4;
constexpr int kTryLowerMessageAt = 5;

// Settling time of the camera between a device reset and the stream restart.
constexpr uint32_t kResetSettleMs = 100;
constexpr uint32_t kRestartGapMs = 10;
// Time-outs of chunks collected in the drop handling and at the end of the thread.
constexpr uint32_t kDropCollectMs = 2;
constexpr uint32_t kEndCollectMs = 1;
// A ring copy of the largest frame takes a few ms; past this the ring's thread is taken as gone.
constexpr uint32_t kRingCopyLimitMs = 5000;
// FPGA status register: bit 2 set while a frame is held in the DDR memory.
constexpr uint16_t kStatusReg = 35;
constexpr uint8_t kFrameHeldBit = 0x04;

uint32_t ClampMs(int64_t ms) {
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
}

// One run of the capture thread.
class CaptureRun {
public:
    CaptureRun(CCameraBase &cam, std::atomic<bool> *running, const CapturePolicy &policy)
        : cam_(cam), running_(*running), policy_(policy), d_(policy.design) {}

    void Run();

private:
    enum class Next { Attempt, End };

    struct Slot {
        usb::BulkRead *read = nullptr;
        uint32_t length = 0;
    };

    template <class... Args>
    void Log(const char *format, Args... args) {
        cam_.LogPrintID(d_.label, format, args...);
    }

    bool StartUp();
    Next Attempt();
    void CollectChunks(uint32_t firstWaitMs, int32_t frameUs, uint8_t *next, bool requeue);
    Next CheckFrame(uint8_t *cur, uint8_t *next, int32_t frameUs, bool longExp);
    Next HandleFailure(uint8_t *next, int32_t frameUs, bool longExp);
    void HandleDrop(uint8_t *next, bool fromReload);
    void End();

    // Waits for slot i's read (0 ms: no wait), cancels it when it has not completed, collects it.
    // Answers the finish's success; bytes gets what arrived (0..the chunk's length), waitError the
    // endpoint's error of a failed wait.
    bool Collect(int i, uint32_t waitMs, bool *waitOk, int32_t *bytes, uint32_t *waitError = nullptr);
    // Queues slot i's read into buf, unless one is queued there already.
    void Queue(int i, uint8_t *buf);
    void QueueMissing(uint8_t *buf);
    // Waits until the ring's thread has copied the frame just accepted from buf, then clears the
    // frame's marker words, so a later attempt that checks this buffer without a new frame in it
    // can never pass the check with the old one. Until then the buffer must not change.
    void WaitRingCopy(uint8_t *buf);
    uint16_t Word(const uint8_t *buf, uint32_t word) const {
        return static_cast<uint16_t>(buf[2 * word] | (buf[2 * word + 1] << 8));
    }

    CCameraBase &cam_;
    std::atomic<bool> &running_;
    const CapturePolicy &policy_;
    const CaptureDesign &d_;

    usb::BulkInEndpoint *ep_ = nullptr;
    uint8_t *buf1_ = nullptr;
    uint8_t *buf2_ = nullptr;
    bool snap_ = false;
    uint32_t frameBytes_ = 0;
    int chunks_ = 0;
    Slot slots_[kMaxChunks];

    bool toggle_ = true;
    int failed_ = 0;
    int empty_ = 0;
    bool reload_ = false;
    int reloads_ = 0;
    uint32_t snapStart_ = 0;
    uint32_t windowStart_ = 0;
    uint32_t lastBurst_ = 0;

    // Results of the last attempt's chunk loop.
    uint64_t total_ = 0;
    bool lastOk_ = false;
    uint32_t waitMs_ = 0;

    // The buffer offered to the automatic-exposure thread.
};

void CaptureRun::Run() {
    if (StartUp()) {
        while (Attempt() == Next::Attempt) {
        }
    }
    End();
}

bool CaptureRun::StartUp() {
    if (cam_.iPrevAutoBandwidth.load() < 0) cam_.iPrevAutoBandwidth = cam_.bAutoBandwidth ? 1 : 0;
    lastBurst_ = GetTickCount32();
    windowStart_ = GetTickCount32();
    snap_ = cam_.bSnap;

    RunSequence(cam_, d_.stopAtStart);
    Log("working thread begin!\n");

    frameBytes_ = policy_.FrameBytes(cam_);
    cam_.iDroppedFrames = 0;
    if (cam_.pCirBuf) cam_.pCirBuf->ResetCirBuff();
    chunks_ = static_cast<int>(frameBytes_ / kChunkBytes + (frameBytes_ % kChunkBytes ? 1 : 0));

    buf1_ = cam_.pXferBuf1.get();
    buf2_ = cam_.pXferBuf2.get();
    // A frame must hold its four marker words and fit the capture buffers and the chunk table;
    // anything else would be read past the buffers, so the capture does not start.
    if (!buf1_ || !buf2_ || !cam_.pCirBuf || frameBytes_ < 8 || chunks_ > kMaxChunks ||
        frameBytes_ > policy_.BufferBytes(cam_)) {
        Log("frame of %u bytes does not fit the capture buffers, capture not started\n", frameBytes_);
        if (snap_) cam_.iSnapStatus = EXP_FAILED;
        return false;
    }
    for (int i = 0; i < chunks_; ++i)
        slots_[i].length = i + 1 < chunks_ ? kChunkBytes : frameBytes_ - static_cast<uint32_t>(i) * kChunkBytes;

    if (!snap_) {
        cam_.iSetGainExpLimit = kAutoStepLimitUs;
        cam_.StartSetGainExpThr();
    }
    RunSequence(cam_, d_.startStream);

    cam_.ResetEndPoint();
    cam_.SetXferSize(kChunkBytes);
    ep_ = cam_.BulkIn();
    for (int i = 0; i < chunks_; ++i) Queue(i, buf1_);
    if (snap_) snapStart_ = GetTickCount32();
    return true;
}

CaptureRun::Next CaptureRun::Attempt() {
    const bool longExp = cam_.bLongExpMode;
    // A reload re-reads the frame of a long exposure; once the camera has left long-exposure
    // mode there is no such frame, and a reload left pending would hold off the snap deadline
    // for good.
    if (reload_ && !longExp) {
        reload_ = false;
        reloads_ = 0;
    }
    if (snap_ && !reload_ && GetTickCount32() - snapStart_ > d_.snapDeadlineMs) {
        Log("snap Exp: EXP_FAILED:%d\n", failed_);
        cam_.iSnapStatus = EXP_FAILED;
        return Next::End;
    }
    if (!running_.load()) return Next::End;

    const int64_t period = int64_t{cam_.iFrameTime.load()} + cam_.iTransferTime.load();
    const int32_t frameUs = static_cast<int32_t>(
        std::clamp<int64_t>(period, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    uint8_t *cur = toggle_ ? buf1_ : buf2_;
    uint8_t *next = toggle_ ? buf2_ : buf1_;
    toggle_ = !toggle_;

    uint32_t firstWaitMs;
    if (longExp) {
        // One buffer: the next frame comes only after the next exposure (or reload), which this
        // thread starts itself once the reads for it are queued.
        cur = next = buf1_;
        QueueMissing(buf1_);
        if (reload_) {
            RunSequence(cam_, d_.longExposure.reload);
            Log("Reload long exp data.\n");
        } else {
            reloads_ = 0;
            const uint64_t expUs = cam_.lExpTime;
            Log("Begin long exp %d\n", static_cast<int>(expUs / 1000));
            policy_.RunLongExposure(cam_, running_, expUs);
        }
        firstWaitMs = d_.longExposure.firstWaitMs;
    } else {
        firstWaitMs = policy_.FirstChunkWaitMs(cam_.lExpTime.load(), frameUs);
    }

    // In long-exposure mode the reads go back into the frame's own buffer only after the ring has
    // taken the frame (QueueMissing above, on the next attempt or in the drop handling).
    CollectChunks(firstWaitMs, frameUs, next, !longExp);

    if (longExp) Log("Long exp:Get one Frame %d\n", static_cast<int>(cam_.lExpTime.load() / 1000));
    if (!cam_.bAutoBandwidth) cam_.iPrevAutoBandwidth = 0;

    Next result;
    if (lastOk_ && total_ == frameBytes_)
        result = CheckFrame(cur, next, frameUs, longExp);
    else
        result = HandleFailure(next, frameUs, longExp);
    if (result == Next::Attempt && longExp) QueueMissing(buf1_);
    return result;
}

void CaptureRun::CollectChunks(uint32_t firstWaitMs, int32_t frameUs, uint8_t *next, bool requeue) {
    total_ = 0;
    lastOk_ = false;
    waitMs_ = firstWaitMs;
    for (int i = 0; i < chunks_; ++i) {
        bool waitOk = false;
        int32_t bytes = 0;
        uint32_t error = 0;
        const bool ok = Collect(i, waitMs_, &waitOk, &bytes, &error);
        if (!waitOk) {
            Log("wait for xfer error:%d %d\n", static_cast<int>(error), i);
            waitMs_ = 1;
        } else {
            waitMs_ = policy_.NextChunkWaitMs(frameUs, chunks_);
        }
        total_ += static_cast<uint64_t>(bytes);
        lastOk_ = ok;
        if (requeue) Queue(i, next);
    }
}

CaptureRun::Next CaptureRun::CheckFrame(uint8_t *cur, uint8_t *next, int32_t frameUs, bool longExp) {
    const uint32_t words = frameBytes_ / 2;
    const int answer = cam_.pCirBuf->InsertBuff(cur, frameBytes_, kHeadMark, 0, kTailMark, words - 1, 1, words - 2);
    // SetGainExpFunc measures every whole frame, also one the ring had no room for; long
    // exposures get their steps from this thread below.
    if (answer != CirBuf::kInsertBadMarks && !longExp) cam_.KeepAutoSamples(cur, frameBytes_);
    if (answer == CirBuf::kInsertAccepted) {
        WaitRingCopy(cur);
        reload_ = false;
        if (snap_) {
            Log("snap: EXP_SUCCESS\n");
            cam_.iSnapStatus = EXP_SUCCESS;
            return Next::End;
        }
        if (toggle_ && (cam_.lExpTime.load() >= static_cast<uint64_t>(kAutoStepLimitUs) || frameUs >= kAutoStepLimitUs)) {
            if (cam_.bAutoExp || cam_.bAutoGain) cam_.AutoExpGain(cur, frameBytes_);
            if (d_.whiteBalanceStep && cam_.bAutoWB && cam_.CapFlag(kCapColor)) cam_.AutoWB_RAW(cur, frameBytes_);
        }
        return Next::Attempt;
    }
    if (answer == CirBuf::kInsertNotTaken) {
        const int dropped = ++cam_.iDroppedFrames;
        if (d_.dropMessages) Log("Frame is dropped due to the busy buffer. Total dropped frames: %d\n", dropped);
        return Next::Attempt;
    }
    Log("head:0x%x COUNT:%d tail:0x%x count:%d\n", Word(cur, 0), Word(cur, 1), Word(cur, words - 1),
        Word(cur, words - 2));
    ++failed_;
    HandleDrop(next, false);
    return Next::Attempt;
}

CaptureRun::Next CaptureRun::HandleFailure(uint8_t *next, int32_t frameUs, bool longExp) {
    if (longExp && cam_.bDDR) {
        uint8_t status = 0;
        cam_.ReadFPGAReg(kStatusReg, status);
        Log("Buffer status:%x\n", status);
        if ((status & kFrameHeldBit) && reloads_ < d_.maxReloads) {
            reload_ = true;
            ++reloads_;
            HandleDrop(next, true);
            return Next::Attempt;
        }
        if (reloads_ >= d_.maxReloads)
            Log("USB cable has an exception, reload failed!\n");
        else
            Log("Data in cache is invalid, could not reload!\n");
        reload_ = false;
        reloads_ = 0;
    }
    ++failed_;
    Log("get len:0x%x drop:%d  frametime:%dus waittime:%dms\n", static_cast<uint32_t>(total_), failed_, frameUs,
        static_cast<int>(waitMs_));
    if (snap_ && longExp) {
        cam_.ResetDevice();
        Log("after ResetDevice\n");
        HandleDrop(next, false);
        return Next::Attempt;
    }
    if (total_ == 0) {
        ++empty_;
        Log("nothing get count:%d\n", empty_);
        if (d_.emptyReadsBeforeReset > 0 && empty_ >= d_.emptyReadsBeforeReset) {
            Log("no frame more than 5, reset!\n");
            cam_.ResetDevice();
            SleepMs(kResetSettleMs);
            RunSequence(cam_, d_.stopAtEnd);
            SleepMs(kRestartGapMs);
            RunSequence(cam_, d_.startStream);
            empty_ = 0;
            reload_ = false;
            failed_ = 0;
        }
        return Next::Attempt;
    }
    HandleDrop(next, false);
    return Next::Attempt;
}

void CaptureRun::HandleDrop(uint8_t *next, bool fromReload) {
    if (!fromReload && !reload_) {
        const int dropped = ++cam_.iDroppedFrames;
        if (d_.dropMessages) Log("Total dropped frames: %d\n", dropped);
    }
    empty_ = 0;
    Log("drop frames:%d\n", failed_);

    const uint32_t now = GetTickCount32();
    const bool autoBandwidth = cam_.bAutoBandwidth;
    if (autoBandwidth && cam_.iPrevAutoBandwidth.load() == 0) windowStart_ = now;
    cam_.iPrevAutoBandwidth = autoBandwidth ? 1 : 0;
    if (now - windowStart_ < kBandwidthWindowMs && autoBandwidth && failed_ >= kBurstFailures) {
        failed_ = 0;
        const uint32_t delta = now - lastBurst_;
        lastBurst_ = now;
        if (delta < kBurstSpacingMs) {
            Log("time from start:%d   time_delta:%d \n", static_cast<int>(now - windowStart_), static_cast<int>(delta));
            cam_.SetFPSPerc(cam_.iBandwidthPerc - kBandwidthStep, cam_.bAutoBandwidth);
        }
        Log("BAD delta time:%d pkg:%x\n", static_cast<int>(delta), static_cast<unsigned>(cam_.iPkg.load()));
    } else if (failed_ == kTryLowerMessageAt) {
        Log("try lowing pkg!!\n");
    }

    // Back on a frame boundary: flush the pipe and queue the whole frame again.
    cam_.ResetEndPoint();
    for (int i = 0; i < chunks_; ++i) {
        bool waitOk = false;
        int32_t bytes = 0;
        Collect(i, kDropCollectMs, &waitOk, &bytes);
        Queue(i, next);
    }
}

void CaptureRun::End() {
    cam_.iDroppedFrames = 0;
    RunSequence(cam_, d_.stopAtEnd);
    cam_.ResetEndPoint();
    cam_.ClearAutoSamples();
    if (!snap_ && cam_.pCirBuf) cam_.pCirBuf->ResetCirBuff();
    if (ep_) ep_->Abort();
    for (int i = 0; i < chunks_; ++i) {
        if (!slots_[i].read) continue;
        if (!ep_->WaitRead(slots_[i].read, kEndCollectMs)) ep_->Abort();
        bool waitOk = false;
        int32_t bytes = 0;
        Collect(i, 0, &waitOk, &bytes);
    }
    if (!snap_) cam_.StopSetGainExpThr();
    Log("working thread exit!\n");
    const int32_t snapStatus = cam_.iSnapStatus;
    cam_.iExpStatus = snapStatus == EXP_WORKING ? EXP_FAILED : snapStatus;
}

bool CaptureRun::Collect(int i, uint32_t waitMs, bool *waitOk, int32_t *bytes, uint32_t *waitError) {
    Slot &s = slots_[i];
    *waitOk = false;
    *bytes = 0;
    if (waitError) *waitError = usb::kErrorNotFound;  // no read was queued in the slot
    if (!s.read || !ep_) return false;
    *waitOk = waitMs > 0 ? ep_->WaitRead(s.read, waitMs) : false;
    if (!*waitOk) {
        if (waitError) *waitError = ep_->LastError();
        ep_->CancelRead(s.read);  // answers "not found" when it completed meanwhile
    }
    int32_t got = static_cast<int32_t>(s.length);
    const bool ok = ep_->FinishRead(s.read, got);
    s.read = nullptr;
    *bytes = std::clamp<int32_t>(got, 0, static_cast<int32_t>(s.length));
    return ok;
}

void CaptureRun::Queue(int i, uint8_t *buf) {
    Slot &s = slots_[i];
    if (s.read || !ep_) return;
    s.read = ep_->BeginRead(buf + static_cast<size_t>(i) * kChunkBytes, static_cast<int32_t>(s.length));
}

void CaptureRun::QueueMissing(uint8_t *buf) {
    for (int i = 0; i < chunks_; ++i)
        if (!slots_[i].read) Queue(i, buf);
}

void CaptureRun::WaitRingCopy(uint8_t *buf) {
    const uint32_t start = GetTickCount32();
    while (cam_.pCirBuf->InsertPending()) {
        if (GetTickCount32() - start > kRingCopyLimitMs) {
            Log("ring copy still pending after %u ms\n", kRingCopyLimitMs);
            return;
        }
        // A copy takes well under a millisecond for most frames: spin briefly, then sleep.
        if (GetTickCount32() - start < 1)
            std::this_thread::yield();
        else
            SleepMs(1);
    }
    const uint32_t words = frameBytes_ / 2;
    for (uint32_t w : {0u, 1u, words - 2, words - 1}) buf[2 * w] = buf[2 * w + 1] = 0;
}

}  // namespace

void RunSequence(CCameraBase &cam, Sequence steps) {
    for (const Step &s : steps) {
        switch (s.op) {
        case Step::Request:
            cam.SendCMD(static_cast<uint8_t>(s.arg));
            break;
        case Step::SetBit:
            cam.SetFPGARegBit(s.arg, s.value, true);
            break;
        case Step::ClearBit:
            cam.SetFPGARegBit(s.arg, s.value, false);
            break;
        case Step::Sensor:
            cam.WriteSensorReg(s.arg, s.value);
            break;
        case Step::Sleep:
            SleepMs(s.arg);
            break;
        }
    }
}

uint64_t CapturePolicy::BufferBytes(CCameraBase &cam) const {
    return static_cast<uint64_t>(std::max(cam.iMaxWidth, 0)) * static_cast<uint64_t>(std::max(cam.iMaxHeight, 0)) * 2;
}

uint32_t CapturePolicy::FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const {
    // The period is compared as the unsigned widening of a signed number, as the camera's
    // timing values always have been; a negative period thus counts as very long.
    if (expUs < static_cast<uint64_t>(static_cast<int64_t>(frameUs))) return ClampMs(2 * int64_t{frameUs} / 1000 + 50);
    if (expUs < 1000000) return ClampMs(static_cast<int64_t>(expUs / 1000) + 1000);
    return ClampMs(static_cast<int64_t>(expUs / 1000) + 2000);
}

uint32_t CapturePolicy::NextChunkWaitMs(int32_t frameUs, int chunks) const {
    return ClampMs((frameUs / 1000) / std::max(chunks, 1) + 100);
}

uint32_t LongExposureWaitMs(uint64_t expUs, uint32_t minMs, uint32_t preStopMs) {
    const uint64_t ms = std::max<uint64_t>(expUs / 1000, minMs);
    return ms > preStopMs ? ClampMs(static_cast<int64_t>(std::min<uint64_t>(ms - preStopMs, UINT32_MAX))) : 0;
}

void CapturePolicy::RunLongExposure(CCameraBase &cam, const std::atomic<bool> &running, uint64_t expUs) const {
    const LongExposureDesign &le = design.longExposure;
    RunSequence(cam, le.open);
    // Taken once: a new exposure during the wait ends the wait, it never stretches or shortens it.
    const uint32_t waitMs = LongExposureWaitMs(expUs, le.minMs, le.preStopMs);
    if (expUs / 1000 <= le.minMs) {
        SleepMs(waitMs);
    } else {
        const uint32_t start = GetTickCount32();
        uint32_t step = 0, now = start;
        do {
            for (const TimedStep &ts : le.during) {
                if (ts.at == step) {
                    RunSequence(cam, Sequence(&ts.step, 1));
                    break;
                }
            }
            if (!running.load() || cam.lExpTime.load() != expUs) break;
            now = GetTickCount32();
            SleepMs(le.stepMs);
            ++step;
        } while (now - start < waitMs);  // unsigned: right across a wrap of the tick count
    }
    RunSequence(cam, le.close);
}

void RunCapture(CCameraBase &cam, std::atomic<bool> *running, const CapturePolicy &policy) {
    CaptureRun run(cam, running, policy);
    run.Run();
}

}  // namespace orq::capture
