#include "scan_run.h"

#include "console.h"
#include "dir_listing.h"
#include "file_sink.h"
#include "quote.h"
#include "result_lines.h"
#include "results_pieces.h"
#include "rule_formats.h"
#include "rule_run.h"
#include "rules_reports.h"
#include "run_extras.h"
#include "scan_session.h"
#include "scan_status.h"
#include "text_report.h"
#include "walk.h"
#include "word_report.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace kestovar::cli {

namespace {

// Standard output goes out in blocks this large; a terminal gets each line at once.
constexpr std::size_t kBlock = 256 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

void append_decimal(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Standard error, and standard output where it is a terminal too, shared with the progress
// line: whoever writes there first wipes the progress line, which is drawn again later.
class Terminal {
  public:
    explicit Terminal(bool progress) : progress_(progress) {}

    void error_line(const std::string& line) {
        std::lock_guard lock(mutex_);
        wipe();
        SysError ignored;
        write_all(Stream::Err, line + "\n", ignored);
    }

    bool write_out(std::string_view bytes, SysError& error) {
        std::lock_guard lock(mutex_);
        wipe();
        return write_all(Stream::Out, bytes, error);
    }

    void draw(std::string text) {
        std::lock_guard lock(mutex_);
        const int columns = terminal_columns(Stream::Err);
        if (columns > 1 && text.size() >= static_cast<std::size_t>(columns))
            text.resize(static_cast<std::size_t>(columns - 1)); // a wrapped line cannot be redrawn
        std::string line = "\r" + text;
        if (text.size() < drawn_)
            line.append(drawn_ - text.size(), ' ');
        SysError ignored;
        write_all(Stream::Err, line, ignored);
        drawn_ = text.size();
        shown_ = true;
    }

    void erase() {
        std::lock_guard lock(mutex_);
        wipe();
    }

  private:
    void wipe() {
        if (!progress_ || !shown_)
            return;
        SysError ignored;
        write_all(Stream::Err, "\r" + std::string(drawn_, ' ') + "\r", ignored);
        shown_ = false;
        drawn_ = 0;
    }

    const bool progress_;
    std::mutex mutex_;
    std::size_t drawn_ = 0;
    bool shown_ = false;
};

// Redraws the progress line on standard error ten times a second until stopped.
class ProgressLine {
  public:
    // `hits`, where given, counts the hits instead of the walker (a rules run).
    ProgressLine(Terminal& terminal, const Walker& walker,
                 const std::atomic<std::uint64_t>* hits = nullptr)
        : terminal_(terminal), walker_(walker), hits_(hits) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) { // no thread to be had: the scan goes on without
        }
    }
    ~ProgressLine() { finish(); }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        terminal_.erase();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kProgressEvery, [this] { return done_; })) {
            const std::uint64_t found = hits_ ? hits_->load() : 0;
            const Walker::Progress now = walker_.progress();
            terminal_.draw(
                progress_text(now.entries_checked, hits_ ? found : now.hits).toStdString());
        }
    }

    Terminal& terminal_;
    const Walker& walker_;
    const std::atomic<std::uint64_t>* hits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Takes the walk's hits to standard output and into whatever the reports need.
class Visitor final : public WalkVisitor {
  public:
    Visitor(const Options& o, Terminal& terminal, std::atomic<bool>& stop, RuleRun* rules,
            RunExtras& extras)
        : terminal_(terminal), stop_(stop), rules_(rules), extras_(extras),
          keep_json_(o.json.has_value()),
          list_(!o.report_to_stdout() && !extras.replaces_listing()), null_(o.null),
          interactive_(is_terminal(Stream::Out)), keep_results_(o.txt || o.docx),
          keep_csv_(o.csv.has_value()) {
        if (list_)
            out_.reserve(kBlock + 4096);
        if (keep_csv_)
            csv_ = "\xEF\xBB\xBFpath,length\r\n";
    }

    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        // A rules run walks at threshold 0: every entry comes here and the rules decide.
        if (rules_) {
            rules_->add(path);
            rules_->take(out_);
            if (failed_)
                out_.clear();
            else if (out_.size() >= kBlock || (interactive_ && !out_.empty()))
                flush();
            return;
        }
        const std::string_view mark = extras_.hit(path, length);
        if (list_ && !failed_) {
            if (null_) {
#ifdef _WIN32
                append_display_utf8(out_, path);
#else
                out_.append(path);
#endif
                out_.push_back('\0');
            } else {
                out_.append(mark);
                append_display_utf8(out_, path);
                out_.append(" (");
                append_decimal(out_, length);
                out_.append(" characters)");
                out_.append(kLineEnd);
            }
            if (out_.size() >= kBlock || interactive_)
                flush();
        }
        if (keep_json_)
            append_json_line(json_, path, length);
        if (keep_results_) {
            scratch16_.clear();
            append_display_text(scratch16_, path);
            results_.add_line(
                QStringView(scratch16_.data(), static_cast<qsizetype>(scratch16_.size())), length);
        }
        if (keep_csv_)
            add_csv_row(path, length);
    }

    void unreadable(NativeView path, const SysError& error) override {
        // A folder cut off with its ancestor is reported once, for all the folders lost.
        unreadable_ += 1 + error.more_folders;
        extras_.unreadable(path, error.reason);
        flush();
        terminal_.error_line(std::string(kProgramName) + ": " + quoted_name(path) + ": " +
                             error.reason);
    }

    // The walk is over: what the rules still check is listed too.
    void end() {
        if (rules_) {
            rules_->finish(out_);
            if (failed_)
                out_.clear();
        }
        flush();
    }

    void flush() {
        if (out_.empty() || failed_)
            return;
        SysError error;
        const bool ok =
            interactive_ ? terminal_.write_out(out_, error) : write_all(Stream::Out, out_, error);
        out_.clear();
        if (!ok) {
            // Nothing more can be delivered: end the walk, as grep does.
            failed_ = true;
            stop_.store(true);
            terminal_.error_line(std::string(kProgramName) + ": write error: " + error.reason);
        }
    }

    bool output_failed() const {
        return failed_;
    }
    std::uint64_t unreadable_count() const {
        return unreadable_;
    }
    ResultsPieces results() const {
        return results_.pieces();
    }
    const std::string& csv() const {
        return csv_;
    }
    const std::string& json() const {
        return json_;
    }

  private:
    void add_csv_row(NativeView path, std::uint64_t length) {
        scratch8_.clear();
        append_display_utf8(scratch8_, path);
        if (scratch8_.find_first_of(",\"\r\n") == std::string::npos) {
            csv_.append(scratch8_);
        } else {
            csv_.push_back('"');
            for (const char c : scratch8_) {
                if (c == '"')
                    csv_.push_back('"');
                csv_.push_back(c);
            }
            csv_.push_back('"');
        }
        csv_.push_back(',');
        append_decimal(csv_, length);
        csv_.append("\r\n");
    }

    Terminal& terminal_;
    std::atomic<bool>& stop_;
    RuleRun* const rules_;
    RunExtras& extras_;
    const bool keep_json_;
    const bool list_;
    const bool null_;
    const bool interactive_;
    const bool keep_results_;
    const bool keep_csv_;
    bool failed_ = false;
    std::uint64_t unreadable_ = 0;
    std::string out_;
    std::string scratch8_;
    std::u16string scratch16_;
    ResultsBlocks results_; // the results area's text as the window would hold it, in blocks
    std::string csv_;
    std::string json_;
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

// Bytes at hand, handed over in pieces so that they can be given up too.
Fill fill_of(std::string_view bytes) {
    return [bytes](const Emit& hand_over) -> std::string {
        constexpr std::size_t kPiece = 8u << 20;
        std::string piece;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            piece.assign(bytes.substr(at, kPiece));
            if (!hand_over(piece))
                break;
        }
        return {};
    };
}

// Saves one report made while it is written, through the file sink or to standard output.
// A pipe takes it as a stream, as a terminal or /dev/null does.
bool save(const NativeString& path, const Fill& report, Terminal& terminal) {
    const Fill fill = abandonable(report);
    if (!is_stdout(path)) {
        const WriteOutcome outcome = write_file(path, fill, Pipes::Streamed);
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

// The same for a report made whole beforehand.
bool save(const NativeString& path, std::string_view bytes, Terminal& terminal) {
    return save(path, fill_of(bytes), terminal);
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

// The reports of a rules run, in the order of the threshold run's.
bool save_rule_reports(const Options& o, const RuleRun& rules, Terminal& terminal,
                       const std::atomic<bool>& stop) {
    bool ok = true;
    if (o.txt)
        ok &= save(*o.txt, rules_text_report_fill(rules), terminal);
    if (o.docx && !stop.load()) {
        const ZipResult package = render_rules_word_report_now(rules);
        ok &= package.ok ? save(*o.docx, package.bytes, terminal)
                         : refuse(*o.docx, package.error, terminal);
    }
    if (o.csv && !stop.load())
        ok &= save(*o.csv, rules.csv(), terminal);
    if (o.json && !stop.load())
        ok &= save(*o.json, rules.json(), terminal);
    return ok;
}

} // namespace

int run_scan(const Options& o, std::atomic<bool>& stop, const std::atomic<bool>& interrupted,
             HitHook* hook) {
    const bool progress = !o.quiet && is_terminal(Stream::Err);
    Terminal terminal(progress);
    std::optional<RuleRun> rules;
    RunExtras extras(o, hook);
    if (std::string error; !extras.prepare(error)) {
        terminal.error_line(std::string(kProgramName) + ": baseline: " + error);
        return kExitTrouble;
    }
    if (o.rules_run()) {
        using Listing = RuleRun::Listing;
        rules.emplace(o,
                      o.report_to_stdout() || extras.replaces_listing() ? Listing::None
                      : o.null                                          ? Listing::Null
                                                                        : Listing::Lines,
                      !is_terminal(Stream::Out));
    }
    if (rules && extras.active()) {
        rules->set_observer(
            [&extras](const RuleHit& hit, std::string& line) { line.append(extras.rule_hit(hit)); },
            extras.needs_counted_paths());
    }
    Visitor visitor(o, terminal, stop, rules ? &*rules : nullptr, extras);
    Walker walker(rules ? 0 : o.threshold, visitor, &stop);

    const auto started = std::chrono::steady_clock::now();
    bool out_of_memory = false;
    {
        std::optional<ProgressLine> line;
        if (progress)
            line.emplace(terminal, walker, rules ? &rules->hits() : nullptr);
        try {
            for (const NativeString& folder : o.folders) {
                extras.begin_top(folder);
                if (rules)
                    rules->new_walk();
                // An empty or blank operand (an unset variable, say) names no folder: it is one
                // that cannot be read, never a silent skip, nor the current folder that Windows
                // would make of it by dropping its trailing spaces.
                if (is_blank(argument_text(folder))) {
                    visitor.unreadable(folder, moved_away_error());
                    continue;
                }
                if (!walker.walk(folder))
                    break;
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true; // what was found so far is written out all the same
        }
        visitor.end();
    }
    if (out_of_memory)
        terminal.error_line(std::string(kProgramName) + ": out of memory: the scan ended early");
    ScanOutcome outcome;
    outcome.stopped = stop.load() || out_of_memory;
    outcome.out_of_memory = out_of_memory;
    outcome.entries_checked = walker.entries_checked();
    outcome.hits = rules ? rules->hits().load() : walker.hits();
    outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    outcome.unreadable_count = visitor.unreadable_count();

    bool trouble = visitor.output_failed() || outcome.unreadable_count > 0 || out_of_memory;
    // A cut-short scan saves no report: it would list only part of the tree. Ctrl-C while
    // saving lets the report under way finish and saves no further one.
    if (!outcome.stopped && o.plan && !visitor.output_failed()) {
        SysError error;
        if (!extras.write_plan(error)) {
            terminal.error_line(std::string(kProgramName) + ": write error: " + error.reason);
            trouble = true;
        }
    }
    if (!outcome.stopped && rules) {
        trouble |= !save_rule_reports(o, *rules, terminal, stop);
    } else if (!outcome.stopped) {
        if (o.txt) {
            trouble |=
                !save(*o.txt, text_report_fill(visitor.results(), o.threshold_text), terminal);
        }
        if (o.docx && !stop.load()) {
            const ZipResult package = render_word_report_now(visitor.results(), o.threshold_text);
            trouble |= !(package.ok ? save(*o.docx, package.bytes, terminal)
                                    : refuse(*o.docx, package.error, terminal));
        }
        if (o.csv && !stop.load())
            trouble |= !save(*o.csv, visitor.csv(), terminal);
        if (o.json && !stop.load())
            trouble |= !save(*o.json, visitor.json(), terminal);
    } else if (visitor.output_failed()) {
        name_unsaved_reports(o, terminal);
    }
    if (!outcome.stopped && hook && o.propose && !visitor.output_failed())
        trouble |= !save(*o.propose, hook->finish(), terminal);
    if (!outcome.stopped && o.html && !stop.load())
        trouble |= !save(*o.html, extras.html(outcome, rules ? &*rules : nullptr), terminal);
    if (!o.quiet) {
        terminal.error_line(rules ? rules_outcome_text(outcome)
                                  : outcome_text(outcome).toStdString());
        if (const std::string line = extras.baseline_text(); !line.empty())
            terminal.error_line(line);
        if (hook && !outcome.stopped)
            terminal.error_line(hook->status());
    }

    if (interrupted.load())
        return kExitInterrupted;
    if (trouble)
        return kExitTrouble;
    return extras.found(outcome.hits) ? kExitFound : kExitNone;
}

} // namespace kestovar::cli
