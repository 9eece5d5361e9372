/* Counts the threads this process starts, so that the test main can tell which tests run threads.
 * Built into the unsanitised test programs only: there the program's own pthread_create comes
 * first in symbol lookup and hands on to the C library's; the sanitizers put their own in that
 * place. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>

#include "ThreadProbe.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

long orq_test_threads_started(void) { return -1; }

#else

static unsigned long threadsStarted;

typedef int (*CreateFn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    static CreateFn next;
    CreateFn fn = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
        __atomic_store_n(&next, fn, __ATOMIC_RELEASE);
    }
    __atomic_add_fetch(&threadsStarted, 1, __ATOMIC_RELAXED);
    return fn(thread, attr, start, arg);
}

long orq_test_threads_started(void) { return (long)__atomic_load_n(&threadsStarted, __ATOMIC_RELAXED); }

#endif
