#include "dir_listing.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestovar {

namespace {

// Takes ownership of a freshly opened descriptor (or of the failure to open one).
int adopt(int fd, SysError& error) {
    if (fd < 0)
        error = sys_error(errno);
    return fd;
}

} // namespace

Directory::~Directory() {
    close();
}

Directory::Directory(Directory&& other) noexcept : fd_(other.fd_), listed_(other.listed_) {
    other.fd_ = -1;
    other.listed_ = false;
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        listed_ = other.listed_;
        other.fd_ = -1;
        other.listed_ = false;
    }
    return *this;
}

bool Directory::is_open() const {
    return fd_ >= 0;
}

void Directory::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    listed_ = false;
}

Directory Directory::open_top(const NativeString& path, SysError& error) {
    // A path with a NUL in it is no path at all; never let it name a shorter one.
    if (path.find('\0') != NativeString::npos) {
        error = sys_error(EINVAL);
        return {};
    }
    Directory result;
    result.fd_ = adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), error);
    return result;
}

Directory Directory::open_parent(SysError& error) const {
    Directory result;
    if (fd_ < 0) {
        error = sys_error(EBADF);
        return result;
    }
    result.fd_ = adopt(::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC), error);
    return result;
}

DirId Directory::id() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return {};
    // Not st_nlink: some file systems report 0 for every folder. A removed folder shows
    // itself when something in it cannot be opened.
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

void Directory::reserve_descriptors(std::uint64_t count) const {
    if (fd_ < 0 || count < 2 || count > static_cast<std::uint64_t>(INT_MAX))
        return;
    // Past the limit it fails, and the table grows as it needs to.
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (copy >= 0)
        ::close(copy);
}

std::uint64_t descriptor_limit() {
    rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

SysError moved_away_error() {
    return sys_error(ENOENT);
}

bool out_of_descriptors(const SysError& error) {
    return error.code == EMFILE || error.code == ENFILE;
}

bool interrupted(const SysError& error) {
    return error.code == EINTR;
}

Directory Directory::open_child(NativeView name, SysError& error) const {
    Directory result;
    if (fd_ < 0) {
        error = sys_error(EBADF);
        return result;
    }
    const NativeString z(name);
    result.fd_ =
        adopt(::openat(fd_, z.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), error);
    return result;
}

namespace {

// Only links and entries of unknown type cost a stat; the listing tells the rest.
EntryKind kind_of(int dirfd, const char* name, unsigned char d_type) {
    struct stat st;
    switch (d_type) {
    case DT_DIR:
        return EntryKind::Directory;
    case DT_LNK:
        if (::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            return EntryKind::DirectoryLink;
        return EntryKind::Other;
    case DT_UNKNOWN:
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::Other;
        if (S_ISDIR(st.st_mode))
            return EntryKind::Directory;
        if (S_ISLNK(st.st_mode) && ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))
            return EntryKind::DirectoryLink;
        return EntryKind::Other;
    default:
        return EntryKind::Other;
    }
}

} // namespace

bool Directory::list(EntryList& out, SysError& error, const std::atomic<bool>* stop) {
    out.clear();
    if (fd_ < 0) {
        error = sys_error(EBADF);
        return false;
    }
    // getdents64 into a buffer of the thread's own: no stream to allocate per directory.
    alignas(8) static thread_local char buffer[64 * 1024];
    if (listed_ && ::lseek(fd_, 0, SEEK_SET) != 0) { // a fresh descriptor starts there
        error = sys_error(errno);
        return false;
    }
    listed_ = true;
    for (std::uint32_t count = 0;;) {
        const ssize_t got = ::getdents64(fd_, buffer, sizeof buffer);
        if (got < 0) {
            // A signal: for a stop it ends the listing (a hung share returns only so), for
            // anything else the call is made again.
            if (errno == EINTR && !(stop && stop->load(std::memory_order_relaxed)))
                continue;
            error = sys_error(errno);
            return false;
        }
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
                continue;
            out.add(NativeView(n), kind_of(fd_, n, e->d_type));
            if (stop && (++count & 1023) == 0 && stop->load(std::memory_order_relaxed)) {
                error = sys_error(EINTR);
                return false;
            }
        }
    }
}

} // namespace kestovar
