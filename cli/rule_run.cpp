/*
 * Checks the entries of a walk against the rules and gathers the results in walk order. Without
 * workers, add() checks at once into direct_. With them, add() fills a batch, submit() numbers and
 * queues it, work() checks it into the batch's own buffers, and take() hands the batches out by
 * number while merge() adds them to the run's totals. Emptied batches go to spare_ for reuse. The
 * totals are complete only after finish().
 */
#include "rule_run.h"

#include "rule_formats.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace kestovar::cli {

namespace {

#ifdef _WIN32
constexpr std::string_view kEnd = "\r\n";
#else
constexpr std::string_view kEnd = "\n";
#endif

} // namespace

// Keeps references to the rules and maps of the options, which must therefore outlive this object
// and stay unchanged. The threads start last, once the flags they read are set.
RuleRun::RuleRun(const Options& o, Listing listing, bool threaded)
    : rules_(o.rules), maps_(o.maps), listing_(listing), keep_csv_(o.csv.has_value()),
      keep_json_(o.json.has_value()), keep_reports_(o.txt || o.docx),
      per_rule_(o.rules.rules.size(), 0), checker_(o.rules, o.maps) {
    // The header goes in first, as merge() only appends rows.
    if (keep_csv_)
        csv_ = rules_csv_header();
    checker_.set_counted_paths(keep_csv_ || keep_json_ || keep_reports_);
    // direct_ does not pass through submit(), which sizes these counts for the other batches.
    direct_.per_rule.assign(per_rule_.size(), 0);
    if (!threaded)
        return;
    for (unsigned i = 0; i < kWorkers; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break; // fewer workers, or none: the walking thread checks
        }
    }
}

void RuleRun::set_observer(Observer observer, bool counted) {
    // No batch is out yet: the workers see both once they take the first one.
    observer_ = std::move(observer);
    counted_paths_ = counted;
    // Turned on but not off, since the constructor may have asked for counted paths for an output.
    if (counted)
        checker_.set_counted_paths(true);
}

RuleRun::~RuleRun() {
    {
        // Set under the lock, so that a worker between testing its condition and falling asleep
        // cannot miss the wake-up. Batches still queued are checked before the workers end.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

void RuleRun::check_one(RuleChecker& checker, RuleHit& hit, NativeView path, int folder,
                        Batch& into) {
    if (!checker.check(path, hit, folder))
        return;
    // Relaxed is enough: the count is for display, and no other data is read on the strength of
    // it.
    hits_.fetch_add(1, std::memory_order_relaxed);
    // A breach points into rules_.rules, so the distance from its start is the rule's index: the
    // third rule gives 2.
    for (const Breach& b : hit.breaches)
        ++into.per_rule[static_cast<std::size_t>(b.rule - rules_.rules.data())];
    // Being handed direct_ means running on the walking thread, where the observer may be called.
    // A worker stores the hit for take() instead.
    if (observer_ && &into == &direct_) {
        unlisted_.clear();
        observer_(hit, listing_ == Listing::Lines ? into.listing : unlisted_);
    } else if (observer_) {
        // Noted before the line is appended, and one for each observed hit, so both lists share
        // their index.
        into.line_starts.push_back(into.listing.size());
        into.observed.push_back(hit);
    }
    if (listing_ == Listing::Lines) {
        append_hit_line(into.listing, hit);
        into.listing.append(kEnd);
    } else if (listing_ == Listing::Null) {
#ifdef _WIN32
        append_display_utf8(into.listing, path);
#else
        into.listing.append(path);
#endif
        into.listing.push_back('\0');
    }
    if (keep_csv_)
        append_csv_rows(into.csv, hit);
    if (keep_json_)
        append_json_line(into.json, hit);
    if (keep_reports_) {
        // A counted path that is the path itself is not kept twice.
        std::string shown = display_utf8(hit.path);
        std::string counted = hit.counted_path == shown ? std::string() : hit.counted_path;
        into.kept.push_back({std::move(shown), std::move(counted), hit.breaches});
    }
}

void RuleRun::check_batch(RuleChecker& checker, RuleHit& hit, Batch& batch,
                          std::unordered_set<NativeView>& known) {
    // A batch starts afresh: the listing it begins in may have been checked by another worker.
    checker.new_listing();
    // The folders that entries of this batch lie in are folders without asking the system.
    known.clear();
    // First pass: collects the folders. For "/a/b.txt" the first loop stops at cut = 3, after
    // "/a/", and the second drops the separator, leaving "/a".
    std::size_t start = 0;
    NativeView last;
    for (const std::size_t end : batch.ends) {
        const NativeView path = NativeView(batch.paths).substr(start, end - start);
        std::size_t cut = path.size();
        while (cut > 0 && !is_separator(path[cut - 1]))
            --cut;
        while (cut > 0 && is_separator(path[cut - 1]))
            --cut;
        const NativeView folder = path.substr(0, cut);
        // Neighbouring entries mostly share a folder, and this comparison saves hashing it again.
        if (folder != last) {
            known.insert(folder);
            last = folder;
        }
        start = end;
    }
    // The set holds views into batch.paths, which must not change while the batch is checked.
    checker.set_known_folders(&known);
    // A worker makes its checker when it starts, perhaps before set_observer() ran, so the wish is
    // read again here.
    if (counted_paths_)
        checker.set_counted_paths(true);
    std::size_t from = 0;
    // Paths "/a/x" and "/a/y" are packed as "/a/x/a/y" with the ends 4 and 8, so the second is 4
    // units from 4.
    for (std::size_t i = 0; i < batch.ends.size(); ++i) {
        const std::size_t end = batch.ends[i];
        check_one(checker, hit, NativeView(batch.paths).substr(from, end - from), batch.folders[i],
                  batch);
        from = end;
    }
}

void RuleRun::work() {
    RuleChecker checker(rules_, maps_);
    checker.set_counted_paths(keep_csv_ || keep_json_ || keep_reports_);
    RuleHit hit;
    std::unordered_set<NativeView> known;
    for (;;) {
        std::unique_ptr<Batch> batch;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
            // An empty queue here means stopping_ is set. While batches remain, work goes on even
            // then.
            if (todo_.empty())
                return;
            // The oldest first, so that the walking thread gets them back soonest.
            auto oldest =
                std::min_element(todo_.begin(), todo_.end(), [](const auto& a, const auto& b) {
                    return a->number < b->number;
                });
            batch = std::move(*oldest);
            todo_.erase(oldest);
        }
        check_batch(checker, hit, *batch, known);
        {
            std::lock_guard lock(mutex_);
            // std::move is only a cast: the number is read before the assignment empties the
            // pointer.
            done_[batch->number] = std::move(batch);
            finished_.fetch_add(1, std::memory_order_release);
        }
        batch_done_.notify_all();
    }
}

void RuleRun::add(NativeView path, int folder) {
    if (workers_.empty()) {
        check_one(checker_, hit_, path, folder, direct_);
        return;
    }
    if (!filling_) {
        // Finished batches leave only through take(), which this same thread calls. Waiting on the
        // count alone could thus block for good with all batches done, so the wait also ends when
        // the next one in order is ready.
        std::unique_lock lock(mutex_);
        // Back pressure: wait for a batch to come back before making another.
        batch_done_.wait(
            lock, [this] { return submitted_ - taken_ < kInFlight || done_.count(taken_) > 0; });
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        } else {
            filling_ = std::make_unique<Batch>();
        }
        lock.unlock();
        // Only the input is cleared here; submit() clears the results. Clearing a string or vector
        // keeps its capacity for reuse.
        filling_->paths.clear();
        filling_->ends.clear();
        filling_->folders.clear();
    }
    filling_->paths.append(path);
    filling_->ends.push_back(filling_->paths.size());
    filling_->folders.push_back(static_cast<signed char>(folder));
    if (filling_->ends.size() >= kBatch)
        submit();
}

// With workers, cutting the batch is enough, as check_batch() begins a new listing for each one.
void RuleRun::new_walk() {
    if (workers_.empty()) {
        checker_.new_listing();
        return;
    }
    // A batch holds entries of one walk only: the same folder may open the next.
    if (filling_)
        submit();
}

void RuleRun::submit() {
    filling_->number = submitted_++;
    filling_->listing.clear();
    filling_->csv.clear();
    filling_->json.clear();
    filling_->kept.clear();
    filling_->observed.clear();
    filling_->line_starts.clear();
    filling_->per_rule.assign(per_rule_.size(), 0);
    {
        std::lock_guard lock(mutex_);
        // The move leaves filling_ null, which tells the next add() to fetch another batch.
        todo_.push_back(std::move(filling_));
    }
    work_ready_.notify_one();
}

void RuleRun::merge(Batch& b) {
    // Zeroed once added, because direct_ is merged again at each take() and would otherwise count
    // twice.
    for (std::size_t i = 0; i < per_rule_.size(); ++i) {
        per_rule_[i] += b.per_rule[i];
        b.per_rule[i] = 0;
    }
    csv_ += b.csv;
    json_ += b.json;
    b.csv.clear();
    b.json.clear();
    std::move(b.kept.begin(), b.kept.end(), std::back_inserter(kept_));
    b.kept.clear();
}

void RuleRun::take(std::string& out) {
    if (workers_.empty()) {
        out += direct_.listing;
        direct_.listing.clear();
        merge(direct_);
        return;
    }
    if (finished_.load(std::memory_order_acquire) == taken_)
        return; // nothing back yet: no lock taken
    std::unique_lock lock(mutex_);
    for (;;) {
        // If batch 1 is done while batch 0 is still being checked, 0 is not found and 1 stays
        // until a later call.
        auto it = done_.find(taken_);
        if (it == done_.end())
            return;
        std::unique_ptr<Batch> b = std::move(it->second);
        done_.erase(it);
        // Unlocked while the observer and the copying run, so workers can go on fetching and
        // returning batches.
        lock.unlock();
        if (observer_) {
            // Each hit to the observer in order, its text before the hit's line.
            const std::vector<std::size_t>& starts = b->line_starts;
            for (std::size_t k = 0; k < b->observed.size(); ++k) {
                unlisted_.clear();
                observer_(b->observed[k], listing_ == Listing::Lines ? out : unlisted_);
                // A line ends where the next one starts, the last at the end of the listing:
                // starts 0 and 30 in 50 bytes give 0 to 30 and 30 to 50.
                const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : b->listing.size();
                out.append(b->listing, starts[k], to - starts[k]);
            }
        } else {
            out += b->listing;
        }
        merge(*b);
        lock.lock();
        ++taken_;
        // Given back only now, since the observed hits view the batch's paths, which a refill
        // overwrites.
        spare_.push_back(std::move(b));
    }
}

void RuleRun::finish(std::string& out) {
    if (!workers_.empty() && filling_)
        submit();
    if (!workers_.empty()) {
        std::unique_lock lock(mutex_);
        // True once all batches not yet taken are finished, and at once when there are none, so
        // the take() below empties done_.
        batch_done_.wait(lock, [this] { return done_.size() == submitted_ - taken_; });
    }
    take(out);
}

} // namespace kestovar::cli
