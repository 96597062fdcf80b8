#pragma once

// The rules side of a run: each entry of the walk is checked, and the hits are kept for the
// outputs asked for (listing, CSV, JSON Lines, text and Word reports).

#include "options.h"
#include "rule_check.h"
#include "rules.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kestovar::cli {

// A hit kept for the reports, with its path as shown text.
struct KeptHit {
    std::string path;
    std::string counted_path;
    std::vector<Breach> breaches;
};

class RuleRun {
  public:
    explicit RuleRun(const Options& options);

    // Checks one entry; true when it breaks a rule, and hit() then tells which.
    bool check(NativeView path);
    const RuleHit& hit() const { return hit_; }
    // Keeps the last hit for whatever the run saves.
    void keep();
    // The walk of the next folder operand begins.
    void new_walk() { checker_.new_listing(); }

    const RuleSet& rules() const { return rules_; }
    const std::vector<PathMap>& maps() const { return maps_; }
    // Hits so far; read by the progress line from its own thread.
    const std::atomic<std::uint64_t>& hits() const { return hits_; }
    // Per rule of rules(), the entries that break it.
    const std::vector<std::uint64_t>& hits_per_rule() const { return per_rule_; }
    const std::string& csv() const { return csv_; }
    const std::string& json() const { return json_; }
    const std::vector<KeptHit>& kept() const { return kept_; }

  private:
    const RuleSet& rules_;
    const std::vector<PathMap>& maps_;
    RuleChecker checker_;
    RuleHit hit_;
    std::atomic<std::uint64_t> hits_{0};
    std::vector<std::uint64_t> per_rule_;
    bool keep_csv_, keep_json_, keep_reports_;
    std::string csv_;
    std::string json_;
    std::vector<KeptHit> kept_;
};

} // namespace kestovar::cli
