#include "rules_reports.h"

#include "rule_formats.h"
#include "text_report.h"
#include "word_report.h"
#include "xml_escape.h"

#include <QString>

namespace kestovar {

using namespace check;

namespace {

std::u16string u16(const std::string& utf8) {
    return QString::fromStdString(utf8).toStdU16String();
}

void paragraph(std::string& out, const std::string& utf8) {
    append_paragraph(out, u16(utf8));
}

// A cell's text as the threshold run's report holds it: as the results area would, with a
// paragraph for each of its lines.
void cell_paragraphs(std::string& out, const std::string& utf8) {
    bool any = false;
    for_each_report_line(QString::fromStdString(utf8), [&](QStringView line) {
        append_paragraph(out, std::u16string_view(reinterpret_cast<const char16_t*>(line.utf16()),
                                                  static_cast<std::size_t>(line.size())));
        any = true;
    });
    if (!any)
        out.append("<w:p/>"); // a cell holds at least one paragraph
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
        cell_paragraphs(out, cells[i]);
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
std::string document_head(const RulesReport& run) {
    std::string out = document_start();
    paragraph(out, rules_summary_line(run));
    paragraph(out, "The rules checked:");
    table_start(out, kRuleColumns);
    row(out, kRuleColumns, {"Rule", "What it asks", "Paths"});
    const std::vector<Rule>& rules = run.rules->rules;
    for (std::size_t i = 0; i < rules.size(); ++i)
        row(out, kRuleColumns,
            {rules[i].name, rules[i].description(), paths_count(run.hits_per_rule[i])});
    out.append("</w:tbl>");
    for (const PathMap* map : run.applied_maps)
        paragraph(out, "Paths under " + display_utf8(map->given_from) + " were counted as under " +
                           QString::fromStdU16String(map->given_to).toStdString() + ".");
    paragraph(out, "The following table is the list of these paths, one row for each rule "
                   "that a path breaks:");
    table_start(out, kPathColumns);
    row(out, kPathColumns, {"File/Folder Path", "Rule", "Found", "Limit", "Over"});
    return out;
}

// A hit's rows: one for each rule that it breaks.
void append_hit_rows(std::string& out, const KeptHit& hit) {
    for (const Breach& b : hit.breaches) {
        if (b.rule->is_limit())
            row(out, kPathColumns,
                {hit.path, b.rule->name,
                 std::to_string(b.length) + " " + unit_text(b.rule->measure),
                 std::to_string(b.limit), std::to_string(b.over)});
        else
            row(out, kPathColumns, {hit.path, b.rule->name, breach_text(b), "", ""});
    }
}

// The path rows and the end of the body; written() after each hit, so that the caller can
// hand on what has piled up.
template <class Written>
void append_rows_and_tail(std::string& out, const RulesReport& run, Written&& written) {
    for (const KeptHit& hit : run.kept) {
        append_hit_rows(out, hit);
        written();
    }
    out.append(kDocumentTail);
}

} // namespace

ZipResult render_rules_word_report(const RulesReport& run, const std::string& created_w3cdtf) {
    // The body is deflated while it is written, as the threshold run's Word report is.
    PartDeflater deflater;
    append_rows_and_tail(deflater.buffer(), run, [&] { deflater.written(); });
    return finish_word_package(deflater, document_head(run), created_w3cdtf);
}

ZipResult render_rules_word_report_now(const RulesReport& run) {
    return render_rules_word_report(run, created_now());
}

void RulesWordReportStream::add(const KeptHit& hit) {
    append_hit_rows(package_.body(), hit);
    package_.written();
}

Fill RulesWordReportStream::fill(const RulesReport& run, const std::string& created_w3cdtf) {
    package_.body().append(kDocumentTail);
    return package_.fill(document_head(run), created_w3cdtf);
}

} // namespace kestovar
