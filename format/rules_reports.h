#pragma once

// The text and Word reports of a rules run, and its status line. Both reports say what was
// checked (each rule with its limit, and how many paths break it), how paths were counted
// (the maps), and then every path with every rule it breaks: a list to hand on to whoever
// renames or moves the files.

#include "file_sink.h"
#include "path_map.h"
#include "rules.h"
#include "scan_session.h"
#include "text_encoding.h"
#include "text_report.h"
#include "word_report.h"
#include "zip_package.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestovar {

// A hit kept for the reports, with its path as shown text.
struct KeptHit {
    std::string path;
    std::string counted_path; // empty where it is the path itself
    std::vector<check::Breach> breaches;
};

// What the reports of a rules run hold: the rules, the maps, how many paths break each rule,
// and every hit in the walk's order.
struct RulesReport {
    const check::RuleSet* rules = nullptr;
    // The maps through which some entry was counted: only those are stated.
    std::vector<const check::PathMap*> applied_maps;
    std::vector<std::uint64_t> hits_per_rule;
    std::vector<KeptHit> kept;
    std::uint64_t hits = 0;
};

// The text report in the system's text encoding, made piece by piece while the file is
// written (see write_file); a character the encoding cannot hold fails the save.
Fill rules_text_report_fill(const RulesReport& run, std::u16string_view line_end = kNativeLineEnd);

// The same, written while the walk goes on: each hit's line goes to a spool beside the report
// as it comes, and the head, which holds the counts, is put before them at the end.
class RulesTextReportStream {
  public:
    explicit RulesTextReportStream(const NativeString& near,
                                   std::u16string_view line_end = kNativeLineEnd)
        : body_(near), line_end_(line_end) {}
    void add(const KeptHit& hit);
    // The whole report, once `run` holds the run's counts and maps (its `kept` is not read).
    Fill fill(const RulesReport& run);

  private:
    EncodedSpool body_;
    std::u16string_view line_end_;
};

// The Word report, stamped with `created_w3cdtf` or now.
ZipResult render_rules_word_report(const RulesReport& run, const std::string& created_w3cdtf);
ZipResult render_rules_word_report_now(const RulesReport& run);

// The same, written while the walk goes on: each hit's rows are deflated as they come into a
// spool beside the report, and the head, which holds the counts, is put before them at the
// end. The bytes are those of render_rules_word_report.
class RulesWordReportStream {
  public:
    explicit RulesWordReportStream(const NativeString& near) : package_(near) {}
    void add(const KeptHit& hit);
    // The whole report, once `run` holds the run's counts and maps (its `kept` is not read).
    Fill fill(const RulesReport& run, const std::string& created_w3cdtf);

  private:
    WordPackageStream package_;
};

// "Scan complete: 1,234 entries checked, 12 paths break a rule, in 0.5 s." and the like.
std::string rules_outcome_text(const ScanOutcome& outcome);

// The report's opening line: "There were N paths that break the rules of windows, sharepoint."
std::string rules_summary_line(const RulesReport& run);

} // namespace kestovar
