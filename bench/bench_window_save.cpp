// Times the window's two saves on a results area of ROWS long result lines. "window_save" is a
// click on the save button with the dialog answered at once: the report is written on a thread
// of its own while the window's loop goes on. Against it, in the same run: the same writer
// called on the interface thread, as a save ran before ("on_interface_thread"), and the report
// made there from one copy of the whole results area ("whole_copy"). For each: the seconds, the
// extra memory (peak resident size during the save over the size before it) and the longest
// stall of the interface thread (a 5 ms heartbeat timer of this very window's event loop).
// bench_window_save ROWS CHARS_PER_ROW OUT_FOLDER  ->  one line per report and way
#include "my_app.h"
#include "proc_status.h"
#include "results_layout.h"
#include "stall_meter.h"
#include "text_report.h"
#include "word_report.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_window_save ROWS CHARS_PER_ROW OUT_FOLDER\n");
        return 2;
    }
    const long rows = std::atol(argv[1]);
    const int row_chars = std::atoi(argv[2]);
    const QString out = QString::fromLocal8Bit(argv[3]);
    MyApp window;
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("path_length_input"))->setText("250");
    auto* results = window.findChild<QTextEdit*>(QStringLiteral("second_textarea"));

    // The result lines go in as the scan puts them: chunks of lines, each line a paragraph.
    {
        QTextCursor end(results->document());
        QString chunk;
        qint64 chars = 0;
        for (long i = 0; i < rows; ++i) {
            QString path = QStringLiteral("/srv/share/project %1/").arg(i % 997);
            path += QString(std::max(1, row_chars - 40 - static_cast<int>(path.size())),
                            QChar(static_cast<char16_t>(u'a' + i % 26)));
            path += QStringLiteral("/file %1.txt").arg(i);
            if (!chunk.isEmpty() || i > 0)
                chunk += QLatin1Char('\n');
            chunk += path + QStringLiteral(" (%1 characters)").arg(path.size());
            if (chunk.size() > (1 << 20) || i + 1 == rows) {
                chars += chunk.size();
                end.beginEditBlock();
                end.movePosition(QTextCursor::End);
                end.insertText(chunk);
                end.endEditBlock();
                chunk.clear();
            }
        }
        std::printf("rows=%ld chars=%lld\n", rows, static_cast<long long>(chars));
    }
    const QString threshold = QStringLiteral("250");
    struct Way {
        const char* name;
        std::function<kestovar::SaveResult()> save;
    };
    // Answers the save dialog with the path it is to return, as a user who types it would.
    QString answer;
    QTimer answering;
    answering.setInterval(2);
    QObject::connect(&answering, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || answer.isEmpty())
            return;
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(answer);
        answer.clear();
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    answering.start();
    int saves = 0;
    const auto click_save = [&](const char* button, const char* suffix) {
        answer = out + QStringLiteral("/window-%1.%2").arg(++saves).arg(QLatin1String(suffix));
        window.findChild<QPushButton*>(QLatin1String(button))->click();
        return QFile::exists(out +
                             QStringLiteral("/window-%1.%2").arg(saves).arg(QLatin1String(suffix)))
                   ? kestovar::SaveResult::written()
                   : kestovar::SaveResult{kestovar::SaveResult::Status::Failed, {}};
    };
    const std::vector<Way> ways = {
        {"text_window_save", [&] { return click_save("save_text_button", "txt"); }},
        {"text_on_interface_thread", [&] { return window.save_text_content(out + "/bench.txt"); }},
        {"text_whole_copy",
         [&] {
             return kestovar::save_text_report(out + "/bench.txt",
                                               results_plain_text(*results->document()), threshold);
         }},
        {"word_window_save", [&] { return click_save("save_word_button", "docx"); }},
        {"word_on_interface_thread", [&] { return window.save_word_content(out + "/bench.docx"); }},
        {"word_whole_copy",
         [&] {
             return kestovar::save_word_report(out + "/bench.docx",
                                               results_plain_text(*results->document()), threshold);
         }},
    };
    std::size_t next = 0;
    StallMeter stalls;
    std::function<void()> run_next = [&] {
        if (next == ways.size()) {
            app.quit();
            return;
        }
        const Way& way = ways[next++];
        const long before_kb = proc_status_kb("VmRSS:");
        reset_peak_rss();
        stalls.start();
        // Saved from within the event loop, as a click saves, after a few beats.
        QTimer::singleShot(50, [&, before_kb] {
            QElapsedTimer clock;
            clock.start();
            const bool ok = way.save().status == kestovar::SaveResult::Status::Written;
            const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            const long peak_kb = proc_status_kb("VmHWM:");
            // A few more beats, so that the gap over the save is seen.
            QTimer::singleShot(50, [&, ok, seconds, peak_kb, before_kb] {
                stalls.stop();
                std::printf("%s ok=%d seconds=%.3f extra_mb=%.1f max_stall_ms=%lld\n", way.name,
                            ok ? 1 : 0, seconds, static_cast<double>(peak_kb - before_kb) / 1024,
                            static_cast<long long>(stalls.max_stall_ms()));
                std::fflush(stdout);
                QTimer::singleShot(0, run_next);
            });
        });
    };
    QTimer::singleShot(200, run_next);
    return app.exec();
}
