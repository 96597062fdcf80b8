#include "run.h"

#include "analyses.h"
#include "baseline_stage.h"
#include "batch_checker.h"
#include "console.h"
#include "dir_listing.h"
#include "file_sink.h"
#include "hit_sink.h"
#include "json_header.h"
#include "printers.h"
#include "quote.h"
#include "result_lines.h"
#include "rules_reports.h"
#include "scan_replay.h"
#include "scan_session.h"
#include "scan_status.h"
#include "terminal.h"
#include "text_report.h"
#include "walk.h"
#include "walk_choice.h"
#include "word_report.h"

#include <chrono>
#include <memory>
#include <new>
#include <optional>

namespace kestovar::cli {

using check::BatchChecker;
using check::Hit;
using check::RuleSet;

namespace {

// The one run loop: the walk's entries go to the checker where the rules need one, and every
// hit, boundary and unreadable folder to the sinks, strictly in the walk's order.
//
// Where the rule set is a plain threshold, the walk's own test is the whole check: its hits
// go to the sinks at once, each with its one breach, and nothing is measured again. Otherwise
// the walk hands on the entries past its cheap test (RuleSet::walk_threshold) and the batch
// checker measures them, on workers where the listing does not go to a terminal.
//
// With a baseline, the hits and boundaries go through the baseline stage, which marks them
// on workers and hands them back in order; while the baseline is still being read (beside the
// walk) they wait there, up to its budget, past which the walk waits for the baseline. Where
// it cannot be read, the run is stopped and nothing more reaches the sinks.
class RunLoop final : public WalkVisitor,
                      public BatchChecker::Events,
                      public BaselineStage::Events {
  public:
    RunLoop(const RuleSet& rules, const std::vector<check::PathMap>& maps, Analyses& analyses,
            bool counted_paths, bool threaded, Terminal& terminal, StopSource& stop)
        : rules_(rules), analyses_(analyses), terminal_(terminal), stop_(stop),
          per_rule_(rules.rules.size(), 0) {
        if (!rules.plain_threshold)
            checker_.emplace(rules, maps, counted_paths, threaded, *this);
        if (Baseline* baseline = analyses.baseline())
            stage_.emplace(
                *baseline, [&analyses] { return analyses.baseline_loading(); },
                [&analyses] {
                    std::string error; // run_scan names the reason
                    return analyses.baseline_ready(error);
                },
                threaded, *this);
        hit_.breaches.resize(1);
    }

    void add_sink(HitSink& sink) { sinks_.push_back(&sink); }
    // Saved scans replayed: for each folder operand, the index of its scan, and their names.
    void set_sources(std::vector<std::uint32_t> source_of_top, std::vector<std::string> names) {
        source_of_top_ = std::move(source_of_top);
        source_names_ = std::move(names);
    }

    // Walks each folder operand in turn. Returns normally when stopped, too.
    void run(TreeWalk& walk, const std::vector<NativeString>& folders) {
        for (const NativeString& folder : folders) {
            if (checker_)
                checker_->new_walk(folder);
            else
                begin_top(folder);
            // An empty or blank operand (an unset variable, say) names no folder: it is one
            // that cannot be read, never a silent skip, nor the current folder that Windows
            // would make of it by dropping its trailing spaces.
            if (is_blank(argument_text(folder))) {
                unreadable(folder, moved_away_error());
                continue;
            }
            if (!walk.walk(folder))
                break;
        }
    }

    // The walk is over: what the checker still holds goes out, then the sinks end.
    void end() {
        if (checker_)
            checker_->finish();
        if (stage_) {
            stage_->finish();
            if (stage_->dropped())
                stop_.request_stop();
        }
        for (HitSink* sink : sinks_)
            sink->end();
    }

    // Hits found so far, for the progress line (null: the walk counts them).
    const std::atomic<std::uint64_t>* checked_hits() const {
        return checker_ ? &checker_->hits() : nullptr;
    }
    std::uint64_t hits() const { return delivered_; }
    const std::vector<std::uint64_t>& hits_per_rule() const { return per_rule_; }
    std::vector<const check::PathMap*> applied_maps() const {
        return checker_ ? checker_->applied_maps() : std::vector<const check::PathMap*>{};
    }
    std::uint64_t unreadable_count() const { return unreadable_; }

    // WalkVisitor
    void hit(NativeView path, std::uint64_t length, EntryKind kind) override {
        if (checker_) {
            checker_->add(path, kind);
            return;
        }
        const std::uint64_t limit = rules_.rules.front().file_limit;
        hit_.path = path;
        hit_.kind = kind;
        hit_.breaches.front() = {&rules_.rules.front(), length, limit, length - limit, {}};
        hit(hit_);
    }

    void unreadable(NativeView path, const SysError& error) override {
        // A folder cut off with its ancestor is reported once, for all the folders lost.
        unreadable_ += 1 + error.more_folders;
        for (HitSink* sink : sinks_)
            sink->unreadable(path, error);
        terminal_.error_line(std::string(kProgramName) + ": " + quoted_name(path) + ": " +
                             error.reason);
    }

    // BatchChecker::Events
    void begin_top(NativeView top) override {
        if (!stage_) {
            marked_top(top);
            return;
        }
        stage_->begin_top(top);
        if (stage_->dropped())
            stop_.request_stop();
    }

    void hit(const Hit& hit) override {
        if (!stage_) {
            deliver(hit, Seen::Unknown);
            return;
        }
        stage_->hit(hit);
        if (stage_->dropped())
            stop_.request_stop();
    }

    // BaselineStage::Events
    void marked_top(NativeView top) override {
        // A saved scan begins with its first operand, in the order the hits come.
        if (tops_begun_ < source_of_top_.size()) {
            const std::uint32_t source = source_of_top_[tops_begun_++];
            if (tops_begun_ == 1 || source != source_of_top_[tops_begun_ - 2])
                for (HitSink* sink : sinks_)
                    sink->begin_source(source, source_names_[source]);
        }
        for (HitSink* sink : sinks_)
            sink->begin_top(top);
    }

    void marked_hit(const Hit& hit, bool before) override {
        deliver(hit, analyses_.count_mark(before));
    }

  private:
    void deliver(const Hit& hit, Seen seen) {
        ++delivered_;
        for (const check::Breach& b : hit.breaches)
            ++per_rule_[static_cast<std::size_t>(b.rule - rules_.rules.data())];
        for (HitSink* sink : sinks_)
            sink->hit(hit, seen);
    }

    const RuleSet& rules_;
    Analyses& analyses_;
    Terminal& terminal_;
    StopSource& stop_;
    std::optional<BatchChecker> checker_;
    std::optional<BaselineStage> stage_; // with a baseline
    std::vector<HitSink*> sinks_;
    Hit hit_;
    std::uint64_t delivered_ = 0;
    std::vector<std::uint64_t> per_rule_;
    std::uint64_t unreadable_ = 0;
    std::vector<std::uint32_t> source_of_top_;
    std::vector<std::string> source_names_;
    std::size_t tops_begun_ = 0;
};

bool is_stdout(const NativeString& path) {
    return path == NativeString(1, NativeChar('-'));
}

bool refuse(const NativeString& path, const std::string& reason, Terminal& terminal) {
    terminal.error_line(std::string(kProgramName) + ": Cannot save to " + quoted_name(path) + ": " +
                        reason + ".");
    return false;
}

// The fill, given up with a reason once a second interrupt asks for that: the sink then
// removes what it made and keeps the old report.
Fill abandonable(const Fill& fill) {
    return [fill](const Emit& hand_over) -> std::string {
        bool abandoned = false;
        std::string reason = fill([&](std::string& piece) {
            if (abandon_requested()) {
                abandoned = true;
                return false;
            }
            return hand_over(piece);
        });
        return abandoned ? std::string("interrupted") : reason;
    };
}

// Saves one report made while it is written, through the file sink or to standard output.
// A pipe takes it as a stream, as a terminal or /dev/null does. Where `whole` holds the whole
// report already, the sink may take its file as the report itself.
bool save(const NativeString& path, const Fill& report, Terminal& terminal,
          SpoolFile* whole = nullptr) {
    const Fill fill = abandonable(report);
    if (!is_stdout(path)) {
        const WriteOutcome outcome = whole ? write_file(path, fill, Pipes::Streamed, *whole)
                                           : write_file(path, fill, Pipes::Streamed);
        return outcome.kind == WriteOutcome::Kind::Written ||
               refuse(path, outcome.reason, terminal);
    }
    SysError error;
    bool written = true;
    const std::string reason = fill([&](std::string& piece) {
        written = write_all(Stream::Out, piece, error);
        piece.clear();
        return written;
    });
    if (!written)
        return refuse(path, error.reason, terminal);
    return reason.empty() || refuse(path, reason, terminal);
}

// After the listing could not be written, the walk ended early and no report is saved: each
// one asked for is named, so that a script's log tells what is missing.
void name_unsaved_reports(const Options& o, Terminal& terminal) {
    for (const auto* file : {&o.txt, &o.docx, &o.csv, &o.json, &o.html}) {
        if (*file)
            terminal.error_line(std::string(kProgramName) + ": " + quoted_name(**file) +
                                ": report not saved, as the listing could not be written");
    }
}

// The lists and reports asked for, in the order of the threshold run's.
bool save_outputs(const Options& o, TextReport* text, WordReport* word, CsvList* csv,
                  JsonList* json, const ScanHeader& header, const RulesReport& run,
                  Terminal& terminal, const StopSource& stop) {
    bool ok = true;
    if (o.txt) {
        const Fill fill = text->fill(o.threshold_text, run);
        ok &= save(*o.txt, fill, terminal, text->whole());
    }
    if (o.docx && !stop.stop_requested())
        ok &= save(*o.docx, word->fill(o.threshold_text, run), terminal);
    if (o.csv && !stop.stop_requested())
        ok &= save(*o.csv, csv->fill(), terminal, &csv->spool());
    if (o.json && !stop.stop_requested())
        ok &= save(*o.json, json->fill(header), terminal);
    return ok;
}

} // namespace

int run_scan(const Options& o, StopSource& stop, ExtraOutput* extra) {
    const bool progress = !o.quiet && is_terminal(Stream::Err);
    Terminal terminal(progress);
    const RuleSet rules = o.rules_run() ? o.rules : RuleSet::threshold(o.threshold);
    Analyses analyses(o, rules);
    if (std::string error; !analyses.prepare(error)) {
        terminal.error_line(std::string(kProgramName) + ": baseline: " + error);
        return kExitTrouble;
    }

    // The sinks, each only where its output is asked for.
    std::optional<Listing> listing;
    if (!o.report_to_stdout() && !analyses.replaces_listing())
        listing.emplace(rules, o.null, terminal, stop);
    std::optional<CsvList> csv;
    if (o.csv)
        // Merged saved scans name each row's scan; one scan names it where it has a label.
        csv.emplace(rules, *o.csv,
                    o.saved && (o.saved->size() > 1 || !o.saved->header(0).label.empty())
                        ? std::optional<NativeString>(NativeString())
                        : o.label);
    std::optional<JsonList> json;
    if (o.json)
        json.emplace(rules, *o.json);
    std::optional<TextReport> text;
    if (o.txt)
        text.emplace(rules, *o.txt, o.threshold_text);
    std::optional<WordReport> word;
    if (o.docx)
        word.emplace(rules, *o.docx);
    const bool counted = csv || json || text || word || analyses.needs_counted_paths();

    RunLoop loop(rules, o.maps, analyses, counted, !is_terminal(Stream::Out), terminal, stop);
    if (o.saved) {
        std::vector<std::string> names;
        for (std::size_t s = 0; s < o.saved->size(); ++s)
            names.push_back(o.saved->header(s).name());
        loop.set_sources(o.saved->source_of_folder(), std::move(names));
    }
    // The analyses first: the plan hears of an operand before anything of its hits.
    if (analyses.active())
        loop.add_sink(analyses);
    if (extra)
        loop.add_sink(*extra);
    for (HitSink* sink : std::initializer_list<HitSink*>{
             listing ? &*listing : nullptr, csv ? &*csv : nullptr, json ? &*json : nullptr,
             text ? &*text : nullptr, word ? &*word : nullptr})
        if (sink)
            loop.add_sink(*sink);

    // A rules run of code-point path limits only walks as a plain run at its smallest limit.
    const std::unique_ptr<TreeWalk> walk = make_tree_walk(
        o, rules.plain_threshold ? o.threshold : rules.walk_threshold(!o.maps.empty()), loop, stop,
        [&terminal](const std::string& line) { terminal.error_line(line); });
    TreeWalk& walker = *walk;

    const auto started = std::chrono::steady_clock::now();
    const auto started_at = std::chrono::system_clock::now();
    bool out_of_memory = false;
    {
        std::optional<ProgressLine> line;
        if (progress)
            line.emplace(terminal, walker, loop.checked_hits());
        try {
            loop.run(walker, o.folders);
        } catch (const std::bad_alloc&) {
            out_of_memory = true; // what was found so far is written out all the same
        }
        loop.end();
    }
    const auto ended_at = std::chrono::system_clock::now();
    if (std::string error; !analyses.baseline_ready(error)) {
        terminal.error_line(std::string(kProgramName) + ": baseline: " + error);
        return kExitTrouble;
    }
    if (out_of_memory)
        terminal.error_line(std::string(kProgramName) + ": out of memory: the scan ended early");
    const bool output_failed = listing && listing->failed();
    ScanOutcome outcome;
    outcome.stopped = stop.stop_requested() || out_of_memory;
    outcome.out_of_memory = out_of_memory;
    outcome.entries_checked = walker.entries_checked();
    outcome.hits = rules.plain_threshold ? walker.hits() : loop.hits();
    outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    outcome.unreadable_count = loop.unreadable_count();
    const ScanHeader header =
        json ? make_scan_header(o, outcome, walker, started_at, ended_at) : ScanHeader();
    RulesReport run;
    run.rules = &rules;
    run.hits_per_rule = loop.hits_per_rule();
    run.applied_maps = loop.applied_maps();
    run.hits = outcome.hits;

    bool trouble = output_failed || outcome.unreadable_count > 0 || out_of_memory;
    // A cut-short scan saves no report: it would list only part of the tree. Ctrl-C while
    // saving lets the report under way finish and saves no further one.
    if (!outcome.stopped && o.plan && !output_failed) {
        SysError error;
        if (!analyses.write_plan(error)) {
            terminal.error_line(std::string(kProgramName) + ": write error: " + error.reason);
            trouble = true;
        }
    }
    if (!outcome.stopped)
        trouble |= !save_outputs(o, text ? &*text : nullptr, word ? &*word : nullptr,
                                 csv ? &*csv : nullptr, json ? &*json : nullptr, header, run,
                                 terminal, stop);
    else if (output_failed)
        name_unsaved_reports(o, terminal);
    // The extra output's status tells what it saved: only once it is made.
    const bool extra_made = !outcome.stopped && extra && !output_failed && !stop.stop_requested();
    if (extra_made)
        trouble |= !save(extra->file(), extra->finish(), terminal);
    if (!outcome.stopped && o.html && !stop.stop_requested())
        trouble |= !save(*o.html,
                         analyses.html(outcome, walker, loop.applied_maps(), loop.hits_per_rule(),
                                       extra_made ? extra->page_renames() : nullptr),
                         terminal);
    if (!outcome.stopped) // a pattern is named only once the whole tree was walked
        for (const std::string& line : unmatched_lines(o.excludes, walker.left_out()))
            terminal.error_line(std::string(kProgramName) + ": " + line);
    if (!o.quiet) {
        terminal.error_line(
            (rules.plain_threshold ? outcome_text(outcome).toStdString()
                                   : rules_outcome_text(outcome)) +
            left_out_text(left_out_by_pattern(o.excludes, o.one_file_system, walker)));
        if (extra_made)
            terminal.error_line(extra->status());
    }
    // The baseline's counts are a result, as the exit status is, not a status: -q keeps them.
    if (const std::string text = analyses.baseline_text(); !text.empty())
        terminal.error_line(text);

    if (interrupt_received())
        return kExitInterrupted;
    if (trouble)
        return kExitTrouble;
    return analyses.found(outcome.hits) ? kExitFound : kExitNone;
}

} // namespace kestovar::cli
