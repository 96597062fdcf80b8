#include "rules_reports.h"

#include "rule_formats.h"
#include "word_report.h"
#include "xml_escape.h"

#include <QDateTime>
#include <QString>

namespace kestovar::cli {

namespace {

std::u16string u16(const std::string& utf8) {
    return QString::fromStdString(utf8).toStdU16String();
}

void paragraph(std::string& out, const std::string& utf8) {
    if (utf8.empty()) {
        out.append("<w:p/>");
        return;
    }
    const std::u16string text = u16(utf8);
    out.append("<w:p><w:r>");
    out.append(needs_space_preserve(text) ? "<w:t xml:space=\"preserve\">" : "<w:t>");
    append_xml_text(out, text);
    out.append("</w:t></w:r></w:p>");
}

// A table of fixed layout whose columns have these widths (twentieths of a point).
void table_start(std::string& out, const std::vector<int>& widths) {
    int total = 0;
    for (const int w : widths)
        total += w;
    out.append("<w:tbl><w:tblPr><w:tblStyle w:val=\"TableNormal\"/><w:tblW w:w=\"" +
               std::to_string(total) +
               "\" w:type=\"dxa\"/><w:tblLayout w:type=\"fixed\"/></w:tblPr><w:tblGrid>");
    for (const int w : widths)
        out.append("<w:gridCol w:w=\"" + std::to_string(w) + "\"/>");
    out.append("</w:tblGrid>");
}

void row(std::string& out, const std::vector<int>& widths, const std::vector<std::string>& cells) {
    out.append("<w:tr>");
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out.append("<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(widths[i]) +
                   "\" w:type=\"dxa\"/></w:tcPr>");
        paragraph(out, cells[i]);
        out.append("</w:tc>");
    }
    out.append("</w:tr>");
}

std::string paths_count(std::uint64_t n) {
    return std::to_string(n);
}

// 6 inches of text width: the rules, then the paths with one row per rule broken.
const std::vector<int> kRuleColumns = {2304, 5184, 1152};
const std::vector<int> kPathColumns = {4320, 1728, 1440, 576, 576};

} // namespace

namespace {

// The body up to the path table's first path row.
std::string document_head(const RuleRun& run) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                      "<w:document "
                      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                      "<w:body>";
    paragraph(out, rules_summary_line(run));
    paragraph(out, "The rules checked:");
    table_start(out, kRuleColumns);
    row(out, kRuleColumns, {"Rule", "What it asks", "Paths"});
    const std::vector<Rule>& rules = run.rules().rules;
    for (std::size_t i = 0; i < rules.size(); ++i)
        row(out, kRuleColumns,
            {rules[i].name, rules[i].description(), paths_count(run.hits_per_rule()[i])});
    out.append("</w:tbl>");
    for (const PathMap* map : run.applied_maps())
        paragraph(out, "Paths under " + display_utf8(map->given_from) + " were counted as under " +
                           QString::fromStdU16String(map->given_to).toStdString() + ".");
    paragraph(out, "The following table is the list of these paths, one row for each rule "
                   "that a path breaks:");
    table_start(out, kPathColumns);
    row(out, kPathColumns, {"File/Folder Path", "Rule", "Found", "Limit", "Over"});
    return out;
}

// The path rows and the end of the body; written() after each hit, so that the caller can
// hand on what has piled up.
template <class Written>
void append_rows_and_tail(std::string& out, const RuleRun& run, Written&& written) {
    for (const KeptHit& hit : run.kept()) {
        for (const Breach& b : hit.breaches) {
            if (b.rule->is_limit())
                row(out, kPathColumns,
                    {hit.path, b.rule->name,
                     std::to_string(b.length) + " " + unit_text(b.rule->measure),
                     std::to_string(b.limit), std::to_string(b.over)});
            else
                row(out, kPathColumns, {hit.path, b.rule->name, breach_text(b), "", ""});
        }
        written();
    }
    out.append("</w:tbl>"
               "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
               "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" "
               "w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>"
               "</w:body></w:document>");
}

} // namespace

ZipResult render_rules_word_report(const RuleRun& run, const std::string& created_w3cdtf) {
    // The body is deflated while it is written, as the threshold run's Word report is.
    PackagePart body{"word/document.xml", {}};
    PartDeflater deflater;
    append_rows_and_tail(deflater.buffer(), run, [&] { deflater.written(); });
    if (!deflater.finish(document_head(run), body))
        return {false, {}, deflater.error()};
    std::vector<PackagePart> parts;
    parts.push_back({"[Content_Types].xml", content_types_part()});
    parts.push_back({"_rels/.rels", package_relationships_part()});
    parts.push_back(std::move(body));
    parts.push_back({"word/_rels/document.xml.rels", document_relationships_part()});
    parts.push_back({"word/styles.xml", styles_part()});
    parts.push_back({"docProps/core.xml", core_properties_part(created_w3cdtf)});
    parts.push_back({"docProps/app.xml", app_properties_part()});
    return build_zip(parts);
}

ZipResult render_rules_word_report_now(const RuleRun& run) {
    return render_rules_word_report(
        run, QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString());
}

} // namespace kestovar::cli
