// Writes a Word report from a results text file, for readers we did not write to check.
// word_report_cli RESULTS_UTF8_FILE THRESHOLD OUT.docx
#include "word_report.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: word_report_cli RESULTS THRESHOLD OUT\n");
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly))
        return 2;
    const QString results = QString::fromUtf8(in.readAll());
    const kestovar::SaveResult r = kestovar::save_word_report(QString::fromLocal8Bit(argv[3]),
                                                              results, QString::fromUtf8(argv[2]));
    if (r.status != kestovar::SaveResult::Status::Written) {
        std::fprintf(stderr, "%s\n", r.reason.toUtf8().constData());
        return 1;
    }
    return 0;
}
