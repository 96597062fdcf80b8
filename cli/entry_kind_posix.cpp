#include "entry_kind.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestovar::cli {

FolderProbe::~FolderProbe() {
    for (const Held& h : held_)
        ::close(h.fd);
}

// The deepest held folder that holds `folder`, opening `folder` itself where none does or where
// the held one lies more than kDepth names above it. Returns the index in held_, or -1.
int FolderProbe::anchor(NativeView folder) {
    while (!held_.empty() && (held_.back().length > folder.size() ||
                              folder.substr(0, held_.back().length) !=
                                  NativeView(path_).substr(0, held_.back().length))) {
        ::close(held_.back().fd);
        held_.pop_back();
    }
    const std::size_t at = held_.empty() ? 0 : held_.back().length;
    if (!held_.empty() &&
        static_cast<std::size_t>(std::count(folder.begin() + at, folder.end(), '/')) < kDepth)
        return static_cast<int>(held_.size()) - 1;
    scratch_.assign(folder.substr(at));
    const int fd = ::openat(held_.empty() ? AT_FDCWD : held_.back().fd, scratch_.c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return held_.empty() ? -1 : static_cast<int>(held_.size()) - 1;
    if (held_.size() >= kKept) {
        ::close(held_.front().fd);
        held_.erase(held_.begin());
    }
    held_.push_back({folder.size(), fd});
    path_.assign(folder);
    return static_cast<int>(held_.size()) - 1;
}

bool FolderProbe::is_folder(NativeView folder, NativeView name) {
    struct stat st;
    const int held = folder.empty() ? -1 : anchor(folder);
    if (held < 0) {
        scratch_.assign(folder);
        scratch_.append(name);
        return ::stat(scratch_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // A few names below a held folder: looked up from there, with no descriptor of its own.
    const Held& h = held_[static_cast<std::size_t>(held)];
    scratch_.assign(folder.substr(h.length));
    scratch_.append(name);
    return ::fstatat(h.fd, scratch_.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

} // namespace kestovar::cli
