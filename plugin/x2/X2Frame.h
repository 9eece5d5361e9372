// The plug-in's pure computations: the regions a camera accepts for the host's subframe, the
// copy of a frame's overlap with the host's rectangle, exposure and video-wait conversions and the
// schedule of a synchronous guide pulse. All sizes and offsets are worked out in 64 bits from
// values the host or the camera gave, and checked before any copy.
#pragma once

#include <array>
#include <cstdint>

namespace orq::x2 {

struct FrameSize {
    int width = 0;
    int height = 0;
};

// A bin the host may hand over (0 or negative counts as 1).
int SaneBin(int bin);

// The largest region for a bin: with hardware binning the binned size rounded down to a multiple
// of 8 (width) and to an even number (height); without, the largest binned width whose
// full-resolution width is a multiple of 8 and binned height whose full-resolution height is even.
FrameSize FullFrameForBin(int maxWidth, int maxHeight, int bin, bool hardwareBin);

// A subframe width or height moved to what the camera accepts: at least 128, with room for the
// start position the camera aligns down (to 4 columns or 2 rows), and aligned for the bin. The
// result is not yet limited to the full frame.
int AlignSubframeWidth(int64_t width, int left, int bin, bool hardwareBin, int fullWidth);
int AlignSubframeHeight(int64_t height, int top, int bin, bool hardwareBin, int fullHeight);

// The frame size answered to the host for a bin pair: the full frame of each bin that the plug-in
// reads whole (the sensor's size divided by the bin can be a row or a few columns more). The width
// is that of the hardware-bin state the camera is in, which only a bin of 2 or 4 narrows; the
// height that of either state, as some cameras switch hardware binning with the bin, after the
// host asked, and the rows a bin of 4 gives differ between the states.
FrameSize HostFrameForBins(int maxWidth, int maxHeight, int binX, int binY, bool hardwareBin);

// A rectangle in binned pixels.
struct Rect {
    int64_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Rect &) const = default;
};

// The grid of the regions the plug-in asks for at a bin, in binned pixels. Sizes: the binned
// width whose full-resolution width is a multiple of 8 and the binned height whose
// full-resolution height is even (with hardware binning the binned size itself). Starts: at a bin
// that is no power of two, a multiple of a full-resolution step of 32 (and of the bin), so that a
// camera moving the start onto its own grid of up to 32 columns or rows keeps it whole: a start
// moved to a full-resolution column that is no multiple of the bin gives a frame whose binned
// pixels lie across those of the full frame, and its reported binned start is cut.
struct RegionGrid {
    int width = 1, height = 1, start = 1;
};
RegionGrid RegionGridForBin(int bin, bool hardwareBin);

// The rows a region holds for the host's rectangle: the library replaces the camera's marker
// words at the start of a frame's first row (on some designs all of that row) and at the end of
// its last row with samples of a neighbouring row, so the region reaches one row above and one
// below the rectangle where the full frame has them. At the full frame's first or last row the
// host's rectangle keeps those words, as the full frame does.
Rect ReadRect(const Rect &host, int64_t fullHeight);

// Whether a region holds every pixel of a rectangle.
bool Covers(const Rect &region, const Rect &inner);

// Finds, round by round, a region that a camera takes and that holds the host's rectangle, on a
// camera whose grid the plug-in does not know: each round looks at what the camera applied (or
// that it refused the last ask) and asks for a lower start where the camera moved it past the
// rectangle's left or top edge, and a larger size where the region ends before its right or
// bottom edge. The margins double from round to round, so a coarse grid is found in a few rounds;
// after a refused size the axes are tried one at a time, the refused one a step larger each round.
// Every region asked for lies inside the full frame (maxWidth x maxHeight), so no camera moves it
// to keep it on the sensor.
class CoverSearch {
public:
    CoverSearch(const Rect &want, int64_t maxWidth, int64_t maxHeight, RegionGrid grid);
    // Whether the camera's region serves: it holds the rectangle, lies inside the full frame and
    // starts on the grid.
    bool Serves(const Rect &now) const;
    // The next region to ask for, given the camera's region now; false when no other region is
    // left to try (the margins reach the full frame's edges) or the rounds are used up.
    bool Next(const Rect &now, bool refused, Rect &ask);

private:
    void AskAxis(int64_t want, int64_t size, int64_t now, int64_t nowSize, int64_t padLow, int64_t padHigh,
                 int64_t max, int step, int64_t lastStart, int64_t lastSize, int64_t &askStart,
                 int64_t &askSize) const;

    Rect want_;
    int64_t maxWidth_, maxHeight_;
    RegionGrid grid_;
    int64_t padLeft_ = 0, padTop_ = 0, padRight_ = 0, padBottom_ = 0;
    int rounds_ = 0;
    Rect lastAsk_{-1, -1, -1, -1};
    // After a refusal: the axis whose size is tried alone.
    enum class Probe { None, Width, Height } probe_ = Probe::None;
};

// A 64-bit size result brought into the int range.
int ClampToInt(int64_t value);

// The bytes of a frame of width x height in an image type (RAW8 and Y8: 1, RAW16: 2, other: 0).
int64_t FrameBytes(int width, int height, int imageType);

// How a frame's overlap with the host's rectangle goes into the host buffer.
enum class CopyMode {
    Bytes,  // 8-bit samples into 8-bit pixels
    Words,  // 16-bit samples
    Widen,  // 8-bit samples zero-extended into 16-bit pixels
};

struct CopyRequest {
    // The host's rectangle (binned pixels) and buffer rows.
    int left = 0, top = 0, hostWidth = 0, hostHeight = 0, hostRowBytes = 0;
    // The frame in the image buffer: its region and type, and the bytes it fills.
    int startX = 0, startY = 0, frameWidth = 0, frameHeight = 0, imageType = 0;
    int64_t frameBytes = 0;
};

struct CopyPlan {
    int ox = 0, oy = 0;  // first frame column and row copied
    int cw = 0, ch = 0;  // columns and rows copied
    CopyMode mode = CopyMode::Bytes;
};

enum class CopyCheck {
    Copy,          // the plan is good
    Nothing,       // the host's rectangle is empty
    Uncovered,     // the frame does not hold the whole host's rectangle
    BadHostRows,   // the host row length cannot hold the copied samples
    FrameTooSmall  // the frame's bytes do not cover its stated region
};

CopyCheck PlanCopy(const CopyRequest &request, CopyPlan &plan);
// Copies the planned overlap; host row i starts at i x hostRowBytes.
void CopyRows(const CopyPlan &plan, const unsigned char *frame, int frameWidth, unsigned char *host,
              int hostRowBytes);

// A host's double truncated toward zero into the int range (NaN gives 0).
int TruncateToInt(double value);

// Seconds from the host as the microseconds of the Exposure control, kept within the int range
// (NaN and negative times give 0).
int32_t ExposureMicroseconds(double seconds);

// The least a readout waits for a video frame of an exposure in ms.
int VideoWaitMs(int exposureMs);

// What the wait for the next video frame depends on.
struct VideoFrameTiming {
    int exposureMs = 0;
    // The exposure the video ran at before, whose frame may still be under way (-1: none).
    int previousExposureMs = -1;
    int width = 0, height = 0, bin = 1;  // the region, in binned pixels
    int bandwidthPercent = 0;            // the BandWidth control (outside 40 to 100: the slowest)
    bool usb3Link = false;               // a USB 3 camera on a USB 3 host
    bool videoStart = false;             // the video is started for this frame
};

// A bound of the time a frame of the region takes to come off the camera at the bandwidth in
// force, in ms: every sample of the sensor window counted at 2 bytes, at a link rate no camera
// falls below at that bandwidth.
int64_t VideoReadoutMs(const VideoFrameTiming &timing);

// How long a readout waits for the next video frame in ms: the frame under way (the longer of
// the exposure now and the one before) and two read-outs (a frame under way when the settings
// changed may be dropped), plus a video start where one is made, and never less than
// VideoWaitMs of the exposure.
int VideoFrameWaitMs(const VideoFrameTiming &timing);

// Guide relays: on-times in hundredths of a second, negative ones counting as 0 and long ones
// capped so that a synchronous pulse never holds the host's mutex for more than a minute.
inline constexpr int kMaxRelayHundredths = 6000;
int SaneRelayTime(int hundredths);

// One step of a synchronous pulse: wait until waitMs after the start, then switch off the listed
// guide directions.
struct RelayPhase {
    uint32_t waitMs = 0;
    int count = 0;
    std::array<int, 4> directions{};
};

struct RelayPlan {
    int phases = 0;
    std::array<RelayPhase, 2> phase{};
};

// The off-schedule of on-times already made sane.
RelayPlan PlanRelayPulse(int xPlus, int xMinus, int yPlus, int yMinus);

}  // namespace orq::x2
