// Process-wide per-camera-ID tables: the camera object, the bound device path, the output image
// size, and the three locks of each ID.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "ORQCamera.h"
#include "platform/Platform.h"

class CCameraBase;

namespace orq::api {

inline constexpr int32_t kMaxCameras = 256;
inline constexpr int32_t kPathChars = 512;

// The frame reads' view of an ID's video stops, inits and closes. A read takes a ticket the moment
// it begins and is judged by it for as long as it runs: a video stop ends every video read of an
// earlier ticket, an init or a close every read of one, wherever the read is. An init or a close
// counts from the moment it begins, before it queues for ApiLock, so a read that begins while one
// is under way (also one still queued behind another call) is not ended by it: it waits, within
// its wait, for it to end, and then reads what the init set up or finds the camera closed. A stop
// made meanwhile ends it as it ends any read begun before it.
class ReadGate {
public:
    struct Ticket {
        uint32_t videoStops = 0, inits = 0, closes = 0;
    };
    // How a read of a ticket stands now.
    enum class Standing { Open, Ended, Closed };

    // The ticket of a read that begins now, handed out once the init or close under way has ended;
    // none when that takes longer than waitMs (negative: no limit).
    std::optional<Ticket> Enter(int32_t waitMs);
    // Reads waiting in Enter for an init or a close to end.
    int32_t ReadsHeldBack() {
        std::lock_guard lock(mutex_);
        return heldBack_;
    }
    Standing VideoRead(const Ticket &t) const {
        const Standing s = Read(t);
        return s == Standing::Open && videoStops_.load() != t.videoStops ? Standing::Ended : s;
    }
    // A snap read: a stop is judged by the snap's own status.
    Standing Read(const Ticket &t) const {
        return closes_.load() != t.closes ? Standing::Closed : inits_.load() != t.inits ? Standing::Ended : Standing::Open;
    }

    // A video stop: ends the video reads begun before it.
    void StopVideoReads() { videoStops_.fetch_add(1); }
    // An init or a close begins: ends the reads begun before it and holds back those that begin
    // until it ends (EndReset). Made by the call's own scope (Reset).
    void BeginReset(bool close);
    void EndReset();
    bool ResetUnderWay() { return ResetsUnderWay() > 0; }
    int32_t ResetsUnderWay() {
        std::lock_guard lock(mutex_);
        return resets_;
    }
    class Reset {
    public:
        Reset(ReadGate &gate, bool close) : gate_(gate) { gate_.BeginReset(close); }
        ~Reset() { gate_.EndReset(); }
        Reset(const Reset &) = delete;
        Reset &operator=(const Reset &) = delete;

    private:
        ReadGate &gate_;
    };

private:
    std::mutex mutex_;
    std::condition_variable resetEnded_;
    int32_t resets_ = 0;    // inits and closes under way, under mutex_
    int32_t heldBack_ = 0;  // under mutex_
    std::atomic<uint32_t> videoStops_{0}, inits_{0}, closes_{0};
};

struct CameraLocks {
    platform::RecursiveLock ApiLock;
    platform::RecursiveLock DataLock;
    platform::RecursiveLock StopLock;
    // Calls waiting to take DataLock through CameraCall: a video read waiting for a frame gives
    // way to them, so an idle live view never holds another thread's read up.
    std::atomic<int32_t> DataCallsWaiting{0};
    ReadGate Reads;
};

// The camera object of each ID (null while the ID has no open camera).
extern std::atomic<CCameraBase *> CameraObjects[kMaxCameras];
// Set while ORQCloseCamera of the ID waits for the calls under way: a frame read that the close
// cut short answers CameraClosed.
extern std::atomic<bool> Closing[kMaxCameras];
// The three locks of an ID, created at load; id must have passed CheckCameraID.
CameraLocks &Locks(int32_t id);

// The identity path bound to an ID ("" while unbound). Written only by enumeration's binding.
void GetIDPath(int32_t id, char (&out)[kPathChars]);
bool IsBound(int32_t id);
void BindIDPath(int32_t id, const char *path);
void UnbindID(int32_t id);

// BadCameraID when id, as unsigned, is above 255 or unbound; otherwise Success. Takes no lock.
ORQErrorCode CheckCameraID(int32_t id);

}  // namespace orq::api
