#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include "walk.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestovar {

struct UnreadableFolder {
    QString path;   // as shown: ill-formed bytes as U+FFFD
    QString reason; // the system's own text
};

struct ScanOutcome {
    bool stopped = false;
    bool out_of_memory = false; // the scan ended early for want of memory; what was found stays
    std::uint64_t entries_checked = 0;
    std::uint64_t hits = 0;
    qint64 elapsed_ms = 0;
    std::uint64_t unreadable_count = 0;
    std::vector<UnreadableFolder> unreadable; // the first kKeptUnreadable of them, to name
    // Set when the scan's thread could not be made: nothing was walked, and this says why.
    QString not_started;
};

// One scan over the folder lines, run on a worker thread. Result lines queue up in chunks
// that the owner's thread takes at its own pace; `finished` is emitted on the owner's thread
// once the walk has ended (all lines are queued by then), or at most kGiveUpMs after a stop
// if the walk is stuck in the system (a listing that never returns): it is then left behind
// with the state it shares, never waited for, and nothing it finds afterwards is queued.
// The walk never runs on the owner's thread: if its thread cannot be made, the scan ends at
// once, with the system's reason in the outcome (`not_started`), and `finished` follows.
class ScanSession : public QObject {
    Q_OBJECT
  public:
    static constexpr std::size_t kKeptUnreadable = 10;
    // A chunk ends after this many lines, or before a line that would take it past this many
    // UTF-16 units (a longer line makes a chunk of its own): the owner inserts a chunk in one
    // go, so its size bounds how long that takes whatever the paths' lengths.
    static constexpr qsizetype kChunkLines = 1024;
    static constexpr qsizetype kChunkUnits = 64 * 1024;

    static constexpr int kGiveUpMs = 500;

    ScanSession(std::uint64_t threshold, QStringList folder_lines, QObject* parent = nullptr);
    ~ScanSession() override; // stops the walk; waits for it at most kGiveUpMs

    // With a limit, the walk waits while the queued chunks hold more than `units` UTF-16
    // units, so an owner that falls behind does not hold the whole text twice. The owner must
    // then take chunks while the walk runs. Set before start(); 0 (the default) is no limit.
    void set_queue_limit(qsizetype units);

    void start();
    void stop(); // the walk ends at its next entry, also while it waits; lines found stay queued
    bool running() const;

    // The oldest queued chunk of result lines, each but the scan's very first preceded by a
    // line break (a line feed before a chunk's first line, U+2028 within a chunk), so chunks
    // can be appended to the results area as they come. Empty when none. `line_ends`, if
    // given, receives where each result line ends in it (a path may itself hold breaks).
    QString take_chunk(std::vector<int>* line_ends = nullptr);
    bool has_chunks() const;

    // Both counts of the running (or ended) walk; checked is never below found.
    Walker::Progress progress() const;

    // Valid once `finished` has been emitted.
    const ScanOutcome& outcome() const { return outcome_; }
    // Listing threads for the walk; 0 (the default) follows the machine. Set before start().
    void set_threads(unsigned threads);

  signals:
    void finished();

  private:
    struct State; // shared with the worker thread, which may outlive this object
    class Collector;
    static void run(const std::shared_ptr<State>& state);
    void give_up();

    std::shared_ptr<State> state_;
    ScanOutcome outcome_; // copied from the state when finished
    std::thread thread_;
};

} // namespace kestovar
