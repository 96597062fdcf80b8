#pragma once
// What the walking thread and the threads that list ahead share; see walk_ahead.cpp for the
// rules that hold between them.
#include "walk.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Checks of the invariants of walk_ahead.cpp, in debug builds and in the checked build of the
// walk tests; nothing in others.
#if !defined(NDEBUG) || defined(KESTOVAR_WALK_CHECKS)
#include <cstdio>
#include <cstdlib>
#define KESTOVAR_WALK_CHECK(cond)                                                                  \
    ((cond) ? void(0) : ::kestovar::walk_check_failed(#cond, __FILE__, __LINE__))
namespace kestovar {
[[noreturn]] inline void walk_check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: walk invariant broken: %s\n", file, line, what);
    std::abort();
}
} // namespace kestovar
#else
#define KESTOVAR_WALK_CHECK(cond) void(0)
#endif

namespace kestovar {

// A lock for critical sections of a few dozen instructions taken by many threads at once: it
// looks again for a moment before it sleeps, since sleeping and waking cost far more than the
// wait. Sleeps only while held, and unlock() wakes only when someone sleeps.
//
// It sleeps on a mutex and condition variable of its own, not on std::atomic::wait: where the
// library has no futex to build that on (MinGW's libstdc++ 12), a waiter tests the value
// without the mutex its notifier takes, so a wake-up falling between the two is lost and a
// thread sleeps on a lock nobody holds. Here the sleeper tests the state under sleep_m_, and
// unlock() notifies under it, after the state is 0.
class BriefLock {
  public:
    void lock() {
        int was = 0;
        for (unsigned turn = 0; turn < kLooks; ++turn) {
            if (state_.load(std::memory_order_relaxed) == 0 &&
                state_.compare_exchange_weak(was, 1, std::memory_order_acquire))
                return;
            was = 0;
            pause();
        }
        // 2: held, and someone may sleep on it.
        while (state_.exchange(2, std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> sleep(sleep_m_);
            if (state_.load(std::memory_order_relaxed) == 2)
                sleep_cv_.wait(sleep);
        }
    }
    bool try_lock() {
        int was = 0;
        return state_.compare_exchange_strong(was, 1, std::memory_order_acquire);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) {
            std::lock_guard<std::mutex> sleep(sleep_m_);
            sleep_cv_.notify_one();
        }
    }

  private:
    static constexpr unsigned kLooks = 256;
    static void pause();
    std::atomic<int> state_{0};
    std::mutex sleep_m_;
    std::condition_variable sleep_cv_; // sleepers on a state of 2
};

// Descriptors this process may still open (POSIX); no bound on Windows.
std::uint64_t free_descriptors();

// Where a folder comes in the walk: the indexes of it and of its ancestors among their
// parents' subfolders, from the top (depth 0, no index). Listers take first the folder that
// comes first, so that what they list is what the walk needs next. Shared by children, never
// weakly referenced.
struct Walker::Position {
    std::shared_ptr<const Position> up;
    std::uint32_t index = 0;
    std::uint32_t depth = 0;
    Position(std::shared_ptr<const Position> parent, std::uint32_t i)
        : up(std::move(parent)), index(i), depth(up ? up->depth + 1 : 0) {}
    Position(const Position&) = delete;
    Position& operator=(const Position&) = delete;
    // Lets go of its ancestors one at a time: a chain as deep as a path needs no stack frame
    // per level.
    ~Position();
    // Whether subfolder `i` of `a` comes before subfolder `j` of `b` in the walk.
    static bool before(const Position& a, std::size_t i, const Position& b, std::size_t j);
};

// One subfolder of a published folder: who lists it, and what a lister found.
struct Walker::Slot {
    enum Claim : std::uint8_t {
        Free,    // nobody has it yet
        Walk,    // the walking thread lists it itself
        Claimed, // a lister has it; `node` is being set
        Handed,  // `node` is set (release), and is the lister's work
    };
    std::atomic<std::uint8_t> claim{Free};
    std::shared_ptr<Node> node; // written between Claimed and Handed, then the walk's
};

// A folder listed ahead, or a folder of the walk whose subfolders listers may list.
struct Walker::Node {
    // One state, set once by whoever lists the folder (release) and read with acquire.
    enum class State : std::uint8_t {
        Listing,   // a lister is at it: nothing below may be read yet
        Listed,    // opened and listed: `entries`, `id`, `subs` and maybe `own`
        Unlisted,  // opened, but the listing failed: `id` and `error`
        Unopened,  // could not be opened: `error`
        GivenBack, // the lister ran short (descriptors, memory): the walk does it itself
    };
    std::atomic<State> state{State::Listing};

    // Written by the lister before the state leaves Listing; then read-only, and read by the
    // walking thread alone.
    SysError error;
    EntryList entries;
    DirId id;
    std::shared_ptr<Subdirs> subs;       // its subfolders, in listing order
    std::size_t charged = 0;             // bytes counted against the lookahead limit
    unsigned walk = 0;                   // the walk it was listed for
    std::shared_ptr<const Position> pos; // set before it is first published
    // Its path relative to the top, when path patterns leave folders out (WalkFilter): what
    // a lister matches its subfolders with. Set before it is first published.
    NativeString relative;

    // Open while subfolders wait to be taken, until the walk takes it or a lister short of
    // descriptors gives it back; either may take it, so it is swapped atomically.
    std::atomic<std::shared_ptr<Directory>> own;

    // The handover of its subfolders, made before it is first published and fixed after.
    std::unique_ptr<Slot[]> slots;
    std::size_t slot_count = 0;
    // Under the lookahead's lock.
    std::weak_ptr<Directory> dir; // to open subfolders from, while someone holds it open
    std::size_t next = 0;         // listers look for a Free slot from here on
    Lookahead* owner = nullptr;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees the folders listed below it one at a time, so that a lookahead as deep as a path
    // can go needs no stack frame per level.
    ~Node();
    bool done() const { return state.load(std::memory_order_acquire) != State::Listing; }
};

class Walker::Lookahead : public std::enable_shared_from_this<Walker::Lookahead> {
  public:
    using Lock = std::unique_lock<BriefLock>;
    // Up to `threads` listers, started when the first folder is published.
    // `filter` (may be null) says which subfolders are left out.
    Lookahead(std::size_t limit, unsigned threads, std::shared_ptr<const WalkFilter> filter)
        : limit_(limit), wanted_(threads), filter_(std::move(filter)) {}
    // The most listers, reached only while listings wait on the system (kSlowListing) rather
    // than on the cores.
    static constexpr unsigned kMaxListers = 64;
    static constexpr std::chrono::microseconds kSlowListing{1000};
    // How long a thread that finds nothing to do looks again before it sleeps: a wake-up costs
    // more than most listings on a local disk.
    static constexpr std::chrono::microseconds kSpinMost{50};
    // Descriptors kept short of the budget when a lister decides whether a folder whose
    // subfolders are all taken keeps its own.
    static constexpr std::size_t kBudgetSlack = 16;
    // Listers short of room sleep until 1/kRoomShare of the budget and of the limit is free.
    static constexpr std::size_t kRoomShare = 4;
    // The walking thread lists while it waits only with fewer listers than this.
    static constexpr unsigned kHelpBelow = 3;
    // Weight of the newest listing in the smoothed cost: 1/kCostSmoothing.
    static constexpr int kCostSmoothing = 16;

    // Starts up to `threads` more listers; returns how many there are.
    unsigned start(unsigned threads);
    // Tells the listers to end and waits up to kShutDownWait for them to leave; one still in
    // the system then (a hung listing) is detached and frees what it holds when it returns.
    void shut_down();
    static constexpr std::chrono::milliseconds kShutDownWait{200};

    void begin_walk(std::size_t budget); // descriptors the listers may take the walk up to
    void set_budget(std::size_t budget); // the same, once counted
    void end_walk();
    // A descriptor of the walk, counted until it is closed, by whichever thread closes it.
    std::shared_ptr<Directory> adopt(Directory dir);
    // Lets listers open the subfolders of `frame` from `frame.next` on; it is open and has some.
    // `relative` is its path relative to the top, needed only with path patterns.
    void publish(Frame& frame, NativeView relative);
    // Subfolder `index` of `parent` as a lister found it, waiting for it while a lister is at
    // it; nullptr when no lister took it (the walk lists it itself) or when the walk stops.
    // `dir` receives its descriptor, if it kept one.
    std::shared_ptr<Node> take(Node& parent, std::size_t index, const std::atomic<bool>* stop,
                               std::shared_ptr<Directory>& dir);
    void wake();
    // Has the first lister to come grow the descriptor table to `count` through `through`, the
    // descriptor of a folder of the walk (7), unless it has been grown so far already. Asked
    // again by the next walk when this one ends first.
    void reserve_descriptors(std::shared_ptr<Directory> through, std::uint64_t count);
    // How long one folder took to open and list, by whichever thread.
    void observe(std::chrono::steady_clock::duration took);
    void set_floor(std::chrono::microseconds floor) { floor_ = floor; }
    // Whether listings are slow enough that listers pay for handing them over.
    bool worth() const { return cost_.load(std::memory_order_relaxed) >= floor_; }
    // Whether listings wait on the system (a slow share) rather than on the cores.
    bool slow() const { return cost_.load(std::memory_order_relaxed) >= kSlowListing; }

    unsigned listers() const { return listers_; }
    // No lister could start: the walk is better off without this.
    bool cannot_start() const { return listers_ == 0 && grew_; }
    std::uint64_t listed() const { return listed_.load(std::memory_order_relaxed); }
    std::size_t peak_bytes() const;
    // Gives back the bytes a node was charged, when the walk takes it or lets it go.
    void uncharge(Node& n);

    // What the walking thread lets go of: a lister closes or frees it the next time it looks
    // for work, so that closing a descriptor (which frees the system's copy of the listing)
    // and freeing listings cost the walk nothing. Kept back only while the pile is short and,
    // for a descriptor, while keeping it leaves the listers' budget unspent (7); else let go
    // at once. Each leaves its argument empty.
    void discard(std::shared_ptr<Directory>& dir);
    void discard(std::shared_ptr<Node>& node);
    void discard(EntryList& entries);

  private:
    friend struct Walker::Node; // frees what lies below it under m_

    // The walking thread's side of take(), by job.
    std::shared_ptr<Node> handed_over(Slot& slot);
    bool wait_listed(Node& node, const std::atomic<bool>* stop);
    // Whether the walk keeps the subfolder it opens next for itself (2): with enough listers,
    // and not on a slow share, where a listing may hang and a lister's is the one to wait for.
    bool keeps_next() const { return listers_ >= kHelpBelow && !slow(); }
    void grow_for_slow_listings();
    void room_given_back();

    // Wake-ups decided under m_ and sent once it is let go (5): a thread woken while the lock
    // is still held would only wait for it again.
    struct Wakes {
        bool work = false;  // one sleeping lister: new work
        bool ready = false; // the walk: the listing it waits for is done
        bool room = false;  // every lister waiting for room
        bool any() const { return work || ready || room; }
    };
    void send(Wakes& w); // without m_
    // The listers waiting for room, told of a pile handed over; tried again at the next
    // discard while m_ is busy, since the walking thread never waits for it.
    void wake_for_pile();
    bool pile_wake_owed_ = false; // the walking thread's

    // One thing the walk let go of (discard()), waiting for a lister to free it.
    struct Litter {
        std::shared_ptr<Directory> dir;
        std::shared_ptr<Node> node;
        EntryList entries;
        std::size_t bytes() const; // of listings
    };
    void pile(Litter& litter);                  // the walking thread's
    void hand_over_outbox();                    // the walking thread's
    void clear_pile(std::vector<Litter>& hand); // without m_ or pile_m_
    // Descriptors of the budget that listers leave to the pile: closes the walk hands over
    // while the listers have claimed all they may.
    static std::size_t pile_reserve(std::size_t budget) {
        return std::min<std::size_t>(64, budget / 8);
    }

    // The listers' side, which the walking thread takes too while it waits.
    struct Helper {
        std::shared_ptr<Node> spare;              // made without the lock, used under it
        std::vector<std::shared_ptr<void>> trash; // may be last owners: let go without the lock
        std::vector<Litter> litter;               // taken from the pile, freed without locks
    };
    bool list_one(Lock& lock, Helper& h, const std::atomic<bool>* stop);
    void make_spare(Helper& h);
    Helper helper_; // the walking thread's
    void run(unsigned slot);
    bool next_work(Lock& lock, std::shared_ptr<Node>& parent, std::shared_ptr<Directory>& from,
                   std::size_t& index, std::vector<std::shared_ptr<void>>& trash);
    Node::State list(Node& node, const Node& parent, Directory& from, std::size_t index,
                     const std::atomic<bool>* stop);
    void finish(Lock& lock, const std::shared_ptr<Node>& node, Node::State state, Wakes& wakes);
    std::shared_ptr<Directory> holder();
    void idle(Lock& lock, Helper& h);
    void grow_table(Lock& lock);     // the lister's side of reserve_descriptors()
    void wake_listers(Wakes& wakes); // under the lock
    void closed();
    void record(std::chrono::steady_clock::duration took);
    bool room() const; // under the lock

    mutable BriefLock m_;
    std::condition_variable_any work_cv_;  // listers: work, or the end
    std::condition_variable_any room_cv_;  // listers: room, or the end
    std::condition_variable_any ready_cv_; // the walk: the listing it waits for is done
    std::condition_variable_any gone_cv_;  // shut_down: a lister has ended
    const std::size_t limit_;
    const unsigned wanted_;
    const std::shared_ptr<const WalkFilter> filter_; // read-only, by any thread
    std::atomic<unsigned> walk_{0};
    bool quit_ = false;
    std::atomic<bool> cut_short_{false}; // listings in progress end early
    // Folders with subfolders to list: a heap whose top is the one whose next subfolder comes
    // first in the walk. Its entries own their nodes: let go of them without the lock.
    struct Work {
        std::shared_ptr<Node> node;
        std::size_t next; // the node's next subfolder to look at, when last placed
    };
    static bool after(const Work& a, const Work& b) {
        return Position::before(*b.node->pos, b.next, *a.node->pos, a.next);
    }
    std::vector<Work> work_;
    void add_work(std::shared_ptr<Node> node, Wakes& wakes); // under the lock
    std::vector<Work> drop_work(); // under the lock; the caller lets them go
    Node* awaited_ = nullptr;      // the walk sleeps until this one is done
    // The growing of the descriptor table asked for and not yet taken by a lister (under the
    // lock); `reserving_` from the asking until the table is grown or the request dropped.
    struct Reserve {
        std::shared_ptr<Directory> through;
        std::uint64_t count = 0;
    };
    Reserve reserve_;
    std::atomic<bool> reserving_{false};
    std::uint64_t grown_to_ = 0; // under the lock: the table holds that many
    // Open or being opened by the walk, in every thread; changed without the lock.
    std::atomic<std::size_t> descriptors_{0};
    std::atomic<std::size_t> budget_{Walker::kAheadDescriptors}; // for this walk
    std::atomic<std::size_t> bytes_{0}; // charged to listings held ahead in this walk
    std::size_t peak_bytes_ = 0;        // under the lock
    std::atomic<std::uint64_t> listed_{0};
    std::size_t idle_ = 0;               // listers asleep
    std::atomic<unsigned> looking_{0};   // listers looking for work before they sleep
    std::atomic<unsigned> pushes_{0};    // work pushed so far, for the lookers to see
    std::atomic<bool> want_room_{false}; // a lister waits for descriptors or bytes
    // Listing costs, smoothed: below the floor a listing costs less than handing it over, and
    // the walk lists alone.
    std::atomic<std::chrono::steady_clock::duration> cost_{}; // changed without the lock
    std::chrono::steady_clock::duration floor_ = Walker::kAheadFloor;
    unsigned listers_ = 0; // started; changed by the walking thread alone
    bool grew_ = false;    // no more listers can start
    unsigned running_ = 0;
    // The pile of discard(). The walking thread gathers litter in its outbox, without a lock,
    // and hands it over kOutboxBatch at a time when it gets pile_m_ at the first try; it never
    // waits for it. Outbox and pile hold at most kPileMost things and kPileBytesMost bytes of
    // listings (counted when discarded, given back when the pile is taken); what would pass
    // either is let go at once. A descriptor is kept back only while the count is below the
    // budget, of which listers leave pile_reserve() unclaimed (7). `clearing_` counts listers
    // freeing what they took from the pile; end_walk() waits for them, so that a walk leaves
    // nothing open.
    static constexpr std::size_t kOutboxBatch = 32;
    static constexpr std::size_t kPileMost = 1024;
    static constexpr std::size_t kPileBytesMost = 8u << 20;
    std::vector<Litter> outbox_;   // the walking thread's
    std::size_t outbox_bytes_ = 0; // the walking thread's
    BriefLock pile_m_;
    std::vector<Litter> pile_;                // under pile_m_
    std::atomic<std::size_t> piled_{0};       // changed under pile_m_
    std::atomic<std::size_t> piled_bytes_{0}; // changed under pile_m_
    std::atomic<unsigned> clearing_{0};
    std::vector<std::thread> threads_;      // the walking thread's alone
    std::array<char, kMaxListers> ended_{}; // per thread: it has left run(), joined at once
};

} // namespace kestovar
