/*
 * Gathers output in a buffer, passes full buffers to a writer thread and plays everything back in
 * order. flush() swaps the full buffer with the idle in-flight one and sets busy_; run() writes it
 * and clears busy_, and each side waits on changed_ for the other.
 */
#include "spool_file.h"

#include <algorithm>
#include <system_error>

namespace kestovar {

SpoolFile::SpoolFile(const NativeString& near, Use use) : handle_(spool::open_near(near, use)) {
    if (handle_)
        buffer_.reserve(kFlushAt + 65536);
}

SpoolFile::~SpoolFile() {
    // run() looks at busy_ before done_, so a buffer in flight is still written before the thread
    // ends. The join must come before the members go, since the thread uses them.
    if (writer_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        writer_.join();
    }
}

void SpoolFile::write_out(const std::string& bytes) {
    std::string error;
    if (spool::write(*handle_, bytes, error))
        return;
    {
        std::lock_guard lock(mutex_);
        // The first reason is kept; a later failure may only follow from it.
        if (error_.empty())
            error_ = error.empty() ? std::string("cannot write a temporary file") : error;
    }
    failed_.store(true, std::memory_order_release);
}

void SpoolFile::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || done_; });
        if (!busy_)
            return;
        // Written without the lock, so that flush() is held up only when it needs the slot; while
        // busy_ is set no other thread touches in_flight_.
        lock.unlock();
        write_out(in_flight_);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void SpoolFile::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

std::string SpoolFile::error() {
    wait_idle();
    std::lock_guard lock(mutex_);
    return error_;
}

void SpoolFile::flush() {
    if (!handle_ || buffer_.empty())
        return;
    if (failed()) {
        buffer_.clear();
        return;
    }
    if (!writer_.joinable() && !no_thread_) {
        try {
            writer_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            no_thread_ = true; // written inline
        }
    }
    // Counted before the write is done, so size() stays right while the bytes are in flight.
    written_ += buffer_.size();
    if (no_thread_) {
        write_out(buffer_);
        buffer_.clear();
        return;
    }
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        in_flight_.swap(buffer_);
        busy_ = true;
    }
    changed_.notify_all();
    buffer_.clear();
    // The first swap brings back a string without storage; afterwards the two strings trade
    // theirs.
    if (buffer_.capacity() < kFlushAt)
        buffer_.reserve(kFlushAt + 65536);
}

int SpoolFile::whole_file() {
    wait_idle();
    if (!handle_ || failed())
        return -1;
    // The writer is idle here, so the rest can be written on the calling thread.
    if (!buffer_.empty()) {
        written_ += buffer_.size();
        write_out(buffer_);
        buffer_.clear();
        if (failed())
            return -1;
    }
    return spool::take(*handle_, head_);
}

void SpoolFile::foresee_head(std::size_t likely, std::size_t next) {
    if (!handle_ || failed())
        return;
    wait_idle();
    spool::foresee(*handle_, likely, next);
}

std::string SpoolFile::replay(const Emit& emit, std::string_view head, std::string_view tail) {
    wait_idle();
    if (failed())
        return error();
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
    // With 9 MiB written the pieces are 4, 4 and 1 MiB. A spool in memory has written_ at 0, so
    // its bytes all come from buffer_ below.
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
