#pragma once

// The descriptor primitives of the POSIX file sink: closing on every path out, writing and
// copying whole, syncing a folder, and the path of a report as links resolve it.

#include "file_sink.h"
#include "native_path.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kestovar::sink {

// The outcome of a failure with this errno value: a refusal of permission or another failure.
WriteOutcome failure(int code);
WriteOutcome failure(std::string reason);

// Closes the descriptor on every path out.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    // Hands the descriptor over to the caller.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all of bytes at offset (or at the current position when offset < 0); 0 or errno.
int write_all(int fd, std::string_view bytes, off_t offset = -1);

// A file written front to back that will be synced: each write is started on its way to the
// disk at once, and the pages more than kCached behind the end are waited for there and dropped
// from the cache, so that a file of any size takes a few pages of memory, used again and again,
// instead of a fresh page per 4 KiB. (Fresh pages are what a large write costs most on many
// machines, virtual ones above all.) The sync at the end still makes the file durable; this
// only frees clean pages early. Best effort: a failure here shows again at the sync.
class DropBehind {
  public:
    static constexpr off_t kCached = 16 << 20;
    // `count` bytes were just written at `at`, the end of what was written so far.
    void wrote(int fd, off_t at, std::size_t count);

  private:
    off_t dropped_ = 0; // the pages before it have left the cache
};

// Copies size bytes of from, from offset from_at, to the position of to; 0 or errno.
int copy_whole(int from, int to, off_t size, off_t from_at = 0);

NativeString folder_of(const NativeString& path);
NativeString name_of(const NativeString& path);

// Syncs the folder's entries, best effort.
void sync_folder(const NativeString& folder);

// Follows symbolic links at the end of path, so that a link keeps pointing at the report
// instead of being replaced by it. Returns the path of the last link's target, which need
// not exist yet.
int final_target(const NativeString& path, NativeString& target);

// Why a file of this mode takes no report.
std::string not_a_file(mode_t mode);

} // namespace kestovar::sink
