// Times the whole window: from the click on the scan button until the last result line is
// in the results area, with the longest stall of the interface thread and the peak memory.
// bench_window TREE THRESHOLD  ->  "window_seconds=S lines=L max_stall_ms=M peak_rss_mb=R"
#include "my_app.h"
#include "proc_status.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_window TREE THRESHOLD\n");
        return 2;
    }
    MyApp window;
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("path_length_input"))
        ->setText(QString::fromLatin1(argv[2]));
    window.findChild<QTextEdit*>(QStringLiteral("first_textarea"))
        ->setPlainText(QString::fromLocal8Bit(argv[1]));
    auto* results = window.findChild<QTextEdit*>(QStringLiteral("second_textarea"));

    // A heartbeat on the interface thread: the widest gap between beats is the longest stall.
    QElapsedTimer beat;
    qint64 last = 0;
    qint64 max_stall = 0;
    QTimer heartbeat;
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = beat.elapsed();
        max_stall = std::max(max_stall, now - last);
        last = now;
    });

    QElapsedTimer clock;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!window.scan_running())
            app.quit();
    });
    QTimer::singleShot(200, [&] {
        beat.start();
        heartbeat.start();
        clock.start();
        window.findChild<QPushButton*>(QStringLiteral("scan_button"))->click();
        watch.start();
    });
    app.exec();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const QString text = results->toPlainText();
    const int lines = text.isEmpty() ? 0 : text.count(QLatin1Char('\n')) + 1;
    std::printf("window_seconds=%.3f lines=%d max_stall_ms=%lld peak_rss_mb=%.0f\n", seconds, lines,
                static_cast<long long>(max_stall),
                static_cast<double>(proc_status_kb("VmHWM:")) / 1024.0);
    return 0;
}
