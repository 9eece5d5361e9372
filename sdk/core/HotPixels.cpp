// Hot-pixel correction from the camera's flash, and the user page that holds the user ID.
//
// The hot-pixel record is read once per InitCamera, expanded to one flag per sensor pixel
// (pHPCMap), and mapped to the current raw frame (pHPCROIMap) whenever the region changes. Rows
// or columns that are half hot are repaired as whole lines; the rest as single pixels from their
// same-colour neighbours. The bright pixels of the mapped dark frame are repaired too.
//
// Locks: csHPC guards the mapped map, its size, the list and the bad lines; the dark list is
// read under csHotList alone. csHPC and csHotList are never held together. The mapping runs
// under the camera ID's ApiLock, the correction under DataLock. A frame read through the exports
// is corrected with the maps published with its format (a copy taken once per mapping), so a
// mapping under way for a new region never reaches it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/core/ByteWords.h"
#include "sdk/core/ProductIds.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/HotPixelRecord.h"

namespace {

constexpr char kReadLabel[] = "CCameraBase::ReadFromFLAHAndUnCompress";
constexpr char kAdjustLabel[] = "CCameraBase::AdjustHPCTable";

// More listed pixels than this means the record does not suit the sensor mode; correcting
// them all would cost more than a frame's time.
constexpr int32_t kMaxHotPixels = 100000;
constexpr int kPageTries = 3;
constexpr int kProgramTries = 3;

using orq::ForEachFlag;

// The user page: 256 bytes at flash address 0x70000, inside erase sector 7.
constexpr uint32_t kUserPageAddress = 0x70000;
constexpr int32_t kUserPageBytes = 256;
constexpr uint8_t kIdTag[2] = {'I', 'D'};
constexpr int kIdBytes = 8;

// Offset of a Bayer phase in the hardware-bin offset map (column at 2k, row at 2k + 1); 127 marks
// an unused entry. raw receives the entry as stored.
int HwBinOffset(const int8_t *map, int bin, int entry, int *raw) {
    if (bin < 0 || bin > 4 || entry < 0 || entry >= 16) {
        *raw = 127;
        return 0;
    }
    *raw = map[16 * bin + entry];
    return *raw == 127 ? 0 : *raw;
}

// The two models whose hardware bin places a binned pixel by a rounded scale instead of by
// Bayer cell.
bool ScalesHwBinByRounding(int32_t pid) {
    const orq::ProductEntry *entry = orq::FindProduct(static_cast<uint32_t>(pid));
    if (!entry || !entry->className) return false;
    const std::string_view cls(entry->className);
    return cls == "CCameraK37MM" || cls == "CCameraK37MM_Pro";
}

// Repairs the marked lines of a frame stored as Sample[] (W x H) from the nearest unmarked line
// of the same colour on each side.
template <class Sample>
void RepairLines(Sample *f, int64_t W, int64_t H, int64_t s, const int32_t *marks, bool rows) {
    const int64_t lines = rows ? H : W, length = rows ? W : H;
    auto at = [&](int64_t line, int64_t k) -> Sample & { return rows ? f[line * W + k] : f[k * W + line]; };
    for (int64_t r = 0; r < lines; ++r) {
        if (!marks[r]) continue;
        int64_t before = -1, after = -1;
        for (int64_t q = r - s; q >= 0; q -= s)
            if (!marks[q]) {
                before = q;
                break;
            }
        for (int64_t q = r + s; q < lines; q += s)
            if (!marks[q]) {
                after = q;
                break;
            }
        if (before < 0 && after < 0) continue;
        for (int64_t k = 0; k < length; ++k) {
            if (before >= 0 && after >= 0)
                at(r, k) = static_cast<Sample>((at(before, k) + at(after, k)) / 2);
            else
                at(r, k) = at(before >= 0 ? before : after, k);
        }
    }
}

}  // namespace

// ---- Loading the record --------------------------------------------------------------------

namespace orq {
void FreeBytes::operator()(uint8_t *p) const noexcept { std::free(p); }
ZeroedBytes AllocZeroedBytes(size_t n) { return ZeroedBytes(static_cast<uint8_t *>(std::calloc(n ? n : 1, 1))); }
}  // namespace orq

void CCameraBase::AllocHPCMaps() {
    const size_t pixels = iMaxWidth > 0 && iMaxHeight > 0 ? size_t(iMaxWidth) * size_t(iMaxHeight) : 0;
    std::lock_guard hpc(csHPC);
    // Not written before a hot-pixel table is loaded or a region mapped.
    pHPCMap = orq::AllocZeroedBytes(pixels);
    pHPCROIMap = orq::AllocZeroedBytes(pixels);
    iHPCWidth = iHPCHeight = 0;
    iHPCCount = 0;
    pHPCList.reset();
    pHPCBadRows.reset();
    pHPCBadCols.reset();
    bHPCRebuild = true;
    iMapsVersion.fetch_add(1);
}

void CCameraBase::SetHPCStates() {
    bHPC = true;
    if (LoadHPCTable()) {
        LogPrintID("CCameraBase::SetHPCStates", "Load HPC table success\n");
    } else {
        LogPrintID("CCameraBase::SetHPCStates", "Load HPC table error\n");
        bHPC = false;
    }
}

bool CCameraBase::LoadHPCTable() {
    if (!pHPCMap || iMaxWidth <= 0 || iMaxHeight <= 0) return false;
    const uint64_t pixels = uint64_t(iMaxWidth) * uint64_t(iMaxHeight);
    const uint64_t bitmapBytes = pixels / 8;
    orq::ZeroedBytes bitmap = orq::AllocZeroedBytes(bitmapBytes);
    if (!bitmap) return false;
    if (!ReadFromFLAHAndUnCompress(bitmap.get(), static_cast<uint32_t>(bitmapBytes))) return false;
    std::memset(pHPCMap.get(), 0, pixels);
    orq::hpc::ExpandBitmap(bitmap.get(), bitmapBytes, pHPCMap.get(), pixels);
    bHPCAny = std::any_of(bitmap.get(), bitmap.get() + bitmapBytes, [](uint8_t b) { return b != 0; });
    bHPCRebuild = true;
    AdjustHPCTable();
    return true;
}

bool CCameraBase::ReadFromFLAHAndUnCompress(uint8_t *bitmap, uint32_t bytes) {
    using namespace orq::hpc;
    SetFlashAccess(0);
    std::vector<uint8_t> first(kReadPageBytes, 0);
    ReadSPIFlash(first.data(), kReadPageBytes, kRecordAddress);

    auto done = [this](bool ok) {
        SetFlashAccess(1);
        return ok;
    };
    uint32_t length = 0;
    switch (ParseHeader(first.data(), first.size(), length)) {
        case HeaderResult::BadMagic:
            LogPrintID(kReadLabel, "Read SPI Flash get a HPC fail \n");
            return done(false);
        case HeaderResult::TooLong:
            LogPrintID(kReadLabel, "LoadHPCTable: HPC data length too big\n");
            return done(false);
        case HeaderResult::Ok: break;
    }
    LogPrintID(kReadLabel, "LoadHPC: Compressed length: %d :\n", static_cast<int>(length));

    std::vector<uint8_t> record(RecordBufferBytes(length), 0);
    std::memcpy(record.data(), first.data(), kReadPageBytes);
    const uint32_t wholePages = length / kReadPageBytes;
    for (uint32_t page = 1; page < wholePages; ++page) {
        bool read = false;
        for (int attempt = 0; attempt < kPageTries && !read; ++attempt) {
            read = ReadSPIFlash(record.data() + page * kReadPageBytes, kReadPageBytes,
                                kRecordAddress + page * kReadPageBytes);
            if (!read) LogPrintID(kReadLabel, "fail %d\n", static_cast<int>(page));
        }
        if (!read) return done(false);
    }
    if (const uint32_t rest = length % kReadPageBytes; rest) {
        // The tail is taken in whole 256-byte flash pages; it lies within the last read page.
        const uint32_t restBytes = (rest + kRestGranule - 1) / kRestGranule * kRestGranule;
        ReadSPIFlash(record.data() + wholePages * kReadPageBytes, static_cast<int32_t>(restBytes),
                     kRecordAddress + wholePages * kReadPageBytes);
    }

    std::unique_ptr<uint8_t[]> decoded = Uncompress(record.data(), length);
    if (!decoded) return done(false);
    if (bitmap) {
        const uint64_t have = uint64_t(iMaxWidth) * uint64_t(iMaxHeight) / 8;
        std::memcpy(bitmap, decoded.get(), static_cast<size_t>(std::min<uint64_t>(bytes, have)));
    }
    return done(true);
}

std::unique_ptr<uint8_t[]> CCameraBase::Uncompress(const uint8_t *record, uint32_t length) {
    if (iMaxWidth <= 0 || iMaxHeight <= 0) return nullptr;
    const uint64_t bitmapBytes = uint64_t(iMaxWidth) * uint64_t(iMaxHeight) / 8;
    // Cleared in one fill: a value-initialised array may be cleared a byte at a time.
    auto bitmap = std::make_unique_for_overwrite<uint8_t[]>(bitmapBytes ? bitmapBytes : 1);
    std::memset(bitmap.get(), 0, bitmapBytes ? bitmapBytes : 1);
    orq::hpc::Overflow where;
    if (!orq::hpc::DecodePairs(record, length, bitmap.get(), bitmapBytes, &where)) {
        LogPrintID("CCameraBase::Uncompress", "Uncompress over flow,block%d,x%d,y%d\n", static_cast<int>(where.block),
                   static_cast<int>(where.x), static_cast<int>(where.y));
        return nullptr;
    }
    return bitmap;
}

// ---- Mapping to the region -------------------------------------------------------------------

bool CCameraBase::IsHPCChange() {
    const HPCRegion &last = hpcLastRegion;
    if (bHPCRebuild || last.bin != iBin || last.hardwareBin != bHardwareBin || last.width != iWidth ||
        last.height != iHeight || last.startX != iStartX || last.startY != iStartY)
        return true;
    LogPrintID("CCameraBase::IsHPCChange", "not changed, return\n");
    return false;
}

void CCameraBase::AdjustHPCTable() {
    LogPrintID(kAdjustLabel, "AdjustHPCTable >\n");
    if (!pHPCMap || !pHPCROIMap || !IsHPCChange()) return;

    const HPCRegion region{iBin, bHardwareBin, iWidth, iHeight, iStartX, iStartY};
    const int n = region.bin;
    const int b = (region.hardwareBin && n == 4) ? 2 : n;
    const bool hardwareBinned = IsHardwareBinActive();
    const int64_t maxW = iMaxWidth, maxH = iMaxHeight, fullBytes = maxW * maxH;
    int64_t mapW = int64_t{n} * region.width, mapH = int64_t{n} * region.height;
    if (hardwareBinned) {
        mapW = n == 4 ? 2 * int64_t{region.width} : region.width;
        mapH = n == 4 ? 2 * int64_t{region.height} : region.height;
    }
    // The mapped map lives in a buffer of the full sensor: a region that cannot fit it maps to
    // nothing rather than past it.
    if (n < 1 || b < 1 || mapW <= 0 || mapH <= 0 || mapW > maxW || mapH > maxH) mapW = mapH = 0;
    const int64_t rows = mapW ? int64_t{n} * region.height : 0, cols = mapW ? int64_t{n} * region.width : 0;
    const bool rounding = ScalesHwBinByRounding(iPID);

    int32_t count = 0;
    {
        std::lock_guard hpc(csHPC);
        iHPCWidth = static_cast<int32_t>(mapW);
        iHPCHeight = static_cast<int32_t>(mapH);
        uint8_t *map = pHPCROIMap.get();
        const uint8_t *full = pHPCMap.get();

        if (!hardwareBinned) {
            for (int64_t i = 0; i < rows; ++i) {
                uint8_t *row = map + i * mapW;
                const int64_t from = (region.startY + i) * maxW + region.startX;
                const int64_t lo = std::max<int64_t>(from, 0), hi = std::min(from + mapW, fullBytes);
                std::memset(row, 0, static_cast<size_t>(mapW));
                if (hi > lo) std::memcpy(row + (lo - from), full + lo, static_cast<size_t>(hi - lo));
            }
        } else {
            std::memset(map, 0, static_cast<size_t>(fullBytes));
            for (int64_t i = 0; i < rows; ++i) {
                for (int64_t j = 0; j < cols; ++j) {
                    const int64_t at = (region.startY + i) * maxW + region.startX + j;
                    if (at < 0 || at >= fullBytes || !full[at]) continue;
                    const uint8_t v = full[at];
                    const int pj = static_cast<int>(j % 2), pi = static_cast<int>(i % 2);
                    for (int k = pj; k < 8; k += 2) {
                        int rawX = 0;
                        const int dx = HwBinOffset(pHwBinOffsetMap, n, 2 * k, &rawX);
                        if (rawX == 127 && k != pj) break;
                        for (int l = pi; l < 8; l += 2) {
                            int rawY = 0;
                            const int dy = HwBinOffset(pHwBinOffsetMap, n, 2 * l + 1, &rawY);
                            if (rawY == 127 && l != pi) break;
                            int64_t col, row;
                            if (rounding) {
                                col = dx + static_cast<int64_t>(2.0f * static_cast<float>(j) / (2.0f * b));
                                row = static_cast<int64_t>(2.0f * static_cast<float>(i) / (2.0f * b) + 0.5f) + dy;
                            } else {
                                col = pj + 2 * ((j + dx) / (2 * b));
                                row = pi + 2 * ((i + dy) / (2 * b));
                            }
                            if (row >= 0 && row < mapH && col >= 0 && col < mapW) map[row * mapW + col] = v;
                        }
                    }
                }
            }
        }

        // A line that is half hot is a defective line: repaired whole from its neighbours, its
        // pixels leave the list. The map spans up to the whole sensor and is nearly all zero: it is
        // read a word at a time, and only the words that hold a flag byte by byte.
        pHPCBadRows.reset();
        pHPCBadCols.reset();
        for (int64_t r = 0; r < mapH; ++r) {
            int64_t sum = 0;
            ForEachFlag(map + r * mapW, mapW, [&](int64_t, uint8_t v) { sum += v; });
            if (sum == 0 || sum < mapW / 2) continue;
            if (!pHPCBadRows) pHPCBadRows.reset(new int32_t[mapH]());
            pHPCBadRows[r] = 1;
            std::memset(map + r * mapW, 0, static_cast<size_t>(mapW));
        }
        std::vector<int64_t> hotInColumn(static_cast<size_t>(mapW), 0);
        for (int64_t r = 0; r < mapH; ++r)
            ForEachFlag(map + r * mapW, mapW, [&](int64_t c, uint8_t) { ++hotInColumn[static_cast<size_t>(c)]; });
        for (int64_t c = 0; c < mapW; ++c) {
            const int64_t hot = hotInColumn[static_cast<size_t>(c)];
            if (hot == 0 || hot < mapH / 2) continue;
            if (!pHPCBadCols) pHPCBadCols.reset(new int32_t[mapW]());
            pHPCBadCols[c] = 1;
            for (int64_t r = 0; r < mapH; ++r) map[r * mapW + c] = 0;
        }

        std::vector<int32_t> list;
        bool overflowed = false;
        for (int64_t r = 0; r < mapH && !overflowed; ++r)
            ForEachFlag(map + r * mapW, mapW, [&](int64_t c, uint8_t) {
                if (overflowed) return;
                if (static_cast<int32_t>(list.size()) >= kMaxHotPixels) {
                    LogPrintID(kAdjustLabel, "HPC number over %d, quit!\n", kMaxHotPixels);
                    overflowed = true;
                    return;
                }
                list.push_back(static_cast<int32_t>(r * mapW + c));
            });
        pHPCList.reset(new int32_t[list.size()]);
        std::copy(list.begin(), list.end(), pHPCList.get());
        iHPCCount = count = static_cast<int32_t>(list.size());
    }
    iMapsVersion.fetch_add(1);
    LogPrintID(kAdjustLabel, "HPC Dead pixel:%d\n", count);
    hpcLastRegion = region;
    bHPCRebuild = false;
}

// ---- Correction ---------------------------------------------------------------------------------

namespace {

// One frame of W x H samples and the facts the repair rules need.
template <class Sample>
struct HotRepair {
    Sample *f;
    int64_t W, H, s;
    const uint8_t *map;  // the mapped map: non-zero for a hot pixel

    int64_t Last() const { return W * H - 1; }

    // Mean of the same-colour neighbours that are good or already repaired.
    int64_t Interpolate(int64_t p) const {
        const int64_t x = p % W, y = p / W;
        int64_t sum = 0, n = 0;
        auto take = [&](int64_t nx, int64_t ny) {
            if (nx < 0 || ny < 0 || nx >= W || ny >= H) return;
            const int64_t q = ny * W + nx;
            if (map[q] && q > p) return;
            sum += f[q];
            ++n;
        };
        take(x, y - s);
        take(x - s, y);
        take(x + s, y);
        take(x, y + s);
        return n ? sum / n : f[std::max<int64_t>(p - 1, 0)];
    }

    // A pixel on the left or top border of a 16-bit frame: the next same-colour pixel to the right
    // unless that is the next listed hot pixel, else above, else below unless hot, else diagonal.
    Sample Border(int64_t p, int64_t next) const {
        const int64_t right = std::min(p + s, Last());
        if (right != next) return f[right];
        if (p / W >= s) return f[p - s * W];
        if (p + s * W <= Last() && !map[p + s * W]) return f[p + s * W];
        return f[std::min(p + s * W + s, Last())];
    }
};

}  // namespace

void CCameraBase::CorrectHPCPixels() { CorrectHPCPixels(b16Bit); }

void CCameraBase::CorrectHPCPixels(bool is16, const orq::CorrectionMaps *maps) {
    uint8_t *frame = pImgBuf.get();
    if (!frame) return;
    const int64_t s = CapFlag(kCapColor) ? 2 : 1;
    // The lowest bits of a repaired 16-bit sample below the converter's depth stay clear, as the
    // camera delivers them.
    const uint16_t keepMask = iADCBits == 16 ? 0xFFFF : iADCBits == 14 ? 0xFFFC : 0xFFF0;

    // One map of W x H with its list of count pixels and its bad lines (null: none).
    auto repair = [&](auto *f, int64_t W, int64_t H, const uint8_t *map, const int32_t *list, int32_t count,
                      const int32_t *badRows, const int32_t *badCols) {
        using Sample = std::remove_reference_t<decltype(*f)>;
        if ((!list && count > 0) || !map || W <= 0 || H <= 0) return;
        HotRepair<Sample> r{f, W, H, s, map};
        for (int32_t k = 0; k < count; ++k) {
            const int64_t p = list[k];
            if (p < 0 || p >= W * H) continue;
            const int64_t x = p % W, y = p / W;
            const bool inner = x < W - s && y < H - s;
            if constexpr (sizeof(Sample) == 2) {
                if (x < s || y < s) {
                    const int64_t next = k + 1 < count ? list[k + 1] : -1;
                    f[p] = r.Border(p, next);
                } else if (inner) {
                    f[p] = static_cast<Sample>(r.Interpolate(p) & keepMask);
                } else {
                    f[p] = f[std::max<int64_t>(p - s, 0)];
                }
            } else {
                if (x < s || y < s)
                    f[p] = f[std::min(p + s, r.Last())];
                else if (inner)
                    f[p] = static_cast<Sample>(r.Interpolate(p));
                else
                    f[p] = f[p - s];
            }
        }
        if (badRows) RepairLines(f, W, H, s, badRows, true);
        if (badCols) RepairLines(f, W, H, s, badCols, false);
    };

    // The dark frame's count bright pixels, listed for W x H.
    auto repairDark = [&](auto *f, int64_t W, int64_t H, const int32_t *list, int32_t count) {
        if ((!list && count > 0) || W <= 0 || H <= 0) return;
        for (int32_t k = 0; k < count; ++k) {
            const int64_t p = list[k];
            if (p < 0 || p >= W * H) continue;
            const int64_t x = p % W, y = p / W;
            if (x < s || y < s)
                f[p] = f[std::min(p + s, W * H - 1)];
            else if (x < W - s && y < H - s)
                f[p] = static_cast<std::remove_reference_t<decltype(*f)>>((f[p - s] + f[p + s]) / 2);
            else
                f[p] = f[p - s];
        }
    };

    auto correct = [&](auto *f) {
        if (maps) {
            // A map whose bad-line arrays do not cover it (never made so) repairs no lines.
            const int64_t W = maps->hpcWidth, H = maps->hpcHeight;
            const bool whole = W > 0 && H > 0 && maps->hpcMap.size() >= static_cast<size_t>(W * H);
            const int32_t *rows = maps->hpcBadRows.size() >= static_cast<size_t>(H) ? maps->hpcBadRows.data() : nullptr;
            const int32_t *cols = maps->hpcBadCols.size() >= static_cast<size_t>(W) ? maps->hpcBadCols.data() : nullptr;
            if (bHPC && whole)
                repair(f, W, H, maps->hpcMap.data(), maps->hpcList.data(), static_cast<int32_t>(maps->hpcList.size()),
                       rows, cols);
            if (bCutDark)
                repairDark(f, maps->darkHotWidth, maps->darkHotHeight, maps->darkHot.data(),
                           static_cast<int32_t>(maps->darkHot.size()));
            return;
        }
        if (bHPC) {
            std::lock_guard hpc(csHPC);
            if (pHPCList)
                repair(f, iHPCWidth, iHPCHeight, pHPCROIMap.get(), pHPCList.get(), iHPCCount, pHPCBadRows.get(),
                   pHPCBadCols.get());
        }
        if (bCutDark) {
            std::lock_guard hot(csHotList);
            if (pDarkHotList) repairDark(f, iDarkHotWidth, iDarkHotHeight, pDarkHotList.get(), iDarkHotCount);
        }
    };
    // Mapped sizes never exceed the sensor, and the work buffer holds the sensor at two bytes per
    // sample, so every index below W x H is inside it in either depth.
    if (is16)
        correct(reinterpret_cast<uint16_t *>(frame));
    else
        correct(frame);
}

// ---- The user page ------------------------------------------------------------------------------

bool CCameraBase::ReadSPI(uint8_t *out, int n) {
    if (!out || n < 0 || n > kUserPageBytes) return false;
    uint8_t page[kUserPageBytes] = {};
    SetFlashAccess(0);
    const bool ok = ReadSPIFlash(page, kUserPageBytes, kUserPageAddress);
    if (ok) std::memcpy(out, page, static_cast<size_t>(n));
    SetFlashAccess(1);
    return ok;
}

bool CCameraBase::WriteSPI(const uint8_t *data, int n) {
    static constexpr char kLabel[] = "CCameraBase::WriteSPI";
    if (!data || n < 0 || n > kUserPageBytes) return false;
    uint8_t page[kUserPageBytes] = {};
    uint8_t check[kUserPageBytes];
    SetFlashAccess(0);
    auto done = [this](bool ok) {
        SetFlashAccess(1);
        return ok;
    };
    // The erase takes the whole page with it: without its old contents the rest of the page
    // would be lost, so no erase without them.
    if (!ReadSPIFlash(page, kUserPageBytes, kUserPageAddress)) {
        LogPrintID(kLabel, "Read SPI FLASH page failed, nothing written\n");
        return done(false);
    }
    if (EraseSPISector() != 0) {
        LogPrintID(kLabel, "Erase SPI FLASH sector %d failed :\n", static_cast<int>(kUserPageSector));
        return done(false);
    }
    std::memcpy(page, data, static_cast<size_t>(n));
    for (int attempt = 1; attempt <= kProgramTries; ++attempt) {
        std::memset(check, 0, sizeof check);
        WriteSPIFlashPage(page, kUserPageBytes, kUserPageAddress);
        if (ReadSPIFlash(check, kUserPageBytes, kUserPageAddress) && std::memcmp(check, page, sizeof page) == 0)
            return done(true);
        LogPrintID(kLabel, "fail %d try again\n", attempt);
    }
    return done(false);
}

bool CCameraBase::ReadCameraID(uint8_t id[8]) {
    uint8_t head[sizeof kIdTag + kIdBytes] = {};
    if (!id || !ReadSPI(head, sizeof head)) return false;
    if (std::memcmp(head, kIdTag, sizeof kIdTag) != 0) return false;
    std::memcpy(id, head + sizeof kIdTag, kIdBytes);
    return true;
}

bool CCameraBase::WriteCameraID(const uint8_t id[8]) {
    if (!id) return false;
    uint8_t head[sizeof kIdTag + kIdBytes];
    std::memcpy(head, kIdTag, sizeof kIdTag);
    std::memcpy(head + sizeof kIdTag, id, kIdBytes);
    return WriteSPI(head, sizeof head);
}
