#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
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

// Whether any of 16 units may be a line break (a control, U+0085, U+2028 or U+2029): a quick
// test that lets long lines be skipped a block at a time; is_line_break decides the rest.
inline bool may_have_line_break16(const char16_t* s) {
#ifdef __SSE2__
    const __m128i controls = _mm_set1_epi16(0x1E);
    const __m128i nel = _mm_set1_epi16(static_cast<short>(0x85));
    const __m128i one = _mm_set1_epi16(1);
    const __m128i separators = _mm_set1_epi16(0x2029);
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 16; k += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
        any = _mm_or_si128(any, _mm_cmpeq_epi16(_mm_subs_epu16(c, controls), _mm_setzero_si128()));
        any = _mm_or_si128(any, _mm_cmpeq_epi16(c, nel));
        any = _mm_or_si128(any, _mm_cmpeq_epi16(_mm_or_si128(c, one), separators));
    }
    return _mm_movemask_epi8(any) != 0;
#else
    for (int k = 0; k < 16; ++k)
        if (is_line_break(s[k]))
            return true;
    return false;
#endif
}

// Calls f(QStringView line) for each line of text: cut at every line break (CR LF is one),
// a break at the very end gives no empty last line, an empty text gives no line.
template <class F> void for_each_line(QStringView text, F&& f) {
    const qsizetype n = text.size();
    const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < n) {
        if (i + 16 <= n && !may_have_line_break16(units + i)) {
            i += 16;
            continue;
        }
        const char16_t c = units[i];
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
