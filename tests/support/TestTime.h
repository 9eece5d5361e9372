// Deadlines of the waits in tests. A wait for an event ends as soon as the event is seen, so a
// long deadline costs a passing test nothing; it only has to outlast the slowest machine the
// suite runs on. Deadlines are therefore seconds long and stretched where code runs slower:
// under the sanitizers, and by the factor in ORQ_TEST_TIME_SCALE (for a heavily loaded machine).
// Tests never assert that something happened within a short wall-clock time.
#pragma once

#include <cstdint>
#include <functional>

namespace orq::test {

// How much slower than an idle optimised build this process may run.
double TimeScale();

// ms stretched by TimeScale().
uint32_t Deadline(uint32_t ms);

// Polls done() every pollMs until it answers true (true) or Deadline(ms) has passed (false).
bool WaitUntil(const std::function<bool()> &done, uint32_t ms = 10000, uint32_t pollMs = 1);

}  // namespace orq::test
