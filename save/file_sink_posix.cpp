#include "file_sink.h"

#include "sys_error.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// How a report replaces a file (see write_file):
// - no file there yet: the report is written into an unnamed temporary file in the folder
//   (O_TMPFILE) or, where the file system has none, a named and locked one, synced, and linked
//   in under its name, which fails if a file appeared meanwhile;
// - a regular file with one name in a folder we may write: the same temporary file takes the
//   new bytes, the old file's owner, mode and extended attributes, is synced, linked in under a
//   hidden name and renamed over the old file, so the old report stays whole until the new one
//   is;
// - otherwise (more hard links, a folder we may not write, an owner we cannot give away, a
//   rename that a sticky folder refuses): the file is written over in place. Its old bytes are
//   first copied to a synced kept copy, its new size is reserved so that a full disk fails
//   before a byte is touched, and any failure afterwards puts the old bytes back.
// Every descriptor, temporary name and kept copy is owned by an object that undoes it unless
// the save was committed, so that an exception leaves nothing behind either.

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

  private:
    int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

// Takes the pieces of a fill to the descriptor on one writer thread, so that making the next
// piece and writing this one overlap. At most one piece is in flight; the mutex guards it, the
// flags and the first error. Without a thread the pieces are written on the caller's.
class PieceWriter {
  public:
    PieceWriter(int fd, bool synced) : fd_(fd), synced_(synced) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // no thread to be had: write inline
        }
    }
    ~PieceWriter() { finish(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    bool take(std::string& piece) {
        if (!thread_.joinable()) {
            if (error_ == 0)
                error_ = write_piece(piece);
            piece.clear();
            return error_ == 0;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (error_ != 0) {
            piece.clear();
            return false;
        }
        in_flight_.swap(piece);
        piece.clear();
        busy_ = true;
        changed_.notify_all();
        return true;
    }

    // Waits for the last piece; 0 or the first errno.
    int finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        return error_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || done_; });
            if (!busy_)
                return;
            lock.unlock();
            const int e = write_piece(in_flight_);
            lock.lock();
            if (error_ == 0)
                error_ = e;
            busy_ = false;
            changed_.notify_all();
        }
    }

    int write_piece(const std::string& piece) {
        const int e = write_all(fd_, piece);
#ifdef SYNC_FILE_RANGE_WRITE
        // A file that will be synced starts on its way to the disk now, not at the end.
        if (e == 0 && synced_)
            ::sync_file_range(fd_, written_, static_cast<off_t>(piece.size()),
                              SYNC_FILE_RANGE_WRITE);
#endif
        written_ += static_cast<off_t>(piece.size());
        return e;
    }

    const int fd_;
    const bool synced_;
    off_t written_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string in_flight_;
    bool busy_ = false;
    bool done_ = false;
    int error_ = 0;
    std::thread thread_;
};

// Writes the content at the descriptor's position: 0, an errno value, or -1 when the fill gave
// up (its reason in `reason`).
int write_content(int fd, const Content& content, std::string& reason, bool synced = false) {
    if (!content.fill)
        return write_all(fd, content.bytes);
    PieceWriter writer(fd, synced);
    reason = (*content.fill)([&](std::string& piece) { return writer.take(piece); });
    const int error = writer.finish();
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

// Temporary files left by a save that was killed carry this mark after a dot and the report's
// name, and six random characters after it.
constexpr std::string_view kTempMark = ".kestovar-save-";
constexpr std::size_t kRandomChars = 6;

NativeString temp_prefix(const NativeString& folder, const NativeString& name) {
    return folder + "/." + name.substr(0, 200) + NativeString(kTempMark);
}

NativeString random_chars() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine(std::random_device{}() ^
                                        (static_cast<std::uint64_t>(::getpid()) << 32));
    NativeString s;
    for (std::size_t i = 0; i < kRandomChars; ++i)
        s.push_back(kChars[engine() % (sizeof kChars - 1)]);
    return s;
}

// Removes the temporary files of earlier saves of `name` in folder whose writer is gone: a
// writer holds a lock on its file for as long as it lives.
void remove_leftovers(const NativeString& folder, const NativeString& name) {
    const NativeString prefix = "." + name.substr(0, 200) + NativeString(kTempMark);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<NativeString> found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view entry(e->d_name);
        if (entry.size() == prefix.size() + kRandomChars &&
            entry.substr(0, prefix.size()) == prefix)
            found.emplace_back(entry);
    }
    ::closedir(dir);
    for (const NativeString& entry : found) {
        const NativeString path = folder + "/" + entry;
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st, now;
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::lstat(path.c_str(), &now) == 0 && same_file(st, now))
            ::unlink(path.c_str());
    }
}

// Gives the unnamed file behind fd the name `name`; fails with EEXIST if it is taken.
int link_unnamed(int fd, const NativeString& name) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    int error = errno;
#ifdef AT_EMPTY_PATH
    if (error == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0; // no /proc; this one needs a privilege
    if (error == ENOENT)
        error = errno;
#endif
    return error;
}

// A temporary file in a folder, locked for as long as it is open. Unnamed (O_TMPFILE) where
// the system allows, so that a killed process leaves nothing; otherwise, and from the moment
// it is linked in for a rename, under a name that remove_leftovers knows. Removed unless
// committed.
class TempFile {
  public:
    explicit TempFile(NativeString prefix) : prefix_(std::move(prefix)) {}
    ~TempFile() {
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }

    // 0 or errno. The mode is the one a new file would get, the umask applied.
    int open(const NativeString& folder, bool unnamed, mode_t mode) {
#ifdef O_TMPFILE
        if (unnamed) {
            const int raw = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
            if (raw >= 0) {
                fd_.reset(raw);
                (void)::flock(raw, LOCK_EX | LOCK_NB);
                return 0;
            }
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return errno;
        }
#endif
        (void)unnamed;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const NativeString name = prefix_ + random_chars();
            const int raw =
                ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (raw < 0) {
                if (errno == EEXIST)
                    continue;
                return errno;
            }
            fd_.reset(raw);
            name_ = name;
            const int held = lock_under_name();
            if (held >= 0)
                return held; // 0, or an error: the file is ours to remove
            name_.clear();   // a later save took it for a leftover before we held it
            fd_.reset(-1);
        }
        return EEXIST;
    }

    // An unnamed file takes a hidden name, locked as the file is, for the rename.
    int name_it() {
        if (!name_.empty())
            return 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const NativeString name = prefix_ + random_chars();
            const int error = link_unnamed(fd_.get(), name);
            if (error == EEXIST)
                continue;
            if (error == 0)
                name_ = name;
            return error;
        }
        return EEXIST;
    }

    // Puts the file in place as `target`, which must not exist: EEXIST when it does.
    int link_new(const NativeString& target) {
        if (name_.empty())
            return link_unnamed(fd_.get(), target);
        if (::link(name_.c_str(), target.c_str()) == 0) {
            ::unlink(name_.c_str());
            name_.clear();
            return 0;
        }
        int error = errno;
        if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EMLINK)
            return error;
            // A file system without hard links.
#ifdef RENAME_NOREPLACE
        if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            name_.clear();
            return 0;
        }
        error = errno;
        if (error != EINVAL && error != ENOSYS)
            return error;
#endif
        if (::rename(name_.c_str(), target.c_str()) != 0)
            return errno;
        name_.clear();
        return 0;
    }

    // Renames the named file over target; 0 or errno.
    int rename_over(const NativeString& target) {
        if (::rename(name_.c_str(), target.c_str()) != 0)
            return errno;
        name_.clear();
        return 0;
    }

  private:
    // 0 once the named file is locked and still ours; -1 when a later save took it for a
    // leftover (and removes it); or errno.
    int lock_under_name() {
        // A file system without locks has no leftover removal either.
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL &&
            errno != EOPNOTSUPP)
            return errno == EWOULDBLOCK ? -1 : errno;
        struct stat st, now;
        if (::fstat(fd_.get(), &st) != 0)
            return errno;
        if (st.st_nlink == 0)
            return -1;
        if (::lstat(name_.c_str(), &now) != 0)
            return errno == ENOENT ? -1 : errno;
        return same_file(st, now) ? 0 : -1;
    }

    const NativeString prefix_;
    Fd fd_;
    NativeString name_; // empty while unnamed
};

// A new file: made whole and synced in a temporary file, then linked in under its name,
// which fails if a file appeared there meanwhile (raced).
WriteOutcome create_new(const NativeString& target, const Content& content, bool& raced) {
    const NativeString folder = folder_of(target);
    remove_leftovers(folder, name_of(target));
    for (const bool unnamed : {true, false}) {
        TempFile temp(temp_prefix(folder, name_of(target)));
        if (const int error = temp.open(folder, unnamed, 0666))
            return failure(error);
        std::string reason;
        int error = write_content(temp.fd(), content, reason, true);
        if (error == 0 && ::fsync(temp.fd()) != 0)
            error = errno;
        if (error != 0)
            return error < 0 ? failure(std::move(reason)) : failure(error);
        error = temp.link_new(target);
        if (error == EEXIST) {
            raced = true;
            return failure(error);
        }
        // An unnamed file that cannot be linked (no /proc to link it through) is made again
        // under a name.
        if (error == ENOENT && unnamed && ::access(folder.c_str(), F_OK) == 0)
            continue;
        if (error != 0)
            return failure(error);
        sync_folder(folder);
        return {};
    }
    return failure(ENOENT);
}

enum class Step { Done, NotThisWay };

// The errors of a rename that writing in place can get round: a sticky folder refuses to let
// us replace a file of another owner, a file in use or a mount point cannot be replaced.
bool rename_can_fall_back(int error) {
    return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

// The new report in a temporary file beside the old one, renamed over it once complete.
// NotThisWay when the file's identity cannot be carried over, the folder takes no new file or
// the rename is refused for a reason that writing in place gets round; nothing has been
// changed then.
Step replace_by_rename(int old_fd, const struct stat& old_st, const NativeString& target,
                       const Content& content, WriteOutcome& outcome) {
    const NativeString folder = folder_of(target);
    for (const bool unnamed : {true, false}) {
        TempFile temp(temp_prefix(folder, name_of(target)));
        if (const int error = temp.open(folder, unnamed, 0600)) {
            if (error == EACCES || error == EPERM)
                return Step::NotThisWay;
            outcome = failure(error);
            return Step::Done;
        }
        struct stat st;
        if (::fstat(temp.fd(), &st) != 0)
            return Step::NotThisWay;
        // Owner before mode: a change of owner clears the set-id bits.
        if ((st.st_uid != old_st.st_uid || st.st_gid != old_st.st_gid) &&
            ::fchown(temp.fd(), old_st.st_uid, old_st.st_gid) != 0)
            return Step::NotThisWay;
        if (::fchmod(temp.fd(), old_st.st_mode & 07777) != 0 || !copy_xattrs(old_fd, temp.fd()))
            return Step::NotThisWay;

        // The old report must survive until the new one is on the disk, so sync before
        // renaming; this also brings out write errors that some file systems report only then.
        std::string reason;
        int error = write_content(temp.fd(), content, reason, true);
        if (error == 0 && ::fsync(temp.fd()) != 0)
            error = errno;
        if (error != 0) {
            outcome = error < 0 ? failure(std::move(reason)) : failure(error);
            return Step::Done;
        }
        error = temp.name_it();
        if (error == ENOENT && unnamed)
            continue; // no /proc to link it through: made again under a name
        if (error == 0)
            error = temp.rename_over(target);
        if (error != 0) {
            if (rename_can_fall_back(error))
                return Step::NotThisWay;
            outcome = failure(error);
            return Step::Done;
        }
        sync_folder(folder);
        outcome = {};
        return Step::Done;
    }
    return Step::NotThisWay;
}

// Makes each missing folder of path (absolute), private to the user; true when path is a
// folder of ours at the end.
bool make_private_folder(const NativeString& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const NativeString part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Where the old content of a file written over in place is kept, in order: the user's state
// folder, or a private folder in /var/tmp, which outlasts a restart too.
std::vector<NativeString> kept_folders() {
    std::vector<NativeString> candidates;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        candidates.push_back(NativeString(state) + "/kestovar/kept");
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        candidates.push_back(NativeString(home) + "/.local/state/kestovar/kept");
    candidates.push_back("/var/tmp/kestovar-kept-" + std::to_string(::geteuid()));
    return candidates;
}

// The first of them that is or can be made a folder of ours; empty when none can.
NativeString kept_folder() {
    for (const NativeString& folder : kept_folders())
        if (make_private_folder(folder))
            return folder;
    return {};
}

NativeString kept_name(int fd, const struct stat& st);

// The copy that an interrupted save of this file left, in any of the folders; empty if none.
// A copy that a killed save had not finished yet is removed on the way.
NativeString kept_copy_of(int fd, const struct stat& st) {
    const NativeString name = kept_name(fd, st);
    NativeString found;
    for (const NativeString& folder : kept_folders()) {
        struct stat kept;
        if (::lstat(folder.c_str(), &kept) != 0)
            continue;
        remove_leftovers(folder, name);
        const NativeString path = folder + "/" + name;
        if (found.empty() && ::lstat(path.c_str(), &kept) == 0 && S_ISREG(kept.st_mode))
            found = path;
    }
    return found;
}

// The kept copy's name: the file's device and inode, and its birth time where the system
// tells it, so that a later file that reuses the inode is not taken for it.
NativeString kept_name(int fd, const struct stat& st) {
    char name[128];
    unsigned long long born_s = 0, born_ns = 0;
#ifdef STATX_BTIME
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        born_s = static_cast<unsigned long long>(sx.stx_btime.tv_sec);
        born_ns = sx.stx_btime.tv_nsec;
    }
#else
    (void)fd;
#endif
    std::snprintf(name, sizeof name, "%llx-%llx-%llx.%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), born_s, born_ns);
    return name;
}

// Copies all of from (from its start) to the position of to; 0 or errno.
int copy_whole(int from, int to, off_t size) {
    off_t done = 0;
    while (done < size) {
        off_t in_at = done;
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
        while (done < size) {
            const ssize_t got = ::pread(from, buffer.data(), buffer.size(), done);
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

// The old content of a file being written over in place, in a synced copy that outlives the
// process. Unless committed, whatever was changed in the file is put back from the copy, also
// when an exception leaves the save; the copy goes once the file holds one whole report again.
class KeptCopy {
  public:
    KeptCopy(int target_fd) : target_(target_fd) {}
    ~KeptCopy() {
        if (!path_.empty() && !committed_)
            put_back();
    }
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;

    // Takes over the copy left by an interrupted save of this file, or makes one; "" or why not.
    std::string make(const NativeString& target, const struct stat& st) {
        if (NativeString left = kept_copy_of(target_, st); !left.empty()) {
            // The file may be mixed now: what the copy holds is its last whole report.
            path_ = std::move(left);
            changed_ = true;
            return {};
        }
        const NativeString folder = kept_folder();
        if (folder.empty())
            return "there is no folder to keep its old content in while it is written over";
        const NativeString name = kept_name(target_, st);
        const NativeString path = folder + "/" + name;
        Fd in(::open(target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        struct stat now;
        if (in.get() < 0 || ::fstat(in.get(), &now) != 0)
            return "cannot read it to keep a copy while it is written over: " +
                   sys_error(errno).reason;
        if (!same_file(now, st))
            return sys_error(ESTALE).reason;
        for (const bool unnamed : {true, false}) {
            TempFile temp(temp_prefix(folder, name));
            int error = temp.open(folder, unnamed, 0600);
            if (error == 0)
                error = copy_whole(in.get(), temp.fd(), st.st_size);
            if (error == 0 && ::fsync(temp.fd()) != 0)
                error = errno;
            if (error == 0)
                error = temp.name_it();
            if (error == ENOENT && unnamed)
                continue;
            if (error == 0)
                error = temp.rename_over(path);
            if (error != 0)
                return "cannot keep a copy of its old content while it is written over: " +
                       sys_error(error).reason;
            sync_folder(folder);
            path_ = path;
            return {};
        }
        return sys_error(ENOENT).reason;
    }

    // Before each change to the file.
    void changing() { changed_ = true; }

    // The file holds the new report, synced: the copy goes.
    void commit() {
        committed_ = true;
        ::unlink(path_.c_str());
        sync_folder(folder_of(path_));
    }

  private:
    // Puts the old bytes back; the copy stays where that fails, for the next save.
    void put_back() {
        if (!changed_) {
            ::unlink(path_.c_str());
            return;
        }
        Fd kept(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (kept.get() < 0 || ::fstat(kept.get(), &st) != 0 || ::lseek(target_, 0, SEEK_SET) != 0)
            return;
        if (copy_whole(kept.get(), target_, st.st_size) == 0 &&
            ::ftruncate(target_, st.st_size) == 0 && ::fdatasync(target_) == 0) {
            ::unlink(path_.c_str());
            sync_folder(folder_of(path_));
        }
    }

    const int target_;
    NativeString path_;
    bool changed_ = false;
    bool committed_ = false;
};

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

// The same file written over: it keeps its inode, so every hard link, its owner, mode and
// attributes. The old bytes are kept in a copy first and put back on any failure.
WriteOutcome overwrite_in_place(const NativeString& target, Fd& fd, const struct stat& st,
                                const Content& content) {
    // The copy comes first: one left by an interrupted save is put back even if this one
    // gives up.
    KeptCopy kept(fd.get());
    if (std::string why = kept.make(target, st); !why.empty())
        return failure(std::move(why));
    std::string whole, reason;
    if (!gather(content, whole, reason))
        return failure(std::move(reason));
    const std::string_view bytes = content.fill ? std::string_view(whole) : content.bytes;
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

// A stream (a device, a pipe with a reader) takes the content as it comes.
WriteOutcome write_stream(Fd& fd, const Content& content) {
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

WriteOutcome save(const NativeString& path, const Content& content, Pipes pipes) {
    if (path.find('\0') != NativeString::npos)
        return failure(EINVAL);
    // A file that appears, vanishes or changes while we look sends us round again.
    for (int attempt = 0;; ++attempt) {
        // Without O_TRUNC nothing is changed yet; without blocking, since a named pipe with no
        // reader would wait for one for good. The path itself is opened, so that /dev/stdout
        // and /dev/fd/N reach what they stand for.
        const int raw = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (raw < 0) {
            const int error = errno;
            if (error == ENOENT) {
                NativeString target;
                if (const int e = final_target(path, target))
                    return failure(e);
                bool raced = false;
                WriteOutcome out = create_new(target, content, raced);
                if (raced && attempt < 3)
                    continue;
                return out;
            }
            struct stat st;
            if (error == ENXIO && ::stat(path.c_str(), &st) == 0) {
                if (S_ISFIFO(st.st_mode) && pipes == Pipes::Streamed)
                    return failure("no program is reading from the pipe");
                return failure(not_a_file(st.st_mode));
            }
            return failure(error);
        }
        Fd fd(raw);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            return failure(errno);
        if (S_ISCHR(st.st_mode) || (S_ISFIFO(st.st_mode) && pipes == Pipes::Streamed))
            return write_stream(fd, content);
        if (!S_ISREG(st.st_mode))
            return failure(not_a_file(st.st_mode));
        NativeString target;
        if (const int e = final_target(path, target))
            return failure(e);
        struct stat named;
        if (::lstat(target.c_str(), &named) != 0 || !same_file(named, st)) {
            if (attempt < 3)
                continue;
            return failure(ESTALE);
        }
        remove_leftovers(folder_of(target), name_of(target));
        // A file that an interrupted in-place save left mixed is saved in place again, so that
        // its kept copy is put back should this save fail too, and removed once it succeeds.
        if (st.st_nlink == 1 && kept_copy_of(fd.get(), st).empty()) {
            WriteOutcome out;
            if (replace_by_rename(fd.get(), st, target, content, out) == Step::Done)
                return out;
        }
        return overwrite_in_place(target, fd, st, content);
    }
}

WriteOutcome guarded_save(const NativeString& path, const Content& content, Pipes pipes) {
    try {
        return save(path, content, pipes);
    } catch (const std::bad_alloc&) {
        // Everything the save made has been undone on the way out.
        return failure(ENOMEM);
    }
}

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes, Pipes pipes) {
    return guarded_save(path, Content{bytes, nullptr}, pipes);
}

WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes) {
    return guarded_save(path, Content{{}, &fill}, pipes);
}

} // namespace kestovar
