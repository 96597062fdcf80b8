/*
 * Pairs a flag for code that polls with a mutex-guarded list of callbacks for code that waits.
 */
#include "stop_source.h"

#include <utility>

namespace kestovar {

void StopSource::request_stop() {
    flag_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    for (auto& wake : wakers_)
        wake();
}

StopSource::Subscription StopSource::subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    Subscription s;
    s.source_ = this;
    s.it_ = wakers_.insert(wakers_.end(), std::move(wake));
    // A request that has set the flag but still waits for the mutex will call this waker again
    // from the list, so a waker must bear repeated calls.
    if (flag_.load(std::memory_order_acquire))
        (*s.it_)();
    return s;
}

StopSource::Subscription::Subscription(Subscription&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)), it_(other.it_) {}

StopSource::Subscription& StopSource::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        source_ = std::exchange(other.source_, nullptr);
        it_ = other.it_;
    }
    return *this;
}

void StopSource::Subscription::reset() {
    if (!source_)
        return;
    // Waits out a request that is running wakers, so a waker must not reset its own subscription.
    std::lock_guard lock(source_->mutex_);
    source_->wakers_.erase(it_);
    source_ = nullptr;
}

} // namespace kestovar
