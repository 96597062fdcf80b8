/*
 * Hands over a borrowed byte view, which must outlive the returned function, in pieces of at most
 * 8 MiB.
 */
#include "file_sink.h"

namespace kestovar {

Fill fill_of(std::string_view bytes) {
    return [bytes](const Emit& hand_over) -> std::string {
        constexpr std::size_t kPiece = 8u << 20;
        std::string piece;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            piece.assign(bytes.substr(at, kPiece));
            if (!hand_over(piece))
                break;
        }
        // Empty even when the receiver stopped early.
        return {};
    };
}

} // namespace kestovar
