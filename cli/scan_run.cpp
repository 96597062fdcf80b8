#include "scan_run.h"

#include "console.h"
#include "file_sink.h"
#include "result_lines.h"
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
    ProgressLine(Terminal& terminal, const Walker& walker) : terminal_(terminal), walker_(walker) {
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
            const Walker::Progress now = walker_.progress();
            terminal_.draw(progress_text(now.entries_checked, now.hits).toStdString());
        }
    }

    Terminal& terminal_;
    const Walker& walker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Takes the walk's hits to standard output and into whatever the reports need.
class Visitor final : public WalkVisitor {
  public:
    Visitor(const Options& o, Terminal& terminal, std::atomic<bool>& stop)
        : terminal_(terminal), stop_(stop), list_(!o.report_to_stdout()), null_(o.null),
          interactive_(is_terminal(Stream::Out)), keep_results_(o.txt || o.docx),
          keep_csv_(o.csv.has_value()) {
        if (list_)
            out_.reserve(kBlock + 4096);
        if (keep_csv_)
            csv_ = "\xEF\xBB\xBFpath,length\r\n";
    }

    void hit(NativeView path, std::uint64_t length) override {
        if (list_ && !failed_) {
            if (null_) {
#ifdef _WIN32
                append_display_utf8(out_, path);
#else
                out_.append(path);
#endif
                out_.push_back('\0');
            } else {
                append_display_utf8(out_, path);
                out_.append(" (");
                append_decimal(out_, length);
                out_.append(" characters)");
                out_.append(kLineEnd);
            }
            if (out_.size() >= kBlock || interactive_)
                flush();
        }
        if (keep_results_) {
            scratch16_.clear();
            append_display_text(scratch16_, path);
            append_results_text_line(
                results_, QStringView(scratch16_.data(), static_cast<qsizetype>(scratch16_.size())),
                length);
        }
        if (keep_csv_)
            add_csv_row(path, length);
    }

    void unreadable(NativeView path, const SysError& error) override {
        // A folder cut off with its ancestor is reported once, for all the folders lost.
        unreadable_ += 1 + error.more_folders;
        flush();
        terminal_.error_line(std::string(kProgramName) + ": " + display_utf8(path) + ": " +
                             error.reason);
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
    const QString& results() const {
        return results_;
    }
    const std::string& csv() const {
        return csv_;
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
    QString results_; // the results area's text as the window would hold it
    std::string csv_;
};

bool is_stdout(const NativeString& path) {
    return path == NativeString(1, NativeChar('-'));
}

bool refuse(const NativeString& path, const std::string& reason, Terminal& terminal) {
    terminal.error_line("Cannot save to " + display_utf8(path) + ": " + reason + ".");
    return false;
}

// Saves one report made while it is written, through the file sink or to standard output.
bool save(const NativeString& path, const Fill& fill, Terminal& terminal) {
    if (!is_stdout(path)) {
        const WriteOutcome outcome = write_file(path, fill);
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
    if (!is_stdout(path)) {
        const WriteOutcome outcome = write_file(path, bytes);
        return outcome.kind == WriteOutcome::Kind::Written ||
               refuse(path, outcome.reason, terminal);
    }
    SysError error;
    return write_all(Stream::Out, bytes, error) || refuse(path, error.reason, terminal);
}

} // namespace

int run_scan(const Options& o, std::atomic<bool>& stop, const std::atomic<bool>& interrupted) {
    const bool progress = !o.quiet && is_terminal(Stream::Err);
    Terminal terminal(progress);
    Visitor visitor(o, terminal, stop);
    Walker walker(o.threshold, visitor, &stop);

    const auto started = std::chrono::steady_clock::now();
    bool out_of_memory = false;
    {
        std::optional<ProgressLine> line;
        if (progress)
            line.emplace(terminal, walker);
        try {
            for (const NativeString& folder : o.folders) {
                // A blank folder names nothing, as a blank folder line does in the window.
                if (!walker.walk(folder, !is_blank(argument_text(folder))))
                    break;
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true; // what was found so far is written out all the same
        }
        visitor.flush();
    }
    if (out_of_memory)
        terminal.error_line(std::string(kProgramName) + ": out of memory: the scan ended early");
    ScanOutcome outcome;
    outcome.stopped = stop.load() || out_of_memory;
    outcome.out_of_memory = out_of_memory;
    outcome.entries_checked = walker.entries_checked();
    outcome.hits = walker.hits();
    outcome.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    outcome.unreadable_count = visitor.unreadable_count();

    bool trouble = visitor.output_failed() || outcome.unreadable_count > 0 || out_of_memory;
    // A cut-short scan saves no report: it would list only part of the tree. Ctrl-C while
    // saving lets the report under way finish and saves no further one.
    if (!outcome.stopped) {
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
    }
    if (!o.quiet)
        terminal.error_line(outcome_text(outcome).toStdString());

    if (interrupted.load())
        return kExitInterrupted;
    if (trouble)
        return kExitTrouble;
    return outcome.hits > 0 ? kExitFound : kExitNone;
}

} // namespace kestovar::cli
