#pragma once

#include "file_sink.h"
#include "results_pieces.h"
#include "save_loop.h"

#include <QString>

#include <atomic>
#include <string_view>

namespace kestovar {

// Writes a rendered report to the path chosen in the save dialog, through the file sink.
SaveResult write_report_file(const QString& path, std::string_view bytes);
// The same for a report made while it is written (see write_file).
SaveResult write_report_file(const QString& path, const Fill& fill);

// The summary line both reports open with.
QString summary_line(qsizetype total_paths, QStringView threshold_text);

// A save that can be called off while it writes: once `abandon` is set, the results are no
// longer handed over and the fill gives up at its next piece, so that the file sink removes
// what it made and keeps the old report. Setting it is the only thing another thread does.
ResultsPieces abandonable(ResultsPieces results, const std::atomic<bool>& abandon);
Fill abandonable(Fill fill, const std::atomic<bool>& abandon);

} // namespace kestovar
