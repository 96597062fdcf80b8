// Times the whole window: from the click on the scan button until the last result line is
// in the results area, with the longest stall of the interface thread and the peak memory;
// then the read-back of the results area that a report starts with.
// bench_window TREE THRESHOLD [follow]  ->  "window_seconds=S lines=L chars=C max_stall_ms=M
//   peak_rss_mb=R rss_bound_mb=B readback_seconds=T readback_peak_rss_mb=P
//   toplaintext_seconds=U same=1 interaction_ms=I"
// peak_rss_mb is the peak until the scan has ended; rss_bound_mb is 1.3 times the UTF-16 size
// of the results text plus 150 MB.
#include "my_app.h"
#include "proc_status.h"
#include "results_layout.h"
#include "stall_meter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 3 && !(argc == 4 && QLatin1String(argv[3]) == QLatin1String("follow"))) {
        std::fprintf(stderr, "usage: bench_window TREE THRESHOLD [follow]\n");
        return 2;
    }
    // "follow": keep the results area scrolled to its end, so every new chunk is painted.
    const bool follow = argc == 4;
    MyApp window;
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("path_length_input"))
        ->setText(QString::fromLatin1(argv[2]));
    window.findChild<QTextEdit*>(QStringLiteral("first_textarea"))
        ->setPlainText(QString::fromLocal8Bit(argv[1]));
    auto* results = window.findChild<QTextEdit*>(QStringLiteral("second_textarea"));

    StallMeter stalls;

    QTimer scroller;
    scroller.setInterval(50);
    QObject::connect(&scroller, &QTimer::timeout, [&] {
        results->verticalScrollBar()->setValue(results->verticalScrollBar()->maximum());
    });

    QElapsedTimer clock;
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!window.scan_running())
            app.quit();
    });
    QTimer::singleShot(200, [&] {
        stalls.start();
        clock.start();
        window.findChild<QPushButton*>(QStringLiteral("scan_button"))->click();
        watch.start();
        if (follow)
            scroller.start();
    });
    app.exec();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    stalls.stop();
    const qint64 scan_stall = stalls.max_stall_ms();
    const double peak_mb = static_cast<double>(proc_status_kb("VmHWM:")) / 1024.0;

    // What a user does next: jump to the middle, to the end, and make the window narrower;
    // each with the repaint that follows. The longest of them.
    qint64 interaction_ms = 0;
    QScrollBar* bar = results->verticalScrollBar();
    const std::function<void()> steps[] = {
        [&] { bar->setValue(bar->maximum() / 2); },
        [&] { bar->setValue(bar->maximum()); },
        [&] { window.resize(700, 800); },
    };
    for (const auto& step : steps) {
        QElapsedTimer t;
        t.start();
        step();
        results->viewport()->repaint();
        QApplication::processEvents();
        interaction_ms = std::max(interaction_ms, t.elapsed());
    }
    // The read-back that a report starts with, and the toolkit's own for comparison.
    QElapsedTimer readback_clock;
    readback_clock.start();
    const QString text = results_plain_text(*results->document());
    const double readback_seconds = static_cast<double>(readback_clock.nsecsElapsed()) / 1e9;
    const double readback_peak_mb = static_cast<double>(proc_status_kb("VmHWM:")) / 1024.0;
    readback_clock.restart();
    const QString toolkit_text = results->toPlainText();
    const double toplaintext_seconds = static_cast<double>(readback_clock.nsecsElapsed()) / 1e9;
    const bool same = toolkit_text == text;
    const int lines = text.isEmpty() ? 0 : text.count(QLatin1Char('\n')) + 1;
    const double bound_mb = 1.3 * 2.0 * static_cast<double>(text.size()) / 1048576.0 + 150.0;
    std::printf("window_seconds=%.3f lines=%d chars=%lld max_stall_ms=%lld peak_rss_mb=%.0f "
                "rss_bound_mb=%.0f readback_seconds=%.3f readback_peak_rss_mb=%.0f "
                "toplaintext_seconds=%.3f same=%d interaction_ms=%lld\n",
                seconds, lines, static_cast<long long>(text.size()),
                static_cast<long long>(scan_stall), peak_mb, bound_mb, readback_seconds,
                readback_peak_mb, toplaintext_seconds, same ? 1 : 0,
                static_cast<long long>(interaction_ms));
    return 0;
}
