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
    std::uint64_t entries_checked = 0;
    std::uint64_t hits = 0;
    qint64 elapsed_ms = 0;
    std::uint64_t unreadable_count = 0;
    std::vector<UnreadableFolder> unreadable; // the first kKeptUnreadable of them, to name
};

// One scan over the folder lines, run on a worker thread. Result lines queue up in chunks
// that the owner's thread takes at its own pace; `finished` is emitted on the owner's thread
// once the walk has ended (all lines are queued by then).
class ScanSession : public QObject {
    Q_OBJECT
  public:
    static constexpr std::size_t kKeptUnreadable = 10;
    // A chunk ends after this many lines, or before a line that would take it past this many
    // UTF-16 units (a longer line makes a chunk of its own): the owner inserts a chunk in one
    // go, so its size bounds how long that takes whatever the paths' lengths.
    static constexpr qsizetype kChunkLines = 1024;
    static constexpr qsizetype kChunkUnits = 64 * 1024;

    ScanSession(std::uint64_t threshold, QStringList folder_lines, QObject* parent = nullptr);
    ~ScanSession() override; // stops the walk and waits for the thread

    // With a limit, the walk waits while the queued chunks hold more than `units` UTF-16
    // units, so an owner that falls behind does not hold the whole text twice. The owner must
    // then take chunks while the walk runs. Set before start(); 0 (the default) is no limit.
    void set_queue_limit(qsizetype units) { queue_limit_ = units; }

    void start();
    void stop(); // the walk ends at its next entry, also while it waits; lines found stay queued
    bool running() const { return running_.load(); }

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

  signals:
    void finished();

  private:
    class Collector;
    void run();

    const std::uint64_t threshold_;
    const QStringList folder_lines_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    QElapsedTimer clock_;

    std::unique_ptr<Collector> collector_;
    mutable std::mutex mutex_;
    std::condition_variable taken_; // a chunk was taken, or stop was asked
    struct Chunk {
        QString text;
        std::vector<int> line_ends;
    };
    std::deque<Chunk> chunks_;
    qsizetype queued_units_ = 0;
    qsizetype queue_limit_ = 0;
    ScanOutcome outcome_;
    const Walker* walker_ = nullptr; // set while the walk runs, under mutex_
    std::thread thread_;
};

} // namespace kestovar
