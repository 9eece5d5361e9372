// The cross of capture states, changes and classes: on every driver class (with its old firmware
// and its USB 2 host where it has them), in every capture state (idle, video, a snap under way, a
// long snap, long-exposure video, a triggered snap waiting for its trigger, trigger video), each
// change a capture program makes (region, image type alone, bin, hardware bin, high speed,
// bandwidth to either end, gain, exposure across the class's own thresholds up and down, start
// move, flip, init, mode, a soft trigger). Every frame handed out after the change is judged on
// the simulated camera's record of it: the exposure it integrated is the one `Exposure` reads
// within a line or 1 %, both ways, or short by the camera's own line margin (a frame whose gate
// the host held: the hold, longer only by the
// time the host kept the holding thread from running); in video only frames the record shows the
// camera had begun by the change may be of the settings before it. Its window is the region at
// the start reported, its samples of the image type's depth, its gain the one set; frames keep
// coming where the capture goes on, and the line the camera runs on is the one its family's
// register sequences give for the settings read back (DocumentedLine.h; where they leave it open,
// the one a fresh camera given those settings runs on).
//
// CI runs a sample: one class of every design in the four states and four changes that matter
// most to a readout change (under ThreadSanitizer video alone), a row for each named fault, a few
// classes in long-exposure video
// lowered below their threshold, and every class once in the first state
// and change of a seeded deck that applies to it. The seed is ORQ_CROSS_SEED, else a fixed one
// (every run and every process of a run agree). ORQ_CROSS selects instead: "all" (the whole cross,
// see scripts/cross.sh), or "<class[@option]>/<state>/<change>" with "*" for any part. A failure
// names its combination and the seed, so it runs alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/api/CameraTable.h"
#include "sdk/core/ProductIds.h"
#include "sim/SimBus.h"
#include "sim/SimFamilies.h"
#include "support/TestTime.h"
#include "tests/unit/DocumentedLine.h"
#include "tests/unit/EveryDesign.h"
#include "tests/unit/ExposureLineMargin.h"
#include "tests/unit/LongExposureHold.h"
#include "tests/unit/RecordedFramesRig.h"

namespace orq::test::capture_cross {
namespace {

// The exposure of the short states: longer than the frame of a 320 x 240 region on nearly every
// design (not ORQK17 on a USB 2 host: 34.7 ms).
constexpr int32_t kShortUs = 30000;
// The short changes cross the class's own short threshold, the frame of the region in force (an
// exposure shorter moves the shutter within the frame, a longer one stretches the frame): from this
// much of it to that much, never below the class's minimum nor so short that a line is more than
// kMostLineShare of it.
constexpr double kBelowFrame = 0.75;
constexpr double kAboveFrame = 1.25;
constexpr double kMostLineShare = 0.05;
// A long snap runs at least this long: past where a clock kept wrong cuts a long frame (old
// ORQK11 firmware's long line on its 74 250 kHz clock ends a frame at 1.81 s). Long-exposure
// video runs just above the class's threshold, so a clock fault shows in the long snap.
constexpr int32_t kLongStateUs = 2100000;
constexpr uint32_t kFrameWaitMs = 5000;
// The exposure the line is compared at: shorter than the frame of any region judged.
constexpr int32_t kLineCheckUs = 1000;
constexpr uint8_t kOldK11Firmware = 17;

enum class State { Idle, Video, Snap, LongSnap, LongMode, TriggerSnap, TriggerVideo };
enum class Change {
    Region, ImageType, Bin, HardwareBin, HighSpeed, BandwidthMin, BandwidthMax, Gain,
    ExposureShortUp, ExposureShortDown, ExposureLongUp, ExposureLongDown, ExposureLongDownAndBack, ExposureTop,
    StartMove, Flip, Init, Mode, SoftTrigger
};
constexpr State kStates[] = {State::Idle,     State::Video,       State::Snap,        State::LongSnap,
                             State::LongMode, State::TriggerSnap, State::TriggerVideo};
constexpr Change kChanges[] = {Change::Region,          Change::ImageType,       Change::Bin,
                               Change::HardwareBin,     Change::HighSpeed,       Change::BandwidthMin,
                               Change::BandwidthMax,    Change::Gain,            Change::ExposureShortUp,
                               Change::ExposureShortDown, Change::ExposureLongUp, Change::ExposureLongDown,
                               Change::ExposureLongDownAndBack, Change::ExposureTop,     Change::StartMove,       Change::Flip,
                               Change::Init,            Change::Mode,            Change::SoftTrigger};

const char *NameOf(State s) {
    constexpr const char *names[] = {"Idle", "Video", "Snap", "LongSnap", "LongMode", "TriggerSnap", "TriggerVideo"};
    return names[static_cast<int>(s)];
}
const char *NameOf(Change c) {
    constexpr const char *names[] = {"Region",          "ImageType",       "Bin",            "HardwareBin",
                                     "HighSpeed",       "BandwidthMin",    "BandwidthMax",   "Gain",
                                     "ExposureShortUp", "ExposureShortDown", "ExposureLongUp", "ExposureLongDown",
                                     "ExposureLongDownAndBack", "ExposureTop",     "StartMove",       "Flip",           "Init",
                                     "Mode",            "SoftTrigger"};
    return names[static_cast<int>(c)];
}

bool Long(State s) { return s == State::LongSnap || s == State::LongMode; }
// Frames judged after each change: two, one in a long state (where one long frame shows a fault).
int Judged(State s) { return Long(s) ? 1 : 2; }
bool Triggered(State s) { return s == State::TriggerSnap || s == State::TriggerVideo; }
bool Snaps(State s) { return s == State::Snap || s == State::LongSnap || s == State::TriggerSnap; }
bool Video(State s) { return s == State::Video || s == State::LongMode || s == State::TriggerVideo; }
bool NeedsThreshold(Change c) {
    return c == Change::ExposureLongUp || c == Change::ExposureLongDown || c == Change::ExposureLongDownAndBack;
}
// The changes judged in one state alone: the longest exposure in a long snap (its frame would take
// minutes), long-exposure mode left and entered again at once in long-exposure video.
std::optional<State> OnlyIn(Change c) {
    if (c == Change::ExposureTop) return State::LongSnap;
    if (c == Change::ExposureLongDownAndBack) return State::LongMode;
    return std::nullopt;
}

// A class as the camera list names it: its name and its entry options ("usb2", "fw=N").
struct Combo {
    std::string variant;
    State state;
    Change change;
    bool seeded = false;  // picked by the seed (its name does not say which)
    int deckAt = 0;       // of a seeded case: where in the seed's deck its walk begins
    int32_t fromUs = 0;   // of a named fault's row: the exposure the state runs at (0: the state's own)
};
std::string Describe(const Combo &c) {
    return c.variant + "/" + NameOf(c.state) + "/" + NameOf(c.change) +
           (c.fromUs ? " at " + std::to_string(c.fromUs / 1000) + " ms" : std::string());
}
void PrintTo(const Combo &c, std::ostream *os) { *os << Describe(c); }

// Every class once, with the variants it has: a USB 3 camera also on a USB 2 host, an ORQK11 also
// on the old firmware whose sensor times the frame itself.
std::vector<std::string> VariantsOf(const char *className) {
    std::vector<std::string> v{className};
    if (sim::ConfigFor(ProductIdOfClass(className)).usb3Host) v.push_back(std::string(className) + "@usb2");
    if (std::string_view(className).starts_with("CCameraK11"))
        v.push_back(std::string(className) + "@fw=" + std::to_string(kOldK11Firmware));
    return v;
}

std::vector<Combo> WholeCross() {
    std::vector<Combo> v;
    for (const char *c : DriverClasses())
        for (const std::string &variant : VariantsOf(c))
            for (State s : kStates)
                for (Change ch : kChanges)
                    if (OnlyIn(ch).value_or(s) == s) v.push_back({variant, s, ch});
    return v;
}

constexpr const char *kFirstFrameAfterLongMode[] = {"CCameraK24MC_Pro", "CCameraK34MC_Pro", "CCameraK12MC_Pro",
                                                     "CCameraK13MM_Pro", "CCameraK20MC_Pro", "CCameraK40MC",
                                                     "CCameraK05MC", "CCameraK17MC", "CCameraK19MC"};

// CI's sample is the same in every run, so that a run judges the change it was started for; another
// seed draws another sample (scripts/cross.sh runs the whole cross).
constexpr uint32_t kDefaultSeed = 20812;

uint32_t Seed() {
    if (const char *s = std::getenv("ORQ_CROSS_SEED"); s && *s) return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
    return kDefaultSeed;
}

// The state and change pairs the seeded cases walk, in an order the seed shuffles: every short
// state with every change, and each change in one of the two long states (their frames take
// seconds), so that a sample judges every state and every change.
std::vector<std::pair<State, Change>> Deck(uint32_t seed) {
    std::vector<std::pair<State, Change>> d;
    int longs = 0;
    for (Change ch : kChanges) {
        if (const std::optional<State> only = OnlyIn(ch)) {
            d.emplace_back(*only, ch);
            continue;
        }
        for (State s : kStates)
            if (!Long(s)) d.emplace_back(s, ch);
        d.emplace_back(longs++ % 2 ? State::LongSnap : State::LongMode, ch);
    }
    std::shuffle(d.begin(), d.end(), std::mt19937(seed));
    return d;
}

// The changes that stop a capture under way, as the README lists them ("What blocks, and for how
// long"): a snap under way ends EXP_FAILED, and video starts again at the new settings (what the
// camera made before its first frame of the new run is not judged). A readout change stops it
// where the driver makes it one (it reprograms what the camera reads out: the camera's count of
// readout changes moves), not where it refuses or only stores the setting. Every other change
// leaves the capture running: a snap under way ends EXP_SUCCESS with a frame as reported, and
// video leaves out no more frames than the README allows for the change.
enum class Stops {
    Always,              // an init
    AsReadoutChange,     // a readout change the driver makes
    InTriggerCapture,    // ... a bandwidth change it makes one during a trigger capture
    LongSnapExposure     // a new exposure cuts the long exposure of a long snap under way
};
constexpr std::pair<Change, Stops> kCaptureStops[] = {
    {Change::Region, Stops::AsReadoutChange},         {Change::ImageType, Stops::AsReadoutChange},
    {Change::Bin, Stops::AsReadoutChange},            {Change::HardwareBin, Stops::AsReadoutChange},
    {Change::HighSpeed, Stops::AsReadoutChange},      {Change::BandwidthMin, Stops::InTriggerCapture},
    {Change::BandwidthMax, Stops::InTriggerCapture},  {Change::Init, Stops::Always},
    {Change::ExposureShortUp, Stops::LongSnapExposure}, {Change::ExposureShortDown, Stops::LongSnapExposure},
    {Change::ExposureLongUp, Stops::LongSnapExposure},  {Change::ExposureLongDown, Stops::LongSnapExposure},
};

// The combinations of issues 100 and 105 whose faults the cross was built to catch, one each, and
// those of the judge's own faults: each fails with its fault put back.
const Combo kNamedFaults[] = {
    {"CCameraK11MC@fw=17", State::LongSnap, Change::HighSpeed},        // 74 250 clock at high speed, long mode
    {"CCameraK11MM_Pro@fw=17", State::LongSnap, Change::Init},         // ... and at an init (past 1.81 s)
    {"CCameraK11MC", State::LongMode, Change::BandwidthMin},           // the saved line put back
    {"CCameraK11MC_C@fw=17", State::LongSnap, Change::ExposureTop},    // the 2000 s range, old firmware
    {"CCameraK11MM_Pro@fw=17", State::Idle, Change::ExposureLongDown}, // VMAX capped below the threshold
    {"CCameraK41MM_DDR", State::Idle, Change::ExposureLongUp},         // the timed gate's hold
    {"CCameraK47MM_Pro", State::LongMode, Change::SoftTrigger},        // a long frame cut by its clock
    {"CCameraK11MC", State::LongMode, Change::Init},                   // the slow-clock rule
    {"CCameraK12MM", State::Idle, Change::HardwareBin},                // ORQK12's clock scaled twice
    {"CCameraK20MC_Pro", State::Idle, Change::HardwareBin},            // ORQK20's binned line
    {"CCameraK41MM_DDR", State::Idle, Change::HardwareBin},            // the timed sensor's binned start
    {"CCameraK09MM", State::Video, Change::ExposureLongUp},            // a frame of the other clock
    {"CCameraK34MC", State::Idle, Change::ExposureShortUp},            // colour 12-bit VMAX without SSH1
    {"CCameraK03MC", State::Video, Change::ExposureShortUp},           // frames before the helper's write
    {"CCameraK25MC_Pro", State::LongMode, Change::ExposureLongUp},     // a one-second hold left for video
    {"CCameraK48MM_Pro", State::LongMode, Change::Bin},                // the first free-run frame after the mode
    {"CCameraK09MM", State::Snap, Change::ExposureLongUp},             // the first frame's clock slowed under it
    {"CCameraK09MM", State::LongMode, Change::Init},                   // the mode left by the capture, not the call
    // A bandwidth change ends no snap under way, short or long, and loses no long-exposure frame;
    // a frame begun on long-exposure mode's frame registers stays left out when the mode is
    // entered again at once.
    {"CCameraK14MC", State::LongSnap, Change::BandwidthMin},
    {"CCameraK34MC", State::Snap, Change::BandwidthMin, false, 0, 800000},
    {"CCameraK18MC", State::Snap, Change::BandwidthMin, false, 0, 800000},
    {"CCameraK16MC", State::LongMode, Change::BandwidthMin},
    {"CCameraK37MM_Pro", State::LongMode, Change::ExposureLongDownAndBack},
};

// The sample CI runs: one class of every design in video, a snap, trigger video and a triggered
// snap, with a bandwidth, high-speed, region and exposure change each; the named faults' rows; and
// every class once, in a variant the seed picks and the first state and change of the seed's deck,
// from the class's own place on, that applies to the class (found when the case runs: no trigger
// state for a class without triggers). The cases' names do not depend on the seed.
std::vector<Combo> Sample(uint32_t seed) {
    std::vector<Combo> v;
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the designs' rows are those where a change meets a running capture
    // thread (video); the rows of the other states judge the same frames in the other two trees,
    // and their threads are watched there by the designs' own suites.
    constexpr State kDesignStates[] = {State::Video};
#else
    constexpr State kDesignStates[] = {State::Video, State::Snap, State::TriggerVideo, State::TriggerSnap};
#endif
    for (const DesignCase &d : kEveryDesign)
        for (State s : kDesignStates)
            for (Change c : {Change::BandwidthMin, Change::HighSpeed, Change::Region, Change::ExposureShortDown})
                v.push_back({d.className, s, c});
    v.insert(v.end(), std::begin(kNamedFaults), std::end(kNamedFaults));
    // A change below the long-exposure threshold while the camera exposes in long-exposure video,
    // on designs whose first frame after the mode, begun on the mode's short frame registers, no
    // other test holds back.
    for (const char *c : kFirstFrameAfterLongMode) v.push_back({c, State::Video, Change::ExposureLongDown});
    const auto deck = Deck(seed);
    int n = 0;
    for (const char *c : DriverClasses()) {
        std::mt19937 pick(seed * 7919u + static_cast<uint32_t>(n) + 1);
        const std::vector<std::string> variants = VariantsOf(c);
        const auto [s, ch] = deck[static_cast<size_t>(n) % deck.size()];
        v.push_back({variants[pick() % variants.size()], s, ch, true, n++});
    }
    return v;
}

// A part of ORQ_CROSS: "*" stands for any run of characters ("CCameraK17*" takes every ORQK17 class
// and option).
bool Matches(std::string_view pattern, std::string_view name) {
    const size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == name;
    if (!name.starts_with(pattern.substr(0, star))) return false;
    const std::string_view rest = pattern.substr(star + 1);
    for (size_t at = star; at <= name.size(); ++at)
        if (Matches(rest, name.substr(at))) return true;
    return false;
}

std::vector<Combo> Selected() {
    const char *sel = std::getenv("ORQ_CROSS");
    if (!sel || !*sel) return Sample(Seed());
    const std::string_view s(sel);
    if (s == "all") return WholeCross();
    const size_t a = s.find('/'), b = a == std::string_view::npos ? a : s.find('/', a + 1);
    const std::string_view variant = s.substr(0, a);
    const std::string_view state = a == std::string_view::npos ? "*" : s.substr(a + 1, b - a - 1);
    const std::string_view change = b == std::string_view::npos ? "*" : s.substr(b + 1);
    std::vector<Combo> v;
    for (const Combo &c : WholeCross())
        if (Matches(variant, c.variant) && Matches(state, NameOf(c.state)) && Matches(change, NameOf(c.change)))
            v.push_back(c);
    return v;
}

// The entry options of a variant, as the simulated camera's camera list takes them.
sim::CameraEntry EntryOf(const std::string &variant) {
    std::vector<std::string> unknown;
    const std::vector<sim::CameraEntry> e = sim::ParseCameraEntries(variant, &unknown);
    return e.empty() ? sim::CameraEntry{} : e.front();
}

std::unique_ptr<RecordedFramesRig> OpenVariant(const std::string &variant) {
    const sim::CameraEntry entry = EntryOf(variant);
    const ProductEntry *product = FindProduct(entry.productId);
    return std::make_unique<RecordedFramesRig>(product && product->className ? product->className : "",
                                               [entry](sim::SimCameraConfig &config) {
                                                   if (entry.usb2) config.usb3Host = false;
                                                   if (entry.firmwareVersion) config.firmwareVersion = *entry.firmwareVersion;
                                               });
}

// The settings a camera reads back, and a fresh camera given them.
struct Settings {
    int32_t w = 0, h = 0, bin = 1, type = RAW8, x = 0, y = 0, mode = ModeNormal;
    std::vector<std::pair<ORQControlType, int32_t>> controls;
};
Settings ReadBack(ApiCameraRig &rig) {
    Settings s;
    ORQGetROIFormat(rig.id, &s.w, &s.h, &s.bin, &s.type);
    ORQGetStartPos(rig.id, &s.x, &s.y);
    ORQGetCameraMode(rig.id, &s.mode);
    for (ORQControlType t : {HardwareBin, HighSpeedMode, BandWidth, Gain, Flip, Exposure})
        if (rig.Offers(t)) s.controls.emplace_back(t, rig.Control(t));
    return s;
}
void Apply(ApiCameraRig &rig, const Settings &s) {
    ORQSetCameraMode(rig.id, s.mode);
    for (const auto &[t, v] : s.controls)
        if (t == HardwareBin) ORQSetControlValue(rig.id, t, v, 0);
    ORQSetROIFormat(rig.id, s.w, s.h, s.bin, s.type);
    ORQSetStartPos(rig.id, s.x, s.y);
    for (const auto &[t, v] : s.controls)
        if (t != HardwareBin) ORQSetControlValue(rig.id, t, v, 0);
}

class CaptureCross : public ::testing::TestWithParam<Combo> {
protected:
    void TearDown() override {
        if (!r) return;
        ORQStopVideoCapture(r->rig.id);
        ORQStopExposure(r->rig.id);
    }

    const Combo &C() const { return combo; }
    ApiCameraRig &Rig() { return r->rig; }

    bool OffersMode(int32_t mode) {
        int32_t modes[16];
        std::fill(std::begin(modes), std::end(modes), -1);
        if (ORQGetCameraSupportMode(Rig().id, modes) != Success) return false;
        return std::find(std::begin(modes), std::end(modes), mode) != std::end(modes);
    }
    bool Offers(int32_t type) {
        for (int i = 0; i < 8 && Rig().info.SupportedImageTypes[i] >= 0; ++i)
            if (Rig().info.SupportedImageTypes[i] == type) return true;
        return false;
    }
    bool OffersBin(int32_t bin) {
        for (int i = 0; i < 16 && Rig().info.SupportedBins[i] > 0; ++i)
            if (Rig().info.SupportedBins[i] == bin) return true;
        return false;
    }

    // The shortest exposure that puts the class in its long-exposure mode (0: it has none below
    // a minute), found on the idle camera; the exposure is left as it was. It is the variant's own,
    // whatever the combination: searched for on its first combination in the process, kept for
    // the others (a search takes up to twenty probes, some of them a snap).
    int32_t LongThreshold() {
        static std::map<std::string, int32_t> found;
        if (!thresholdFound) {
            const auto it = found.find(C().variant);
            thresholdFound = it != found.end() ? it->second : found[C().variant] = SearchLongThreshold();
        }
        return *thresholdFound;
    }
    int32_t SearchLongThreshold() {
        CCameraBase *cam = api::CameraObjects[Rig().id].load();
        ORQControlCaps caps{};
        if (!cam || !Rig().Offers(Exposure, &caps)) return 0;
        const int32_t was = Rig().Control(Exposure);
        // Each probe starts outside the mode, left as a capture program leaves it: by a short
        // exposure, and on the designs that leave it only in their capture loop, by a snap of it.
        const auto isLong = [&](int32_t us) {
            ORQSetControlValue(Rig().id, Exposure, us, 0);
            const bool entered = cam->bLongExpMode.load();
            ORQSetControlValue(Rig().id, Exposure, kShortUs, 0);
            if (cam->bLongExpMode.load() && ORQStartExposure(Rig().id, 0) == Success) {
                Rig().WaitSnap(Deadline(5000));
                ORQStopExposure(Rig().id);
            }
            EXPECT_FALSE(cam->bLongExpMode.load()) << "long-exposure mode not left after a short snap";
            return entered;
        };
        int32_t lo = kShortUs, hi = std::min<int32_t>(caps.Max, 60000000);
        int32_t found = 0;
        if (!isLong(lo) && isLong(hi)) {
            while (hi - lo > 1000) {
                const int32_t mid = lo + (hi - lo) / 2;
                (isLong(mid) ? hi : lo) = mid;
            }
            found = hi;
        }
        ORQSetControlValue(Rig().id, Exposure, was, 0);
        return found;
    }

    // The exposures the state starts at and the change sets.
    void PlanExposures() {
        const Change c = C().change;
        const State s = C().state;
        if (Long(s) || NeedsThreshold(c)) threshold = LongThreshold();
        // A long snap runs one frame past where a clock kept wrong cuts a long frame; long-exposure
        // video runs just above the class's own threshold (its frames are many).
        const int32_t longState = s == State::LongSnap ? std::max(threshold, kLongStateUs)
                                                       : threshold + std::max(1000, threshold / 50);
        fromUs = C().fromUs ? C().fromUs : Long(s) ? longState : kShortUs;
        const auto [below, above] = c == Change::ExposureShortUp || c == Change::ExposureShortDown
                                        ? ShortSides()
                                        : std::pair<int32_t, int32_t>{};
        switch (c) {
        case Change::ExposureShortUp: fromUs = Long(s) ? longState : below; toUs = above; break;
        case Change::ExposureShortDown: fromUs = Long(s) ? longState : above; toUs = below; break;
        case Change::ExposureLongUp: fromUs = Long(s) ? longState : threshold * 9 / 10; toUs = threshold; break;
        case Change::ExposureLongDown: fromUs = Long(s) ? longState : threshold; toUs = threshold * 9 / 10; break;
        case Change::ExposureLongDownAndBack: toUs = kShortUs; break;
        default: break;
        }
    }

    // The class's short threshold at the settings in force: the frame the driver counts on for the
    // region without an exposure's stretch (or, where it keeps none, the camera's period at an
    // exposure shorter than any frame); the exposure is left as it was.
    double ShortThresholdUs() {
        const int32_t was = Rig().Control(Exposure);
        ORQSetControlValue(Rig().id, Exposure, kLineCheckUs, 0);
        double frame = Rig().sim->ProgrammedFramePeriodUs();
        if (CCameraBase *cam = api::CameraObjects[Rig().id].load(); cam && cam->iFrameTime > 0)
            frame = static_cast<double>(cam->iFrameTime.load());
        ORQSetControlValue(Rig().id, Exposure, was, 0);
        return frame;
    }
    // The exposures a little below and a little above the short threshold.
    std::pair<int32_t, int32_t> ShortSides() {
        ORQControlCaps caps{};
        Rig().Offers(Exposure, &caps);
        const double frame = ShortThresholdUs();
        const double line = frame / std::max(1.0, static_cast<double>(Rig().sim->CurrentFormat().height));
        const double below = std::max({kBelowFrame * frame, static_cast<double>(caps.Min), line / kMostLineShare});
        const auto sides = std::pair{static_cast<int32_t>(std::lround(below)), static_cast<int32_t>(std::lround(kAboveFrame * frame))};
        std::printf("[ SHORT    ] %s: frame %.0f us, a line %.1f us; %d us <-> %d us\n", C().variant.c_str(), frame, line,
                    sides.first, sides.second);
        return sides;
    }

    // A line of the sensor, about: the frame the driver counts on without an exposure's stretch
    // (or the camera's period), over the rows sent.
    double LineUs() {
        double period = Rig().sim->ProgrammedFramePeriodUs();
        if (CCameraBase *cam = api::CameraObjects[Rig().id].load(); cam && cam->iFrameTime > 0)
            period = std::min(period, static_cast<double>(cam->iFrameTime.load()));
        const double rows = std::max(1.0, static_cast<double>(Rig().sim->CurrentFormat().height));
        return period / rows;
    }
    // The camera's own line margin (ExposureLineMargin.h): the lines its class may expose short of
    // the exposure asked, on the frame's line at the settings in force (where the sensor keeps the
    // frame's lines, not the FPGA: the line LineUs gives), and the shutter offset its exposure
    // lines leave out.
    std::string ClassName() const { return C().variant.substr(0, C().variant.find('@')); }
    double FrameLineUs() {
        const uint32_t vmax = Rig().Fpga(16, 3);
        return vmax != 0 ? Rig().sim->ProgrammedFramePeriodUs() / vmax : LineUs();
    }
    double LineMarginUs() { return ExposureLineMargin(ClassName()) * FrameLineUs() + ShutterOffsetUs(ClassName()); }
    // ... and the lines it may expose beyond it, below the frame.
    double LongMarginUs() { return ExposureLongMargin(ClassName()) * FrameLineUs(); }

    // Whether a frame is of exposure setUs: within a line or 1 %, both ways, beside the camera's own
    // margins (short: its lines and shutter offset; long: its lines below the frame). A frame whose gate the
    // host held (the camera's record says so) is exposed for the hold; it may be longer by as long
    // as the host kept the holding thread from running meanwhile (a busy machine's delay, not the
    // driver's), never shorter. Where the family's own long-exposure steps count a hold of their
    // own within 2 % of the exposure (LongExposureHold.h), a held frame is judged by that hold.
    bool Exposed(const sim::MadeFrame &m, int32_t reportedUs) {
        const std::string_view cls = std::string_view(C().variant).substr(0, C().variant.find('@'));
        const std::optional<int64_t> hold = m.heldByHost ? LongExposureHoldUs(cls, reportedUs) : std::nullopt;
        const double setUs = hold ? static_cast<double>(*hold) : reportedUs;
        const double line = std::min(0.05 * setUs, LineUs());
        const double late = m.heldByHost ? m.hostDelayUs : 0.0;
        return m.exposureUs >= setUs - std::max(0.01 * setUs, line) - LineMarginUs() &&
               m.exposureUs - late <= setUs + std::max(0.01 * setUs, line) + LongMarginUs();
    }
    std::optional<sim::MadeFrame> Record(uint32_t counter) {
        const std::vector<sim::MadeFrame> made = Rig().sim->FramesMade();
        const auto it = std::find_if(made.begin(), made.end(), [&](const auto &m) { return m.counter == counter; });
        if (it == made.end()) return std::nullopt;
        return *it;
    }

    // The region, bin and start reported.
    struct Window {
        int32_t w = 0, h = 0, bin = 1, type = RAW8, x = 0, y = 0;
    };
    Window Reported() {
        Window v;
        ORQGetROIFormat(Rig().id, &v.w, &v.h, &v.bin, &v.type);
        ORQGetStartPos(Rig().id, &v.x, &v.y);
        return v;
    }
    // What is wrong with the window frame m was made of for window v (empty: nothing): its origin
    // is the start reported times the bin, its size the region's (a sensor's bin counts in its
    // step: a camera may offer hardware binning at a bin it leaves to the library).
    static std::string WindowFault(const sim::MadeFrame &m, const Window &v) {
        const int64_t step = std::max<uint32_t>(m.binStep, 1);
        const int64_t x = int64_t{v.x} * v.bin, y = int64_t{v.y} * v.bin, w = int64_t{v.w} * v.bin, h = int64_t{v.h} * v.bin;
        if (m.originX == x && m.originY == y && m.width * step == w && m.height * step == h) return {};
        return "made of " + std::to_string(m.width * step) + " x " + std::to_string(m.height * step) + " sensor pixels at (" +
               std::to_string(m.originX) + ", " + std::to_string(m.originY) + ") where the region is " + std::to_string(w) +
               " x " + std::to_string(h) + " at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
    }
    void JudgeWindow(const sim::MadeFrame &m, const char *which, bool begunBefore) {
        Window now = Reported();
        // A snap under way finishes at the start its exposure began at.
        if (snapBegunAt) std::tie(now.x, now.y) = *snapBegunAt;
        const std::string fault = WindowFault(m, now);
        if (fault.empty() || (begunBefore && WindowFault(m, windowBefore).empty())) return;
        ADD_FAILURE() << which << ": frame " << m.counter << " is " << fault;
    }
    // The image type: a 16-bit type is sent in 16-bit samples, an 8-bit one in 8-bit samples.
    void JudgeType(const sim::MadeFrame &m, const char *which, bool begunBefore) {
        const auto fits = [&](int32_t type) { return (type != RAW16 && type != RAW8) || (m.bytesPerPixel == 2) == (type == RAW16); };
        if (fits(Reported().type) || (begunBefore && fits(windowBefore.type))) return;
        ADD_FAILURE() << which << ": frame " << m.counter << " was sent in " << m.bytesPerPixel * 8
                      << "-bit samples for image type " << Reported().type;
    }
    // The gain the frame was made with is the one set before the change where Gain reads as then,
    // and higher where it reads higher.
    void JudgeGain(const sim::MadeFrame &m, const char *which, bool begunBefore) {
        if (!gainBefore) return;
        const int32_t g = Rig().Control(Gain);
        const bool same = std::abs(m.gainDb - gainBefore->second) < 0.05;
        if (g == gainBefore->first ? same : (g < gainBefore->first || m.gainDb > gainBefore->second + 0.05 || (begunBefore && same)))
            return;
        ADD_FAILURE() << which << ": frame " << m.counter << " was made at " << m.gainDb << " dB where Gain reads " << g
                      << " (at " << gainBefore->first << " the camera gave " << gainBefore->second << " dB)";
    }

    // Judges a frame handed out against what the camera reports now; with orBefore a frame the
    // camera had begun before the change (by its record) may be of what was set before. Answers
    // whether it is of the exposure reported.
    bool Judge(uint32_t counter, const char *which, bool orBefore = false) {
        EXPECT_NE(counter, 0u) << which << ": no frame came" << noFrameWhy;
        if (counter == 0) return false;
        const std::optional<sim::MadeFrame> m = Record(counter);
        EXPECT_TRUE(m) << which << ": frame " << counter << " is not in the simulated camera's record";
        if (!m) return false;
        const int32_t reported = Rig().Control(Exposure);
        const bool now = Exposed(*m, reported);
        const bool begunBefore = orBefore && counter <= counterAtChange + 1;
        // A frame under way when the exposure changed may take the new shutter line part-way.
        const double got = m->exposureUs;
        const bool between = begunBefore && got >= std::min(fromUs, reported) && got <= std::max(fromUs, reported);
        EXPECT_TRUE(now || (begunBefore && (Exposed(*m, fromUs) || between)))
            << which << ": frame " << counter << " exposed " << got << " us"
            << (m->heldByHost ? " (the host's hold, the host kept it from running " + std::to_string(m->hostDelayUs) + " us)" : "")
            << ", Exposure reads " << reported << " (set before the change: " << fromUs << "; a line about " << LineUs()
            << " us; " << (begunBefore ? "begun before the change" : "begun after the change, frame " + std::to_string(counterAtChange) +
                                                                      " the last before") << ")";
        JudgeWindow(*m, which, begunBefore);
        JudgeType(*m, which, begunBefore);
        JudgeGain(*m, which, begunBefore);
        return now;
    }

    // The change as it was made: when its calls began and returned, the camera's last frame and
    // the frames counted as dropped when it began, whether it took the camera out of
    // long-exposure mode, and the answer of its calls (the first that was not Success).
    struct ChangeMade {
        Change change = Change::Gain;
        std::chrono::steady_clock::time_point began, ended;
        uint32_t counterBefore = 0;
        int32_t droppedBefore = 0;
        bool longModeBefore = false, leftLongMode = false;
        uint32_t readoutChanges = 0;  // the camera's count of readout changes when it began
        bool readoutChanged = false;  // the driver made it a readout change
        ORQErrorCode answer = Success;
    };
    ORQErrorCode Answer(ORQErrorCode answer) {
        if (made.answer == Success) made.answer = answer;
        return answer;
    }
    bool LongModeNow() {
        CCameraBase *cam = api::CameraObjects[Rig().id].load();
        return cam && cam->bLongExpMode.load();
    }
    bool FrameMemory() {
        CCameraBase *cam = api::CameraObjects[Rig().id].load();
        return cam && cam->bDDR;
    }
    uint32_t ReadoutChanges() {
        CCameraBase *cam = api::CameraObjects[Rig().id].load();
        return cam ? cam->ReadoutEpoch() : 0;
    }
    int32_t Dropped() {
        int32_t dropped = 0;
        ORQGetDroppedFrames(Rig().id, &dropped);
        return dropped;
    }
    void BeginChange(std::optional<Change> change = std::nullopt) {
        made = ChangeMade{};
        made.change = change.value_or(C().change);
        made.counterBefore = Rig().sim->FrameCounter();
        made.droppedBefore = Dropped();
        made.longModeBefore = LongModeNow();
        made.readoutChanges = ReadoutChanges();
        handed.clear();
        made.began = std::chrono::steady_clock::now();
    }
    void EndChange() {
        made.ended = std::chrono::steady_clock::now();
        counterAtChange = Rig().sim->FrameCounter();
        made.leftLongMode = made.leftLongMode || LeftLongMode();
        made.readoutChanged = ReadoutChanges() != made.readoutChanges;
    }
    // Whether the change took the camera out of long-exposure mode: at the call, or (on the designs
    // that leave it in their capture loop, ORQK13) by an exposure below the class's threshold.
    bool LeftLongMode() {
        return made.longModeBefore && (!LongModeNow() || (threshold > 0 && Rig().Control(Exposure) < threshold));
    }
    uint32_t Handed(uint32_t counter) {
        if (counter != 0) handed.push_back(counter);
        return counter;
    }

    // Whether the change made stops the capture under way on this class, in the mode it was made
    // in (kCaptureStops).
    bool StopsCapture() {
        for (const auto &[change, stops] : kCaptureStops) {
            if (change != made.change) continue;
            switch (stops) {
            case Stops::Always: return true;
            case Stops::AsReadoutChange: return made.readoutChanged;
            case Stops::InTriggerCapture: return made.readoutChanged && Triggered(C().state);
            case Stops::LongSnapExposure:
                // The long exposure under way ends at the new value (one that leaves the mode
                // included), and a snap has no next exposure to take it.
                return Snaps(C().state) && made.longModeBefore && made.answer == Success;
            }
        }
        return false;
    }
    // A snap under way that ended without its frame: only where the change stops the capture.
    void JudgeSnapEnded(int32_t status, const char *which) {
        std::printf("[ STOPPED  ] %s: %s ended with status %d\n", Describe(C()).c_str(), which, status);
        if (status != EXP_WORKING && StopsCapture()) return;
        ADD_FAILURE() << which << " ended " << (status == EXP_WORKING ? "not at all" : status == EXP_FAILED ? "EXP_FAILED" : "EXP_IDLE")
                      << " after " << NameOf(made.change) << (made.answer == Success ? " answered Success" : " was refused")
                      << ", which stops no capture on this class (the README, \"What blocks\"): it ends EXP_SUCCESS with a "
                         "frame as reported";
    }

    // The frames after a change video may leave out, beside those it counts as dropped, as the
    // README says for the change ("What blocks"), and why.
    std::pair<int, std::string> FramesLeftOutAllowed(uint32_t from) {
        const std::vector<sim::FrameTiming> timings = Rig().sim->FrameTimings();
        const auto arrivedBy = [&](std::chrono::steady_clock::time_point until) {
            return static_cast<int>(std::count_if(timings.begin(), timings.end(), [&](const sim::FrameTiming &t) {
                return t.counter > from && t.sent >= made.began && t.sent <= until;
            }));
        };
        const int during = arrivedBy(made.ended);
        const std::string duringWhy = std::to_string(during) + " arrived during the call";
        const bool memory = FrameMemory();
        if (!made.leftLongMode && made.longModeBefore && !LongModeNow()) {
            // The change made the exposure reported fit the frame without long-exposure mode at
            // the settings it left (an init's whole window, ORQK09's slow clock for 16-bit
            // samples), where the threshold searched for was that of the region before: the
            // capture left the mode after its next long frame, with no write during free run,
            // and its first free-run frame ran on the mode's rows.
            return {during + 1, duringWhy + ", and the first free-run frame after the capture left long-exposure mode"};
        }
        if (made.leftLongMode) {
            // The first free-run frame, and the frames begun on the mode's frame registers while
            // the new exposure was written: the frame under way, the one read out, the one the
            // queued reads hold and, with frame memory, one in the memory.
            const int begun = static_cast<int>(counterAtChange - made.counterBefore);
            const int after = std::min(2 + begun, memory ? 4 : 3);
            return {during + after, duringWhy + ", " + std::to_string(after) + " begun on long-exposure mode's frame registers"};
        }
        switch (made.change) {
        case Change::BandwidthMin:
        case Change::BandwidthMax:
            // A long exposure's gate times its frame whatever the line: none is left out.
            if (LongModeNow()) return {during, duringWhy + "; a long exposure is timed by its gate"};
            return {during + (memory ? 3 : 2), duringWhy + ", and up to " + (memory ? "three" : "two") + " after the call returned"};
        case Change::ExposureShortUp:
        case Change::ExposureShortDown:
        case Change::ExposureLongUp:
        case Change::ExposureLongDown:
        case Change::ExposureLongDownAndBack:
            if (ClassName().starts_with("CCameraK03") && !LongModeNow()) {
                // ORQK03's own thread gives the exposure to the sensor: the frames until its write
                // and up to three after.
                auto write = std::chrono::steady_clock::now();
                for (const sim::RegisterWrite &w : Rig().sim->WriteTrace())
                    if (w.space != sim::RegisterSpace::Fpga && w.time >= made.ended) {
                        write = w.time;
                        break;
                    }
                const int until = arrivedBy(write);
                return {until + 3, std::to_string(until) + " arrived until the exposure was written, and up to three after"};
            }
            return {0, "an exposure change in video leaves out none"};
        default: return {0, "the change leaves out none"};
        }
    }
    // The frames the camera made from the change on to the last frame handed out, against those
    // handed out and those counted as dropped: no more are left out than the README allows for
    // the change. Where the change stops the capture, video starts again: judged from its first
    // frame of the exposure reported on.
    void JudgeFramesLost(const char *which) {
        if (handed.empty()) return;
        const uint32_t last = handed.back();
        const uint32_t from = StopsCapture() ? firstAsReported : made.counterBefore;
        const std::vector<sim::MadeFrame> record = Rig().sim->FramesMade();
        const int madeIn = static_cast<int>(std::count_if(record.begin(), record.end(), [&](const sim::MadeFrame &m) {
            return m.counter > from && m.counter <= last;
        }));
        const int handedIn = static_cast<int>(
            std::count_if(handed.begin(), handed.end(), [&](uint32_t h) { return h > from && h <= last; }));
        const int dropped = std::max(0, Dropped() - made.droppedBefore);
        const int lost = madeIn - handedIn - dropped;
        const auto [allowed, why] = FramesLeftOutAllowed(from);
        // Each frame the camera made in the window, with its exposure, marked where it was handed out.
        std::string frames;
        for (const sim::MadeFrame &m : record)
            if (m.counter > from && m.counter <= last)
                frames += " " + std::to_string(m.counter) + (std::count(handed.begin(), handed.end(), m.counter) ? "*" : "") +
                          ":" + std::to_string(std::lround(m.exposureUs)) + "us";
        std::printf("[ LOST     ] %s %s: frames %u to %u: %d made, %d handed out, %d dropped, %d lost, %d allowed (%s)\n",
                    Describe(C()).c_str(), which, from + 1, last, madeIn, handedIn, dropped, lost, allowed, why.c_str());
        EXPECT_LE(lost, allowed) << which << ": of the " << madeIn << " frames the camera made from frame " << from + 1
                                 << " to frame " << last << " (the last handed out), " << handedIn << " were handed out and "
                                 << dropped << " counted as dropped: " << lost << " lost, where the README allows " << allowed
                                 << " for " << NameOf(made.change) << " (" << why << "); made (* handed out):" << frames;
    }

    void Trigger() {
        EXPECT_EQ(ORQSendSoftTrigger(Rig().id, 1), Success);
        ORQSendSoftTrigger(Rig().id, 0);
    }
    int32_t Mode() {
        int32_t m = ModeNormal;
        ORQGetCameraMode(Rig().id, &m);
        return m;
    }

    // The counter of the camera's frame an image of the current region shows (0: none; noFrameWhy
    // says so where the image shows a frame flipped otherwise than Flip reads).
    uint32_t CounterOf(const std::vector<uint8_t> &image) {
        int32_t w = 0, h = 0, bin = 1, type = RAW8;
        ORQGetROIFormat(Rig().id, &w, &h, &bin, &type);
        const int flip = Rig().Offers(Flip) ? Rig().Control(Flip) : 0;
        const sim::FrameFormat fmt = Rig().sim->CurrentFormat();
        // What the camera did not bin, the library did.
        const int soft = std::max(1, bin / static_cast<int>(std::max<uint32_t>(fmt.binStep, 1)));
        const auto read = [&](int f) {
            const StampReading stamp = ReadFrameStamp(image, w, h, type, soft, f, fmt.width, fmt.height);
            return stamp.readable && stamp.first == stamp.last ? CounterOfStamp(stamp.first, Rig().sim->FrameCounter()) : 0u;
        };
        if (const uint32_t counter = read(flip)) return counter;
        noFrameWhy.clear();
        for (int f : {FlipNone, FlipHoriz, FlipVert, FlipBoth})
            if (f != flip && read(f))
                noFrameWhy = " (the image shows frame " + std::to_string(read(f)) + " flipped " + std::to_string(f) +
                             " where Flip reads " + std::to_string(flip) + ")";
        return 0;
    }
    uint32_t ReadVideo(uint32_t waitMs) {
        std::vector<uint8_t> image(r->ImageBytes());
        if (ORQGetVideoData(Rig().id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(Deadline(waitMs))) !=
            Success)
            return 0;
        return CounterOf(image);
    }
    // How a snap ended: its status, and the counter of the frame it handed out (0: none).
    struct SnapOutcome {
        int32_t status = EXP_WORKING;
        uint32_t counter = 0;
    };
    SnapOutcome SnapEnd(uint32_t waitMs) {
        SnapOutcome end;
        WaitUntil([&] { return ORQGetExpStatus(Rig().id, &end.status) == Success && end.status != EXP_WORKING; }, waitMs, 2);
        if (end.status != EXP_SUCCESS) return end;
        std::vector<uint8_t> image(r->ImageBytes());
        if (ORQGetDataAfterExp(Rig().id, image.data(), static_cast<int32_t>(image.size())) == Success) end.counter = CounterOf(image);
        return end;
    }
    uint32_t WaitMs() { return kFrameWaitMs + static_cast<uint32_t>(std::max(Rig().Control(Exposure), fromUs) / 1000) * 2; }

    // The next frame of the capture the state runs, after the change: video goes on (a trigger
    // for each frame in a trigger mode); a snap, or a snap on the idle camera, is started anew.
    uint32_t NextFrame() {
        const bool trig = Mode() != ModeNormal;
        if (Video(C().state)) {
            if (trig) Trigger();
            return Handed(ReadVideo(WaitMs()));
        }
        if (ORQStartExposure(Rig().id, 0) != Success) return 0;
        if (trig) {
            WaitUntil([&] { return Rig().sim->ReadyForFrame(); }, 1000, 1);
            Trigger();
        }
        return SnapEnd(WaitMs()).counter;
    }

    // Why the class has nothing to change (null: it has).
    const char *WhyNot(Change c) {
        switch (c) {
        case Change::ImageType: return Offers(RAW16) || Offers(RGB24) || Offers(Y8) ? nullptr : "one image type";
        case Change::Bin: return OffersBin(2) ? nullptr : "no bin 2";
        case Change::HardwareBin: return OffersBin(2) && Rig().Offers(HardwareBin) ? nullptr : "no hardware bin";
        case Change::HighSpeed: return Rig().Offers(HighSpeedMode) ? nullptr : "no high-speed mode";
        case Change::BandwidthMin:
        case Change::BandwidthMax: return Rig().Offers(BandWidth) ? nullptr : "no bandwidth control";
        case Change::Gain: return Rig().Offers(Gain) ? nullptr : "no gain";
        case Change::Flip: return Rig().Offers(Flip) ? nullptr : "no flip";
        case Change::Mode: return OffersMode(TrigA1) ? nullptr : "no trigger modes";
        default: return nullptr;
        }
    }
    // Whether the combination of state s and change c applies to the class.
    bool Applies(State s, Change c) {
        if (Triggered(s) && !OffersMode(TrigA1)) return false;
        if (WhyNot(c)) return false;
        return !(Long(s) || NeedsThreshold(c) || c == Change::ExposureTop) || LongThreshold() != 0;
    }
    // A seeded case takes the first state and change of the seed's deck, from its own place on,
    // that applies to its class.
    void DrawSeeded() {
        const auto deck = Deck(Seed());
        for (size_t i = 0; i < deck.size(); ++i) {
            const auto [s, c] = deck[(static_cast<size_t>(combo.deckAt) + i) % deck.size()];
            if (Applies(s, c)) {
                combo.state = s;
                combo.change = c;
                return;
            }
        }
    }

    // Makes the change; answers false (with a skip) where the class has nothing to change.
    bool MakeChange() {
        const int32_t id = Rig().id;
        ORQControlCaps caps{};
        if (const char *why = WhyNot(C().change)) return Skip(why);
        switch (C().change) {
        case Change::Region: {
            const int32_t type = Offers(RAW16) ? RAW16 : RAW8;
            Answer(ORQSetROIFormat(id, 256, 192, 1, type));
            Answer(ORQSetStartPos(id, 40, 24));
            return true;
        }
        case Change::ImageType: {
            int32_t to = -1;
            for (int32_t t : {RAW16, RGB24, Y8})
                if (to < 0 && Offers(t)) to = t;
            Answer(ORQSetROIFormat(id, 320, 240, 1, to));
            return true;
        }
        case Change::Bin:
            Answer(ORQSetROIFormat(id, 160, 120, 2, RAW8));
            return true;
        case Change::HardwareBin:
            Answer(ORQSetControlValue(id, HardwareBin, 1, 0));
            Answer(ORQSetROIFormat(id, 160, 120, 2, RAW8));
            return true;
        case Change::HighSpeed:
            Answer(ORQSetControlValue(id, HighSpeedMode, Rig().Control(HighSpeedMode) ? 0 : 1, 0));
            return true;
        case Change::BandwidthMin:
        case Change::BandwidthMax:
            Rig().Offers(BandWidth, &caps);
            Answer(ORQSetControlValue(id, BandWidth, C().change == Change::BandwidthMin ? caps.Min : caps.Max, 0));
            return true;
        case Change::Gain:
            Rig().Offers(Gain, &caps);
            Answer(ORQSetControlValue(id, Gain, caps.Max, 0));
            return true;
        case Change::ExposureShortUp:
        case Change::ExposureShortDown:
        case Change::ExposureLongUp:
        case Change::ExposureLongDown:
            // Refused in a trigger mode while a trigger capture runs: the control then keeps the
            // exposure its frames are made with.
            Answer(ORQSetControlValue(id, Exposure, toUs, 0));
            return true;
        case Change::ExposureLongDownAndBack:
            // Out of long-exposure mode and, 2 ms later, back at the exposure before: the frames
            // begun on the mode's frame registers meanwhile are left out whatever follows.
            Answer(ORQSetControlValue(id, Exposure, toUs, 0));
            made.leftLongMode = LeftLongMode();
            platform::SleepMs(2);
            Answer(ORQSetControlValue(id, Exposure, fromUs, 0));
            return true;
        case Change::ExposureTop:
            return true;  // judged on its own (JudgeTop)
        case Change::StartMove:
            Answer(ORQSetStartPos(id, 64, 48));
            return true;
        case Change::Flip:
            Answer(ORQSetControlValue(id, Flip, FlipBoth, 0));
            return true;
        case Change::Init:
            EXPECT_EQ(Answer(ORQInitCamera(id)), Success);
            return true;
        case Change::Mode: {
            // Refused while a capture runs: the capture goes on as it was.
            const int32_t to = Mode() == ModeNormal ? TrigA1 : ModeNormal;
            Answer(ORQSetCameraMode(id, to));
            return true;
        }
        case Change::SoftTrigger:
            // In the normal mode a soft trigger leaves the exposure alone.
            ORQSendSoftTrigger(id, 1);
            ORQSendSoftTrigger(id, 0);
            ORQSendSoftTrigger(id, 1);
            ORQSendSoftTrigger(id, 0);
            return true;
        }
        return false;
    }
    bool Skip(const char *why) {
        skipWhy = why;
        return false;
    }

    // The longest exposure offered: the camera's registers, or the gate the driver holds, make
    // all of it.
    void JudgeTop() {
        ORQControlCaps caps{};
        ASSERT_TRUE(Rig().Offers(Exposure, &caps));
        ORQStopVideoCapture(Rig().id);
        ORQStopExposure(Rig().id);
        ORQSetCameraMode(Rig().id, ModeNormal);
        ASSERT_EQ(ORQSetControlValue(Rig().id, Exposure, caps.Max, 0), Success);
        const int32_t reported = Rig().Control(Exposure);
        ASSERT_EQ(ORQStartExposure(Rig().id, 0), Success);
        WaitUntil([&] { return Rig().sim->ExposureHeld(); }, 500, 2);
        const bool held = Rig().sim->ExposureHeld();
        const double made = held ? Rig().sim->LongExposureUs(reported) : Rig().sim->ProgrammedExposureUs();
        EXPECT_NEAR(made, reported, std::max(0.01 * reported, 1000.0))
            << "the longest exposure, " << reported << " us, is programmed as " << made << " us"
            << (held ? " (gate held)" : " (by the sensor's registers)");
        ORQStopExposure(Rig().id);
    }

    // What the camera's line depends on, as it reads it back now.
    LineSettings LineSettingsNow() {
        const Settings s = ReadBack(Rig());
        const sim::CameraEntry entry = EntryOf(C().variant);
        LineSettings l;
        l.className = C().variant.substr(0, C().variant.find('@'));
        l.usb3Host = sim::ConfigFor(entry.productId).usb3Host && !entry.usb2;
        l.firmware = entry.firmwareVersion.value_or(0);
        std::tie(l.w, l.h, l.bin, l.type, l.mode) = std::tie(s.w, s.h, s.bin, s.type, s.mode);
        for (const auto &[t, v] : s.controls) {
            if (t == HardwareBin) l.hardwareBin = v;
            if (t == HighSpeedMode) l.highSpeed = v;
            if (t == BandWidth) l.bandwidth = v;
            if (t == Exposure) l.exposureUs = v;
        }
        CCameraBase *cam = api::CameraObjects[Rig().id].load();
        l.longExposureMode = cam && cam->bLongExpMode.load();
        return l;
    }
    static std::string DescribeLine(const LineSettings &l) {
        return std::to_string(l.w) + " x " + std::to_string(l.h) + " bin " + std::to_string(l.bin) + " type " +
               std::to_string(l.type) + (l.usb3Host ? "" : ", USB 2 host") + ", mode " + std::to_string(l.mode) +
               ", hardware bin " + std::to_string(l.hardwareBin.value_or(-1)) + ", high speed " +
               std::to_string(l.highSpeed.value_or(-1)) + ", bandwidth " + std::to_string(l.bandwidth.value_or(-1)) +
               ", exposure " + std::to_string(l.exposureUs.value_or(-1)) + (l.longExposureMode ? ", long-exposure mode" : "");
    }

    // The line the camera runs on after the change, with the frames it has just made: the one its
    // family's register sequences give for the settings read back.
    void JudgeLine() {
        const LineSettings now = LineSettingsNow();
        if (const std::optional<double> documented = DocumentedLineUs(now)) {
            const std::optional<double> inForce = LineInForceUs(now.className, *Rig().sim);
            ASSERT_TRUE(inForce) << "the simulated camera runs no line it can be asked for";
            EXPECT_NEAR(*inForce, *documented, 0.01 * *documented)
                << "the camera runs a line of " << *inForce << " us where its register sequences give " << *documented
                << " us for the settings read back (" << DescribeLine(now) << ")";
            return;
        }
        JudgeLineAgainstFreshCamera();
    }

    // Where the sequences leave the line open: the line is the one a fresh camera given the
    // settings read back runs on.
    void JudgeLineAgainstFreshCamera() {
        ORQStopVideoCapture(Rig().id);
        ORQStopExposure(Rig().id);
        // An exposure shorter than the frame, which then runs on its lines alone.
        ORQSetControlValue(Rig().id, Exposure, kLineCheckUs, 0);
        Settings s = ReadBack(Rig());
        // Both cameras take a snap and then video, since a design may frame a snap otherwise.
        const auto periodOfVideo = [&](ApiCameraRig &rig) {
            const auto trigger = [&] {
                if (s.mode == ModeNormal) return;
                WaitUntil([&] { return rig.sim->ReadyForFrame(); }, 1000, 1);
                ORQSendSoftTrigger(rig.id, 1);
                ORQSendSoftTrigger(rig.id, 0);
            };
            if (ORQStartExposure(rig.id, 0) == Success) {
                trigger();
                rig.WaitSnap(Deadline(kFrameWaitMs));
            }
            if (ORQStartVideoCapture(rig.id) != Success) return -1.0;
            trigger();
            std::vector<uint8_t> image(r->ImageBytes());
            ORQGetVideoData(rig.id, image.data(), static_cast<int32_t>(image.size()), static_cast<int32_t>(Deadline(kFrameWaitMs)));
            const double period = rig.sim->ProgrammedFramePeriodUs();
            ORQStopVideoCapture(rig.id);
            return period;
        };
        const double mine = periodOfVideo(Rig());
        // A mode may hold the readout for a while (ORQK09's long-exposure mode, the slow clock
        // until the capture leaves it): high speed as read once the captures have run.
        for (auto &[t, v] : s.controls)
            if (t == HighSpeedMode) v = Rig().Control(HighSpeedMode);
        r.reset();
        r = OpenVariant(C().variant);
        ASSERT_TRUE(Rig().opened);
        Apply(Rig(), s);
        const double fresh = periodOfVideo(Rig());
        EXPECT_NEAR(mine, fresh, 0.01 * std::max(fresh, 1.0))
            << "the camera runs a frame of " << mine << " us where a fresh camera given the settings read back runs "
            << fresh << " us";
    }

    std::unique_ptr<RecordedFramesRig> r = OpenVariant(GetParam().variant);
    Combo combo = GetParam();
    std::optional<int32_t> thresholdFound;
    int32_t threshold = 0, fromUs = kShortUs, toUs = kShortUs;
    const char *skipWhy = nullptr;
    std::string noFrameWhy;
    uint32_t counterAtChange = 0;  // the camera's last frame when the change was made
    ChangeMade made;               // the change as it was made
    std::vector<uint32_t> handed;  // the video frames handed out since it, in order
    uint32_t firstAsReported = 0;  // of those, the first of the exposure reported
    Window windowBefore;           // the region, start and type before the change
    std::optional<std::pair<int32_t, double>> gainBefore;  // Gain, and the dB the camera gave it
    std::optional<std::pair<int32_t, int32_t>> snapBegunAt;  // the start a snap under way was begun at
};

TEST_P(CaptureCross, FramesAfterTheChangeAreAsReported) {
    ASSERT_TRUE(Rig().opened);
    ASSERT_TRUE(Rig().Raw8Region(320, 240, kShortUs));
    if (combo.seeded) DrawSeeded();
    const Combo &c = C();
    const uint32_t seed = Seed();
    if (c.seeded) std::printf("[ DRAWN    ] %s\n", Describe(c).c_str());
    SCOPED_TRACE(Describe(c) + (c.seeded ? ", seed " + std::to_string(seed) + " (ORQ_CROSS_SEED)" : std::string()) +
                 "; alone: ORQ_CROSS='" + Describe(c) + "'");
    if (Triggered(c.state) && !OffersMode(TrigA1)) GTEST_SKIP() << "no trigger inputs";
    ORQControlCaps gain{};
    if (Rig().Offers(Gain, &gain)) {
        ASSERT_EQ(ORQSetControlValue(Rig().id, Gain, gain.Min, 0), Success);
        // Judged where the simulated camera keeps an account of its gain.
        if (Rig().sim->KeepsGain()) gainBefore.emplace(Rig().Control(Gain), Rig().sim->ProgrammedGainDb());
    }
    PlanExposures();
    if ((Long(c.state) || NeedsThreshold(c.change)) && threshold == 0) GTEST_SKIP() << "no long-exposure mode";
    if (c.change == Change::ExposureTop) {
        JudgeTop();
        return;
    }
    ASSERT_EQ(ORQSetCameraMode(Rig().id, Triggered(c.state) ? TrigA1 : ModeNormal), Success);
    ASSERT_EQ(ORQSetControlValue(Rig().id, Exposure, fromUs, 0), Success);
    fromUs = Rig().Control(Exposure);

    // The state the change is made in.
    if (Video(c.state)) {
        ASSERT_EQ(ORQStartVideoCapture(Rig().id), Success);
        if (Triggered(c.state)) Trigger();
        Judge(ReadVideo(WaitMs()), "before the change");
        if (HasFailure()) return;
        if (Triggered(c.state)) Trigger();
    } else if (Snaps(c.state)) {
        ASSERT_EQ(ORQStartExposure(Rig().id, 0), Success);
        if (Triggered(c.state)) WaitUntil([&] { return Rig().sim->ReadyForFrame(); }, 1000, 1);
    }
    // Into the exposure under way.
    if (c.state != State::Idle) platform::SleepMs(static_cast<uint32_t>(std::min(fromUs / 3000, 200)));
    std::pair<int32_t, int32_t> startBefore;
    ORQGetStartPos(Rig().id, &startBefore.first, &startBefore.second);
    windowBefore = Reported();
    BeginChange();
    if (!MakeChange()) GTEST_SKIP() << skipWhy;
    EndChange();
    if (HasFatalFailure()) return;

    // Frames the camera had begun before the change may come first, whole; a snap whose trigger
    // comes after the change is begun after it.
    if (Snaps(c.state)) {
        if (c.change == Change::StartMove && !Triggered(c.state)) snapBegunAt = startBefore;
        const bool triggerAfter = Triggered(c.state) && Mode() != ModeNormal;
        if (triggerAfter) Trigger();
        const char *which = triggerAfter ? "the snap triggered after the change" : "the snap under way";
        const SnapOutcome end = SnapEnd(WaitMs());
        if (end.status == EXP_SUCCESS)
            Judge(end.counter, which, !triggerAfter);
        else
            JudgeSnapEnded(end.status, which);
        snapBegunAt.reset();
    }
    if (Video(c.state))
        for (int begun = 0;; ++begun) {
            ASSERT_LT(begun, 4) << "no frame as reported came";
            if (Judge(NextFrame(), "begun before the change", true) || HasFailure()) break;
        }
    firstAsReported = handed.empty() ? 0 : handed.back();
    for (int i = 0; i < Judged(c.state) && !HasFailure(); ++i) Judge(NextFrame(), "after the change");
    if (Video(c.state)) JudgeFramesLost("after the change");
    if (HasFailure()) return;

    // Long-exposure video is left for a short exposure: the clock and line of the settings now.
    if (c.state == State::LongMode) {
        fromUs = Rig().Control(Exposure);
        windowBefore = Reported();
        BeginChange(Change::ExposureShortDown);
        Answer(ORQSetControlValue(Rig().id, Exposure, kShortUs, 0));
        EndChange();
        for (int begun = 0;; ++begun) {
            ASSERT_LT(begun, 4) << "no frame as reported came after leaving long-exposure mode";
            if (Judge(NextFrame(), "leaving long-exposure mode", true) || HasFailure()) break;
        }
        firstAsReported = handed.back();
        Judge(NextFrame(), "after leaving long-exposure mode");
        JudgeFramesLost("after leaving long-exposure mode");
        if (HasFailure()) return;
    }
    JudgeLine();
}

INSTANTIATE_TEST_SUITE_P(Cross, CaptureCross, ::testing::ValuesIn(Selected()), [](const auto &info) {
    std::string name = info.param.seeded ? info.param.variant.substr(0, info.param.variant.find('@')) + "_seeded"
                                         : Describe(info.param);
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name + "_" + std::to_string(info.index);
});

}  // namespace
}  // namespace orq::test::capture_cross
