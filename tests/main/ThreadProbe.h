/* The number of threads the process has started so far, or -1 where it is not counted (the
 * sanitizer builds). */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
long orq_test_threads_started(void);
#ifdef __cplusplus
}
#endif
