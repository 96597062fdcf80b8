#include "scan_session.h"

#include "native_path.h"
#include "result_lines.h"
#include "walk.h"

#include <QMetaObject>

#include <algorithm>

namespace kestovar {

namespace {

QString shown(NativeView path) {
    const std::u16string text = display_text(path);
    return QString(reinterpret_cast<const QChar*>(text.data()),
                   static_cast<qsizetype>(text.size()));
}

} // namespace

// Turns the walk's callbacks into queued result lines and remembered failures.
class ScanSession::Collector final : public WalkVisitor {
  public:
    explicit Collector(ScanSession& session) : session_(session) {}

    void hit(NativeView path, std::uint64_t length) override {
        scratch_.clear();
        append_display_text(scratch_, path);
        const QStringView shown_path(scratch_.data(), static_cast<qsizetype>(scratch_.size()));
        // The line with its break and " (N characters)": 1 + 2 + 20 + 12 at most.
        const qsizetype units = shown_path.size() + 35;
        std::unique_lock lock(session_.mutex_);
        if (session_.queue_limit_ > 0) {
            // Backpressure: wait for the owner rather than queue the whole text.
            session_.taken_.wait(lock, [&] {
                return session_.queued_units_ <= session_.queue_limit_ || session_.stop_.load();
            });
        }
        auto& chunks = session_.chunks_;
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
        session_.queued_units_ += text.size() - before;
    }

    void unreadable(NativeView path, const SysError& error) override {
        std::lock_guard lock(session_.mutex_);
        ScanOutcome& out = session_.outcome_;
        // A folder cut off with its ancestor is reported once, for all the folders lost.
        out.unreadable_count += 1 + error.more_folders;
        if (out.unreadable.size() < kKeptUnreadable)
            out.unreadable.push_back({shown(path), QString::fromStdString(error.reason)});
    }

    // Called under the session's mutex when the owner took the back chunk.
    void chunk_taken() { back_closed_ = true; }

  private:
    ScanSession& session_;
    std::u16string scratch_;
    bool back_closed_ = false;
    bool first_ = true;
};

ScanSession::ScanSession(std::uint64_t threshold, QStringList folder_lines, QObject* parent)
    : QObject(parent), threshold_(threshold), folder_lines_(std::move(folder_lines)),
      collector_(std::make_unique<Collector>(*this)) {}

ScanSession::~ScanSession() {
    stop();
    if (thread_.joinable())
        thread_.join();
}

void ScanSession::start() {
    if (thread_.joinable())
        return;
    running_ = true;
    clock_.start();
    thread_ = std::thread([this] { run(); });
}

void ScanSession::stop() {
    {
        // Under the mutex, so a walk about to wait cannot miss it.
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    taken_.notify_all();
}

void ScanSession::run() {
    Walker walker(threshold_, *collector_, &stop_);
    {
        std::lock_guard lock(mutex_);
        walker_ = &walker;
    }
    for (const QString& line : folder_lines_) {
        const std::u16string_view text(reinterpret_cast<const char16_t*>(line.utf16()),
                                       static_cast<std::size_t>(line.size()));
        // A blank line that names nothing is no unreadable folder worth telling about.
        if (!walker.walk(native_from_utf16(text), !is_blank(line)))
            break;
    }
    {
        std::lock_guard lock(mutex_);
        outcome_.stopped = stop_.load();
        outcome_.entries_checked = walker.entries_checked();
        outcome_.hits = walker.hits();
        outcome_.elapsed_ms = clock_.elapsed();
        walker_ = nullptr;
    }
    running_ = false;
    QMetaObject::invokeMethod(
        this, [this] { emit finished(); }, Qt::QueuedConnection);
}

QString ScanSession::take_chunk(std::vector<int>* line_ends) {
    Chunk chunk;
    {
        std::lock_guard lock(mutex_);
        if (!chunks_.empty()) {
            chunk = std::move(chunks_.front());
            chunks_.pop_front();
            queued_units_ -= chunk.text.size();
            if (chunks_.empty())
                collector_->chunk_taken();
        }
    }
    taken_.notify_all();
    if (line_ends)
        *line_ends = std::move(chunk.line_ends);
    return std::move(chunk.text);
}

bool ScanSession::has_chunks() const {
    std::lock_guard lock(mutex_);
    return !chunks_.empty();
}

Walker::Progress ScanSession::progress() const {
    std::lock_guard lock(mutex_);
    if (walker_)
        return walker_->progress();
    return {outcome_.entries_checked, outcome_.hits};
}

} // namespace kestovar
