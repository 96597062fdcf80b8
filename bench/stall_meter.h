#pragma once

// The longest stall of the interface thread: a 5 ms heartbeat timer on its event loop, and the
// widest gap between two beats since start().

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

class StallMeter {
  public:
    StallMeter() {
        heartbeat_.setInterval(5);
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] {
            const qint64 now = beat_.elapsed();
            max_stall_ = std::max(max_stall_, now - last_);
            last_ = now;
        });
    }

    // Starts afresh: the gaps before this call are forgotten.
    void start() {
        beat_.start();
        last_ = 0;
        max_stall_ = 0;
        heartbeat_.start();
    }
    void stop() { heartbeat_.stop(); }
    qint64 max_stall_ms() const { return max_stall_; }

  private:
    QElapsedTimer beat_;
    qint64 last_ = 0;
    qint64 max_stall_ = 0;
    QTimer heartbeat_;
};
