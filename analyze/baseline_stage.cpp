/*
 * Packs a walk's hits and operand boundaries into batches, has their keys made and located in the
 * earlier list's table, and reports them through Events in the order given. With workers, submit()
 * queues numbered batches, work() looks them up in whatever order they finish, and take() restores
 * the order by number. Without workers, batches wait in held_ until the list is read. Either way
 * the stage may then turn local, the giving thread doing every step on small batches. The marking
 * itself is in hand_on(), which runs on the giving thread alone, and finish() must follow the last
 * hit, or what is still batched is never reported.
 */
#include "baseline_stage.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace kestovar {

// The containers are emptied rather than replaced, so that a batch used again can fill the memory
// it already has. The number stays, since submit() sets it anew.
void BaselineStage::Batch::clear() {
    paths.clear();
    ends.clear();
    items.clear();
    breaches.clear();
    counted.clear();
    lookups.clear();
    keyed = false;
    located = false;
}

BaselineStage::BaselineStage(Baseline& baseline, std::function<bool()> reading,
                             std::function<bool()> read, bool threaded, Events& events)
    : baseline_(baseline), reading_(std::move(reading)), read_(std::move(read)), events_(events),
      filling_(std::make_unique<Batch>()) {
    if (!threaded)
        return;
    const unsigned cores = std::thread::hardware_concurrency();
    // One core is left for the giving thread: 8 cores give 3 workers, the cap, and 2 cores give 1.
    // hardware_concurrency() may return 0 for unknown, which also gives 1.
    const unsigned workers = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kWorkers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break; // fewer workers, or none: the giving thread looks up
        }
    }
}

BaselineStage::~BaselineStage() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

std::unique_ptr<BaselineStage::Batch> BaselineStage::fresh() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            std::unique_ptr<Batch> batch = std::move(spare_.back());
            spare_.pop_back();
            return batch;
        }
    }
    return std::make_unique<Batch>();
}

// Waits for the list on the first call only; later calls answer from dropped_. The release store
// makes the finished table visible to a worker that loads the flag with acquire.
bool BaselineStage::table_ready() {
    if (!ready_) {
        ready_ = true;
        dropped_ = !read_();
        if (!dropped_)
            table_ready_.store(true, std::memory_order_release);
    }
    return !dropped_;
}

void BaselineStage::begin_top(NativeView top) {
    if (dropped_)
        return;
    // With nothing batched, no earlier hit can be overtaken, so the boundary is told at once.
    // Otherwise it queues as an item of its own, with an unused lookup that keeps items, ends and
    // lookups in step by index.
    if (local_ && filling_->items.empty()) {
        events_.marked_top(top);
        return;
    }
    Batch& b = *filling_;
    b.paths.append(top);
    b.ends.push_back(b.paths.size());
    b.items.push_back({true, false, EntryKind::Other, b.breaches.size(), b.counted.size()});
    b.lookups.emplace_back();
    held_bytes_ += top.size() * sizeof(NativeChar);
}

void BaselineStage::hit(const check::Hit& hit) {
    if (dropped_)
        return;
    // Once the held paths reach kHeldBytes, table_ready() is called even though the list is still
    // being read, and the walk waits there. What was held goes out before local_ is set, and this
    // hit then starts the emptied batch.
    if (workers_.empty() && !local_) {
        // No workers: the hits wait only while the list is read, within the budget.
        if (!ready_ && reading_() && held_bytes_ < kHeldBytes) {
            // held below
        } else if (table_ready()) {
            release_held();
            local_ = true;
        } else {
            return;
        }
    }
    Batch& b = *filling_;
    // The sizes before the hit, to cut back to if an append throws halfway; shrinking needs no
    // memory.
    const std::size_t items = b.items.size(), paths = b.paths.size(), breaches = b.breaches.size(),
                      counted = b.counted.size();
    try {
        b.paths.append(hit.path);
        b.ends.push_back(b.paths.size());
        b.breaches.insert(b.breaches.end(), hit.breaches.begin(), hit.breaches.end());
        b.counted.append(hit.counted_path);
        b.items.push_back({false, hit.folder, hit.kind, b.breaches.size(), b.counted.size()});
        b.lookups.emplace_back();
    } catch (...) {
        // Out of memory: the batch stays as it was, whole items only.
        b.items.resize(items);
        b.ends.resize(items);
        b.lookups.resize(items);
        b.paths.resize(paths);
        b.breaches.resize(breaches);
        b.counted.resize(counted);
        throw;
    }
    held_bytes_ += hit.path.size() * sizeof(NativeChar);
    if (local_) {
        if (b.items.size() >= kLocalBatch)
            hand_on_local();
        return;
    }
    if (b.items.size() < kBatch && b.paths.size() * sizeof(NativeChar) < kBatchBytes)
        return;
    if (workers_.empty()) {
        held_.push_back(std::move(filling_));
        filling_ = std::make_unique<Batch>();
        return;
    }
    // The batches out hold earlier hits than filling_, so all of them are taken back and handed on
    // before the giver marks its own.
    if (ready_ || !reading_()) {
        // The list is read: once the batches out have come back, the giver marks the rest.
        if (table_ready()) {
            while (taken_ < submitted_)
                take(true);
            local_ = true;
            hand_on_local();
        }
        return;
    }
    submit();
    take(false);
    // Each turn takes back one batch and tests the budget again. kInFlight comes to 16 MiB / 512
    // KiB + 2 * 3 = 38, so at most 37 stay out beside the one being filled.
    while (!dropped_ && taken_ < submitted_ &&
           (held_bytes_ > kHeldBytes || submitted_ - taken_ >= kInFlight))
        take(true);
}

// Without workers: what waited for the list, handed on once it is read.
void BaselineStage::release_held() {
    for (std::unique_ptr<Batch>& b : held_)
        hand_on(*b);
    held_.clear();
    hand_on(*filling_);
    filling_->clear();
    held_bytes_ = 0;
}

// The giver's own batch, marked and handed on by the giver while it is still in its cache.
void BaselineStage::hand_on_local() {
    hand_on(*filling_);
    // held_bytes_ is unsigned; the cap keeps the subtraction from wrapping round.
    held_bytes_ -= std::min(held_bytes_, filling_->paths.size() * sizeof(NativeChar));
    filling_->clear();
}

void BaselineStage::submit() {
    // Once the list is read, the workers locate the hits too.
    if (!ready_ && !reading_())
        table_ready();
    filling_->number = submitted_++;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        todo_.push_back(std::move(filling_));
        wake = idle_ > 0;
    }
    if (wake)
        work_ready_.notify_one();
    filling_ = fresh();
}

// Hands on the batches that have come back, in order: all that have, or (`wait`) the next one
// at least, once the list is read.
void BaselineStage::take(bool wait) {
    while (taken_ < submitted_) {
        if (!wait && !ready_ && reading_())
            return; // they wait for the list; the walk goes on
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            if (wait) {
                giver_waits_ = true;
                // Waits for this very number: if batch 0 is still out while 1 and 2 are done, the
                // giver sleeps on, and giver_waits_ stays set so that the next batch done wakes it
                // again.
                batch_done_.wait(lock, [this] { return done_.count(taken_) > 0; });
                giver_waits_ = false;
            }
            const auto at = done_.find(taken_);
            if (at == done_.end())
                return;
            batch = std::move(at->second);
            done_.erase(at);
        }
        ++taken_;
        // May wait for the reader, which is what holds the walk back when its budget is spent. For
        // a list that failed, the batch is still taken back and recycled, only not handed on.
        if (table_ready())
            hand_on(*batch);
        held_bytes_ -= std::min(held_bytes_, batch->paths.size() * sizeof(NativeChar));
        batch->clear();
        {
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(batch));
        }
        if (wait)
            return;
    }
}

void BaselineStage::look_up(Batch& batch, Baseline::KeyMaker& maker, bool locate) {
    // Keyed by a worker before the list was read: the keys stand, and only the locating is left.
    if (batch.keyed) {
        if (locate) {
            baseline_.locate(batch.lookups.data(), batch.lookups.size());
            batch.located = true;
        }
        return;
    }
    batch.keyed = true;
    std::size_t from = 0;
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        const std::size_t end = batch.ends[i];
        if (!batch.items[i].top)
            Baseline::keys(NativeView(batch.paths).substr(from, end - from), batch.lookups[i],
                           maker);
        from = end;
    }
    if (locate) {
        baseline_.locate(batch.lookups.data(), batch.lookups.size());
        batch.located = true;
    }
}

// The giving thread: the batch's hits marked in order (invariant 1).
void BaselineStage::hand_on(Batch& batch) {
    if (dropped_ || batch.items.empty())
        return;
    if (!batch.located) // keyed before the list was read, or not at all
        look_up(batch, maker_, true);
    constexpr std::size_t kAhead = 8;
    std::size_t from = 0, breaches_from = 0, counted_from = 0;
    const NativeView paths(batch.paths);
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        // Item i asks for the slots of item i + 8, to have them near by its turn; in a batch of 64
        // the last to ask is item 55, for item 63.
        if (i + kAhead < batch.items.size())
            Baseline::prefetch(batch.lookups[i + kAhead]);
        const Batch::Item& item = batch.items[i];
        const NativeView path = paths.substr(from, batch.ends[i] - from);
        from = batch.ends[i];
        if (item.top) {
            events_.marked_top(path);
            continue;
        }
        hit_.path = path;
        hit_.kind = item.kind;
        hit_.folder = item.folder;
        // Each hit's breaches run from the end of the previous hit's to its own: ends of 2, 2 and
        // 5 give the first hit two, the second none and the third three.
        hit_.breaches.assign(batch.breaches.begin() + static_cast<std::ptrdiff_t>(breaches_from),
                             batch.breaches.begin() +
                                 static_cast<std::ptrdiff_t>(item.breaches_end));
        breaches_from = item.breaches_end;
        hit_.counted_path.assign(batch.counted, counted_from, item.counted_end - counted_from);
        counted_from = item.counted_end;
        events_.marked_hit(hit_, baseline_.use(batch.lookups[i]));
    }
}

// Local hits are simply marked. Without workers this waits for the list and releases what was
// held; with them the last, partly filled batch goes out too, and all are taken back in order.
void BaselineStage::finish() {
    if (local_) {
        hand_on_local();
        return;
    }
    if (workers_.empty()) {
        if (table_ready())
            release_held();
        return;
    }
    if (!filling_->items.empty())
        submit();
    while (taken_ < submitted_)
        take(true);
}

void BaselineStage::work() {
    Baseline::KeyMaker maker;
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            work_ready_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
            --idle_;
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
        try {
            look_up(*batch, maker, table_ready_.load(std::memory_order_acquire));
        } catch (const std::bad_alloc&) {
            // The giver makes the keys again, where running out of memory ends the walk.
            batch->keyed = false;
            batch->located = false;
        }
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // Read under the same lock that stores the batch: a giver not yet waiting will find it
            // in done_ by its own test, so no wake-up is lost.
            wake = giver_waits_;
            done_[batch->number] = std::move(batch);
        }
        if (wake)
            batch_done_.notify_one();
    }
}

} // namespace kestovar
