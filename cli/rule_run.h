#pragma once

// The rules side of a run: each entry of the walk is checked, the hits are listed in the walk's
// order and kept for the outputs asked for (CSV, JSON Lines, text and Word reports).
//
// Threads: where the listing goes to a file or a pipe, the walking thread only packs the paths
// into batches of kBatch; up to kWorkers threads check whole batches, each with a checker of
// its own, and the walking thread takes the finished batches back strictly in order (take).
// State shared with the workers is under mutex_: the queue of batches to check, the finished
// ones by number, and `stopping_`. At most kInFlight batches exist at once: add() waits for
// one to come back when that many are out. Everything else (the kept hits, the counts per
// rule, the CSV and JSON texts) belongs to the walking thread and grows only in take(). On a
// terminal, and where no worker can start, the walking thread checks each entry itself.

#include "options.h"
#include "rule_check.h"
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
#include <unordered_set>
#include <vector>

namespace kestovar::cli {

// A hit kept for the reports, with its path as shown text.
struct KeptHit {
    std::string path;
    std::string counted_path; // empty where it is the path itself
    std::vector<Breach> breaches;
};

class RuleRun {
  public:
    enum class Listing { None, Lines, Null };
    static constexpr std::size_t kBatch = 4096;
    static constexpr unsigned kWorkers = 3;
    static constexpr std::size_t kInFlight = 2 * kWorkers + 2;

    RuleRun(const Options& options, Listing listing, bool threaded);
    ~RuleRun();
    RuleRun(const RuleRun&) = delete;
    RuleRun& operator=(const RuleRun&) = delete;

    // Called for each hit in order, on the walking thread, before its line is listed; what it
    // appends to `line` starts that line (in a listing of lines; elsewhere it goes nowhere).
    // Workers keep each hit of a batch for it until take(). `counted` asks for counted paths.
    // Set before the first add().
    using Observer = std::function<void(const RuleHit& hit, std::string& line)>;
    void set_observer(Observer observer, bool counted);

    // Takes one entry of the walk, by its full path.
    void add(NativeView path, int folder = -1); // folder: as RuleChecker::check takes it
    // The walk of the next folder operand begins.
    void new_walk();
    // Appends to `out` the listing of the entries checked so far, in order.
    void take(std::string& out);
    // Waits until every entry given has been checked, then takes the rest.
    void finish(std::string& out);

    const RuleSet& rules() const { return rules_; }
    const std::vector<PathMap>& maps() const { return maps_; }
    // Hits so far; read by the progress line from its own thread.
    const std::atomic<std::uint64_t>& hits() const { return hits_; }
    // Per rule of rules(), the entries that break it (of the batches taken back).
    const std::vector<std::uint64_t>& hits_per_rule() const { return per_rule_; }
    const std::string& csv() const { return csv_; }
    const std::string& json() const { return json_; }
    const std::vector<KeptHit>& kept() const { return kept_; }

  private:
    struct Batch {
        std::uint64_t number = 0;
        NativeString paths; // packed
        std::vector<std::size_t> ends;
        std::vector<signed char> folders; // each path's kind, as add() was told it
        // What checking gave.
        std::string listing, csv, json;
        std::vector<KeptHit> kept;
        std::vector<std::uint64_t> per_rule;
        // For the observer: each hit, and where its line starts in `listing`.
        std::vector<RuleHit> observed;
        std::vector<std::size_t> line_starts;
    };

    void check_batch(RuleChecker& checker, RuleHit& hit, Batch& batch,
                     std::unordered_set<NativeView>& known);
    void check_one(RuleChecker& checker, RuleHit& hit, NativeView path, int folder, Batch& into);
    void submit();
    void merge(Batch& batch);
    void work();

    const RuleSet& rules_;
    const std::vector<PathMap>& maps_;
    const Listing listing_;
    const bool keep_csv_, keep_json_, keep_reports_;
    std::atomic<std::uint64_t> hits_{0};
    std::vector<std::uint64_t> per_rule_;
    std::string csv_;
    std::string json_;
    std::vector<KeptHit> kept_;

    // Checking on the walking thread.
    RuleChecker checker_;
    RuleHit hit_;
    Batch direct_;
    Observer observer_;
    bool counted_paths_ = false;
    std::string unlisted_; // where an observer's text goes when lines are not listed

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

} // namespace kestovar::cli
