#pragma once

#include "file_sink.h"
#include "save_loop.h"

#include <QString>

#include <string_view>

namespace kestovar {

// Writes a rendered report to the path chosen in the save dialog, through the file sink.
SaveResult write_report_file(const QString& path, std::string_view bytes);
// The same for a report made while it is written (see write_file).
SaveResult write_report_file(const QString& path, const Fill& fill);

// The summary line both reports open with.
QString summary_line(qsizetype total_paths, QStringView threshold_text);

} // namespace kestovar
