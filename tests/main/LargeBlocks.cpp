// Large blocks of the ThreadSanitizer test programs, mapped and unmapped by the program itself.
//
// ThreadSanitizer's allocator frees a block by walking the synchronisation metadata of each of its
// 8-byte cells, faulting in that metadata's pages as it goes, and clears every byte of a block it
// hands out zeroed. A camera with a 151-megapixel sensor holds five full-frame buffers of 302 MB
// and two hot-pixel maps of 151 MB, so each open and close of one took seconds of that work: most
// of the time of those cameras' tests. A range the program maps comes zeroed, and one it unmaps is
// reset in one step. So the test programs' operator new and calloc map blocks of 8 MiB and more
// directly; ThreadSanitizer still watches every access to them. Smaller blocks, and every block of
// the other builds, are left to the allocator of the build. Only the ThreadSanitizer build has this
// file.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {
int __sanitizer_get_ownership(const volatile void *p);
// The sanitizer's own calloc and free, which the program's below stand in front of.
void *__interceptor_calloc(std::size_t n, std::size_t size);
void __interceptor_free(void *p);
}

namespace {

constexpr std::size_t kLargeBlock = std::size_t{8} << 20;
// The page in front of a mapped block holds the mapping's length and keeps the block page-aligned.
constexpr std::size_t kHeader = 4096;

void *MapBlock(std::size_t n) noexcept {
    if (n > SIZE_MAX - kHeader) return nullptr;
    void *base = mmap(nullptr, n + kHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    // Huge pages where the system grants them on request: the block is faulted in 2 MiB at a time
    // instead of 4 KiB (its shadow too, as the test script lets the sanitizer's shadow take them),
    // which halved the time of the tests that fill full-frame buffers of the largest sensors.
    madvise(base, n + kHeader, MADV_HUGEPAGE);
    *static_cast<std::size_t *>(base) = n + kHeader;
    return static_cast<char *>(base) + kHeader;
}

void *Allocate(std::size_t n) noexcept { return n < kLargeBlock ? std::malloc(n ? n : 1) : MapBlock(n); }

void Release(void *p) noexcept {
    if (!p) return;
    // A mapped block is page-aligned and unknown to the sanitizer's allocator.
    if (reinterpret_cast<std::uintptr_t>(p) % kHeader == 0 && !__sanitizer_get_ownership(p)) {
        void *base = static_cast<char *>(p) - kHeader;
        munmap(base, *static_cast<const std::size_t *>(base));
        return;
    }
    __interceptor_free(p);
}

void *AllocateOrThrow(std::size_t n) {
    for (;;) {
        if (void *p = Allocate(n)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void *AllocateOrNull(std::size_t n) noexcept {
    try {
        return AllocateOrThrow(n);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

extern "C" void *calloc(std::size_t n, std::size_t size) {
    if (size != 0 && n <= SIZE_MAX / size && n * size >= kLargeBlock) return MapBlock(n * size);
    return __interceptor_calloc(n, size);
}
extern "C" void free(void *p) { Release(p); }

void *operator new(std::size_t n) { return AllocateOrThrow(n); }
void *operator new[](std::size_t n) { return AllocateOrThrow(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return AllocateOrNull(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return AllocateOrNull(n); }
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, std::size_t) noexcept { Release(p); }
void operator delete[](void *p, std::size_t) noexcept { Release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { Release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { Release(p); }
