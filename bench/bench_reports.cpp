// Times both report writers on a results area of N lines, as saving from the window does.
// bench_reports N OUT_DIR  ->  "text_seconds=… word_seconds=… word_extra_mb=… word_bytes=…"
#include "proc_status.h"
#include "text_report.h"
#include "word_report.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_reports N OUT_DIR\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    QString results;
    results.reserve(static_cast<int>(n * 80));
    for (long i = 0; i < n; ++i) {
        if (i)
            results += QLatin1Char('\n');
        const QString path = QStringLiteral("/srv/share/dir%1/sub%2_%3/leaf%4/file%5.dat")
                                 .arg(i % 97)
                                 .arg(i % 13)
                                 .arg(QString(static_cast<int>(i % 7), QLatin1Char('x')))
                                 .arg(i % 1000)
                                 .arg(i);
        results += path + QStringLiteral(" (") + QString::number(path.size()) +
                   QStringLiteral(" characters)");
    }
    const QString threshold = QStringLiteral("40");

    QElapsedTimer clock;
    clock.start();
    const auto text = kestovar::save_text_report(dir + "/bench.txt", results, threshold);
    const double text_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;

    reset_peak_rss();
    const long before_kb = proc_status_kb("VmRSS:");
    clock.restart();
    const auto word = kestovar::save_word_report(dir + "/bench.docx", results, threshold);
    const double word_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const long peak_kb = proc_status_kb("VmHWM:");

    if (text.status != kestovar::SaveResult::Status::Written ||
        word.status != kestovar::SaveResult::Status::Written) {
        std::fprintf(stderr, "a report failed\n");
        return 1;
    }
    std::printf("rows=%ld text_seconds=%.3f word_seconds=%.3f word_extra_mb=%.0f word_bytes=%lld\n",
                n, text_s, word_s, static_cast<double>(peak_kb - before_kb) / 1024.0,
                static_cast<long long>(QFile(dir + "/bench.docx").size()));
    return 0;
}
