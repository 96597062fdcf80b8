/*
 * Makes the temporary file a save writes to, moves it to its target name and clears away files
 * that dead saves left behind. A file starts unnamed where the system allows it, through open() or
 * adopt(), or else under a random name that name_ records. link_new() or rename_over() then gives
 * it the target name and empties name_. A lock held on the file tells remove_leftovers() that its
 * save is still alive.
 */
#include "temp_file_posix.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestovar::sink {

// The cut at 200 bytes leaves 55 of the usual 255 for the dot, the mark and the random characters.
// Names that agree in those 200 bytes share a prefix; the random part keeps them apart.
NativeString temp_prefix(const NativeString& folder, const NativeString& name) {
    return folder + "/." + name.substr(0, 200) + NativeString(kTempMark);
}

NativeString random_chars() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One engine for each thread needs no lock. A clash is still possible, so callers create the
    // name exclusively and retry on EEXIST.
    thread_local std::mt19937_64 engine(std::random_device{}() ^
                                        (static_cast<std::uint64_t>(::getpid()) << 32));
    NativeString s;
    for (std::size_t i = 0; i < kRandomChars; ++i)
        s.push_back(kChars[engine() % (sizeof kChars - 1)]);
    return s;
}

namespace {

// Gives the unnamed file behind fd the name `name`; fails with EEXIST if it is taken.
int link_unnamed(int fd, const NativeString& name) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link; AT_SYMLINK_FOLLOW makes linkat name the open file and
    // not that link.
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

} // namespace

bool is_leftover_name(std::string_view entry) {
    // "." NAME kTempMark XXXXXX, NAME not empty.
    const std::size_t tail = kTempMark.size() + kRandomChars;
    // The shortest match is a dot, one character of NAME and the tail. The test also keeps the
    // subtractions below from wrapping around.
    if (entry.size() < 2 + tail || entry.front() != '.')
        return false;
    if (entry.substr(entry.size() - tail, kTempMark.size()) != kTempMark)
        return false;
    for (const char c : entry.substr(entry.size() - kRandomChars))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    return true;
}

void remove_leftovers(const NativeString& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    // Names are gathered first, so that the folder is not changed while it is being read.
    std::vector<NativeString> found;
    while (const dirent* e = ::readdir(dir)) {
        if (is_leftover_name(e->d_name))
            found.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const NativeString& entry : found) {
        const NativeString path = folder + "/" + entry;
        // Only a lock of our own proves that no live save holds the file: where none can be
        // had (no locks on this file system, a file we may not read) it stays.
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st, now;
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Between the open and the lock the save may have renamed its file and let go of it. The
        // name is removed only if it still leads to the file that was locked.
        if (::lstat(path.c_str(), &now) == 0 && same_file(st, now))
            ::unlink(path.c_str());
    }
}

int TempFile::open(const NativeString& folder, bool unnamed, mode_t mode) {
#ifdef O_TMPFILE
    if (unnamed) {
        const int raw = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (raw >= 0) {
            fd_.reset(raw);
            (void)::flock(raw, LOCK_EX | LOCK_NB);
            return 0;
        }
        // These errors mean that unnamed files are not supported here, so a named one is tried;
        // others, such as EACCES, are final.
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
        // Between creating the file and locking it, another save's cleanup can lock and remove it;
        // a negative result means that happened, and a new name is tried.
        const int held = lock_under_name();
        if (held >= 0)
            return held; // 0, or an error: the file is ours to remove
        name_.clear();   // a later save took it for a leftover before we held it
        fd_.reset(-1);
    }
    return EEXIST;
}

int TempFile::adopt(const NativeString& folder, int fd) {
    struct stat file, dir;
    if (::fstat(fd, &file) != 0 || ::stat(folder.c_str(), &dir) != 0)
        return errno;
    // Only a regular file without a name is taken, and only on the folder's own device, since a
    // hard link cannot cross devices.
    if (!S_ISREG(file.st_mode) || file.st_nlink != 0 || file.st_dev != dir.st_dev)
        return EXDEV;
    // The duplicate can be closed without closing the caller's descriptor. Both share one open
    // file, and so its position and the lock.
    const int raw = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (raw < 0)
        return errno;
    fd_.reset(raw);
    (void)::flock(raw, LOCK_EX | LOCK_NB);
    return 0;
}

int TempFile::name_it() {
    if (!name_.empty())
        return 0;
    // Linking never replaces an existing file, so a taken name shows up as EEXIST and the next one
    // is drawn.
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

int TempFile::link_new(const NativeString& target) {
    if (name_.empty())
        return link_unnamed(fd_.get(), target);
    // link() fails with EEXIST where the target exists, so a file there is not overwritten. For a
    // moment the file has both names.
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

// Replaces an existing target in one step. rename() needs a source name, so an unnamed file must
// go through name_it() first.
int TempFile::rename_over(const NativeString& target) {
    if (::rename(name_.c_str(), target.c_str()) != 0)
        return errno;
    name_.clear();
    return 0;
}

// Returns 0 when the name still leads to our file, -1 when the file was lost to a cleanup, or an
// errno. The lock comes before the checks: once it is held, a cleanup that honours it can no
// longer remove the file.
int TempFile::lock_under_name() {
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
    // The name may exist again but belong to another file, so identity is compared too.
    return same_file(st, now) ? 0 : -1;
}

} // namespace kestovar::sink
