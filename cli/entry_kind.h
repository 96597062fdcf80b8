#pragma once

// Tells whether an entry is a folder: a directory, or a link to one (the link is followed).
// False where it cannot be told.

#include "native_path.h"

#include <cstddef>
#include <vector>

namespace kestovar::cli {

// Asks about entries one folder after another, in the order of a depth-first walk. On POSIX it
// keeps descriptors of a few folders on the way down (at most kKept, one every kDepth levels),
// so that an entry is looked up from a folder close above it, not from the top every time, and
// without a descriptor for every folder.
class FolderProbe {
  public:
    FolderProbe() = default;
    ~FolderProbe();
    FolderProbe(const FolderProbe&) = delete;
    FolderProbe& operator=(const FolderProbe&) = delete;

    // `folder` ends with a separator (or is empty, for a name relative to the current folder).
    bool is_folder(NativeView folder, NativeView name);

    static constexpr std::size_t kKept = 8;
    static constexpr std::size_t kDepth = 6;

  private:
#ifndef _WIN32
    int anchor(NativeView folder);
    struct Held {
        std::size_t length; // of the folder's path, separator included
        int fd;
    };
    NativeString path_;      // the deepest folder held, with its separator
    std::vector<Held> held_; // along path_, shallowest first
    NativeString scratch_;
#endif
};

} // namespace kestovar::cli
