#include "run_extras.h"

#include "console.h"
#include "scan_session.h"

#include <QDateTime>

namespace kestovar::cli {

RunExtras::RunExtras(const Options& options) : options_(options) {
    if (options.plan || options.html) {
        // A threshold is one limit on the whole path, in characters.
        plan_.emplace(std::vector<PlanRule>{{"", Measure{Unit::CodePoints, false}}});
        over_.assign(1, 0);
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
    if (plan_)
        plan_->begin_top(top);
}

std::string_view RunExtras::hit(NativeView path, std::uint64_t length) {
    std::string_view mark;
    HtmlHits::Mark html_mark = HtmlHits::None;
    if (baseline_) {
        const bool before = baseline_->seen(path);
        ++(before ? before_ : new_hits_);
        mark = before ? "old " : "new ";
        html_mark = before ? HtmlHits::Before : HtmlHits::New;
    }
    if (plan_) {
        const std::uint64_t over = options_.threshold < length ? length - options_.threshold : 0;
        over_[0] = over;
        plan_->add(path, over_, false);
        if (html_hits_) {
            // The hit's own name: what follows the last separator the walk put in.
            const std::size_t cut = path.rfind(kSeparator);
            const NativeView name = cut == NativeView::npos ? path : path.substr(cut + 1);
            html_hits_->add(plan_->last_folder(),
                            static_cast<std::uint32_t>(plan_->tops().size() - 1), name, length,
                            over, 1, html_mark);
        }
    }
    return mark;
}

void RunExtras::unreadable(NativeView path, const std::string& reason) {
    if (unreadable_.size() < ScanSession::kKeptUnreadable)
        unreadable_.emplace_back(display_utf8(path), reason);
}

std::string RunExtras::plan_text() {
    if (plan_ && !finished_) {
        ranked_ = plan_->finish();
        finished_ = true;
    }
    std::string out;
    if (options_.plan)
        append_plan_text(out, plan_->rules(), ranked_, kLineEnd);
    return out;
}

std::string RunExtras::baseline_text() const {
    if (!baseline_)
        return {};
    return std::to_string(new_hits_) + " new, " + std::to_string(before_) + " found before too, " +
           std::to_string(baseline_->gone()) + " gone since the baseline.";
}

std::string RunExtras::html(const ScanOutcome& outcome) {
    plan_text();
    HtmlSummary s;
    std::string folders;
    for (const NativeString& f : options_.folders) {
        s.folders.push_back(display_utf8(f));
        folders += (folders.empty() ? "" : ", ") + s.folders.back();
    }
    s.title = "Long paths beneath " + folders;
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
    const std::string threshold = options_.threshold_text.toStdString();
    s.rules.push_back({"longer than " + threshold + " characters",
                       "a path of at most " + threshold + " characters", outcome.hits});
    s.length_unit = "characters";
    s.limits.push_back({"threshold", options_.threshold});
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
