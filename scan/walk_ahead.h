#pragma once
// What the walking thread and the threads that list ahead share; see walk_ahead.cpp for the
// rules that hold between them.
#include "walk.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestovar {

// Descriptors this process may still open (POSIX); no bound on Windows.
std::uint64_t free_descriptors();

// A folder listed ahead, or a folder of the walk whose subfolders listers may list.
struct Walker::Node {
    enum class State : unsigned char { Listing, Done };

    // Written by whoever lists the folder, before it is Done; after that read-only, and
    // only the walking thread reads them.
    bool opened = false; // false: `error` is why it could not be opened
    bool listed = false; // opened and listed; false with `opened`: `error` is why not
    bool redo = false;   // the lister ran short (descriptors, memory): the walk does it itself
    SysError error;
    EntryList entries;
    DirId id;
    std::shared_ptr<Subdirs> subs;  // its subfolders; read by listers once Done
    std::shared_ptr<Directory> own; // open while subfolders wait to be taken, until the walk
                                    // takes it; under the lock once Done
    std::size_t charged = 0;        // bytes counted against the lookahead limit

    // Set under the lookahead's lock, Done with release; read under it, or spinning briefly.
    std::atomic<State> state{State::Listing};
    // Under the lookahead's lock.
    unsigned walk = 0;            // the walk it belongs to
    std::weak_ptr<Directory> dir; // to open subfolders from, while someone holds it open
    std::size_t started = 0;      // subfolders [0, started) were taken, by a lister or the walk
    std::deque<std::pair<std::size_t, std::shared_ptr<Node>>> ahead; // taken by listers
    std::mutex* guard = nullptr;                                     // the lookahead's lock

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees the folders listed below it one at a time, so that a lookahead as deep as a path
    // can go needs no stack frame per level.
    ~Node();
};

class Walker::Lookahead : public std::enable_shared_from_this<Walker::Lookahead> {
  public:
    Lookahead(std::size_t limit) : limit_(limit) {}
    // The most listers, reached only while listings wait on the system (kSlowListing) rather
    // than on the cores.
    static constexpr unsigned kMaxListers = 64;
    static constexpr std::chrono::microseconds kSlowListing{1000};
    // Starts up to `threads` more listers; returns how many there are.
    unsigned start(unsigned threads);
    // Tells the listers to end; waits a moment for those that can, leaves the others.
    void shut_down();

    void begin_walk(std::size_t budget); // descriptors the listers may take the walk up to
    void end_walk();
    // A descriptor of the walk, counted until it is closed, by whichever thread closes it.
    std::shared_ptr<Directory> adopt(Directory dir);
    // Lets listers open the subfolders of `frame`, which is open and has some.
    void publish(Frame& frame);
    // Subfolder `index` of `parent` as a lister found it, waiting for it while a lister is at
    // it; nullptr when no lister took it (the walk lists it itself) or when the walk stops.
    // `dir` receives its descriptor, if it kept one.
    std::shared_ptr<Node> take(Node& parent, std::size_t index, const std::atomic<bool>* stop,
                               std::shared_ptr<Directory>& dir);
    void wake();
    // How long one folder took to open and list, by whichever thread.
    void observe(std::chrono::steady_clock::duration took);
    void set_floor(std::chrono::microseconds floor) { floor_ = floor; }
    // Whether listings are slow enough that listers pay for handing them over.
    bool worth() const { return cost_.load(std::memory_order_relaxed) >= floor_; }

    unsigned listers() const { return listers_; }
    std::uint64_t listed() const;
    std::size_t peak_bytes() const;

  private:
    void run(unsigned slot);
    bool next_work(std::unique_lock<std::mutex>& lock, std::shared_ptr<Node>& parent,
                   std::shared_ptr<Directory>& from, std::size_t& index);
    void list(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Node>& parent,
              std::shared_ptr<Directory> from, std::size_t index);
    void closed();
    void wake_for(std::size_t folders); // under the lock
    void record(std::chrono::steady_clock::duration took);

    mutable std::mutex m_;
    std::condition_variable work_cv_;  // listers: work, room, or the end
    std::condition_variable ready_cv_; // the walk: the listing it waits for is done
    std::condition_variable gone_cv_;  // shut_down: a lister has ended
    const std::size_t limit_;
    unsigned walk_ = 0;
    bool quit_ = false;
    std::atomic<bool> cut_short_{false};    // listings in progress end early
    std::vector<std::weak_ptr<Node>> work_; // folders with subfolders to list, newest last
    Node* awaited_ = nullptr;
    // Open or being opened by the walk, in every thread; changed without the lock.
    std::atomic<std::size_t> descriptors_{0};
    std::size_t budget_ = Walker::kAheadDescriptors; // for this walk; under the lock
    std::size_t bytes_ = 0;                          // charged to listings held ahead in this walk
    std::size_t peak_bytes_ = 0;
    std::uint64_t listed_ = 0;
    std::size_t idle_ = 0;               // listers asleep
    std::size_t looking_ = 0;            // listers looking for work for a moment before they sleep
    std::atomic<unsigned> pushes_{0};    // work pushed so far, for the lookers to see
    std::atomic<bool> want_room_{false}; // a lister waits for descriptors or bytes
    // Listing costs, smoothed: below the floor a listing costs less than handing it over, and
    // the walk lists alone.
    std::atomic<std::chrono::steady_clock::duration> cost_{}; // changed without the lock
    std::chrono::steady_clock::duration floor_ = Walker::kAheadFloor;
    unsigned listers_ = 0; // started; changed by the walking thread alone
    bool grew_ = false;    // no more listers can start
    unsigned running_ = 0;
    std::vector<std::thread> threads_;      // the walking thread's alone
    std::array<char, kMaxListers> ended_{}; // per thread: it has left run(), joined at once
};

} // namespace kestovar
