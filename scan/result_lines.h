#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <vector>

namespace kestovar {

// The result line of one hit: the path, " (", the length in decimal, " characters)".
QString result_line(QStringView path, std::uint64_t length);
void append_result_line(QString& out, QStringView path, std::uint64_t length);

// Appends text as a text edit's plain text gives it back after the text was inserted:
// QTextCursor::insertText turns CR LF, CR, LF, PARAGRAPH SEPARATOR and the frame marks U+FDD0
// and U+FDD1 into paragraph breaks, and QTextDocument::toPlainText gives paragraph breaks and
// LINE SEPARATOR as LF and a no-break space as a space.
void append_as_plain_text(QString& out, QStringView text);

// Adds a result line to `results` as the results area's plain text reads once the line is in
// it: after a LF unless it is the first line, with the text edit's conversions applied.
void append_results_text_line(QString& results, QStringView path, std::uint64_t length);

inline bool is_line_break(char16_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Calls f(QStringView line) for each line of text: cut at every line break (CR LF is one),
// a break at the very end gives no empty last line, an empty text gives no line.
template <class F> void for_each_line(QStringView text, F&& f) {
    const qsizetype n = text.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < n) {
        const char16_t c = text[i].unicode();
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        f(text.mid(start, i - start));
        i += (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ? 2 : 1;
        start = i;
    }
    if (start < n)
        f(text.mid(start));
}

std::vector<QStringView> split_lines(QStringView text);

// Empty, or nothing but whitespace.
bool is_blank(QStringView line);

// One non-blank line of the results area read back: the path and, where the line holds " (",
// the length text after the last " (" with every " characters)" taken out.
struct Piece {
    QStringView path;
    bool has_length = false;
    QStringView length; // valid only during the callback
};

// Number of lines that are not blank.
qsizetype count_paths(QStringView text);

// Reading back: f(const Piece&) for each non-blank line, in order.
template <class F> void for_each_piece(QStringView text, F&& f) {
    static const QString kOpening = QStringLiteral(" (");
    static const QString kClosing = QStringLiteral(" characters)");
    QString scratch;
    for_each_line(text, [&](QStringView line) {
        if (is_blank(line))
            return;
        Piece piece;
        const qsizetype cut = line.lastIndexOf(kOpening);
        if (cut < 0) {
            piece.path = line;
            f(piece);
            return;
        }
        piece.path = line.left(cut);
        piece.has_length = true;
        const QStringView info = line.mid(cut + kOpening.size());
        // Usually the one closing field at the very end: no copy needed then.
        const qsizetype first = info.indexOf(kClosing);
        if (first < 0) {
            piece.length = info;
        } else if (first == info.size() - kClosing.size()) {
            piece.length = info.left(first);
        } else {
            scratch.clear();
            qsizetype from = 0;
            for (qsizetype at = first; at >= 0; at = info.indexOf(kClosing, from)) {
                scratch.append(info.mid(from, at - from));
                from = at + kClosing.size();
            }
            scratch.append(info.mid(from));
            piece.length = scratch;
        }
        f(piece);
    });
}

} // namespace kestovar
