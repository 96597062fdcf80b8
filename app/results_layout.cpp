#include "results_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

namespace {

// Characters kept shaped in block layouts before the oldest are let go (about 30 bytes each).
constexpr qint64 kShapedBudget = 1 << 20;

} // namespace

ResultsLayout::ResultsLayout(QTextDocument* document) : QAbstractTextDocumentLayout(document) {
    reset_rows();
    recount_from(0);
}

qreal ResultsLayout::line_height() const {
    return std::ceil(QFontMetricsF(document()->defaultFont()).lineSpacing());
}

qreal ResultsLayout::margin() const {
    return document()->documentMargin();
}

qreal ResultsLayout::wrap_width() const {
    const QTextDocument* doc = document();
    if (doc->defaultTextOption().wrapMode() == QTextOption::NoWrap)
        return 0;
    const qreal page = doc->pageSize().width();
    if (page <= 0)
        return 0; // no page width set: lines run on, as in the standard layout
    return std::max<qreal>(page - 2 * margin(), 1);
}

void ResultsLayout::reset_rows() const {
    const qreal width = wrap_width();
    const qreal average = QFontMetricsF(document()->defaultFont()).averageCharWidth();
    chars_per_row_ = width > 0 ? std::max<qreal>(1, width / std::max<qreal>(average, 1)) : 0;
    row_factor_ = 1;
    sampled_estimated_ = 0;
    sampled_real_ = 0;
    sampled_lines_ = 0;
}

std::int64_t ResultsLayout::rows_past_first(std::uint32_t length) const {
    if (length == 0 || chars_per_row_ <= 0)
        return 0;
    return static_cast<std::int64_t>(std::ceil(static_cast<qreal>(length) / chars_per_row_)) - 1;
}

std::int64_t ResultsLayout::estimate(std::size_t block) const {
    const std::size_t from = first_length_[block];
    const std::size_t to = first_length_[block + 1];
    std::int64_t more = 0;
    for (std::size_t k = from; k < to; ++k)
        more += rows_past_first(lengths_[k]);
    const auto lines = static_cast<std::int64_t>(to - from);
    return std::max<std::int64_t>(1, lines + std::llround(static_cast<qreal>(more) * row_factor_));
}

void ResultsLayout::reestimate(bool keep_measured) const {
    std::int64_t old_start = first_line_[0];
    for (std::size_t i = 0; i + 1 < first_line_.size(); ++i) {
        const std::int64_t old_next = first_line_[i + 1];
        const std::int64_t lines =
            keep_measured && measured_[i] ? old_next - old_start : estimate(i);
        first_line_[i + 1] = first_line_[i] + lines;
        old_start = old_next;
    }
}

void ResultsLayout::learn_rows(std::size_t block, const QTextLayout& layout) const {
    // Word wrapping leaves room at the ends of rows that the average character width does
    // not see: compare the rows past the first that laid-out lines take with the estimate's.
    const int rows = layout.lineCount();
    int row = 0;
    std::uint32_t start = 0;
    for (std::size_t k = first_length_[block]; k < first_length_[block + 1]; ++k) {
        const std::uint32_t end = start + lengths_[k];
        int real = 0;
        while (row < rows && static_cast<std::uint32_t>(layout.lineAt(row).textStart()) <= end) {
            ++real;
            ++row;
        }
        const std::int64_t estimated = rows_past_first(lengths_[k]);
        if (estimated > 0 || real > 1) {
            sampled_estimated_ += static_cast<qreal>(estimated);
            sampled_real_ += std::max(real - 1, 0);
            ++sampled_lines_;
        }
        start = end + 1;
    }
    if (sampled_lines_ < 64 || sampled_estimated_ <= 0)
        return;
    const qreal factor = sampled_real_ / sampled_estimated_;
    if (std::abs(factor - row_factor_) <= 0.05 * row_factor_)
        return;
    row_factor_ = factor;
    reestimate(true);
    ++estimates_;
    queue_size_change();
}

void ResultsLayout::recount_from(int block_number) {
    const QTextDocument* doc = document();
    const int blocks = doc->blockCount();
    block_number = std::clamp(block_number, 0, std::max(blocks - 1, 0));
    const auto first = static_cast<std::size_t>(block_number);
    if (first < units_.size()) {
        lengths_.resize(first_length_[first]);
        first_length_.resize(first + 1);
        units_.resize(first);
        measured_.resize(first);
        first_line_.resize(first + 1);
    } else {
        // Nothing known yet (the constructor), or blocks only added after the known ones.
        first_length_.resize(units_.size() + 1);
        first_line_.resize(units_.size() + 1);
    }
    QTextBlock block = doc->findBlockByNumber(static_cast<int>(units_.size()));
    for (; block.isValid(); block = block.next()) {
        // One copy of the block's text, the size of one chunk of lines: its line lengths.
        const QString text = block.text();
        const QStringView view(text);
        qsizetype from = 0;
        for (qsizetype at = view.indexOf(QChar::LineSeparator); at >= 0;
             at = view.indexOf(QChar::LineSeparator, from)) {
            lengths_.push_back(static_cast<std::uint32_t>(at - from));
            from = at + 1;
        }
        lengths_.push_back(static_cast<std::uint32_t>(view.size() - from));
        first_length_.push_back(lengths_.size());
        units_.push_back(static_cast<int>(text.size()));
        measured_.push_back(0);
        const std::size_t i = units_.size() - 1;
        first_line_.push_back(first_line_[i] + estimate(i));
    }
}

void ResultsLayout::forget_layouts(int from_block) const {
    const QTextDocument* doc = document();
    auto keep = shaped_.begin();
    for (const Shaped& s : shaped_) {
        if (s.block < from_block) {
            *keep++ = s;
            continue;
        }
        shaped_units_ -= s.units;
        QTextBlock block = doc->findBlockByNumber(s.block);
        if (block.isValid())
            block.clearLayout();
        if (static_cast<std::size_t>(s.block) < measured_.size())
            measured_[static_cast<std::size_t>(s.block)] = 0;
    }
    shaped_.erase(keep, shaped_.end());
}

void ResultsLayout::documentChanged(int from, int chars_removed, int chars_added) {
    QTextDocument* doc = document();
    const bool content_changed = doc->revision() != revision_;
    revision_ = doc->revision();
    int first_number = 0;
    if (!content_changed) {
        // The page size, the font or the text option changed: every block is laid out anew
        // when it is next painted, and until then estimated at the new width.
        forget_layouts(0);
        std::fill(measured_.begin(), measured_.end(), 0);
        natural_width_ = 0;
        reset_rows();
        reestimate(false);
    } else {
        const QTextBlock first = doc->findBlock(from);
        first_number = first.isValid() ? first.blockNumber() : 0;
        const auto n = static_cast<std::size_t>(first_number);
        // Lines appended after a block's end (a new paragraph there) leave that block as it
        // was: keep what is known of it instead of reading its text again.
        if (chars_removed == 0 && first.isValid() && n < units_.size() &&
            first.length() - 1 == units_[n] && from >= first.position() + units_[n] &&
            first.next().isValid())
            ++first_number;
        forget_layouts(first_number);
        for (QTextBlock b = doc->findBlockByNumber(first_number);
             b.isValid() && b.position() <= from + std::max(chars_added, 0); b = b.next())
            b.clearLayout();
        if (doc->isEmpty())
            natural_width_ = 0;
        recount_from(first_number);
    }
    emit documentSizeChanged(documentSize());
    const qreal top =
        margin() + static_cast<qreal>(first_line_[static_cast<std::size_t>(std::min<std::size_t>(
                       static_cast<std::size_t>(first_number), first_line_.size() - 1))]) *
                       line_height();
    emit update(QRectF(0, top, 1e9, 1e12));
}

void ResultsLayout::queue_size_change() const {
    if (size_change_queued_)
        return;
    // Usually called while painting: tell the scroll bars afterwards, not from in here.
    size_change_queued_ = true;
    auto* self = const_cast<ResultsLayout*>(this);
    QMetaObject::invokeMethod(
        self,
        [self] {
            self->size_change_queued_ = false;
            emit self->documentSizeChanged(self->documentSize());
            emit self->update(QRectF(0, 0, 1e9, 1e12));
        },
        Qt::QueuedConnection);
}

bool ResultsLayout::is_laid_out(const QTextBlock& block) const {
    const auto n = static_cast<std::size_t>(block.blockNumber());
    return block.isValid() && n < measured_.size() && measured_[n] != 0 && block.layout() &&
           block.layout()->lineCount() > 0;
}

void ResultsLayout::ensure_laid_out(const QTextBlock& block) const {
    if (!block.isValid() || is_laid_out(block))
        return;
    QTextLayout* layout = block.layout();
    if (!layout)
        return;
    const int number = block.blockNumber();
    const auto i = static_cast<std::size_t>(number);
    if (i + 1 >= first_line_.size())
        return;
    // Make room first: the oldest layouts go, never the one about to be used.
    while (!shaped_.empty() && shaped_units_ + block.length() > kShapedBudget) {
        const Shaped old = shaped_.front();
        shaped_.erase(shaped_.begin());
        shaped_units_ -= old.units;
        // Its height stays known; only the shapes go.
        QTextBlock b = document()->findBlockByNumber(old.block);
        if (b.isValid())
            b.clearLayout();
    }

    QTextOption option = document()->defaultTextOption();
    const qreal width = wrap_width();
    if (width <= 0)
        option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    const qreal h = line_height();
    const qreal old_width = natural_width_;
    std::int64_t lines = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width > 0 ? width : 1e7);
        line.setPosition(QPointF(0, static_cast<qreal>(lines) * h));
        if (width <= 0)
            natural_width_ = std::max(natural_width_, line.naturalTextWidth());
        ++lines;
    }
    layout->endLayout();
    // Lines sit at the layout's own origin; blockBoundingRect places the block.
    layout->setPosition(QPointF(0, 0));
    measured_[i] = 1;
    shaped_.push_back({number, block.length()});
    shaped_units_ += block.length();

    const std::int64_t shift = lines - (first_line_[i + 1] - first_line_[i]);
    if (shift != 0) {
        // The estimate was off: move the blocks below.
        for (std::size_t k = i + 1; k < first_line_.size(); ++k)
            first_line_[k] += shift;
    }
    if (shift != 0 || natural_width_ > old_width)
        queue_size_change();
    if (width > 0)
        learn_rows(i, *layout);
}

int ResultsLayout::block_at_line(std::int64_t line) const {
    // The last block whose first line is at or before `line`.
    const auto it = std::upper_bound(first_line_.begin(), first_line_.end() - 1, line);
    return std::max(0, static_cast<int>(it - first_line_.begin()) - 1);
}

QSizeF ResultsLayout::documentSize() const {
    const qreal m = margin();
    const qreal width = wrap_width();
    return QSizeF(width > 0 ? width + 2 * m : natural_width_ + 2 * m + 1,
                  static_cast<qreal>(first_line_.back()) * line_height() + 2 * m);
}

QRectF ResultsLayout::frameBoundingRect(QTextFrame*) const {
    return QRectF(QPointF(0, 0), documentSize());
}

QRectF ResultsLayout::blockBoundingRect(const QTextBlock& block) const {
    if (!block.isValid())
        return {};
    const auto i = static_cast<std::size_t>(block.blockNumber());
    if (i + 1 >= first_line_.size())
        return {};
    const qreal h = line_height();
    const qreal width = wrap_width();
    return QRectF(margin(), margin() + static_cast<qreal>(first_line_[i]) * h,
                  width > 0 ? width : std::max<qreal>(natural_width_, 1),
                  static_cast<qreal>(first_line_[i + 1] - first_line_[i]) * h);
}

int ResultsLayout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const {
    const QTextDocument* doc = document();
    const qreal h = line_height();
    const qreal m = margin();
    const auto line_at = [&] {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((point.y() - m) / h)),
                                        0, std::max<std::int64_t>(first_line_.back() - 1, 0));
    };
    QTextBlock block = doc->findBlockByNumber(block_at_line(line_at()));
    if (!block.isValid())
        return -1;
    ensure_laid_out(block);
    // Laying it out may have changed its height, and so which block holds the point.
    const QTextBlock settled = doc->findBlockByNumber(block_at_line(line_at()));
    if (settled != block) {
        block = settled;
        ensure_laid_out(block);
    }
    const std::int64_t line = line_at();
    const QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() == 0)
        return block.position();
    const auto in_block =
        static_cast<int>(line - first_line_[static_cast<std::size_t>(block.blockNumber())]);
    const QTextLine text_line = layout->lineAt(std::clamp(in_block, 0, layout->lineCount() - 1));
    if (!text_line.isValid())
        return block.position();
    const qreal x = point.x() - m;
    if (accuracy == Qt::ExactHit && (x < 0 || x > text_line.naturalTextWidth() || point.y() < m ||
                                     point.y() > m + static_cast<qreal>(first_line_.back()) * h))
        return -1;
    return block.position() + text_line.xToCursor(x);
}

void ResultsLayout::draw(QPainter* painter, const PaintContext& context) {
    const QTextDocument* doc = document();
    const qreal h = line_height();
    const qreal m = margin();
    const QRectF clip =
        context.clip.isValid() ? context.clip : QRectF(QPointF(0, 0), documentSize());
    const auto first =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((clip.top() - m) / h)));
    const auto last = static_cast<std::int64_t>(std::ceil((clip.bottom() - m) / h));

    painter->save();
    painter->setPen(context.palette.color(QPalette::Text));
    int number = block_at_line(first);
    for (QTextBlock block = doc->findBlockByNumber(number); block.isValid();
         block = block.next(), ++number) {
        if (first_line_[static_cast<std::size_t>(number)] > last)
            break;
        const unsigned estimates = estimates_;
        ensure_laid_out(block);
        // New estimates moved every block: paint again from scratch (queued), not on and on
        // down from here.
        if (estimates_ != estimates)
            break;
        QTextLayout* layout = block.layout();
        const int start = block.position();
        const int length = block.length();
        QVector<QTextLayout::FormatRange> selections;
        for (const Selection& s : context.selections) {
            const int from = std::max(s.cursor.selectionStart() - start, 0);
            const int to = std::min(s.cursor.selectionEnd() - start, length);
            if (to > from)
                selections.append({from, to - from, s.format});
        }
        const QPointF at = blockBoundingRect(block).topLeft();
        layout->draw(painter, at, selections, clip);
        if (context.cursorPosition >= start && context.cursorPosition < start + length)
            layout->drawCursor(painter, at, context.cursorPosition - start);
    }
    painter->restore();
}

namespace {

// What toPlainText() makes of a character: separators and frame marks end lines, a
// non-breaking space is a space.
inline char16_t plain(char16_t c) {
    switch (c) {
    case 0x00A0:
        return u' ';
    case 0x2028:
    case 0x2029:
    case 0xFDD0:
    case 0xFDD1:
        return u'\n';
    default:
        return c;
    }
}

// Maps [p, end) in place; four characters at a time skip when none is above U+007F.
void make_plain(char16_t* p, char16_t* const end) {
    constexpr std::uint64_t kHigh = 0xFF80FF80FF80FF80ULL;
    for (; end - p >= 4; p += 4) {
        std::uint64_t four;
        std::memcpy(&four, p, sizeof four);
        if ((four & kHigh) == 0)
            continue;
        for (int i = 0; i < 4; ++i)
            p[i] = plain(p[i]);
    }
    for (; p < end; ++p)
        *p = plain(*p);
}

// Touches every page of a fresh buffer from several threads: the system hands out pages on
// first touch, and one thread doing that for a gigabyte takes longer than the copy itself.
void touch_pages(char* data, std::size_t bytes) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kWorthIt = std::size_t(64) << 20;
    const unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    if (bytes < kWorthIt || threads < 2)
        return;
    auto touch = [=](unsigned k) {
        const std::size_t from = bytes * k / threads;
        const std::size_t to = bytes * (k + 1) / threads;
        for (std::size_t i = from; i < to; i += kPage)
            data[i] = 0;
    };
    // Touching is only a speed-up: the parts whose thread cannot start are touched here.
    std::vector<std::thread> workers;
    unsigned k = 1;
    try {
        workers.reserve(threads);
        for (; k < threads; ++k)
            workers.emplace_back(touch, k);
    } catch (const std::exception&) {
    }
    for (; k < threads; ++k)
        touch(k);
    touch(0);
    for (std::thread& t : workers)
        t.join();
}

} // namespace

QString results_plain_text(const QTextDocument& document) {
    // toPlainText() copies the whole text and then maps it one character at a time; this
    // copies block by block into a result of the final size and maps only where a character
    // is not ASCII.
    const int total = document.characterCount() - 1;
    QString out(std::max(total, 0), Qt::Uninitialized);
    touch_pages(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(out.size()) * 2);
    auto* to = reinterpret_cast<char16_t*>(out.data());
    char16_t* const end = to + out.size();
    bool fits = true;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        const bool more = block.next().isValid();
        if (end - to < text.size() + (more ? 1 : 0)) {
            fits = false;
            break;
        }
        std::memcpy(to, text.constData(), static_cast<std::size_t>(text.size()) * 2);
        make_plain(to, to + text.size());
        to += text.size();
        if (more)
            *to++ = u'\n';
    }
    // Frames and tables hold characters that no block shows: leave those to the toolkit.
    if (!fits || to != end)
        return document.toPlainText();
    return out;
}

kestovar::ResultsPieces results_plain_pieces(const QTextDocument& document, qsizetype piece_units,
                                             const std::atomic<bool>* stop) {
    // Frames and tables hold characters that no block shows: then the toolkit's whole text.
    qsizetype shown = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        shown += block.length();
    if (shown != document.characterCount()) {
        return [&document](const std::function<void(QStringView)>& take) {
            take(document.toPlainText());
        };
    }
    return [&document, piece_units, stop](const std::function<void(QStringView)>& take) {
        QString piece;
        piece.reserve(piece_units + 4096);
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            if (!piece.isEmpty()) {
                if (piece.size() >= piece_units) {
                    if (stop && stop->load(std::memory_order_relaxed))
                        return;
                    take(piece); // it ends where a line ends: the break goes between pieces
                    piece.clear();
                } else {
                    piece.append(QLatin1Char('\n'));
                }
            }
            const QString text = block.text();
            const qsizetype at = piece.size();
            piece.append(text);
            auto* p = reinterpret_cast<char16_t*>(piece.data());
            make_plain(p + at, p + piece.size());
        }
        if (!piece.isEmpty())
            take(piece);
    };
}
