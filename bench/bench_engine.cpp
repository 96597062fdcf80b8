// Times one scan session (walk, display text, result lines) over a tree, without a window.
// bench_engine TREE THRESHOLD  ->  "engine_seconds=S hits=H entries=E"
#include "scan_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_engine TREE THRESHOLD\n");
        return 2;
    }
    const QString tree = QString::fromLocal8Bit(argv[1]);
    const std::uint64_t threshold = std::strtoull(argv[2], nullptr, 10);

    QElapsedTimer clock;
    clock.start();
    kestovar::ScanSession session(threshold, {tree});
    // Bounded as in the window, and drained as it goes, so formatting costs are included.
    session.set_queue_limit(16 * 1024 * 1024);
    qsizetype chars = 0;
    const auto drain = [&] {
        for (QString chunk = session.take_chunk(); !chunk.isEmpty(); chunk = session.take_chunk())
            chars += chunk.size();
    };
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, &app, drain);
    pump.start(1);
    QObject::connect(&session, &kestovar::ScanSession::finished, &app, [&] {
        drain();
        app.quit();
    });
    session.start();
    app.exec();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    std::printf("engine_seconds=%.3f hits=%llu entries=%llu chars=%lld\n", seconds,
                static_cast<unsigned long long>(session.outcome().hits),
                static_cast<unsigned long long>(session.outcome().entries_checked),
                static_cast<long long>(chars));
    return 0;
}
