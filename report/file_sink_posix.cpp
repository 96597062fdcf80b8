#include "file_sink.h"

#include "sys_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// How a report replaces a file (see write_file):
// - no file there yet: created with O_EXCL and removed again if it cannot be finished;
// - a regular file with one name in a folder we may write: a hidden temporary file next to
//   it takes the new bytes, the old file's owner, mode and extended attributes, is synced and
//   renamed over it, so the old report stays whole until the new one is;
// - otherwise (more hard links, a folder we may not write, an owner we cannot give away): the
//   file is written over in place, after its new size has been reserved, so that a full disk
//   fails before a byte of the old report is touched.

namespace kestovar {

namespace {

WriteOutcome failure(int code) {
    const bool refused = code == EACCES || code == EPERM;
    return {refused ? WriteOutcome::Kind::Refused : WriteOutcome::Kind::Failed,
            sys_error(code).reason};
}

WriteOutcome failure(std::string reason) {
    return {WriteOutcome::Kind::Failed, std::move(reason)};
}

// Closes the descriptor on every path out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Writes all of bytes at offset (or at the current position when offset < 0); 0 or errno.
int write_all(int fd, std::string_view bytes, off_t offset = -1) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
        const ssize_t n = offset < 0 ? ::write(fd, bytes.data() + done, chunk)
                                     : ::pwrite(fd, bytes.data() + done, chunk,
                                                offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// What is to be written: bytes at hand, or a fill that makes them while they are written.
struct Content {
    std::string_view bytes;
    const Fill* fill = nullptr;
};

// Writes the content at the descriptor's position: 0, an errno value, or -1 when the fill gave
// up (its reason in `reason`). Each piece of a fill is written on another thread while the fill
// makes the next one, so that making and writing overlap.
int write_content(int fd, const Content& content, std::string& reason, bool synced = false) {
    if (!content.fill)
        return write_all(fd, content.bytes);
    off_t written = 0;
    std::string in_flight;
    std::future<int> pending;
    int error = 0;
    auto wait = [&] {
        if (pending.valid()) {
            const int e = pending.get();
            error = error ? error : e;
        }
    };
    // The default policy writes here, at the next wait, when no thread can be started.
    reason = (*content.fill)([&](std::string& piece) {
        wait();
        in_flight.swap(piece);
        piece.clear();
        if (error)
            return false;
        pending = std::async([fd, &in_flight, &written, synced] {
            const int e = write_all(fd, in_flight);
#ifdef SYNC_FILE_RANGE_WRITE
            // A file that will be synced starts on its way to the disk now, not at the end.
            if (e == 0 && synced)
                ::sync_file_range(fd, written, static_cast<off_t>(in_flight.size()),
                                  SYNC_FILE_RANGE_WRITE);
#endif
            written += static_cast<off_t>(in_flight.size());
            return e;
        });
        return true;
    });
    wait();
    return reason.empty() ? error : -1;
}

// The content whole, for writing in place; false with the fill's reason when it gave up.
bool gather(const Content& content, std::string& whole, std::string& reason) {
    if (!content.fill)
        return true;
    whole.clear();
    reason = (*content.fill)([&](std::string& piece) {
        whole.append(piece);
        piece.clear();
        return true;
    });
    return reason.empty();
}

NativeString folder_of(const NativeString& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == NativeString::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links at the end of path, so that a link keeps pointing at the report
// instead of being replaced by it. Returns the path of the last link's target, which need
// not exist yet.
int final_target(const NativeString& path, NativeString& target) {
    target = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0; // missing or not a link: opening it tells the rest
        if (hops == 40)
            return ELOOP;
        std::vector<char> text(static_cast<std::size_t>(st.st_size) + 2);
        const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) == text.size())
            continue; // grew while we looked; read it again
        const NativeString link(text.data(), static_cast<std::size_t>(n));
        target = link.front() == '/' ? link : folder_of(target) + "/" + link;
    }
}

std::string not_a_file(mode_t mode) {
    const char* what = S_ISFIFO(mode)   ? "a named pipe"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISDIR(mode)  ? "a folder"
                                        : "not a file";
    return std::string("it is ") + what + ", not a regular file";
}

// Copies the extended attributes (ACLs among them) of one open file to another, and drops
// those the copy has that the original lacks. False when any of it cannot be done.
bool copy_xattrs(int from, int to) {
    auto names = [](int fd, std::vector<char>& out) {
        for (;;) {
            const ssize_t n = ::flistxattr(fd, nullptr, 0);
            if (n < 0)
                return errno == ENOTSUP;
            out.resize(static_cast<std::size_t>(n));
            const ssize_t got = n ? ::flistxattr(fd, out.data(), out.size()) : 0;
            if (got >= 0) {
                out.resize(static_cast<std::size_t>(got));
                return true;
            }
            if (errno != ERANGE)
                return false;
        }
    };
    std::vector<char> have, copy_has;
    if (!names(from, have) || !names(to, copy_has))
        return false;
    auto listed = [](const std::vector<char>& list, const char* name) {
        for (std::size_t i = 0; i < list.size(); i += std::strlen(list.data() + i) + 1)
            if (std::strcmp(list.data() + i, name) == 0)
                return true;
        return false;
    };
    for (std::size_t i = 0; i < copy_has.size(); i += std::strlen(copy_has.data() + i) + 1)
        if (!listed(have, copy_has.data() + i) && ::fremovexattr(to, copy_has.data() + i) != 0)
            return false;
    std::vector<char> value;
    for (std::size_t i = 0; i < have.size(); i += std::strlen(have.data() + i) + 1) {
        const char* name = have.data() + i;
        const ssize_t n = ::fgetxattr(from, name, nullptr, 0);
        if (n < 0)
            return false;
        value.resize(static_cast<std::size_t>(n));
        const ssize_t got = n ? ::fgetxattr(from, name, value.data(), value.size()) : 0;
        if (got < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0)
            return false;
    }
    return true;
}

// A new file: created exclusively, so that a failed one is known to be ours to remove.
// Nothing was there to lose, so it is not synced.
WriteOutcome create_new(const NativeString& target, const Content& content, bool& raced) {
    const int raw =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (raw < 0) {
        raced = errno == EEXIST;
        return failure(errno);
    }
    Fd fd(raw);
    std::string reason;
    int error = write_content(fd.get(), content, reason);
    if (fd.close() != 0 && error == 0)
        error = errno;
    if (error == 0)
        return {};
    ::unlink(target.c_str());
    return error < 0 ? failure(std::move(reason)) : failure(error);
}

enum class Step { Done, NotThisWay };

// The new report in a temporary file beside the old one, renamed over it once complete.
// NotThisWay when the file's identity cannot be carried over or the folder takes no new file;
// nothing has been changed then.
Step replace_by_rename(int old_fd, const struct stat& old_st, const NativeString& target,
                       const Content& content, WriteOutcome& outcome) {
    const std::size_t slash = target.rfind('/');
    const NativeString name = slash == NativeString::npos ? target : target.substr(slash + 1);
    NativeString temp = folder_of(target) + "/." + name.substr(0, 200) + ".XXXXXX";
    const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0)
        return Step::NotThisWay;
    Fd fd(raw);
    auto give_up = [&] {
        ::unlink(temp.c_str());
        return Step::NotThisWay;
    };
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return give_up();
    // Owner before mode: a change of owner clears the set-id bits.
    if ((st.st_uid != old_st.st_uid || st.st_gid != old_st.st_gid) &&
        ::fchown(fd.get(), old_st.st_uid, old_st.st_gid) != 0)
        return give_up();
    if (::fchmod(fd.get(), old_st.st_mode & 07777) != 0 || !copy_xattrs(old_fd, fd.get()))
        return give_up();

    // The old report must survive until the new one is on the disk, so sync before renaming;
    // this also brings out write errors that some file systems report only then.
    std::string reason;
    int error = write_content(fd.get(), content, reason, true);
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    if (fd.close() != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        outcome = error < 0 ? failure(std::move(reason)) : failure(error);
        return Step::Done;
    }
    // A sticky folder refuses to let us rename over a file of another owner.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return give_up();
    const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir); // best effort: the rename itself is already done
        ::close(dir);
    }
    outcome = {};
    return Step::Done;
}

// Reserves room for size bytes in the file without changing what it holds; 0 or errno.
int reserve(int fd, const struct stat& st, std::size_t size) {
#ifdef __linux__
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
        return 0;
    const int error = errno;
    if (error != EOPNOTSUPP && error != ENOSYS) {
        // Give back what a partial reservation took beyond the end; the bytes stay as they are.
        struct stat now;
        if (::fstat(fd, &now) == 0 && now.st_blocks > st.st_blocks)
            (void)::ftruncate(fd, st.st_size);
        return error;
    }
#endif
    // No reservation on this file system: write the part beyond the old end first and sync
    // it, so that a full disk shows up while the old bytes are untouched; then cut back.
    if (static_cast<off_t>(size) <= st.st_size)
        return 0;
    return -1;
}

// The same file written over: it keeps its inode, so every hard link, its owner, mode and
// attributes. A failure after the reservation (an I/O error) leaves it partly rewritten.
WriteOutcome overwrite_in_place(Fd& fd, const struct stat& st, std::string_view bytes) {
    std::string_view head = bytes;
    const int reserved = bytes.empty() ? 0 : reserve(fd.get(), st, bytes.size());
    if (reserved > 0)
        return failure(reserved);
    if (reserved < 0) {
        const auto old_size = static_cast<std::size_t>(st.st_size);
        int error = write_all(fd.get(), bytes.substr(old_size), st.st_size);
        if (error == 0 && ::fdatasync(fd.get()) != 0)
            error = errno;
        if (error != 0) {
            (void)::ftruncate(fd.get(), st.st_size);
            return failure(error);
        }
        head = bytes.substr(0, old_size);
    }
    int error = write_all(fd.get(), head, 0);
    if (error == 0 && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        error = errno;
    if (fd.close() != 0 && error == 0)
        error = errno;
    return error ? failure(error) : WriteOutcome{};
}

WriteOutcome write_content(const NativeString& path, const Content& content) {
    if (path.find('\0') != NativeString::npos)
        return failure(EINVAL);
    // A file that appears or vanishes while we look sends us round again.
    for (int attempt = 0;; ++attempt) {
        NativeString target;
        if (const int error = final_target(path, target))
            return failure(error);
        // Without O_TRUNC nothing is changed yet; without blocking, since a named pipe with no
        // reader would wait for one for good.
        const int raw = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (raw < 0) {
            const int error = errno;
            if (error == ENOENT) {
                bool raced = false;
                WriteOutcome out = create_new(target, content, raced);
                if (raced && attempt < 3)
                    continue;
                return out;
            }
            struct stat st;
            if (error == ENXIO && ::stat(target.c_str(), &st) == 0) // a pipe without reader
                return failure(not_a_file(st.st_mode));
            return failure(error);
        }
        Fd fd(raw);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            return failure(errno);
        if (S_ISCHR(st.st_mode)) {
            // A device such as /dev/null takes the bytes as they come.
            const int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags >= 0)
                ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
            std::string reason;
            int error = write_content(fd.get(), content, reason);
            if (fd.close() != 0 && error == 0)
                error = errno;
            if (error < 0)
                return failure(std::move(reason));
            return error ? failure(error) : WriteOutcome{};
        }
        if (!S_ISREG(st.st_mode))
            return failure(not_a_file(st.st_mode));
        if (st.st_nlink == 1) {
            WriteOutcome out;
            if (replace_by_rename(fd.get(), st, target, content, out) == Step::Done)
                return out;
        }
        std::string whole, reason;
        if (!gather(content, whole, reason))
            return failure(std::move(reason));
        return overwrite_in_place(fd, st, content.fill ? std::string_view(whole) : content.bytes);
    }
}

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes) {
    return write_content(path, Content{bytes, nullptr});
}

WriteOutcome write_file(const NativeString& path, const Fill& fill) {
    return write_content(path, Content{{}, &fill});
}

} // namespace kestovar
