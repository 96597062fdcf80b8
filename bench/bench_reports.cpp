// Times both report writers on a results area, as saving from the window does.
//   bench_reports N OUT_DIR          N synthetic short rows
//   bench_reports N OUT_DIR TREE     the first N paths under TREE as `find` lists them (long
//                                    rows on the long-path tree)
// Prints "rows=… chars=… text_seconds=… text_extra_mb=… text_replace_seconds=… word_seconds=…
// word_extra_mb=…" and leaves bench.txt and bench.docx in OUT_DIR.
// Extra memory is the peak resident size during one writer above the size before it, so it
// counts every copy the writer makes of the results text.
#include "native_path.h"
#include "proc_status.h"
#include "result_lines.h"
#include "text_report.h"
#include "word_report.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

QString synthetic_results(long n) {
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
    return results;
}

// The result lines of the first n entries under tree, in find's order.
QString tree_results(long n, const char* tree) {
    const std::string command = std::string("find '") + tree + "' -mindepth 1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    QString results;
    std::u16string line;
    char* buf = nullptr;
    std::size_t cap = 0;
    long rows = 0;
    ssize_t got = 0;
    while (rows < n && (got = ::getline(&buf, &cap, pipe)) > 0) {
        const kestovar::NativeView path(buf, static_cast<std::size_t>(got - 1));
        line.clear();
        kestovar::append_display_text(line, path);
        if (rows++)
            results += QLatin1Char('\n');
        results.append(reinterpret_cast<const QChar*>(line.data()), static_cast<int>(line.size()));
        results += QStringLiteral(" (") + QString::number(kestovar::path_length(path)) +
                   QStringLiteral(" characters)");
    }
    std::free(buf);
    ::pclose(pipe);
    return results;
}

template <class F> double timed(F&& f, double& extra_mb) {
    reset_peak_rss();
    const long before_kb = proc_status_kb("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    const bool ok = f();
    const double s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    extra_mb = static_cast<double>(proc_status_kb("VmHWM:") - before_kb) / 1024.0;
    if (!ok) {
        std::fprintf(stderr, "a report failed\n");
        std::exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: bench_reports N OUT_DIR [TREE]\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const QString results = argc == 4 ? tree_results(n, argv[3]) : synthetic_results(n);
    const QString threshold = QStringLiteral("0");
    const qsizetype rows = kestovar::count_paths(results);

    using Status = kestovar::SaveResult::Status;
    double text_mb = 0;
    const double text_s = timed(
        [&] {
            return kestovar::save_text_report(dir + "/bench.txt", results, threshold).status ==
                   Status::Written;
        },
        text_mb);
    // Saving again over the report just written: the old one is kept until the new one is on
    // the disk, so this one waits for the disk.
    double replace_mb = 0;
    const double replace_s = timed(
        [&] {
            return kestovar::save_text_report(dir + "/bench.txt", results, threshold).status ==
                   Status::Written;
        },
        replace_mb);
    double word_mb = 0;
    const double word_s = timed(
        [&] {
            return kestovar::save_word_report(dir + "/bench.docx", results, threshold).status ==
                   Status::Written;
        },
        word_mb);
    std::printf("rows=%lld chars=%lld utf16_mb=%.0f text_seconds=%.3f text_extra_mb=%.0f "
                "text_replace_seconds=%.3f word_seconds=%.3f word_extra_mb=%.0f text_bytes=%lld "
                "word_bytes=%lld\n",
                static_cast<long long>(rows), static_cast<long long>(results.size()),
                static_cast<double>(results.size()) * 2 / 1048576.0, text_s, text_mb, replace_s,
                word_s, word_mb, static_cast<long long>(QFile(dir + "/bench.txt").size()),
                static_cast<long long>(QFile(dir + "/bench.docx").size()));
    return 0;
}
