#pragma once

// What a run needs of whatever walks its trees, whether it lists folder by folder (Walker) or
// reads a volume's own index: the same visitor calls, in the same order, and the counts.

#include "native_path.h"

#include <cstdint>
#include <vector>

namespace kestovar {

class TreeWalk {
  public:
    virtual ~TreeWalk() = default;

    // Walks the tree under one folder line, calling the visitor it was made with.
    // `report_top_failure` says whether a top that cannot be opened is reported as unreadable.
    // Returns false when stopped.
    virtual bool walk(const NativeString& top, bool report_top_failure = true) = 0;

    // Entries tested and hits found so far, over every walk; safe to read from any thread.
    // An entry is counted before it can be a hit, so checked is never below found when hits()
    // is read first, as progress() does.
    virtual std::uint64_t entries_checked() const = 0;
    virtual std::uint64_t hits() const = 0;

    // What a filter of entries to leave out left out, per pattern, over every walk (see
    // Walker::set_filter); empty where the walk was given none. Read once the walks are over.
    struct LeftOut {
        std::uint64_t folders = 0; // folders and links to folders
        std::uint64_t entries = 0; // all the rest
    };
    virtual const std::vector<LeftOut>& left_out() const {
        static const std::vector<LeftOut> none;
        return none;
    }

    // Folders on another file system than their top, not entered; read as left_out().
    virtual std::uint64_t other_file_systems() const { return 0; }

    struct Progress {
        std::uint64_t entries_checked = 0;
        std::uint64_t hits = 0;
    };
    Progress progress() const {
        const std::uint64_t found = hits();
        return {entries_checked(), found};
    }
};

} // namespace kestovar
