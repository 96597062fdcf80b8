#include "run_extras.h"

#include "console.h"
#include "scan_session.h"

#include "rule_run.h"

#include <QDateTime>

#include <algorithm>

namespace kestovar::cli {

RunExtras::RunExtras(const Options& options, HitHook* hook) : options_(options), hook_(hook) {
    if (!options.plan && !options.html)
        return;
    if (!options.rules_run()) {
        // A threshold is one limit on the whole path, in characters.
        plan_.emplace(std::vector<PlanRule>{{"", Measure{Unit::CodePoints, false}}});
        over_.assign(1, 0);
    } else {
        // Only a limit on the whole path is what renaming a folder above a hit can change.
        std::vector<PlanRule> rules;
        for (const Rule& rule : options.rules.rules) {
            if (rule.kind != RuleKind::PathLimit)
                continue;
            if (path_rules_.empty())
                shown_measure_ = rule.measure;
            path_rules_.push_back(&rule);
            rules.push_back({rule.name, rule.measure});
        }
        over_.assign(rules.size(), 0);
        plan_.emplace(std::move(rules));
    }
    if (options.html)
        html_hits_.emplace();
}

bool RunExtras::prepare(std::string& error) {
    if (!options_.baseline)
        return true;
    baseline_.emplace();
    return baseline_->load(*options_.baseline, error);
}

void RunExtras::begin_top(NativeView top) {
    if (hook_)
        hook_->begin_top(top);
    if (plan_)
        plan_->begin_top(top);
}

std::string_view RunExtras::mark(NativeView path, HtmlHits::Mark& html_mark) {
    html_mark = HtmlHits::None;
    if (!baseline_)
        return {};
    const bool before = baseline_->seen(path);
    ++(before ? before_ : new_hits_);
    html_mark = before ? HtmlHits::Before : HtmlHits::New;
    return before ? "old " : "new ";
}

namespace {

// The hit's own name: what follows the last separator the walk put in.
NativeView own_name(NativeView path) {
    const std::size_t cut = path.rfind(kSeparator);
    return cut == NativeView::npos ? path : path.substr(cut + 1);
}

// The length of a counted path (UTF-8) in a unit, for the report's length column.
std::uint64_t counted_length(std::string_view utf8, Measure m) {
    std::uint64_t n = 0;
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (m.unit == Unit::Utf8Bytes)
            ++n;
        else if ((u & 0xC0) != 0x80)
            n += (m.unit == Unit::Utf16 && u >= 0xF0) ? 2 : 1;
    }
    return n;
}

} // namespace

std::string_view RunExtras::rule_hit(const RuleHit& hit) {
    HtmlHits::Mark html_mark;
    const std::string_view line_mark = mark(hit.path, html_mark);
    if (hook_)
        hook_->rule_hit(hit);
    if (!plan_)
        return line_mark;
    std::fill(over_.begin(), over_.end(), 0);
    bool other = false;
    std::uint64_t most_over = 0;
    std::uint32_t broken = 0;
    for (const Breach& b : hit.breaches) {
        const auto index = static_cast<std::size_t>(b.rule - options_.rules.rules.data());
        if (index < 32)
            broken |= 1u << index;
        if (b.rule->is_limit())
            most_over = std::max(most_over, b.over);
        const auto at = std::find(path_rules_.begin(), path_rules_.end(), b.rule);
        if (at == path_rules_.end())
            other = true;
        else
            over_[static_cast<std::size_t>(at - path_rules_.begin())] = b.over;
    }
    plan_->add(hit.path, over_, other);
    if (html_hits_)
        html_hits_->add(plan_->last_folder(), static_cast<std::uint32_t>(plan_->tops().size() - 1),
                        own_name(hit.path), counted_length(hit.counted_path, shown_measure_),
                        most_over, broken, html_mark);
    return line_mark;
}

std::string_view RunExtras::hit(NativeView path, std::uint64_t length) {
    HtmlHits::Mark html_mark;
    const std::string_view line_mark = mark(path, html_mark);
    if (hook_)
        hook_->hit(path, length);
    if (plan_) {
        const std::uint64_t over = options_.threshold < length ? length - options_.threshold : 0;
        over_[0] = over;
        plan_->add(path, over_, false);
        if (html_hits_)
            html_hits_->add(plan_->last_folder(),
                            static_cast<std::uint32_t>(plan_->tops().size() - 1), own_name(path),
                            length, over, 1, html_mark);
    }
    return line_mark;
}

void RunExtras::unreadable(NativeView path, const std::string& reason) {
    if (unreadable_.size() < ScanSession::kKeptUnreadable)
        unreadable_.emplace_back(display_utf8(path), reason);
}

void RunExtras::rank() {
    if (plan_ && !finished_) {
        ranked_ = plan_->finish();
        finished_ = true;
    }
}

bool RunExtras::write_plan(SysError& error) {
    if (!options_.plan)
        return true;
    rank();
    return write_plan_text(plan_->rules(), ranked_, kLineEnd, 256 * 1024, [&](std::string& block) {
        return write_all(Stream::Out, block, error);
    });
}

std::string RunExtras::baseline_text() const {
    if (!baseline_)
        return {};
    return std::to_string(new_hits_) + " new, " + std::to_string(before_) + " found before too, " +
           std::to_string(baseline_->gone()) + " gone since the baseline.";
}

std::string RunExtras::html(const ScanOutcome& outcome, const RuleRun* rules) {
    rank();
    HtmlSummary s;
    std::string folders;
    for (const NativeString& f : options_.folders) {
        s.folders.push_back(display_utf8(f));
        folders += (folders.empty() ? "" : ", ") + s.folders.back();
    }
    s.title = (rules ? "Paths breaking a rule beneath " : "Long paths beneath ") + folders;
    s.date = QDateTime::currentDateTime()
                 .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                 .toString(Qt::ISODate)
                 .toStdString();
    s.entries_checked = outcome.entries_checked;
    s.hits = outcome.hits;
    s.elapsed_ms = static_cast<std::uint64_t>(outcome.elapsed_ms);
    s.stopped = outcome.stopped;
    s.unreadable_count = outcome.unreadable_count;
    s.unreadable = unreadable_;
    if (!rules) {
        const std::string threshold = options_.threshold_text.toStdString();
        s.rules.push_back({"longer than " + threshold + " characters",
                           "a path of at most " + threshold + " characters", outcome.hits});
        s.length_unit = "characters";
        s.limits.push_back({"threshold", options_.threshold});
    } else {
        s.rules_run = true;
        const RuleSet& set = rules->rules();
        for (std::size_t r = 0; r < set.rules.size(); ++r)
            s.rules.push_back(
                {set.rules[r].name, set.rules[r].description(), rules->hits_per_rule()[r]});
        s.targets = set.targets;
        for (const PathMap& m : rules->maps()) {
            const std::u16string& to = m.to;
            s.maps.push_back(
                display_utf8(m.from) + " \xE2\x86\x92 " +
                QString::fromUtf16(to.data(), static_cast<qsizetype>(to.size())).toStdString());
        }
        // The length column counts in the first path limit's unit; the limits in that unit
        // are drawn on the histogram.
        s.length_unit = unit_text(shown_measure_);
        for (const Rule* rule : path_rules_) {
            if (!(rule->measure == shown_measure_))
                continue;
            s.limits.push_back({rule->name, rule->file_limit});
            if (rule->folder_limit != rule->file_limit)
                s.limits.push_back({rule->name + " (folder)", rule->folder_limit});
        }
    }
    if (baseline_) {
        s.baseline = true;
        s.new_hits = new_hits_;
        s.before = before_;
        s.gone = baseline_->gone();
    }
    return render_html_report(s, *plan_, ranked_, *html_hits_);
}

bool RunExtras::found(std::uint64_t hits) const {
    return baseline_ ? new_hits_ > 0 : hits > 0;
}

} // namespace kestovar::cli
