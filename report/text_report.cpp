#include "text_report.h"

#include "report_file.h"
#include "result_lines.h"

namespace kestovar {

namespace {

void append(std::u16string& out, QStringView text) {
    out.append(reinterpret_cast<const char16_t*>(text.utf16()),
               static_cast<std::size_t>(text.size()));
}

} // namespace

std::u16string render_text_report(QStringView results, QStringView threshold_text,
                                  std::u16string_view line_end) {
    std::u16string out;
    out.reserve(static_cast<std::size_t>(results.size()) + 128);
    append(out, summary_line(count_paths(results), threshold_text));
    out.append(line_end);
    out.append(u"The following is the list of these paths:");
    out.append(line_end);
    out.append(line_end);
    for_each_piece(results, [&](const Piece& piece) {
        append(out, piece.path);
        if (piece.has_length) {
            out.append(u" | ");
            append(out, piece.length);
        }
        out.append(line_end);
    });
    return out;
}

Encoded encode_text_report(QStringView results, QStringView threshold_text) {
    return encode_for_system(render_text_report(results, threshold_text));
}

SaveResult save_text_report(const QString& path, const QString& results,
                            const QString& threshold_text) {
    const Encoded encoded = encode_text_report(results, threshold_text);
    if (!encoded.ok)
        return {SaveResult::Status::Failed, QString::fromStdString(encoded.error)};
    return write_report_file(path, encoded.bytes);
}

} // namespace kestovar
