#pragma once

// Checks the entries of a walk against a rule set and hands the hits back strictly in the
// walk's order, operand boundaries included, on the thread that gives the entries.
//
// Invariants:
// 1. Order: Events::begin_top and Events::hit are called on the giving thread, in the order
//    in which new_walk() and add() were called. A boundary travels with the first batch after
//    it (Batch::tops), so no operand begins while hits of the one before are still out.
// 2. Threads: with workers, the giving thread only packs entries into batches of kBatch; up to
//    kWorkers threads check whole batches, each with a checker of its own, and the giving
//    thread takes finished batches back by number. Without workers (a terminal, or no thread
//    to be had) the giving thread checks each entry itself, and the hit is handed on at once.
// 3. Locks: mutex_ guards todo_, done_, spare_ and stopping_; nothing else is shared. A
//    batch belongs to exactly one thread at a time: the giver while filling_, a worker while
//    it checks it, the giver again from done_ on.
// 4. Budget: at most kInFlight batches exist at once; add() waits for one to come back when
//    that many are out. A batch is closed at kBatch entries or once its paths pass
//    kBatchBytes, whichever comes first, so that long paths (and the counted paths and
//    breaches that come back with them) hold a few megabytes in flight, not tens.

#include "checker.h"
#include "rules.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestovar::check {

class BatchChecker {
  public:
    static constexpr std::size_t kBatch = 4096;
    static constexpr std::size_t kBatchBytes = 256u << 10;
    static constexpr unsigned kWorkers = 3;
    static constexpr std::size_t kInFlight = 2 * kWorkers + 2;

    // What the checked walk hands on, in order (invariant 1).
    class Events {
      public:
        virtual ~Events() = default;
        virtual void begin_top(NativeView top) = 0;
        // `hit` and what it views are valid only during the call.
        virtual void hit(const Hit& hit) = 0;
    };

    // `counted_paths` fills Hit::counted_path; `threaded` allows workers.
    BatchChecker(const RuleSet& rules, const std::vector<PathMap>& maps, bool counted_paths,
                 bool threaded, Events& events);
    ~BatchChecker();
    BatchChecker(const BatchChecker&) = delete;
    BatchChecker& operator=(const BatchChecker&) = delete;

    // The walk of the next folder operand, `top`, begins.
    void new_walk(NativeView top);
    // Takes one entry of the walk, by its full path and the kind the walk listed it as; hands
    // on whatever batches have come back.
    void add(NativeView path, EntryKind kind);
    // Waits until every entry given has been checked, and hands on the rest.
    void finish();

    // Of the maps given, one each (by PathMap::origin, in the order given) of those through
    // which some entry was counted: what the reports may say was done. Call after finish().
    std::vector<const PathMap*> applied_maps() const;

    // Hits so far, counted as they are found; read by the progress line from its thread.
    const std::atomic<std::uint64_t>& hits() const { return hits_; }

  private:
    struct Batch {
        std::uint64_t number = 0;
        std::vector<NativeString> tops; // operands whose walks begin before the first entry
        NativeString paths;             // packed
        std::vector<std::size_t> ends;
        std::vector<EntryKind> kinds;
        // What checking gave: per hit, its entry, where its breaches end in `breaches`, and its
        // counted path.
        std::vector<std::size_t> hit_entries;
        std::vector<std::size_t> breach_ends;
        std::vector<Breach> breaches;
        std::vector<std::string> counted;
        std::vector<std::uint64_t> per_map; // entries counted through each map, by origin
    };

    void check_batch(RuleChecker& checker, Hit& hit, Batch& batch);
    void submit();
    void hand_on(Batch& batch);
    void take();
    void begin_tops(std::vector<NativeString>& tops);
    void work();

    const RuleSet& rules_;
    const std::vector<PathMap>& maps_;
    const bool counted_paths_;
    Events& events_;
    std::atomic<std::uint64_t> hits_{0};

    // Checking on the giving thread.
    RuleChecker checker_;
    Hit hit_;
    std::vector<NativeString> pending_tops_; // begun since the last batch was submitted
    std::vector<std::uint64_t> per_map_;     // of the batches handed on, by PathMap::origin

    // Checking on the workers.
    std::vector<std::thread> workers_;
    std::unique_ptr<Batch> filling_;
    std::uint64_t submitted_ = 0;            // batches handed over
    std::uint64_t taken_ = 0;                // batches taken back
    std::atomic<std::uint64_t> finished_{0}; // batches checked
    std::mutex mutex_;
    std::condition_variable work_ready_, batch_done_;
    std::vector<std::unique_ptr<Batch>> todo_;
    std::map<std::uint64_t, std::unique_ptr<Batch>> done_;
    std::vector<std::unique_ptr<Batch>> spare_;
    bool stopping_ = false;
};

} // namespace kestovar::check
