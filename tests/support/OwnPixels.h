// Pixel loops of the tests over buffers that only the calling thread sees.
#pragma once

// Marks such a function: ThreadSanitizer has nothing to find there, and watching every byte of
// them made the expected images most of the time of the tests that check whole frames under it.
// (The simulated camera tells it the bytes it writes into the host's buffers.)
#if defined(__SANITIZE_THREAD__)
#define ORQ_TEST_OWN_PIXELS __attribute__((no_sanitize("thread")))
#else
#define ORQ_TEST_OWN_PIXELS
#endif
