#pragma once

// The printers of a run, one sink each: the listing on standard output, and the lists and
// reports saved after the walk. The lists and the text report are written as the hits come,
// into a spool beside their file (an unnamed temporary file), and handed to the file sink
// once the run is over, so that no run holds them in memory and a cut-short run saves none.
// The CSV list has nothing to put before its rows: its spool becomes the saved file itself.
// Each writes the plain threshold run's own form where the rule set is a plain threshold, the
// rules form otherwise.

#include "hit_sink.h"
#include "path_map.h"
#include "results_pieces.h"
#include "rules_reports.h"
#include "scan_header.h"
#include "spool_file.h"
#include "stop_source.h"
#include "terminal.h"
#include "text_report.h"
#include "word_report.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestovar::cli {

// The listing: one line per hit, or with `null` the raw path and a NUL; a terminal gets each
// line at once, anything else blocks of kBlock. Where the listing cannot be written the run
// is stopped, as grep does, and nothing more is written.
class Listing final : public HitSink {
  public:
    static constexpr std::size_t kBlock = 256 * 1024;

    Listing(const check::RuleSet& rules, bool null, Terminal& terminal, StopSource& stop);
    void hit(const check::Hit& hit, Seen seen) override;
    void unreadable(NativeView path, const SysError& error) override;
    void end() override { flush(); }

    bool failed() const { return failed_; }

  private:
    void flush();

    const bool plain_;
    const bool null_;
    const bool interactive_;
    Terminal& terminal_;
    StopSource& stop_;
    bool failed_ = false;
    std::string out_;
};

// The CSV list for the file at `path`: UTF-8 with a byte-order mark and CR LF row ends; with a
// label, each row ends with it in a column of its own. Where saved scans are merged, the label
// is each row's scan's (begin_source).
class CsvList final : public HitSink {
  public:
    CsvList(const check::RuleSet& rules, const NativeString& path,
            const std::optional<NativeString>& label);
    void begin_source(std::size_t index, const std::string& name) override;
    void hit(const check::Hit& hit, Seen seen) override;
    // The whole list, once the walk is over; all of it is in spool().
    Fill fill();
    SpoolFile& spool() { return spool_; }

  private:
    const bool plain_;
    const bool labelled_;
    SpoolFile spool_;
    std::string scratch_;
    std::string row_end_; // the label's field, then CR LF
};

// The JSON Lines list for the file at `path`: the header record, then one record per hit. The
// unreadable folders, which the header names, are spooled apart from the hits (from the first
// of them on), since the header goes first and is only known whole at the end.
class JsonList final : public HitSink {
  public:
    JsonList(const check::RuleSet& rules, const NativeString& path)
        : plain_(rules.plain_threshold), path_(path), spool_(path) {}
    void hit(const check::Hit& hit, Seen seen) override;
    void unreadable(NativeView path, const SysError& error) override;
    // The whole list, once the walk is over.
    Fill fill(const ScanHeader& header);

  private:
    const bool plain_;
    const NativeString path_;
    SpoolFile spool_;
    std::optional<SpoolFile> unreadable_;
};

// The text report for the file at `path`. A plain threshold run's report, saved with
// `threshold_text`, is spooled behind room for its head: the save takes the spool's file whole.
class TextReport final : public HitSink {
  public:
    TextReport(const check::RuleSet& rules, const NativeString& path, QStringView threshold_text);
    void hit(const check::Hit& hit, Seen seen) override;
    // The whole report, once the walk is over: `run` holds the rules run's counts.
    Fill fill(QStringView threshold_text, const RulesReport& run);
    // After fill(): the spool that holds the whole report, or null.
    SpoolFile* whole() { return plain_report_ ? plain_report_->whole() : nullptr; }

  private:
    const bool plain_;
    std::optional<TextReportStream> plain_report_;
    std::optional<RulesTextReportStream> rules_report_;
    std::u16string scratch_;
    KeptHit kept_;
};

// The Word report for the file at `path`, deflated as the hits come into a spool beside it.
class WordReport final : public HitSink {
  public:
    WordReport(const check::RuleSet& rules, const NativeString& path);
    void hit(const check::Hit& hit, Seen seen) override;
    // The whole report, stamped now, once the walk is over: `run` holds the rules run's
    // counts. Call it once.
    Fill fill(QStringView threshold_text, const RulesReport& run);

  private:
    const bool plain_;
    std::optional<WordReportStream> plain_report_;
    std::optional<RulesWordReportStream> rules_report_;
    std::u16string scratch_;
    KeptHit kept_;
};

} // namespace kestovar::cli
