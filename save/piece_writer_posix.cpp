#include "piece_writer_posix.h"

#include "sink_io_posix.h"
#include "spool_file.h"
#include "temp_file_posix.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestovar::sink {

namespace {

// Takes the pieces of a fill to the descriptor on one writer thread, so that making the next
// piece and writing this one overlap. At most one piece is in flight; the mutex guards it, the
// flags and the first error. Without a thread the pieces are written on the caller's.
class PieceWriter {
  public:
    PieceWriter(int fd, bool synced) : fd_(fd), synced_(synced) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // no thread to be had: write inline
        }
    }
    ~PieceWriter() { finish(); }
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    bool take(std::string& piece) {
        if (!thread_.joinable()) {
            if (error_ == 0)
                error_ = write_piece(piece);
            piece.clear();
            return error_ == 0;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (error_ != 0) {
            piece.clear();
            return false;
        }
        in_flight_.swap(piece);
        piece.clear();
        busy_ = true;
        changed_.notify_all();
        return true;
    }

    // Waits for the last piece; 0 or the first errno.
    int finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        return error_;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || done_; });
            if (!busy_)
                return;
            lock.unlock();
            const int e = write_piece(in_flight_);
            lock.lock();
            if (error_ == 0)
                error_ = e;
            busy_ = false;
            changed_.notify_all();
        }
    }

    int write_piece(const std::string& piece) {
        const int e = write_all(fd_, piece);
        // A file that will be synced starts on its way to the disk now, not at the end.
        if (e == 0 && synced_)
            behind_.wrote(fd_, written_, piece.size());
        written_ += static_cast<off_t>(piece.size());
        return e;
    }

    const int fd_;
    const bool synced_;
    off_t written_ = 0;
    DropBehind behind_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string in_flight_;
    bool busy_ = false;
    bool done_ = false;
    int error_ = 0;
    std::thread thread_;
};

} // namespace

int write_content(int fd, const Content& content, std::string& reason, bool synced) {
    if (!content.fill)
        return write_all(fd, content.bytes);
    PieceWriter writer(fd, synced);
    reason = (*content.fill)([&](std::string& piece) { return writer.take(piece); });
    const int error = writer.finish();
    return reason.empty() ? error : -1;
}

int take_whole(const Content& content, const NativeString& folder, TempFile& temp, bool& taken) {
    taken = false;
    if (!content.whole || content.whole_taken)
        return 0;
    const int fd = content.whole->whole_file();
    if (fd < 0)
        return 0; // the fill replays the spool, or tells why it cannot
    const int error = temp.adopt(folder, fd);
    if (error == EXDEV)
        return 0;
    if (error != 0)
        return error;
    // A later attempt must not find this one's owner, mode or name on it: it copies instead.
    content.whole_taken = taken = true;
    return 0;
}

int heard_out(const Content& content, std::string& reason) {
    if (!content.fill)
        return 0;
    reason = (*content.fill)([](std::string& piece) {
        piece.clear();
        return false;
    });
    return reason.empty() ? 0 : -1;
}

bool gather(const Content& content, std::string& whole, std::string& reason) {
    if (!content.fill)
        return true;
    whole.clear();
    reason = (*content.fill)([&](std::string& piece) {
        whole.append(piece);
        piece.clear();
        return true;
    });
    return reason.empty();
}

} // namespace kestovar::sink
