#include "walk.h"

#include "walk_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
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

Walker::Walker(std::uint64_t threshold, WalkVisitor& visitor, StopSource& stop)
    : threshold_(threshold), visitor_(visitor), stop_(&stop.flag()) {
    stop_subscription_ = stop.subscribe([this] { wake(); });
}

void Walker::set_filter(std::shared_ptr<const ExcludeSet> exclude, bool one_file_system) {
    if (exclude && exclude->empty())
        exclude.reset();
    if (!exclude && !one_file_system) {
        filter_.reset();
        return;
    }
    filter_ = std::make_shared<WalkFilter>();
    left_out_.assign(exclude ? exclude->size() : 0, LeftOut{});
    filter_->exclude = std::move(exclude);
    filter_->one_file_system = one_file_system;
}

// Whether entry `name` of the folder path_[0, path_bytes) is left out; counts it if asked.
bool Walker::left_out(NativeView name, std::size_t path_bytes, bool sep, bool folder, bool count) {
    const ExcludeSet* exclude = filter_ ? filter_->exclude.get() : nullptr;
    if (!exclude)
        return false;
    std::size_t k;
    if (exclude->needs_paths()) {
        path_.resize(path_bytes);
        if (sep)
            path_.push_back(kSeparator);
        path_.append(name);
        const NativeView relative = NativeView(path_).substr(relative_from_);
        k = exclude->match(relative, relative.size() - name.size(), folder);
    } else {
        k = exclude->match(name, 0, folder);
    }
    if (k == ExcludeSet::npos)
        return false;
    if (count)
        ++(folder ? left_out_[k].folders : left_out_[k].entries);
    return true;
}

void Walker::opened() {
    if (++open_now_ > peak_open_)
        peak_open_ = open_now_;
    // The walking thread's own window: the open frames and the one being got back.
    KESTOVAR_WALK_CHECK(open_now_ <= kOpenWindow + 2);
}

std::shared_ptr<Directory> Walker::hold(Directory dir) {
    if (ahead_)
        return ahead_->adopt(std::move(dir));
    return std::make_shared<Directory>(std::move(dir));
}

void Walker::close_frame(std::size_t index) {
    Frame& f = frames_[index];
    if (f.dir) {
        // Closed here, by a lister opening a subfolder through it right now, or by one that
        // takes it from the pile.
        if (ahead_)
            ahead_->discard(f.dir);
        else
            f.dir.reset();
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
        const NativeView name = entries.name(i);
        if (left_out(name, path_bytes, sep, entries.kind(i) != EntryKind::Other, true))
            return;
        ++tested;
        const std::uint64_t length = base + entries.length(i);
        if (length > threshold_) {
            path_.resize(path_bytes);
            if (sep)
                path_.push_back(kSeparator);
            path_.append(name);
            hits_.fetch_add(1, std::memory_order_release);
            visitor_.hit(path_, length, entries.kind(i));
        }
    };
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (entries.kind(i) != EntryKind::Other)
            test(i);
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (entries.kind(i) == EntryKind::Other)
            test(i);
    if (tested != n) // cut short, or some left out
        entries_checked_.fetch_sub(n - tested, std::memory_order_release);
    return !halted;
}

void Walker::keep_subdirs(Frame& frame, const EntryList& entries) {
    // A list the listers may still read is left to them; one of the walk's own is reused.
    if (!frame.subs || frame.subs.use_count() > 1)
        frame.subs = std::make_shared<Subdirs>();
    Subdirs& s = *frame.subs;
    s.names.clear();
    s.ends.clear();
    const bool sep = needs_separator(NativeView(path_).substr(0, frame.path_bytes));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries.kind(i) == EntryKind::Directory &&
            !left_out(entries.name(i), frame.path_bytes, sep, true, false)) {
            s.names.append(entries.name(i));
            s.ends.push_back(static_cast<std::uint32_t>(s.names.size()));
        }
    }
    frame.next = 0;
}

bool Walker::process(Frame& frame) {
    frame.next = 0;
    if (frame.subs.use_count() > 1)
        frame.subs.reset(); // the listers' now
    else if (frame.subs)
        frame.subs->ends.clear(); // nothing to visit until listed
    SysError error;
    const auto began = std::chrono::steady_clock::now();
    const bool listed = frame.dir->list(entries_, error, stop_);
    listing_took_ = std::chrono::steady_clock::now() - began;
    if (!listed) {
        if (stopped())
            return false; // a listing cut short by a stop is no failure to read the folder
        visitor_.unreadable(NativeView(path_).substr(0, frame.path_bytes), error);
        return true;
    }
    if (!test_entries(entries_, frame.path_bytes, frame.path_chars))
        return false;
    keep_subdirs(frame, entries_);
    return true;
}

Directory Walker::open_child(std::size_t parent, NativeView name, SysError& error) {
    Directory child = frames_[parent].dir->open_child(name, error);
    while (!child.is_open() && interrupted(error) && !stopped())
        child = frames_[parent].dir->open_child(name, error); // a signal, not a stop
    if (!child.is_open() && out_of_descriptors(error) && low_open_ < parent) {
        // Give back every ancestor's descriptor but the parent's: each can be got back later.
        for (std::size_t i = low_open_; i < parent; ++i)
            close_frame(i);
        low_open_ = parent;
        child = frames_[parent].dir->open_child(name, error);
    }
    return child;
}

// Gets frame `to` back by climbing "..", from the shallowest open frame, which lies above it.
bool Walker::climb(std::size_t to, SysError& error) {
    std::size_t at = low_open_;
    Directory up;
    while (at > to) {
        const Directory& from = up.is_open() ? up : *frames_[at].dir;
        Directory parent = from.open_parent(error);
        if (!parent.is_open())
            return false;
        if (!same_directory(parent.id(), frames_[at - 1].id)) {
            error = moved_away_error();
            return false;
        }
        up = std::move(parent); // the one climbed from is closed here
        --at;
    }
    frames_[to].dir = hold(std::move(up));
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
    frames_[to].dir = hold(std::move(at));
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
        bool back = false;
        if (low_open_ < depth) {
            // Keep only the shallowest open frame, to climb from.
            for (std::size_t i = low_open_ + 1; i < depth; ++i)
                close_frame(i);
            back = climb(j, error);
            close_frame(low_open_);
        }
        const std::size_t lost = back ? j + 1 : reopen_by_name(j, error);
        if (lost > j) {
            low_open_ = j;
            if (ahead_ && ahead_->worth())
                publish(j); // the listers may open its subfolders again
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
        skipped += frames_[i].subs->size() - frames_[i].next;
    const Frame& f = frames_[j];
    const NativeView name = f.subs->name(f.next);
    path_.resize(f.path_bytes);
    if (needs_separator(path_))
        path_.push_back(kSeparator);
    path_.append(name);
    visitor_.unreadable(path_, with_more(error, skipped - 1));
    for (std::size_t i = lost; i <= j; ++i)
        frames_[i].next = frames_[i].subs->size();
    for (std::size_t i = lost; i < depth; ++i)
        close_frame(i);
    if (low_open_ > lost)
        low_open_ = lost; // nothing is open now
    return lost;
}

// Lets the listers open the subfolders of frame `depth`, from its next one on; it is open.
void Walker::publish(std::size_t depth) {
    if (frames_[depth].done())
        return; // nothing left in it to list
    // A small tree (a folder operand of a few folders) is over before a handover pays.
    if (folders_this_walk_ < kWarmUpFolders && ahead_floor_.count() > 0 && !ahead_->slow())
        return;
    if (!budget_known_) {
        // Too few descriptors for several threads: the one-thread walk copes with any number.
        // Counted again a while later, since whoever holds them may let them go.
        if (folders_this_walk_ < recount_at_)
            return;
        const std::uint64_t free = free_for_ahead(recount_at_ > 0);
        if (free < kFreeForAhead) {
            recount_at_ = folders_this_walk_ + kRecountAfter;
            return;
        }
        const std::size_t budget = ahead_budget(free);
        ahead_->set_budget(budget);
        budget_known_ = true;
        // The table grown once to all the walk may hold, before the listers need it (7). The
        // count of those free may be older than a change of the limit.
        const std::uint64_t limit = descriptor_limit();
        const std::uint64_t used = limit > free ? limit - free : 0;
        ahead_->reserve_descriptors(frames_[depth].dir, used + budget + kOpenWindow + 2);
    }
    // Its position, and those of the ancestors that have none yet, from the top down.
    std::size_t from = depth + 1;
    while (from > 0 && !frames_[from - 1].pos)
        --from;
    for (std::size_t d = from; d <= depth; ++d)
        frames_[d].pos = std::make_shared<const Position>(d == 0 ? nullptr : frames_[d - 1].pos,
                                                          d == 0 ? 0 : frames_[d].index);
    const Frame& f = frames_[depth];
    const NativeView relative =
        f.path_bytes > relative_from_
            ? NativeView(path_).substr(relative_from_, f.path_bytes - relative_from_)
            : NativeView();
    ahead_->publish(frames_[depth], relative);
}

Walker::~Walker() {
    stop_subscription_.reset();
    if (pool_)
        pool_->shut_down();
}

std::size_t Walker::ahead_budget(std::uint64_t free_descriptors) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(free_descriptors / 4, kAheadDescriptors, kAheadDescriptorsMost));
}

unsigned Walker::machine_threads() {
    return std::min(usable_cores(), kMaxThreads);
}

std::uint64_t Walker::folders_listed_ahead() const {
    return pool_ ? pool_->listed() : 0;
}

std::size_t Walker::peak_lookahead_bytes() const {
    return pool_ ? pool_->peak_bytes() : 0;
}

unsigned Walker::listers() const {
    return pool_ ? pool_->listers() : 0;
}

void Walker::wake() {
    std::lock_guard lock(wake_mutex_);
    if (ahead_)
        ahead_->wake();
}

// Descriptors free now, as counted at most kFreeCountAge ago (or now, if `fresh`).
std::uint64_t Walker::free_for_ahead(bool fresh) {
    const auto now = std::chrono::steady_clock::now();
    if (fresh || free_seen_at_ == std::chrono::steady_clock::time_point{} ||
        now - free_seen_at_ >= kFreeCountAge) {
        free_seen_ = free_descriptors();
        free_seen_at_ = now;
    }
    return free_seen_;
}

bool Walker::walk(const NativeString& top, bool report_top_failure) {
    if (threads_ == 0)
        threads_ = machine_threads(); // once: asking costs a system call, too dear per operand
    const unsigned threads = threads_;
    if (pool_ && pool_->cannot_start()) { // none could start: one thread it is, and no more tries
        pool_->shut_down();
        pool_.reset();
        threads_ = 1;
    }
    budget_known_ = false; // counted when the first folder is published, if one is
    recount_at_ = 0;
    if (threads > 1) {
        if (!pool_)
            pool_ = std::make_shared<Lookahead>(lookahead_limit_, threads - 1, filter_);
        pool_->set_floor(ahead_floor_);
        pool_->begin_walk(kAheadDescriptors);
        std::lock_guard lock(wake_mutex_);
        ahead_ = pool_.get();
    }
    bool more = false;
    try {
        more = walk_tree(top, report_top_failure);
    } catch (...) {
        end_walk();
        throw;
    }
    end_walk();
    return more;
}

void Walker::end_walk() {
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) { // the deepest first
        f->dir.reset();
        f->node.reset();
        f->pos.reset();
        if (f->subs.use_count() > 1)
            f->subs.reset();
    }
    open_now_ = 0;
    low_open_ = 0;
    if (ahead_) {
        ahead_->end_walk();
        {
            std::lock_guard lock(wake_mutex_);
            ahead_ = nullptr;
        }
        if (stopped()) { // this walker is done: let its listers go now
            pool_->shut_down();
            pool_.reset();
        }
    }
}

bool Walker::walk_tree(const NativeString& top, bool report_top_failure) {
    if (frames_.empty())
        frames_.resize(1);
    SysError error;
    Frame& root = frames_[0];
    Directory top_dir = Directory::open_top(top, error);
    while (!top_dir.is_open() && interrupted(error) && !stopped())
        top_dir = Directory::open_top(top, error); // a signal, not a stop
    if (!top_dir.is_open()) {
        if (stopped())
            return false;
        if (report_top_failure)
            visitor_.unreadable(top, error);
        return !stopped();
    }
    root.dir = hold(std::move(top_dir));
    opened();
    root.id = root.dir->id();
    if (filter_)
        filter_->device.store(root.id.device, std::memory_order_relaxed);
    relative_from_ = top.size() + (needs_separator(top) ? 1 : 0);
    low_open_ = 0;
    path_ = top;
    root.path_bytes = top.size();
    root.name_offset = 0;
    root.path_chars = path_length(top);
    root.pos.reset();
    root.node.reset();
    folders_this_walk_ = 1;
    if (!process(root))
        return false;
    if (root.done())
        return !stopped();
    if (ahead_) {
        ahead_->observe(listing_took_);
        if (ahead_->worth())
            publish(0);
    }

    std::size_t depth = 1;
    while (depth > 0) {
        if (stopped())
            return false;
        if (frames_[depth - 1].done()) {
            depth = pop(depth);
            continue;
        }
        Frame& parent = frames_[depth - 1];
        if (ahead_ && !parent.node && ahead_->worth())
            publish(depth - 1); // listings have grown slow since it was listed
        const std::size_t index = parent.next++;
        const NativeView name = parent.subs->name(index);

        path_.resize(parent.path_bytes);
        const bool sep = needs_separator(path_);
        if (sep)
            path_.push_back(kSeparator);
        const std::size_t name_offset = path_.size();
        path_.append(name);
        const std::uint64_t child_chars = parent.path_chars + (sep ? 1 : 0) + path_length(name);

        // Listed ahead by another thread, from this very parent's descriptor, or else here.
        std::shared_ptr<Node> ready;
        std::shared_ptr<Directory> ready_dir; // its descriptor, if it still has one
        if (ahead_ && parent.node) {          // none taken from a folder never published
            ready = ahead_->take(*parent.node, index, stop_, ready_dir);
            if (stopped())
                return false;
            if (ready && ready->state == Node::State::GivenBack)
                ready.reset();
        }
        using State = Node::State;
        Directory child;
        bool reopened = false;
        const auto began = std::chrono::steady_clock::now();
        if (ready && ready->state == State::Listed && ready->subs && !ready_dir) {
            // Listed ahead, its descriptor given back since: open it again, and keep the
            // listing only if it is still the folder that was listed.
            child = open_child(depth - 1, name, error);
            reopened = child.is_open() && same_directory(child.id(), ready->id);
            if (reopened)
                ready_dir = hold(std::move(child));
            else
                ready.reset();
        } else if (!ready) {
            child = open_child(depth - 1, name, error);
        } else if (ready->state == State::Unopened) {
            error = ready->error;
        }
        const auto opening = std::chrono::steady_clock::now() - began;
        // Another file system: tested among its parent's entries, not entered (a lister gave
        // it as empty).
        if (filter_ && (ready ? ready->state == State::Listed && filter_->other_device(ready->id)
                              : child.is_open() && filter_->other_device(child.id()))) {
            ++other_file_systems_;
            if (!ready)
                continue;
        }
        if (ready ? ready->state == State::Unopened : !child.is_open()) {
            if (stopped())
                return false; // an open cut short by a stop is no failure to read the folder
            if (error.code == moved_away_error().code) {
                // The parent may have gone, and more of the path with it: tell how much is
                // lost in one report, not one per folder.
                --parent.next;
                SysError why;
                const std::size_t lost = reopen_by_name(depth - 1, why);
                if (lost < depth) {
                    depth = pop(cut_off(lost, depth - 1, depth, why));
                    continue;
                }
                ++parent.next; // got back, yet the folder is gone from it
                if (ahead_ && ahead_->worth())
                    publish(depth - 1);
            }
            visitor_.unreadable(path_, error);
            continue;
        }
        if (frames_.size() <= depth)
            frames_.resize(depth + 1); // `parent` and `name` dangle from here on
        ++folders_this_walk_;
        Frame& frame = frames_[depth];
        frame.path_bytes = path_.size();
        frame.name_offset = name_offset;
        frame.path_chars = child_chars;
        frame.index = static_cast<std::uint32_t>(index);
        if (ahead_)
            ahead_->discard(frame.node);
        else
            frame.node.reset();
        frame.pos.reset();
        if (ready) {
            frame.pos = ready->pos;
            frame.dir = std::move(ready_dir);
            if (frame.dir)
                opened();
            frame.next = 0;
            frame.subs = ready->subs;
            if (ready->state == State::Unlisted)
                visitor_.unreadable(path_, ready->error);
            else if (!test_entries(ready->entries, frame.path_bytes, frame.path_chars))
                return false;
            ahead_->discard(ready->entries);
            frame.id = ready->id;
            frame.node = std::move(ready);
        } else {
            frame.dir = hold(std::move(child));
            opened();
            if (!process(frame))
                return false;
            frame.id = frame.dir->id();
            if (ahead_)
                ahead_->observe(opening + listing_took_);
        }
        if (frame.done()) {
            close_frame(depth); // nothing to enter: free the descriptor now
            continue;
        }
        if (ahead_ && (!frame.node || reopened) && ahead_->worth())
            publish(depth); // worth it only while listings are slow
        ++depth;
        if (depth - low_open_ > kOpenWindow)
            close_frame(low_open_++);
    }
    return !stopped();
}

} // namespace kestovar
