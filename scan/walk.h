#pragma once

#include "dir_listing.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kestovar {

// What a walk tells its caller. Called on the walking thread.
class WalkVisitor {
  public:
    virtual ~WalkVisitor() = default;
    // An entry whose path is longer than the threshold; `path` is valid only during the call.
    virtual void hit(NativeView path, std::uint64_t length) = 0;
    // A directory that could not be opened or whose listing failed; nothing in it was tested.
    virtual void unreadable(NativeView path, const SysError& error) = 0;
};

// Depth-first walk of the trees under folder lines. Each directory's entries are tested
// directories first, then the rest, each group in listing order; then the directories are
// entered in listing order. Links below the top are tested but never entered.
//
// The walk keeps an explicit stack, so depth is bounded only by memory, and one shared path
// buffer, so a deep tree costs memory linear in its depth.
class Walker {
  public:
    // A threshold of UINT64_MAX stands for "larger than any length": nothing is a hit.
    Walker(std::uint64_t threshold, WalkVisitor& visitor, const std::atomic<bool>* stop = nullptr);

    // Walks the tree under one folder line. `report_top_failure` says whether a top that
    // cannot be opened is reported as unreadable. Returns false when stopped.
    bool walk(const NativeString& top, bool report_top_failure = true);

    // Entries tested so far, over every walk of this walker; safe to read from any thread.
    std::uint64_t entries_checked() const {
        return entries_checked_.load(std::memory_order_relaxed);
    }
    std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }

    // How many directories of the current path stay open at once; deeper ones are reopened
    // from their nearest open ancestor when needed.
    static constexpr std::size_t kOpenWindow = 64;

  private:
    struct Frame {
        Directory dir;
        std::size_t path_bytes = 0;   // this directory's path is path_[0, path_bytes)
        std::size_t name_offset = 0;  // where its own name starts in path_
        std::uint64_t path_chars = 0; // its path length
        NativeString subdirs;         // names still to visit, packed
        std::vector<std::uint32_t> ends;
        std::size_t next = 0;
    };

    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    bool process(Frame& frame);
    bool reopen(std::size_t index, SysError& error);
    void count(std::uint64_t entries);

    std::uint64_t threshold_;
    WalkVisitor& visitor_;
    const std::atomic<bool>* stop_;
    std::atomic<std::uint64_t> entries_checked_{0};
    std::atomic<std::uint64_t> hits_{0};

    NativeString path_;
    std::vector<Frame> frames_; // kept across pushes and pops so their buffers are reused
    EntryList entries_;
};

} // namespace kestovar
