/*
 * Builds the text report as rows under a head that states their number, and encodes it for the
 * system. Because the head comes first but depends on the count, each route settles the order its
 * own way: render_text_report joins the two in memory, text_report_fill goes through the results
 * twice, and TextReportStream spools the encoded rows and makes the head in fill. The Fill objects
 * made here write nothing until they are called, and they return an error text, or an empty string
 * when there is none to tell.
 */
#include "text_report.h"

#include "decimal.h"
#include "report_file.h"
#include "result_lines.h"

#include <cstdint>
#include <cstring>

namespace kestovar {

namespace {

// Copies nothing: the string behind text must outlive the use of the result.
std::u16string_view view(QStringView text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// The summary line, the list heading and the empty line.
std::u16string head_text(qsizetype total_paths, QStringView threshold_text,
                         std::u16string_view line_end) {
    std::u16string head(view(summary_line(total_paths, threshold_text)));
    head.append(line_end);
    head.append(u"The following is the list of these paths:");
    head.append(line_end);
    head.append(line_end);
    return head;
}

// One line per non-blank result line, each handed to append in its pieces; returns the count.
template <class Append>
qsizetype append_rows(QStringView results, std::u16string_view line_end, Append&& append) {
    qsizetype count = 0;
    for_each_piece(results, [&](const Piece& piece) {
        ++count;
        append(view(piece.path));
        if (piece.has_length) {
            append(u" | ");
            append(view(piece.length));
        }
        append(line_end);
    });
    return count;
}

} // namespace

void for_each_report_line(QStringView line, const std::function<void(QStringView)>& take) {
    QString plain;
    append_as_plain_text(plain, line);
    for_each_line(plain, [&](QStringView part) {
        if (!is_blank(part))
            take(part);
    });
}

std::u16string render_text_report(QStringView results, QStringView threshold_text,
                                  std::u16string_view line_end) {
    std::u16string rows;
    rows.reserve(static_cast<std::size_t>(results.size()));
    const qsizetype count =
        append_rows(results, line_end, [&](std::u16string_view text) { rows.append(text); });
    return head_text(count, threshold_text, line_end) + rows;
}

Fill text_report_fill(QStringView results, QStringView threshold_text,
                      std::u16string_view line_end) {
    return text_report_fill(whole_results(results), threshold_text, line_end);
}

Fill text_report_fill(ResultsPieces results, QStringView threshold_text,
                      std::u16string_view line_end) {
    // The views are captured, not their text, so the threshold text and the line end must live
    // until the Fill has run.
    return encoded_text_fill([=](const std::function<bool(std::u16string_view)>& put) {
        // The count comes first in the file, so the lines are counted before they are written.
        qsizetype count = 0;
        results([&](QStringView piece) { count += count_paths(piece); });
        bool writing = put(head_text(count, threshold_text, line_end));
        results([&](QStringView piece) {
            // After a refused put the remaining rows are still gone through, but writing stays
            // false and put is not called again.
            append_rows(piece, line_end,
                        [&](std::u16string_view text) { writing = writing && put(text); });
        });
    });
}

Fill encoded_text_fill(TextWriter write) {
    return [write = std::move(write)](const Emit& hand_over) -> std::string {
        SystemEncoder encoder;
        // A piece is handed over when it is this big; the string comes back to be filled again.
        constexpr std::size_t kPiece = 8u << 20;
        std::string out;
        out.reserve(kPiece + 65536);
        bool failed = false;
        bool writing = true;
        write([&](std::u16string_view text) {
            // A writer may go on after a refusal; nothing more is encoded or handed over then.
            if (failed || !writing)
                return false;
            if (!encoder.append(out, text)) {
                failed = true;
                return false;
            }
            if (out.size() >= kPiece) {
                writing = hand_over(out);
                out.reserve(kPiece + 65536);
            }
            return writing;
        });
        if (failed)
            return encoder.error();
        if (writing && !out.empty())
            hand_over(out);
        // Also returned when hand_over refused, so an empty string does not prove that everything
        // was written.
        return {};
    };
}

// The encoder appends straight to the spool's buffer, and written() tells the spool that bytes
// were added. The first failure stays in error_, ends all later puts and is what the Fill reports.
// An encoding failure also empties the buffer, so that no partly encoded text is left in it.
bool EncodedSpool::put(std::u16string_view text) {
    if (!error_.empty())
        return false;
    if (!encoder_.append(spool_.buffer(), text)) {
        error_ = encoder_.error();
        spool_.buffer().clear();
        return false;
    }
    spool_.written();
    if (spool_.failed()) {
        error_ = spool_.error();
        return false;
    }
    return true;
}

bool EncodedSpool::put_ascii(std::string_view text) {
    if (!error_.empty())
        return false;
    spool_.buffer().append(text);
    spool_.written();
    if (spool_.failed()) {
        error_ = spool_.error();
        return false;
    }
    return true;
}

bool is_printable_ascii(std::string_view text) {
    // Eight bytes at a time: a byte is out where its high bit is set, where it is below 0x20,
    // or where it is 0x7F (the one byte above 0x7E without the high bit).
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        // A byte below 0x20 wraps: 0x1F - 0x20 = 0xFF, and & ~0x1F leaves 0xE0, high bit set; 0x41
        // gives 0x21 & 0xBE = 0x20, high bit clear. A borrow into the next byte can only start at
        // a byte that already fails the text.
        const std::uint64_t below = (x - kOnes * 0x20) & ~x;
        const std::uint64_t del = x ^ (kOnes * 0x7F);
        // 0x7F is 0 in del, and 0 - 1 = 0xFF sets the high bit; 0x7E is 1 there, and 1 - 1 = 0
        // does not.
        const std::uint64_t is_del = (del - kOnes) & ~del;
        if ((x | below | is_del) & kHigh)
            return false;
    }
    // The last 0 to 7 bytes. A byte from 0x80 up fails one of the tests: it is negative where char
    // is signed and above 0x7E where it is not.
    for (; i < text.size(); ++i)
        if (text[i] < 0x20 || text[i] > 0x7E)
            return false;
    return true;
}

// Only the encoded sizes matter here. A separate encoder keeps a failure out of the body's state;
// if either head cannot be encoded, nothing is foreseen.
void EncodedSpool::foresee_head(std::u16string_view likely, std::u16string_view next) {
    SystemEncoder encoder;
    std::string a, b;
    if (encoder.append(a, likely) && encoder.append(b, next))
        spool_.foresee_head(a.size(), b.size());
}

// The head is encoded now, but its failure is kept until the Fill runs, where an error of the body
// goes before it. The Fill refers to this object, which must outlive it.
Fill EncodedSpool::fill(std::u16string head) {
    SystemEncoder encoder;
    std::string bytes;
    head_encoded_ = encoder.append(bytes, head);
    std::string head_error = head_encoded_ ? std::string() : encoder.error();
    if (head_encoded_)
        spool_.set_head(bytes);
    return [this, bytes = std::move(bytes),
            head_error = std::move(head_error)](const Emit& hand_over) -> std::string {
        if (!error_.empty())
            return error_;
        if (!head_error.empty())
            return head_error;
        return spool_.replay(hand_over, bytes, {});
    };
}

TextReportStream::TextReportStream(const NativeString& near, std::u16string_view line_end,
                                   qsizetype block_units, QStringView threshold_text)
    : body_(near, threshold_text.isNull() ? SpoolFile::Use::Replayed : SpoolFile::Use::Headed),
      line_end_(line_end), block_units_(block_units), threshold_text_(threshold_text.toString()) {
    block_.reserve(std::min<qsizetype>(block_units, kBlockUnits) + 4096);
    foresee();
}

// Only the digits of the count change the head's length: it is foreseen again each time the
// count gains one.
void TextReportStream::foresee() {
    if (threshold_text_.isNull() || count_ < next_change_)
        return;
    // Finds the next power of ten above the count: 0 gives 1, 9 gives 10, 10 gives 100. Until the
    // count reaches it, later calls return at once.
    next_change_ = 1;
    while (next_change_ <= count_)
        next_change_ *= 10;
    body_.foresee_head(head_text(count_, threshold_text_, line_end_),
                       head_text(next_change_, threshold_text_, line_end_));
}

// The line is kept as results text and read back by append_rows when the block is drained, so it
// follows the same rules as the lines of text_report_fill.
void TextReportStream::add_line(QStringView path, std::uint64_t length) {
    append_results_text_line(block_, path, length);
    if (block_.size() >= block_units_)
        drain();
}

void TextReportStream::add_ascii_line(std::string_view path, std::uint64_t length) {
    if (!block_.isEmpty())
        drain(); // the lines before it come first
    // The row that the results line "path (length characters)" reads back to.
    row_.assign(path);
    row_.append(" | ");
    append_decimal(row_, length);
    // The narrowing cast relies on a line end made of ASCII characters.
    for (const char16_t u : line_end_)
        row_.push_back(static_cast<char>(u));
    ++count_;
    foresee();
    body_.put_ascii(row_);
}

void TextReportStream::drain() {
    count_ += count_paths(block_);
    bool writing = true;
    append_rows(block_, line_end_,
                [&](std::u16string_view text) { writing = writing && body_.put(text); });
    block_.resize(0); // keeps its room
    foresee();
}

Fill TextReportStream::fill(QStringView threshold_text) {
    // The lines still in the block must be counted before the head is made.
    drain();
    return body_.fill(head_text(count_, threshold_text, line_end_));
}

SaveResult save_text_report(const QString& path, const QString& results,
                            const QString& threshold_text) {
    return write_report_file(path, text_report_fill(results, threshold_text));
}

SaveResult save_text_report(const QString& path, const ResultsPieces& results,
                            const QString& threshold_text) {
    return write_report_file(path, text_report_fill(results, threshold_text));
}

} // namespace kestovar
