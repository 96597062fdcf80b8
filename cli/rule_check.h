#pragma once

// Measures each entry of a walk as its destination counts it and tells which rules it breaks.
//
// Cost per entry, which every entry of a rules run pays: the entry's folder is measured once
// (the walk gives a folder's entries one after the other), so an entry costs a comparison of
// its folder with the last one, one pass over its name, and the rules themselves. Nothing is
// allocated per entry once the buffers have grown, and decomposition (NFD) is made only where
// a rule asks for it and a name holds a character that decomposes.

#include "entry_kind.h"
#include "path_map.h"
#include "rules.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestovar::cli {

class RuleChecker {
  public:
    RuleChecker(const RuleSet& rules, std::vector<PathMap> maps);

    // Measures one entry by its full path. Returns true, with `hit` filled, when it breaks a
    // rule; `hit.path` then views `path`. `folder` is 1 for a folder, 0 for a file, as the walk
    // listed it, or -1 where that is not known (and is_folder asks).
    bool check(NativeView path, RuleHit& hit, int folder = -1);

    // Fill RuleHit::counted_path (off by default: it costs a copy of every path that is a hit).
    void set_counted_paths(bool on) { counted_paths_ = on; }

    // A new listing begins even where its folder is the one last seen (the same folder named
    // twice on the command line).
    void new_listing() { folder_known_ = false; }

    // Paths known to be folders (each without a final separator), such as the folders of the
    // entries still to come: they are taken as folders without asking. Held by the caller.
    void set_known_folders(const std::unordered_set<NativeView>* known) { known_folders_ = known; }

    // Whether an entry is a folder, asked only where a limit differs for files and folders and
    // the length is above the smaller one. By default the system is asked about the path, and
    // after the first entry of a listing that is no folder, nothing more (see is_folder).
    using FolderTest = bool (*)(void* context, NativeView folder, NativeView name);
    void set_folder_test(FolderTest test, void* context) {
        folder_test_ = test;
        folder_context_ = context;
    }

    // The counts of a text of the native kind, in every unit, without and with NFD: index
    // unit + 3 * nfd.
    using Counts = std::array<std::uint64_t, 6>;
    static Counts count(NativeView text, bool nfd);

  private:
    void measure_folder(NativeView folder_with_separator);
    bool is_folder(NativeView path, std::size_t name_at);
    std::uint64_t pick(const Counts& c, Measure m) const {
        return c[static_cast<std::size_t>(m.unit) + (m.nfd ? 3 : 0)];
    }

    const RuleSet& rules_;
    std::vector<PathMap> maps_;
    bool nfd_ = false;
    bool need_chars_ = false;               // some rule looks at the name's characters
    std::array<bool, 128> ascii_refused_{}; // any ForbiddenChars rule refuses this ASCII unit

    // The folder last measured, with its separator, and what it counts at the destination.
    NativeString folder_;
    bool folder_known_ = false;
    int folder_map_ = -1;
    NativeString folder_counted_; // the folder as the destination counts it
    Counts folder_counts_{};
    // The ustar room of the folder's entries: the farthest separator, as UTF-8 bytes from the
    // start of the counted path (leading separators dropped), that a split may take.
    std::vector<std::uint64_t> split_room_;
    std::uint64_t leading_separators_ = 0;

    std::u32string name_; // the entry's name as code points; ill-formed units as U+FFFD
    std::size_t name_length_ = 0;
    std::vector<std::array<bool, 128>> first_chars_; // RefusedNames: possible first characters
    std::vector<std::vector<std::size_t>> fixed_;    // RefusedNames: each pattern's part before "*"
    bool counted_paths_ = false;

    FolderTest folder_test_ = nullptr;
    void* folder_context_ = nullptr;
    bool past_folders_ = false; // an entry of this listing was no folder
    const std::unordered_set<NativeView>* known_folders_ = nullptr;
    FolderProbe probe_;
};

} // namespace kestovar::cli
