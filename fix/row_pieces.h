#pragma once

// A long run of rows made into text by a few workers, a piece of rows each, and handed out in
// their order on the calling thread.
//
// Invariants:
// 1. Piece k holds rows [k * rows_per_piece, (k + 1) * rows_per_piece); the pieces reach
//    `emit` in order, one at a time, on the calling thread.
// 2. At most `slots` pieces are made and not yet emitted, so memory stays within that many
//    pieces, however many rows there are.
// 3. `make` is called from several threads at once, each time for rows of its own: it may
//    only read what they share.
// 4. The calling thread makes the next piece itself where no worker has begun it: the run
//    never waits for a worker to be scheduled, and ends on one thread if it must.
// 5. Once `emit` returns false no further piece is begun; every worker is joined before the
//    call returns.

#include <cstddef>
#include <functional>
#include <string>

namespace kestovar::fix {

struct RowPieces {
    std::size_t rows = 0;
    std::size_t rows_per_piece = 2048;
    unsigned workers = 0; // besides the calling thread; 0 makes every piece on it
    // Appends the text of rows [first, end) to `out`.
    std::function<void(std::size_t first, std::size_t end, std::string& out)> make;
    // Takes a piece, leaving the string empty to be filled again; false stops the run.
    std::function<bool(std::string& piece)> emit;
};

// Returns false where `emit` stopped the run.
bool emit_row_pieces(const RowPieces& run);

// Workers worth starting for `rows` rows on this machine.
unsigned row_piece_workers(std::size_t rows);

} // namespace kestovar::fix
