#pragma once

#include "dir_listing.h"
#include "exclude.h"
#include "stop_source.h"
#include "tree_walk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestovar {

// What a walk tells its caller. Called on the walking thread.
class WalkVisitor {
  public:
    virtual ~WalkVisitor() = default;
    // An entry whose path is longer than the threshold; `path` is valid only during the call.
    // `kind` is what the listing said of it, so that nothing need ask the system again.
    virtual void hit(NativeView path, std::uint64_t length, EntryKind kind) = 0;
    // A directory that could not be opened or whose listing failed; nothing in it was tested.
    // When folders still to visit could no longer be reached (an ancestor was removed or
    // swapped for a link), the first of them is named once, and `error.more_folders` tells
    // how many more were skipped with it.
    virtual void unreadable(NativeView path, const SysError& error) = 0;
};

// Depth-first walk of the trees under folder lines. Each directory's entries are tested
// directories first, then the rest, each group in listing order; then the directories are
// entered in listing order. Links below the top are tested but never entered.
//
// The walk keeps an explicit stack, so depth is bounded only by memory, and one shared path
// buffer, so a deep tree costs memory linear in its depth. The walking thread holds at most
// kOpenWindow directories open at once, whatever the tree's shape: an ancestor whose
// descriptor was closed is got back through ".." from the shallowest open one, or failing that
// by name from the top, and in either case only if it is still the directory that was listed.
// What a walk leaves out, shared read-only with the listers (which may outlive the walker).
struct WalkFilter {
    std::shared_ptr<const ExcludeSet> exclude; // may be null
    bool one_file_system = false;              // folders on another device are not entered
    std::atomic<std::uint64_t> device{0};      // the top's, set by the walking thread per walk
    bool other_device(const DirId& id) const {
        return one_file_system && id.known && id.device != device.load(std::memory_order_relaxed);
    }
};

class Walker final : public TreeWalk {
  public:
    ~Walker();
    // A threshold of UINT64_MAX stands for "larger than any length": nothing is a hit.
    Walker(std::uint64_t threshold, WalkVisitor& visitor, const std::atomic<bool>* stop = nullptr);
    // Stops when `stop` is requested, and is woken by it wherever it waits.
    Walker(std::uint64_t threshold, WalkVisitor& visitor, StopSource& stop);

    // Walks the tree under one folder line. `report_top_failure` says whether a top that
    // cannot be opened is reported as unreadable. Returns false when stopped.
    bool walk(const NativeString& top, bool report_top_failure = true) override;

    // Entries tested so far, over every walk of this walker; safe to read from any thread.
    // An entry is counted before it can be a hit, so read hits() first, then
    // entries_checked(), or take both with progress(), and checked is never below found.
    std::uint64_t entries_checked() const override {
        return entries_checked_.load(std::memory_order_acquire);
    }
    std::uint64_t hits() const override { return hits_.load(std::memory_order_acquire); }

    // Entries that `exclude` matches are neither tested nor counted as checked, and folders
    // among them are not entered. With `one_file_system`, a folder on another device than its
    // top is tested but not entered (as find -xdev). Set before the first walk. Listers match
    // path patterns on the path from the top that each folder listed ahead carries.
    void set_filter(std::shared_ptr<const ExcludeSet> exclude, bool one_file_system);
    // What each pattern left out, by index, over every walk. Counted by the walking thread
    // alone: read it once the walks are over, from that thread or after joining it.
    const std::vector<LeftOut>& left_out() const override { return left_out_; }
    std::uint64_t other_file_systems() const override { return other_file_systems_; }

    // The most directories the walking thread has held open at once.
    std::size_t peak_open() const { return peak_open_; }

    // Above 1, this many threads in all list folders: the calling thread and threads - 1
    // listers that list ahead of it. The calling thread lists whatever they have not taken yet,
    // and while it would wait for one of few listers it lists what comes next itself; the hits
    // still come in exactly the order above, on the calling thread, and are the same as with
    // one thread. 0 (the default) follows the machine: the cores this process may run on, up to
    // kMaxThreads, asked once; 1 lists on the calling thread alone. The listers start with the
    // first folder worth listing ahead and serve every later walk of this walker; those that
    // cannot start are done without. While listings wait on the system rather than the cores
    // (a slow share), more are started as the walk finds itself waiting, up to 64 in all.
    void set_threads(unsigned threads) { threads_ = threads; }
    static unsigned machine_threads();
    static constexpr unsigned kMaxThreads = 16;
    // How many directories of the current path stay open at once; others are got back
    // when the walk returns to them.
    static constexpr std::size_t kOpenWindow = 32;
    // Listings made ahead and not yet walked are held to about this many bytes: a lister
    // starts no folder while they hold more.
    static constexpr std::size_t kLookaheadBytes = 64u << 20;
    // Descriptors the listers may take the walk up to, counted with the walking thread's and
    // with those that wait to be closed; the walking thread's own window comes on top. It is a
    // quarter of those free when a walk starts, within [kAheadDescriptors, kAheadDescriptorsMost],
    // and several threads are used only while at least kFreeForAhead are free.
    static constexpr std::size_t kAheadDescriptors = 96;
    static constexpr std::size_t kAheadDescriptorsMost = 4096;
    static std::size_t ahead_budget(std::uint64_t free_descriptors);
    static constexpr std::size_t kFreeForAhead = 4 * (kAheadDescriptors + kOpenWindow);
    // Folders listed by the threads that list ahead (not by the walking thread), over every
    // walk of this walker.
    std::uint64_t folders_listed_ahead() const;
    void set_lookahead_limit(std::size_t bytes) { lookahead_limit_ = bytes; }
    // The most bytes of listings held ahead at once, over every walk of this walker.
    std::size_t peak_lookahead_bytes() const;
    // The threads that list ahead, once started (0 before, or when none could start).
    unsigned listers() const;
    // Listers take folders only while a listing takes at least this long, smoothed over the
    // last few: a cheaper one costs more to hand over than to make. A handover is a claim and
    // a look at a flag, so even folders on a local disk are worth listing ahead.
    void set_ahead_floor(std::chrono::microseconds floor) { ahead_floor_ = floor; }
    static constexpr std::chrono::microseconds kAheadFloor{4};
    // Wakes a walk that waits for a listing, so that it sees a stop set from another thread.
    void wake();

  private:
    // A folder's subfolders, names packed, in listing order; shared read-only with the
    // listers once filled.
    struct Subdirs {
        NativeString names;
        std::vector<std::uint32_t> ends;
        std::size_t size() const { return ends.size(); }
        NativeView name(std::size_t i) const {
            const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
            return NativeView(names).substr(begin, ends[i] - begin);
        }
        std::size_t bytes() const {
            return names.size() * sizeof(NativeChar) + ends.size() * sizeof(std::uint32_t);
        }
    };
    class Lookahead;
    struct Node;
    struct Slot;
    struct Position;

    struct Frame {
        std::shared_ptr<Directory> dir;      // shared only with listers opening its subfolders
        DirId id;                            // who it was when first opened
        std::size_t path_bytes = 0;          // this directory's path is path_[0, path_bytes)
        std::size_t name_offset = 0;         // where its own name starts in path_
        std::uint64_t path_chars = 0;        // its path length
        std::shared_ptr<Subdirs> subs;       // names still to visit from `next` on
        std::shared_ptr<Node> node;          // what the listers know of it (several threads only)
        std::shared_ptr<const Position> pos; // where it comes, once the listers need to know
        std::uint32_t index = 0;             // its index among its parent's subfolders
        std::size_t next = 0;
        bool done() const { return !subs || next == subs->size(); }
    };

    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    std::uint64_t free_for_ahead(bool fresh = false);
    bool walk_tree(const NativeString& top, bool report_top_failure);
    void end_walk();
    std::shared_ptr<Directory> hold(Directory dir);
    // The error of a folder cut off from the walk, naming how many more went with it.
    static SysError with_more(SysError error, std::uint64_t more);
    bool test_entries(const EntryList& entries, std::size_t path_bytes, std::uint64_t path_chars);
    void keep_subdirs(Frame& frame, const EntryList& entries);
    bool process(Frame& frame);
    void publish(std::size_t depth);
    Directory open_child(std::size_t parent, NativeView name, SysError& error);
    std::size_t pop(std::size_t depth);
    bool climb(std::size_t to, SysError& error);
    std::size_t reopen_by_name(std::size_t to, SysError& error);
    std::size_t cut_off(std::size_t lost, std::size_t j, std::size_t depth, const SysError& error);
    void close_frame(std::size_t index);
    void opened();

    std::uint64_t threshold_;
    WalkVisitor& visitor_;
    const std::atomic<bool>* stop_;
    std::atomic<std::uint64_t> entries_checked_{0};
    std::atomic<std::uint64_t> hits_{0};
    std::shared_ptr<WalkFilter> filter_; // null when nothing is left out
    std::vector<LeftOut> left_out_;
    std::uint64_t other_file_systems_ = 0; // folders not entered by one_file_system
    std::size_t relative_from_ = 0;        // where paths relative to the top start in path_
    bool left_out(NativeView name, std::size_t path_bytes, bool sep, bool folder, bool count);

    NativeString path_;
    std::vector<Frame> frames_; // kept across pushes and pops so their buffers are reused
    EntryList entries_;
    std::size_t low_open_ = 0; // frames [low_open_, depth) are open, those below closed
    std::size_t open_now_ = 0;
    std::size_t peak_open_ = 0;
    unsigned threads_ = 0;
    std::size_t lookahead_limit_ = kLookaheadBytes;
    std::chrono::microseconds ahead_floor_ = kAheadFloor;
    std::chrono::steady_clock::duration listing_took_{0};
    // Folders entered in this walk. The listers get none before kWarmUpFolders (unless
    // listings are slow, or the floor is 0): a walk that small ends before they pay.
    std::size_t folders_this_walk_ = 0;
    bool budget_known_ = false;  // the listers' descriptor budget is set for this walk
    std::size_t recount_at_ = 0; // too few were free: counted again at this many folders
    static constexpr std::size_t kRecountAfter = 64;
    static constexpr std::size_t kWarmUpFolders = 16;
    // Descriptors found free, and when: counting them costs a listing of /proc/self/fd, too
    // dear to make for every folder operand.
    std::uint64_t free_seen_ = 0;
    std::chrono::steady_clock::time_point free_seen_at_{};
    static constexpr std::chrono::milliseconds kFreeCountAge{50};
    std::shared_ptr<Lookahead> pool_; // the listers, once started; shared with them
    Lookahead* ahead_ = nullptr;      // pool_ while a walk uses it; set under wake_mutex_
    std::mutex wake_mutex_;
    StopSource::Subscription stop_subscription_; // last: let go before anything it wakes
};

} // namespace kestovar
