// The frame read-out: one frame out of the ring into the work buffer, its marker words patched,
// dark frame, gamma and hot pixels applied, binned in software where the camera did not, flipped,
// and written into the caller's buffer as the chosen image type. Every step after the read works
// in place in pImgBuf; the caller's buffer sees one copy or one debayer.
//
// Runs on the caller's thread under the camera ID's DataLock; the region, bin, flip and type
// setters run under ApiLock at the same time. So a read never looks at the driver's fields: it
// takes the format the camera published, whole, reads only frames captured with it, and checks
// every size derived from it against the work buffer and the caller's byte count before use.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/DriverKit.h"

namespace {

constexpr char kLabel[] = "CCameraBase::GetImage";

// What the camera delivers: (width x camFactor) x (height x camFactor) samples, then binned by
// softBin in software (1: not at all).
struct CameraSide {
    int64_t camFactor;
    int32_t softBin;
};

CameraSide ResolveRule(CCameraBase::CameraBinRule rule, int32_t bin, bool hardwareBin) {
    using Rule = CCameraBase::CameraBinRule;
    if (!CCameraBase::BinsInCamera(rule, bin, hardwareBin)) return CameraSide{bin, bin};
    switch (rule) {
        case Rule::FullSoftBin: return CameraSide{1, bin};
        case Rule::Bin24:
        case Rule::Bin234:
            // Bin 4 is binned 2 x 2 by the sensor; the remaining 2 x 2 is left to the software.
            return bin == 4 ? CameraSide{2, 2} : CameraSide{1, 1};
        default: return CameraSide{1, 1};
    }
}

// Bytes per pixel of the output image of an internal type: 1 RGB24, 3 and 4 16-bit, else 8-bit.
int64_t OutputBytesPerPixel(int32_t imgType) {
    switch (imgType) {
        case kImgRGB24: return 3;
        case 3:
        case kImg16Bit: return 2;
        default: return 1;
    }
}

}  // namespace

int64_t orq::FrameFormat::OutputBytes() const {
    return int64_t{std::max(width, 0)} * std::max(height, 0) * OutputBytesPerPixel(imgType);
}

orq::FrameFormat CCameraBase::FieldFormat() const {
    return orq::FrameFormat{.width = iWidth,
                            .height = iHeight,
                            .bin = iBin,
                            .hardwareBin = bHardwareBin,
                            .is16 = b16Bit,
                            .imgType = iImgType,
                            .rawOutput = bRawOutput,
                            .monoBin = bMonoBin,
                            .flipRow = bFlipRow,
                            .flipColumn = bFlipColumn};
}

orq::PublishedFormat CCameraBase::Published() const {
    orq::platform::LockGuard guard(csFormat);
    return publishedFormat;
}

void CCameraBase::PublishFormat(bool newFrames) {
    orq::platform::LockGuard publishing(csPublish);
    const orq::FrameFormat now = FieldFormat();
    // The maps are copied once per mapping, outside csFormat, which every read takes to look at
    // what is published; a read keeps the copy it took for as long as it needs. Format, count
    // and maps are then published together.
    const uint32_t version = iMapsVersion.load();
    bool remap = false;
    {
        orq::platform::LockGuard guard(csFormat);
        remap = version != publishedMapsVersion || !publishedFormat.maps;
    }
    std::shared_ptr<const orq::CorrectionMaps> maps = remap ? MapsNow() : nullptr;
    orq::platform::LockGuard guard(csFormat);
    if (newFrames) ++publishedFormat.count;
    publishedFormat.format = now;
    if (remap) {
        publishedFormat.maps = std::move(maps);
        publishedMapsVersion = version;
    }
}

std::shared_ptr<const orq::CorrectionMaps> CCameraBase::MapsNow() {
    auto maps = std::make_shared<orq::CorrectionMaps>();
    maps->startMoves = StartMoves();
    maps->startAsk = iStartAskMade.load();
    {
        orq::platform::LockGuard roi(csDarkROI);
        const int64_t w = iDarkWidth, h = iDarkHeight;
        if (pDarkROI && w > 0 && h > 0) {
            maps->dark.assign(pDarkROI.get(), pDarkROI.get() + w * h);
            maps->darkWidth = w;
            maps->darkHeight = h;
            maps->darkMean = iDarkMean;
        }
    }
    {
        orq::platform::LockGuard hot(csHotList);
        if (pDarkHotList) {
            maps->darkHot.assign(pDarkHotList.get(), pDarkHotList.get() + iDarkHotCount);
            maps->darkHotWidth = iDarkHotWidth;
            maps->darkHotHeight = iDarkHotHeight;
        }
    }
    {
        orq::platform::LockGuard hpc(csHPC);
        const int64_t w = iHPCWidth, h = iHPCHeight;
        if (pHPCROIMap && pHPCList && w > 0 && h > 0) {
            maps->hpcMap.assign(pHPCROIMap.get(), pHPCROIMap.get() + w * h);
            maps->hpcWidth = w;
            maps->hpcHeight = h;
            maps->hpcList.assign(pHPCList.get(), pHPCList.get() + iHPCCount);
            if (pHPCBadRows) maps->hpcBadRows.assign(pHPCBadRows.get(), pHPCBadRows.get() + h);
            if (pHPCBadCols) maps->hpcBadCols.assign(pHPCBadCols.get(), pHPCBadCols.get() + w);
        }
    }
    return maps;
}

const orq::CorrectionMaps *CCameraBase::FrameCorrection(const orq::FrameMaps &own, const orq::FrameMaps &published) {
    static const orq::CorrectionMaps kNoMaps;
    if (own && !(published && published->startMoves == own->startMoves)) return own.get();
    return published ? published.get() : &kNoMaps;
}

bool CCameraBase::MoveStartNow(int32_t x, int32_t y, uint64_t ask) {
    iStartMoves.fetch_add(1);
    bool ok = false;
    try {
        ok = SetStartPos(x, y);
        if (ok) startAsked = {x, y, iStartX, iStartY};
    } catch (...) {
    }
    // Frames from now on are of the start this ask left, whatever the driver made of it.
    iStartAskMade.store(ask);
    // The maps of the start the driver left are published before a frame can be tagged with
    // them. Maps that cannot be taken are published as none, and no frame is tagged until they
    // are.
    iMapsVersion.fetch_add(1);
    try {
        PublishFormat(false);
    } catch (...) {
        orq::platform::LockGuard guard(csFormat);
        publishedFormat.maps.reset();
    }
    return ok;
}

bool CCameraBase::RequestStart(int32_t x, int32_t y) {
    orq::platform::LockGuard guard(csStartMove);
    // While a capture is under way, a move is the capture's to make, whatever corrections are on:
    // its loop makes it at its next frame boundary (so it knows which frame was made at which
    // start, and leaves out those of the start before), or its thread's end on the stopped camera.
    // It is reported at once where the driver will put it. One asked for meanwhile replaces it.
    if (IsCapturing()) {
        const StartPoint at = AlignStart(x, y), camera{iStartX, iStartY};
        // Onto the start in force: nothing to move, and no frame to leave out.
        if (pendingStart ? at == pendingStart->at : at == camera) return true;
        if (at == camera) {
            // Back to where the camera still is: the move held is taken back. The frames tagged
            // since the last move made are of this start, and every read takes them again, also
            // one begun while the move was held.
            pendingStart.reset();
            iStartAskNeeded.store(iStartAskMade.load());
            return true;
        }
        pendingStart = HeldStart{x, y, at};
        pendingAsk = iStartAsks.fetch_add(1) + 1;
        iStartAskNeeded.store(pendingAsk);
        if (captureState.Now() == orq::CaptureState::Phase::Running) WakeCaptureLoop();
        return true;
    }
    if (!StartIsSet(x, y) && MapsFollowStart()) return MoveStartNow(x, y, iStartAskMade.load());
    // Frames carry no maps of their start, and no capture runs: the driver moves it now.
    if (!SetStartPos(x, y)) return false;
    startAsked = {x, y, iStartX, iStartY};
    return true;
}

CCameraBase::StartPoint CCameraBase::StartReported() {
    orq::platform::LockGuard guard(csStartMove);
    if (pendingStart) return pendingStart->at;
    return {iStartX, iStartY};
}

thread_local const CCameraBase *CCameraBase::tLoopEnded = nullptr;

CCameraBase::MoveStartsWhileRunning::MoveStartsWhileRunning(CCameraBase &camera) : camera_(camera) {
    orq::platform::LockGuard guard(camera_.csStartMove);
    camera_.captureState.LoopBegins();
    camera_.passFrame = PassFrame::AtStart;
    camera_.mapsBeforeMove.reset();
    camera_.framesUnknown = 0;
}

CCameraBase::MoveStartsWhileRunning::~MoveStartsWhileRunning() {
    // The camera makes no more frames for this loop, which has stopped its stream; a move still
    // waiting is made as the thread ends (EndCapture).
    orq::platform::LockGuard guard(camera_.csStartMove);
    camera_.captureState.Ends();
}

void CCameraBase::NextFramePass() {
    passFrame = PassFrame::AtStart;
    if (framesUnknown > 0) {
        passFrame = PassFrame::Unknown;
        --framesUnknown;
    }
}

bool CCameraBase::MoveStartAtBoundary(bool thisFrameBefore, int unknownAfter) {
    orq::platform::LockGuard guard(csStartMove);
    const auto start = std::exchange(pendingStart, std::nullopt);
    if (!start) return false;
    const int32_t x0 = iStartX, y0 = iStartY;
    orq::FrameMaps before = Published().maps;
    if (!MoveStartNow(start->x, start->y, pendingAsk)) LogPrintID("CCameraBase::SetStartPos", "start move refused\n");
    if (iStartX != start->at.x || iStartY != start->at.y)
        LogPrintID("CCameraBase::SetStartPos", "start moved to (%d,%d), not to the (%d,%d) reported\n", iStartX.load(),
                   iStartY.load(), start->at.x, start->at.y);
    if (iStartX == x0 && iStartY == y0) return false;
    if (passFrame == PassFrame::AtStart && thisFrameBefore) {
        passFrame = PassFrame::BeforeMove;
        mapsBeforeMove = std::move(before);
    }
    framesUnknown = std::max(framesUnknown, unknownAfter);
    return true;
}

bool CCameraBase::MoveStartBetweenTriggers(bool frameCame, const std::function<int()> &inFlight,
                                           bool beforeATrigger) {
    orq::platform::LockGuard guard(csStartMove);
    if (!pendingStart) return false;
    const int unknown = inFlight();
    if (beforeATrigger && unknown > 0) return false;
    if (frameCame) return MoveStartAtBoundary(true, unknown);
    if (!MoveStartAtBoundary(false, std::max(unknown - 1, 0))) return false;
    // The frame waited for may be of an exposure begun before the move.
    if (unknown > 0) passFrame = PassFrame::Unknown;
    return true;
}

uint32_t CCameraBase::SoftTriggersSent() {
    orq::platform::LockGuard guard(csStartMove);
    return iSoftTriggers;
}

bool CCameraBase::TagFrame(orq::FrameMaps &maps) {
    switch (passFrame) {
    case PassFrame::BeforeMove: maps = mapsBeforeMove; break;
    case PassFrame::AtStart: maps = Published().maps; break;
    case PassFrame::Unknown: maps.reset(); break;
    }
    if (!maps) return false;
    // A snap's frame that the ring takes ends the snap: the caller may read it at once, and a
    // start made then waits for the thread's end instead of finding the snap still running.
    if (captureState.Of() == orq::CaptureState::Kind::Snap) {
        orq::platform::LockGuard guard(csStartMove);
        captureState.Ends();
    }
    return true;
}

bool CCameraBase::MapsFollowStart() {
    if (bCutDark) {
        orq::platform::LockGuard full(csDarkFull);
        if (pDarkFull) return true;
    }
    return bHPC && bHPCAny;
}

bool CCameraBase::BinsInCamera(CameraBinRule rule, int32_t bin, bool hardwareBin) {
    if (!hardwareBin || bin < 2) return false;
    switch (rule) {
        case CameraBinRule::Full:
        case CameraBinRule::FullSoftBin: return true;
        case CameraBinRule::None: return false;
        case CameraBinRule::Bin24: return bin == 2 || bin == 4;
        case CameraBinRule::Bin234: return bin >= 2 && bin <= 4;
        case CameraBinRule::Bin3: return bin == 3;
    }
    return false;
}

int64_t CCameraBase::StartOnMosaic(int64_t start, int64_t sensorStep, bool colour, int32_t bin) {
    if (!colour) return start;
    const int64_t grid = std::lcm(std::max<int64_t>(sensorStep, 1), 2 * int64_t{std::max(bin, 1)});
    return start - start % grid;
}

CCameraBase::FrameRead CCameraBase::ReadFrame(const orq::RingReader &reader, uint8_t *buf, int64_t bufferSize,
                                              int32_t waitMs, int64_t *delivered, NextFrameWait *next,
                                              uint64_t startAsk) {
    const bool snap = !reader.anyKind && reader.kind == orq::FrameKind::Snap;
    for (;;) {
        const uint32_t epoch = ReadoutEpoch();
        const orq::PublishedFormat published = Published();
        const int64_t bytes = published.format.OutputBytes();
        if (!buf || bufferSize < bytes) return FrameRead::BufferTooSmall;
        if (bytes <= 0) return FrameRead::NoFrame;  // nothing published: the camera is not set up

        orq::RingReader r = reader;
        r.anyFormat = false;
        r.format = published.count;
        // A frame that overlaps a change is handed out only when it was taken whole and is of the
        // format buf was checked for: a snap's always (no other can come), video's only when no
        // change began meanwhile (the read goes on for one of the new format).
        frameRead = FrameReadContext{.active = true,
                                     .reader = r,
                                     .format = published.format,
                                     .maps = published.maps,
                                     .epoch = epoch,
                                     .snap = snap,
                                     .startAsk = startAsk,
                                     .next = next};
        const bool got = GetImage(buf, static_cast<int>(bytes), waitMs);
        const FrameReadContext ended = frameRead;
        frameRead = {};
        if (got) {
            if (delivered) *delivered = bytes;
            return FrameRead::Delivered;
        }
        // A frame dropped, or one of a later format met: the ring may hold the next, or one of
        // the format published now.
        if (ended.dropped || ended.newerFormat) continue;
        // Nothing in the ring for the read, or a frame the class refused: another may come, but
        // not for a snap that has had its one frame.
        return ended.ringEmpty || !snap ? FrameRead::NotReady : FrameRead::NoFrame;
    }
}

int32_t CCameraBase::NextFrameWait::LeftMs() const {
    return std::max<int32_t>(static_cast<int32_t>(until - orq::platform::GetTickCount32()), 0);
}

bool CCameraBase::AwaitsNextFrame(int32_t waitMs) {
    if (!frameRead.active || !frameRead.next) return false;
    NextFrameWait &next = *frameRead.next;
    next.waiting = false;
    const int32_t nextMs = NextFrameWaitMs(waitMs);
    if (nextMs < 0 || pCirBuf->FrameCount() != 1) return false;
    // The wait counts from the moment the read first finds this frame alone at the head.
    const uint64_t head = pCirBuf->HeadNumber();
    const uint32_t now = orq::platform::GetTickCount32();
    if (!next.known || next.head != head)
        next = NextFrameWait{.known = true, .head = head, .until = now + static_cast<uint32_t>(nextMs)};
    next.waiting = static_cast<int32_t>(next.until - now) > 0;
    return next.waiting;
}

bool CCameraBase::LeftStart(const orq::FrameMaps &maps) const {
    // A snap is finished at the start it began at, whatever moves followed it.
    // A move taken back since the read began makes the frames of the start it left good again.
    return frameRead.active && !frameRead.snap && maps &&
           maps->startAsk < std::min(frameRead.startAsk, iStartAskNeeded.load());
}

bool CCameraBase::FrameReadContext::Keeps(uint32_t epochNow) const {
    return !active || snap || (epochNow == epoch && epoch % 2 == 0);
}

bool CCameraBase::GetImageMono(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, false, CameraBinRule::Full);
}
bool CCameraBase::GetImageColor(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, true, CameraBinRule::Full);
}
bool CCameraBase::GetImageColorSoftBin(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, true, CameraBinRule::FullSoftBin);
}
bool CCameraBase::GetImageColorNoHwBin(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, true, CameraBinRule::None);
}
bool CCameraBase::GetImageColorHwBin24(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, true, CameraBinRule::Bin24);
}
bool CCameraBase::GetImageMonoHwBin24(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, false, CameraBinRule::Bin24);
}
bool CCameraBase::GetImageColorHwBin234(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, true, CameraBinRule::Bin234);
}
bool CCameraBase::GetImageMonoHwBin234(uint8_t *buf, int bytes, int waitMs) {
    return GetImageByRule(buf, bytes, waitMs, false, CameraBinRule::Bin234);
}

bool CCameraBase::GetImageByRule(uint8_t *buf, int bytes, int waitMs, bool colour, CameraBinRule rule) {
    uint8_t *img = pImgBuf.get();
    if (!buf || bytes <= 0 || !img || !pCirBuf) return false;

    // A read of ReadFrame's goes by the format it published; one of its own by the fields now.
    readFormat = frameRead.active ? frameRead.format : FieldFormat();
    const orq::FrameFormat &g = readFormat;
    const orq::RingReader reader = frameRead.active ? frameRead.reader : orq::RingReader{};
    const int32_t gamma = iGamma;
    if (g.width <= 0 || g.height <= 0 || g.bin < 1) return false;
    const CameraSide side = ResolveRule(rule, g.bin, g.hardwareBin);
    const int64_t s = g.is16 ? 2 : 1;
    const int64_t width = g.width, height = g.height;
    const int64_t dw = width * side.camFactor, dh = height * side.camFactor;
    const int64_t delivered = dw * dh * s;
    const int64_t binnedFrom = width * side.softBin * height * side.softBin * s;
    const int64_t capacity = int64_t{iMaxWidth} * iMaxHeight * 2;
    const int64_t outBytes = g.OutputBytes();
    if (delivered > capacity || binnedFrom > capacity) return false;
    if (outBytes > bytes) {
        LogPrintID(kLabel, "image of %lld bytes does not fit the checked %d bytes\n",
                   static_cast<long long>(outBytes), bytes);
        return false;
    }

    // Frames the class rejects are skipped; the caller's wait bounds all the reads together.
    // ReadFrame's read takes only what the ring holds: it waits outside, holding no lock, also
    // for the frame after the one it would take when the class checks a frame by it.
    const uint32_t start = orq::platform::GetTickCount32();
    orq::FrameMaps frameMaps;
    for (int32_t left = waitMs;;) {
        if (AwaitsNextFrame(waitMs)) return false;
        const int32_t ringWait = frameRead.active ? 0 : left;
        if (!pCirBuf->ReadBuff(img, static_cast<uint32_t>(delivered), ringWait, reader, &frameRead.newerFormat,
                               &frameMaps)) {
            frameRead.ringEmpty = !frameRead.newerFormat;
            return false;
        }
        if (LeftStart(frameMaps)) {
            // Of a start a move has left since: left out, and counted with the dropped frames.
            ++iDroppedFrames;
        } else if (AcceptReadFrame(img, delivered, waitMs)) {
            break;
        }
        if (waitMs >= 0) {
            const int64_t spent = orq::platform::GetTickCount32() - start;
            if (spent >= waitMs) return false;
            left = static_cast<int32_t>(waitMs - spent);
        }
    }

    // A read of ReadFrame's corrects by the maps of the start its frame was captured at (nothing
    // to correct by when none were published); a read of its own by the camera's as they stand.
    const orq::CorrectionMaps *maps = frameRead.active ? FrameCorrection(frameMaps, frameRead.maps) : nullptr;

    // The camera's head marker and counter, and the counter copy and tail marker, sit in the
    // first and last four bytes: take the samples of the same colour a row (two on a mosaic)
    // further in.
    // A frame too small to hold the samples that far in keeps its words.
    const int64_t off = (colour ? 2 : 1) * dw * s / 4, words = delivered / 4;
    if (off > 0 && off < words) {
        orq::PatchBytes(img, delivered, 0, 4 * off, 4);
        if (FrameHasTailWords()) orq::PatchBytes(img, delivered, 4 * (words - 1), 4 * (words - 1 - off), 4);
    }
    PatchFrame(img, delivered, dw * s);

    if (g.is16) {
        const uint16_t *lut = pGamma16.get();
        if (gamma != 50 && lut && Gamma16Applies()) {
            orq::platform::LockGuard tables(csGamma);
            orq::ImageProc::ApplyLUT16(reinterpret_cast<uint16_t *>(img), lut, static_cast<unsigned>(delivered / 2), 1);
        }
    } else {
        SubtractDark(maps);
        if (gamma != 50) {
            orq::platform::LockGuard tables(csGamma);
            orq::ImageProc::ApplyLUT8(img, byGamma8, static_cast<unsigned>(delivered), 1);
        }
    }

    CorrectHPCPixels(g.is16, maps);

    const int w = static_cast<int>(g.width), h = static_cast<int>(g.height);
    auto *img16 = reinterpret_cast<uint16_t *>(img);
    if (side.softBin > 1) {
        if (colour && !g.monoBin)
            imageProc.BinBayerImage(img, img16, w, h, side.softBin, g.is16);
        else
            imageProc.BinImage(img, img16, w, h, side.softBin, g.is16);
    }

    if (g.is16)
        orq::ImageProc::FlipImage16(img16, w, h, g.flipColumn, g.flipRow);
    else
        orq::ImageProc::FlipImage8(img, w, h, g.flipColumn, g.flipRow);

    // The caller's buffer is written only with a frame the read hands out.
    if (!frameRead.Keeps(ReadoutEpoch())) {
        frameRead.dropped = true;
        return false;
    }
    const int64_t pixels = width * height;
    if (g.imgType == kImgRGB24 && colour) {
        imageProc.ConvertBayer(img, buf, w, h, orq::ImageProc::kRGB24, g.flipColumn, g.flipRow);
    } else if (g.imgType == kImgRGB24) {
        for (int64_t k = 0; k < pixels; ++k) std::memset(buf + 3 * k, img[k], 3);
    } else if (g.imgType == kImg8Bit && colour && !g.rawOutput) {
        imageProc.ConvertBayer(img, buf, w, h, orq::ImageProc::kY8, g.flipColumn, g.flipRow);
    } else if (buf != img) {  // a caller reading into the work buffer itself has its frame there
        std::memcpy(buf, img, static_cast<size_t>(std::min(outBytes, capacity)));
    }
    return true;
}

void CCameraBase::PatchFrame(uint8_t *, int64_t, int64_t) {}

bool CCameraBase::AcceptReadFrame(const uint8_t *, int64_t, int) { return true; }
