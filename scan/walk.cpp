#include "walk.h"

#include <cerrno>
#include <string>

namespace kestovar {

SysError Walker::with_more(SysError error, std::uint64_t more) {
    if (more > 0) {
        error.more_folders = more;
        error.reason +=
            " (and " + std::to_string(more) + (more == 1 ? " more folder)" : " more folders)");
    }
    return error;
}

Walker::Walker(std::uint64_t threshold, WalkVisitor& visitor, const std::atomic<bool>* stop)
    : threshold_(threshold), visitor_(visitor), stop_(stop) {}

void Walker::opened() {
    if (++open_now_ > peak_open_)
        peak_open_ = open_now_;
}

void Walker::close_frame(std::size_t index) {
    Frame& f = frames_[index];
    if (f.dir.is_open()) {
        f.dir.close();
        --open_now_;
    }
}

// Tests one directory's entries, directories first, then the rest. Returns false when stopped.
bool Walker::test_entries(const EntryList& entries, std::size_t path_bytes,
                          std::uint64_t path_chars) {
    const NativeView root = NativeView(path_).substr(0, path_bytes);
    const bool sep = needs_separator(root);
    const std::uint64_t base = path_chars + (sep ? 1 : 0);
    const std::size_t n = entries.size();

    // The whole listing is counted before any of it is tested, so that the count never lags
    // behind the hits; what a stop leaves untested is taken off again.
    entries_checked_.fetch_add(n, std::memory_order_release);
    std::uint64_t tested = 0;
    bool halted = false;
    auto test = [&](std::size_t i) {
        if (stopped()) {
            halted = true;
            return;
        }
        ++tested;
        const NativeView name = entries.name(i);
        const std::uint64_t length = base + path_length(name);
        if (length > threshold_) {
            path_.resize(path_bytes);
            if (sep)
                path_.push_back(kSeparator);
            path_.append(name);
            hits_.fetch_add(1, std::memory_order_release);
            visitor_.hit(path_, length);
        }
    };
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (entries.kind(i) != EntryKind::Other)
            test(i);
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (entries.kind(i) == EntryKind::Other)
            test(i);
    if (halted)
        entries_checked_.fetch_sub(n - tested, std::memory_order_release);
    return !halted;
}

bool Walker::process(Frame& frame) {
    frame.subdirs.clear();
    frame.ends.clear();
    frame.next = 0;
    SysError error;
    if (!frame.dir.list(entries_, error)) {
        visitor_.unreadable(NativeView(path_).substr(0, frame.path_bytes), error);
        return true;
    }
    if (!test_entries(entries_, frame.path_bytes, frame.path_chars))
        return false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_.kind(i) == EntryKind::Directory) {
            frame.subdirs.append(entries_.name(i));
            frame.ends.push_back(static_cast<std::uint32_t>(frame.subdirs.size()));
        }
    }
    return true;
}

Directory Walker::open_child(std::size_t parent, NativeView name, SysError& error) {
    Directory child = frames_[parent].dir.open_child(name, error);
    if (!child.is_open() && out_of_descriptors(error) && low_open_ < parent) {
        // Give back every ancestor's descriptor but the parent's: each can be got back later.
        for (std::size_t i = low_open_; i < parent; ++i)
            close_frame(i);
        low_open_ = parent;
        child = frames_[parent].dir.open_child(name, error);
    }
    if (child.is_open())
        opened();
    return child;
}

// Gets frame `to` back by climbing "..", from the shallowest open frame, which lies above it.
bool Walker::climb(std::size_t to, SysError& error) {
    std::size_t at = low_open_;
    Directory up;
    while (at > to) {
        const Directory& from = up.is_open() ? up : frames_[at].dir;
        Directory parent = from.open_parent(error);
        if (!parent.is_open())
            return false;
        const DirId id = parent.id();
        if (id.removed || !same_directory(id, frames_[at - 1].id)) {
            error = moved_away_error();
            return false;
        }
        up = std::move(parent); // the one climbed from is closed here
        --at;
    }
    frames_[to].dir = std::move(up);
    opened();
    return true;
}

// Gets frame `to` back by opening each level by name from the top, never through a link and
// only into the directories that were listed. Returns `to` + 1 on success, else the index of
// the first frame that could not be got back.
std::size_t Walker::reopen_by_name(std::size_t to, SysError& error) {
    Directory at = Directory::open_top(
        NativeString(NativeView(path_).substr(0, frames_[0].path_bytes)), error);
    if (!at.is_open())
        return 0;
    if (!same_directory(at.id(), frames_[0].id)) {
        error = moved_away_error();
        return 0;
    }
    for (std::size_t i = 1; i <= to; ++i) {
        const Frame& f = frames_[i];
        const NativeView name =
            NativeView(path_).substr(f.name_offset, f.path_bytes - f.name_offset);
        Directory next = at.open_child(name, error);
        if (!next.is_open())
            return i;
        if (!same_directory(next.id(), f.id)) {
            error = moved_away_error();
            return i;
        }
        at = std::move(next);
    }
    close_frame(to);
    frames_[to].dir = std::move(at);
    opened();
    return to + 1;
}

// The frame on top of the stack is done: returns the new depth, with the frame on top open
// and holding work, or 0 when the walk is over. Frames [low_open_, depth) are open.
std::size_t Walker::pop(std::size_t depth) {
    for (;;) {
        std::size_t work = depth;
        while (work > 0 && frames_[work - 1].done())
            --work;
        if (work == 0) { // nothing left anywhere
            for (std::size_t i = low_open_; i < depth; ++i)
                close_frame(i);
            low_open_ = 0;
            return 0;
        }
        const std::size_t j = work - 1; // the deepest frame with folders still to visit
        if (j >= low_open_) {
            for (std::size_t i = j + 1; i < depth; ++i)
                close_frame(i);
            return j + 1;
        }
        SysError error;
        if (low_open_ < depth) {
            // Keep only the shallowest open frame, to climb from.
            for (std::size_t i = low_open_ + 1; i < depth; ++i)
                close_frame(i);
            const bool climbed = climb(j, error);
            close_frame(low_open_);
            if (climbed) {
                low_open_ = j;
                return j + 1;
            }
        }
        const std::size_t lost = reopen_by_name(j, error);
        if (lost > j) {
            low_open_ = j;
            return j + 1;
        }
        depth = cut_off(lost, j, depth, error);
    }
}

// Frames from `lost` to `j` are out of reach, and `j` is the deepest with folders still to
// visit: names the first folder skipped, once, counts the others with it, and returns the
// depth the walk goes on from.
std::size_t Walker::cut_off(std::size_t lost, std::size_t j, std::size_t depth,
                            const SysError& error) {
    std::uint64_t skipped = 0;
    for (std::size_t i = lost; i <= j; ++i)
        skipped += frames_[i].ends.size() - frames_[i].next;
    const Frame& f = frames_[j];
    const std::uint32_t begin = f.next == 0 ? 0 : f.ends[f.next - 1];
    const NativeView name = NativeView(f.subdirs).substr(begin, f.ends[f.next] - begin);
    path_.resize(f.path_bytes);
    if (needs_separator(path_))
        path_.push_back(kSeparator);
    path_.append(name);
    visitor_.unreadable(path_, with_more(error, skipped - 1));
    for (std::size_t i = lost; i <= j; ++i)
        frames_[i].next = frames_[i].ends.size();
    for (std::size_t i = lost; i < depth; ++i)
        close_frame(i);
    if (low_open_ > lost)
        low_open_ = lost; // nothing is open now
    return lost;
}

Walker::~Walker() = default;

bool Walker::walk(const NativeString& top, bool report_top_failure) {
    const unsigned threads = threads_ ? threads_ : machine_threads();
    // Too few descriptors for several threads: the one-thread walk copes with any number.
    if (threads > 1 && descriptor_limit() >= 256)
        return walk_ahead(top, report_top_failure, threads);
    return walk_one_thread(top, report_top_failure);
}

bool Walker::walk_one_thread(const NativeString& top, bool report_top_failure) {
    if (frames_.empty())
        frames_.resize(1);
    SysError error;
    Frame& root = frames_[0];
    root.dir = Directory::open_top(top, error);
    if (!root.dir.is_open()) {
        if (report_top_failure)
            visitor_.unreadable(top, error);
        return !stopped();
    }
    opened();
    root.id = root.dir.id();
    low_open_ = 0;
    path_ = top;
    root.path_bytes = top.size();
    root.name_offset = 0;
    root.path_chars = path_length(top);
    if (!process(root) || root.ends.empty()) {
        close_frame(0);
        return !stopped();
    }

    std::size_t depth = 1;
    while (depth > 0) {
        if (stopped())
            break;
        if (frames_[depth - 1].done()) {
            depth = pop(depth);
            continue;
        }
        Frame& parent = frames_[depth - 1];
        const std::uint32_t begin = parent.next == 0 ? 0 : parent.ends[parent.next - 1];
        const std::uint32_t end = parent.ends[parent.next++];
        const NativeView name = NativeView(parent.subdirs).substr(begin, end - begin);

        path_.resize(parent.path_bytes);
        const bool sep = needs_separator(path_);
        if (sep)
            path_.push_back(kSeparator);
        const std::size_t name_offset = path_.size();
        path_.append(name);

        Directory child = open_child(depth - 1, name, error);
        if (!child.is_open()) {
            if (parent.dir.id().removed) {
                // The parent went away under us, and maybe more of the path with it: tell
                // how much is lost in one report, not one per folder.
                --parent.next;
                SysError why;
                const std::size_t lost = reopen_by_name(depth - 1, why);
                if (lost < depth) {
                    depth = pop(cut_off(lost, depth - 1, depth, why));
                    continue;
                }
                ++parent.next; // got back, yet the folder is gone from it
            }
            visitor_.unreadable(path_, error);
            continue;
        }
        const std::uint64_t child_chars = parent.path_chars + (sep ? 1 : 0) + path_length(name);
        if (frames_.size() <= depth)
            frames_.resize(depth + 1); // `parent` and `name` dangle from here on
        Frame& frame = frames_[depth];
        frame.dir = std::move(child);
        frame.path_bytes = path_.size();
        frame.name_offset = name_offset;
        frame.path_chars = child_chars;
        const bool more = process(frame);
        if (!more || frame.ends.empty()) {
            close_frame(depth); // nothing to enter: free the descriptor now
            if (!more)
                break;
            continue;
        }
        frame.id = frame.dir.id();
        ++depth;
        if (depth - low_open_ > kOpenWindow)
            close_frame(low_open_++);
    }
    for (std::size_t i = 0; i < frames_.size(); ++i)
        close_frame(i);
    return !stopped();
}

} // namespace kestovar
