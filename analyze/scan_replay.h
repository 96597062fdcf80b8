#pragma once

// Saved scans replayed into a run in place of a walk: each folder operand of each saved scan,
// in their order, as the walk of that folder line, with the hits its file holds.
//
// The run's folder lines are the saved scans' operands one after the other (SavedScans::
// folders), and the run walks them in that order; a hit belongs to the folder line whose path
// it lies beneath. A folder line given twice is walked twice by the earlier run: its second
// walk begins where a hit repeats the first walk's first path.
//
// Whatever goes wrong with a file (a damaged line, a hit beneath none of its folder lines, a
// file shorter than its header's count) stops the replay: the file is reported through the
// visitor as one that could not be read, with the line, and the stop source is stopped, so
// that no report is saved from part of a scan.

#include "saved_scan.h"
#include "stop_source.h"
#include "tree_walk.h"
#include "walk.h"

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace kestovar {

// The saved scans of one run, each opened with its header read, in the order given.
struct SavedScans {
    std::vector<NativeString> files;
    std::vector<std::unique_ptr<SavedScan>> scans;

    // Opens each file and reads its header: false with the reason at the first that fails.
    bool open(const std::vector<NativeString>& files, std::string& error);
    // All the folder lines, source after source.
    std::vector<NativeString> folders() const;
    // For each folder line of folders(), the index of its source.
    std::vector<std::uint32_t> source_of_folder() const;
    const SavedScanHeader& header(std::size_t source) const { return scans[source]->header(); }
    std::size_t size() const { return scans.size(); }
};

class ScanReplay final : public TreeWalk {
  public:
    // `threshold`: a threshold run's, each hit's length checked against it; none for a rules
    // run, whose hits the run's checker measures again.
    ScanReplay(SavedScans& scans, std::optional<std::uint64_t> threshold, WalkVisitor& visitor,
               StopSource& stop);

    bool walk(const NativeString& top, bool report_top_failure = true) override;
    std::uint64_t entries_checked() const override { return checked_.load(); }
    std::uint64_t hits() const override { return hits_.load(); }

  private:
    bool fail(const std::string& reason);
    // Reads the next hit of the current source into next_; false at its end or on failure.
    bool read_next();
    bool beneath(NativeView top, NativeView path) const;

    SavedScans& scans_;
    const std::optional<std::uint64_t> threshold_;
    WalkVisitor& visitor_;
    StopSource& stop_;
    std::vector<NativeString> folders_;
    std::vector<std::uint32_t> source_of_;
    std::size_t cursor_ = 0;        // the next folder line to walk
    std::size_t source_ = SIZE_MAX; // the source being read
    std::uint64_t source_hits_ = 0; // hits replayed of it
    std::optional<SavedHit> next_;  // read, and not yet replayed
    bool source_done_ = false;      // its file is read to the end
    std::atomic<std::uint64_t> checked_{0}, hits_{0};
};

} // namespace kestovar
