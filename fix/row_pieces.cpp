/*
 * Splits rows into pieces, has worker threads and the calling thread make them, and emits them in
 * order. Both sides claim pieces by raising next_ under the mutex, so a piece is made once. A
 * worker leaves its text in a ring of slots and signals made_; the calling thread takes it, emits
 * it with the lock released, raises emitted_ and signals room_. The distance between the two
 * counters is what keeps a slot from being used for two pieces.
 */
#include "row_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestovar::fix {

namespace {

struct Slot {
    std::string text;
    bool ready = false;
};

class Run {
  public:
    // The piece count rounds up: 5000 rows at 2048 a piece give 7047 / 2048 = 3, the last holding
    // 904 rows. Four workers get 10 slots. `r` is kept by reference and must outlive the Run.
    explicit Run(const RowPieces& r)
        : r_(r), pieces_((r.rows + r.rows_per_piece - 1) / r.rows_per_piece),
          slots_(std::max<std::size_t>(2, 2 * std::size_t(r.workers) + 2)) {}

    bool go() {
        std::vector<std::thread> workers;
        workers.reserve(r_.workers);
        // A thread that cannot be had (a low `ulimit -u`) leaves its pieces to the others.
        try {
            for (unsigned w = 0; w < r_.workers; ++w)
                workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
        bool going = true;
        std::string mine;
        for (std::size_t k = 0; k < pieces_ && going; ++k) {
            std::unique_lock lock(mutex_);
            // Past this test next_ is above k, so a worker has claimed the piece and the wait
            // below will be answered.
            if (next_ == k) {
                ++next_; // no worker has begun it: made here (4)
                lock.unlock();
                mine.clear();
                make(k, mine);
                going = r_.emit(mine);
                lock.lock();
            } else {
                Slot& s = slots_[k % slots_.size()];
                made_.wait(lock, [&] { return s.ready; });
                // Text and flag are cleared under the lock. A flag left set would, with 10 slots,
                // make piece 10 look ready in slot 0 before it was made.
                std::string text = std::move(s.text);
                s.text.clear();
                s.ready = false;
                lock.unlock();
                going = r_.emit(text);
                lock.lock();
                // The string goes back to the slot for the next piece to reuse.
                if (s.text.empty())
                    s.text = std::move(text);
            }
            // Raised only after the string is back in its slot: from here a worker may claim piece
            // k + slots_.size(), which uses that same slot.
            emitted_ = k + 1;
            if (!going)
                stop_ = true;
            lock.unlock();
            room_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            // Wakes workers still waiting for room, which would otherwise hold up the joins. One
            // that is in the middle of a piece finishes it first.
            stop_ = true;
        }
        room_.notify_all();
        for (std::thread& t : workers)
            t.join();
        return going;
    }

  private:
    void make(std::size_t k, std::string& out) const {
        const std::size_t first = k * r_.rows_per_piece;
        r_.make(first, std::min(r_.rows, first + r_.rows_per_piece), out);
    }

    void work() {
        std::string text;
        std::unique_lock lock(mutex_);
        for (;;) {
            // With 10 slots and 3 pieces emitted, pieces up to 12 may be begun. Piece 13 would
            // share slot 3 with piece 3, and has to wait until emitted_ is 4.
            room_.wait(lock, [&] {
                return stop_ || next_ >= pieces_ || next_ < emitted_ + slots_.size();
            });
            if (stop_ || next_ >= pieces_)
                return;
            const std::size_t k = next_++;
            Slot& s = slots_[k % slots_.size()];
            // Takes the slot's old string for its capacity; the text is then made without the
            // lock, so workers run side by side.
            text = std::move(s.text);
            lock.unlock();
            text.clear();
            make(k, text);
            lock.lock();
            s.text = std::move(text);
            s.ready = true;
            made_.notify_all();
        }
    }

    const RowPieces& r_;
    const std::size_t pieces_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable room_; // a slot is free, or the run stops
    std::condition_variable made_; // a piece is ready
    std::size_t next_ = 0;         // the next piece to begin
    std::size_t emitted_ = 0;      // pieces handed out
    bool stop_ = false;
};

} // namespace

bool emit_row_pieces(const RowPieces& run) {
    if (run.rows == 0)
        return true;
    // A copy, so the caller's settings stay as they are. A piece size of 0 becomes 1, since it is
    // a divisor, and a single piece starts no threads.
    RowPieces r = run;
    r.rows_per_piece = std::max<std::size_t>(1, r.rows_per_piece);
    if ((r.rows + r.rows_per_piece - 1) / r.rows_per_piece < 2)
        r.workers = 0;
    return Run(r).go();
}

unsigned row_piece_workers(std::size_t rows) {
    if (rows < 16384)
        return 0;
    // May be 0 where the count is unknown, which gives no workers, as does 1. Four cores give 3
    // workers, and eight give the limit of 4.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min(4u, cores > 1 ? cores - 1 : 0u);
}

} // namespace kestovar::fix
