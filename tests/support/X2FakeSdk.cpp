/*
 * Answers camera SDK calls from memory. The functions in the table carry no object, so each
 * reaches the scripted cameras through the static current pointer, and a FakeSdk must be alive
 * whenever the table is called. Calls that need an open camera look it up with Open and return the
 * error it reports. Many calls also append a line of text to the call list, which tests read back
 * through CallsOf.
 */
#include "support/X2FakeSdk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace x2fake {

FakeSdk *FakeSdk::current = nullptr;

namespace {

FakeSdk &S() { return *FakeSdk::current; }

// Builds one entry such as "SetStartPos(0,8,2)": the fold appends each argument, with a comma
// before all but the first. Arguments go through std::to_string, so they must be numeric.
template <class... A>
void Log(const char *name, A... args) {
    std::string s = std::string(name) + "(";
    bool first = true;
    ((s += (first ? "" : ",") + std::to_string(args), first = false), ...);
    s += ")";
    // Ten characters cover both PulseGuideOn and PulseGuideOff. With a clock attached the entry
    // ends in its current value, as in "PulseGuideOn(1)@250", so a test can work out the pulse
    // length.
    if ((std::strncmp(name, "PulseGuide", 10) == 0) && S().clock) s += "@" + std::to_string(*S().clock);
    S().calls.push_back(s);
}

// The open camera of an ID, with the SDK's answer when there is none.
FakeCamera *Open(int32_t id, ORQErrorCode &rc) {
    FakeCamera *c = S().ById(id);
    // Sets rc in every case, which is why callers may pass it uninitialised. A closed camera gives
    // a null pointer just as an unknown ID does.
    rc = !c ? BadCameraID : !c->open ? CameraClosed : Success;
    return rc == Success ? c : nullptr;
}

// The answer of a call that only needs an open camera.
ORQErrorCode OpenOnly(int32_t id) {
    ORQErrorCode rc;
    Open(id, rc);
    return rc;
}

const char *SdkVersion() { return "1, 34, 0, 0"; }
int32_t NumCameras() {
    Log("GetNumOfConnectedCameras");
    return static_cast<int32_t>(S().cameras.size());
}
// Takes a position in the camera list, not an ID, and works on closed cameras, so a caller can
// enumerate before opening.
ORQErrorCode Property(ORQCameraInfo *info, int32_t index) {
    Log("GetCameraProperty", index);
    if (index < 0 || index >= static_cast<int32_t>(S().cameras.size())) return BadIndex;
    *info = S().cameras[static_cast<size_t>(index)].info;
    return Success;
}
ORQErrorCode PropertyById(int32_t id, ORQCameraInfo *info) {
    ORQErrorCode rc;
    if (FakeCamera *c = Open(id, rc)) *info = c->info;
    return rc;
}
ORQErrorCode OpenCam(int32_t id) {
    // Logged before the checks, so refused attempts are recorded too.
    Log("OpenCamera", id);
    FakeCamera *c = S().ById(id);
    if (!c) return BadCameraID;
    if (c->openFails) return OpenFailed;
    c->open = true;
    return Success;
}
ORQErrorCode InitCam(int32_t id) {
    Log("InitCamera", id);
    ORQErrorCode rc;
    if (FakeCamera *c = Open(id, rc)) {
        // Initialising discards any earlier format and returns to the full frame at bin 1 in RAW8;
        // the start position is kept.
        c->roiWidth = c->info.MaxWidth;
        c->roiHeight = c->info.MaxHeight;
        c->roiBin = 1;
        c->roiType = RAW8;
    }
    return rc;
}
ORQErrorCode CloseCam(int32_t id) {
    Log("CloseCamera", id);
    FakeCamera *c = S().ById(id);
    if (!c) return BadCameraID;
    // Closing a camera that is already closed succeeds. Its control values and format stay for the
    // next open.
    c->open = false;
    return Success;
}
ORQErrorCode NumControls(int32_t id, int32_t *count) {
    ORQErrorCode rc;
    if (FakeCamera *c = Open(id, rc)) *count = static_cast<int32_t>(c->controls.size());
    return rc;
}
ORQErrorCode ControlCaps(int32_t id, int32_t index, ORQControlCaps *caps) {
    ORQErrorCode rc;
    FakeCamera *c = Open(id, rc);
    if (!c) return rc;
    if (index < 0 || index >= static_cast<int32_t>(c->controls.size())) return BadControlType;
    *caps = c->controls[static_cast<size_t>(index)];
    return Success;
}
ORQErrorCode GetValue(int32_t id, int32_t type, int32_t *value, int32_t *isAuto) {
    ORQErrorCode rc;
    FakeCamera *c = Open(id, rc);
    if (!c) return rc;
    auto it = c->values.find(type);
    *isAuto = 0;
    if (it == c->values.end()) return BadControlType;
    *value = it->second;
    return Success;
}
ORQErrorCode SetValue(int32_t id, int32_t type, int32_t value, int32_t isAuto) {
    Log("SetControlValue", id, type, value, isAuto);
    ORQErrorCode rc;
    FakeCamera *c = Open(id, rc);
    if (!c) return rc;
    // Tested first because operator[] below would otherwise create the missing control. The value
    // is stored without a range check, and isAuto appears only in the log.
    if (!c->values.count(type)) return BadControlType;
    c->values[type] = value;
    return Success;
}
ORQErrorCode SetRoi(int32_t id, int32_t w, int32_t h, int32_t bin, int32_t type) {
    Log("SetROIFormat", id, w, h, bin, type);
    ORQErrorCode rc;
    FakeCamera *c = Open(id, rc);
    if (!c) return rc;
    // Checked ahead of the size refusals, so a bad type is reported as such even when refuseRoi is
    // set.
    if (type < 0 || type > 3) return BadImageType;
    if (c->refuseRoi) return BadSize;
    if (c->offGridRefused && (w % c->sizeGridX != 0 || h % c->sizeGridY != 0)) return BadSize;
    // Without offGridRefused an off-grid size is accepted but rounded down: width 1003 on a grid
    // of 8 becomes 1000, and the caller learns this only through GetRoi. Both grid values must be
    // nonzero.
    c->roiWidth = w - w % c->sizeGridX;
    c->roiHeight = h - h % c->sizeGridY;
    c->roiBin = bin;
    c->roiType = type;
    return Success;
}
ORQErrorCode GetRoi(int32_t id, int32_t *w, int32_t *h, int32_t *bin, int32_t *type) {
    ORQErrorCode rc;
    if (FakeCamera *c = Open(id, rc)) {
        *w = c->roiWidth;
        *h = c->roiHeight;
        *bin = c->roiBin;
        *type = c->roiType;
    }
    return rc;
}
ORQErrorCode SetStart(int32_t id, int32_t x, int32_t y) {
    Log("SetStartPos", id, x, y);
    ORQErrorCode rc;
    if (FakeCamera *c = Open(id, rc)) {
        if (c->refuseStart) return BadStartPos;
        // Moved down onto the grid and kept on the sensor, as cameras do.
        const int32_t bin = c->roiBin > 0 ? c->roiBin : 1;
        // With a 64-wide sensor at bin 2 and a 24-wide format, x = 13 on a grid of 4 becomes 12,
        // then 8, because 64 / 2 - 24 leaves only 8. The limit uses the format in force, so set
        // the format before the start position.
        c->startX = std::max(0, std::min(x - x % c->startGridX, c->info.MaxWidth / bin - c->roiWidth));
        c->startY = std::max(0, std::min(y - y % c->startGridY, c->info.MaxHeight / bin - c->roiHeight));
    }
    return rc;
}
ORQErrorCode GetStart(int32_t id, int32_t *x, int32_t *y) {
    ORQErrorCode rc;
    if (FakeCamera *c = Open(id, rc)) {
        *x = c->startX;
        *y = c->startY;
    }
    return rc;
}
// The comma operator logs first and then yields the status, so a call on a closed camera is logged
// as well.
ORQErrorCode StartVideo(int32_t id) { return Log("StartVideoCapture", id), OpenOnly(id); }
ORQErrorCode StopVideo(int32_t id) { return Log("StopVideoCapture", id), OpenOnly(id); }
// Shared by the video and the exposure read. A scripted failure is reported before the buffer size
// is looked at, and the status returns to idle only once a frame was copied. Bytes beyond the
// frame in a larger buffer are left alone.
ORQErrorCode Deliver(int32_t id, unsigned char *buffer, int32_t size) {
    ORQErrorCode rc;
    FakeCamera *c = Open(id, rc);
    if (!c) return rc;
    if (c->frameFails) return Timeout;
    if (size < static_cast<int32_t>(c->frame.size())) return BufferTooSmall;
    std::memcpy(buffer, c->frame.data(), c->frame.size());
    c->status = EXP_IDLE;
    return Success;
}
ORQErrorCode VideoData(int32_t id, unsigned char *buffer, int32_t size, int32_t wait) {
    Log("GetVideoData", id, size, wait);
    return Deliver(id, buffer, size);
}
ORQErrorCode StartExp(int32_t id, int32_t unused) { return Log("StartExposure", id, unused), OpenOnly(id); }
ORQErrorCode StopExp(int32_t id) { return Log("StopExposure", id), OpenOnly(id); }
ORQErrorCode ExpStatus(int32_t id, int32_t *status) {
    ORQErrorCode rc;
    FakeCamera *c = Open(id, rc);
    if (!c) return rc;
    // Each query uses up one scripted status; when the script is empty the lasting status answers,
    // so a test can script a few steps and then a steady state.
    if (!c->statusScript.empty()) {
        *status = c->statusScript.front();
        c->statusScript.pop_front();
    } else {
        *status = c->status;
    }
    return Success;
}
ORQErrorCode DataAfterExp(int32_t id, unsigned char *buffer, int32_t size) {
    Log("GetDataAfterExp", id, size);
    return Deliver(id, buffer, size);
}
// Only the direction is logged, so entries do not tell which camera was guided.
ORQErrorCode GuideOn(int32_t id, int32_t direction) { return Log("PulseGuideOn", direction), OpenOnly(id); }
ORQErrorCode GuideOff(int32_t id, int32_t direction) { return Log("PulseGuideOff", direction), OpenOnly(id); }

// Filled by position, so the order must match the members of X2Sdk. Swapping two functions of the
// same signature, such as StartVideo and StopVideo, would still compile.
const orq::x2::X2Sdk kFakeTable{
    &SdkVersion, &NumCameras,   &Property,  &PropertyById, &OpenCam,    &InitCam,    &CloseCam,     &NumControls,
    &ControlCaps, &GetValue,    &SetValue,  &SetRoi,       &GetRoi,     &SetStart,   &GetStart,     &StartVideo,
    &StopVideo,  &VideoData,    &StartExp,  &StopExp,      &ExpStatus,  &DataAfterExp, &GuideOn,    &GuideOff,
};

}  // namespace

// The latest object built takes over, and destroying any FakeSdk clears the pointer, so keep one
// alive at a time.
FakeSdk::FakeSdk() { current = this; }
FakeSdk::~FakeSdk() { current = nullptr; }

const orq::x2::X2Sdk &FakeSdk::Table() const { return kFakeTable; }

ORQControlCaps FakeSdk::Caps(int type, const char *name, int min, int max) {
    ORQControlCaps caps{};
    // The structure starts zeroed and the last byte is never written, so a long name is cut but
    // still terminated.
    std::strncpy(caps.Name, name, sizeof caps.Name - 1);
    std::snprintf(caps.Description, sizeof caps.Description, "%s description", name);
    caps.Min = min;
    caps.Max = max;
    caps.ControlType = type;
    caps.Writable = 1;
    return caps;
}

FakeCamera &FakeSdk::AddCamera(const std::string &name, int id, int maxWidth, int maxHeight) {
    FakeCamera c;
    // A name as long as the field or longer fills it completely, leaving no terminator.
    std::memcpy(c.info.Name, name.data(), std::min(name.size(), sizeof c.info.Name));
    c.info.CameraID = id;
    c.info.MaxWidth = maxWidth;
    c.info.MaxHeight = maxHeight;
    c.info.SupportedBins[0] = 1;
    c.info.SupportedBins[1] = 2;
    const int32_t types[] = {RAW8, RAW16, -1};
    // Entries 0 and 1 are RAW8 and RAW16; the remaining six are -1.
    for (size_t i = 0; i < 8; ++i) c.info.SupportedImageTypes[i] = i < 3 ? types[i] : -1;
    c.info.PixelSizeUm = 3.76;
    c.info.IsUSB3Camera = 1;
    c.info.OnUSB3Host = 1;
    c.controls = {Caps(Gain, "Gain", 0, 600),          Caps(Exposure, "Exposure", 32, 2000000000),
                  Caps(Offset, "Offset", 0, 200),      Caps(BandWidth, "BandWidth", 40, 100),
                  Caps(Temperature, "Temperature", -500, 1000), Caps(HardwareBin, "HardwareBin", 0, 1),
                  Caps(AntiDewHeater, "AntiDewHeater", 0, 1)};
    // Holds more types than the list above: Flip or Gamma, for example, can be read and set
    // although ControlCaps does not list them.
    c.values = {{Gain, 0},         {Exposure, 10000},   {Offset, 10},  {BandWidth, 50}, {Temperature, 0},
                {HardwareBin, 0},  {AntiDewHeater, 0},  {Flip, 0},     {Gamma, 50},     {HighSpeedMode, 0},
                {WB_R, 50},        {WB_B, 50},          {OverCLK, 0},  {PatternAdjust, 0}};
    cameras.push_back(std::move(c));
    return cameras.back();
}

FakeCamera *FakeSdk::ById(int id) {
    // If two cameras share an ID, the first one added is found.
    for (FakeCamera &c : cameras)
        if (c.info.CameraID == id) return &c;
    return nullptr;
}

std::vector<std::string> FakeSdk::CallsOf(const std::string &name) const {
    std::vector<std::string> out;
    // The opening bracket is part of the comparison, so a name matches only as a whole and not as
    // the start of a longer one.
    for (const std::string &c : calls)
        if (c.compare(0, name.size() + 1, name + "(") == 0) out.push_back(c);
    return out;
}

}  // namespace x2fake
