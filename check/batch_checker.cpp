#include "batch_checker.h"

#include <algorithm>
#include <system_error>

namespace kestovar::check {

BatchChecker::BatchChecker(const RuleSet& rules, const std::vector<PathMap>& maps,
                           bool counted_paths, bool threaded, Events& events)
    : rules_(rules), maps_(maps), counted_paths_(counted_paths), events_(events),
      checker_(rules, maps) {
    checker_.set_counted_paths(counted_paths);
    if (!threaded)
        return;
    for (unsigned i = 0; i < kWorkers; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break; // fewer workers, or none: the giving thread checks
        }
    }
}

BatchChecker::~BatchChecker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void BatchChecker::check_batch(RuleChecker& checker, Hit& hit, Batch& batch) {
    // A batch starts afresh: the listing it begins in may have been checked by another worker.
    checker.new_listing();
    batch.hit_entries.clear();
    batch.breach_ends.clear();
    batch.breaches.clear();
    batch.counted.clear();
    std::size_t from = 0;
    for (std::size_t i = 0; i < batch.ends.size(); ++i) {
        const std::size_t end = batch.ends[i];
        const NativeView path = NativeView(batch.paths).substr(from, end - from);
        from = end;
        if (!checker.check(path, batch.kinds[i], hit))
            continue;
        hits_.fetch_add(1, std::memory_order_relaxed);
        batch.hit_entries.push_back(i);
        batch.breaches.insert(batch.breaches.end(), hit.breaches.begin(), hit.breaches.end());
        batch.breach_ends.push_back(batch.breaches.size());
        if (counted_paths_)
            batch.counted.push_back(hit.counted_path);
    }
    checker.take_map_entries(batch.per_map);
}

void BatchChecker::work() {
    RuleChecker checker(rules_, maps_);
    checker.set_counted_paths(counted_paths_);
    Hit hit;
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
            if (todo_.empty())
                return;
            // The oldest first, so that the giving thread gets them back soonest.
            auto oldest =
                std::min_element(todo_.begin(), todo_.end(), [](const auto& a, const auto& b) {
                    return a->number < b->number;
                });
            batch = std::move(*oldest);
            todo_.erase(oldest);
        }
        check_batch(checker, hit, *batch);
        {
            std::lock_guard lock(mutex_);
            done_[batch->number] = std::move(batch);
            finished_.fetch_add(1, std::memory_order_release);
        }
        batch_done_.notify_all();
    }
}

void BatchChecker::add(NativeView path, EntryKind kind) {
    if (workers_.empty()) {
        if (checker_.check(path, kind, hit_)) {
            hits_.fetch_add(1, std::memory_order_relaxed);
            events_.hit(hit_);
        }
        return;
    }
    if (!filling_) {
        std::unique_lock lock(mutex_);
        // Back pressure (invariant 4): wait for a batch to come back before making another.
        batch_done_.wait(
            lock, [this] { return submitted_ - taken_ < kInFlight || done_.count(taken_) > 0; });
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        } else {
            filling_ = std::make_unique<Batch>();
        }
        lock.unlock();
        filling_->paths.clear();
        filling_->ends.clear();
        filling_->kinds.clear();
        filling_->tops.swap(pending_tops_);
        pending_tops_.clear();
    }
    filling_->paths.append(path);
    filling_->ends.push_back(filling_->paths.size());
    filling_->kinds.push_back(kind);
    if (filling_->ends.size() >= kBatch || filling_->paths.size() >= kBatchBytes)
        submit();
    take();
}

void BatchChecker::new_walk(NativeView top) {
    if (workers_.empty()) {
        checker_.new_listing();
        events_.begin_top(top);
        return;
    }
    // A batch holds entries of one walk only: the same folder may open the next. The
    // boundary goes with the next batch, to be told once every batch before it is taken.
    if (filling_)
        submit();
    pending_tops_.emplace_back(top);
    take();
}

void BatchChecker::begin_tops(std::vector<NativeString>& tops) {
    for (const NativeString& top : tops)
        events_.begin_top(top);
    tops.clear();
}

void BatchChecker::submit() {
    filling_->number = submitted_++;
    {
        std::lock_guard lock(mutex_);
        todo_.push_back(std::move(filling_));
    }
    work_ready_.notify_one();
}

void BatchChecker::hand_on(Batch& b) {
    begin_tops(b.tops);
    if (per_map_.size() < b.per_map.size())
        per_map_.resize(b.per_map.size(), 0);
    for (std::size_t i = 0; i < b.per_map.size(); ++i) {
        per_map_[i] += b.per_map[i];
        b.per_map[i] = 0;
    }
    std::size_t breach_from = 0;
    for (std::size_t k = 0; k < b.hit_entries.size(); ++k) {
        const std::size_t i = b.hit_entries[k];
        const std::size_t from = i == 0 ? 0 : b.ends[i - 1];
        hit_.path = NativeView(b.paths).substr(from, b.ends[i] - from);
        hit_.kind = b.kinds[i];
        hit_.breaches.assign(b.breaches.begin() + static_cast<std::ptrdiff_t>(breach_from),
                             b.breaches.begin() + static_cast<std::ptrdiff_t>(b.breach_ends[k]));
        breach_from = b.breach_ends[k];
        if (counted_paths_)
            hit_.counted_path.swap(b.counted[k]);
        events_.hit(hit_);
    }
}

void BatchChecker::take() {
    if (finished_.load(std::memory_order_acquire) == taken_)
        return; // nothing back yet: no lock taken
    std::unique_lock lock(mutex_);
    for (;;) {
        auto it = done_.find(taken_);
        if (it == done_.end())
            return;
        std::unique_ptr<Batch> b = std::move(it->second);
        done_.erase(it);
        lock.unlock();
        hand_on(*b);
        lock.lock();
        ++taken_;
        spare_.push_back(std::move(b));
    }
}

void BatchChecker::finish() {
    if (!workers_.empty()) {
        if (filling_)
            submit();
        std::unique_lock lock(mutex_);
        batch_done_.wait(lock, [this] { return done_.size() == submitted_ - taken_; });
    }
    take();
    checker_.take_map_entries(per_map_); // what the giving thread checked itself
    // Operands begun after the last batch (empty ones, or ones that could not be read).
    begin_tops(pending_tops_);
}

std::vector<const PathMap*> BatchChecker::applied_maps() const {
    std::vector<const PathMap*> applied;
    for (std::size_t origin = 0; origin < per_map_.size(); ++origin) {
        if (per_map_[origin] == 0)
            continue;
        const auto map = std::find_if(maps_.begin(), maps_.end(), [origin](const PathMap& m) {
            return static_cast<std::size_t>(m.origin) == origin;
        });
        if (map != maps_.end())
            applied.push_back(&*map);
    }
    return applied;
}

} // namespace kestovar::check
