#pragma once

// What a run makes of its hits besides the listing and the window's reports: the plan, the
// marks against an earlier run, the HTML report. All of it runs on the walking thread, as the
// hits come.

#include "baseline.h"
#include "html_report.h"
#include "options.h"
#include "plan.h"
#include "sys_error.h"

#include <memory>
#include <optional>
#include <string>

namespace kestovar {
struct ScanOutcome;
}

namespace kestovar::cli {

class RuleRun;

// What another room makes of a run's hits (the proposal of renames), fed as the plan is: on
// the walking thread, in walk order.
class HitHook {
  public:
    virtual ~HitHook() = default;
    virtual void begin_top(NativeView top) = 0;
    virtual void hit(NativeView path, std::uint64_t length) = 0;
    virtual void rule_hit(const RuleHit& hit) = 0;
    // After a walk that was not cut short: the file to save to standard output's side, and
    // its bytes; a line for the status.
    virtual std::string finish() = 0;
    virtual std::string status() const = 0;
};

class RunExtras {
  public:
    explicit RunExtras(const Options& options, HitHook* hook = nullptr);

    // Reads the baseline, before the walk. On failure gives the reason.
    bool prepare(std::string& error);

    bool replaces_listing() const { return options_.plan; }
    // Whether it needs to see the hits at all, and a rules run's counted paths.
    bool active() const { return plan_.has_value() || baseline_.has_value() || hook_; }
    bool needs_counted_paths() const { return html_hits_.has_value(); }

    void begin_top(NativeView top);
    // One hit of a threshold run. Gives what its listing line starts with: "new " or "old "
    // against a baseline, nothing without one.
    std::string_view hit(NativeView path, std::uint64_t length);
    // The same for a hit of a rules run.
    std::string_view rule_hit(const RuleHit& hit);
    void unreadable(NativeView path, const std::string& reason);

    // After the walk: the plan on standard output (nothing without --plan). On failure
    // gives the system's reason.
    bool write_plan(SysError& error);
    // The baseline's counts for the status line (empty without --baseline).
    std::string baseline_text() const;
    // The HTML report.
    std::string html(const ScanOutcome& outcome, const RuleRun* rules);
    // Whether the run found what makes its exit status 1: a hit, or with a baseline a new one.
    bool found(std::uint64_t hits) const;

  private:
    const Options& options_;
    HitHook* hook_;
    void rank();
    std::string_view mark(NativeView path, HtmlHits::Mark& html_mark);

    std::vector<std::uint64_t> over_;     // scratch, one per path rule
    std::vector<const Rule*> path_rules_; // a rules run's path limits, in the plan's order
    Measure shown_measure_;               // what the report's length column counts
    std::optional<PlanBuilder> plan_;
    std::vector<PlanFolder> ranked_;
    bool finished_ = false;
    std::optional<Baseline> baseline_;
    std::uint64_t new_hits_ = 0, before_ = 0;
    std::optional<HtmlHits> html_hits_;
    std::vector<std::pair<std::string, std::string>> unreadable_;
};

} // namespace kestovar::cli
