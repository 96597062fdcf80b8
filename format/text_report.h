#pragma once

#include "file_sink.h"
#include "results_pieces.h"
#include "save_loop.h"
#include "spool_file.h"
#include "text_encoding.h"

#include <QString>

#include <functional>

#include <string>
#include <string_view>

namespace kestovar {

// The text report: the summary line, the list heading, an empty line, then one line per
// non-blank result line ("path | length", or the line unchanged where it has no length).
// Every line ends with `line_end`.
std::u16string render_text_report(QStringView results, QStringView threshold_text,
                                  std::u16string_view line_end = kNativeLineEnd);

// The same report in the system's default text encoding, made piece by piece while the file
// is written (see write_file): on POSIX the encoded report never exists whole (the Windows
// sink gathers it first). A character that the encoding cannot hold fails the save and leaves
// any old file as it was.
Fill text_report_fill(QStringView results, QStringView threshold_text,
                      std::u16string_view line_end = kNativeLineEnd);
// The same from a results text in pieces; they are gone through twice (to count, to write).
Fill text_report_fill(ResultsPieces results, QStringView threshold_text,
                      std::u16string_view line_end = kNativeLineEnd);

// A text report in the system's default text encoding, made piece by piece while the file is
// written: `write` calls `put` with each run of the report's text in order, and stops once
// `put` returns false (the save was given up, or the encoding cannot hold a character, which
// fails the save). Every text report is written through it.
using TextWriter = std::function<void(const std::function<bool(std::u16string_view)>& put)>;
Fill encoded_text_fill(TextWriter write);

// A line of the results area as the reports hold it, where `line` is what the window would
// take in: a no-break space becomes a space, and each line break one `line_end`. Lines that
// would be blank are left out, as the reports leave them out. Calls `take` with each line.
void for_each_report_line(QStringView line, const std::function<void(QStringView)>& take);

// The body of a text report written as it comes, in the system's text encoding, into a spool
// beside the report: the head, which counts what follows, is known only at the end. A
// character that the encoding cannot hold, or a spool that cannot be written, fails the save.
// Made for a foreseen head (Use::Headed), the spool keeps room for it in front, so that the
// save may take the spool's file as the report (whole()).
class EncodedSpool {
  public:
    explicit EncodedSpool(const NativeString& near, SpoolFile::Use use = SpoolFile::Use::Replayed)
        : spool_(near, use) {}
    // False once the body has failed: nothing more is kept then.
    bool put(std::u16string_view text);
    // The same for ASCII, which every default encoding holds as it is.
    bool put_ascii(std::string_view text);
    // The head will likely be `likely`, or `next` once it grows (see SpoolFile::foresee_head).
    void foresee_head(std::u16string_view likely, std::u16string_view next);
    // The report: `head`, then everything put. It may be called again, as the sink asks.
    Fill fill(std::u16string head);
    // After fill(): the spool, for the save to take whole where it can; null where the body
    // or the head failed.
    SpoolFile* whole() { return error_.empty() && head_encoded_ ? &spool_ : nullptr; }

  private:
    SpoolFile spool_;
    SystemEncoder encoder_;
    std::string error_;
    bool head_encoded_ = false;
};

// The text report of the command line, written while the walk goes on: the lines are kept in
// small blocks of the results text, as the window would hold it, and each full block goes to
// the spool, so that the report has the bytes of text_report_fill but never exists whole.
// Given the threshold text the report will be saved with, the spool keeps room for the head
// that the count so far, and the count of one digit more, would give.
class TextReportStream {
  public:
    static constexpr qsizetype kBlockUnits = 256 << 10;

    explicit TextReportStream(const NativeString& near,
                              std::u16string_view line_end = kNativeLineEnd,
                              qsizetype block_units = kBlockUnits, QStringView threshold_text = {});
    void add_line(QStringView path, std::uint64_t length);
    // The same for a path of printable ASCII (U+0020 to U+007E), which the results text would
    // read back unchanged as one line: its row goes to the spool as it is, in order with the
    // others.
    void add_ascii_line(std::string_view path, std::uint64_t length);
    // The whole report, once every line is in.
    Fill fill(QStringView threshold_text);
    // After fill(): the spool, for the save to take whole where it can (see EncodedSpool).
    SpoolFile* whole() { return body_.whole(); }

  private:
    void drain();
    void foresee();

    EncodedSpool body_;
    std::u16string_view line_end_;
    const qsizetype block_units_;
    const QString threshold_text_; // null: no head foreseen
    QString block_;
    std::string row_;
    qsizetype count_ = 0;
    qsizetype next_change_ = 0; // the count at which the head grows
};

// Whether every byte is printable ASCII (U+0020 to U+007E).
bool is_printable_ascii(std::string_view text);

// Writes the report at path.
SaveResult save_text_report(const QString& path, const QString& results,
                            const QString& threshold_text);
SaveResult save_text_report(const QString& path, const ResultsPieces& results,
                            const QString& threshold_text);

} // namespace kestovar
