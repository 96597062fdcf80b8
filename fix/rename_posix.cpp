/*
 * Does the renames, the folder walk and the synced appends with Linux system calls on open
 * descriptors. open_folder walks down one name at a time and hands its last descriptor to a
 * PosixFolder, whose rename compares identities before and after the kernel call. Folder lookups
 * and identify_path get identities from the same stat_entry, so the two can be compared with each
 * other. open_append prepares a file, and its directory entry where the file is new, before giving
 * out a PosixAppend. Each descriptor is owned by one Fd, so early returns close what was opened.
 */
#include "rename_os.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kestovar::fix {

namespace {

// Sole owner of a descriptor; a negative value means it holds none, which is also how a failed
// open is kept until the caller tests get().
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping leaves the old descriptor in the source, which closes it when it is destroyed.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// The entry `name` of `dir`, links not followed: its identity and whether it is a folder.
int stat_entry(int dir, const char* name, Identity& id, bool& is_folder) {
    struct statx st {};
    if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0)
        return -1;
    id.device = makedev(st.stx_dev_major, st.stx_dev_minor); // as stat(2) gives it
    id.file = st.stx_ino;
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The mask tells whether the file
    // system supplied a birth time; without one, born is 0 and only device and inode tell entries
    // apart.
    id.born =
        (st.stx_mask & STATX_BTIME)
            ? static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec
            : 0;
    is_folder = S_ISDIR(st.stx_mode);
    return 0;
}

// Fails with -1 and errno like a library call. Where the headers have no number for the call,
// ENOSYS sends rename() down its refusal path instead of falling back to a plain rename, which
// could replace a file.
int renameat2_noreplace(int dir, const char* from, const char* to) {
#ifdef SYS_renameat2
    return static_cast<int>(::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// A folder's times are put back when it is let go, so that renaming its entries (and putting
// them back) changes no modification time.
class PosixFolder final : public OpenFolder {
  public:
    // The times must be read here, before any rename alters them. If fstat fails, have_times_
    // stays false and the destructor leaves the folder's times alone.
    explicit PosixFolder(Fd fd) : fd_(std::move(fd)) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) == 0) {
            times_[0] = st.st_atim;
            times_[1] = st.st_mtim;
            have_times_ = true;
        }
    }
    // This body runs before the member fd_ is destroyed, so the descriptor is still open for
    // futimens.
    ~PosixFolder() override {
        if (renamed_ && have_times_)
            ::futimens(fd_.get(), times_);
    }

    Outcome identify(NativeView name, Identity& id, bool& is_folder, SysError& error) override {
        const std::string n(name);
        if (stat_entry(fd_.get(), n.c_str(), id, is_folder) != 0) {
            error = sys_error(errno);
            return errno == ENOENT ? Outcome::Gone : Outcome::Failed;
        }
        return Outcome::Done;
    }

    Outcome rename(NativeView from, NativeView to, const Identity& expected,
                   SysError& error) override {
        Identity now;
        bool folder = false;
        if (const Outcome o = identify(from, now, folder, error); o != Outcome::Done)
            return o;
        if (!(now == expected)) {
            error = {0, "it is no longer the entry that was scanned"};
            return Outcome::Changed;
        }
        const std::string f(from), t(to);
        // Set before the attempt, so the destructor restores the times whatever the call returns.
        renamed_ = true;
        if (renameat2_noreplace(fd_.get(), f.c_str(), t.c_str()) != 0) {
            // Kept at once, because later calls may overwrite errno before the tests below.
            const int code = errno;
            error = sys_error(code);
            if (code == EEXIST || code == ENOTEMPTY)
                return Outcome::Taken;
            if (code == ENOENT)
                return Outcome::Gone;
            if (code == EINVAL || code == ENOSYS)
                error.reason += " (this file system cannot rename without the risk of "
                                "replacing: nothing was renamed)";
            return Outcome::Failed;
        }
        // Between the look and the rename another entry may have taken the old name; the
        // rename is then put back, which again replaces nothing.
        Identity after;
        if (identify(to, after, folder, error) == Outcome::Done && !(after == expected)) {
            renameat2_noreplace(fd_.get(), t.c_str(), f.c_str());
            error = {0, "it was replaced while being renamed"};
            return Outcome::Changed;
        }
        return Outcome::Done;
    }

  private:
    Fd fd_;
    struct timespec times_[2]{};
    bool have_times_ = false;
    bool renamed_ = false;
};

} // namespace

Outcome open_folder(NativeView top, NativeView below, std::unique_ptr<OpenFolder>& out,
                    SysError& error) {
    // An empty top means the current directory, since open() would refuse an empty path.
    const std::string t(top.empty() ? NativeView(".") : top);
    Fd fd(::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = sys_error(errno);
        return errno == ENOENT ? Outcome::Gone : Outcome::Failed;
    }
    std::size_t at = 0;
    // Each name is opened relative to the folder before it, so O_NOFOLLOW covers every step and
    // not just the last. Empty names are skipped: "a//b" opens "a", passes over the empty piece at
    // index 2, then opens "b".
    while (at < below.size()) {
        std::size_t end = below.find('/', at);
        if (end == NativeView::npos)
            end = below.size();
        if (end > at) {
            const std::string name(below.substr(at, end - at));
            Fd next(
                ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                const int code = errno;
                error = sys_error(code);
                // Names the path up to the step that failed: with "a/b/c" and a missing "b" the
                // reason starts with 'a/b'.
                error.reason = "'" + std::string(below.substr(0, end)) + "': " + error.reason;
                if (code == ENOENT)
                    return Outcome::Gone;
                if (code == ELOOP || code == ENOTDIR)
                    return Outcome::Changed;
                return Outcome::Failed;
            }
            // The parent's descriptor moves into next and is closed at the end of this block, so a
            // deep path doesn't pile up open folders.
            fd = std::move(next);
        }
        at = end + 1;
    }
    out = std::make_unique<PosixFolder>(std::move(fd));
    return Outcome::Done;
}

bool identify_path(NativeView path, Identity& id, bool& is_folder, SysError& error) {
    const std::string p(path);
    if (stat_entry(AT_FDCWD, p.c_str(), id, is_folder) != 0) {
        error = sys_error(errno);
        return false;
    }
    return true;
}

namespace {

class PosixAppend final : public AppendFile {
  public:
    explicit PosixAppend(Fd fd) : fd_(std::move(fd)) {}
    bool append(std::string_view bytes, SysError& error) override {
        // write() may take fewer bytes than asked: if 4 of 10 are written, the loop goes on with
        // the other 6. After a failure, an earlier part may already be in the file.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = sys_error(errno);
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool sync(SysError& error) override {
        if (::fdatasync(fd_.get()) != 0) {
            error = sys_error(errno);
            return false;
        }
        return true;
    }

  private:
    Fd fd_;
};

} // namespace

std::unique_ptr<AppendFile> open_append(NativeView path, std::uint64_t truncate_to,
                                        SysError& error) {
    const std::string p(path);
    struct stat st {};
    // Must come before the open, as O_CREAT does not tell whether it made the file.
    const bool existed = ::lstat(p.c_str(), &st) == 0;
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) {
        error = sys_error(errno);
        return nullptr;
    }
    // A truncate_to of 0 empties the file. Because of O_APPEND, later writes land at the new end
    // after the cut.
    if (truncate_to != UINT64_MAX && ::ftruncate(fd.get(), static_cast<off_t>(truncate_to)) != 0) {
        error = sys_error(errno);
        return nullptr;
    }
    if (!existed) {
        // The new file's name must outlive a crash as well as its contents.
        const std::size_t cut = p.rfind('/');
        // "out/list.csv" gives "out", "/list.csv" gives "/" and a bare "list.csv" gives ".".
        const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
        Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() < 0 || ::fsync(d.get()) != 0) {
            error = sys_error(errno);
            return nullptr;
        }
    }
    return std::make_unique<PosixAppend>(std::move(fd));
}

} // namespace kestovar::fix
