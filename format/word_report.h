#pragma once

#include "results_pieces.h"
#include "save_loop.h"
#include "spool_file.h"
#include "zip_package.h"

#include <QString>

#include <string>

namespace kestovar {

// One paragraph holding one run of text, as every Word report writes it; an empty text gives
// an empty paragraph. A tab is the run's tab element: inside w:t some readers make it a space.
void append_paragraph(std::string& out, std::u16string_view text);

// The package parts of the Word report, one writer per part. Our own default template: US
// Letter with one-inch margins (6.5 inches of text width) and a default table style with thin
// single borders, which the table also names, since not every reader applies a default table
// style by itself.
std::string content_types_part();
std::string package_relationships_part();
std::string document_relationships_part();
std::string styles_part();
std::string core_properties_part(const std::string& created_w3cdtf);
std::string app_properties_part();
// What every Word report's body starts with (the XML declaration, w:document, w:body) and
// ends with (the last table's end, US Letter with one-inch margins, the body's end).
std::string document_start();
inline constexpr const char* kDocumentTail =
    "</w:tbl>"
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
    "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>"
    "</w:body></w:document>";
// The package of a Word report whose body after `head` was deflated into `deflater` as it was
// written: the body and this report's own parts, in the order every Word report has them.
ZipResult finish_word_package(PartDeflater& deflater, const std::string& head,
                              const std::string& created_w3cdtf);

// A Word report's package made while its body is written: the body is deflated as it comes and
// its compressed bytes go to a spool beside the report, so that neither is ever held whole;
// the rest of the package is made around them at the end. The bytes are those of
// finish_word_package.
class WordPackageStream {
  public:
    explicit WordPackageStream(const NativeString& near) : spool_(near), deflater_(&spool_) {}
    // The body after its head: append here, then call written().
    std::string& body() { return deflater_.buffer(); }
    void written() { deflater_.written(); }
    // The package, with `head` before the body, once the body is whole (its tail included).
    // Call it once; the fill may be called again, as the sink asks.
    Fill fill(const std::string& head, const std::string& created_w3cdtf);

  private:
    SpoolFile spool_;
    PartDeflater deflater_;
};

// The Word report of the command line, written while the walk goes on: the lines are kept in
// small blocks of the results text, as the window would hold it, and each full block becomes
// rows of the body, so that the report has the bytes of render_word_report but never exists
// whole.
class WordReportStream {
  public:
    static constexpr qsizetype kBlockUnits = 256 << 10;

    explicit WordReportStream(const NativeString& near, qsizetype block_units = kBlockUnits);
    void add_line(QStringView path, std::uint64_t length);
    // The same for a path of printable ASCII (see is_printable_ascii), which the results text
    // would read back unchanged as one line: its row is made at once, in order with the others.
    void add_ascii_line(std::string_view path, std::uint64_t length);
    // The whole report, once every line is in.
    Fill fill(QStringView threshold_text, const std::string& created_w3cdtf);

  private:
    void drain();

    WordPackageStream package_;
    const qsizetype block_units_;
    QString block_;
    std::u16string path_, length_;
    qsizetype count_ = 0;
};

// The creation date of a report made now, such as "2026-12-20T10:00:00Z".
std::string created_now();

// The body: the summary line, the list heading and the path table, in one string.
std::string document_part(QStringView results, QStringView threshold_text);

// The whole .docx in memory; the body, the same bytes as document_part, is deflated while it
// is written and never exists whole. `created_w3cdtf` is the creation date written into the
// core properties, such as "2026-12-20T10:00:00Z".
ZipResult render_word_report(QStringView results, QStringView threshold_text,
                             const std::string& created_w3cdtf);

// The same from a results text in pieces, gone through once.
ZipResult render_word_report(const ResultsPieces& results, QStringView threshold_text,
                             const std::string& created_w3cdtf);

// The same, stamped with the current time.
ZipResult render_word_report_now(QStringView results, QStringView threshold_text);
ZipResult render_word_report_now(const ResultsPieces& results, QStringView threshold_text);

// Renders the report, stamped with the current time, then writes it.
SaveResult save_word_report(const QString& path, const QString& results,
                            const QString& threshold_text);
SaveResult save_word_report(const QString& path, const ResultsPieces& results,
                            const QString& threshold_text);

} // namespace kestovar
