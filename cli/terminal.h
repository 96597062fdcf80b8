#pragma once

// Standard error, and standard output where it is a terminal too, shared with the progress
// line: whoever writes there first wipes the progress line, which is drawn again later.
//
// Threads: every method takes mutex_, so the progress line's thread and the walking thread
// can both write; ProgressLine's own state is under its own mutex_.

#include "console.h"
#include "sys_error.h"
#include "tree_walk.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kestovar::cli {

class Terminal {
  public:
    explicit Terminal(bool progress) : progress_(progress) {}

    void error_line(const std::string& line);
    bool write_out(std::string_view bytes, SysError& error);
    void draw(std::string text);
    void erase();

  private:
    void wipe();

    const bool progress_;
    std::mutex mutex_;
    std::size_t drawn_ = 0;
    bool shown_ = false;
};

// Redraws the progress line on standard error ten times a second until finished.
class ProgressLine {
  public:
    // `hits`, where given, counts the hits instead of the walk (a checked run).
    ProgressLine(Terminal& terminal, const TreeWalk& walk,
                 const std::atomic<std::uint64_t>* hits = nullptr);
    ~ProgressLine() { finish(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void finish();

  private:
    void run();

    Terminal& terminal_;
    const TreeWalk& walk_;
    const std::atomic<std::uint64_t>* hits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace kestovar::cli
