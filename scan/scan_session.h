#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestovar {

class Walker;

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
    static constexpr qsizetype kChunkLines = 1024;

    ScanSession(std::uint64_t threshold, QStringList folder_lines, QObject* parent = nullptr);
    ~ScanSession() override; // stops the walk and waits for the thread

    void start();
    void stop(); // the walk ends at its next entry; lines found so far stay queued
    bool running() const { return running_.load(); }

    // The oldest queued chunk of result lines, each but the scan's very first preceded by a
    // line break (a line feed before a chunk's first line, U+2028 within a chunk), so chunks
    // can be appended to the results area as they come. Empty when none.
    QString take_chunk();
    bool has_chunks() const;

    std::uint64_t entries_checked() const;
    std::uint64_t hits() const;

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
    std::deque<QString> chunks_;
    ScanOutcome outcome_;
    const Walker* walker_ = nullptr; // set while the walk runs, under mutex_
    std::thread thread_;
};

} // namespace kestovar
