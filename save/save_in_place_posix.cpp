#include "save_strategies_posix.h"

#include "kept_copy_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestovar::sink {

namespace {

// Reserves room for size bytes in the file without changing what it holds; 0, errno, or -1
// where the file system has no reservation.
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
    if (static_cast<off_t>(size) <= st.st_size)
        return 0;
    return -1;
}

} // namespace

WriteOutcome overwrite_in_place(const NativeString& target, Fd& fd, const struct stat& st,
                                const Content& content) {
    // The copy, the gathering and the reservation all come before the first changed byte, so
    // that between it and the sync there are only the writes.
    KeptCopy kept(fd.get());
    if (std::string why = kept.begin(target, st); !why.empty())
        return failure(std::move(why));
    std::string whole, reason;
    if (!gather(content, whole, reason))
        return failure(std::move(reason));
    const std::string_view bytes = content.fill ? std::string_view(whole) : content.bytes;
    if (std::string why = kept.seal(bytes); !why.empty())
        return failure(std::move(why));
    std::string_view head = bytes;
    const int reserved = bytes.empty() ? 0 : reserve(fd.get(), st, bytes.size());
    if (reserved > 0)
        return failure(reserved);
    if (reserved < 0) {
        // No reservation on this file system: write the part beyond the old end first and
        // sync it, so that a full disk shows up while the old bytes are untouched.
        const auto old_size = static_cast<std::size_t>(st.st_size);
        kept.changing();
        int error = write_all(fd.get(), bytes.substr(old_size), st.st_size);
        if (error == 0 && ::fdatasync(fd.get()) != 0)
            error = errno;
        if (error != 0)
            return failure(error);
        head = bytes.substr(0, old_size);
    }
    kept.changing();
    int error = write_all(fd.get(), head, 0);
    if (error == 0 && ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        error = errno;
    if (error == 0 && ::fdatasync(fd.get()) != 0)
        error = errno;
    if (error != 0)
        return failure(error);
    kept.commit(); // synced: the new report is there, whatever closing says
    return {};
}

} // namespace kestovar::sink
