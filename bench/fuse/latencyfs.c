/* A read-only passthrough file system that sleeps for a while on every directory listing, as
 * a network share answers with a round trip. For the walk benchmarks and tests.
 *   latencyfs BACKING_DIR MOUNTPOINT [FUSE OPTIONS]
 * Set by the environment:
 *   LATENCYFS_DELAY_US   the sleep per listing (default 1000)
 *   LATENCYFS_NLINK_ZERO folders report st_nlink 0, as some FUSE and user-space NFS servers do
 *   LATENCYFS_HANG=NAME  listing a folder of that name never returns, as a share whose server
 *                        is gone, until the thread listing it is killed
 */
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <signal.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int backing = -1;
static long delay_us = 1000;
static int nlink_zero = 0;
static const char *hang_name = NULL;

/* FUSE paths start at the mount's root: "/" is the backing folder itself. */
static const char *rel(const char *path) {
    return path[1] ? path + 1 : ".";
}

static int lfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    if (fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    if (nlink_zero && S_ISDIR(st->st_mode))
        st->st_nlink = 0;
    return 0;
}

static int lfs_readlink(const char *path, char *buf, size_t size) {
    const ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int lfs_opendir(const char *path, struct fuse_file_info *fi) {
    const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -errno;
    }
    fi->fh = (uint64_t)(uintptr_t)d;
    return 0;
}

/* Called once per listing: every entry is handed over at once (offsets of 0). */
static int lfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)flags;
    if (hang_name) {
        const char *base = strrchr(path, '/');
        if (strcmp(base ? base + 1 : path, hang_name) == 0) {
            /* Until the caller is killed, which the kernel tells as an interrupt. */
            while (!fuse_interrupted())
                pause();
            return -EINTR;
        }
    }
    const struct timespec wait = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    nanosleep(&wait, NULL);
    DIR *d = (DIR *)(uintptr_t)fi->fh;
    rewinddir(d);
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(d);
        if (!e)
            return errno ? -errno : 0;
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (fill(buf, e->d_name, &st, 0, 0))
            return 0;
    }
}

static int lfs_releasedir(const char *path, struct fuse_file_info *fi) {
    (void)path;
    closedir((DIR *)(uintptr_t)fi->fh);
    return 0;
}

static int lfs_open(const char *path, struct fuse_file_info *fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int fd = openat(backing, rel(path), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int lfs_read(const char *path, char *buf, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
    (void)path;
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int lfs_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

/* The signal by which FUSE tells a worker that its request was interrupted (SIGUSR1). */
static void on_interrupt(int sig) {
    (void)sig;
}

static void *lfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->intr = 1; /* a killed caller interrupts its request, so a hung listing can end */
    return NULL;
}

static const struct fuse_operations ops = {
    .init = lfs_init,
    .getattr = lfs_getattr,
    .readlink = lfs_readlink,
    .open = lfs_open,
    .read = lfs_read,
    .release = lfs_release,
    .opendir = lfs_opendir,
    .readdir = lfs_readdir,
    .releasedir = lfs_releasedir,
};

int main(int argc, char *argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: latencyfs BACKING_DIR MOUNTPOINT [FUSE OPTIONS]\n");
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (backing < 0) {
        perror(argv[1]);
        return 1;
    }
    const char *delay = getenv("LATENCYFS_DELAY_US");
    if (delay)
        delay_us = atol(delay);
    nlink_zero = getenv("LATENCYFS_NLINK_ZERO") != NULL;
    hang_name = getenv("LATENCYFS_HANG");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt; /* no SA_RESTART: pause() returns */
    sigaction(SIGUSR1, &sa, NULL);
    /* The rest goes to FUSE, which runs multi-threaded unless told -s. */
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &ops, NULL);
}
