/*
 * Turns errno values into outcomes and gives the POSIX ways of saving their loops for writing,
 * copying and resolving links. The loops carry on after short transfers and EINTR, and hand back
 * the errno value itself, so callers need not read errno afterwards. Only DropBehind keeps state
 * between calls: how far the file has left the cache.
 */
#include "sink_io_posix.h"

#include "sys_error.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <vector>

namespace kestovar::sink {

WriteOutcome failure(int code) {
    const bool refused = code == EACCES || code == EPERM;
    return {refused ? WriteOutcome::Kind::Refused : WriteOutcome::Kind::Failed,
            sys_error(code).reason};
}

WriteOutcome failure(std::string reason) {
    return {WriteOutcome::Kind::Failed, std::move(reason)};
}

int write_all(int fd, std::string_view bytes, off_t offset) {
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
        // Without this a write that makes no progress would repeat for ever.
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void DropBehind::wrote(int fd, off_t at, std::size_t count) {
#if defined(SYNC_FILE_RANGE_WRITE) && defined(POSIX_FADV_DONTNEED)
    const off_t end = at + static_cast<off_t>(count);
    (void)::sync_file_range(fd, at, static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
    // Dropping goes in steps of at least kCached. With 1 MiB writes nothing is dropped until the
    // end reaches 32 MiB; then 0 to 16 MiB goes, and the next step comes at 48 MiB.
    if (end - dropped_ < 2 * kCached)
        return;
    const off_t until = end - kCached;
    // Only clean pages can be dropped, so the range is first written out and waited for.
    if (::sync_file_range(fd, dropped_, until - dropped_,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) == 0)
        (void)::posix_fadvise(fd, dropped_, until - dropped_, POSIX_FADV_DONTNEED);
    dropped_ = until;
#else
    (void)fd, (void)at, (void)count;
#endif
}

int copy_whole(int from, int to, off_t size, off_t from_at) {
    off_t done = 0;
    while (done < size) {
        // The source is read at an explicit offset, so its own position stays put, while the
        // target's position moves on with each copy.
        off_t in_at = from_at + done;
        const ssize_t n =
            ::copy_file_range(from, &in_at, to, nullptr, static_cast<std::size_t>(size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0)
            return EIO; // the file shrank under us
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
            return errno;
        // No copy in the kernel between these two: by hand.
        std::vector<char> buffer(1u << 20);
        // Carries on from done, since the kernel may have copied a part already; the target's
        // position is right for that without a seek.
        while (done < size) {
            const ssize_t got =
                ::pread(from, buffer.data(), std::min<std::size_t>(buffer.size(), size - done),
                        from_at + done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got < 0 ? errno : EIO;
            if (const int e = write_all(to, std::string_view(buffer.data(), got)))
                return e;
            done += got;
        }
    }
    return 0;
}

NativeString folder_of(const NativeString& path) {
    const std::size_t slash = path.rfind('/');
    // "report" gives ".", "/report" gives "/" and "/a/report" gives "/a".
    if (slash == NativeString::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

NativeString name_of(const NativeString& path) {
    const std::size_t slash = path.rfind('/');
    return slash == NativeString::npos ? path : path.substr(slash + 1);
}

void sync_folder(const NativeString& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir); // best effort: what it makes lasting is already done
        ::close(dir);
    }
}

int final_target(const NativeString& path, NativeString& target) {
    target = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0; // missing or not a link: opening it tells the rest
        // Forty links are followed and one more is an error, which ends a cycle of links. A
        // repeated read counts as a hop too.
        if (hops == 40)
            return ELOOP;
        std::vector<char> text(static_cast<std::size_t>(st.st_size) + 2);
        const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
        if (n < 0)
            return errno;
        // The buffer has two bytes more than lstat reported, so a full one means the text may have
        // been cut short.
        if (static_cast<std::size_t>(n) == text.size())
            continue; // grew while we looked; read it again
        const NativeString link(text.data(), static_cast<std::size_t>(n));
        // A relative link counts from the folder that holds it: "/a/b/link" to "../c" becomes
        // "/a/b/../c".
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

} // namespace kestovar::sink
