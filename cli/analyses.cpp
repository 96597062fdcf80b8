#include "analyses.h"

#include "console.h"
#include "scan_replay.h"
#include "scan_session.h"

#include <QDateTime>

#include <algorithm>
#include <system_error>

namespace kestovar::cli {

using namespace check;

Analyses::Analyses(const Options& options, const RuleSet& rules)
    : options_(options), rules_(rules) {
    if (!options.plan && !options.html)
        return;
    // Only a limit on the whole path is what renaming a folder above a hit can change. A plain
    // threshold's one limit goes by no name.
    std::vector<PlanRule> plan_rules;
    for (const Rule& rule : rules.rules) {
        if (rule.kind != RuleKind::PathLimit)
            continue;
        if (path_rules_.empty())
            shown_measure_ = rule.measure;
        path_rules_.push_back(&rule);
        plan_rules.push_back({rules.plain_threshold ? std::string() : rule.name, rule.measure});
    }
    over_.assign(plan_rules.size(), 0);
    plan_.emplace(std::move(plan_rules));
    // A folder that holds a map's FROM, or is it, is renamed by no plan: it changes nothing
    // that is counted.
    std::vector<NativeString> froms;
    for (const PathMap& map : options.maps)
        froms.push_back(map.from);
    plan_->set_unrenamable(std::move(froms));
    if (options.html)
        html_hits_.emplace();
}

Analyses::~Analyses() {
    if (loader_.joinable())
        loader_.join();
}

bool Analyses::prepare(std::string& error) {
    if (!options_.baseline)
        return true;
    baseline_.emplace();
    if (options_.html)
        baseline_->keep_paths(); // the page lists those gone
    if (!baseline_->open(*options_.baseline, error))
        return false;
    try {
        loader_ = std::thread([this] {
            read_ok_ = baseline_->read(read_error_);
            loaded_.store(true);
        });
    } catch (const std::system_error&) {
        return baseline_->read(error);
    }
    return true;
}

bool Analyses::baseline_ready(std::string& error) {
    if (loader_.joinable())
        loader_.join();
    if (read_ok_)
        return true;
    error = read_error_;
    return false;
}

void Analyses::begin_source(std::size_t index, const std::string& name) {
    source_ = static_cast<std::uint32_t>(index);
    if (source_hits_.size() <= index) {
        source_hits_.resize(index + 1, 0);
        source_names_.resize(index + 1);
    }
    source_names_[index] = name;
}

void Analyses::begin_top(NativeView top) {
    if (plan_)
        plan_->begin_top(top);
    top_source_.push_back(source_);
}

// Saved scans of more than one source: the plan ranks within each, the page tells them apart.
bool Analyses::by_source() const {
    return options_.saved && options_.saved->size() > 1;
}

Seen Analyses::count_mark(bool before) {
    ++(before ? before_ : new_hits_);
    return before ? Seen::Before : Seen::New;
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

void Analyses::hit(const Hit& hit, Seen seen) {
    if (!plan_)
        return;
    if (source_ < source_hits_.size())
        ++source_hits_[source_];
    std::fill(over_.begin(), over_.end(), 0);
    bool other = false;
    std::uint64_t most_over = 0;
    std::uint32_t broken = 0;
    bool measured = false; // `length` is the counted path's, told by a breach
    std::uint64_t length = 0;
    for (const Breach& b : hit.breaches) {
        const auto index = static_cast<std::size_t>(b.rule - rules_.rules.data());
        if (index < 32)
            broken |= 1u << index;
        // Over, like Length, in the unit of the path limits that the histogram draws.
        if (b.rule->kind == RuleKind::PathLimit && b.rule->measure == shown_measure_) {
            most_over = std::max(most_over, b.over);
            if (b.rule->split_prefix == 0) { // a tar header's length leaves out a leading "/"
                length = b.length;
                measured = true;
            }
        }
        const auto at = std::find(path_rules_.begin(), path_rules_.end(), b.rule);
        if (at == path_rules_.end())
            other = true;
        else
            over_[static_cast<std::size_t>(at - path_rules_.begin())] = b.over;
    }
    // A folder's own path is among the hits its rename fixes.
    plan_->add(hit.path, over_, other, hit.kind == EntryKind::Directory);
    if (!html_hits_)
        return;
    const HtmlHits::Mark mark = seen == Seen::New      ? HtmlHits::New
                                : seen == Seen::Before ? HtmlHits::Before
                                                       : HtmlHits::None;
    html_hits_->add(plan_->last_folder(), static_cast<std::uint32_t>(plan_->tops().size() - 1),
                    own_name(hit.path),
                    measured ? length : counted_length(hit.counted_path, shown_measure_), most_over,
                    broken, mark);
}

void Analyses::unreadable(NativeView path, const SysError& error) {
    if (unreadable_.size() < ScanSession::kKeptUnreadable)
        unreadable_.emplace_back(display_utf8(path), error.reason);
}

void Analyses::rank() {
    if (plan_ && !finished_) {
        ranked_ = plan_->finish(options_.plan); // the page composes its paths itself
        finished_ = true;
        if (by_source())
            rank_within_sources(ranked_, [this](const PlanFolder& f) {
                return top_source_[plan_->folder_top(f.folder)];
            });
    }
}

bool Analyses::write_plan(SysError& error) {
    if (!options_.plan)
        return true;
    rank();
    std::function<const std::string&(const PlanFolder&)> source;
    if (by_source())
        source = [this](const PlanFolder& f) -> const std::string& {
            return source_names_[top_source_[plan_->folder_top(f.folder)]];
        };
    return write_plan_text(
        plan_->rules(), ranked_, kLineEnd, 256 * 1024,
        [&](std::string& block) { return write_all(Stream::Out, block, error); }, source);
}

std::string Analyses::baseline_text() const {
    if (!baseline_)
        return {};
    return std::to_string(new_hits_) + " new, " + std::to_string(before_) + " found before too, " +
           std::to_string(baseline_->gone()) + " gone since the baseline.";
}

Fill Analyses::html(const ScanOutcome& outcome, const TreeWalk& walk,
                    const std::vector<const PathMap*>& applied_maps,
                    const std::vector<std::uint64_t>& hits_per_rule, const HtmlRenames* renames) {
    const bool rules = !rules_.plain_threshold;
    rank();
    HtmlSummary s;
    std::string folders;
    for (const NativeString& f : options_.folders) {
        s.folders.push_back(display_utf8(f));
        folders += (folders.empty() ? "" : ", ") + s.folders.back();
    }
    s.title = (rules ? "Paths breaking a rule beneath " : "Long paths beneath ") + folders;
    if (options_.saved) {
        // Saved scans: when and where each was made, and what its walk could not read.
        std::string names;
        for (std::size_t i = 0; i < options_.saved->size(); ++i) {
            const SavedScanHeader& h = options_.saved->header(i);
            HtmlSummary::Source src;
            src.name = h.name();
            src.host = h.host;
            src.ended = h.ended;
            for (const NativeString& f : h.operands)
                src.folders.push_back(display_utf8(f));
            src.checked = h.checked;
            src.hits = i < source_hits_.size() ? source_hits_[i] : 0;
            src.unreadable = h.unreadable;
            src.left_out = h.left_out;
            s.sources.push_back(std::move(src));
            if (i < 5)
                names += (names.empty() ? "" : ", ") + h.name();
            s.unreadable_count_saved += h.unreadable;
            for (const auto& u : h.unreadable_folders)
                if (unreadable_.size() < ScanSession::kKeptUnreadable)
                    unreadable_.push_back(u);
        }
        if (by_source()) {
            if (options_.saved->size() > 5)
                names += " and " + std::to_string(options_.saved->size() - 5) + " more";
            s.title = (rules ? "Paths breaking a rule on " : "Long paths on ") + names;
            s.top_source = top_source_;
        }
    }
    s.date = QDateTime::currentDateTime()
                 .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                 .toString(Qt::ISODate)
                 .toStdString();
    if (!s.sources.empty()) { // the scans' own time: when the last of them ended
        s.date.clear();
        for (const HtmlSummary::Source& src : s.sources)
            s.date = std::max(s.date, src.ended);
    }
    s.entries_checked = outcome.entries_checked;
    s.hits = outcome.hits;
    s.elapsed_ms = static_cast<std::uint64_t>(outcome.elapsed_ms);
    s.stopped = outcome.stopped;
    s.unreadable_count = outcome.unreadable_count + s.unreadable_count_saved;
    s.unreadable = unreadable_;
    for (PatternCount& p : left_out_by_pattern(options_.excludes, options_.one_file_system, walk))
        s.left_out.push_back({std::move(p.pattern), p.folders, p.entries});
    if (!rules) {
        const std::string threshold = options_.threshold_text.toStdString();
        s.rules.push_back({"longer than " + threshold + " characters",
                           "a path of at most " + threshold + " characters", outcome.hits});
        s.length_unit = "characters";
        s.limits.push_back({"threshold", options_.threshold});
    } else {
        s.rules_run = true;
        const RuleSet& set = rules_;
        for (std::size_t r = 0; r < set.rules.size(); ++r)
            s.rules.push_back({set.rules[r].name, set.rules[r].description(), hits_per_rule[r]});
        s.targets = set.targets;
        for (const PathMap* m : applied_maps) {
            const std::u16string& to = m->given_to;
            s.maps.push_back(
                display_utf8(m->given_from) + " \xE2\x86\x92 " +
                QString::fromUtf16(to.data(), static_cast<qsizetype>(to.size())).toStdString());
        }
        // The length column counts in the first path limit's unit; the limits in that unit
        // are drawn on the histogram.
        s.length_unit = unit_text(shown_measure_);
        for (const Rule* rule : path_rules_) {
            if (!(rule->measure == shown_measure_))
                continue;
            s.over_rule += (s.over_rule.empty() ? "" : ", ") + rule->name;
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
        s.gone_paths = baseline_->gone_paths();
    }
    s.renames = renames;
    // Made while it is written: the page is as large as all the hits' names.
    return [this, s = std::move(s)](const Emit& hand_over) -> std::string {
        render_html_report(s, *plan_, ranked_, *html_hits_, hand_over);
        return {}; // a piece not written is the writer's to tell
    };
}

bool Analyses::found(std::uint64_t hits) const {
    return baseline_ ? new_hits_ > 0 : hits > 0;
}

} // namespace kestovar::cli
