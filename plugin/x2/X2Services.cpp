// X2Camera: cooler, guide relays, FITS header keys and the "QVX: Exposure Mode" option.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "plugin/x2/X2Camera.h"
#include "plugin/x2/X2Frame.h"
#include "sdk/core/Log.h"

namespace orq::x2 {

namespace {

// Answers the host's requests for cooling, guiding, header keys and the exposure choice, reaching
// the camera through the sdk_ table. The calls that use the camera hold ioMutex_ throughout, so a
// synchronous guide pulse delays the others until it ends. Header keys and option texts are picked
// by index from fixed tables, whose sizes the count functions repeat as plain numbers. The
// exposure choice moves between video and single exposures, and highSpeed_, videoRunning_ and
// lastVideoExposureMs_ carry its state from one call to the next.
const char *BayerText(int pattern) {
    static const char *const kTexts[] = {"RGGB", "BGGR", "GRBG", "GBRG"};
    return pattern >= 0 && pattern < 4 ? kTexts[pattern] : nullptr;
}

struct IntegerKey {
    const char *key;
    const char *comment;
    int control;
};
// A further entry also needs the count in integerKeyCount and the index limit in integerKey
// raised.
constexpr IntegerKey kIntegerKeys[] = {
    {"Offset", "camera offset", Offset},
    {"GAINRAW", "Your gain value (integer)", Gain},
    {"Bandwidth setting", "Your gain value (integer)", BandWidth},
};
constexpr const char *kTextKeys[] = {"DEBAYER", "BAYERPAT", "COLORTYP"};
constexpr const char *kBayerComment = "sensor BAYER matrix pattern";

// The position is the meaning: exposeWithOption takes index 0 as a single exposure and index 1 as
// video.
constexpr const char *kOptionValues[] = {"Long Exposure Mode", "High Speed Mode"};

// A stalled host counter must not hold the host's mutex for ever: a wait also ends once the
// steady clock shows its length plus this margin.
constexpr auto kTickStallMargin = std::chrono::milliseconds(1000);

}  // namespace

int X2Camera::setCooler(const bool &on, const double &setPointC) {
    X2MutexGuard guard(ioMutex_);
    if (!linked_) return ::x2::kErrNotLinked;
    sdk_->SetControlValue(CameraId(), CoolerOn, on ? 1 : 0, 0);
    // The set point goes out in whole degrees, cut toward zero: -10.7 becomes -10.
    sdk_->SetControlValue(CameraId(), TargetTemp, TruncateToInt(setPointC), 0);
    return 0;
}

int X2Camera::temperatureState(double &temperatureC, double &powerPercent, char *text, int textLength,
                               bool &coolerOn, double &setPointC) {
    X2MutexGuard guard(ioMutex_);
    if (!linked_) return ::x2::kErrNotLinked;
    // A value that cannot be read counts as 0.
    auto read = [this](int control, int32_t &value) {
        int32_t isAuto = 0;
        const bool ok = sdk_->GetControlValue(CameraId(), control, &value, &isAuto) == Success;
        if (!ok) value = 0;
        return ok;
    };
    int32_t v = 0;
    read(Temperature, v);
    // The control counts tenths of a degree, so 253 gives 25.3; the target temperature below is in
    // whole degrees and is not divided.
    temperatureC = v / 10.0;
    if (record_.HasCooler) {
        read(CoolPowerPerc, v);
        powerPercent = v;
        read(TargetTemp, v);
        setPointC = v;
    } else {
        // Without a cooler, -100 stands in for both figures, so they differ from a real reading of
        // 0.
        powerPercent = -100.0;
        setPointC = -100.0;
    }
    if (text && textLength > 0) {
        static constexpr char kText[] = "cooler power percent";
        // textLength includes the closing zero: a length of 10 copies 9 characters, "cooler po",
        // and a length of 1 gives an empty text.
        const size_t n = std::min(sizeof kText - 1, static_cast<size_t>(textLength) - 1);
        std::memcpy(text, kText, n);
        text[n] = '\0';
    }
    coolerOn = read(CoolerOn, v) && v > 0;
    return 0;
}

int X2Camera::coolerQuery(double &value) {
    X2MutexGuard guard(ioMutex_);
    if (record_.HasCooler) {
        value = 0.0;
        return 0;
    }
    value = 100.0;
    return ::x2::kErrNotImplemented;
}

// Waits until ms have passed since t0, not since the call, so a later phase waits only for what is
// left. It uses tickCounter_ unchecked; the caller must have tested it for null.
void X2Camera::WaitTicks(uint32_t t0, uint32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) + kTickStallMargin;
    while (tickCounter_->elapsedMs() - t0 < ms && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

int X2Camera::CCActivateRelays(const int &nXPlus, const int &nXMinus, const int &nYPlus, const int &nYMinus,
                               const bool &bSynchronous, const bool &bAbort, const bool &bEndThread) {
    X2MutexGuard guard(ioMutex_);
    LogPrint(-1, "X2Camera::CCActivateRelays",
             "nXPlus%d, nXMinus%d, nYPlus%d, nYMinus%d, bSynchronous%d,  bAbort%d, bEndThread%d\n", nXPlus, nXMinus,
             nYPlus, nYMinus, bSynchronous, bAbort, bEndThread);
    auto allOff = [this] {
        for (int d : {GuideXPlus, GuideXMinus, GuideYMinus, GuideYPlus}) sdk_->PulseGuideOff(CameraId(), d);
    };
    if (bAbort) {
        allOff();
        return 0;
    }
    // A negative time has to become 0 before the loop below, which switches a relay on for
    // anything other than 0.
    const int xPlus = SaneRelayTime(nXPlus), xMinus = SaneRelayTime(nXMinus);
    const int yPlus = SaneRelayTime(nYPlus), yMinus = SaneRelayTime(nYMinus);
    const struct {
        int time;
        int direction;
    } relays[] = {{yPlus, GuideYPlus}, {yMinus, GuideYMinus}, {xPlus, GuideXPlus}, {xMinus, GuideXMinus}};
    // Every direction is set on each call, so a zero time also ends a pulse that an earlier call
    // left running.
    for (const auto &r : relays) {
        if (r.time != 0) sdk_->PulseGuideOn(CameraId(), r.direction);
        else sdk_->PulseGuideOff(CameraId(), r.direction);
    }
    // An asynchronous pulse returns with its relays still on; a later call with zero times or with
    // bAbort switches them off.
    if (!bSynchronous) return 0;
    if (!tickCounter_) return ::x2::kErrCommandFailed;

    // Taken after the relays are switched on, so the time those calls need does not shorten the
    // pulse.
    const uint32_t t0 = tickCounter_->elapsedMs();
    const RelayPlan plan = PlanRelayPulse(xPlus, xMinus, yPlus, yMinus);
    for (int p = 0; p < plan.phases; ++p) {
        const RelayPhase &phase = plan.phase[static_cast<size_t>(p)];
        // Both phases count from t0: with waits of 300 and 500 ms, the second lasts only about 200
        // ms more.
        WaitTicks(t0, phase.waitMs);
        for (int i = 0; i < phase.count; ++i) sdk_->PulseGuideOff(CameraId(), phase.directions[static_cast<size_t>(i)]);
    }
    return 0;
}

int X2Camera::integerKeyCount(int &count) {
    if (!linked_) return ::x2::kErrNotLinked;
    count = 3;
    return 0;
}

int X2Camera::integerKey(int index, ::x2::TextInterface &key, ::x2::TextInterface &comment, int &value) {
    X2MutexGuard guard(ioMutex_);
    if (!linked_) return ::x2::kErrNotLinked;
    if (index < 0 || index > 2) return 0;
    const IntegerKey &k = kIntegerKeys[index];
    key.setText(k.key);
    comment.setText(k.comment);
    int32_t v = 0, isAuto = 0;
    // When the read fails, value keeps what the host passed in, though key and comment are already
    // set.
    if (sdk_->GetControlValue(CameraId(), k.control, &v, &isAuto) == Success) value = v;
    return 0;
}

int X2Camera::doubleKeyCount(int &count) {
    if (!linked_) return ::x2::kErrNotLinked;
    count = 1;
    return 0;
}

int X2Camera::doubleKey(int index, ::x2::TextInterface &key, ::x2::TextInterface &comment, double &value) {
    X2MutexGuard guard(ioMutex_);
    if (index != 0) return 0;
    // Rewrites the whole shared record_, which the cooler and colour answers also use, so the
    // mutex must be held here.
    sdk_->GetCameraPropertyByID(CameraId(), &record_);
    key.setText("GAINADU");
    comment.setText("e/ADU");
    value = static_cast<double>(record_.ElectronsPerADU);
    return 0;
}

int X2Camera::textKeyCount(int &count) {
    X2MutexGuard guard(ioMutex_);
    if (!linked_) return ::x2::kErrNotLinked;
    count = 0;
    if (record_.IsColor == 1) {
        count = 3;
        // Binning a colour sensor to mono leaves no Bayer pattern to describe.
        int32_t monoBin = 0, isAuto = 0;
        Region r;
        // The count drops to 0 only if both reads succeed, mono binning is on and the bin is above
        // 1. Mono binning at bin 2 gives 0; at bin 1, or after a failed read, the count stays 3.
        if (sdk_->GetControlValue(CameraId(), MonoBin, &monoBin, &isAuto) == Success && monoBin > 0 &&
            sdk_->GetROIFormat(CameraId(), &r.width, &r.height, &r.bin, &r.type) == Success && r.bin > 1)
            count = 0;
    }
    return 0;
}

int X2Camera::textKey(int index, ::x2::TextInterface &key, ::x2::TextInterface &comment, ::x2::TextInterface &value) {
    if (!linked_) return ::x2::kErrNotLinked;
    if (index < 0 || index > 2) return 0;
    key.setText(kTextKeys[index]);
    comment.setText(kBayerComment);
    // All three keys carry the same pattern text. A pattern outside 0 to 3 gives null, and value
    // is then left untouched.
    if (const char *pattern = BayerText(record_.BayerPattern)) value.setText(pattern);
    return 0;
}

int X2Camera::optionName(::x2::TextInterface &name) {
    name.setText("QVX: Exposure Mode");
    return 0;
}

int X2Camera::optionValueCount(int &count) {
    count = 2;
    return 0;
}

int X2Camera::optionValueText(int index, ::x2::TextInterface &text) {
    if (index < 0 || index > 1) return ::x2::kErrIndexOutOfRange;
    text.setText(kOptionValues[index]);
    return 0;
}

// An index other than 0 or 1 starts nothing and returns 0.
int X2Camera::exposeWithOption(const double &seconds, int frameKind, int reservedA, int reservedB,
                               const int &chosenIndex) {
    X2MutexGuard guard(ioMutex_);
    if (chosenIndex == 1) {
        // Only the change from single exposures to video stops an exposure; further high-speed
        // calls leave the running video alone.
        if (!highSpeed_) sdk_->StopExposure(CameraId());
        highSpeed_ = true;
        aborted_ = false;
        ApplyFrameSettings();
        // Leaves before the video is started and before the wait and the last video exposure are
        // updated.
        if (!subframeCovered_) return RefuseUncoveredSubframe();
        SyncExposure(seconds);
        // Sized at every exposure: the region, the bandwidth and whether the video starts change
        // the wait as much as the exposure does.
        const Region r = CurrentRegion();
        int32_t bandwidth = 0, isAuto = 0;
        // 0 lies outside 40 to 100, so an unreadable bandwidth counts as the slowest link and
        // gives the longest wait.
        if (sdk_->GetControlValue(CameraId(), BandWidth, &bandwidth, &isAuto) != Success) bandwidth = 0;
        // lastVideoExposureMs_ must still hold the earlier exposure here. If video ran at 5000 ms
        // and 100 ms is now asked for, the frame under way may still need 5000 ms, so the wait is
        // built on that.
        videoWaitMs_ = VideoFrameWaitMs({.exposureMs = exposureTimeMs_,
                                         .previousExposureMs = videoRunning_ ? lastVideoExposureMs_ : -1,
                                         .width = r.width,
                                         .height = r.height,
                                         .bin = r.bin,
                                         .bandwidthPercent = bandwidth,
                                         .usb3Link = record_.IsUSB3Camera == 1 && record_.OnUSB3Host == 1,
                                         .videoStart = !videoRunning_});
        lastVideoExposureMs_ = exposureTimeMs_;
        // Called even when the video already runs. After a failed start videoRunning_ is false, so
        // the next call allows for a video start again and counts no previous exposure.
        videoRunning_ = sdk_->StartVideoCapture(CameraId()) == Success;
    } else if (chosenIndex == 0) {
        // The video is stopped before BeginExposure, so the single exposure is not asked for while
        // it still runs.
        if (highSpeed_) StopVideo();
        highSpeed_ = false;
        // A rectangle no region holds is refused at once, as in high-speed mode; the snap's other
        // answers stay with the host's own exposure call.
        if (BeginExposure(seconds, frameKind, reservedA, reservedB) != 0 && subframeRefused_)
            return ::x2::kErrCommandFailed;
    }
    return 0;
}

}  // namespace orq::x2
