#include "rule_run.h"

#include "rule_formats.h"

namespace kestovar::cli {

RuleRun::RuleRun(const Options& o)
    : rules_(o.rules), maps_(o.maps), checker_(o.rules, o.maps), per_rule_(o.rules.rules.size(), 0),
      keep_csv_(o.csv.has_value()), keep_json_(o.json.has_value()), keep_reports_(o.txt || o.docx) {
    if (keep_csv_)
        csv_ = rules_csv_header();
    checker_.set_counted_paths(keep_csv_ || keep_json_ || keep_reports_);
}

bool RuleRun::check(NativeView path) {
    if (!checker_.check(path, hit_))
        return false;
    hits_.fetch_add(1, std::memory_order_relaxed);
    for (const Breach& b : hit_.breaches)
        ++per_rule_[static_cast<std::size_t>(b.rule - rules_.rules.data())];
    return true;
}

void RuleRun::keep() {
    if (keep_csv_)
        append_csv_rows(csv_, hit_);
    if (keep_json_)
        append_json_line(json_, hit_);
    if (keep_reports_)
        kept_.push_back({display_utf8(hit_.path), hit_.counted_path, hit_.breaches});
}

} // namespace kestovar::cli
