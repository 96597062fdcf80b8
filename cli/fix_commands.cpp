/*
 * Turns the hits of a scan into a list of proposed renames, and later applies or undoes such a
 * list. While a scan runs, Proposal passes each hit to a fix::Proposer; once the walk is over,
 * finish() settles the names and hands back a writer that streams the list as CSV or JSON lines.
 * run_fix works from the other end: it reads a list, rebuilds the options of the run that made it,
 * checks every planned rename against that run's rules, applies them with a journal and scans
 * again. Undo needs only the file named by --undo.
 */
#include "fix_commands.h"

#include "apply.h"
#include "checker.h"
#include "console.h"
#include "html_report.h"
#include "propose.h"
#include "quote.h"
#include "rename_list.h"
#include "row_pieces.h"
#include "run.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace kestovar::cli {

using namespace check;

namespace {

using fix::ListRow;
using fix::RowKind;

// A failed write is dropped: callers judge their exit status by the work done, not by whether its
// messages got out.
void say(Stream stream, const std::string& line) {
    SysError ignored;
    write_all(stream, line + "\n", ignored);
}

// Also carries the closing summaries, so these go to standard error and not among the lines that
// settings.out prints.
void warn(const std::string& line) {
    say(Stream::Err, std::string(kProgramName) + ": " + line);
}

// Whether the destination takes two names as one where they differ in case or in NFC versus
// NFD: Windows, SharePoint and OneDrive, and macOS do; Linux compares bytes.
bool destination_folds(const RuleSet& rules) {
#ifdef _WIN32
    (void)rules;
    return true;
#else
    // One folding target among several is enough; with no targets at all, names are compared
    // exactly.
    for (const std::string& t : rules.targets)
        if (t == "windows" || t == "sharepoint" || t == "onedrive-sync" || t == "macos")
            return true;
    return false;
#endif
}

// Widens byte by byte, so it is right for ASCII only: a multi-byte UTF-8 character would become
// several wrong units where NativeChar is wide.
NativeString native_ascii(std::string_view s) {
    NativeString out;
    for (const char c : s)
        out.push_back(static_cast<NativeChar>(static_cast<unsigned char>(c)));
    return out;
}

// Keeps a reference to the options, and its proposer a pointer to their rules, so the options must
// outlive it. The writer returned by finish() captures this object, which must therefore still
// exist whenever the file sink calls that writer. The counts in status() are 0 until finish() has
// run.
class Proposal final : public ExtraOutput {
  public:
    explicit Proposal(const Options& o)
        : options_(o),
          proposer_(o.rules_run() ? &o.rules : nullptr, o.threshold,
                    fix::ProposeSettings{o.min_name, o.replace_char, destination_folds(o.rules)}) {}

    void begin_top(NativeView top) override { proposer_.begin_top(top); }
    void hit(const Hit& hit, Seen) override {
        // A threshold hit needs only its path and length, taken from its first breach, so breaches
        // must not be empty here. A rule hit goes over whole, as several rules may be broken at
        // once.
        if (options_.rules_run())
            proposer_.add_rule_hit(hit);
        else
            proposer_.add_threshold_hit(hit.path, hit.breaches.front().length);
    }
    const NativeString& file() const override { return *options_.propose; }

    // The names are decided once; the list's rows are made as the file sink takes them, a
    // piece at a time, so that neither the list nor a copy of it is ever held whole.
    Fill finish() override {
        // Must come before the counts are read and before any row is made. It stays outside the
        // returned writer, so a save that starts over writes the same decisions again.
        proposer_.decide();
        renames_ = proposer_.renames();
        unfixable_ = proposer_.unfixable();
        return [this](const Emit& emit) {
            write_list(emit);
            return std::string();
        };
    }

    const HtmlRenames* page_renames() override {
        // Built on the first call and kept, so asking again neither repeats the work nor adds the
        // renames twice.
        if (!page_) {
            page_.emplace();
            proposer_.renames_shown([this](NativeView path, NativeView old_name,
                                           NativeView new_name, std::uint64_t fixes) {
                // The path ends in the old name, so cutting that many characters leaves the folder
                // with its separator: "/srv/a/b.txt" less "b.txt" gives "/srv/a/".
                page_->add(path.substr(0, path.size() - old_name.size()), old_name, new_name,
                           fixes);
            });
        }
        return &*page_;
    }

    std::string status() const override {
        return "Proposed " + std::to_string(renames_) + (renames_ == 1 ? " rename" : " renames") +
               " in " + quoted_name(*options_.propose) + "; " + std::to_string(unfixable_) +
               (unfixable_ == 1 ? " hit" : " hits") + " no rename can fix.";
    }

  private:
    static constexpr std::size_t kPiece = 1u << 20;

    void write_list(const Emit& emit) const {
        const bool json = fix::is_json_lines_name(*options_.propose);
        std::string piece;
        // The piece is flushed only after a row has taken it to 1 MiB or more; the extra 64 KiB
        // lets that last row fit without reallocating, unless it is longer still.
        piece.reserve(kPiece + 65536);
        bool going = true;
        // Once emit has returned false, going stays false and later rows are dropped, so callers
        // need not test after each row.
        auto put = [&](const ListRow& r) {
            if (!going)
                return;
            json ? fix::append_json_row(piece, r) : fix::append_csv_row(piece, r);
            if (piece.size() >= kPiece) {
                going = emit(piece);
                piece.clear();
            }
        };
        if (!json)
            fix::append_csv_header(piece);
        ListRow r;
        // The list opens with what run_of needs to repeat the run: the threshold or the rule
        // options, then the folders.
        if (!options_.rules_run()) {
            r.what = RowKind::Threshold;
            r.reason = options_.threshold_text.toStdString();
            put(r);
        }
        r = {};
        r.what = RowKind::Rule;
        for (const RuleArgument& a : options_.rule_arguments) {
            r.path = a.value;
            r.reason = rule_option_name(a.option);
            put(r);
        }
        r = {};
        r.what = RowKind::Folder;
        for (const NativeString& f : options_.folders) {
            r.path = f;
            put(r);
        }
        // The rows themselves, a million of them where every entry is a hit, are made on a
        // few threads while this one writes them, in order.
        if (going && !piece.empty())
            going = emit(piece);
        piece.clear();
        if (!going)
            return;
        fix::RowPieces rows;
        rows.rows = proposer_.row_count();
        rows.workers = fix::row_piece_workers(rows.rows);
        // Called for separate row ranges, possibly on several threads at once. Each call therefore
        // has its own row and chain and appends only to the out it was given; the proposer is
        // shared and must not change meanwhile.
        rows.make = [&](std::size_t first, std::size_t end, std::string& out) {
            ListRow row;
            std::vector<std::uint32_t> chain;
            for (std::size_t i = first; i < end; ++i) {
                proposer_.row(i, row, chain);
                json ? fix::append_json_row(out, row) : fix::append_csv_row(out, row);
            }
        };
        rows.emit = emit;
        if (!fix::emit_row_pieces(rows))
            return;
        // The End row goes out only after all the others were taken, so a list that broke off
        // earlier lacks it.
        r = {};
        r.what = RowKind::End;
        put(r);
        if (going && !piece.empty())
            emit(piece);
    }

    const Options& options_;
    fix::Proposer proposer_;
    std::optional<HtmlRenames> page_;
    std::size_t renames_ = 0, unfixable_ = 0;
};

bool read_file(const NativeString& path, std::string& bytes) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in)
        return false;
    // In pieces of a known size: a list of 100,000 rows is read in a few calls.
    bytes.clear();
    char piece[1 << 16];
    // The last, short read fails yet still delivers bytes, so gcount() is tested as well. A file
    // of 100,000 bytes comes as 65,536 and then 34,464; the next read yields 0 and ends the loop.
    // Reaching the end sets no bad bit, so only a real read error returns false.
    while (in.read(piece, sizeof piece) || in.gcount() > 0)
        bytes.append(piece, static_cast<std::size_t>(in.gcount()));
    return !in.bad();
}

// The run that made the list, made again: its rules (or threshold) and its folders.
bool run_of(const fix::RenameList& list, Options& run, std::string& error) {
    // The list's contents are laid out as command line arguments and parsed by parse_arguments, so
    // they are read and refused just as typed ones are. On failure `run` is left as it was.
    std::vector<NativeString> args;
    if (list.threshold) {
        NativeString t;
        std::string why;
        fix::native_of(*list.threshold, t, why);
        args.push_back(t);
    }
    for (const auto& [option, value] : list.rules)
        args.push_back(native_ascii(option) + NativeChar('=') + value);
    args.push_back(native_ascii("--"));
    // For a threshold of 200 the arguments are "200", "--" before the swap and "--", "200" after
    // it; the folders then follow as further operands.
    if (list.threshold)
        std::swap(args[0], args[args.size() - 1]); // "--" first, so a threshold is no option
    for (const NativeString& f : list.folders)
        args.push_back(f);
    ParseResult parsed = parse_arguments(args);
    if (!parsed.error.empty()) {
        error = "the run of the list cannot be made again: " + parsed.error;
        return false;
    }
    run = std::move(parsed.options);
    return true;
}

} // namespace

std::unique_ptr<ExtraOutput> make_proposal(const Options& options) {
    return std::make_unique<Proposal>(options);
}

// For --apply, reading, parsing, remaking the run and check_list all come before the first rename,
// so a failure in any of them leaves every name as it was.
int run_fix(const Options& o, StopSource& stop) {
    fix::FixSettings settings;
    settings.dry_run = o.dry_run;
    settings.out = [](const std::string& line) { say(Stream::Out, line); };
    settings.warn = warn;
    fix::FixCounts counts;
    std::string error;

    if (o.undo) {
        // Whatever the run's destination, names are compared as they were when applied.
        if (!fix::undo_renames(*o.undo, settings, counts, error)) {
            warn(error);
            return kExitTrouble;
        }
        if (!o.quiet)
            warn(std::string(o.dry_run ? "Would put back " : "Put back ") +
                 std::to_string(counts.renamed) + ", " + std::to_string(counts.already) +
                 " found back already, " +
                 (counts.never ? std::to_string(counts.never) + " never renamed, " : "") +
                 std::to_string(counts.skipped) + " skipped.");
        return counts.skipped ? kExitTrouble : kExitNone;
    }

    const NativeString& file = *o.apply;
    std::string bytes;
    if (!read_file(file, bytes)) {
        warn(quoted_name(file) + ": cannot be read");
        return kExitTrouble;
    }
    fix::RenameList list;
    if (!fix::parse_list(bytes, fix::is_json_lines_name(file), list, error)) {
        warn(quoted_name(file) + ": " + error + "; nothing was renamed");
        return kExitTrouble;
    }
    Options run;
    if (!run_of(list, run, error)) {
        warn(quoted_name(file) + ": " + error + "; nothing was renamed");
        return kExitTrouble;
    }
    run.quiet = o.quiet;
    settings.fold_names = destination_folds(run.rules);

    // Each new name keeps the rules of the run: measured on the path it will have, refused
    // where it breaks a rule of its own name, or leaves its path over a limit by no less
    // than before.
    std::optional<RuleChecker> checker;
    // Left empty for a threshold run, which is how rule_check tells the two apart.
    if (run.rules_run())
        checker.emplace(run.rules, run.maps);
    // Whether an entry is a folder matters only where some limit differs between files and
    // folders.
    for (const Rule& rule : run.rules.rules)
        settings.rule_needs_kind |= rule.is_limit() && rule.file_limit != rule.folder_limit;
    settings.rule_check = [&](NativeView final_path, NativeView scanned,
                              bool folder) -> std::string {
        if (!checker) {
            // With a threshold of 200, a path going from 230 to 220 is accepted although still too
            // long; 230 to 230 is refused, and so is 190 to 205.
            const std::uint64_t now = path_length(final_path);
            if (now > run.threshold && now >= path_length(scanned))
                return "makes its path " + std::to_string(now) +
                       " characters long, over the threshold of " + std::to_string(run.threshold);
            return {};
        }
        const EntryKind kind = folder ? EntryKind::Directory : EntryKind::Other;
        Hit after, before;
        checker->new_listing();
        if (!checker->check(final_path, kind, after))
            return {};
        checker->new_listing();
        const bool broke = checker->check(scanned, kind, before);
        for (const Breach& b : after.breaches) {
            // A rule that is not a path limit refuses at once, even if the scanned path broke it
            // too.
            if (b.rule->kind != RuleKind::PathLimit)
                return "breaks " + b.rule->name + ": " + b.rule->description();
            // Stays 0 where the scanned path kept this limit, so any new excess is refused. An
            // excess that falls from 30 to 10 passes; one that stays at 30 does not.
            std::uint64_t was = 0;
            if (broke)
                for (const Breach& old : before.breaches)
                    if (old.rule == b.rule)
                        was = old.over;
            if (b.over >= was && b.over > 0)
                return "leaves its path " + std::to_string(b.length) + " " +
                       unit_text(b.rule->measure) + " long, over " + b.rule->name + "'s limit of " +
                       std::to_string(b.limit);
        }
        return {};
    };

    std::vector<fix::PlannedRename> order;
    if (!fix::check_list(list, settings, order, error)) {
        warn(quoted_name(file) + ": " + error + "; nothing was renamed");
        return kExitTrouble;
    }
    NativeString journal = o.journal ? *o.journal : file + native_ascii(".journal");
    const bool ok = fix::apply_renames(list, order, journal, settings, counts, error);
    if (!ok)
        warn(error);
    if (!o.quiet)
        warn(std::string(o.dry_run ? "Would rename " : "Renamed ") +
             std::to_string(counts.renamed) + ", " + std::to_string(counts.already) +
             " renamed already, " + std::to_string(counts.kept) + " kept as they were, " +
             std::to_string(counts.skipped) + " skipped" +
             (o.dry_run ? "." : "; journal " + quoted_name(journal) + "."));
    // Tested after the summary, so that a run that failed midway still tells how much it did.
    if (!ok)
        return kExitTrouble;
    // A dry run changed nothing on disk, so there is nothing new to scan.
    if (o.dry_run)
        return counts.skipped ? kExitTrouble : kExitNone;
    // What still breaks, as the run that made the list sees it now.
    const int status = run_scan(run, stop);
    // Skipped renames outrank the new scan's own status, even if that scan found no hits; an
    // interrupt in turn outranks trouble.
    if (counts.skipped || status == kExitTrouble)
        return interrupt_received() ? kExitInterrupted : kExitTrouble;
    return status;
}

} // namespace kestovar::cli
