#pragma once

#include "results_pieces.h"

#include <QAbstractTextDocumentLayout>

#include <atomic>
#include <cstdint>
#include <vector>

class QTextDocument;
class QTextLayout;

// The document layout of the results area. A scan can put a million lines there; the
// standard layout shapes and breaks every one of them as it arrives, this one only the blocks
// that are painted or hit. Lines wrap at the page width as in a plain text edit. A block not
// yet laid out is given the height that its text lines would take at the average character
// width, corrected by what laid-out lines have shown; laying it out corrects that block, and
// the blocks below move by the difference.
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

    // Whether the block's height comes from laying it out rather than from the estimate.
    bool is_laid_out(const QTextBlock& block) const;

  protected:
    void documentChanged(int from, int chars_removed, int chars_added) override;

  private:
    qreal line_height() const;
    qreal margin() const;
    qreal wrap_width() const; // 0: no wrapping
    void reset_rows() const;
    std::int64_t rows_past_first(std::uint32_t length) const;
    std::int64_t estimate(std::size_t block) const;
    void reestimate(bool keep_measured) const;
    void learn_rows(std::size_t block, const QTextLayout& layout) const;
    void recount_from(int block_number);
    // Lays the block out if it is not yet, and corrects its height if the estimate was off.
    void ensure_laid_out(const QTextBlock& block) const;
    void forget_layouts(int from_block) const;
    void queue_size_change() const;
    int block_at_line(std::int64_t line) const;

    // first_line_[i]: visual lines before block i; one entry more than there are blocks.
    mutable std::vector<std::int64_t> first_line_;
    // The lengths of the text lines of every block, block after block; block i's are
    // lengths_[first_length_[i]] up to lengths_[first_length_[i + 1]].
    std::vector<std::uint32_t> lengths_;
    std::vector<std::size_t> first_length_;
    std::vector<int> units_; // text length of each block
    // measured_[i]: block i's line count comes from a layout at the current width.
    mutable std::vector<std::uint8_t> measured_;
    // Blocks that hold a layout, oldest first, with their lengths: the oldest are let go
    // once they pass a budget, so scrolling through everything does not keep it all shaped.
    struct Shaped {
        int block;
        int units;
    };
    mutable std::vector<Shaped> shaped_;
    mutable qint64 shaped_units_ = 0;
    mutable qreal natural_width_ = 0; // widest line, when not wrapping
    // The estimate of a text line: one row, and the rows past the first that it takes at
    // the average character width times the factor that laid-out lines have shown so far.
    mutable qreal chars_per_row_ = 0;
    mutable qreal row_factor_ = 1;
    mutable qreal sampled_estimated_ = 0;
    mutable qreal sampled_real_ = 0;
    mutable int sampled_lines_ = 0;
    mutable unsigned estimates_ = 0; // how often the estimates were redone
    mutable bool size_change_queued_ = false;
    int revision_ = -1;
};

class QString;
// The document's plain text, equal to QTextDocument::toPlainText() (line and paragraph
// separators and frame marks read as line feeds, non-breaking spaces as spaces), built
// block by block into one string of the final size.
QString results_plain_text(const QTextDocument& document);

// The same text in pieces of about `piece_units` UTF-16 units, read block by block as each is
// asked for, for the reports: they never need the whole text in one string. The document must
// stay as it is while the pieces are read. Once `stop` is set, no further piece is made.
kestovar::ResultsPieces results_plain_pieces(const QTextDocument& document,
                                             qsizetype piece_units = 4 << 20,
                                             const std::atomic<bool>* stop = nullptr);
