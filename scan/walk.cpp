#include "walk.h"

#include <cerrno>

namespace kestovar {

Walker::Walker(std::uint64_t threshold, WalkVisitor& visitor, const std::atomic<bool>* stop)
    : threshold_(threshold), visitor_(visitor), stop_(stop) {}

void Walker::count(std::uint64_t entries) {
    entries_checked_.fetch_add(entries, std::memory_order_relaxed);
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
    const NativeView root = NativeView(path_).substr(0, frame.path_bytes);
    const bool sep = needs_separator(root);
    const std::uint64_t base = frame.path_chars + (sep ? 1 : 0);

    std::uint64_t tested = 0;
    bool halted = false;
    auto test = [&](std::size_t i) {
        if (stopped()) {
            halted = true;
            return;
        }
        ++tested;
        const NativeView name = entries_.name(i);
        const std::uint64_t length = base + path_length(name);
        if (length > threshold_) {
            path_.resize(frame.path_bytes);
            if (sep)
                path_.push_back(kSeparator);
            path_.append(name);
            hits_.fetch_add(1, std::memory_order_relaxed);
            visitor_.hit(path_, length);
        }
    };
    const std::size_t n = entries_.size();
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (entries_.kind(i) != EntryKind::Other)
            test(i);
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (entries_.kind(i) == EntryKind::Other)
            test(i);
    count(tested);
    if (halted)
        return false;

    for (std::size_t i = 0; i < n; ++i) {
        if (entries_.kind(i) == EntryKind::Directory) {
            frame.subdirs.append(entries_.name(i));
            frame.ends.push_back(static_cast<std::uint32_t>(frame.subdirs.size()));
        }
    }
    return true;
}

bool Walker::reopen(std::size_t index, SysError& error) {
    std::size_t open = index;
    while (!frames_[open].dir.is_open()) {
        if (open == 0) {
            error = sys_error(EBADF);
            return false;
        }
        --open;
    }
    for (std::size_t i = open + 1; i <= index; ++i) {
        Frame& f = frames_[i];
        const NativeView name =
            NativeView(path_).substr(f.name_offset, f.path_bytes - f.name_offset);
        f.dir = frames_[i - 1].dir.open_child(name, error);
        if (!f.dir.is_open())
            return false;
    }
    return true;
}

bool Walker::walk(const NativeString& top, bool report_top_failure) {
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
    path_ = top;
    root.path_bytes = top.size();
    root.name_offset = 0;
    root.path_chars = path_length(top);
    if (!process(root)) {
        root.dir.close();
        return false;
    }

    std::size_t depth = 1;
    while (depth > 0) {
        if (stopped())
            break;
        Frame& parent = frames_[depth - 1];
        if (parent.next == parent.ends.size()) {
            parent.dir.close();
            --depth;
            continue;
        }
        const std::uint32_t begin = parent.next == 0 ? 0 : parent.ends[parent.next - 1];
        const std::uint32_t end = parent.ends[parent.next++];
        const NativeView name = NativeView(parent.subdirs).substr(begin, end - begin);

        path_.resize(parent.path_bytes);
        const bool sep = needs_separator(path_);
        if (sep)
            path_.push_back(kSeparator);
        const std::size_t name_offset = path_.size();
        path_.append(name);

        if (!parent.dir.is_open() && !reopen(depth - 1, error)) {
            // The ancestors moved away under us: nothing more can be reached from here.
            visitor_.unreadable(NativeView(path_).substr(0, parent.path_bytes), error);
            parent.next = parent.ends.size();
            continue;
        }
        Directory child = parent.dir.open_child(name, error);
        if (!child.is_open()) {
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
        if (depth >= kOpenWindow)
            frames_[depth - kOpenWindow + 1].dir.close();
        if (!process(frame))
            break;
        if (frame.ends.empty())
            frame.dir.close(); // nothing to enter: free the descriptor now
        else
            ++depth;
    }
    for (std::size_t i = 0; i < frames_.size(); ++i)
        frames_[i].dir.close();
    return !stopped();
}

} // namespace kestovar
