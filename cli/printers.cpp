/*
 * Delivers hits as they are found: a listing on standard output, and CSV, JSON, text and Word
 * outputs. Listing writes in blocks and stops the scan if writing fails. The others gather their
 * hits first, and the Fill each returns hands over the finished content later, so the hits must
 * all be in before it is used. Throughout, plain_ chooses between the short form of a threshold
 * run, with one length for each path, and the fuller form of a rules run.
 */
#include "printers.h"

#include "decimal.h"
#include "options.h"
#include "rule_formats.h"

#include <algorithm>

namespace kestovar::cli {

using check::Breach;
using check::Hit;
using check::RuleSet;

namespace {

// What a listed line starts with against a baseline.
std::string_view mark_text(Seen seen) {
    // Having no default lets a compiler warn when a value is added to Seen. Unknown gives an empty
    // mark, so a line carries no prefix.
    switch (seen) {
    case Seen::New:
        return "new ";
    case Seen::Before:
        return "old ";
    case Seen::Unknown:
        break;
    }
    return {};
}

// A plain threshold's one breach holds the path's length.
std::uint64_t plain_length(const Hit& hit) {
    return hit.breaches.empty() ? 0 : hit.breaches.front().length;
}

} // namespace

Listing::Listing(const RuleSet& rules, bool null, Terminal& terminal, StopSource& stop)
    : plain_(rules.plain_threshold), null_(null), interactive_(is_terminal(Stream::Out)),
      terminal_(terminal), stop_(stop) {
    // A flush comes only after a line has taken the buffer to kBlock or beyond, so the additional
    // room usually spares a reallocation for that last line.
    out_.reserve(kBlock + 4096);
}

void Listing::hit(const Hit& hit, Seen seen) {
    if (failed_)
        return;
    if (null_) {
#ifdef _WIN32
        append_display_utf8(out_, hit.path);
#else
        // The raw bytes, which need not be valid UTF-8. A NUL cannot occur inside such a path, so
        // it ends each one without doubt, even where a name holds a line break.
        out_.append(hit.path);
#endif
        out_.push_back('\0');
    } else {
        out_.append(mark_text(seen));
        if (plain_) {
            append_display_utf8(out_, hit.path);
            out_.append(" (");
            append_decimal(out_, plain_length(hit));
            out_.append(" characters)");
        } else {
            append_hit_line(out_, hit);
        }
        out_.append(kLineEnd);
    }
    // On a terminal each hit shows at once; otherwise lines are gathered to save writes, and the
    // caller must flush after the last one.
    if (out_.size() >= kBlock || interactive_)
        flush();
}

void Listing::unreadable(NativeView, const SysError&) {
    flush(); // the lines before it come first
}

void Listing::flush() {
    if (out_.empty() || failed_)
        return;
    SysError error;
    const bool ok =
        interactive_ ? terminal_.write_out(out_, error) : write_all(Stream::Out, out_, error);
    out_.clear();
    if (!ok) {
        // Nothing more can be delivered: end the walk, as grep does.
        failed_ = true;
        // failed_ is set before this, so hits that still arrive while the walk winds down are
        // dropped and the error is told once.
        stop_.request_stop();
        terminal_.error_line(std::string(kProgramName) + ": write error: " + error.reason);
    }
}

namespace {

// The spool's bytes as the whole file.
Fill spooled(SpoolFile& spool) {
    // Holds the spool by reference, so the list that owns it must outlive the returned Fill.
    return [&spool](const Emit& hand_over) { return spool.replay(hand_over, {}, {}); };
}

} // namespace

CsvList::CsvList(const RuleSet& rules, const NativeString& path,
                 const std::optional<NativeString>& label)
    : plain_(rules.plain_threshold), labelled_(label.has_value()),
      spool_(path, SpoolFile::Use::Whole), row_end_("\r\n") {
    std::string header = plain_ ? "\xEF\xBB\xBFpath,length\r\n" : rules_csv_header();
    if (label) {
        // Goes in before the two characters of the row end: "path,length" CR LF becomes
        // "path,length,label" CR LF. A rules header must therefore end in CR LF too.
        header.insert(header.size() - 2, ",label");
        begin_source(0, display_utf8(*label));
    }
    spool_.buffer().append(header);
}

void CsvList::begin_source(std::size_t, const std::string& name) {
    if (!labelled_)
        return;
    // The label is quoted once here and then ends every row of this source: for the name "a" the
    // row end is ",a" and CR LF. Starting afresh drops the previous source's label.
    row_end_ = ",";
    append_csv_field(row_end_, name);
    row_end_ += "\r\n";
}

void CsvList::hit(const Hit& hit, Seen) {
    if (spool_.failed())
        return;
    std::string& out = spool_.buffer();
    if (!plain_) {
        append_csv_rows(out, hit, row_end_);
    } else {
        // The shown path goes straight into the row; only one that needs quotes is redone.
        const std::size_t start = out.size();
        append_display_utf8(out, hit.path);
        if (csv_needs_quotes(std::string_view(out).substr(start))) {
            // For the path "a,b" the raw text is copied aside, the buffer is cut back to start,
            // and the field is written again with quotes. Rows already in the buffer are
            // untouched.
            scratch_.assign(out, start, std::string::npos);
            out.resize(start);
            append_csv_field(out, scratch_);
        }
        out.push_back(',');
        append_decimal(out, plain_length(hit));
        out.append(row_end_);
    }
    spool_.written();
}

Fill CsvList::fill() {
    return spooled(spool_);
}

void JsonList::hit(const Hit& hit, Seen) {
    if (spool_.failed())
        return;
    if (plain_)
        append_json_line(spool_.buffer(), hit.path, plain_length(hit), hit.kind);
    else
        append_json_line(spool_.buffer(), hit);
    spool_.written();
}

void JsonList::unreadable(NativeView path, const SysError& error) {
    // Folders that could not be read belong in the header, ahead of the hits, yet may turn up at
    // any time. They get a spool of their own, made only when the first one comes.
    const bool first = !unreadable_;
    if (first)
        unreadable_.emplace(path_);
    if (unreadable_->failed())
        return;
    append_header_unreadable(unreadable_->buffer(), path, error.reason, first);
    unreadable_->written();
}

// The Fill keeps a copy of the header but only a pointer to this object, which must outlive it.
// The order is the header's start, the unreadable folders, the header's end, then the hits.
Fill JsonList::fill(const ScanHeader& header) {
    return [this, header](const Emit& hand_over) {
        std::string head;
        append_header_head(head, header);
        std::string tail;
        append_header_tail(tail);
        // The hits follow the header only where all of it was handed over.
        bool taken = true;
        // Notes each answer as it passes it on, since a replay's empty reason alone would not show
        // that the receiver had refused a piece.
        const Emit pass_on = [&](std::string& piece) { return taken = hand_over(piece); };
        std::string reason;
        if (unreadable_) {
            reason = unreadable_->replay(pass_on, head, tail);
        } else {
            head += tail;
            taken = hand_over(head);
        }
        if (!reason.empty() || !taken)
            return reason;
        return spool_.replay(hand_over, {}, {});
    };
}

TextReport::TextReport(const RuleSet& rules, const NativeString& path, QStringView threshold_text)
    : plain_(rules.plain_threshold) {
    // Exactly one of the two reports is created, by the same plain_ that hit and fill test, so
    // each of them may use its report unchecked.
    if (plain_)
        plain_report_.emplace(path, kNativeLineEnd, TextReportStream::kBlockUnits, threshold_text);
    else
        rules_report_.emplace(path);
}

void TextReport::hit(const Hit& hit, Seen) {
#ifndef _WIN32
    // Printable ASCII needs no conversion to UTF-16, so these paths skip scratch_.
    if (plain_ && is_printable_ascii(hit.path)) {
        plain_report_->add_ascii_line(hit.path, plain_length(hit));
        return;
    }
#endif
    if (plain_) {
        scratch_.clear();
        append_display_text(scratch_, hit.path);
        plain_report_->add_line(
            QStringView(scratch_.data(), static_cast<qsizetype>(scratch_.size())),
            plain_length(hit));
        return;
    }
    // A counted path that is the path itself is not kept twice.
    kept_.path.clear();
    append_display_utf8(kept_.path, hit.path);
    kept_.counted_path = hit.counted_path == kept_.path ? std::string() : hit.counted_path;
    kept_.breaches = hit.breaches;
    rules_report_->add(kept_);
}

Fill TextReport::fill(QStringView threshold_text, const RulesReport& run) {
    // Only one argument is used: the threshold text for a plain run, or run for a rules run.
    return plain_ ? plain_report_->fill(threshold_text) : rules_report_->fill(run);
}

WordReport::WordReport(const RuleSet& rules, const NativeString& path)
    : plain_(rules.plain_threshold) {
    if (plain_)
        plain_report_.emplace(path);
    else
        rules_report_.emplace(path);
}

void WordReport::hit(const Hit& hit, Seen) {
#ifndef _WIN32
    if (plain_ && is_printable_ascii(hit.path)) {
        plain_report_->add_ascii_line(hit.path, plain_length(hit));
        return;
    }
#endif
    if (plain_) {
        // Cleared, not made anew, so its memory serves the next path as well.
        scratch_.clear();
        append_display_text(scratch_, hit.path);
        plain_report_->add_line(
            QStringView(scratch_.data(), static_cast<qsizetype>(scratch_.size())),
            plain_length(hit));
        return;
    }
    // A counted path that is the path itself is not kept twice.
    kept_.path.clear();
    append_display_utf8(kept_.path, hit.path);
    kept_.counted_path = hit.counted_path == kept_.path ? std::string() : hit.counted_path;
    kept_.breaches = hit.breaches;
    rules_report_->add(kept_);
}

Fill WordReport::fill(QStringView threshold_text, const RulesReport& run) {
    // Taken when the content is asked for, not when the report object is made at the start.
    const std::string created = created_now();
    return plain_ ? plain_report_->fill(threshold_text, created)
                  : rules_report_->fill(run, created);
}

} // namespace kestovar::cli
