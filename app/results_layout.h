#pragma once

#include <QAbstractTextDocumentLayout>

#include <cstdint>
#include <vector>

class QTextDocument;

// The document layout of the results area. A scan can put a million lines there; the
// standard layout shapes and breaks every one of them as it arrives, this one only the blocks
// that are painted or hit. Every visual line is one text line (no wrapping: a path reads as
// one line, with a horizontal scroll bar), so a block's place follows from counting the line
// separators before it, without laying anything out.
class ResultsLayout : public QAbstractTextDocumentLayout {
    Q_OBJECT
  public:
    explicit ResultsLayout(QTextDocument* document);

    void draw(QPainter* painter, const PaintContext& context) override;
    int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame* frame) const override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;

  protected:
    void documentChanged(int from, int chars_removed, int chars_added) override;

  private:
    qreal line_height() const;
    qreal margin() const;
    // Lays the block out if it is not yet, and corrects the line count if it was off.
    void ensure_laid_out(const QTextBlock& block) const;
    void recount_from(int block_number) const;
    int block_at_line(std::int64_t line) const;

    // first_line_[i]: visual lines before block i; one entry more than there are blocks.
    mutable std::vector<std::int64_t> first_line_;
    mutable std::vector<int> laid_out_; // block numbers that hold a layout
    mutable qreal width_ = 0;
    mutable bool size_change_queued_ = false;
    int revision_ = -1;
};
