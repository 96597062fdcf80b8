/* Preloaded into a program under test: the first fdatasync made by a thread other than the
 * program's first fails with EIO, as a disk that fails a write-back would, when
 * KESTOVAR_FAIL_SYNC_OFF_MAIN is set. strace cannot aim at such a call: it counts a call's
 * invocations per thread, and each batch's sync runs on a thread of its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*sync_fn)(int);

static atomic_int failed;

int fdatasync(int fd) {
    static sync_fn real;
    if (!real)
        real = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
    if (getenv("KESTOVAR_FAIL_SYNC_OFF_MAIN") && syscall(SYS_gettid) != getpid() &&
        atomic_exchange(&failed, 1) == 0) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
