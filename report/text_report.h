#pragma once

#include "save_loop.h"
#include "text_encoding.h"

#include <QString>

#include <string>

namespace kestovar {

// The text report: the summary line, the list heading, an empty line, then one line per
// non-blank result line ("path | length", or the line unchanged where it has no length).
// Every line ends with `line_end`.
std::u16string render_text_report(QStringView results, QStringView threshold_text,
                                  std::u16string_view line_end = kNativeLineEnd);

// The file's bytes: rendered with the native line ends, in the system's text encoding.
Encoded encode_text_report(QStringView results, QStringView threshold_text);

// Renders and encodes the whole report before the file is touched, then writes it.
SaveResult save_text_report(const QString& path, const QString& results,
                            const QString& threshold_text);

} // namespace kestovar
