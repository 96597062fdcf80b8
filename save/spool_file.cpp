#include "spool_file.h"

#include <algorithm>

namespace kestovar {

SpoolFile::SpoolFile(const NativeString& near) : handle_(spool::open_near(near)) {
    if (handle_)
        buffer_.reserve(kFlushAt + 65536);
}

SpoolFile::~SpoolFile() = default;

void SpoolFile::flush() {
    if (!handle_ || buffer_.empty())
        return;
    if (failed()) {
        buffer_.clear();
        return;
    }
    std::string error;
    if (!spool::write(*handle_, buffer_, error))
        error_ = error.empty() ? std::string("cannot write a temporary file") : error;
    else
        written_ += buffer_.size();
    buffer_.clear();
}

std::string SpoolFile::replay(const Emit& emit, std::string_view head, std::string_view tail) {
    if (failed())
        return error_;
    std::string piece;
    auto hand = [&](std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += kReadPiece) {
            piece.assign(bytes.substr(at, kReadPiece));
            if (!emit(piece))
                return false;
        }
        return true;
    };
    if (!hand(head))
        return {};
    for (std::uint64_t at = 0; at < written_;) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, written_ - at));
        std::string error;
        piece.clear();
        if (!spool::read_at(*handle_, at, count, piece, error))
            return error.empty() ? std::string("cannot read a temporary file") : error;
        at += count;
        if (!emit(piece))
            return {};
    }
    if (!hand(buffer_))
        return {};
    hand(tail);
    return {};
}

} // namespace kestovar
