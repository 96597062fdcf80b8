// The results area's plain text, as the command line builds it without a text edit, against a
// real QTextEdit that is given the same lines the way the window gives them.
#include "result_lines.h"

#include <QTextCursor>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace kestovar {
namespace {

TEST(ResultsText, MatchesWhatATextEditGivesBack) {
    const std::vector<std::u16string> paths = {
        u"/d/plain",
        u"/d/no\u00a0break",
        u"/d/line\u2028sep",
        u"/d/para\u2029sep",
        u"/d/frame\ufdd0begin\ufdd1end",
        u"/d/cr\rlf\nboth\r\nend",
        u"/d/two\n\nbreaks",
        u"/d/trailing\r",
        u"\n/d/leading break",
        u"/d/vt\u000bff\u000cnel\u0085",
        u"/d/<b>&amp;\ufffd",
        u"/d/x (1) characters)",
    };
    // One line at a time, as the first chunks come, and all in one chunk joined by U+2028.
    for (const bool one_chunk : {false, true}) {
        QTextEdit edit;
        QTextCursor end(edit.document());
        QString model;
        QString chunk;
        std::uint64_t length = 1;
        for (const std::u16string& p : paths) {
            const QStringView path(p.data(), static_cast<qsizetype>(p.size()));
            QString line;
            append_result_line(line, path, length);
            if (one_chunk) {
                if (!chunk.isEmpty())
                    chunk.append(QChar(QChar::LineSeparator));
                chunk.append(line);
            } else {
                end.movePosition(QTextCursor::End);
                end.insertText(model.isEmpty() ? line : QLatin1Char('\n') + line);
            }
            append_results_text_line(model, path, length++);
        }
        if (one_chunk)
            end.insertText(chunk);
        EXPECT_EQ(model, edit.toPlainText()) << (one_chunk ? "one chunk" : "line by line");
    }
}

} // namespace
} // namespace kestovar
