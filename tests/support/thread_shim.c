/* Preloaded into a program under test: pthread_create fails with EAGAIN, as under a low
 * `ulimit -u`, once KESTOVAR_THREADS_ALLOWED threads have been made. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static atomic_int made;

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
    static create_fn real;
    if (!real)
        real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    const char *allowed = getenv("KESTOVAR_THREADS_ALLOWED");
    if (allowed && atomic_fetch_add(&made, 1) >= atoi(allowed))
        return EAGAIN;
    return real(thread, attr, start, arg);
}
