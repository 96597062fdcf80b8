#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestovar {

// The results area's text handed over in pieces, so that a report never needs it in one
// string: calling it calls `take` with each piece in order, every piece ending where a line
// ends (the line breaks between pieces are left out). A piece's view is valid only during the
// call. It may be called again, and then hands over the same pieces.
using ResultsPieces = std::function<void(const std::function<void(QStringView piece)>& take)>;

// One text as its only piece.
ResultsPieces whole_results(QStringView results);

// The results text of the command line, kept as the hits come in blocks of at most about
// `block_units` UTF-16 units, so that it can grow as far as memory goes.
class ResultsBlocks {
  public:
    static constexpr qsizetype kBlockUnits = 64 << 20;

    explicit ResultsBlocks(qsizetype block_units = kBlockUnits) : block_units_(block_units) {}

    // Adds a result line as the results area's plain text reads once the line is in it.
    void add_line(QStringView path, std::uint64_t length);

    // The blocks as pieces; valid while this lives and takes no further line.
    ResultsPieces pieces() const;
    std::size_t block_count() const { return blocks_.size(); }

  private:
    qsizetype block_units_;
    std::vector<QString> blocks_;
};

} // namespace kestovar
