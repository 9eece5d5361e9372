// One frame into the ring and out again at the full 16-bit frame: two copies (the insert
// thread's and the reader's) and the hand-over between the threads.
#include "BenchFrames.h"
#include "sdk/core/CirBuf.h"

namespace orq::bench {
namespace {

void RingRoundTrip(benchmark::State &state) {
    const uint32_t bytes = static_cast<uint32_t>(kPixels * 2);
    const uint32_t words = bytes / 2;
    auto frame = Noise<uint16_t>(words, 65535);
    frame[0] = CirBuf::kHeadMark;
    frame[1] = frame[words - 2] = 7;
    frame[words - 1] = CirBuf::kTailMark;
    std::vector<uint8_t> out(bytes);
    CirBuf ring(bytes, 2);
    ring.StartInsertThread();
    for (auto _ : state) {
        const int answer = ring.InsertBuff(reinterpret_cast<const uint8_t *>(frame.data()), bytes, CirBuf::kHeadMark, 0,
                                           CirBuf::kTailMark, words - 1, 1, words - 2);
        if (answer != CirBuf::kInsertAccepted || !ring.ReadBuff(out.data(), bytes, 5000)) {
            state.SkipWithError("frame lost in the ring");
            break;
        }
        // The reader can finish before the insert thread has cleared its pending frame.
        for (int spin = 0; spin < 1000000 && ring.InsertPending(); ++spin) {
        }
        benchmark::ClobberMemory();
    }
    SetFrameBytes(state, bytes);
}

BENCHMARK_CAPTURE(MemcpyOf, Frame16, kPixels * 2)->Name("Memcpy/ring/16bit")->Unit(benchmark::kMillisecond);
BENCHMARK(RingRoundTrip)->Name("CirBuf/InsertAndRead/16bit")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orq::bench
