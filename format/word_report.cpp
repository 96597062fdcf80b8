/*
 * Builds a WordprocessingML document, a ZIP of XML parts, with one table row per result line. The
 * rows are appended first and counted on the way; the head, which states the count, is made
 * afterwards, and the small parts are added around the body. render_word_report does this with a
 * results text that is already there, while WordReportStream takes lines as they come and gathers
 * them in blocks. The Fill of the stream replays the spooled body between two strings that hold
 * the rest of the archive.
 */
#include "word_report.h"

#include "report_file.h"
#include "result_lines.h"
#include "xml_escape.h"

#include <QDateTime>

#include <memory>

#include <string_view>

namespace kestovar {

namespace {

// An XML declaration is valid only at the very start of a part, so whatever builds a part puts
// this first.
constexpr const char* kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

// Column widths in twentieths of a point: 5 inches and 1 inch.
constexpr const char* kPathColumn = "7200";
// The widths are also spelled out in kRowStart and kBetweenCells, and their sum, 7200 + 1440 =
// 8640, is the table width in document_head; a change to one needs all of them.
constexpr const char* kLengthColumn = "1440";

std::u16string_view view(QStringView text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// Each cell carries its column's width (kPathColumn, kLengthColumn) as well as the grid.
constexpr std::string_view kRowStart =
    "<w:tr><w:tc><w:tcPr><w:tcW w:w=\"7200\" w:type=\"dxa\"/></w:tcPr>";
constexpr std::string_view kBetweenCells =
    "</w:tc><w:tc><w:tcPr><w:tcW w:w=\"1440\" w:type=\"dxa\"/></w:tcPr>";
constexpr std::string_view kRowEnd = "</w:tc></w:tr>";

// An empty length still gets a cell with an empty paragraph, since Word expects a paragraph in
// every cell.
void append_row(std::string& out, std::u16string_view path, std::u16string_view length) {
    out.append(kRowStart);
    append_paragraph(out, path);
    out.append(kBetweenCells);
    append_paragraph(out, length);
    out.append(kRowEnd);
}

} // namespace

// One paragraph holding one run of text; an empty text gives an empty paragraph. A tab is
// written as the run's tab element: inside w:t some readers turn it into a space.
void append_paragraph(std::string& out, std::u16string_view text) {
    using namespace std::string_view_literals;
    if (text.empty()) {
        out.append("<w:p/>"sv);
        return;
    }
    const std::size_t start = out.size();
    out.append("<w:p><w:r><w:t>"sv);
    if (append_plain_xml_text(out, text)) { // most paths: no escape, tab or spaces to keep
        out.append("</w:t></w:r></w:p>"sv);
        return;
    }
    // The opening tags, and whatever the quick attempt added after them, are dropped before the
    // longer form is written.
    out.resize(start);
    out.append("<w:p><w:r>"sv);
    // A text of a, tab, b gives the pieces a and b with a tab element between them. A tab at
    // either end or next to another gives an empty piece, which writes no w:t. After a final tab,
    // from equals the text's length, which substr accepts.
    for (std::size_t from = 0;;) {
        const std::size_t tab = text.find(u'\t', from);
        const std::u16string_view piece =
            text.substr(from, tab == std::u16string_view::npos ? tab : tab - from);
        if (!piece.empty()) {
            // Without the attribute a reader may drop spaces at the ends of w:t, which would
            // change the path.
            out.append(needs_space_preserve(piece) ? "<w:t xml:space=\"preserve\">"sv : "<w:t>"sv);
            append_xml_text(out, piece);
            out.append("</w:t>"sv);
        }
        if (tab == std::u16string_view::npos)
            break;
        out.append("<w:tab/>"sv);
        from = tab + 1;
    }
    out.append("</w:r></w:p>"sv);
}

// Tells a reader the type of each part. The Default entries go by extension and the Override
// entries by full name, so a part added to small_parts needs an Override here unless plain
// application/xml suits it.
std::string content_types_part() {
    return std::string(kXmlDeclaration) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
           "<Override PartName=\"/word/styles.xml\" "
           "ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
           "<Override PartName=\"/docProps/core.xml\" "
           "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Override PartName=\"/docProps/app.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
           "</Types>";
}

// Targets are relative to the package root. A reader finds the main part through the
// officeDocument relationship, so that target must match the name given to the body.
std::string package_relationships_part() {
    return std::string(kXmlDeclaration) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "officeDocument\" Target=\"word/document.xml\"/>"
           "<Relationship Id=\"rId2\" "
           "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
           "core-properties\" Target=\"docProps/core.xml\"/>"
           "<Relationship Id=\"rId3\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "extended-properties\" Target=\"docProps/app.xml\"/>"
           "</Relationships>";
}

// Targets here are relative to the folder of document.xml, so styles.xml means word/styles.xml.
std::string document_relationships_part() {
    return std::string(kXmlDeclaration) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
           "Target=\"styles.xml\"/>"
           "</Relationships>";
}

// Because the paragraph spacing sits in the document defaults and not in Normal, TableNormal can
// set it to 0 inside the cells: a table style overrides the defaults, but a paragraph style would
// override the table style. Text sizes are in half-points, so 22 is 11 point.
std::string styles_part() {
    const char* border = " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
    std::string borders;
    // Each turn gives one border element, in the order the schema fixes for w:tblBorders; the last
    // two are the lines between cells.
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        borders += std::string("<w:") + side + border;
    return std::string(kXmlDeclaration) +
           "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:docDefaults>"
           "<w:rPrDefault><w:rPr>"
           "<w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Calibri\" w:hAnsi=\"Calibri\" "
           "w:cs=\"Calibri\"/>"
           "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
           "<w:lang w:val=\"en-US\" w:eastAsia=\"en-US\" w:bidi=\"ar-SA\"/>"
           "</w:rPr></w:rPrDefault>"
           "<w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"259\" "
           "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
           "</w:docDefaults>"
           "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
           "<w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
           "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
           "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/>"
           "<w:semiHidden/><w:unhideWhenUsed/></w:style>"
           "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\">"
           "<w:name w:val=\"Normal Table\"/><w:uiPriority w:val=\"99\"/>"
           "<w:semiHidden/><w:unhideWhenUsed/>"
           "<w:pPr><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr>"
           "<w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblBorders>" +
           borders +
           "</w:tblBorders><w:tblCellMar>"
           "<w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/>"
           "<w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" w:type=\"dxa\"/>"
           "</w:tblCellMar></w:tblPr></w:style>"
           "<w:style w:type=\"numbering\" w:default=\"1\" w:styleId=\"NoList\">"
           "<w:name w:val=\"No List\"/><w:uiPriority w:val=\"99\"/>"
           "<w:semiHidden/><w:unhideWhenUsed/></w:style>"
           "</w:styles>";
}

// One stamp serves as both creation and modification time. Widening it character by character is
// right only for ASCII, which a W3CDTF time is.
std::string core_properties_part(const std::string& created_w3cdtf) {
    std::string stamp;
    append_xml_text(stamp, std::u16string(created_w3cdtf.begin(), created_w3cdtf.end()));
    return std::string(kXmlDeclaration) +
           "<cp:coreProperties "
           "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" +
           stamp +
           "</dcterms:created>"
           "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" +
           stamp + "</dcterms:modified></cp:coreProperties>";
}

std::string app_properties_part() {
    return std::string(kXmlDeclaration) +
           "<Properties "
           "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
           "<Application>Kestovar</Application></Properties>";
}

namespace {

// The body up to the first path row: what comes before the rows names their count, so it is
// made after them.
std::string document_head(qsizetype total_paths, QStringView threshold_text) {
    std::string out = document_start();
    append_paragraph(out, view(summary_line(total_paths, threshold_text)));
    append_paragraph(out, u"The following table is the list of these paths:");
    // The table names the default table style that it would get anyway: not every reader
    // applies a default table style to a table that names none.
    out.append("<w:tbl><w:tblPr><w:tblStyle w:val=\"TableNormal\"/>"
               "<w:tblW w:w=\"8640\" w:type=\"dxa\"/>"
               "<w:tblLayout w:type=\"fixed\"/></w:tblPr>"
               "<w:tblGrid><w:gridCol w:w=\"");
    out.append(kPathColumn);
    out.append("\"/><w:gridCol w:w=\"");
    out.append(kLengthColumn);
    out.append("\"/></w:tblGrid>");
    // Written whatever the count, so the table has a row even when there are no results. The table
    // and the body stay open here for the path rows and kDocumentTail.
    append_row(out, u"File/Folder Path", u"Length");
    return out;
}

// The path rows of one piece of the results text, appended to out; written() is called after
// each row so that the caller can hand on what has piled up. Returns the number of rows.
template <class Written>
qsizetype append_rows(std::string& out, QStringView text, Written&& written) {
    qsizetype count = 0;
    for_each_piece(text, [&](const Piece& piece) {
        ++count;
        append_row(out, view(piece.path),
                   piece.has_length ? view(piece.length) : std::u16string_view());
        written();
    });
    return count;
}

// The same for the whole results, and the end of the body.
template <class Written>
qsizetype append_rows_and_tail(std::string& out, const ResultsPieces& results, Written&& written) {
    qsizetype count = 0;
    results([&](QStringView text) { count += append_rows(out, text, written); });
    // No written() call follows the tail: in render_word_report it is still to be dealt with when
    // finish is called.
    out.append(kDocumentTail);
    return count;
}

// Where the body goes among the parts.
constexpr std::size_t kBodyIndex = 2;

// The order here is the order in the archive. With kBodyIndex at 2 the document comes third, after
// the content types and the package relationships, and the other four parts follow it.
std::vector<PackagePart> small_parts(const std::string& created_w3cdtf) {
    std::vector<PackagePart> parts;
    parts.push_back({"[Content_Types].xml", content_types_part()});
    parts.push_back({"_rels/.rels", package_relationships_part()});
    parts.push_back({"word/_rels/document.xml.rels", document_relationships_part()});
    parts.push_back({"word/styles.xml", styles_part()});
    parts.push_back({"docProps/core.xml", core_properties_part(created_w3cdtf)});
    parts.push_back({"docProps/app.xml", app_properties_part()});
    return parts;
}

} // namespace

std::string document_part(QStringView results, QStringView threshold_text) {
    std::string rows;
    rows.reserve(static_cast<std::size_t>(results.size()) * 2 + 4096);
    const qsizetype count = append_rows_and_tail(rows, whole_results(results), [] {});
    return document_head(count, threshold_text) + rows;
}

ZipResult render_word_report(QStringView results, QStringView threshold_text,
                             const std::string& created_w3cdtf) {
    return render_word_report(whole_results(results), threshold_text, created_w3cdtf);
}

ZipResult render_word_report(const ResultsPieces& results, QStringView threshold_text,
                             const std::string& created_w3cdtf) {
    // The body, by far the largest part, is compressed while it is written, on worker threads.
    PartDeflater deflater;
    // The rows go straight into the deflater's buffer, and written() after each row lets it take
    // what has piled up. The head needs the returned count, so finish_word_package has to come
    // after this.
    const qsizetype count =
        append_rows_and_tail(deflater.buffer(), results, [&] { deflater.written(); });
    return finish_word_package(deflater, document_head(count, threshold_text), created_w3cdtf);
}

std::string document_start() {
    return std::string(kXmlDeclaration) +
           "<w:document "
           "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:body>";
}

ZipResult finish_word_package(PartDeflater& deflater, const std::string& head,
                              const std::string& created_w3cdtf) {
    PackagePart body{"word/document.xml", {}};
    if (!deflater.finish(head, body))
        return {false, {}, deflater.error()};
    std::vector<PackagePart> parts = small_parts(created_w3cdtf);
    parts.insert(parts.begin() + kBodyIndex, std::move(body));
    return build_zip(parts);
}

// Makes everything around the body as two strings and leaves the body in the spool. Both strings
// come from the same ZipWriter, which is given the entries in archive order. Copies of the Fill
// share the strings, but they refer to this object, which must outlive them.
Fill WordPackageStream::fill(const std::string& head, const std::string& created_w3cdtf) {
    PackagePart body{"word/document.xml", {}};
    std::string error;
    auto before = std::make_shared<std::string>();
    auto after = std::make_shared<std::string>();
    if (deflater_.finish(head, body)) {
        // The archive up to the body's spooled bytes, and from them on.
        const std::vector<PackagePart> parts = small_parts(created_w3cdtf);
        ZipWriter zip;
        // With the six small parts, 0 and 1 go into before, the body's entry follows them when i
        // is 2, and parts 2 to 5 go into after. The first error ends the loop.
        for (std::size_t i = 0; i < parts.size() && error.empty(); ++i) {
            if (i == kBodyIndex)
                zip.add(*before, body, error);
            zip.add(i < kBodyIndex ? *before : *after, parts[i], error);
        }
        zip.finish(*after);
    } else {
        error = deflater_.error();
    }
    // A failure is not reported now but by the Fill, once the sink runs it.
    if (!error.empty())
        return [error](const Emit&) { return error; };
    return [this, before, after](const Emit& emit) { return spool_.replay(emit, *before, *after); };
}

WordReportStream::WordReportStream(const NativeString& near, qsizetype block_units)
    : package_(near), block_units_(block_units) {
    // A very large block_units reserves no more than kBlockUnits at first; the extra 4096 units
    // leave room for the line that crosses the limit.
    block_.reserve(std::min<qsizetype>(block_units, kBlockUnits) + 4096);
}

void WordReportStream::add_line(QStringView path, std::uint64_t length) {
    append_results_text_line(block_, path, length);
    if (block_.size() >= block_units_)
        drain();
}

// Builds the row directly, without the results text. Each byte becomes one UTF-16 unit, which is
// right only for an ASCII path.
void WordReportStream::add_ascii_line(std::string_view path, std::uint64_t length) {
    if (!block_.isEmpty())
        drain(); // the lines before it come first
    path_.assign(path.begin(), path.end());
    length_.clear();
    // Digits come out last first and are put in front: 260 gives 0, then 60, then 260. Testing at
    // the end of the loop makes a length of 0 give one digit and not an empty string.
    do {
        length_.insert(length_.begin(), static_cast<char16_t>(u'0' + length % 10));
        length /= 10;
    } while (length != 0);
    append_row(package_.body(), path_, length_);
    package_.written();
    ++count_;
}

void WordReportStream::drain() {
    count_ += append_rows(package_.body(), block_, [&] { package_.written(); });
    block_.resize(0); // keeps its room
}

// Drains the last block first, so that count_ is complete and its rows stand before the tail. Each
// call appends the tail, so call it once, after the last line.
Fill WordReportStream::fill(QStringView threshold_text, const std::string& created_w3cdtf) {
    drain();
    package_.body().append(kDocumentTail);
    return package_.fill(document_head(count_, threshold_text), created_w3cdtf);
}

// In UTC the ISODate form ends in Z; a local time would carry no zone, which W3CDTF wants beside a
// time of day.
std::string created_now() {
    return QDateTime::currentDateTimeUtc()
        .toString(Qt::ISODate)
        .toStdString(); // 2026-12-20T10:00:00Z
}

ZipResult render_word_report_now(QStringView results, QStringView threshold_text) {
    return render_word_report_now(whole_results(results), threshold_text);
}

ZipResult render_word_report_now(const ResultsPieces& results, QStringView threshold_text) {
    return render_word_report(results, threshold_text, created_now());
}

SaveResult save_word_report(const QString& path, const QString& results,
                            const QString& threshold_text) {
    return save_word_report(path, whole_results(results), threshold_text);
}

SaveResult save_word_report(const QString& path, const ResultsPieces& results,
                            const QString& threshold_text) {
    // The whole package is made in memory before path is touched, so a failure here leaves an
    // existing file as it was.
    const ZipResult package = render_word_report_now(results, threshold_text);
    if (!package.ok)
        return {SaveResult::Status::Failed, QString::fromStdString(package.error)};
    return write_report_file(path, package.bytes);
}

} // namespace kestovar
