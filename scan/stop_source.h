#pragma once

// One way to stop a scan from another thread: the flag that the walk reads between entries,
// and whatever must be woken so that a walk that waits (for a lister, say) sees the flag.
//
// Invariants:
// 1. The flag only ever goes from false to true.
// 2. Every waker registered when request_stop() runs is called once after the flag is set;
//    one registered after that is called at registration, so no walk can miss the stop.
// 3. A Subscription's destructor returns only once its waker is no longer running or able
//    to run, so a waker may capture objects that die with the subscription.
// request_stop() takes a mutex: call it from a thread, never from a signal handler (a
// signal is turned into a stop by a watcher thread; see the command line's console layer).

#include <atomic>
#include <functional>
#include <list>
#include <mutex>

namespace kestovar {

class StopSource {
  public:
    StopSource() = default;
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    // Sets the flag and wakes every subscriber. Safe from any thread, any number of times.
    void request_stop();
    bool stop_requested() const { return flag_.load(std::memory_order_relaxed); }
    // The flag itself, for code that polls an atomic.
    const std::atomic<bool>& flag() const { return flag_; }

    class Subscription {
      public:
        Subscription() = default;
        ~Subscription() { reset(); }
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        void reset();

      private:
        friend class StopSource;
        StopSource* source_ = nullptr;
        std::list<std::function<void()>>::iterator it_;
    };
    // Calls `wake` when a stop is requested (at once if one already was).
    [[nodiscard]] Subscription subscribe(std::function<void()> wake);

  private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_; // guards wakers_; held while wakers run (invariant 3)
    std::list<std::function<void()>> wakers_;
};

} // namespace kestovar
