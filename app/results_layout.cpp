#include "results_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

int separators_in(const QTextBlock& block) {
    return static_cast<int>(block.text().count(QChar::LineSeparator));
}

} // namespace

ResultsLayout::ResultsLayout(QTextDocument* document) : QAbstractTextDocumentLayout(document) {
    first_line_ = {0, 1};
}

qreal ResultsLayout::line_height() const {
    return std::ceil(QFontMetricsF(document()->defaultFont()).lineSpacing());
}

qreal ResultsLayout::margin() const {
    return document()->documentMargin();
}

void ResultsLayout::recount_from(int block_number) const {
    const QTextDocument* doc = document();
    const int blocks = doc->blockCount();
    first_line_.resize(static_cast<std::size_t>(blocks) + 1);
    block_number = std::clamp(block_number, 0, blocks - 1);
    QTextBlock block = doc->findBlockByNumber(block_number);
    for (int i = block_number; i < blocks && block.isValid(); ++i, block = block.next()) {
        const int lines = block.layout() && block.layout()->lineCount() > 0
                              ? block.layout()->lineCount()
                              : separators_in(block) + 1;
        first_line_[static_cast<std::size_t>(i) + 1] =
            first_line_[static_cast<std::size_t>(i)] + lines;
    }
}

void ResultsLayout::documentChanged(int from, int chars_removed, int chars_added) {
    QTextDocument* doc = document();
    const bool content_changed = doc->revision() != revision_;
    revision_ = doc->revision();
    int first_number = 0;
    if (!content_changed) {
        // Only the page size or the default font changed. Lines never wrap, so every block
        // keeps its line count; only the painted blocks need laying out again.
        for (const int n : laid_out_) {
            QTextBlock block = doc->findBlockByNumber(n);
            if (block.isValid())
                block.clearLayout();
        }
        laid_out_.clear();
        width_ = 0;
    } else {
        const QTextBlock first = doc->findBlock(from);
        const QTextBlock last = doc->findBlock(from + std::max(chars_added, 0));
        first_number = first.isValid() ? first.blockNumber() : 0;
        for (QTextBlock b = first; b.isValid(); b = b.next()) {
            b.clearLayout();
            if (b == last)
                break;
        }
        if (chars_removed > 0 || doc->isEmpty()) {
            // Blocks went away: forget what was laid out from here on.
            laid_out_.erase(std::remove_if(laid_out_.begin(), laid_out_.end(),
                                           [&](int n) { return n >= first_number; }),
                            laid_out_.end());
            if (doc->isEmpty())
                width_ = 0;
        }
        recount_from(first_number);
    }
    emit documentSizeChanged(documentSize());
    const qreal top =
        margin() +
        static_cast<qreal>(first_line_[static_cast<std::size_t>(first_number)]) * line_height();
    emit update(QRectF(0, top, 1e9, 1e12));
}

void ResultsLayout::ensure_laid_out(const QTextBlock& block) const {
    QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() > 0)
        return;
    QTextOption option = document()->defaultTextOption();
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    const qreal h = line_height();
    const qreal old_width = width_;
    int lines = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(1e7);
        line.setPosition(QPointF(0, lines * h));
        width_ = std::max(width_, line.naturalTextWidth());
        ++lines;
    }
    layout->endLayout();
    const int number = block.blockNumber();
    laid_out_.push_back(number);
    const auto i = static_cast<std::size_t>(number);
    if (first_line_[i + 1] - first_line_[i] != lines) {
        // The separators did not tell the whole story: shift the blocks below.
        const std::int64_t shift = lines - (first_line_[i + 1] - first_line_[i]);
        for (std::size_t k = i + 1; k < first_line_.size(); ++k)
            first_line_[k] += shift;
    }
    // Lines sit at the layout's own origin; blockBoundingRect places the block.
    layout->setPosition(QPointF(0, 0));
    if (width_ > old_width && !size_change_queued_) {
        // Usually called while painting: tell the scroll bars afterwards, not from in here.
        size_change_queued_ = true;
        auto* self = const_cast<ResultsLayout*>(this);
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->size_change_queued_ = false;
                emit self->documentSizeChanged(self->documentSize());
            },
            Qt::QueuedConnection);
    }
}

int ResultsLayout::block_at_line(std::int64_t line) const {
    // The last block whose first line is at or before `line`.
    const auto it = std::upper_bound(first_line_.begin(), first_line_.end() - 1, line);
    return std::max(0, static_cast<int>(it - first_line_.begin()) - 1);
}

QSizeF ResultsLayout::documentSize() const {
    const qreal m = margin();
    return QSizeF(width_ + 2 * m + 1,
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
    return QRectF(margin(), margin() + static_cast<qreal>(first_line_[i]) * h,
                  std::max<qreal>(width_, 1),
                  static_cast<qreal>(first_line_[i + 1] - first_line_[i]) * h);
}

int ResultsLayout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const {
    const QTextDocument* doc = document();
    const qreal h = line_height();
    const qreal m = margin();
    const std::int64_t total = first_line_.back();
    const auto line =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((point.y() - m) / h)), 0,
                                 std::max<std::int64_t>(total - 1, 0));
    const QTextBlock block = doc->findBlockByNumber(block_at_line(line));
    if (!block.isValid())
        return -1;
    ensure_laid_out(block);
    const QTextLayout* layout = block.layout();
    const int in_block =
        static_cast<int>(line - first_line_[static_cast<std::size_t>(block.blockNumber())]);
    const QTextLine text_line =
        layout->lineAt(std::clamp(in_block, 0, std::max(layout->lineCount() - 1, 0)));
    if (!text_line.isValid())
        return block.position();
    const qreal x = point.x() - m;
    if (accuracy == Qt::ExactHit && (x < 0 || x > text_line.naturalTextWidth() || point.y() < m ||
                                     point.y() > m + static_cast<qreal>(total) * h))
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
        ensure_laid_out(block);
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
