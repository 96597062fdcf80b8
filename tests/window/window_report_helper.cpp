// Drives the real window offscreen through one scan and both saves, for comparing the
// command line's reports with the window's.
//   window_report_helper THRESHOLD RESULTS_FILE TXT_FILE DOCX_FILE FOLDER...
// RESULTS_FILE gets the results area's plain text in UTF-8.
#include "my_app.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTextEdit>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr, "usage: window_report_helper THRESHOLD RESULTS TXT DOCX FOLDER...\n");
        return 2;
    }
    MyApp w;
    w.show();
    QStringList folders;
    for (int i = 5; i < argc; ++i)
        folders << QString::fromLocal8Bit(argv[i]);
    w.findChild<QLineEdit*>(QStringLiteral("path_length_input"))
        ->setText(QString::fromLocal8Bit(argv[1]));
    w.findChild<QTextEdit*>(QStringLiteral("first_textarea"))->setPlainText(folders.join('\n'));
    w.findChild<QPushButton*>(QStringLiteral("scan_button"))->click();
    for (int waited = 0; w.scan_running(); waited += 5) {
        if (waited > 60000) {
            std::fprintf(stderr, "the scan did not end\n");
            return 1;
        }
        QTest::qWait(5);
    }
    QFile results(QString::fromLocal8Bit(argv[2]));
    if (!results.open(QIODevice::WriteOnly) ||
        results.write(
            w.findChild<QTextEdit*>(QStringLiteral("second_textarea"))->toPlainText().toUtf8()) < 0)
        return 1;
    results.close();
    const bool txt = w.save_text_content(QString::fromLocal8Bit(argv[3])).status ==
                     kestovar::SaveResult::Status::Written;
    const bool docx = w.save_word_content(QString::fromLocal8Bit(argv[4])).status ==
                      kestovar::SaveResult::Status::Written;
    return txt && docx ? 0 : 1;
}
