/*
 * Keeps a progress line on standard error from mixing with other output. A thread redraws the line
 * every 100 ms; whoever writes an error or output wipes it first, under the same mutex, and the
 * next tick draws it again. Stopping joins the thread before the last wipe, so no late draw is
 * left behind.
 */
#include "terminal.h"

#include "scan_status.h"

#include <chrono>
#include <system_error>

namespace kestovar::cli {

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(100);

} // namespace

void Terminal::error_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    wipe();
    SysError ignored;
    write_all(Stream::Err, line + "\n", ignored);
}

bool Terminal::write_out(std::string_view bytes, SysError& error) {
    std::lock_guard lock(mutex_);
    wipe();
    return write_all(Stream::Out, bytes, error);
}

void Terminal::draw(std::string text) {
    std::lock_guard lock(mutex_);
    const int columns = terminal_columns(Stream::Err);
    if (columns > 1 && text.size() >= static_cast<std::size_t>(columns))
        text.resize(static_cast<std::size_t>(columns - 1)); // a wrapped line cannot be redrawn
    std::string line = "\r" + text;
    // Spaces cover the tail of a longer earlier line: 25 bytes after 30 get 5 spaces.
    if (text.size() < drawn_)
        line.append(drawn_ - text.size(), ' ');
    SysError ignored;
    write_all(Stream::Err, line, ignored);
    drawn_ = text.size();
    shown_ = true;
}

void Terminal::erase() {
    std::lock_guard lock(mutex_);
    wipe();
}

// The caller holds mutex_.
void Terminal::wipe() {
    if (!progress_ || !shown_)
        return;
    SysError ignored;
    write_all(Stream::Err, "\r" + std::string(drawn_, ' ') + "\r", ignored);
    shown_ = false;
    drawn_ = 0;
}

ProgressLine::ProgressLine(Terminal& terminal, const TreeWalk& walk,
                           const std::atomic<std::uint64_t>* hits)
    : terminal_(terminal), walk_(walk), hits_(hits) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) { // no thread to be had: the scan goes on without
    }
}

void ProgressLine::finish() {
    {
        // Under the lock, so that run() cannot miss the wake-up between testing done_ and
        // sleeping.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    // Not joinable if the thread never started or was joined before.
    if (thread_.joinable())
        thread_.join();
    terminal_.erase();
}

void ProgressLine::run() {
    std::unique_lock lock(mutex_);
    // A timeout gives false and draws; a scan under 100 ms draws nothing.
    while (!wake_.wait_for(lock, kProgressEvery, [this] { return done_; })) {
        const std::uint64_t found = hits_ ? hits_->load() : 0;
        const TreeWalk::Progress now = walk_.progress();
        terminal_.draw(progress_text(now.entries_checked, hits_ ? found : now.hits).toStdString());
    }
}

} // namespace kestovar::cli
