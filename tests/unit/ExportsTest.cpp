// The camera-ID check and the common shape of every export that takes a camera ID.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "sdk/api/CameraTable.h"
#include "sdk/api/ExportShape.h"
#include "tests/support/TestCamera.h"

namespace {

// Checks how the exports that take a camera ID answer for bad, unbound and bound IDs, and which
// lock each one waits for. AllIdExports puts the exports in one table of callables that need only
// an ID, and the ExportsTest fixture binds one ID with no camera object behind it, so the tests
// can loop over the table and expect one answer. The lock tests hold locks from a second thread,
// with promises to order the steps. The last test puts a camera object in the bound ID's slot and
// runs CameraCall directly.
struct Export {
    const char *name;
    // Takes the ID alone; each row's lambda fixes the other arguments, so one loop can call every
    // export alike.
    std::function<ORQErrorCode(int32_t id)> call;
    // Where false, the row is left out of the CameraClosed check and of the lock check, but still
    // has to answer BadCameraID for a bad ID.
    bool commonShape;  // all but ORQOpenCamera and ORQCloseCamera
};

// Scratch storage for out-arguments, big enough for every record.
struct Outs {
    // The tests look at return codes only, so rows may share these fields and overwrite each
    // other's results.
    int32_t a = 0, b = 0, c = 0, d = 0;
    int32_t modes[8] = {};
    unsigned char frame[64] = {};
    ORQCameraInfo info{};
    ORQControlCaps caps{};
    ORQGPSData gps1{}, gps2{};
    ORQUserID user{};
    ORQSerialNumber sn{};
};

// The lambdas keep a reference to the caller's Outs, not a copy, so that object must outlive the
// returned table.
std::vector<Export> AllIdExports(Outs &o) {
    return {
        {"ORQGetCameraPropertyByID", [&](int32_t id) { return ORQGetCameraPropertyByID(id, &o.info); }, true},
        {"ORQOpenCamera", [](int32_t id) { return ORQOpenCamera(id); }, false},
        {"ORQInitCamera", [](int32_t id) { return ORQInitCamera(id); }, true},
        {"ORQCloseCamera", [](int32_t id) { return ORQCloseCamera(id); }, false},
        {"ORQGetNumOfControls", [&](int32_t id) { return ORQGetNumOfControls(id, &o.a); }, true},
        {"ORQGetControlCaps", [&](int32_t id) { return ORQGetControlCaps(id, 0, &o.caps); }, true},
        {"ORQGetControlValue", [&](int32_t id) { return ORQGetControlValue(id, Gain, &o.a, &o.b); }, true},
        {"ORQSetControlValue", [](int32_t id) { return ORQSetControlValue(id, Gain, 1, 0); }, true},
        {"ORQSetROIFormat", [](int32_t id) { return ORQSetROIFormat(id, 8, 8, 1, RAW8); }, true},
        {"ORQGetROIFormat", [&](int32_t id) { return ORQGetROIFormat(id, &o.a, &o.b, &o.c, &o.d); }, true},
        {"ORQSetStartPos", [](int32_t id) { return ORQSetStartPos(id, 0, 0); }, true},
        {"ORQGetStartPos", [&](int32_t id) { return ORQGetStartPos(id, &o.a, &o.b); }, true},
        {"ORQGetDroppedFrames", [&](int32_t id) { return ORQGetDroppedFrames(id, &o.a); }, true},
        {"ORQEnableDarkSubtract", [](int32_t id) { return ORQEnableDarkSubtract(id, "dark.bmp"); }, true},
        {"ORQDisableDarkSubtract", [](int32_t id) { return ORQDisableDarkSubtract(id); }, true},
        {"ORQStartVideoCapture", [](int32_t id) { return ORQStartVideoCapture(id); }, true},
        {"ORQStopVideoCapture", [](int32_t id) { return ORQStopVideoCapture(id); }, true},
        {"ORQGetVideoData", [&](int32_t id) { return ORQGetVideoData(id, o.frame, sizeof o.frame, 1); }, true},
        {"ORQGetVideoDataGPS",
         [&](int32_t id) { return ORQGetVideoDataGPS(id, o.frame, sizeof o.frame, 1, &o.gps1); }, true},
        {"ORQStartExposure", [](int32_t id) { return ORQStartExposure(id, 0); }, true},
        {"ORQStopExposure", [](int32_t id) { return ORQStopExposure(id); }, true},
        {"ORQGetExpStatus", [&](int32_t id) { return ORQGetExpStatus(id, &o.a); }, true},
        {"ORQGetDataAfterExp", [&](int32_t id) { return ORQGetDataAfterExp(id, o.frame, sizeof o.frame); }, true},
        {"ORQGetDataAfterExpGPS",
         [&](int32_t id) { return ORQGetDataAfterExpGPS(id, o.frame, sizeof o.frame, &o.gps1); }, true},
        {"ORQPulseGuideOn", [](int32_t id) { return ORQPulseGuideOn(id, GuideYPlus); }, true},
        {"ORQPulseGuideOff", [](int32_t id) { return ORQPulseGuideOff(id, GuideYPlus); }, true},
        {"ORQGetID", [&](int32_t id) { return ORQGetID(id, &o.user); }, true},
        {"ORQSetID", [&](int32_t id) { return ORQSetID(id, o.user); }, true},
        {"ORQGetSerialNumber", [&](int32_t id) { return ORQGetSerialNumber(id, &o.sn); }, true},
        {"ORQGetGainOffset", [&](int32_t id) { return ORQGetGainOffset(id, &o.a, &o.b, &o.c, &o.d); }, true},
        {"ORQGetLMHGainOffset", [&](int32_t id) { return ORQGetLMHGainOffset(id, &o.a, &o.b, &o.c, &o.d); }, true},
        {"ORQGetCameraSupportMode", [&](int32_t id) { return ORQGetCameraSupportMode(id, o.modes); }, true},
        {"ORQGetCameraMode", [&](int32_t id) { return ORQGetCameraMode(id, &o.a); }, true},
        {"ORQSetCameraMode", [](int32_t id) { return ORQSetCameraMode(id, ModeNormal); }, true},
        {"ORQSendSoftTrigger", [](int32_t id) { return ORQSendSoftTrigger(id, 1); }, true},
        {"ORQSetTriggerOutputIOConf",
         [](int32_t id) { return ORQSetTriggerOutputIOConf(id, TrigOutPin0, 1, 0, 10); }, true},
        {"ORQGetTriggerOutputIOConf",
         [&](int32_t id) { return ORQGetTriggerOutputIOConf(id, TrigOutPin0, &o.a, &o.b, &o.c); }, true},
        {"ORQGPSGetData", [&](int32_t id) { return ORQGPSGetData(id, &o.gps1, &o.gps2); }, true},
        {"ORQEnableDebugLog", [](int32_t id) { return ORQEnableDebugLog(id, 0); }, true},
        {"ORQGetDebugLogIsEnabled", [&](int32_t id) { return ORQGetDebugLogIsEnabled(id, &o.a); }, true},
    };
}

// An ID bound to a device path for the life of the fixture, with no camera object.
class ExportsTest : public ::testing::Test {
protected:
    static constexpr int32_t kBoundId = 250;
    // Must stay unbound throughout: the tests use it as an ID that is in range but has no device
    // path.
    static constexpr int32_t kUnboundId = 251;

    void SetUp() override {
        // Bindings outlive a single test, so one left behind by an earlier test would falsify the
        // answers expected here.
        ASSERT_FALSE(orq::api::IsBound(kBoundId));
        ASSERT_FALSE(orq::api::IsBound(kUnboundId));
        orq::api::BindIDPath(kBoundId, "/test/exports/bound-device");
        // The empty slot is what makes the common-shape exports answer CameraClosed rather than
        // reach a camera.
        ASSERT_EQ(orq::api::CameraObjects[kBoundId].load(), nullptr);
    }
    void TearDown() override { orq::api::UnbindID(kBoundId); }

    // Declared before exports_ because members are initialised in order and the table's lambdas
    // refer to this object.
    Outs outs_;
    std::vector<Export> exports_ = AllIdExports(outs_);
};

TEST_F(ExportsTest, TableHoldsEveryIdTakingExport) {
    // A row added to or removed from AllIdExports has to change this number too.
    EXPECT_EQ(exports_.size(), 40u);  // 45 less the four library calls and ORQGetCameraProperty
}

TEST_F(ExportsTest, CheckCameraID) {
    EXPECT_EQ(orq::api::CheckCameraID(kBoundId), Success);
    for (int32_t id : {-1, 256, kUnboundId, INT32_MIN, INT32_MAX}) EXPECT_EQ(orq::api::CheckCameraID(id), BadCameraID) << id;
}

TEST_F(ExportsTest, BadOrUnboundIdAnswersBadCameraID) {
    // Open and close are included here: commonShape plays no part in the ID check.
    for (int32_t id : {-1, 256, kUnboundId})
        for (const Export &e : exports_) EXPECT_EQ(e.call(id), BadCameraID) << e.name << " id " << id;
}

TEST_F(ExportsTest, BoundIdWithoutCameraObject) {
    for (const Export &e : exports_) {
        if (e.commonShape) {
            EXPECT_EQ(e.call(kBoundId), CameraClosed) << e.name;
        }
    }
    // A device that no enumeration found cannot be opened; closing a closed camera succeeds, twice.
    EXPECT_EQ(ORQOpenCamera(kBoundId), BadCameraID);
    EXPECT_EQ(ORQCloseCamera(kBoundId), Success);
    EXPECT_EQ(ORQCloseCamera(kBoundId), Success);
}

// The ID check comes before any lock: a bad ID answers at once even while every lock of every ID
// is held by another thread.
TEST_F(ExportsTest, BadIdIsAnsweredBeforeAnyLock) {
    std::promise<void> held, release;
    std::thread holder([&] {
        orq::api::CameraLocks &l = orq::api::Locks(kBoundId);
        std::scoped_lock all(l.ApiLock, l.DataLock, l.StopLock);
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the calls below could run before the holder has its locks, and the test
    // would prove nothing.
    held.get_future().wait();
    for (const Export &e : exports_) EXPECT_EQ(e.call(kUnboundId), BadCameraID) << e.name;
    // Has to come before the join, since the holder sleeps until this promise is set.
    release.set_value();
    holder.join();
}

// Each common-shape export waits for exactly its own lock of the ID.
TEST_F(ExportsTest, EachExportTakesItsNamedLock) {
    using orq::api::ExportLock;
    // Only the exports that wait for the data or stop lock are listed. A new one of that kind
    // needs an entry, or the test expects it to wait for the API lock.
    const std::vector<std::pair<std::string, ExportLock>> special = {
        {"ORQGetVideoData", ExportLock::Data},      {"ORQGetVideoDataGPS", ExportLock::Data},
        {"ORQGetDataAfterExp", ExportLock::Data},   {"ORQGetDataAfterExpGPS", ExportLock::Data},
        {"ORQStopVideoCapture", ExportLock::Stop},  {"ORQStopExposure", ExportLock::Stop},
    };
    auto lockOf = [&](const std::string &name) {
        for (const auto &[n, l] : special)
            if (n == name) return l;
        return ExportLock::Api;
    };
    // Of the 38 common-shape exports, 32 should block while the API lock is held, 4 for the data
    // lock and 2 for the stop lock; the rest must answer meanwhile.
    for (ExportLock held : {ExportLock::Api, ExportLock::Data, ExportLock::Stop}) {
        std::promise<void> taken, release;
        std::thread holder([&] {
            // Locked and unlocked in the same thread, as a mutex requires, and not in one of the
            // threads that make the calls.
            orq::api::LockOf(kBoundId, held).lock();
            taken.set_value();
            release.get_future().wait();
            orq::api::LockOf(kBoundId, held).unlock();
        });
        taken.get_future().wait();
        std::vector<std::future<ORQErrorCode>> blocked;
        for (const Export &e : exports_) {
            if (!e.commonShape) continue;
            // The explicit async policy forces a thread of its own; a deferred call would not
            // start, and wait_for would report deferred instead of ready or timeout.
            auto f = std::async(std::launch::async, [&e] { return e.call(kBoundId); });
            if (lockOf(e.name) == held) {
                blocked.push_back(std::move(f));
            } else {
                // Not the held lock: answers without waiting for the holder (bounded wait).
                ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << e.name;
                EXPECT_EQ(f.get(), CameraClosed) << e.name;
            }
        }
        // Given a moment, none of them has got past the held lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto &f : blocked) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        // Released before the get calls below, which would otherwise wait forever; each blocked
        // call then finds the empty slot.
        release.set_value();
        holder.join();
        for (auto &f : blocked) EXPECT_EQ(f.get(), CameraClosed);
    }
}

TEST(CameraProperty, IndexOutsideTheEnumerationIsBadIndex) {
    ORQCameraInfo info{};
    // The count itself is the first index past the end: with two cameras 0 and 1 are valid and 2
    // is not, and with none 0 is already bad.
    for (int32_t index : {-1, ORQGetNumOfConnectedCameras(), INT32_MAX})
        EXPECT_EQ(ORQGetCameraProperty(&info, index), BadIndex) << index;
}

// The frame itself, with a stand-in object that the work never touches.
TEST_F(ExportsTest, CameraCallRunsTheWorkUnderItsLock) {
    // A camera object of its own, with no device: the call looks at its capture thread.
    orq::test::TestCamera camera;
    // Held as a base pointer, the type the slot stores and the work receives, so the two can be
    // compared below.
    CCameraBase *object = &camera;
    orq::api::CameraObjects[kBoundId].store(object);
    using orq::api::ExportLock;
    // Tries the lock from a fresh thread and gives it back there if it got it; failing to get it
    // means the lock is held.
    auto ownsLock = [](ExportLock l) {
        // A recursive lock held by this thread can be taken again from it, but not from another.
        return std::async(std::launch::async, [l] {
                   bool got = orq::api::LockOf(kBoundId, l).try_lock();
                   if (got) orq::api::LockOf(kBoundId, l).unlock();
                   return !got;
               }).get();
    };
    CCameraBase *seen = nullptr;
    bool held = false;
    // BadSize is simply a code that differs from Success, CameraClosed and OperationFailed, so
    // seeing it here shows that the work's own answer is passed through.
    EXPECT_EQ(orq::api::CameraCall<ExportLock::Data>(kBoundId,
                                                    [&](CCameraBase &c) {
                                                        seen = &c;
                                                        held = ownsLock(ExportLock::Data) && !ownsLock(ExportLock::Api);
                                                        return BadSize;
                                                    }),
              BadSize);
    EXPECT_EQ(seen, object);
    EXPECT_TRUE(held);
    EXPECT_FALSE(ownsLock(ExportLock::Data));  // released on the way out
    // The return type is spelled out because a body that only throws would be deduced as void.
    // With no lock named, the call uses the API lock, checked next.
    EXPECT_EQ(orq::api::CameraCall(kBoundId, [](CCameraBase &) -> ORQErrorCode { throw std::bad_alloc(); }),
              OperationFailed);
    EXPECT_FALSE(ownsLock(ExportLock::Api));  // released on the exception too
    // Cleared before the local camera is destroyed, or the slot would keep a dangling pointer and
    // the next SetUp would fail on it.
    orq::api::CameraObjects[kBoundId].store(nullptr);
}

}  // namespace
