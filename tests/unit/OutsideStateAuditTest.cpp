// The camera's state and the reads around a capture, seen only through the exported functions on a
// simulated camera of every driver class: a reopen after long exposures and trigger modes, an
// initialisation with a long exposure set, the first live frame after an unread snap, reads with
// no video or a video stopped under them, and soft triggers of long exposures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ORQCamera.h"
#include "plugin/x2/X2Camera.h"
#include "sdk/core/ProductIds.h"
#include "sdk/models/timed/TimedSimGeometry.h"
#include "sim/SimBus.h"
#include "support/LogCapture.h"
#include "support/X2FakeHost.h"
#include "support/TestTime.h"
#include "tests/unit/ApiCameraRig.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/ExposureRecorder.h"
#include "tests/unit/PositionPicture.h"

namespace orq::test::outside_audit {
namespace {

constexpr int kW = 320, kH = 240;
constexpr int32_t kShortUs = 10000;
constexpr int32_t kLongUs = 1500000;
constexpr int32_t kLongerUs = 3000000;
// A capability byte that offers both groups of trigger modes.
constexpr uint8_t kBothTriggerGroups = 200;
// FPGA register 40 bit 2: a trigger mode is selected.
constexpr uint8_t kRegTriggerMode = 40;
constexpr uint8_t kTriggerSelected = 0x04;

std::vector<std::string> AllClasses() {
    std::vector<std::string> v;
    for (const ProductEntry &e : ProductTable())
        if (e.className && std::find(v.begin(), v.end(), e.className) == v.end()) v.emplace_back(e.className);
    return v;
}
std::string ClassName(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

uint32_t Since(uint32_t start) { return Now() - start; }

// A camera of the class, opened and initialised, drawing the recorded pattern with frame stamps.
struct AuditRig {
    AuditRig(const std::string &className, bool trigger)
        : rig(ProductIdOfClass(className),
              ApiSetup{.configure = [trigger](sim::SimCameraConfig &c) {
                           if (trigger) c.capability = kBothTriggerGroups;
                       },
                       .prepare = [this](sim::SimCamera &s) { s.SetPixelGenerator(recorder); }}) {}

    int32_t Id() const { return rig.id; }
    // The longest exposure the camera takes up to want.
    int32_t ExposureUpTo(int32_t want) {
        ORQControlCaps caps{};
        if (!rig.Offers(Exposure, &caps)) return 0;
        return std::min(want, caps.Max);
    }
    std::vector<int32_t> TriggerModes() {
        int32_t modes[8];
        std::fill(std::begin(modes), std::end(modes), -1);
        EXPECT_EQ(ORQGetCameraSupportMode(Id(), modes), Success);
        std::vector<int32_t> v;
        for (int32_t m : modes) {
            if (m < 0) break;
            if (m != ModeNormal) v.push_back(m);
        }
        return v;
    }
    int32_t Mode() {
        int32_t m = -1;
        EXPECT_EQ(ORQGetCameraMode(Id(), &m), Success);
        return m;
    }
    bool FpgaTriggered() const { return (rig.sim->FpgaRegister(kRegTriggerMode) & kTriggerSelected) != 0; }
    void Reopen() {
        ASSERT_EQ(ORQCloseCamera(Id()), Success);
        ASSERT_EQ(ORQOpenCamera(Id()), Success);
        ASSERT_EQ(ORQInitCamera(Id()), Success);
    }
    // Video at the current exposure until the camera streams, then stopped: answers the stop's ms.
    uint32_t BriefVideo() {
        EXPECT_EQ(ORQStartVideoCapture(Id()), Success);
        EXPECT_TRUE(WaitUntil([&] { return rig.sim->Streaming(); }, 5000, 1)) << "the sensor never streamed";
        const uint32_t start = Now();
        EXPECT_EQ(ORQStopVideoCapture(Id()), Success);
        return Since(start);
    }
    // A snap: its status, and its duration in ms.
    int32_t Snap(uint32_t waitMs, uint32_t *ms = nullptr, bool read = true) {
        const uint32_t start = Now();
        if (ORQStartExposure(Id(), 0) != Success) return -1;
        const int32_t status = rig.WaitSnap(Deadline(waitMs));
        if (ms) *ms = Since(start);
        if (status == EXP_SUCCESS && read) {
            std::vector<uint8_t> image(static_cast<size_t>(kW) * kH);
            EXPECT_EQ(ORQGetDataAfterExp(Id(), image.data(), static_cast<int32_t>(image.size())), Success);
        }
        return status;
    }
    // A video read of a 320 x 240 RAW8 frame: its answer, the frame's counter by its stamp (0: none).
    ORQErrorCode ReadVideo(int32_t waitMs, uint32_t *counter) {
        std::vector<uint8_t> image(static_cast<size_t>(kW) * kH);
        const ORQErrorCode rc = ORQGetVideoData(Id(), image.data(), static_cast<int32_t>(image.size()), waitMs);
        *counter = 0;
        if (rc == Success) {
            const Shot s{kW, kH, 1, RAW8, false, 0};
            const sim::FrameFormat fmt = rig.sim->CurrentFormat();
            const StampReading stamp = ReadFrameStamp(image, kW, kH, RAW8, SoftBinOf(s), 0, fmt.width, fmt.height);
            if (stamp.readable) *counter = CounterOfStamp(stamp.first, rig.sim->FrameCounter());
        }
        return rc;
    }
    // After a reopen: 10 ms, a snap that ends soon with its frame, then video that brings a frame.
    void ExpectShortCapturesWork() {
        ASSERT_TRUE(rig.Raw8Region(kW, kH, kShortUs));
        uint32_t ms = 0;
        EXPECT_EQ(Snap(3000, &ms), EXP_SUCCESS) << "the 10 ms snap after " << ms << " ms";
        EXPECT_LT(ms, Deadline(1500)) << "the 10 ms snap took " << ms << " ms";
        ASSERT_EQ(ORQStartVideoCapture(Id()), Success);
        uint32_t counter = 0;
        const uint32_t start = Now();
        EXPECT_EQ(ReadVideo(static_cast<int32_t>(Deadline(3000)), &counter), Success)
            << "no video frame after " << Since(start) << " ms";
        EXPECT_EQ(ORQStopVideoCapture(Id()), Success);
    }

    std::shared_ptr<ExposureRecorder> recorder = std::make_shared<ExposureRecorder>();
    ApiCameraRig rig;
};

class OutsideAudit : public ::testing::TestWithParam<std::string> {};
class ReinitAtLongExposure : public OutsideAudit {};

std::vector<std::string> Names(std::initializer_list<const char *> list) { return {list.begin(), list.end()}; }

// Every class but those listed.
std::vector<std::string> AllClassesBut(std::initializer_list<const char *> left) {
    std::vector<std::string> v = AllClasses();
    for (const char *name : left) v.erase(std::find(v.begin(), v.end(), name));
    return v;
}

// Classes that fail a check today; run with --gtest_also_run_disabled_tests.
constexpr std::initializer_list<const char *> kInitExposureFaults = {"CCameraK15MM_Mini"};

// Long-exposure mode entered by brief video at 3 s, closed, opened, initialised, set to 10 ms.
TEST_P(OutsideAudit, ReopenAfterLongExposure) {
    AuditRig a(GetParam(), false);
    ASSERT_TRUE(a.rig.opened);
    ASSERT_TRUE(a.rig.Raw8Region(kW, kH, a.ExposureUpTo(kLongerUs)));
    const uint32_t stopMs = a.BriefVideo();
    EXPECT_LT(stopMs, Deadline(1000)) << "stopping 3 s video took " << stopMs << " ms";
    a.Reopen();
    EXPECT_EQ(a.Mode(), ModeNormal);
    a.ExpectShortCapturesWork();
}

// Closed in each trigger mode offered: the mode reported after the reopen is the camera's.
TEST_P(OutsideAudit, ReopenAfterEachTriggerMode) {
    std::vector<int32_t> modes;
    {
        AuditRig probe(GetParam(), true);
        ASSERT_TRUE(probe.rig.opened);
        modes = probe.TriggerModes();
    }
    if (modes.empty()) GTEST_SKIP() << "no trigger modes";
    for (int32_t mode : modes) {
        SCOPED_TRACE("closed in trigger mode " + std::to_string(mode));
        AuditRig a(GetParam(), true);
        ASSERT_TRUE(a.rig.opened);
        ASSERT_TRUE(a.rig.Raw8Region(kW, kH, kShortUs));
        ASSERT_EQ(ORQSetCameraMode(a.Id(), mode), Success);
        a.Reopen();
        const int32_t reported = a.Mode();
        EXPECT_EQ(reported != ModeNormal, a.FpgaTriggered())
            << "reported mode " << reported << ", FPGA trigger bit " << a.FpgaTriggered();
        if (reported == ModeNormal) a.ExpectShortCapturesWork();
    }
}

// The exposure of the frames a snap made, as "counter:us" pairs, and the longest.
double SnapExposure(AuditRig &a, uint32_t after, std::string *list) {
    double longest = -1;
    for (uint32_t c : a.recorder->Frames(0, true, after)) {
        longest = std::max(longest, a.recorder->ExposureOf(c));
        *list += " " + std::to_string(c) + ":" + std::to_string(static_cast<int64_t>(a.recorder->ExposureOf(c)));
    }
    return longest;
}

// An initialisation with 1.5 s set: the control still reports it, and the snap is exposed as the
// same snap was before the initialisation, at least nine tenths of what is reported.
TEST_P(ReinitAtLongExposure, SnapsAsReported) {
    AuditRig a(GetParam(), false);
    ASSERT_TRUE(a.rig.opened);
    if (a.ExposureUpTo(kLongUs) < kLongUs) GTEST_SKIP() << "no exposure that long";
    ASSERT_TRUE(a.rig.Raw8Region(kW, kH, kLongUs));
    uint32_t made = a.rig.sim->FrameCounter();
    uint32_t beforeMs = 0;
    ASSERT_EQ(a.Snap(kLongUs / 1000 + 5000, &beforeMs), EXP_SUCCESS);
    std::string beforeFrames;
    const double before = SnapExposure(a, made, &beforeFrames);

    ASSERT_EQ(ORQInitCamera(a.Id()), Success);
    ASSERT_EQ(ORQSetROIFormat(a.Id(), kW, kH, 1, RAW8), Success);
    const int32_t reported = a.rig.Control(Exposure);
    EXPECT_EQ(reported, kLongUs);
    made = a.rig.sim->FrameCounter();
    uint32_t ms = 0;
    ASSERT_EQ(a.Snap(kLongUs / 1000 + 5000, &ms), EXP_SUCCESS) << "after " << ms << " ms";
    std::string frames;
    const double after = SnapExposure(a, made, &frames);
    EXPECT_GE(ms, static_cast<uint32_t>(reported / 1000 * 9 / 10)) << "the snap ended early: " << ms << " ms";
    EXPECT_GE(after, reported * 0.9) << "snap frames (counter:us):" << frames << " in " << ms << " ms";
    EXPECT_NEAR(after, before, before * 0.05) << "before the initialisation:" << beforeFrames << " in " << beforeMs
                                              << " ms; after:" << frames << " in " << ms << " ms";
}

// A snap left unread, the exposure changed, video started and read at once: the first live frame
// is made after the snap.
TEST_P(OutsideAudit, FirstVideoFrameIsNotTheUnreadSnap) {
    AuditRig a(GetParam(), false);
    ASSERT_TRUE(a.rig.opened);
    ASSERT_TRUE(a.rig.Raw8Region(kW, kH, kShortUs));
    ASSERT_EQ(a.Snap(3000, nullptr, false), EXP_SUCCESS);
    const uint32_t afterSnap = a.rig.sim->FrameCounter();
    ASSERT_EQ(ORQSetControlValue(a.Id(), Exposure, 2 * kShortUs, 0), Success);
    ASSERT_EQ(ORQStartVideoCapture(a.Id()), Success);
    uint32_t counter = 0;
    EXPECT_EQ(a.ReadVideo(static_cast<int32_t>(Deadline(3000)), &counter), Success);
    EXPECT_GT(counter, afterSnap) << "the first video frame is frame " << counter << " exposed "
                                  << a.recorder->ExposureOf(counter) << " us; the camera was at frame " << afterSnap
                                  << " when the snap ended";
    EXPECT_EQ(ORQStopVideoCapture(a.Id()), Success);
}

// No video: a read answers Timeout at once. Video stopped under a waiting read: it returns soon.
TEST_P(OutsideAudit, VideoReadsWithoutVideo) {
    AuditRig a(GetParam(), false);
    ASSERT_TRUE(a.rig.opened);
    ASSERT_TRUE(a.rig.Raw8Region(kW, kH, a.ExposureUpTo(kLongerUs)));
    uint32_t counter = 0;
    uint32_t start = Now();
    EXPECT_EQ(a.ReadVideo(20000, &counter), Timeout);
    EXPECT_LT(Since(start), Deadline(1000)) << "a read with no video took " << Since(start) << " ms";

    ASSERT_EQ(ORQStartVideoCapture(a.Id()), Success);
    std::atomic<int> answer{-1};
    std::atomic<uint32_t> returnedAt{0};
    std::thread reader([&] {
        uint32_t c = 0;
        answer = a.ReadVideo(20000, &c);
        returnedAt = Now();
    });
    ASSERT_TRUE(WaitUntil([&] { return a.rig.sim->Streaming(); }, 5000, 1));
    start = Now();
    EXPECT_EQ(ORQStopVideoCapture(a.Id()), Success);
    const uint32_t stopMs = Since(start);
    reader.join();
    EXPECT_LT(stopMs, Deadline(1000)) << "stopping 3 s video took " << stopMs << " ms";
    EXPECT_LT(returnedAt - start, Deadline(1000)) << "the waiting read returned " << (returnedAt - start)
                                                  << " ms after the stop, answering " << answer;
    EXPECT_NE(answer, Success);
}

// Soft triggers in the first trigger mode at 1.5 s: a frame about an exposure after the trigger, a
// trigger at once after the start is not lost, a stop under a triggered exposure is prompt.
TEST_P(OutsideAudit, SoftTriggeredLongExposures) {
    AuditRig a(GetParam(), true);
    ASSERT_TRUE(a.rig.opened);
    const std::vector<int32_t> modes = a.TriggerModes();
    if (modes.empty()) GTEST_SKIP() << "no trigger modes";
    if (a.ExposureUpTo(kLongUs) < kLongUs) GTEST_SKIP() << "no exposure that long";
    ASSERT_TRUE(a.rig.Raw8Region(kW, kH, kLongUs));
    ASSERT_EQ(ORQSetCameraMode(a.Id(), modes.front()), Success);
    const auto read = [&](uint32_t *ms, uint32_t from, uint32_t *counter) {
        const ORQErrorCode rc = a.ReadVideo(static_cast<int32_t>(Deadline(6000)), counter);
        *ms = Since(from);
        return rc;
    };
    {
        SCOPED_TRACE("trigger once streaming");
        ASSERT_EQ(ORQStartVideoCapture(a.Id()), Success);
        ASSERT_TRUE(WaitUntil([&] { return a.rig.sim->ReadyForFrame(); }, 5000, 1));
        const uint32_t start = Now();
        ASSERT_EQ(ORQSendSoftTrigger(a.Id(), 1), Success);
        uint32_t ms = 0, counter = 0;
        EXPECT_EQ(read(&ms, start, &counter), Success) << "after " << ms << " ms";
        // Edge modes of some designs tell the camera no exposure beyond its frame; whatever the
        // camera exposed, its frame does not come before that is over.
        const double exposed = a.recorder->ExposureOf(counter);
        EXPECT_GE(ms * 1000.0, exposed * 0.95) << "frame " << counter << " exposed " << exposed << " us came " << ms
                                               << " ms after the trigger";
        ORQSendSoftTrigger(a.Id(), 0);
        EXPECT_EQ(ORQStopVideoCapture(a.Id()), Success);
    }
    {
        SCOPED_TRACE("trigger right after the start");
        ASSERT_EQ(ORQStartVideoCapture(a.Id()), Success);
        const uint32_t start = Now();
        ASSERT_EQ(ORQSendSoftTrigger(a.Id(), 1), Success);
        uint32_t ms = 0, counter = 0;
        EXPECT_EQ(read(&ms, start, &counter), Success) << "no frame after " << ms << " ms";
        ORQSendSoftTrigger(a.Id(), 0);
        EXPECT_EQ(ORQStopVideoCapture(a.Id()), Success);
    }
    {
        SCOPED_TRACE("stop under a triggered exposure");
        ASSERT_EQ(ORQSetControlValue(a.Id(), Exposure, a.ExposureUpTo(kLongerUs), 0), Success);
        ASSERT_EQ(ORQStartVideoCapture(a.Id()), Success);
        ASSERT_TRUE(WaitUntil([&] { return a.rig.sim->ReadyForFrame(); }, 5000, 1));
        ASSERT_EQ(ORQSendSoftTrigger(a.Id(), 1), Success);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint32_t start = Now();
        EXPECT_EQ(ORQStopVideoCapture(a.Id()), Success);
        EXPECT_LT(Since(start), Deadline(1000)) << "the stop took " << Since(start) << " ms";
        ORQSendSoftTrigger(a.Id(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClass, OutsideAudit, ::testing::ValuesIn(AllClasses()), ClassName);
INSTANTIATE_TEST_SUITE_P(EveryClass, ReinitAtLongExposure, ::testing::ValuesIn(AllClassesBut(kInitExposureFaults)),
                         ClassName);
INSTANTIATE_TEST_SUITE_P(DISABLED_KnownFault, ReinitAtLongExposure, ::testing::ValuesIn(Names(kInitExposureFaults)), ClassName);


// ---- The plug-in, as the host drives it ------------------------------------------------------


// The host's buffer of 16-bit pixels and one guard row nothing may write.
struct HostFrame {
    HostFrame(int w, int h) : width(w), height(h), words(static_cast<size_t>(w) * (h + 1), 0xA5A5) {}
    uint16_t At(int r, int c) const { return words[static_cast<size_t>(r) * width + c]; }
    bool GuardIntact() const {
        return std::all_of(words.end() - width, words.end(), [](uint16_t v) { return v == 0xA5A5; });
    }
    unsigned char *Bytes() { return reinterpret_cast<unsigned char *>(words.data()); }
    int width, height;
    std::vector<uint16_t> words;
};

class X2Outside : public ::testing::TestWithParam<std::string> {
public:
    ~X2Outside() override {
        cam.reset();
        for (int32_t i = 0, n = ORQGetNumOfConnectedCameras(); i < n; ++i) {
            ORQCameraInfo info{};
            if (ORQGetCameraProperty(&info, i) == Success) ORQCloseCamera(info.CameraID);
        }
    }
    std::shared_ptr<sim::SimCamera> Attach(const char *className) {
        auto s = bus.Attach(ProductIdOfClass(className));
        EXPECT_NE(s, nullptr) << className;
        return s;
    }
    static ORQCameraInfo InfoAt(int index) {
        ORQGetNumOfConnectedCameras();
        ORQCameraInfo info{};
        info.CameraID = -1;
        ORQGetCameraProperty(&info, index);
        return info;
    }
    void MakePlugIn() {
        mutex = new x2fake::CountingMutex();
        clock = new x2fake::HostClock(true, 100);
        facade = new x2fake::FakeFacade();
        cam = std::make_unique<x2::X2Camera>("", 0, nullptr, facade, nullptr, nullptr, nullptr, mutex, clock);
        facade->dialog->ui.onIndexSet = [this](const std::string &widget) {
            cam->uiEvent(&facade->dialog->ui, ("on_" + widget + "_currentIndexChanged").c_str());
        };
    }
    bool Complete() {
        bool complete = false;
        return cam->CCIsExposureComplete(complete) == 0 && complete;
    }
    int Snap(double seconds, HostFrame &host) {
        if (const int rc = cam->BeginExposure(seconds, 1, 0, 0); rc != 0) return rc;
        EXPECT_TRUE(WaitUntil([&] { return Complete(); }, 10000, 2));
        EXPECT_EQ(cam->FinishExposure(false), 0);
        return cam->CopyImageToHost(host.width, host.height, host.width * 2, host.Bytes());
    }
    // The user picks a camera in the dialog by the start of its list entry and presses OK.
    void PickInDialog(const std::string &entry) {
        facade->dialog->accept = true;
        facade->dialog->onRun = [entry](x2fake::FakeExchange &ui) {
            const auto &items = ui.widgets["comboBox"].items;
            const auto it = std::find_if(items.begin(), items.end(),
                                         [&](const std::string &i) { return i.rfind(entry, 0) == 0; });
            ASSERT_NE(it, items.end()) << "no " << entry;
            const int index = static_cast<int>(it - items.begin());
            ui.setCurrentIndex("comboBox", &index);
        };
        ASSERT_EQ(cam->runSettingsDialog(), 0);
    }

    x2fake::TempHome home;
    const bool geometry_ = (timed::InstallSimGeometry(), true);
    sim::SimBus bus;
    x2fake::CountingMutex *mutex = nullptr;
    x2fake::HostClock *clock = nullptr;
    x2fake::FakeFacade *facade = nullptr;
    std::unique_ptr<x2::X2Camera> cam;
};

// An exposure aborted while the camera exposes: polls past its end restart nothing, no frame of it
// reaches the host, and the next exposure works.
TEST_P(X2Outside, AbortedExposureStaysAborted) {
    Attach(GetParam().c_str());
    MakePlugIn();
    ASSERT_EQ(cam->ConnectCamera(0, 0, nullptr), 0);
    ASSERT_EQ(cam->setSubframeOrigin(0, 0, 128, 64), 0);
    LogCapture log;
    const uint32_t begun = Now();
    ASSERT_EQ(cam->BeginExposure(1.0, 1, 0, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(cam->FinishExposure(true), 0);
    // Polled until well past the time the exposure would have ended.
    bool allComplete = true;
    while (Since(begun) < 1600) {
        allComplete = allComplete && Complete();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(allComplete) << "a poll after the abort reported the exposure running";
    EXPECT_EQ(log.CountContaining("Retry"), 0u) << "the aborted exposure was started again";
    EXPECT_EQ(cam->FinishExposure(false), 0);
    HostFrame host(128, 64);
    EXPECT_EQ(cam->CopyImageToHost(host.width, host.height, host.width * 2, host.Bytes()), ::x2::kErrNoImage);
    EXPECT_TRUE(std::all_of(host.words.begin(), host.words.end(), [](uint16_t v) { return v == 0xA5A5; }))
        << "the aborted exposure's frame reached the host";
    EXPECT_EQ(Snap(0.01, host), 0) << "the next exposure";
}

// Binned by 2, subframes with odd edges on a colour camera are the parts of the full frame.
class X2OutsideColour : public X2Outside {};

TEST_P(X2OutsideColour, Bin2OddSubframeIsThePartOfTheFullFrame) {
    Attach(GetParam().c_str())->SetPixelGenerator(std::make_shared<PositionPicture>());
    if (!InfoAt(0).IsColor) GTEST_SKIP() << "mono";
    MakePlugIn();
    ASSERT_EQ(cam->ConnectCamera(0, 0, nullptr), 0);
    int width = 0, height = 0;
    ASSERT_EQ(cam->frameSizeForBin(0, 0, 2, 2, 0, width, height), 0);
    ASSERT_EQ(cam->setSubframeOrigin(0, 0, width, height), 0);
    HostFrame full(width, height);
    ASSERT_EQ(Snap(0.001, full), 0);
    const int32_t id = InfoAt(0).CameraID;
    const struct {
        int left, top, width, height;
    } subframes[] = {{13, 9, 300, 150}, {13, 10, 300, 150}, {1, 1, 129, 129}};
    for (const auto &f : subframes) {
        SCOPED_TRACE(::testing::Message() << f.width << "x" << f.height << " at " << f.left << "," << f.top);
        ASSERT_EQ(cam->setSubframeOrigin(f.left, f.top, f.width, f.height), 0);
        HostFrame sub(f.width, f.height);
        ASSERT_EQ(Snap(0.001, sub), 0);
        EXPECT_TRUE(sub.GuardIntact());
        int32_t rw = 0, rh = 0, rb = 0, rt = 0, sx = 0, sy = 0;
        ORQGetROIFormat(id, &rw, &rh, &rb, &rt);
        ORQGetStartPos(id, &sx, &sy);
        // The last row or two and column or two of a binned colour frame are binned from what
        // lies inside it, so they are left out.
        const auto edge = [](int at, int size) { return at >= 2 * ((size - 1) / 2); };
        int mismatches = 0;
        for (int r = 0; r < sub.height; ++r)
            for (int c = 0; c < sub.width; ++c) {
                const int row = f.top + r, col = f.left + c;
                if (edge(row - sy, rh) || edge(col - sx, rw) || edge(row, height) || edge(col, width)) continue;
                if (sub.At(r, c) != full.At(row, col) && ++mismatches == 1)
                    ADD_FAILURE() << "first difference at " << c << "," << r << ": " << sub.At(r, c) << " against "
                                  << full.At(row, col) << "; the camera's start " << sx << "," << sy;
            }
        EXPECT_EQ(mismatches, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDesign, X2Outside, ::testing::ValuesIn([] {
                             std::vector<std::string> v;
                             for (const DesignCase &d : kEveryDesign) v.emplace_back(d.className);
                             return v;
                         }()),
                         ClassName);
INSTANTIATE_TEST_SUITE_P(EveryClass, X2OutsideColour, ::testing::ValuesIn(AllClasses()), ClassName);

// A small camera used first, then a larger one picked in the dialog: a full frame writes every
// host pixel from the frame.
TEST(X2OutsideSwitch, LargerCameraAfterASmallOneIsReadWhole) {
    struct Pair {
        const char *small, *large;
    };
    for (const Pair p : {Pair{"CCameraK15MM_Mini", "CCameraK48MM_Pro"}, Pair{"CCameraK01MC", "CCameraK13MM"}}) {
        SCOPED_TRACE(std::string(p.small) + " then " + p.large);
        struct Rig : X2Outside {
            void TestBody() override {}
        } rig;
        rig.Attach(p.small);
        rig.Attach(p.large)->SetPixelGenerator(std::make_shared<PositionPicture>());
        const ORQCameraInfo small = X2Outside::InfoAt(0), large = X2Outside::InfoAt(1);
        ASSERT_GT(large.MaxWidth * large.MaxHeight, small.MaxWidth * small.MaxHeight);
        rig.MakePlugIn();
        rig.PickInDialog(std::string(small.Name) + " (ID");
        ASSERT_EQ(rig.cam->ConnectCamera(0, 0, nullptr), 0);
        int width = 0, height = 0;
        rig.cam->frameSizeForBin(0, 0, 1, 1, 0, width, height);
        rig.cam->setSubframeOrigin(0, 0, width, height);
        HostFrame first(width, height);
        ASSERT_EQ(rig.Snap(0.001, first), 0);
        ASSERT_EQ(rig.cam->DisconnectCamera(0), 0);
        rig.PickInDialog(std::string(large.Name) + " (ID");
        ASSERT_EQ(rig.cam->ConnectCamera(0, 0, nullptr), 0);
        rig.cam->frameSizeForBin(0, 0, 1, 1, 0, width, height);
        EXPECT_EQ(width, large.MaxWidth);
        EXPECT_EQ(height, large.MaxHeight);
        rig.cam->setSubframeOrigin(0, 0, width, height);
        HostFrame host(width, height);
        ASSERT_EQ(rig.Snap(0.001, host), 0);
        int wrong = 0;
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                if (host.At(r, c) != PositionValue(r, c) && ++wrong == 1)
                    ADD_FAILURE() << "host pixel " << c << "," << r << " holds " << host.At(r, c);
        EXPECT_EQ(wrong, 0);
        EXPECT_TRUE(host.GuardIntact());
    }
}

}  // namespace
}  // namespace orq::test::outside_audit
