#pragma once

#include <QString>

#include <functional>

namespace kestovar {

// What a report writer tells the save loop.
struct SaveResult {
    enum class Status { Written, Refused, Failed };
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
// and the path is asked for again, as often as it happens; a cancel or a written report ends
// the save quietly; any other failure ends it with an alert that gives the reason.
void run_save_loop(const SaveLoopHooks& hooks);

} // namespace kestovar
