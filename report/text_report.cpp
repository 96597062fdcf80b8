#include "text_report.h"

#include "report_file.h"
#include "result_lines.h"

namespace kestovar {

namespace {

std::u16string_view view(QStringView text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// The summary line, the list heading and the empty line.
std::u16string head_text(qsizetype total_paths, QStringView threshold_text,
                         std::u16string_view line_end) {
    std::u16string head(view(summary_line(total_paths, threshold_text)));
    head.append(line_end);
    head.append(u"The following is the list of these paths:");
    head.append(line_end);
    head.append(line_end);
    return head;
}

// One line per non-blank result line, each handed to append in its pieces; returns the count.
template <class Append>
qsizetype append_rows(QStringView results, std::u16string_view line_end, Append&& append) {
    qsizetype count = 0;
    for_each_piece(results, [&](const Piece& piece) {
        ++count;
        append(view(piece.path));
        if (piece.has_length) {
            append(u" | ");
            append(view(piece.length));
        }
        append(line_end);
    });
    return count;
}

} // namespace

std::u16string render_text_report(QStringView results, QStringView threshold_text,
                                  std::u16string_view line_end) {
    std::u16string rows;
    rows.reserve(static_cast<std::size_t>(results.size()));
    const qsizetype count =
        append_rows(results, line_end, [&](std::u16string_view text) { rows.append(text); });
    return head_text(count, threshold_text, line_end) + rows;
}

TextReportBytes encode_text_report(QStringView results, QStringView threshold_text,
                                   std::u16string_view line_end) {
    TextReportBytes out;
    SystemEncoder encoder;
    // The count that the summary line names is known only after the rows, so the rows go
    // after room for the head, which is then written just before them: one pass, one buffer.
    std::string threshold_bytes;
    if (!encoder.append(threshold_bytes, view(threshold_text))) {
        out.error = encoder.error();
        return out;
    }
    const std::size_t room = threshold_bytes.size() + 256;
    out.buffer.reserve(room + static_cast<std::size_t>(results.size()));
    out.buffer.resize(room);
    bool ok = true;
    const qsizetype count = append_rows(results, line_end, [&](std::u16string_view text) {
        ok = ok && encoder.append(out.buffer, text);
    });
    std::string head;
    if (!ok || !encoder.append(head, head_text(count, threshold_text, line_end))) {
        out.error = encoder.error();
        out.buffer = std::string();
        return out;
    }
    out.start = room - head.size();
    out.buffer.replace(out.start, head.size(), head);
    out.ok = true;
    return out;
}

SaveResult save_text_report(const QString& path, const QString& results,
                            const QString& threshold_text) {
    const TextReportBytes report = encode_text_report(results, threshold_text);
    if (!report.ok)
        return {SaveResult::Status::Failed, QString::fromStdString(report.error)};
    return write_report_file(path, report.bytes());
}

} // namespace kestovar
