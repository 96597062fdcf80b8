#pragma once

// Marks a run's hits against an earlier list without the walking thread paying for the
// lookups, and hands them on strictly in the walk's order, operand boundaries included, on the
// thread that gives them.
//
// Invariants:
// 1. Order: Events::marked_top and Events::marked_hit are called on the giving thread, in the
//    order in which begin_top() and hit() were called. Each earlier line is used up
//    (Baseline::use) on that thread too, in that order, so that the marks are those of
//    Baseline::seen() called hit by hit: a path listed twice before matches its first two
//    hits, never two others.
// 2. Threads: while the list is read, with workers, the giving thread only packs hits into
//    batches; a worker makes the keys of a whole batch and, where the list is read by then,
//    locates them in the table, which it only reads. Once the giver has seen the list read
//    and taken back every batch out, it does all three steps itself, kLocalBatch hits at a
//    time (local_), as it does from the start without workers: a hit costs it less to mark
//    than to hand to a worker and take back.
// 3. Locks: mutex_ guards todo_, done_, spare_, stopping_, giver_waits_ and idle_;
//    table_ready_ is set once, by the giving thread, after it has seen the list read (joined
//    its reader), and read by the workers. A batch belongs to one thread at a time: the giver
//    while filling_, a worker while it looks it up, the giver again from done_ on.
// 4. Budget: the hits held (given, not yet handed on) hold at most kHeldBytes of paths, and
//    at most kInFlight batches exist; past that hit() waits for the oldest batch, and for the
//    list to be read. While the list is read, that is how far the walk runs ahead of it; once
//    it is read, the batches out are taken back when the next one is full, and none goes out
//    again.
// 5. A list that cannot be read ends the handing on: what is held and what comes after is
//    dropped, and dropped() tells so.

#include "baseline.h"
#include "rules.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestovar {

class BaselineStage {
  public:
    static constexpr std::size_t kBatch = 2048;
    static constexpr std::size_t kBatchBytes = 512u << 10;
    static constexpr std::size_t kHeldBytes = 16u << 20;
    static constexpr unsigned kWorkers = 3;
    // Batches out at once while the list is read.
    static constexpr std::size_t kInFlight = kHeldBytes / kBatchBytes + 2 * kWorkers;
    // Hits the giver marks at a time once the list is read: enough that the table's slots
    // are asked for side by side, few enough that the batch stays in the giver's cache.
    static constexpr std::size_t kLocalBatch = 64;

    class Events {
      public:
        virtual ~Events() = default;
        virtual void marked_top(NativeView top) = 0;
        // `hit` and what it views are valid only during the call; `before`: found before too.
        virtual void marked_hit(const check::Hit& hit, bool before) = 0;
    };

    // `reading`: whether the list is still being read, without waiting. `read`: waits until it
    // is read; false where it could not be. `threaded` allows workers.
    BaselineStage(Baseline& baseline, std::function<bool()> reading, std::function<bool()> read,
                  bool threaded, Events& events);
    ~BaselineStage();
    BaselineStage(const BaselineStage&) = delete;
    BaselineStage& operator=(const BaselineStage&) = delete;

    void begin_top(NativeView top);
    void hit(const check::Hit& hit);
    // Waits for every hit given to be marked, and hands on the rest.
    void finish();
    // The list could not be read: nothing more is handed on (invariant 5).
    bool dropped() const { return dropped_; }

  private:
    struct Batch {
        std::uint64_t number = 0;
        NativeString paths; // packed, hits' and boundaries' alike
        std::vector<std::size_t> ends;
        // Per item: a boundary, or a hit with its kind, breaches and counted path.
        struct Item {
            bool top = false;
            bool folder = false;
            EntryKind kind = EntryKind::Other;
            std::size_t breaches_end = 0;
            std::size_t counted_end = 0;
        };
        std::vector<Item> items;
        std::vector<check::Breach> breaches;
        std::string counted;
        std::vector<Baseline::Lookup> lookups; // one per item; a boundary's unused
        bool keyed = false;
        bool located = false;
        void clear();
    };

    void look_up(Batch& batch, Baseline::KeyMaker& maker, bool locate);
    bool table_ready();
    void release_held();
    void hand_on_local();
    void submit();
    void hand_on(Batch& batch);
    void take(bool wait);
    void work();
    std::unique_ptr<Batch> fresh();

    Baseline& baseline_;
    std::function<bool()> reading_, read_;
    Events& events_;
    bool ready_ = false;   // the giver has seen the list read
    bool dropped_ = false; // the list could not be read
    bool local_ = false;   // the list is read and no batch is out: the giver marks the hits
    std::atomic<bool> table_ready_{false};
    Baseline::KeyMaker maker_;
    check::Hit hit_;

    std::vector<std::thread> workers_;
    std::unique_ptr<Batch> filling_;
    std::vector<std::unique_ptr<Batch>> held_; // without workers: given, waiting for the list
    std::size_t held_bytes_ = 0;               // paths given and not yet handed on
    std::uint64_t submitted_ = 0;
    std::uint64_t taken_ = 0;
    std::mutex mutex_;
    std::condition_variable work_ready_, batch_done_;
    std::vector<std::unique_ptr<Batch>> todo_;
    std::map<std::uint64_t, std::unique_ptr<Batch>> done_;
    std::vector<std::unique_ptr<Batch>> spare_;
    bool stopping_ = false;
    bool giver_waits_ = false; // the giver waits on batch_done_
    unsigned idle_ = 0;        // workers waiting on work_ready_
};

} // namespace kestovar
