// The simulated camera's frame engine and bulk-in pipe, and the connections the library uses.
//
// Frames leave the camera one at a time: a frame that has come due waits in the camera until
// reads are queued for it (the host drives a bulk pipe). With its frame memory in use, a free-run
// camera reads the next frame that comes due meanwhile into the memory and sends it as soon as the
// one before has left; frames that come due while the memory is full, or without a memory while
// one waits, are skipped. The frame thread writes a frame's bytes straight into the queued reads,
// in queue order; a read ends when it is full or when the frame ends in it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "platform/Platform.h"
#include "sdk/core/Log.h"
#include "sim/SimCameraState.h"

namespace orq::sim {

void PinHostPages(uint8_t *buffer, size_t length) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    static const uintptr_t kPage = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<uintptr_t>(page) : uintptr_t{4096};
    }();
    // Whole pages inside the buffer only; a kernel without the advice refuses it, and the pages
    // are then faulted in as they are written.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + length) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
#if defined(__SANITIZE_THREAD__)
    __builtin___tsan_write_range(buffer, static_cast<long>(length));
#endif
}

namespace {

constexpr uint64_t kMaxFrameBytes = 512ull << 20;
constexpr size_t kMaxReadsInFlight = 1024;
constexpr size_t kMaxReadRecords = 4096;  // reads in flight plus those done and not yet collected
constexpr double kMinPeriodUs = 100.0;
constexpr double kDefaultPeriodUs = 50000.0;  // before the driver programs any timing
constexpr auto kIdleWake = std::chrono::milliseconds(200);
constexpr size_t kMaxTriggersQueued = 64;
// How long (real time) a host waiting on a test clock gives the frame thread to write a frame
// that is on its way (SimBulkIn::WaitPacedInTestTime).
constexpr auto kPacedWriteWait = std::chrono::seconds(20);

// Re-encodes host-order 16-bit samples as the design sends them.
void Encode(uint8_t *p, uint64_t samples, SampleEncoding encoding) {
    if (encoding == SampleEncoding::Little16) return;
    for (uint64_t i = 0; i < samples; ++i, p += 2) {
        const uint16_t v = static_cast<uint16_t>(p[0] | p[1] << 8);
        if (encoding == SampleEncoding::Big16) {
            p[0] = static_cast<uint8_t>(v >> 8);
            p[1] = static_cast<uint8_t>(v);
        } else {  // Packed12: the sample's top 12 bits, bits 11..4 first, then bits 3..0; the
                  // second byte's high nibble carries whatever the controller left there
            p[0] = static_cast<uint8_t>(v >> 8);
            p[1] = static_cast<uint8_t>(((v >> 4) & 0x0F) | ((i * 0x50 + 0x30) & 0xF0));
        }
    }
}

// Writes bytes [offset, offset + n) of a frame: pixel data with the frame's marks over it.
void WriteFrameBytes(const FrameJob &job, uint64_t offset, uint8_t *dst, uint64_t n) {
    const FrameInfo &f = job.info;
    const uint64_t bpp = f.bytesPerPixel, width = f.width;
    const uint64_t pixelBytes = width * f.height * bpp;
    uint8_t *out = dst;
    uint64_t pos = offset;
    const uint64_t end = offset + n;
    const SampleEncoding encoding = bpp == 2 ? job.encoding : SampleEncoding::Little16;
#if defined(__SANITIZE_THREAD__)
    // The rows are filled where the sanitizer does not look (SimPixels.cpp): the camera's writes
    // into the host's buffer are told here, whole.
    __builtin___tsan_write_range(dst, static_cast<long>(n));
#endif
    auto fill = [&](uint64_t row, uint64_t col, uint64_t count, uint8_t *to) {
        FillFrameRow(*job.pixels, f, static_cast<uint32_t>(row), static_cast<uint32_t>(col), static_cast<uint32_t>(count), to);
    };
    auto onePixel = [&](uint64_t p, uint8_t (&tmp)[2]) {
        fill(p / width, p % width, 1, tmp);
        Encode(tmp, 1, encoding);
    };
    if (width == 0 || bpp == 0 || pos >= pixelBytes) {
        std::memset(out, 0, n);
    } else {
        uint8_t tmp[2] = {};
        if (pos % bpp != 0) {  // a read that began inside a 16-bit sample
            onePixel(pos / bpp, tmp);
            *out++ = tmp[pos % bpp];
            ++pos;
        }
        const uint64_t dataEnd = std::min(end, pixelBytes);
        while (pos + bpp <= dataEnd) {
            const uint64_t p = pos / bpp;
            const uint64_t col = p % width;
            const uint64_t count = std::min(width - col, (dataEnd - pos) / bpp);
            fill(p / width, col, count, out);
            Encode(out, count, encoding);
            out += count * bpp;
            pos += count * bpp;
        }
        if (pos < dataEnd) {  // a read that ends inside a 16-bit sample
            onePixel(pos / bpp, tmp);
            *out++ = tmp[0];
            ++pos;
        }
        if (pos < end) std::memset(out, 0, end - pos);
    }
    for (int i = 0; i < job.markCount; ++i) {
        const FrameMark &m = job.marks[static_cast<size_t>(i)];
        const uint8_t bytes[2] = {static_cast<uint8_t>(m.value & 0xFF), static_cast<uint8_t>(m.value >> 8)};
        for (uint64_t b = 0; b < 2; ++b) {
            const uint64_t at = m.byteOffset + b;
            if (at >= offset && at < end) dst[at - offset] = bytes[b];
        }
    }
}

}  // namespace

double SimCamera::State::PeriodUs() const {
    double us = periodOverrideUs > 0 ? periodOverrideUs : personality->FramePeriodUs(regs);
    if (!(us > 0.0)) us = kDefaultPeriodUs;
    return std::max(us, kMinPeriodUs);
}

bool SimCamera::State::OutputOpen(Clock::time_point now) const {
    const ControlMap &c = personality->Controls();
    return present && streaming && !stalled && now >= stallUntil && !regs.FpgaBit(c.dataStopReg, c.dataStopBit) &&
           personality->SensorStreaming(regs);
}

void SimCamera::State::StreamOn(Clock::time_point now) {
    streaming = true;
    rowsResetAt = now;
    syncAwaitRelease = true;
    syncArmed = false;
    syncPulses = 0;
    BeginPeriod(now);
    if (!threadRunning) {
        // A previous frame thread has left its loop (it cleared threadRunning under this lock).
        if (thread.joinable()) thread.join();
        try {
            threadRunning = true;
            thread = std::thread([this, serial = ++threadSerial] {
                // The camera makes its frames whatever the host's threads do: this thread runs at
                // the priority the library's capture threads take, so they cannot starve it.
                platform::RaiseThisThread();
                std::unique_lock<std::mutex> lk(m);
                RunFrameThread(lk, serial);
            });
        } catch (...) {
            threadRunning = false;  // no thread, no frames
        }
    }
    frameCv.notify_all();
}

void SimCamera::State::BeginPeriod(Clock::time_point now, bool fromLongExposure) {
    nextDue = now + std::chrono::microseconds(static_cast<int64_t>(PeriodUs()));
    // A sensor that leaves long-exposure mode begins its first frame at once, on the frame length
    // and shutter it holds then (those of the mode's short frames): a write that follows reaches
    // only the frames after, and no row of this frame began its exposure before the frame did. A
    // sensor that starts streaming is still taking the writes that follow its start: its first
    // frame gets the exposure programmed when it is sent.
    periodExposureUs = fromLongExposure ? personality->ExposureUs(regs) : -1.0;
}

void SimCamera::State::FollowMemory() {
    if (memory.active && (Mode() != OutputMode::FreeRun || !DdrInUse())) DiscardMemoryFrame();
}

void SimCamera::State::FollowSensorGate(bool wasStreaming, OutputMode modeBefore, Clock::time_point now) {
    FollowMemory();
    if (!personality->SensorStreaming(regs) || Mode() != OutputMode::FreeRun) return;
    if (wasStreaming && modeBefore == OutputMode::FreeRun) return;
    BeginPeriod(now, wasStreaming && modeBefore == OutputMode::LongExposure);
    frameCv.notify_all();
}

void SimCamera::State::StreamOff() {
    if (streaming) ++stats.streamStops;
    streaming = false;
    DiscardJob();
    longFramePending = false;
    // The exposures under way end with the stream; their frames are never sent.
    triggered.clear();
    softLevel = HeldTrigger{};
    resendPending = false;
    frameCv.notify_all();
}

namespace {

void Discard(FrameJob &j, SimStats &stats) {
    if (j.active) ++stats.framesDiscarded;
    if (j.active && j.faulted) ++stats.faultedFramesDiscarded;
    j.active = false;
    j.pixels.reset();
}

}  // namespace

void SimCamera::State::DiscardJob() {
    Discard(job, stats);
    DiscardMemoryFrame();
}

void SimCamera::State::DiscardMemoryFrame() { Discard(memory, stats); }

bool SimCamera::State::Agrees() {
    const std::string why = personality->Disagreement(regs, Mode());
    return why.empty() || Disagree(why);
}

bool SimCamera::State::Disagree(const std::string &why) {
    ++stats.disagreements;
    const std::string_view kind = std::string_view(why).substr(0, why.find(':'));
    const auto seen = [kind](const std::string &t) { return std::string_view(t).substr(0, t.find(':')) == kind; };
    if (std::none_of(disagreementTexts.begin(), disagreementTexts.end(), seen) && disagreementTexts.size() < 64) {
        disagreementTexts.push_back(why);
        LogPrint(-1, "SimCamera", "simulated camera 0x%04X: %s%s\n", config.productId, why.c_str(),
                 config.strict ? "; no frame sent" : "");
    }
    return !config.strict;
}

bool SimCamera::State::LevelTriggered() const {
    const ControlMap &c = personality->Controls();
    return regs.FpgaBit(c.levelTriggerReg, c.levelTriggerBit);
}

void SimCamera::State::QueueTriggered(Clock::time_point exposureEnd, double exposureUs) {
    const double readoutUs = personality->TriggerReadoutUs(regs);
    const auto due = exposureEnd + std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, readoutUs)));
    if (triggered.size() < kMaxTriggersQueued) triggered.push_back(TriggeredFrame{due, std::max(0.0, exposureUs)});
    frameCv.notify_all();
}

void SimCamera::State::PendLongFrame(Clock::time_point now, double releaseUs) {
    longFramePending = true;
    const auto release = std::chrono::microseconds(static_cast<int64_t>(std::max(0.0, releaseUs)));
    // A gate closed under a host's test clock: the frame leaves now, and its reads land by that
    // clock at the read-out's pace.
    longFrameTestTime = platform::ThreadTestClock::Current() != nullptr;
    longFrameDue = (longFrameTestTime ? Clock::now() : now) + release;
    longFrameReadout = now + release;
}

void SimCamera::State::ArmSelfTimedEnd(Clock::time_point opened) {
    selfTimedEnded = false;
    // What the camera times itself, however long the host would hold the gate (infinite: it times
    // nothing, the hold is the exposure). A gate opened under a host's test clock is closed by that
    // clock, which the camera's own does not follow: the closing ends the exposure, as timed.
    const bool timesItself = exposureLong && platform::ThreadTestClock::Current() == nullptr;
    const double timed = timesItself ? personality->LongExposureUs(regs, std::numeric_limits<double>::infinity())
                                     : std::numeric_limits<double>::infinity();
    selfTimedPending = std::isfinite(timed);
    if (!selfTimedPending) return;
    selfTimedUs = std::max(0.0, timed);
    selfTimedEnd = opened + std::chrono::microseconds(static_cast<int64_t>(selfTimedUs));
    frameCv.notify_all();
}

void SimCamera::State::EndExposure(Clock::time_point at, double exposureUs, std::chrono::microseconds hostDelay,
                                   bool hostHeld) {
    // The exposure's frame is a long one when the exposure began in long-exposure mode: the FPGA
    // took it as such, and a host that left the mode meanwhile still gets it.
    const OutputMode mode = Mode();
    const bool longExp = mode == OutputMode::LongExposure || (exposureLong && mode != OutputMode::Triggered);
    const uint32_t needed = personality->HandshakeNeeded();
    const bool handshakeOk = !longExp || (handshakeSeen & needed) == needed ||
                             Disagree("long-exposure handshake: rows held 0x" + std::to_string(handshakeSeen) + " of 0x" +
                                      std::to_string(needed));
    if (longExp && streaming && handshakeOk) {
        PendLongFrame(at, 0.0);
        longExposureUs = exposureUs;
        longExposureHostDelay = hostDelay;
        longExposureHostHeld = hostHeld;
    }
}

void SimCamera::State::TriggerEdge(Clock::time_point now) {
    const double us = std::max(0.0, personality->TriggeredExposureUs(regs));
    QueueTriggered(now + std::chrono::microseconds(static_cast<int64_t>(us)), us);
}

void SimCamera::State::MakeFrame(FrameJob &out, Clock::time_point due, bool resend, bool longFrame, double triggeredUs) {
    FrameJob j;
    j.due = due;
    j.begun = Clock::now();
    if (resend) {
        if (!held.valid) return;
        j.info = held.info;
        j.encoding = held.encoding;
        j.bytes = held.bytes;
        j.resend = true;
    } else {
        const FrameFormat fmt = personality->Format(regs);
        if (fmt.bytes == 0 || fmt.bytes > kMaxFrameBytes) return;  // nothing the camera can send
        if (fmt.declaredBytes != 0 && fmt.declaredBytes != fmt.bytes) ++stats.frameSizeMismatches;
        if (!Agrees()) return;
        const OutputMode mode = Mode();
        FrameInfo &f = j.info;
        f.width = fmt.width;
        f.height = fmt.height;
        f.bytesPerPixel = fmt.bytesPerPixel;
        f.originX = fmt.originX;
        f.originY = fmt.originY;
        f.binStep = std::max<uint32_t>(fmt.binStep, 1);
        f.binSums = fmt.binSums && f.binStep > 1;
        j.encoding = fmt.encoding;
        f.counter = ++frameCounter;
        f.sensor = config.sensor;
        f.stamped = stampFrames;
        double programmed = longFrame                                              ? longExposureUs
                            : triggeredUs >= 0.0                                   ? triggeredUs
                            : mode == OutputMode::FreeRun && periodExposureUs >= 0.0 ? periodExposureUs
                                                                                    : personality->ExposureUs(regs);
        if (!(programmed > 0.0)) programmed = PeriodUs();
        f.exposureUs = exposureOverrideUs >= 0.0 ? exposureOverrideUs : programmed;
        f.timedByHost = longFrame;
        f.hostDelayUs = longFrame ? static_cast<double>(longExposureHostDelay.count()) : 0.0;
        f.heldByHost = longFrame && longExposureHostHeld;
        f.gainDb = gainOverrideDb >= 0.0 ? gainOverrideDb : personality->GainDb(regs);
        framesMade.push_back(MadeFrame{f.counter, f.originX, f.originY, f.width, f.height, f.binStep, f.binSums,
                                       f.bytesPerPixel, f.exposureUs, f.heldByHost, f.hostDelayUs, f.gainDb});
        if (framesMade.size() > 4096) framesMade.pop_front();
        personality->ColourGains(regs, f.colourGain);
        j.bytes = fmt.bytes;
        // The frame memory keeps a long exposure or a triggered frame until the next frame
        // passes through it; a video frame is sent once and not kept for sending again.
        if ((longFrame || triggeredUs >= 0.0) && DdrInUse())
            held = HeldFrame{true, f, fmt.encoding, fmt.bytes};
        else if (DdrInUse())
            held.valid = false;
    }
    j.markCount = personality->Marks(j.bytes, j.info.counter, j.marks);
    if (longFrame && !resend) {
        j.lineUs = std::max(0.0, personality->ReadoutLineUs(regs));
        j.rowBytes = uint64_t{j.info.width} * j.info.bytesPerPixel;
        j.readoutStart = longFrameReadout;
        j.testTime = longFrameTestTime;
    }

    if (!faults.empty()) {
        FaultEntry &fe = faults.front();
        const FrameFault fault = fe.fault;
        const uint64_t shortBytes = fe.shortBytes;
        if (--fe.remaining <= 0) faults.pop_front();
        j.faulted = true;
        switch (fault) {
        case FrameFault::Empty:
            // Emptied by the frame thread as reads come: a frame that comes due while the host
            // has no read queued still reaches the host as empty reads.
            j.empty = true;
            break;
        case FrameFault::Short:
            j.bytes = std::clamp<uint64_t>(shortBytes ? shortBytes : j.bytes / 2, 1, j.bytes);
            break;
        default:
            for (int i = 0; i < j.markCount; ++i) {
                FrameMark &m = j.marks[static_cast<size_t>(i)];
                if ((fault == FrameFault::WrongHead && m.role == MarkRole::Head) ||
                    (fault == FrameFault::WrongTail && m.role == MarkRole::Tail))
                    m.value = static_cast<uint16_t>(~m.value);
                if (fault == FrameFault::WrongCounter && m.role == MarkRole::CounterCopy)
                    m.value = static_cast<uint16_t>(m.value + 1);
            }
            break;
        }
    }
    j.pixels = pixels;
    j.serial = ++jobSerial;
    j.active = true;
    out = std::move(j);
}

std::thread SimCamera::State::RetireFrameThread() {
    ++threadSerial;
    threadRunning = false;
    frameCv.notify_all();
    return std::move(thread);
}

void SimCamera::State::RunFrameThread(std::unique_lock<std::mutex> &lk, uint64_t serial) {
    const auto advance = [this](Clock::time_point now) {
        nextDue += std::chrono::microseconds(static_cast<int64_t>(PeriodUs()));
        if (nextDue <= now) BeginPeriod(now);
        periodExposureUs = personality->ExposureUs(regs);
    };
    while (!stopThread && streaming && present && serial == threadSerial) {
        const auto now = Clock::now();
        // The camera's own timer ends a long exposure it times, the gate still held: its frame
        // comes now; the camera timed it, no host held it.
        if (exposureRunning && selfTimedPending && now >= selfTimedEnd) {
            selfTimedPending = false;
            selfTimedEnded = true;
            EndExposure(selfTimedEnd, selfTimedUs, std::chrono::microseconds{0}, false);
        }
        const bool open = OutputOpen(now);
        const OutputMode mode = Mode();
        FollowMemory();  // the controller's requests may have changed the mode too
        // A long exposure holds the sensor until the host ends it, and its frame is read out
        // before the next free-run frame starts.
        const bool heldForLong = (exposureRunning && exposureLong) || longFramePending;
        // The memory's frame leaves next, before any that comes due from now on.
        if (open && !job.active && memory.active) {
            job = std::move(memory);
            memory = FrameJob{};
        }
        if (open && mode == OutputMode::FreeRun && !heldForLong && now >= nextDue) {
            if (!job.active)
                StartJob(nextDue, false);
            else if (DdrInUse() && !memory.active)
                MakeFrame(memory, nextDue, false);  // read into the memory while the previous one leaves
            else
                ++stats.framesSkipped;  // the camera had to drop it: no room for it behind the unread one
            advance(now);
        }
        if (open && !job.active) {
            if (resendPending) {
                resendPending = false;
                StartJob(resendAskedAt, true);
            } else if (mode != OutputMode::Triggered && longFramePending && now >= longFrameDue) {
                longFramePending = false;
                StartJob(longFrameDue, false, true);
            } else if (mode == OutputMode::Triggered && !triggered.empty() && now >= triggered.front().due) {
                const TriggeredFrame t = triggered.front();
                triggered.pop_front();
                StartJob(t.due, false, false, t.exposureUs);
            }
        }
        if (open && !holdBytes && job.active && job.empty && !queue.empty()) {
            ReadRecord *r = queue.front();
            job.sent += static_cast<uint64_t>(r->length);
            r->received = 0;
            Complete(r, usb::kErrorSuccess);
            if (job.sent >= job.bytes) {
                ++stats.emptyReads;
                job.active = false;
                job.pixels.reset();
            }
            continue;
        }
        const auto unheld = std::find_if(queue.begin(), queue.end(), [](const ReadRecord *q) { return !q->held; });
        if (open && !holdBytes && job.active && unheld != queue.end()) {
            ReadRecord *r = *unheld;
            if (lateReads > 0 && !r->late && r->received == 0) {
                if (lateSkip > 0) {
                    --lateSkip;
                } else {
                    r->late = true;
                    --lateReads;
                }
            }
            const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(r->length - r->received), job.bytes - job.sent);
            const FrameJob snapshot = job;  // the job may be discarded while we write
            const uint64_t offset = job.sent;
            uint8_t *dst = r->buffer + r->received;
            r->filling = true;
            ++filling;
            lk.unlock();
            WriteFrameBytes(snapshot, offset, dst, n);
            lk.lock();
            r->filling = false;
            --filling;
            r->received += static_cast<int32_t>(n);
            const bool sameJob = job.active && job.serial == snapshot.serial;
            if (sameJob) job.sent += n;
            const bool frameEnd = sameJob && job.sent >= job.bytes;
            const bool readEnds = r->received == r->length || frameEnd || !sameJob;
            // A frame read out at its line's pace: the read's last row is read out at `arrives`.
            const bool paced = sameJob && snapshot.lineUs > 0.0;
            const Clock::time_point arrives = paced ? snapshot.ArrivalOf(offset + n) : Clock::time_point{};
            if (r->cancelAsked) {
                Complete(r, r->cancelStatus);
            } else if (readEnds && r->late) {
                r->held = true;  // its bytes are in; it lands when the host looks again (WaitRead)
            } else if (readEnds && paced && (snapshot.testTime || arrives > Clock::now())) {
                r->held = true;  // it lands once its rows have been read out (WaitRead)
                r->lateTimed = true;
                r->lateAt = arrives;
                r->paceInTestTime = snapshot.testTime;
            } else if (readEnds) {
                Complete(r, usb::kErrorSuccess);
            }
            if (frameEnd) {
                ++stats.framesSent;
                const Clock::time_point sentAt =
                    paced && !snapshot.testTime ? std::max(arrives, Clock::now()) : Clock::now();
                AppendBounded(frameTimings, FrameTiming{job.info.counter, job.due, job.begun, sentAt});
                if (job.resend) ++stats.framesResent;
                job.active = false;
                job.pixels.reset();
            }
            eventCv.notify_all();
            continue;
        }
        auto wake = now + kIdleWake;
        if (open && mode == OutputMode::FreeRun) wake = std::min(wake, nextDue);
        if (open && mode != OutputMode::Triggered && longFramePending && !job.active)
            wake = std::min(wake, longFrameDue);
        if (exposureRunning && selfTimedPending) wake = std::min(wake, selfTimedEnd);
        if (open && mode == OutputMode::Triggered && !triggered.empty() && !job.active)
            wake = std::min(wake, triggered.front().due);
        if (stallUntil > now) wake = std::min(wake, stallUntil);
        frameCv.wait_until(lk, wake);
    }
    if (serial == threadSerial) threadRunning = false;
}

// ---------------------------------------------------------------------------------------------
// The bulk-in pipe

ReadRecord *SimCamera::State::Find(const usb::BulkRead *handle) const {
    if (!handle) return nullptr;
    for (const auto &r : pool)
        if (r->inUse && reinterpret_cast<const usb::BulkRead *>(r.get()) == handle) return r.get();
    return nullptr;
}

void SimCamera::State::Complete(ReadRecord *r, uint32_t status) {
    r->done = true;
    r->status = status;
    auto it = std::find(queue.begin(), queue.end(), r);
    if (it != queue.end()) queue.erase(it);
    eventCv.notify_all();
}

void SimCamera::State::CompleteAll(uint32_t status, std::unique_lock<std::mutex> &lk) {
    for (ReadRecord *r : std::vector<ReadRecord *>(queue.begin(), queue.end())) {
        if (r->filling) {
            r->cancelAsked = true;
            r->cancelStatus = status;
        } else {
            Complete(r, status);
        }
    }
    // A fill in progress ends after one read's worth of bytes; then its read completes too.
    eventCv.wait(lk, [this] { return filling == 0; });
}

void SimCamera::State::Release(ReadRecord *r) {
    *r = ReadRecord{};
    freeRecords.push_back(r);
}

namespace {

usb::BulkRead *Handle(ReadRecord *r) { return reinterpret_cast<usb::BulkRead *>(r); }

class SimControl final : public usb::ControlEndpoint {
public:
    SimControl(SimCamera::State &s, uint64_t generation) : s_(s), generation_(generation) {}
    bool VendorRequest(usb::Direction dir, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                       int32_t &length, uint32_t timeoutMs) override {
        return ControlTransfer(s_, generation_, dir, request, value, index, data, length, timeoutMs);
    }

private:
    SimCamera::State &s_;
    uint64_t generation_;
};

class SimBulkIn final : public usb::BulkInEndpoint {
public:
    SimBulkIn(SimCamera::State &s, uint64_t generation, uint64_t owner)
        : s_(s), generation_(generation), owner_(owner) {}

    bool Abort() override {
        std::unique_lock<std::mutex> lk(s_.m);
        if (!s_.Alive(generation_)) return Fail(usb::kErrorDeviceGone);
        s_.CompleteAll(usb::kErrorOperationAborted, lk);
        s_.DiscardJob();  // what was left of the frame is flushed with the pipe
        return true;
    }

    bool Reset() override {
        std::lock_guard<std::mutex> lk(s_.m);
        if (!s_.Alive(generation_)) return Fail(usb::kErrorDeviceGone);
        s_.DiscardJob();
        ++s_.stats.pipeResets;
        return true;
    }

    void SetXferSize(uint32_t bytes) override { xferSize_.store(bytes); }
    uint32_t XferSize() const override { return xferSize_.load(); }

    usb::BulkRead *BeginRead(uint8_t *buffer, int32_t length) override {
        if (buffer && length > 0) PinHostPages(buffer, static_cast<size_t>(length));  // outside the lock: it may take a while
        uint32_t lateMs = 0;
        usb::BulkRead *read = QueueRead(buffer, length, lateMs);
        // Queued: the camera may fill it while the call has still to return.
        if (lateMs > 0) platform::SleepMs(lateMs);
        return read;
    }

    usb::BulkRead *QueueRead(uint8_t *buffer, int32_t length, uint32_t &lateMs) {
        std::lock_guard<std::mutex> lk(s_.m);
        if (!s_.Alive(generation_)) return Fail(usb::kErrorDeviceGone), nullptr;
        if (!buffer || length <= 0) return Fail(kErrorInvalidParameter), nullptr;
        if (s_.queue.size() >= kMaxReadsInFlight) return Fail(kErrorInvalidParameter), nullptr;
        ReadRecord *r = nullptr;
        if (!s_.freeRecords.empty()) {
            r = s_.freeRecords.back();
            s_.freeRecords.pop_back();
        } else if (s_.pool.size() >= kMaxReadRecords) {
            return Fail(kErrorInvalidParameter), nullptr;
        } else {
            s_.pool.push_back(std::make_unique<ReadRecord>());
            r = s_.pool.back().get();
        }
        r->buffer = buffer;
        r->length = length;
        r->inUse = true;
        r->owner = owner_;
        AppendBounded(s_.readLengths, length);
        s_.queue.push_back(r);
        s_.frameCv.notify_all();
        lastError_.store(usb::kErrorSuccess);
        lateMs = std::exchange(s_.readReturnLateMs, 0u);
        return Handle(r);
    }

    bool WaitRead(usb::BulkRead *read, uint32_t timeoutMs) override { return Wait(read, timeoutMs, nullptr); }
    bool WaitReadOrWake(usb::BulkRead *read, uint32_t timeoutMs, uint64_t wakesSeen) override {
        return Wait(read, timeoutMs, &wakesSeen);
    }
    void Wake() override {
        {
            std::lock_guard<std::mutex> lk(s_.m);
            ++wakes_;
        }
        s_.eventCv.notify_all();
    }
    uint64_t Wakes() const override {
        std::lock_guard<std::mutex> lk(s_.m);
        return wakes_;
    }

    // A wait for a read that ends early, as on a time-out, once a wake is counted beyond
    // *wakesSeen (when given).
    bool Wait(usb::BulkRead *read, uint32_t timeoutMs, const uint64_t *wakesSeen) {
        std::unique_lock<std::mutex> lk(s_.m);
        ReadRecord *r = s_.Find(read);
        if (!r) return Fail(usb::kErrorNotFound);
        // A late read lands at lateAt, counted from the host's first poll of it that ran out. The
        // waiting thread lands it itself, so a wait that reaches past lateAt always sees it land,
        // however late the thread is woken.
        if (platform::ThreadTestClock *clock = platform::ThreadTestClock::Current())
            if (WaitPacedInTestTime(lk, *r, *clock, timeoutMs)) {
                if (!r->done) return Fail(usb::kErrorIoPending);
                lastError_.store(r->status);
                return true;
            }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const auto lands = [&] { return r->held && r->lateTimed && !r->paceInTestTime && r->lateAt <= deadline; };
        const auto woken = [&] { return wakesSeen && wakes_ != *wakesSeen; };
        for (;;) {
            if (lands() && Clock::now() >= r->lateAt) s_.Complete(r, usb::kErrorSuccess);
            if (r->done || woken() || Clock::now() >= deadline) break;
            s_.eventCv.wait_until(lk, lands() ? r->lateAt : deadline);
        }
        if (!r->done) {
            if (r->late && !r->lateTimed && timeoutMs == 0) {
                r->lateTimed = true;
                r->lateAt = Clock::now() + std::chrono::milliseconds(s_.lateReadMs);
            }
            return Fail(usb::kErrorIoPending);
        }
        lastError_.store(r->status);
        return true;
    }

    // A host on a test clock waiting for a read of a long exposure's frame whose gate it closed
    // under that clock: the camera writes the frame at once (real time, at most kPacedWriteWait),
    // and the read lands when the host's clock reaches its last row's read-out, which the wait
    // moves the clock to; a wait that ends first moves it by the whole wait. Answers false for
    // any other read, which is waited for as usual.
    bool WaitPacedInTestTime(std::unique_lock<std::mutex> &lk, ReadRecord &r, platform::ThreadTestClock &clock,
                             uint32_t timeoutMs) {
        // A frame the camera is sending, or will send once its output is open, at its line's pace.
        const auto pacedFrameComing = [&] {
            if (!s_.streaming || !s_.present) return false;
            return (s_.job.active && s_.job.testTime && s_.job.lineUs > 0.0) ||
                   (s_.longFramePending && s_.longFrameTestTime && s_.personality->ReadoutLineUs(s_.regs) > 0.0);
        };
        if (!r.paceInTestTime && !r.done && !pacedFrameComing()) return false;
        s_.eventCv.wait_for(lk, kPacedWriteWait,
                            [&] { return r.done || r.paceInTestTime || !pacedFrameComing(); });
        if (r.done || !r.paceInTestTime) return r.done;
        const auto now = Clock::time_point(std::chrono::milliseconds(clock.Now()));
        const auto deadline = now + std::chrono::milliseconds(timeoutMs);
        if (r.lateAt > deadline) {
            clock.Advance(timeoutMs);
            return true;
        }
        if (r.lateAt > now)
            clock.Advance(static_cast<uint32_t>(
                std::chrono::ceil<std::chrono::milliseconds>(r.lateAt - now).count()));
        s_.Complete(&r, usb::kErrorSuccess);
        return true;
    }

    bool CancelRead(usb::BulkRead *read) override {
        std::lock_guard<std::mutex> lk(s_.m);
        ReadRecord *r = s_.Find(read);
        if (!r || r->done) return Fail(usb::kErrorNotFound);
        if (r->filling)
            r->cancelAsked = true;  // it completes when the write into it ends
        else
            s_.Complete(r, usb::kErrorOperationAborted);
        return true;
    }

    bool FinishRead(usb::BulkRead *read, int32_t &bytes) override {
        std::unique_lock<std::mutex> lk(s_.m);
        bytes = 0;
        ReadRecord *r = s_.Find(read);
        if (!r) return Fail(usb::kErrorNotFound);
        if (!r->done) {
            // Collecting a read still in flight cancels it first: its buffer is the caller's again.
            if (r->filling)
                r->cancelAsked = true;
            else
                s_.Complete(r, usb::kErrorOperationAborted);
            s_.eventCv.wait(lk, [r] { return r->done; });
        }
        bytes = r->received;
        const uint32_t status = r->status;
        s_.Release(r);
        lastError_.store(status);
        return status == usb::kErrorSuccess;
    }

    uint32_t LastError() const override { return lastError_.load(); }

private:
    bool Fail(uint32_t error) {
        lastError_.store(error);
        return false;
    }

    SimCamera::State &s_;
    uint64_t generation_;
    uint64_t owner_;
    std::atomic<uint32_t> xferSize_{0};
    uint64_t wakes_ = 0;  // under s_.m
    std::atomic<uint32_t> lastError_{usb::kErrorSuccess};
};

class SimConnection final : public usb::DeviceConnection {
public:
    SimConnection(std::shared_ptr<SimCamera> camera, SimCamera::State &s, uint64_t generation, uint64_t id)
        : camera_(std::move(camera)), s_(s), generation_(generation), id_(id), identity_(s.identity),
          control_(s, generation), bulk_(s, generation, id) {}

    // A closed connection takes its reads with it: nothing is written into their buffers later.
    ~SimConnection() override {
        std::unique_lock<std::mutex> lk(s_.m);
        for (const auto &r : s_.pool) {
            if (!r->inUse || r->owner != id_ || r->done) continue;
            if (r->filling)
                r->cancelAsked = true;
            else
                s_.Complete(r.get(), usb::kErrorOperationAborted);
        }
        s_.eventCv.wait(lk, [this] { return s_.filling == 0; });
        for (const auto &r : s_.pool)
            if (r->inUse && r->owner == id_) s_.Release(r.get());
    }

    const usb::DeviceIdentity &Identity() const override { return identity_; }
    usb::ControlEndpoint &Control() override { return control_; }
    usb::BulkInEndpoint &BulkIn() override { return bulk_; }

    bool Reset() override {
        std::unique_lock<std::mutex> lk(s_.m);
        if (!s_.Alive(generation_)) return false;
        s_.CompleteAll(usb::kErrorOperationAborted, lk);
        s_.DiscardJob();
        ++s_.stats.deviceResets;
        return true;
    }

    bool ReEnumerate() override {
        {
            std::lock_guard<std::mutex> lk(s_.m);
            if (!s_.Alive(generation_)) return false;
            ++s_.stats.reEnumerations;
        }
        camera_->Unplug();
        camera_->Replug();
        return true;
    }

private:
    std::shared_ptr<SimCamera> camera_;  // keeps the device alive while the library holds it
    SimCamera::State &s_;
    uint64_t generation_;
    uint64_t id_;
    usb::DeviceIdentity identity_;
    SimControl control_;
    SimBulkIn bulk_;
};

}  // namespace

std::unique_ptr<usb::DeviceConnection> SimCamera::Connect() {
    std::lock_guard<std::mutex> lk(s_->m);
    if (!s_->present) return nullptr;
    if (s_->failOpens > 0) {
        --s_->failOpens;
        return nullptr;
    }
    try {
        return std::make_unique<SimConnection>(shared_from_this(), *s_, s_->generation, s_->nextConnection++);
    } catch (...) {
        return nullptr;
    }
}

void SimCamera::Unplug() {
    std::thread frameThread;
    {
        std::unique_lock<std::mutex> lk(s_->m);
        if (!s_->present) return;
        s_->present = false;
        ++s_->generation;
        s_->CompleteAll(usb::kErrorDeviceGone, lk);
        s_->StreamOff();
        frameThread = s_->RetireFrameThread();
    }
    // The device is gone and its frame thread with it: nothing outlives the unplug.
    if (frameThread.joinable()) frameThread.join();
}

void SimCamera::Replug() {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->present) return;
    s_->PowerUp();
    s_->present = true;
}

// ---------------------------------------------------------------------------------------------
// Frame side of the test interface

bool SimCamera::Streaming() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->streaming;
}

bool SimCamera::SensorStreaming() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->personality->SensorStreaming(s_->regs);
}

void SimCamera::SetFrameStamp(bool on) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->stampFrames = on;
}

bool SimCamera::StampsFrames() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->stampFrames;
}

bool SimCamera::ReadyForFrame() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->OutputOpen(Clock::now()) && !s_->queue.empty();
}

uint32_t SimCamera::FrameCounter() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->frameCounter;
}

FrameFormat SimCamera::CurrentFormat() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->personality->Format(s_->regs);
}

double SimCamera::ProgrammedExposureUs() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->personality->ExposureUs(s_->regs);
}

double SimCamera::ProgrammedFramePeriodUs() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->personality->FramePeriodUs(s_->regs);
}

double SimCamera::ProgrammedGainDb() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->gainOverrideDb >= 0.0 ? s_->gainOverrideDb : s_->personality->GainDb(s_->regs);
}

bool SimCamera::KeepsGain() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->personality->KeepsGain();
}

double SimCamera::LongExposureUs(double heldUs) const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->personality->LongExposureUs(s_->regs, heldUs);
}

OutputMode SimCamera::Mode() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->Mode();
}

bool SimCamera::ExposureHeld() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->exposureRunning;
}

void SimCamera::SetFramePeriodUs(uint32_t periodUs) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->periodOverrideUs = periodUs;
    s_->nextDue = std::min(s_->nextDue, Clock::now() + std::chrono::microseconds(static_cast<int64_t>(s_->PeriodUs())));
    s_->frameCv.notify_all();
}

void SimCamera::FireTrigger(uint32_t holdUs) {
    std::lock_guard<std::mutex> lk(s_->m);
    const auto now = Clock::now();
    const bool accepted = s_->Mode() == OutputMode::Triggered && s_->streaming;
    s_->trigger.OnTrigger(TriggerSource::External, accepted, now, s_->regs);
    if (!accepted) return;
    if (s_->LevelTriggered())
        s_->QueueTriggered(now + std::chrono::microseconds(holdUs), holdUs);
    else
        s_->TriggerEdge(now);
}

void SimCamera::SetPixelGenerator(std::shared_ptr<const PixelGenerator> generator) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->pixels = generator ? std::move(generator) : MakePatternGenerator();
}

void SimCamera::SetExposureOverrideUs(double us) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->exposureOverrideUs = us;
}

void SimCamera::SetGainOverrideDb(double db) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->gainOverrideDb = db;
}

bool SimCamera::WaitForFramesSent(uint64_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lk(s_->m);
    return s_->eventCv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                                [this, count] { return s_->stats.framesSent >= count; });
}

void SimCamera::InjectFrameFault(FrameFault fault, int frames, uint64_t shortBytes) {
    if (frames <= 0) return;
    std::lock_guard<std::mutex> lk(s_->m);
    s_->faults.push_back(FaultEntry{fault, frames, shortBytes});
    s_->frameCv.notify_all();
}

void SimCamera::SetStalled(bool stalled) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->stalled = stalled;
    s_->frameCv.notify_all();
}

void SimCamera::HoldFrameBytes(bool hold) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->holdBytes = hold;
    s_->frameCv.notify_all();
}

bool SimCamera::HoldsFrame() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->holdBytes && s_->job.active;
}

bool SimCamera::MemoryHoldsFrame() const {
    std::lock_guard<std::mutex> lk(s_->m);
    return s_->memory.active;
}

void SimCamera::LandReadsLate(uint32_t ms, int reads, int skip) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->lateReadMs = ms;
    s_->lateSkip = skip;
    s_->lateReads = reads;
    s_->frameCv.notify_all();
}

void SimCamera::StallFor(uint32_t ms) {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->stallUntil = Clock::now() + std::chrono::milliseconds(ms);
    s_->frameCv.notify_all();
}

}  // namespace orq::sim
