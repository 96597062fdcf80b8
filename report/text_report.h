#pragma once

#include "save_loop.h"
#include "text_encoding.h"

#include <QString>

#include <string>
#include <string_view>

namespace kestovar {

// The text report: the summary line, the list heading, an empty line, then one line per
// non-blank result line ("path | length", or the line unchanged where it has no length).
// Every line ends with `line_end`.
std::u16string render_text_report(QStringView results, QStringView threshold_text,
                                  std::u16string_view line_end = kNativeLineEnd);

// The same report in the system's default text encoding, rendered and encoded in one pass.
struct TextReportBytes {
    bool ok = false;
    std::string buffer;
    std::size_t start = 0; // the report is buffer from here on
    std::string error;     // when not ok: the character that cannot be written
    std::string_view bytes() const { return std::string_view(buffer).substr(start); }
};
TextReportBytes encode_text_report(QStringView results, QStringView threshold_text,
                                   std::u16string_view line_end = kNativeLineEnd);

// Renders and encodes the whole report before the file is touched, then writes it.
SaveResult save_text_report(const QString& path, const QString& results,
                            const QString& threshold_text);

} // namespace kestovar
