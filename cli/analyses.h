#pragma once

// What a run makes of all its hits together: the plan, the marks against an earlier run,
// the HTML report. A sink like the printers, on the walking thread, as the hits come.

#include "baseline.h"
#include "file_sink.h"
#include "hit_sink.h"
#include "html_report.h"
#include "options.h"
#include "plan.h"
#include "sys_error.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kestovar {
struct ScanOutcome;
}

namespace kestovar::cli {

class Analyses final : public HitSink {
  public:
    // `rules` are the run's, a plain threshold's among them.
    Analyses(const Options& options, const check::RuleSet& rules);

    ~Analyses();
    Analyses(const Analyses&) = delete;
    Analyses& operator=(const Analyses&) = delete;

    // Opens the baseline, before the walk, and reads it on a thread of its own while the walk
    // runs (here, where no thread can be had). On failure gives the reason.
    bool prepare(std::string& error);
    // Whether the baseline is still being read; never waits.
    bool baseline_loading() const { return loader_.joinable() && !loaded_.load(); }
    // Waits until the baseline is read: false, with the reason, where it could not be.
    bool baseline_ready(std::string& error);

    bool replaces_listing() const { return options_.plan; }
    // Whether it needs to see the hits at all, and a rules run's counted paths.
    bool active() const { return plan_.has_value(); }
    bool needs_counted_paths() const { return html_hits_.has_value(); }

    // The baseline, for the stage that marks the hits off the walking thread (null without
    // --baseline), and the count of a mark it found: what the baseline says of that hit.
    Baseline* baseline() { return baseline_ ? &*baseline_ : nullptr; }
    Seen count_mark(bool before);

    void begin_source(std::size_t index, const std::string& name) override;
    void begin_top(NativeView top) override;
    void hit(const check::Hit& hit, Seen seen) override;
    void unreadable(NativeView path, const SysError& error) override;

    // After the walk: the plan on standard output (nothing without --plan). On failure
    // gives the system's reason.
    bool write_plan(SysError& error);
    // The baseline's counts for the status line (empty without --baseline).
    std::string baseline_text() const;
    // The HTML report; `hits_per_rule` counts the hits of each of the run's rules.
    // `applied_maps`: those through which some entry was counted, the only ones it states.
    // It is made while it is saved, from what this object holds. `renames`: a proposal's
    // renames, shown in a section of their own.
    Fill html(const ScanOutcome& outcome, const TreeWalk& walk,
              const std::vector<const check::PathMap*>& applied_maps,
              const std::vector<std::uint64_t>& hits_per_rule,
              const HtmlRenames* renames = nullptr);
    // Whether the run found what makes its exit status 1: a hit, or with a baseline a new one.
    bool found(std::uint64_t hits) const;

  private:
    const Options& options_;
    const check::RuleSet& rules_;
    void rank();

    std::vector<std::uint64_t> over_;            // scratch, one per path rule
    std::vector<const check::Rule*> path_rules_; // the path limits, in the plan's order
    check::Measure shown_measure_;               // what the report's length column counts
    std::optional<PlanBuilder> plan_;
    std::vector<PlanFolder> ranked_;
    bool finished_ = false;
    std::optional<Baseline> baseline_;
    // The reading of the baseline: loader_ writes read_ok_ and read_error_, then sets
    // loaded_; they are read only after joining it.
    std::thread loader_;
    std::atomic<bool> loaded_{false};
    bool read_ok_ = true;
    std::string read_error_;
    std::uint64_t new_hits_ = 0, before_ = 0;
    std::optional<HtmlHits> html_hits_;
    std::vector<std::pair<std::string, std::string>> unreadable_;
    // Saved scans merged: the one whose hits come, each folder line's, the hits of each.
    std::uint32_t source_ = 0;
    std::vector<std::uint32_t> top_source_;
    std::vector<std::uint64_t> source_hits_;
    std::vector<std::string> source_names_;
    bool by_source() const;
};

} // namespace kestovar::cli
