// The camera object: one instance per open camera, of a driver class derived from it (directly
// or through CCameraCool). It holds every setting and piece of run-time state of one camera, the
// model constants the driver fills in, the USB request layer, the image post-processing object,
// the worker-thread controls and, once initialised, the frame ring buffer and frame buffers.
//
// Threads: exported calls arrive under the camera ID's locks (ApiLock, DataLock or StopLock, which
// may overlap); the capture thread, the automatic exposure thread, the ring's insert thread and the
// cooler thread run beside them. Scalar state that more than one thread touches is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ORQCamera.h"
#include "platform/Platform.h"
#include "sdk/core/AutoSamples.h"
#include "sdk/core/CaptureState.h"
#include "sdk/core/CirBuf.h"
#include "sdk/core/FilledIn.h"
#include "sdk/core/ImageProc.h"
#include "sdk/core/Log.h"
#include "sdk/core/ThreadCtrl.h"
#include "sdk/usb/CCameraFX3.h"

namespace orq {
// Zero-filled bytes from calloc. A large block arrives as fresh zero pages of the system, which
// cost memory only once written: sensor-sized maps of a large camera used on small regions stay
// mostly unpaid.
struct FreeBytes {
    void operator()(uint8_t *p) const noexcept;
};
using ZeroedBytes = std::unique_ptr<uint8_t[], FreeBytes>;
// n zero bytes (at least one); null when the system has none to give.
ZeroedBytes AllocZeroedBytes(size_t n);
}  // namespace orq

// Capability flags: byte N of the model's capability block (N = 16..43).
enum CapFlag : int {
    kCapGain = 16, kCapExposure = 17, kCapGamma = 18, kCapOffset = 19, kCapBandwidth = 20,
    kCapWBRed = 21, kCapWBBlue = 22, kCapRAW8 = 23, kCapRGB24 = 24, kCapY8 = 25, kCapRAW16 = 26,
    kCapAutoBandwidth = 27, kCapColor = 28, kCapOverclock = 29, kCapTemperature = 30,
    kCapHardwareBin = 31, kCapHighSpeed = 32, kCapCooler = 33, kCapPatternAdjust = 34,
    kCapAntiDewHeater = 35, kCapUnused36 = 36, kCapGuidePort = 37, kCapDDR = 38,
    kCapTriggerCamera = 39, kCapTriggerA = 40, kCapTriggerB = 41, kCapFPGAVariant5 = 42,
    kCapFPGAVariant6 = 43,
};
inline constexpr int kCapFlagCount = 44;

// Internal image types as the drivers see them.
enum InternalImageType : int32_t { kImg8Bit = 0, kImgRGB24 = 1, kImg16Bit = 4 };

namespace orq {
// What a frame read processes a frame by: the output size, the bin and where it is done, the
// depth, the output type and the flips. Taken whole from a camera's fields (CCameraBase::
// FieldFormat) or from what it published (CCameraBase::Published).
struct FrameFormat {
    int32_t width = 0, height = 0, bin = 1;
    bool hardwareBin = false, is16 = false;
    int32_t imgType = 0;
    bool rawOutput = false, monoBin = false, flipRow = false, flipColumn = false;

    // Bytes of the image a read hands out: RGB24 three a pixel, 16-bit two, else one.
    int64_t OutputBytes() const;
};
// The dark-frame and hot-pixel maps of one region and start, as the frames captured there are
// corrected with them. Taken from a camera's mapped buffers when it publishes maps that were
// mapped anew, and never changed afterwards: a read holds one without a lock while the driver
// maps the next region, and the copy is made once per mapping, never per read.
struct CorrectionMaps {
    // The mapped dark frame (darkWidth x darkHeight) and its mean; its bright pixels as listed
    // for darkHotWidth x darkHotHeight.
    std::vector<uint8_t> dark;
    int64_t darkWidth = 0, darkHeight = 0;
    int32_t darkMean = 0;
    std::vector<int32_t> darkHot;
    int64_t darkHotWidth = 0, darkHotHeight = 0;
    // The mapped hot-pixel map (hpcWidth x hpcHeight), its list, and its bad rows and columns
    // (empty: none).
    std::vector<uint8_t> hpcMap;
    int64_t hpcWidth = 0, hpcHeight = 0;
    std::vector<int32_t> hpcList, hpcBadRows, hpcBadCols;
    // The camera's count of start moves (CCameraBase::StartMoves) when these were published:
    // maps of one count are of one start.
    uint32_t startMoves = 0;
    // The last start move asked for that was made when these were published
    // (CCameraBase::iStartAskMade): a frame tagged with them is of no start asked for later.
    uint64_t startAsk = 0;
};
// A camera's published format and its count, which moves whenever what the camera reads out
// changes; every frame in the ring carries the count of the capture that received it. The maps
// are those of the published region and start (null: none mapped yet).
struct PublishedFormat {
    FrameFormat format;
    uint32_t count = 0;
    std::shared_ptr<const CorrectionMaps> maps;
};
}  // namespace orq

// One trigger output pin as last configured.
struct TrigOutConf {
    std::atomic<bool> bActiveHigh{true};
    std::atomic<int32_t> iDelay{0};
    std::atomic<int32_t> iDuration{0};
};

class CCameraBase : public CCameraFX3 {
public:
    CCameraBase();
    virtual ~CCameraBase();
    CCameraBase(const CCameraBase &) = delete;
    CCameraBase &operator=(const CCameraBase &) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    virtual bool OpenCamera(int instance);
    virtual bool InitCamera() = 0;
    virtual void CloseCamera();
    virtual bool SetResolution(int width, int height, int bin, int imgType) = 0;
    virtual bool SetStartPos(int x, int y) = 0;
    // A start in full-resolution pixels.
    struct StartPoint {
        int32_t x = 0, y = 0;
        bool operator==(const StartPoint &) const = default;
    };
    // The start SetStartPos(x, y) would store at the region, bin and modes set now, with nothing
    // sent to the camera and no field changed: the design's own alignment (its grid, a multiple of
    // the bin, pulled back from the sensor's end), which its SetStartPos itself takes. A move
    // asked for while a capture runs is reported by it at once, before the capture makes it. The
    // default is the sensor window's (SetStartPosWindow).
    virtual StartPoint AlignStart(int x, int y) const { return WindowStart(x, y); }
    virtual bool SetGain(int gain, bool autoGain) = 0;
    virtual int GetGain(bool *autoOut);
    virtual bool SetGamma(int gamma);
    virtual int GetGamma();
    virtual bool SetBrightness(int offset);
    virtual bool SetHighSpeedMode(bool on);
    // Whether the camera reads out at high speed now, which the HighSpeedMode control reads: a
    // class whose modes override the stored flag for a while answers what is in force. Default:
    // the stored flag.
    virtual bool HighSpeedInForce() const { return bHighSpeed; }
    virtual bool SetHardwareBin(bool on);
    virtual bool SetDDRMode(bool on);
    virtual bool SetFPSPerc(int percent, bool autoBandwidth);
    virtual bool SetOverclock(int percent);
    virtual bool SetWhiteBalance(int red, int blue, bool autoWB) = 0;
    virtual void SetPatternAdjust(int value);
    virtual bool SetExp(uint64_t us, bool autoExp) = 0;
    virtual bool GetImage(uint8_t *buf, int bytes, int waitMs) = 0;
    virtual float GetSensorTempInside();
    virtual bool IsHardwareBinActive();
    virtual int SetControlValue(int type, int32_t value, bool autoOn);
    virtual int GetControlValue(int type, int32_t *value, int32_t *autoOut);
    virtual float GetTemperature();
    virtual bool GetRollingInterval(int *interval);
    virtual bool GetSHR0Time(float *time);
    virtual bool IsFanLedCtrlSupported();
    virtual bool SetFanSpeed(int speed);
    virtual int GetFanSpeed();
    virtual bool SetPowerLedBrightness(int brightness);
    virtual int GetPowerLedBrightness();
    virtual int UsbHubReset();
    virtual int GetUsbHubReset();
    virtual int GetRealExpTime(int clock);

    // ---- Lifecycle ----------------------------------------------------------------------------
    void AllocImageBuffers();
    // ---- Capture control ------------------------------------------------------------------------
    // Start, stop and the restarts of setting changes go one at a time (csCapture), so that a
    // stop always wins: once the caller's stop has returned, nothing captures until the caller
    // starts again, whatever change was under way beside it.
    //
    // A start of a snap or of video. The ring is emptied before it returns, so no frame from
    // before the start is handed out after it. A capture that is ending (a snap that has its
    // frame) is waited for, at most kStartWaitMs, under the caller's locks (the restart of a
    // setting change, which finds none ending: its stop waited for the thread); true when a
    // capture runs afterwards (this one, or one already under way), false when none could be
    // started.
    bool StartCapture(bool snap);
    // The same start without the wait: Ending while the last capture is still ending, for a
    // caller that waits for that end itself, holding no lock (the exports, which wait on the read
    // gate: the end is announced there).
    enum class StartAnswer : uint8_t { Started, Ending, Failed };
    StartAnswer TryStartCapture(bool snap);
    // How long a start waits for the end of the last capture: about as long as a stop takes.
    static constexpr int32_t kStartWaitMs = 1000;
    // The log line of a start that gave up waiting for that end.
    void LogEndingStart();
    // The caller's stop (the exports, a close). Counted, so that a restart that a setting change
    // planned before it does not undo it; false when the device is closed (the capture thread is
    // stopped all the same).
    bool StopCapture();
    // Stops a running capture before a setting change that needs the camera still (readout,
    // hardware bin, DDR, region, initialisation). Answers whether a video run was stopped, which
    // the caller then resumes (ResumeVideo); a snap it stops ends as failed (EXP_FAILED) and is
    // not turned into video. Video's dropped-frame count carries over to the resumed run.
    bool StopCaptureForChange();
    // Starts the video that a change stopped again, unless the caller stopped capture since: a
    // change never undoes a stop that came in between. Answers false only when a start failed.
    bool ResumeVideo();
    // A change of what the camera reads out: region, image type, bin, hardware bin, high speed,
    // frame memory, made by apply() through the driver. The capture thread reads frames of the
    // length it started with, and a camera may take a new window at its next frame or only at its
    // next stream start, so running video is stopped before the driver sends the change and
    // started again after it, with the ring emptied in between: no frame of the old settings is
    // handed out afterwards, and the change itself drops no frame (nor lowers the automatic
    // bandwidth). A running snap ends as failed once the change is applied, and a frame left from
    // a finished capture goes.
    // Nothing stops before the driver has decided: the change begins with the driver's first
    // request to the camera or its own stop of the capture (BeforeDeviceAccess, StopCapture). A
    // driver checks a change before it sends anything and sends nothing for a flag it only
    // stores, so a refused call or a stored flag leaves capture, ring and frames as they are. A
    // change that fails after it began sending (a refusal, a failed request, an exception) ends
    // as an applied one does: the camera may hold part of it and the driver's fields may too, so
    // the format it left is published under a new count and no frame of before is read as one
    // of it. Frame reads that overlap the change see ReadoutEpoch() move and read again.
    template <class Apply>
    bool ChangeReadout(Apply apply) {
        ReadoutChange change(*this);
        const bool ok = apply();
        change.End();
        return ok;
    }
    // One ChangeReadout, on the thread that makes it: begun (BeginReadoutChange) at most once, by
    // the first request or capture stop of this camera on that thread, and ended
    // (EndReadoutChange) only when it began.
    class ReadoutChange {
    public:
        explicit ReadoutChange(CCameraBase &camera);
        ~ReadoutChange();
        ReadoutChange(const ReadoutChange &) = delete;
        ReadoutChange &operator=(const ReadoutChange &) = delete;
        void End();
        // Begins the change camera has open on this thread, if any.
        static void BeginPending(CCameraBase &camera);

    private:
        CCameraBase &camera_;
        ReadoutChange *outer_;
        bool begun_ = false, video_ = false, ended_ = false;
    };
    // Counts readout changes, odd while one is being applied: a frame read that began on an even
    // value and ends on the same one read a frame of the settings it started with.
    uint32_t ReadoutEpoch() const { return iReadoutEpoch.load(); }
    // ChangeReadout's two halves: the first answers whether it stopped running video.
    bool BeginReadoutChange();
    void EndReadoutChange(bool restartVideo);
    // Under csCapture: stops running video for a change, keeping what its restart (ResumeVideo)
    // needs: the frames dropped so far, which the video goes on counting, and the caller's stops
    // so far, so that a stop that comes in between wins.
    void PauseVideoForChange();
    // The region ORQSetROIFormat last asked for (output size, bin, internal image type) and the
    // one the driver set for it, which may differ where a driver brings a request onto its grid.
    struct RegionRequest {
        int32_t width = -1, height = -1, bin = 0, imgType = -1;
        bool operator==(const RegionRequest &) const = default;
    };
    RegionRequest CurrentRegion() const { return {iWidth.load(), iHeight.load(), iBin.load(), iImgType.load()}; }
    // Whether asking for r would set the region that is set: the last noted one is still set,
    // and r is it or the request that set it.
    bool RegionIsSet(const RegionRequest &r) const;
    void NoteRegionSet(const RegionRequest &asked);
    // Takes r when it differs from the region that is set only in a change between the 8-bit
    // types (RAW8, Y8, RGB24): the camera sends the same 8-bit frames for each, and only the
    // host's conversion changes. Every design programs its readout by the sample depth alone, so
    // nothing stops and the ring keeps its frames, which reads convert by the new type once it
    // is published (the raw frames they hold are the same). Answers whether r was taken.
    bool SetConversionOnly(const RegionRequest &r);
    void ForgetRegion() { regionAsked = regionSet = RegionRequest{}; }
    // The start ORQSetStartPos last asked for and the start the driver set for it (full-resolution
    // pixels; a driver aligns and clamps the request). Whether asking for (x, y) leaves the start
    // where it is: it is that start, or the last request, which set it there. Under csStartMove.
    struct StartRequest {
        int32_t x = -1, y = -1, setX = -1, setY = -1;
    };
    bool StartIsSet(int32_t x, int32_t y) const {
        const int32_t sx = iStartX, sy = iStartY;
        return (x == sx && y == sy) || (x == startAsked.x && y == startAsked.y && sx == startAsked.setX && sy == startAsked.setY);
    }
    // ORQSetStartPos's work (full-resolution pixels): answers the driver's answer. While a
    // capture is under way, whatever corrections are on, the start is not moved under the camera
    // at some point of a frame: the request is held for the loop, which moves the start itself at
    // its next frame boundary (MoveStartAtBoundary), so it knows which frame was made at which
    // start, or for its thread's end, which makes it on the stopped camera. Requests that come
    // faster than frames merge: the latest wins. A snap is finished at the start it began at, and
    // the move follows it. The start reported (StartReported) is the one moved to from the
    // request on, as the driver aligns it (AlignStart); a video read begun after the request
    // returned hands out only frames made after the move (LeftStart). A request whose aligned
    // start is the one in force (the one held, else the camera's) changes nothing; one back to
    // the camera's start while a move is held takes the held move back, and the frames of that
    // start stay good for every read. Moves are held from the moment a capture is started
    // (StartCapture), before its thread runs.
    bool RequestStart(int32_t x, int32_t y);
    // What ORQGetStartPos reports (full-resolution pixels): the start the move held is made at,
    // or the camera's start when none is held.
    StartPoint StartReported();
    // The camera stops and starts its stream to move the start under a running capture, which
    // drops the frame it is making (set by such a driver).
    bool bStartMoveRestreams = false;
    // Whether a move waits for the capture loop.
    bool StartMovePending() {
        orq::platform::LockGuard guard(csStartMove);
        return pendingStart.has_value();
    }
    // Counts the start moves made, never taken back: what published maps carry (startMoves).
    uint32_t StartMoves() const { return iStartMoves.load(); }

    // ---- Frames and the start they were captured at (capture thread) ---------------------------
    // A capture loop takes the start moves asked for while it runs (MoveStartsWhileRunning, for
    // its whole run: the capture is Running from its beginning and Ending from its end; a move
    // still waiting then is made as its thread ends, on the camera its loop has stopped, which the
    // driver sees as no capture running, so it moves the start without streaming again). The
    // camera sends its frames
    // in order, one at a time, and makes one (takes its window) only once the one before has
    // left, which needs the read of that one's last bytes queued; a frame memory holds one more.
    // So a move made while the camera holds a frame it has begun, whose last bytes no read has
    // been queued for, is in force from the frame after it on (from the one after that with a
    // frame memory, which may already hold it). Each pass of a loop begins with NextFramePass;
    // TagFrame, the ring's frame tagger, tags the pass's frame with the maps of its start, or
    // leaves out a frame that may be of either.
    class MoveStartsWhileRunning {
    public:
        explicit MoveStartsWhileRunning(CCameraBase &camera);
        ~MoveStartsWhileRunning();
        MoveStartsWhileRunning(const MoveStartsWhileRunning &) = delete;
        MoveStartsWhileRunning &operator=(const MoveStartsWhileRunning &) = delete;

    private:
        CCameraBase &camera_;
    };
    void NextFramePass();
    // Makes the move waiting, if any, at a frame boundary of the capture loop: the frame of this
    // pass is of the start before it (thisFrameBefore) or after it, and the `unknownAfter` frames
    // after it may be of either. Answers whether the start moved.
    bool MoveStartAtBoundary(bool thisFrameBefore, int unknownAfter);
    // The trigger loop's: makes the move waiting, if any, once the frame of this pass has come
    // (frameCame: it is of the start before) or while the loop waits for it. inFlight counts the
    // frames still to come that may be of either start (the one waited for first), taken under
    // the lock that orders moves and soft triggers. With beforeATrigger (a snap, which is finished
    // at the start its exposure began at) the move is made only while no exposure may be under
    // way. Answers whether the start moved.
    bool MoveStartBetweenTriggers(bool frameCame, const std::function<int()> &inFlight, bool beforeATrigger = false);
    bool TagFrame(orq::FrameMaps &maps);
    // Soft trigger starts sent since the camera was made (counted before each is sent, in order
    // with the start moves): the trigger loop knows from them which exposures the user began.
    uint32_t SoftTriggersSent();
    // The trigger loop's waits for a triggered frame begun since the camera was made: it waits
    // for the frame, a start move or a stop, and tests its running flag every 100 ms between.
    uint64_t TriggerLoopPasses() const { return iTriggerLoopPasses.load(); }
    std::atomic<uint64_t> iTriggerLoopPasses{0};
    // Those of its waits that ended by their 100 ms, neither woken (a move, a stop) nor with a
    // frame.
    uint64_t TriggerLoopRunOuts() const { return iTriggerLoopRunOuts.load(); }
    std::atomic<uint64_t> iTriggerLoopRunOuts{0};
    // Wakes the capture loop's wait for a frame to take a start move asked for (or a stop).
    void WakeCaptureLoop();

protected:
    // Begins the readout change this thread has open on the camera (ChangeReadout).
    void BeforeDeviceAccess() override;

public:
    bool ReConnectCamera();
    void SetFPGAUsb3Flag(bool on);
    void SetFPGASnapFlag(bool on);
    void SetFlipFlags(bool row, bool column);
    // A capture is under way: in every state of the capture but idle (CaptureState), except to
    // the thread that ends it, which leaves the camera stopped.
    bool IsCapturing();
    // The capture's state (CaptureState.h: its rules).
    const orq::CaptureState &Capture() const { return captureState; }
    // Joins a capture thread that ended by itself (a snap after its frame, its deadline or a
    // failed start); a capture that still runs is left alone. The exports call it around their
    // work, so a program that never stops or closes its camera leaves no finished thread behind.
    void JoinEndedCapture();
    // The gate of the camera's frame reads (ReadGate): the camera ID's, set when the camera is
    // opened, before it is initialised (a camera made otherwise has one of its own). The ring
    // announces its frames on it, and the camera its stops, capture starts and readout changes.
    void SetReadGate(orq::ReadGate &gate);
    orq::ReadGate &Reads() const { return *readGate; }
    // The controller's mode requests; bModeAE follows a request that went through.
    bool SendCMDAE();
    bool SendCMDAF();
    // Reads the FPGA's capability byte (register 28) into capability flags 39..43 (CameraModes.cpp).
    bool ReadFPGACapability();

    // ---- Settings store -------------------------------------------------------------------------
    void LoadSetting();
    void SaveSetting();
    void BuildRegKeyName();

    // ---- Controls and properties ------------------------------------------------------------------
    bool FillControlCaps(ORQControlCaps *caps, int type);
    // value limited to the control's minimum and maximum (unchanged for a type without a row); an
    // exposure to the model's range, whatever the camera mode makes of it.
    int32_t ClampToControlRange(int type, int32_t value);
    // The top of the exposure control's range in the current camera mode: the model's longest
    // exposure, unless the class makes less in some mode. Such a class keeps the exposure asked
    // for apart from lExpTime (what it makes now) and answers it in ExposureAsked, so a change of
    // mode, region or bandwidth programs the asked one again and a mode that can make it makes it.
    virtual int32_t ExposureRangeMax() const { return iExpMax; }
    virtual uint64_t ExposureAsked() const { return lExpTime.load(); }
    // A bandwidth change while a capture runs. The camera takes the new line and the exposure
    // made for it one request after the other, so a frame it begins in between runs the old
    // shutter on the new line (twice the exposure at half the bandwidth). Neither video nor a
    // snap under way hands out a frame the capture checks while the change is made, nor, once
    // it changed the timing, the frames the camera may have begun before it ended: the one under
    // way, the one on its way to the host and, with a frame memory, the one held there. They
    // count neither as taken nor as dropped; a snap ends with the frame after them. Frames that
    // provably began before the change are handed out all the same (LineChangeFrame).
    int SetBandwidthDuringVideo(int32_t value, bool autoOn);
    // What the capture loop knows of a whole frame when it asks whether a line change hides it.
    struct LineChangeFrame {
        int64_t readNs = 0;  // steady clock, read once its last byte had come
        // A long exposure whose gate timed it: exposed as reported whatever the line.
        bool gateTimed = false;
        // The frame may be the first of its stream, whose exposure the camera may take as late as
        // when the frame is due; the loop knows of no whole frame of the stream before it.
        bool firstOfStream = true;
        // Steady clock before the stream the frame belongs to was started, and the least exposure
        // in force since (streamBegunNs INT64_MAX: not known). Every frame of that stream came due
        // an exposure after it at the earliest.
        int64_t streamBegunNs = INT64_MAX;
        uint64_t streamExpUs = 0;
        // The clock these times are read on: the steady clock in ns.
        static int64_t ClockNs();
    };
    // Asked by the capture loop of each whole video or snap frame: whether it is one of those.
    // A frame proven begun before every change in doubt is handed out, and once the changes have
    // ended it takes one of the places of the frames in doubt; a gate-timed long frame is never
    // one of them, and one that comes after the changes ended ends the doubt.
    bool LineChangeHidesFrame(const LineChangeFrame &frame);
    // A new capture run: a change made before it leaves none of its frames in doubt.
    void ForgetLineChangeFrames();
    // How many bandwidth changes (SetBandwidthDuringVideo) have ended: the timing of each is in
    // force once it is counted.
    uint32_t LineChangesEnded();
    // The exposure control's SetExp, which may leave long-exposure mode: a camera free-runs again
    // as the mode's bits clear, on the mode's frame registers, until the new exposure is written.
    bool SetExposureLeavingLongMode(uint64_t us, bool autoExp);
    // The hardware-bin and high-speed controls: set(on) as a readout change (ChangeReadout),
    // unless the stored flag and the readout in force both say `on` already.
    bool SwitchReadoutFlag(bool stored, bool inForce, bool on, bool (CCameraBase::*set)(bool));
    int BuildControlList();
    void FillCameraProperty(ORQCameraInfo *info);
    void SetMonoBin(bool on);

    // ---- Shared model operations (SharedOps.cpp) ---------------------------------------------
    // Slot bodies several driver families share; a driver's override calls the one that fits
    // its sensor. Each stores its field before any register write.
    bool SetGain480(int gain, bool autoGain);        // SetGain: 0..480 in 0x3204/0x3205
    bool SetGainHCG600(int gain, bool autoGain);     // SetGain: 0..600, high conversion above 60
    bool SetBrightnessPair(int offset);              // SetBrightness: 0x300B, 0x300A
    bool SetBrightnessOneReg(int offset);            // SetBrightness: register 0x45
    bool SetBrightness200(int offset);               // SetBrightness: 0..200 in 0x30DC/0x30DD
    bool SetStartPosWindow(int x, int y);            // SetStartPos: the sensor's window
    StartPoint WindowStart(int x, int y) const;      // AlignStart: where SetStartPosWindow puts it
    bool SetWhiteBalanceFPGA(int red, int blue, bool autoWB);  // SetWhiteBalance: FPGA gains
    // Stores the automatic flag and red and blue limited to 1..99 (red and blue become the
    // limited values), as every white-balance setter does before its register writes.
    void StoreWhiteBalance(int &red, int &blue, bool autoWB);
    // The checks every SetResolution starts with: the bin in the model's list, the region times
    // the bin inside the sensor and not empty, type at most 4. Sizes are worked out in 64 bits.
    bool RegionInRange(int width, int height, int bin, int imgType) const;
    // Whether SetResolution may take a region: the bin in the model's list, the region times the
    // bin inside the sensor and its height even and width a multiple of 8, type at most 4; with
    // sensorBins2x2 (the sensor will bin) the region itself too has an even height and a width
    // that is a multiple of 8. Sizes are worked out in 64 bits.
    bool RegionFits(int width, int height, int bin, int imgType, bool sensorBins2x2) const;
    // Whether the current region takes a hardware-bin change to on at bin: with the flag on the
    // region itself has an even height and a width that is a multiple of 8, and at any flag the
    // region times the bin too.
    bool HardwareBinRegionFits(bool on, int bin) const;
    // Sensor columns and lines of the current region where the hardware-bin flag alone says the
    // sensor bins: the region itself while it is set, the region times the bin otherwise.
    int32_t SensorColumns() const { return bHardwareBin ? iWidth.load() : iBin * iWidth; }
    int32_t SensorLines() const { return bHardwareBin ? iHeight.load() : iBin * iHeight; }
    bool SetHighSpeedModeFlag(bool on);              // SetHighSpeedMode: flag only
    bool SetHighSpeedModeReapply(bool on);           // SetHighSpeedMode: flag, then re-program
    bool SetDDRModeFlag(bool on);                    // SetDDRMode: flag only
    bool SetDDRModeRestart(bool on);                 // SetDDRMode: FPGA bypass bit, re-program
    // After a readout change made with the capture stopped: the current region programmed again at
    // the start (x, y), and a video run the change stopped (restartVideo) started again; answers
    // the restart, or true.
    bool ReprogramRegion(int x, int y, bool restartVideo);
    bool AlwaysTrue(bool);                           // SetHighSpeedMode, SetHardwareBin: no feature
    int CalcFrameBytes();   // delivered frame bytes; hardware bin at bin 2, 3 or 4
    int GetFrameBytes();    // delivered frame bytes; hardware bin at bin 2 or 4
    bool SetSensorStandby(bool on);                  // sensor register 0 bit 0
    bool SetSensorReg0Bit2();                        // sensor register 0 bit 2

    // ---- Temperature sources (CameraTemperature.cpp) ---------------------------------------
    float GetDigitalTemp();        // source 0: 12-bit sensor, 1/16 degC
    float GetThermistorTemp8();    // source 1: thermistor, low 8 bits of the ADC reading
    float GetThermistorTemp12();   // source 2: thermistor, 12-bit ADC reading
    float GetTMP451Temp();         // source 3: TMP451, whole degrees and sixteenths
    // The thermistor temperature of a resistance; the last good one when it falls outside the
    // table or its range.
    float ThermistorTemperature(float kOhm);

    // ---- Logging ------------------------------------------------------------------------------
    template <class... Args>
    void LogPrintID(const char *label, const char *format, Args... args) {
        orq::LogPrint(LogID(), label, format, args...);
    }

    bool CapFlag(int n) const { return n >= 0 && n < kCapFlagCount && bCapFlags[n] != 0; }

    // ---- Camera modes, triggers and guide pulses (TriggerModes.cpp) -------------------------------
    // Whether the driver has a trigger capture thread that delivers triggered frames. A camera
    // whose FPGA offers trigger inputs but whose driver does not serve them stays in mode 0: a
    // capture in a trigger mode would otherwise never end. A driver that installs the shared
    // trigger loop (orq::capture::InstallTriggerCapture) answers true.
    virtual bool HasTriggerCapture() const { return bTriggerCapture.load(); }
    // Trigger modes of group A (1-3) / group B (4-6) that this camera can both latch and serve.
    bool OffersTriggerGroupA() const;
    bool OffersTriggerGroupB() const;
    bool OffersTriggerModes() const { return OffersTriggerGroupA() || OffersTriggerGroupB(); }
    // Writes ModeNormal, the served trigger modes and -1 into modes (8 entries); answers the
    // number of modes written before the -1.
    int GetSupportedModes(int32_t (&modes)[8]) const;
    // Success, CaptureRunning or UnsupportedMode; programs registers 0 and 40 only on a change.
    int SetCameraMode(int mode);
    bool ApplyCameraMode(int mode);
    // The soft trigger of ORQSendSoftTrigger. A trigger capture that was started and has not yet
    // set its stream up (its set-up stops the stream and clears a stale trigger) is waited for,
    // so a trigger asked for after the start returned reaches the running stream.
    bool SendSoftTrigger(bool start);
    // Pin 0 or 1 (registers 41 and 48-63); OperationFailed for another pin.
    int SetTriggerOutputIOConf(int pin, bool activeHigh, int32_t delay, int32_t duration);
    // Directions 0..3 (ORQGuideDirection); always true.
    bool PulseGuideOn(int direction);
    bool PulseGuideOff(int direction);

    // ======================================================================================
    // State fields
    // ======================================================================================
    char *szDevPath = nullptr;  // 512 characters: identity path the exported interface binds
    std::atomic<int32_t> iWidth{0}, iHeight{0};
    std::atomic<int32_t> iBin{1};
    // Exposure length in sensor lines as SetExp last programmed it. Signed: a driver's VMAX - SSH1 -
    // tail can come out below 0 for the shortest exposures, which must read as "few lines".
    std::atomic<int32_t> iExpLines{0};
    std::atomic<uint64_t> lExpTime{0};
    std::atomic<bool> bLongExpMode{false};
    std::atomic<bool> bSnap{false};
    std::atomic<bool> bModeAE{false};
    std::atomic<bool> bHardwareBin{false};
    std::atomic<int32_t> iGain{0};
    std::atomic<int32_t> iGamma{0};
    std::atomic<int32_t> iOffset{0};
    std::atomic<int32_t> iInstance{0};
    std::atomic<int32_t> iCMOSClk{0};
    std::atomic<bool> b16Bit{false};
    std::atomic<bool> bHighSpeed{false};
    std::atomic<bool> bRawOutput{false};
    std::atomic<uint16_t> iPkg{0};
    std::atomic<int32_t> iFrameTime{0}, iTransferTime{0};
    std::atomic<int32_t> iBandwidthPerc{0};
    std::atomic<bool> bAutoBandwidth{false};
    // The automatic-bandwidth flag as the capture thread last saw it: -1 before the first capture,
    // else 0 or 1. A drop burst lowers the bandwidth only within 20 s of this flag turning on.
    std::atomic<int8_t> iPrevAutoBandwidth{-1};
    std::atomic<bool> bFlipRow{false}, bFlipColumn{false};
    std::atomic<int32_t> iWB_R{0}, iWB_B{0};
    std::atomic<int32_t> iPattern{0};
    std::atomic<bool> bAutoExp{false}, bAutoGain{false}, bAutoWB{false};
    std::atomic<int32_t> iStartX{0}, iStartY{0};
    std::atomic<bool> bAutoBL{false};
    std::atomic<uint8_t> byEE{0}, byOO{0}, byEO{0}, byOE{0};  // per-channel black-level flags
    std::atomic<int32_t> iImgType{0};
    std::atomic<int32_t> iAutoGainMax{50};
    std::atomic<int32_t> iAutoExpMaxMs{30000};
    std::atomic<int32_t> iTargetBrightness{100};
    std::atomic<bool> bUSB3Host{false};
    std::atomic<bool> bHPC{false};
    std::atomic<bool> bCutDark{false};
    char szDarkPath[256] = {};
    std::atomic<int32_t> iExpStatus{EXP_IDLE};
    std::atomic<int32_t> iSnapStatus{EXP_IDLE};
    std::atomic<float> fCoolerPower{0.0f};
    std::atomic<float> fTemperature{0.0f};
    std::atomic<int32_t> iTargetTemp{0};
    std::atomic<bool> bCoolerOn{false};
    std::atomic<int32_t> iOverclock{0};
    std::atomic<float> fDataRate{0.0f}, fMaxFPS{0.0f};
    std::atomic<bool> bMonoBin{false};
    std::atomic<bool> bDebugLog{false};
    std::atomic<int32_t> iCameraMode{ModeNormal};
    TrigOutConf trigOut[2];
    // The gamma tables: written by SetGamma (ApiLock), applied by the frame read (DataLock), both
    // under csGamma.
    uint8_t byGamma8[256] = {};
    std::unique_ptr<uint16_t[]> pGamma16;
    std::atomic<int32_t> iDroppedFrames{0};
    // Frames the video dropped before the capture restarts of readout changes, which start the
    // thread's own count afresh; cleared when the caller's capture stops.
    std::atomic<int32_t> iDroppedCarried{0};
    std::atomic<uint32_t> iReadoutEpoch{0};
    // The bandwidth changes of SetBandwidthDuringVideo, under csLineChange (a leaf lock: the
    // change's caller and the capture thread read and change them together): the changes being
    // made, the frames after the last one that are not handed out unless proven, the steady
    // clock before which a frame's last byte shows it began before every change in doubt
    // (provenBeforeNs), when the last change ended (endedNs), and how many have ended.
    struct LineChangeDoubt {
        int32_t open = 0;
        int32_t framesLeft = 0;
        int64_t provenBeforeNs = INT64_MIN;
        int64_t endedNs = INT64_MIN;
        uint32_t ended = 0;
    };
    orq::platform::RecursiveLock csLineChange;
    LineChangeDoubt lineChange;
    // Exposure changes being made that began in long-exposure mode, and the frames the camera may
    // have begun on the mode's frame registers before the last one that left the mode had written
    // the new exposure (SetExposureLeavingLongMode; taken by the capture loop).
    std::atomic<int32_t> iLongExitsOpen{0};
    std::atomic<int32_t> iLongExitFrames{0};
    // Exposure changes begun in long-exposure mode, counted as each begins: a long-exposure pass
    // that finds the count moved since the last one follows a camera that may have left the mode
    // and free-run in between, however soon the mode was entered again.
    std::atomic<uint32_t> iLongExits{0};
    std::atomic<uint32_t> iStartMoves{0};
    // Start moves (RequestStart): the request and what the driver set for it, the move waiting
    // for the capture loop, and whether a loop takes moves now.
    orq::platform::RecursiveLock csStartMove;
    StartRequest startAsked;
    // A move held for the capture: the start asked for and where the driver will put it.
    struct HeldStart {
        int32_t x, y;
        StartPoint at;
    };
    std::optional<HeldStart> pendingStart;
    // Start moves asked for while a capture was under way, counted (each held, never reused),
    // the count of the one held, and that of the last one made: the frames tagged since are of
    // the start it left. iStartAskNeeded: the move a frame must be of for a read begun now, the
    // one held (or, with none held, the last made); it goes back to the last made when the move
    // held is taken back.
    std::atomic<uint64_t> iStartAsks{0};
    uint64_t pendingAsk = 0;
    std::atomic<uint64_t> iStartAskMade{0};
    std::atomic<uint64_t> iStartAskNeeded{0};
    // Moves the start now through the driver for the move asked for as `ask` and publishes the
    // maps of the start it leaves (taken anew, and tagged with the move). Under csStartMove.
    bool MoveStartNow(int32_t x, int32_t y, uint64_t ask);
    // The capture's end, on its thread once the body has returned (or on the caller's, for a thread
    // that could not start): the start move still held is made on the stopped camera, and the
    // capture is idle (CaptureState). Under csStartMove.
    void EndCapture();
    static void CaptureThreadEnded(void *camera);
    // StartCapture's start of a capture from idle.
    bool BeginCapture(bool snap);
    // Soft start triggers the camera took (its start flag rose); under csStartMove.
    uint32_t iSoftTriggers = 0;
    // The camera whose capture this thread is ending (EndCapture): to that thread the camera
    // captures no more (IsCapturing), so the move it makes finds it stopped.
    static thread_local const CCameraBase *tLoopEnded;
    // The capture thread's: how the frame of the pass under way is tagged, the maps of the start
    // before the last move (for a frame of that start), and the frames still to come that may be
    // of either start.
    enum class PassFrame : uint8_t { AtStart, BeforeMove, Unknown };
    PassFrame passFrame = PassFrame::AtStart;
    orq::FrameMaps mapsBeforeMove;
    int framesUnknown = 0;
    // Serialises PublishFormat, whose maps are copied outside csFormat.
    orq::platform::RecursiveLock csPublish;
    // Published (csFormat) and the format of the read in progress (DataLock).
    orq::PublishedFormat publishedFormat;
    // Moves whenever the mapped dark frame or hot-pixel map changes; the value the published maps
    // were taken at (csFormat).
    std::atomic<uint32_t> iMapsVersion{0};
    uint32_t publishedMapsVersion = UINT32_MAX;
    orq::FrameFormat readFormat;
    RegionRequest regionAsked, regionSet;  // NoteRegionSet (ApiLock)
    std::atomic<float> fThermistorTemp{0.0f};
    std::unique_ptr<uint8_t[]> pImgBuf;
    std::unique_ptr<orq::CirBuf> pCirBuf;
    std::unique_ptr<uint8_t[]> pXferBuf1, pXferBuf2;
    int32_t iBandwidthPercUSB3 = 0;
    int32_t iControlList[64] = {};
    int32_t iControlCount = 0;
    std::atomic<int32_t> iLastSetExp{-1};
    std::atomic<bool> bLastSetExpAuto{false};
    std::atomic<int32_t> byFPGACtrlBase{0x21};
    std::string szRegKeyName;  // "SOFTWARE\" + short model name, built on first use
    int8_t pHwBinOffsetMap[80];  // per bin factor 0..4, per Bayer phase: column, row offset; 127 none
    int32_t iThermMaxTemp = 0, iThermMinTemp = 0;
    std::atomic<int32_t> iSetGainExpLimit{0};  // frame-length limit of the auto-exposure thread, us

    // ---- Automatic exposure, gain and white balance (AutoExposure.cpp) --------------------------
    // One step each on a raw frame of frameBytes bytes as received (before software binning);
    // samples that would lie beyond frameBytes are not read. They change settings only through
    // the driver's SetGain, SetExp and SetWhiteBalance, and may run beside exported calls.
    void AutoExpGain(const uint8_t *frame, uint64_t frameBytes);
    void AutoWB_RAW(const uint8_t *frame, uint64_t frameBytes);
    // The same steps on samples kept from a frame; samples of the other measure are not needed.
    void AutoExpGain(const orq::AutoSamples &samples);
    void AutoWB_RAW(const orq::AutoSamples &samples);
    // The raw frame's shape and scaling under the current region, bin and depth.
    orq::AutoFrameShape AutoShape();
    // The automatic-exposure thread of a video capture; camera is the CCameraBase.
    static void SetGainExpFunc(std::atomic<bool> *running, void *camera);
    bool StartSetGainExpThr();
    void StopSetGainExpThr();
    // The hand-off between the capture thread and SetGainExpFunc. The capture thread keeps the
    // samples of every complete video frame it receives, whether the ring took the frame or not
    // (only while an automatic switch is on); the thread takes the newest into its own set,
    // answering whether it holds any. Clear drops what a capture kept, at its end.
    void KeepAutoSamples(const uint8_t *frame, uint32_t bytes);
    bool TakeAutoSamples(std::unique_ptr<orq::AutoSamples> &mine);
    void ClearAutoSamples();

    // ---- Frame read-out (ReadoutPipeline.cpp) ---------------------------------------------------
    // A read sees a driver's settings only as published: whole, once the call or the readout
    // change that stored them has ended (a driver stores a new region before it first touches
    // the camera, and a change may take a while to apply). PublishFormat takes the fields as
    // they are now; with newFrames (a capture start, an applied readout change) its count moves,
    // and frames of an earlier count are no longer handed out. The dark-frame and hot-pixel maps
    // are published with the format: taken anew when they were mapped anew since.
    orq::FrameFormat FieldFormat() const;
    orq::PublishedFormat Published() const;
    void PublishFormat(bool newFrames);
    // The mapped dark frame and hot-pixel map as they stand, copied whole under their locks.
    std::shared_ptr<const orq::CorrectionMaps> MapsNow();
    // The maps a frame that ReadFrame read is corrected with: those it was tagged with (own), the
    // maps of its start; but the published ones (those the read began with) when they are of the
    // same start, mapped anew since (a dark frame loaded meanwhile), and they too for a frame that
    // came with none.
    static const orq::CorrectionMaps *FrameCorrection(const orq::FrameMaps &own, const orq::FrameMaps &published);
    // Whether the maps differ from one start to another: a dark frame is subtracted, or hot
    // pixels of the camera's record are corrected. A start change is then a start move
    // (MoveStart).
    bool MapsFollowStart();

    // The outcome of ReadFrame; NotReady: nothing in the ring for the read now (or a video frame
    // the class refused), which may come; NoFrame: none can come (nothing is published, or the
    // snap's frame was refused).
    enum class FrameRead : uint8_t { Delivered, BufferTooSmall, NotReady, NoFrame };
    // Takes the frame the ring holds for the reader now (ReaderOf: a video read takes only frames
    // of video, a snap read only a snap's), never waiting for one: the caller waits on the gate,
    // holding no lock, and calls again. The frame goes into buf by the format published. It is
    // processed by the format it was captured with, and handed out only when that is the format
    // buf was checked for; a frame of another format is dropped, and a video frame read across a
    // readout change too (the read goes on for one of the new format). A snap read hands out its
    // frame when it takes it whole, also across a change. buf is written only with a frame handed
    // out. BufferTooSmall for a null buf or one shorter than the image; *delivered (if given) gets
    // the image's bytes. waitMs (-1: no limit) is what is left of the caller's wait, for a
    // family's check of the frame that looks at the next one (AcceptReadFrame). Under DataLock.
    //
    // A family that trusts a video frame only once the one after it has come (NextFrameWaitMs)
    // has the read wait for that one before it takes the frame, outside as for any other: the
    // frame stays at the ring's head and ReadFrame answers NotReady with next->waiting set; the
    // caller waits on the gate for at most next->LeftMs() (which may reach past its own wait, as
    // long as the family waits for a next frame) and calls again with the same next.
    struct NextFrameWait {
        bool waiting = false;  // the last call left the read waiting for the next frame
        bool known = false;    // head and until are set
        uint64_t head = 0;     // the frame waited behind (CirBuf::HeadNumber)
        uint32_t until = 0;    // tick count the wait for its next frame ends at
        int32_t LeftMs() const;
    };
    // startAsk: the start move a frame must be of when the read began (StartAskNeeded), taken
    // once for all its calls; a video frame of a start a move asked for before it has left is
    // left out.
    FrameRead ReadFrame(const orq::RingReader &reader, uint8_t *buf, int64_t bufferSize, int32_t waitMs,
                        int64_t *delivered = nullptr, NextFrameWait *next = nullptr, uint64_t startAsk = 0);
    uint64_t StartAskNeeded() const { return iStartAskNeeded.load(); }
    orq::RingReader ReaderOf(orq::FrameKind kind, std::optional<orq::ReadGate::Ticket> ticket = std::nullopt) const {
        return orq::CirBuf::ReaderOf(kind, ticket);
    }
    // A video stop: ends the video reads begun before it, wherever they wait.
    void EndVideoReads() { Reads().EndReads(orq::FrameKind::Video); }
    // The read ReadFrame is making: its reader, the format it processes by, and whether it met a
    // frame of a later format. A GetImage of its own takes any frame by the fields as they are.
    // epoch: ReadoutEpoch() when the read took the format; a video frame read across a change is
    // not handed out (Keeps), a snap's is. dropped: a frame taken and not handed out; ringEmpty:
    // the ring held nothing for the read.
    struct FrameReadContext {
        bool active = false;
        orq::RingReader reader;
        orq::FrameFormat format;
        std::shared_ptr<const orq::CorrectionMaps> maps;  // those published with the format
        uint32_t epoch = 0;
        bool snap = false;
        // The start move a frame must be of, as the read began (CCameraBase::iStartAskNeeded): a
        // video frame of a start left before is left out.
        uint64_t startAsk = 0;
        bool newerFormat = false;
        bool dropped = false;
        bool ringEmpty = false;
        NextFrameWait *next = nullptr;  // the caller's, kept across its calls (none: no wait for it)
        bool Keeps(uint32_t epochNow) const;
    };
    FrameReadContext frameRead;
    // Whether a frame tagged with maps was made at a start that a move asked for before the read
    // of ReadFrame's began has left (video only).
    bool LeftStart(const orq::FrameMaps &maps) const;
    // The format the frame being read out is processed by (for PatchFrame and AcceptReadFrame).
    const orq::FrameFormat &ReadFormat() const { return readFormat; }

    // The shared GetImage bodies. They differ in how the camera bins, which decides the size of
    // the frame that arrives, and in when the software bin step runs; each writes at most `bytes`
    // bytes into buf whatever the region does meanwhile. False, buf untouched, when no frame came.
    bool GetImageMono(uint8_t *buf, int bytes, int waitMs);
    bool GetImageColor(uint8_t *buf, int bytes, int waitMs);
    bool GetImageColorSoftBin(uint8_t *buf, int bytes, int waitMs);
    bool GetImageColorNoHwBin(uint8_t *buf, int bytes, int waitMs);
    bool GetImageColorHwBin24(uint8_t *buf, int bytes, int waitMs);
    bool GetImageMonoHwBin24(uint8_t *buf, int bytes, int waitMs);
    bool GetImageColorHwBin234(uint8_t *buf, int bytes, int waitMs);
    bool GetImageMonoHwBin234(uint8_t *buf, int bytes, int waitMs);

    // How a camera bins on its side: which bins it does in hardware when bHardwareBin is set.
    enum class CameraBinRule : uint8_t {
        Full,         // every bin; nothing left for the software
        FullSoftBin,  // as Full, but the software bins whenever iBin > 1
        None,         // never; the software bins
        Bin24,        // bins 2 and 4 (4 as 2 x 2 in the camera, then 2 in software)
        Bin234,       // bins 2, 3 and 4 (4 as above)
        Bin3,         // bin 3 only; every other bin arrives at full resolution
    };
    bool GetImageByRule(uint8_t *buf, int bytes, int waitMs, bool colour, CameraBinRule rule);
    // A family's own repair of each frame just read out of the ring, after the head and tail
    // words were patched and before dark frame, gamma and hot pixels: frame holds the `bytes`
    // bytes the camera delivered, rowBytes to a row. Patches go through orq::PatchBytes, so a
    // small frame is never written outside. Default: nothing.
    virtual void PatchFrame(uint8_t *frame, int64_t bytes, int64_t rowBytes);
    // Whether a frame just read out of the ring (`bytes` bytes as the camera delivered them) is
    // one to hand out; false reads the next one, as long as the caller's wait lasts (waitMs is
    // that wait, for checks that wait on the ring themselves). Default: true.
    virtual bool AcceptReadFrame(const uint8_t *frame, int64_t bytes, int waitMs);
    // For a family whose check of a frame looks at the frame after it (AcceptReadFrame): how long
    // a read with waitMs left (-1: no limit) waits for that frame once the frame is at the ring's
    // head; -1 when the check looks at no next frame now. A read of ReadFrame's waits for it
    // before it takes the frame, holding no lock (AwaitsNextFrame). Default: -1.
    virtual int32_t NextFrameWaitMs(int32_t /*waitMs*/) const { return -1; }
    // For a read of ReadFrame's: whether it waits for the frame after the one at the ring's head
    // before it takes that one (see NextFrameWait), the ring holding that one alone.
    bool AwaitsNextFrame(int32_t waitMs);
    // Whether the camera's frames end in marker words (counter copy and tail) that the read-out
    // replaces by nearby samples. Frames with a head word only keep their last samples. Default:
    // true.
    virtual bool FrameHasTailWords() const { return true; }
    // Whether 16-bit frames go through the 16-bit gamma table when the gamma is not 50. Default:
    // true.
    virtual bool Gamma16Applies() const { return true; }
    // Whether the camera bins in hardware at this bin under the rule.
    static bool BinsInCamera(CameraBinRule rule, int32_t bin, bool hardwareBin);
    // A start (in sensor columns or rows, already on the sensor's own step) moved down onto the
    // grid a colour frame keeps to: every colour frame, binned by the camera, by the software or
    // not at all, is a mosaic of 2 x 2 pixels, each pair of its columns (rows) adding up 2 x bin
    // sensor ones. A start off that grid gives a frame whose top-left pixel is not the colour the
    // debayer and the reported Bayer pattern take it for, or, where the software bins, whose
    // pixels lie between those of a full frame at the same bin. A mono frame keeps its start.
    static int64_t StartOnMosaic(int64_t start, int64_t sensorStep, bool colour, int32_t bin);
    // The start a frame at the bin keeps (in sensor columns or rows): moved down onto the
    // sensor's own step and onto a multiple of the bin (their least common multiple: 12 at bin 3
    // on a step of 4), then onto the mosaic's grid (StartOnMosaic). A start off a multiple of the
    // bin gives a frame whose binned pixels lie between those of a full frame at the same bin,
    // and the start reported in binned pixels (rounded down) is not its origin. Called last, after
    // a start past the sensor's end is pulled back to the end: a pulled-back start moves down onto
    // the grid too, and the region then ends a few pixels short of the sensor's end.
    static int64_t StartOnGrid(int64_t start, int64_t sensorStep, bool colour, int32_t bin);
    // StartOnGrid for this camera's frame: its colour flag and its bin.
    int64_t StartOnOwnMosaic(int64_t start, int64_t sensorStep) const {
        return StartOnGrid(start, sensorStep, CapFlag(kCapColor), iBin);
    }
    // The rule of the class's frame read-out; IsHardwareBinActive answers by it.
    virtual CameraBinRule ReadoutBinRule() const { return CameraBinRule::Full; }

    // ---- Dark frame (DarkFrame.cpp) -------------------------------------------------------------
    // Answers of LoadBMPFromFile.
    static constexpr int kBmpFormatFault = 0, kBmpLoaded = 1, kBmpOpenFailed = 6, kBmpWrongSize = 7;
    // Loads an 8-bit BMP dark frame of the full sensor size and switches subtraction on.
    // kBmpOpenFailed also switches subtraction off; the format faults keep the earlier dark frame.
    int LoadBMPFromFile(const char *path);
    // Maps the loaded dark frame to the current region, bin and hardware bin; rebuilds the mean
    // and the list of bright pixels. Nothing without a loaded dark frame.
    void AdjustDarkBuff();
    // Subtracts the mapped dark frame from the 8-bit work frame in pImgBuf, adding its mean back:
    // that of maps (the frame's own, as published with its format), else the camera's mapped
    // frame as it stands.
    void SubtractDark(const orq::CorrectionMaps *maps = nullptr);
    // Stores the switch; off frees both dark buffers.
    void SetDarkSubtract(bool on);

    // Locks: csDarkROI before csDarkFull, csDarkROI before csHotList.
    std::unique_ptr<uint8_t[]> pDarkFull;  // iMaxWidth x iMaxHeight, as loaded (csDarkFull)
    std::unique_ptr<uint8_t[]> pDarkROI;   // the same size, mapped to the raw frame (csDarkROI)
    std::atomic<int32_t> iDarkWidth{0}, iDarkHeight{0};  // mapped size, written under csDarkROI
    int32_t iDarkMean = 0;                                // csDarkROI
    // Mapped pixels more than 30 above the mean, as y * width + x of the size they were listed
    // for (csHotList).
    int32_t iDarkHotCount = 0;
    std::unique_ptr<int32_t[]> pDarkHotList;
    int32_t iDarkHotWidth = 0, iDarkHotHeight = 0;

    // ---- Hot pixels and flash (HotPixels.cpp) -----------------------------------------------
    // Allocates (again) the two hot-pixel maps of the full sensor, cleared, under csHPC, so a
    // frame being corrected never sees them replaced; the next mapping rebuilds. For
    // AllocImageBuffers.
    void AllocHPCMaps();
    // Sets bHPC and loads the camera's hot-pixel record; a failed load clears bHPC. Models call
    // it in InitCamera right after AllocImageBuffers.
    void SetHPCStates();
    // Reads the record from flash, expands it into pHPCMap and maps it to the current region.
    // False without pHPCMap or when the record cannot be read or is refused.
    bool LoadHPCTable();
    // Reads the record and decodes it into bitmap (one bit per sensor pixel), `bytes` long.
    bool ReadFromFLAHAndUnCompress(uint8_t *bitmap, uint32_t bytes);
    // Decodes a record of `length` bytes, header included, into a new bitmap of
    // iMaxWidth x iMaxHeight / 8 bytes; null when a pair falls outside it.
    std::unique_ptr<uint8_t[]> Uncompress(const uint8_t *record, uint32_t length);
    // Whether the region differs from the one the mapped map was built for.
    bool IsHPCChange();
    // Rebuilds the mapped map, its bad rows and columns and the list of hot pixels.
    void AdjustHPCTable();
    // Repairs the listed hot pixels, bad rows and columns, and the dark frame's bright pixels in
    // the work frame pImgBuf (16-bit samples when is16; the no-argument form reads b16Bit), by
    // maps (the frame's own, as published with its format), else by the camera's mapped maps as
    // they stand.
    void CorrectHPCPixels();
    void CorrectHPCPixels(bool is16, const orq::CorrectionMaps *maps = nullptr);
    // The 256-byte user page in flash: its first n bytes out; n bytes laid over its start.
    bool ReadSPI(uint8_t *out, int n);
    bool WriteSPI(const uint8_t *data, int n);
    // The 8-byte user ID kept on the user page after the text "ID".
    bool ReadCameraID(uint8_t id[8]);
    bool WriteCameraID(const uint8_t id[8]);

    // Per sensor pixel, 1 for a hot pixel as loaded from flash; allocated with the frame buffers.
    orq::ZeroedBytes pHPCMap;
    // csHPC: the map of the raw frame as delivered, its size, bad lines (null when none) and list.
    orq::ZeroedBytes pHPCROIMap;
    int32_t iHPCWidth = 0, iHPCHeight = 0;
    std::unique_ptr<int32_t[]> pHPCBadRows, pHPCBadCols;
    int32_t iHPCCount = 0;
    std::unique_ptr<int32_t[]> pHPCList;
    std::atomic<bool> bHPCRebuild{true};
    // The record loaded last lists at least one hot pixel (ApiLock).
    bool bHPCAny = false;
    // The region the mapped map was built for (ApiLock).
    struct HPCRegion {
        int32_t bin = 0;
        bool hardwareBin = false;
        int32_t width = 0, height = 0, startX = -1, startY = -1;
    } hpcLastRegion;

    // ---- GPS (CameraGps.cpp) --------------------------------------------------------------------
    // FPGA register 70 bit 0; false when the device is closed or the read fails.
    bool IsGPSSupported();
    // The start line (which 0, registers 71-72) or end line (which 1, registers 73-74) at which
    // the FPGA latches a GPS record. Success, BadGPSLine or FPGARegisterError.
    int SetGPSLine(int which, int line);
    int GetGPSLine(int which, int *line);
    // Register 70 taken as a signed byte, shifted right once, when bit 0 is set; else -1.
    int GetGPSVersion();
    // Decodes the GPS record of a just delivered image of `bytes` bytes into gps (version 0: the
    // record at the start of the image; version 1: the start-line record in the FPGA). Failures
    // are only logged; gps is then left as it was or partly written.
    void ParseGPSData(const uint8_t *image, int64_t bytes, ORQGPSData *gps);
    // Both version 1 records: Success, NoGPS, GPSVersionTooOld, FPGARegisterError or BadGPSData.
    int GPSGetData(ORQGPSData *start, ORQGPSData *end);
    int ParseGPSData_Ver0(const uint8_t *image, int64_t bytes, ORQGPSData *gps);
    int ParseGPSData_Ver1(ORQGPSData *start, ORQGPSData *end);
    // which 0: the start-line record (registers 80-134), 1: the end-line record (144-198).
    int ReadGPSDataFromFPGA_Ver1(int which, ORQGPSData *gps);
    static constexpr int kGPSRecordBytes = 55;
    int ParseGPSData_Ver1_SingleLine(const uint8_t (&record)[kGPSRecordBytes], ORQGPSData *gps, bool startLine);
    // Adds us microseconds (0 or more) to a valid date-time, carrying into seconds, minutes,
    // hours, days, months and years.
    void DateTimeAdd(ORQDateTime *d, int64_t us);

    // ======================================================================================
    // Model constants (InitModelInfo and the driver constructor)
    // ======================================================================================
    bool bUSB3Camera = false;
    // The camera has an FPGA. The USB 2 own-framing designs have none: a GPS receiver is then
    // taken as absent without asking; the fan and LED board's register is read all the same, and
    // the refused read tells it is not fitted.
    bool bHasFpga = true;
    float fElecPerADU = 0.0f;
    int32_t iOffsetLowGain = -1, iOffsetUnityGain = -1, iOffsetHighGain = -1;
    int32_t iLowGain = -1, iUnityGain = -1, iHighGain = -1;
    bool bHwBinSum = false;
    // The camera bins in hardware only through the saved "HardwareBin" setting (no hardware-bin
    // control): LoadSetting keeps that flag although capability 31 is clear.
    bool bSavedHardwareBin = false;
    bool bDDR = false;
    int32_t iTempSource = 0;
    int32_t iCoolerType = 0;
    int32_t iPID = 0, iVID = 0;
    int32_t iBandwidthMin = 0, iBandwidthMax = 0;
    int64_t lMaxExp = 0;
    const char *szModelName = "";
    const char *szShortName = "";
    double dPixelSize = 0.0;
    int32_t iMaxWidth = 0, iMaxHeight = 0;
    int32_t iADCBits = 0;
    int32_t iBayerPattern = 0;
    uint8_t byBins[16] = {1};
    uint8_t bCapFlags[kCapFlagCount] = {};  // indices 16..43 used
    int32_t iGainDefault = 0, iGainMax = 0, iGainMin = 0;
    int32_t iExpDefault = 0, iExpMax = 0, iExpMin = 0;
    int32_t iGammaDefault = 0, iGammaMax = 0, iGammaMin = 0;
    int32_t iWBRDefault = 0, iWBBDefault = 0, iWBMax = 0, iWBMin = 0;
    int32_t iOffsetDefault = 0, iOffsetMax = 0, iOffsetMin = 0;
    int32_t iBandwidthCtrlMin = 0, iBandwidthCtrlMax = 0;
    int32_t iPatternMax = 0, iPatternMin = 0;
    int32_t iHeaterType = 0;
    // What this class sends that this build filled in (empty: every value is the camera's own).
    orq::FilledInList filledIn{};

    // ======================================================================================
    // Embedded parts
    // ======================================================================================
    orq::platform::RecursiveLock csDarkROI, csDarkFull, csHotList, csHPC;
    orq::platform::RecursiveLock csGamma;  // guards the contents of the gamma tables
    mutable orq::platform::RecursiveLock csFormat;  // guards publishedFormat
    orq::platform::RecursiveLock csCapture;  // start, stop and resume; never taken by a capture thread
    std::atomic<uint32_t> iCallerStops{0};
    std::atomic<uint32_t> iStopsAtChange{0};  // iCallerStops when a change last stopped video
    orq::ReadGate ownReadGate;
    orq::ReadGate *readGate = &ownReadGate;
    orq::ThreadCtrl WorkingThr;   // capture thread, camera mode 0
    orq::ThreadCtrl TriggerThr;   // trigger capture thread, camera modes 1..6
    // Changed under csStartMove.
    orq::CaptureState captureState;
    std::atomic<bool> bTriggerCapture{false};  // TriggerThr runs a trigger loop that delivers frames
    // The trigger loop's stream is set up and its read queued: set at the end of its set-up,
    // cleared when the loop ends (SendSoftTrigger waits for it).
    std::atomic<bool> bTriggerArmed{false};
    // The soft triggers sent when the trigger loop armed the camera: a triggered snap none has
    // been sent for since waits for its trigger, and a move asked meanwhile is in force for it.
    std::atomic<uint32_t> iSoftTriggersAtArm{0};
    orq::ImageProc imageProc;
    orq::ThreadCtrl SetGainExpThr;  // automatic exposure, gain and white balance
    std::unique_ptr<orq::AutoSamples> pAutoScratch;  // the capture thread's, filled outside the lock
    orq::platform::RecursiveLock csAutoFrame;         // guards the two fields below
    std::unique_ptr<orq::AutoSamples> pAutoLatest;
    uint64_t iAutoSerial = 0;
};
