/* A writable passthrough file system that numbers its files itself: a file gets the lowest
 * inode number free, so that the next file made takes the number of the one just removed, as
 * on ext4 and many FUSE and network file systems. It has no birth time (FUSE before statx
 * gives none), so a file is told from its predecessor under the same number by nothing the
 * system reports. For the tests of the save's kept copies.
 *   reusefs BACKING_DIR MOUNTPOINT [FUSE OPTIONS]
 *
 * Invariants:
 * 1. Every backing file (device, inode) seen has one number while it has a name; the root
 *    is 1. The table is guarded by one mutex (FUSE runs the requests on several threads).
 * 2. A number is free again once the last name of its file has gone (unlink, or a rename
 *    over it), even while the file is still open, so that reuse comes as early as it can.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

static int backing = -1;

enum { kSlots = 1 << 16 };
static struct {
    dev_t dev;
    ino_t ino;
    int used;
} slots[kSlots]; /* slot i is inode number i + 2 */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* FUSE paths start at the mount's root: "/" is the backing folder itself. */
static const char* rel(const char* path) {
    return path[1] ? path + 1 : ".";
}

/* The number of a backing file, given one if it has none (1). */
static ino_t number_of(const struct stat* st) {
    pthread_mutex_lock(&lock);
    int free_slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].used && slots[i].dev == st->st_dev && slots[i].ino == st->st_ino) {
            pthread_mutex_unlock(&lock);
            return (ino_t)i + 2;
        }
        if (!slots[i].used && free_slot < 0)
            free_slot = i;
    }
    if (free_slot < 0) {
        pthread_mutex_unlock(&lock);
        return st->st_ino; /* full: the backing number, which may clash but never reuses */
    }
    slots[free_slot].dev = st->st_dev;
    slots[free_slot].ino = st->st_ino;
    slots[free_slot].used = 1;
    pthread_mutex_unlock(&lock);
    return (ino_t)free_slot + 2;
}

/* Whether the name at path is the last of its file (2): taken before the name goes; forget()
 * frees the number once it has gone. */
struct last_name {
    int last;
    dev_t dev;
    ino_t ino;
};
static struct last_name last_name_of(const char* path) {
    struct last_name n = {0, 0, 0};
    struct stat st;
    if (fstatat(backing, rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(st.st_mode) || st.st_nlink <= 1)) {
        n.last = 1;
        n.dev = st.st_dev;
        n.ino = st.st_ino;
    }
    return n;
}
static void forget(struct last_name n) {
    if (!n.last)
        return;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kSlots; ++i)
        if (slots[i].used && slots[i].dev == n.dev && slots[i].ino == n.ino)
            slots[i].used = 0;
    pthread_mutex_unlock(&lock);
}

static void renumber(const char* path, struct stat* st) {
    st->st_ino = path && strcmp(path, "/") == 0 ? 1 : number_of(st);
}

static int rfs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    /* By name where there is one: a folder's handle is no descriptor. */
    const int r =
        path ? fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW) : fstat((int)fi->fh, st);
    if (r != 0)
        return -errno;
    renumber(path, st);
    return 0;
}

static int rfs_readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int rfs_opendir(const char* path, struct fuse_file_info* fi) {
    const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -errno;
    }
    fi->fh = (uint64_t)(uintptr_t)d;
    return 0;
}

static int rfs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    DIR* d = (DIR*)(uintptr_t)fi->fh;
    rewinddir(d);
    errno = 0;
    for (struct dirent* e; (e = readdir(d)) != NULL; errno = 0) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (fill(buf, e->d_name, &st, 0, 0))
            return 0;
    }
    return -errno;
}

static int rfs_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int rfs_open(const char* path, struct fuse_file_info* fi) {
    const int fd = openat(backing, rel(path), (fi->flags & ~O_CREAT) | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int rfs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    const int fd = openat(backing, rel(path), fi->flags | O_CREAT | O_NOFOLLOW, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int rfs_read(const char* path, char* buf, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    (void)path;
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int rfs_write(const char* path, const char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    (void)path;
    const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int rfs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    int r;
    if (fi) {
        r = ftruncate((int)fi->fh, size);
    } else {
        const int fd = openat(backing, rel(path), O_WRONLY | O_NOFOLLOW);
        if (fd < 0)
            return -errno;
        r = ftruncate(fd, size);
        if (r != 0) {
            const int e = errno;
            close(fd);
            return -e;
        }
        close(fd);
    }
    return r != 0 ? -errno : 0;
}

static int rfs_fallocate(const char* path, int mode, off_t offset, off_t length,
                         struct fuse_file_info* fi) {
    (void)path;
    return fallocate((int)fi->fh, mode, offset, length) != 0 ? -errno : 0;
}

static int rfs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    const int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r != 0 ? -errno : 0;
}

static int rfs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int rfs_unlink(const char* path) {
    const struct last_name n = last_name_of(path);
    if (unlinkat(backing, rel(path), 0) != 0)
        return -errno;
    forget(n);
    return 0;
}

static int rfs_rmdir(const char* path) {
    const struct last_name n = last_name_of(path);
    if (unlinkat(backing, rel(path), AT_REMOVEDIR) != 0)
        return -errno;
    forget(n);
    return 0;
}

static int rfs_mkdir(const char* path, mode_t mode) {
    return mkdirat(backing, rel(path), mode) != 0 ? -errno : 0;
}

static int rfs_symlink(const char* to, const char* path) {
    return symlinkat(to, backing, rel(path)) != 0 ? -errno : 0;
}

static int rfs_link(const char* from, const char* to) {
    return linkat(backing, rel(from), backing, rel(to), 0) != 0 ? -errno : 0;
}

static int rfs_rename(const char* from, const char* to, unsigned int flags) {
    /* A file replaced by the rename loses its last name (2); an exchange keeps both. */
    const struct last_name n =
        flags & RENAME_EXCHANGE ? (struct last_name){0, 0, 0} : last_name_of(to);
    if (syscall(SYS_renameat2, backing, rel(from), backing, rel(to), flags) != 0)
        return -errno;
    struct stat moved;
    if (!(n.last && fstatat(backing, rel(to), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
          moved.st_dev == n.dev && moved.st_ino == n.ino))
        forget(n); /* not a rename of a name onto another of the same file */
    return 0;
}

static int rfs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    const int r = path ? fchmodat(backing, rel(path), mode, 0) : fchmod((int)fi->fh, mode);
    return r != 0 ? -errno : 0;
}

static int rfs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    const int r = path ? fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW)
                       : fchown((int)fi->fh, uid, gid);
    return r != 0 ? -errno : 0;
}

static int rfs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    const int r =
        path ? utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW) : futimens((int)fi->fh, tv);
    return r != 0 ? -errno : 0;
}

static int rfs_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return fstatvfs(backing, st) != 0 ? -errno : 0;
}

static void* rfs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;      /* stat shows this file system's own numbers */
    cfg->attr_timeout = 0; /* and never a number the kernel kept from before */
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations ops = {
    .init = rfs_init,
    .getattr = rfs_getattr,
    .readlink = rfs_readlink,
    .mkdir = rfs_mkdir,
    .unlink = rfs_unlink,
    .rmdir = rfs_rmdir,
    .symlink = rfs_symlink,
    .rename = rfs_rename,
    .link = rfs_link,
    .chmod = rfs_chmod,
    .chown = rfs_chown,
    .truncate = rfs_truncate,
    .open = rfs_open,
    .read = rfs_read,
    .write = rfs_write,
    .statfs = rfs_statfs,
    .release = rfs_release,
    .fsync = rfs_fsync,
    .opendir = rfs_opendir,
    .readdir = rfs_readdir,
    .releasedir = rfs_releasedir,
    .create = rfs_create,
    .utimens = rfs_utimens,
    .fallocate = rfs_fallocate,
};

int main(int argc, char* argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: reusefs BACKING_DIR MOUNTPOINT [FUSE OPTIONS]\n");
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (backing < 0) {
        perror(argv[1]);
        return 1;
    }
    /* The rest goes to FUSE, which runs multi-threaded unless told -s. */
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &ops, NULL);
}
