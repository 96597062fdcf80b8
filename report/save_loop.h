#pragma once

#include "file_sink.h"
#include "results_pieces.h"

#include <QString>

#include <atomic>
#include <functional>
#include <string_view>

namespace kestovar {

// What a report writer tells the save loop.
struct SaveResult {
    // Abandoned: the writer gave up because the save was called off (the window closed while
    // it wrote); the old report, if any, is as it was, and nothing of the new one is left.
    enum class Status { Written, Refused, Failed, Abandoned };
    Status status = Status::Written;
    QString reason; // for Failed: why, in the system's words

    static SaveResult written() { return {}; }
};

struct SaveLoopHooks {
    std::function<QString()> ask_path;                    // empty: the user cancelled
    std::function<SaveResult(const QString& path)> write; // the report writer
    std::function<void(const QString& title, const QString& text)> alert;
};

// Asks for a path and writes the report there. A refusal of permission is told to the user
// and the path is asked for again, as often as it happens; a cancel, a written report or an
// abandoned one ends the save quietly; any other failure ends it with an alert that gives the
// reason.
void run_save_loop(const SaveLoopHooks& hooks);

// A save that can be called off while it writes: once `abandon` is set, the results are no
// longer handed over and the fill gives up at its next piece, so that the file sink removes
// what it made and keeps the old report. Setting it is the only thing another thread does.
ResultsPieces abandonable(ResultsPieces results, const std::atomic<bool>& abandon);
Fill abandonable(Fill fill, const std::atomic<bool>& abandon);

// Bytes at hand as a fill, handed over in pieces so that the save can be called off between
// them. The bytes must outlive the fill.
Fill fill_of(std::string_view bytes);

} // namespace kestovar
