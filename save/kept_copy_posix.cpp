#include "kept_copy_posix.h"

#include "sink_io_posix.h"
#include "sys_error.h"
#include "temp_file_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kestovar::sink {

namespace {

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

} // namespace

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

std::string KeptCopy::make(const NativeString& target, const struct stat& st) {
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
        return "cannot read it to keep a copy while it is written over: " + sys_error(errno).reason;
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

void KeptCopy::commit() {
    committed_ = true;
    ::unlink(path_.c_str());
    sync_folder(folder_of(path_));
}

void KeptCopy::put_back() {
    if (!changed_) {
        ::unlink(path_.c_str());
        return;
    }
    Fd kept(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (kept.get() < 0 || ::fstat(kept.get(), &st) != 0 || ::lseek(target_, 0, SEEK_SET) != 0)
        return;
    if (copy_whole(kept.get(), target_, st.st_size) == 0 && ::ftruncate(target_, st.st_size) == 0 &&
        ::fdatasync(target_) == 0) {
        ::unlink(path_.c_str());
        sync_folder(folder_of(path_));
    }
}

} // namespace kestovar::sink
