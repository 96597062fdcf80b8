#include "results_pieces.h"

#include "result_lines.h"

namespace kestovar {

ResultsPieces whole_results(QStringView results) {
    return [results](const std::function<void(QStringView)>& take) { take(results); };
}

void ResultsBlocks::add_line(QStringView path, std::uint64_t length) {
    if (blocks_.empty() || blocks_.back().size() >= block_units_) {
        blocks_.emplace_back();
        // Room for the block and the line that ends it, so that it is not copied as it grows.
        blocks_.back().reserve(std::min<qsizetype>(block_units_, 1 << 20) + path.size() + 32);
    }
    append_results_text_line(blocks_.back(), path, length);
}

ResultsPieces ResultsBlocks::pieces() const {
    return [this](const std::function<void(QStringView)>& take) {
        for (const QString& block : blocks_)
            take(block);
    };
}

} // namespace kestovar
