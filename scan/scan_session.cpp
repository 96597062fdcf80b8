#include "scan_session.h"

#include "native_path.h"
#include "result_lines.h"
#include "walk.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

namespace kestovar {

namespace {

QString shown(NativeView path) {
    const std::u16string text = display_text(path);
    return QString(reinterpret_cast<const QChar*>(text.data()),
                   static_cast<qsizetype>(text.size()));
}

} // namespace

struct ScanSession::State {
    State(std::uint64_t t, QStringList lines) : threshold(t), folder_lines(std::move(lines)) {}

    const std::uint64_t threshold;
    const QStringList folder_lines;
    unsigned threads = 0;
    std::atomic<bool> stop{false};
    QElapsedTimer clock;
    std::unique_ptr<Collector> collector;

    std::mutex mutex;              // guards all below
    std::condition_variable taken; // a chunk was taken, or stop was asked
    std::condition_variable ended_cv;
    struct Chunk {
        QString text;
        std::vector<int> line_ends;
    };
    std::deque<Chunk> chunks;
    qsizetype queued_units = 0;
    qsizetype queue_limit = 0;
    ScanOutcome outcome;
    Walker* walker = nullptr; // set while the walk runs
    bool running = false;
    bool ended = false;
    bool abandoned = false;       // the owner went on without the walk: queue nothing more
    ScanSession* owner = nullptr; // told when the walk ends, unless abandoned
};

// Turns the walk's callbacks into queued result lines and remembered failures.
class ScanSession::Collector final : public WalkVisitor {
  public:
    explicit Collector(State& state) : state_(state) {}

    void hit(NativeView path, std::uint64_t length, EntryKind) override {
        scratch_.clear();
        append_display_text(scratch_, path);
        const QStringView shown_path(scratch_.data(), static_cast<qsizetype>(scratch_.size()));
        // The line with its break and " (N characters)": 1 + 2 + 20 + 12 at most.
        const qsizetype units = shown_path.size() + 35;
        std::unique_lock lock(state_.mutex);
        if (state_.queue_limit > 0) {
            // Backpressure: wait for the owner rather than queue the whole text.
            state_.taken.wait(lock, [&] {
                return state_.queued_units <= state_.queue_limit || state_.stop.load();
            });
        }
        if (state_.abandoned)
            return;
        auto& chunks = state_.chunks;
        const auto lines_in_back = [&] {
            return static_cast<qsizetype>(chunks.back().line_ends.size());
        };
        if (chunks.empty() || back_closed_ || lines_in_back() >= kChunkLines ||
            (lines_in_back() > 0 && chunks.back().text.size() + units > kChunkUnits)) {
            chunks.emplace_back();
            chunks.back().text.reserve(std::min(kChunkUnits, std::max<qsizetype>(units, 4096)));
            back_closed_ = false;
        }
        QString& text = chunks.back().text;
        const qsizetype before = text.size();
        // Lines of one chunk are joined by LINE SEPARATOR, so that a chunk becomes one
        // paragraph of the results area; chunks are separated by paragraph breaks. Both read
        // back as line feeds.
        if (!first_)
            text.append(lines_in_back() == 0 ? QChar(QLatin1Char('\n'))
                                             : QChar(QChar::LineSeparator));
        first_ = false;
        append_result_line(text, shown_path, length);
        chunks.back().line_ends.push_back(static_cast<int>(text.size()));
        state_.queued_units += text.size() - before;
    }

    void unreadable(NativeView path, const SysError& error) override {
        std::lock_guard lock(state_.mutex);
        ScanOutcome& out = state_.outcome;
        // A folder cut off with its ancestor is reported once, for all the folders lost.
        out.unreadable_count += 1 + error.more_folders;
        if (out.unreadable.size() < kKeptUnreadable)
            out.unreadable.push_back({shown(path), QString::fromStdString(error.reason)});
    }

    // Called under the state's mutex when the owner took the back chunk.
    void chunk_taken() { back_closed_ = true; }

  private:
    State& state_;
    std::u16string scratch_;
    bool back_closed_ = false;
    bool first_ = true;
};

ScanSession::ScanSession(std::uint64_t threshold, QStringList folder_lines, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>(threshold, std::move(folder_lines))) {
    state_->collector = std::make_unique<Collector>(*state_);
    state_->owner = this;
}

ScanSession::~ScanSession() {
    stop();
    bool ended = false;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->running && !state_->abandoned) // else it was given up already
            state_->ended_cv.wait_for(lock, std::chrono::milliseconds(kGiveUpMs),
                                      [&] { return state_->ended; });
        ended = state_->ended;
        state_->abandoned = true;
        state_->owner = nullptr;
    }
    if (thread_.joinable()) {
        if (ended)
            thread_.join();
        else
            thread_.detach(); // stuck in the system: it ends on its own, with the state it shares
    }
}

void ScanSession::set_queue_limit(qsizetype units) {
    std::lock_guard lock(state_->mutex);
    state_->queue_limit = units;
}

void ScanSession::set_threads(unsigned threads) {
    state_->threads = threads;
}

bool ScanSession::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running && !state_->abandoned;
}

void ScanSession::start() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running || state_->ended)
            return;
        state_->running = true;
    }
    state_->clock.start();
    try {
        thread_ = std::thread([state = state_] { run(state); });
    } catch (const std::system_error& error) {
        // No thread to be had (a process or user limit). Walking here instead would leave the
        // window without an answer for the whole scan, and for good on a hung mount: end now.
        {
            std::lock_guard lock(state_->mutex);
            state_->outcome.not_started = QString::fromStdString(error.code().message());
            state_->running = false;
            state_->ended = true;
        }
        QMetaObject::invokeMethod(
            this,
            [this] {
                {
                    std::lock_guard lock(state_->mutex);
                    outcome_ = state_->outcome;
                }
                emit finished();
            },
            Qt::QueuedConnection);
    }
}

void ScanSession::stop() {
    bool running = false;
    {
        // Under the mutex, so a walk about to wait cannot miss it.
        std::lock_guard lock(state_->mutex);
        state_->stop.store(true);
        if (state_->walker)
            state_->walker->wake();
        running = state_->running && !state_->abandoned;
    }
    state_->taken.notify_all();
    if (running)
        QTimer::singleShot(kGiveUpMs, this, &ScanSession::give_up);
}

// A stopped walk that has not ended by now is stuck in the system: the owner gets what was
// found so far, and the walk is left to end on its own.
void ScanSession::give_up() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended || state_->abandoned)
            return;
        state_->abandoned = true;
        state_->owner = nullptr;
        outcome_ = state_->outcome;
        outcome_.stopped = true;
        if (state_->walker) {
            const Walker::Progress p = state_->walker->progress();
            outcome_.entries_checked = p.entries_checked;
            outcome_.hits = p.hits;
        }
        outcome_.elapsed_ms = state_->clock.elapsed();
    }
    if (thread_.joinable())
        thread_.detach();
    emit finished();
}

void ScanSession::run(const std::shared_ptr<State>& state) {
    auto walker = std::make_unique<Walker>(state->threshold, *state->collector, &state->stop);
    walker->set_threads(state->threads);
    {
        std::lock_guard lock(state->mutex);
        state->walker = walker.get();
    }
    bool out_of_memory = false;
    try {
        for (const QString& line : state->folder_lines) {
            const std::u16string_view text(reinterpret_cast<const char16_t*>(line.utf16()),
                                           static_cast<std::size_t>(line.size()));
            // A blank line that names nothing is no unreadable folder worth telling about.
            if (!walker->walk(native_from_utf16(text), !is_blank(line)))
                break;
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = true; // what was found so far stays
    }
    {
        std::lock_guard lock(state->mutex);
        ScanOutcome& out = state->outcome;
        out.stopped = state->stop.load() || out_of_memory;
        out.out_of_memory = out_of_memory;
        out.entries_checked = walker->entries_checked();
        out.hits = walker->hits();
        out.elapsed_ms = state->clock.elapsed();
        state->walker = nullptr;
        state->running = false;
        if (ScanSession* owner = state->owner) {
            // Queued to the owner's thread; dropped by Qt if the owner is gone by then, and
            // never posted once it went on without this walk.
            QMetaObject::invokeMethod(
                owner,
                [owner, state] {
                    {
                        std::lock_guard lock(state->mutex);
                        if (state->abandoned)
                            return;
                        owner->outcome_ = state->outcome;
                    }
                    emit owner->finished();
                },
                Qt::QueuedConnection);
        }
    }
    walker.reset(); // lets go of its listers; a stuck one is left behind
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
}

QString ScanSession::take_chunk(std::vector<int>* line_ends) {
    State::Chunk chunk;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->chunks.empty()) {
            chunk = std::move(state_->chunks.front());
            state_->chunks.pop_front();
            state_->queued_units -= chunk.text.size();
            if (state_->chunks.empty())
                state_->collector->chunk_taken();
        }
    }
    state_->taken.notify_all();
    if (line_ends)
        *line_ends = std::move(chunk.line_ends);
    return std::move(chunk.text);
}

bool ScanSession::has_chunks() const {
    std::lock_guard lock(state_->mutex);
    return !state_->chunks.empty();
}

Walker::Progress ScanSession::progress() const {
    std::lock_guard lock(state_->mutex);
    if (state_->walker)
        return state_->walker->progress();
    return {state_->outcome.entries_checked, state_->outcome.hits};
}

} // namespace kestovar
