/*
 * Writes hits as lines of text and takes text apart into lines again. The two functions that
 * append a hit share one helper for everything after the path; they differ in whether the path
 * goes in unchanged or with a text edit's conversions. Splitting and counting both go through
 * for_each_line, so they agree on where a line ends. The views from split_lines point into the
 * caller's text, which must outlive them.
 */
#include "result_lines.h"

#include <algorithm>
#include <iterator>

namespace kestovar {

namespace {

// " (" + the digits + " characters)", made on the stack: this runs once per hit.
void append_length_fields(QString& out, std::uint64_t length) {
    static constexpr char16_t kClosing[] = u" characters)";
    constexpr std::size_t kClosingUnits = std::size(kClosing) - 1;
    // 20 is the digit count of the largest 64-bit value.
    char16_t tail[2 + 20 + kClosingUnits];
    char16_t* end = tail + std::size(tail) - kClosingUnits;
    std::copy(kClosing, kClosing + kClosingUnits, end);
    char16_t* at = end;
    // Digits come out last first, so they are written backwards from the closing words: 305 stores
    // 5, 0, 3. Testing after the first round gives a length of 0 its digit.
    do {
        *--at = static_cast<char16_t>(u'0' + length % 10);
        length /= 10;
    } while (length != 0);
    *--at = u'(';
    *--at = u' ';
    out.append(reinterpret_cast<const QChar*>(at),
               static_cast<qsizetype>(tail + std::size(tail) - at));
}

} // namespace

void append_result_line(QString& out, QStringView path, std::uint64_t length) {
    out.append(path);
    append_length_fields(out, length);
}

QString result_line(QStringView path, std::uint64_t length) {
    QString out;
    out.reserve(path.size() + 32);
    append_result_line(out, path, length);
    return out;
}

void append_as_plain_text(QString& out, QStringView text) {
    const qsizetype n = text.size();
    qsizetype from = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c != u'\r' && c != u'\n' && c != 0x00A0 && c != 0x2028 && c != 0x2029 && c != 0xFDD0 &&
            c != 0xFDD1)
            continue;
        out.append(text.mid(from, i - from));
        if (c == 0x00A0) {
            out.append(QLatin1Char(' '));
        } else {
            out.append(QLatin1Char('\n'));
            // CR LF must give one LF: with CR at 1 and LF at 2, i moves to 2 and copying resumes
            // at 3.
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                ++i;
        }
        from = i + 1;
    }
    out.append(text.mid(from));
}

void append_results_text_line(QString& results, QStringView path, std::uint64_t length) {
    if (!results.isEmpty())
        results.append(QLatin1Char('\n'));
    append_as_plain_text(results, path);
    append_length_fields(results, length);
}

std::vector<QStringView> split_lines(QStringView text) {
    std::vector<QStringView> lines;
    for_each_line(text, [&](QStringView line) { lines.push_back(line); });
    return lines;
}

bool is_blank(QStringView line) {
    for (const QChar ch : line) {
        const char16_t c = ch.unicode();
        // U+200B is outside these ranges, so a line holding only that is not blank.
        const bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 ||
                           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
        if (!space)
            return false;
    }
    return true;
}

qsizetype count_paths(QStringView text) {
    qsizetype count = 0;
    for_each_line(text, [&](QStringView line) { count += is_blank(line) ? 0 : 1; });
    return count;
}

} // namespace kestovar
