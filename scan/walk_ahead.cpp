// Folders listed ahead of the walk by other threads.
//
// The walking thread runs the one-thread walk of walk.cpp, and every decision about a folder
// it cannot reach (climbing "..", reopening by name, cutting off, reporting) is its own. The
// listers only do what it would do next anyway, earlier: open a subfolder through a descriptor
// of its parent and list it. So the threads make the walk faster and never different.
//
// Invariants a maintainer must keep:
//
// Opening. A lister opens a folder only with openat() (no link followed) relative to a
//   descriptor of its parent that is held open at that moment: Node::dir, a weak reference to
//   the Directory of the walk's frame or of a folder listed ahead. It never opens by name from
//   the top, never climbs "..", never reopens. When that descriptor has been closed, the
//   folders still waiting in it are left to the walking thread, which gets the parent back its
//   own way and then publishes it again.
//
// States. A Node is made Listing by the lister that takes it and becomes Done once; the
//   walking thread takes a Done node (or waits for it) exactly when the one-thread walk would
//   open that folder. A subfolder is taken once, by a lister or by the walk: Node::started
//   counts those taken, in listing order. Node::redo gives it back to the walk (a lister short
//   of descriptors or memory), which then opens it itself.
//
// Locking and publication. One mutex, m_, guards every field marked "under the lock" in
//   walk_ahead.h, the work stack and the counters. A lister fills a node's results without
//   the lock and publishes them by setting Done under it; the walk reads them only after it
//   saw Done under it. Subdirs are read-only once published. No system call runs under the
//   lock, and nothing that may be the last owner of a Node or a Directory is let go under it
//   (closing takes the lock).
//
// Lifetimes. Nodes are shared: a parent's `ahead` list, the walk's frame and the lister at work
//   own them; the work stack only refers to them. A Directory is owned by a frame or a Node and,
//   for the length of one openat(), by the lister opening through it; whoever lets go last
//   closes it, so no thread waits for another to close. The listers themselves own this object
//   too: one stuck in the system (a hung listing) is left behind by shut_down(), never waited
//   for, and frees what it holds when it returns.
//
// Descriptor budget. descriptors_ counts every descriptor the walk holds in any thread, those
//   only a lister still holds (waiting to be closed) and those being opened. A lister starts a
//   folder only while it is below budget_ (Walker::ahead_budget: a quarter of the descriptors
//   free when the walk starts, 96 to 1,024). The walking thread never waits for it and holds
//   at most kOpenWindow + 2 of its own besides, so a walk never holds more than budget_ +
//   kOpenWindow + 2. When the budget is all but spent, a folder listed ahead whose subfolders
//   are all taken gives its descriptor back; the walk then opens it again from its parent, and
//   keeps the listing only if it is still the same folder. Walker::walk uses the listers only while
//   kFreeForAhead descriptors are free.
//
// Memory. A folder waiting to be listed is its name in its parent's Subdirs, as in the
//   one-thread walk; a Node exists only for a folder taken by a lister. No lister takes a folder
//   while the listings held ahead (bytes_) reach the limit; each finishes the one it took, so
//   they hold at most the limit plus one listing per lister.
//
// Waiting. Listers block on work_cv_ until there is a folder they may take and room for it; the
//   walk blocks on ready_cv_ for a folder a lister is listing, until it is Done or wake() tells
//   of a stop. Before blocking, either looks again for about as long as a listing takes (at
//   most kSpinMost), since a wake-up costs more than that; nothing polls beyond it.
//
// Worth. Handing a folder over costs tens of microseconds. While listings take less than the
//   floor (Walker::kAheadFloor, smoothed over the last few), the walk publishes nothing and
//   lists alone; while they wait on the system (kSlowListing), the walk adds a lister each time
//   it has to wait, up to kMaxListers.
//
// Walks. The listers serve every walk of one Walker; each walk has its number, and what a lister
//   finds for an earlier one is let go.
#include "walk_ahead.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#ifndef _WIN32
#include <dirent.h>
#endif

namespace kestovar {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kSpinMost = std::chrono::microseconds(100);

std::uint64_t free_descriptors() {
#ifdef _WIN32
    return UINT64_MAX;
#else
    const std::uint64_t limit = descriptor_limit();
    std::uint64_t used = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return limit; // nothing to count them by: trust the limit
    while (const dirent* e = ::readdir(d))
        used += e->d_name[0] != '.';
    ::closedir(d);
    used = used > 0 ? used - 1 : 0; // the one that listed them
    return limit > used ? limit - used : 0;
#endif
}

Walker::Node::~Node() {
    std::vector<std::shared_ptr<Node>> below;
    for (auto& a : ahead)
        below.push_back(std::move(a.second));
    while (!below.empty()) {
        std::shared_ptr<Node> n = std::move(below.back());
        below.pop_back();
        if (!n)
            continue;
        {
            // Listers get hold of a node only under the lock: alone with it there, this is
            // its last owner, and takes what lies below before letting it go.
            std::unique_lock lock(*n->guard);
            if (n.use_count() == 1) {
                for (auto& a : n->ahead)
                    below.push_back(std::move(a.second));
                n->ahead.clear();
            }
        }
    }
}

unsigned Walker::Lookahead::start(unsigned threads) {
    const unsigned want = std::min(kMaxListers, listers_ + threads);
    try {
        threads_.reserve(want);
    } catch (const std::bad_alloc&) {
        return listers_;
    }
    while (listers_ < want) {
        const unsigned slot = listers_;
        {
            std::lock_guard lock(m_);
            ++running_;
        }
        try {
            threads_.emplace_back([self = shared_from_this(), slot] { self->run(slot); });
        } catch (const std::exception&) { // no thread: go on with those that started
            std::lock_guard lock(m_);
            --running_;
            break;
        }
        ++listers_;
    }
    return listers_;
}

void Walker::Lookahead::shut_down() {
    std::vector<char> ended;
    {
        std::unique_lock lock(m_);
        quit_ = true;
        cut_short_ = true;
        work_cv_.notify_all();
        ready_cv_.notify_all();
        gone_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return running_ == 0; });
        ended.assign(ended_.begin(), ended_.end());
    }
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (ended[i])
            threads_[i].join(); // it has left run(): this returns at once
        else
            threads_[i].detach(); // stuck in the system: it ends on its own
    }
    threads_.clear();
}

void Walker::Lookahead::begin_walk(std::size_t budget) {
    std::lock_guard lock(m_);
    budget_ = budget;
    ++walk_;
    bytes_ = 0;
    work_.clear();
    cut_short_ = false;
}

void Walker::Lookahead::end_walk() {
    std::lock_guard lock(m_);
    ++walk_; // whatever is still being listed belongs to no walk now
    bytes_ = 0;
    work_.clear();
    cut_short_ = true;
}

void Walker::Lookahead::record(std::chrono::steady_clock::duration took) {
    // Races between threads lose an update now and then, which a smoothed figure can spare.
    const bool was = worth();
    const auto cost = cost_.load(std::memory_order_relaxed);
    cost_.store(cost + (took - cost) / 16, std::memory_order_relaxed);
    if (!was && worth()) {
        std::lock_guard lock(m_);
        work_cv_.notify_all(); // listings have grown slow: the listers are worth their cost
    }
}

// New work for `folders`: a lister still looking takes it without a wake-up, which costs more
// than a listing; sleeping ones are woken only for what the lookers cannot take at once.
void Walker::Lookahead::wake_for(std::size_t folders) {
    ++pushes_;
    if (!worth())
        return;
    const std::size_t awake = looking_;
    for (std::size_t k = folders > awake ? std::min(idle_, folders - awake) : 0; k > 0; --k)
        work_cv_.notify_one();
}

void Walker::Lookahead::observe(std::chrono::steady_clock::duration took) {
    record(took);
}

void Walker::Lookahead::closed() {
    --descriptors_;
    // Pairs with the lister that sets want_room_ and then looks at descriptors_ again.
    if (want_room_.load()) {
        std::lock_guard lock(m_);
        if (want_room_ && descriptors_ < budget_) {
            want_room_ = false;
            work_cv_.notify_all();
        }
    }
}

std::shared_ptr<Directory> Walker::Lookahead::adopt(Directory dir) {
    ++descriptors_;
    try {
        return std::shared_ptr<Directory>(new Directory(std::move(dir)), [this](Directory* d) {
            delete d;
            closed();
        });
    } catch (...) {
        closed();
        throw;
    }
}

void Walker::Lookahead::publish(Frame& frame) {
    std::shared_ptr<Node> made;
    if (!frame.node) {
        made = std::make_shared<Node>();
        made->state = Node::State::Done;
    }
    std::lock_guard lock(m_);
    if (made) {
        made->walk = walk_;
        made->guard = &m_;
        frame.node = std::move(made);
    }
    Node& n = *frame.node;
    n.subs = frame.subs;
    n.dir = frame.dir;
    n.started = std::max(n.started, frame.next);
    if (n.started >= n.subs->size())
        return;
    work_.push_back(frame.node);
    wake_for(n.subs->size() - n.started);
}

std::shared_ptr<Walker::Node> Walker::Lookahead::take(Node& parent, std::size_t index,
                                                      const std::atomic<bool>* stop,
                                                      std::shared_ptr<Directory>& dir) {
    std::vector<std::shared_ptr<Node>> passed; // let go of without the lock
    std::shared_ptr<Node> got;
    std::unique_lock lock(m_);
    const std::size_t before = bytes_;
    auto uncharge = [&](Node& n) {
        if (n.walk == walk_)
            bytes_ -= std::min(bytes_, n.charged);
        n.charged = 0;
    };
    while (!parent.ahead.empty() && parent.ahead.front().first < index) {
        uncharge(*parent.ahead.front().second); // cut off by the walk
        passed.push_back(std::move(parent.ahead.front().second));
        parent.ahead.pop_front();
    }
    if (!parent.ahead.empty() && parent.ahead.front().first == index) {
        got = std::move(parent.ahead.front().second);
        parent.ahead.pop_front();
        if (got->state != Node::State::Done) {
            // Most listings end within microseconds: look again for as long as one takes
            // before sleeping, which costs more than that.
            lock.unlock();
            const auto until = Clock::now() + std::min(cost_.load() * 2, kSpinMost);
            while (got->state.load(std::memory_order_acquire) != Node::State::Done &&
                   Clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
        if (got->state != Node::State::Done && cost_.load() >= kSlowListing &&
            listers_ < kMaxListers && !grew_) {
            // The walk waits on the system, not on the cores: one more lister, up to the most.
            grew_ = true;
            lock.unlock();
            const unsigned before = listers_;
            grew_ = start(1) == before; // none could start: try no more
            lock.lock();
        }
        while (got->state != Node::State::Done && !(stop && stop->load())) {
            awaited_ = got.get();
            ready_cv_.wait(lock);
            awaited_ = nullptr;
        }
        if (got->state != Node::State::Done) {
            passed.push_back(std::move(got));
        } else {
            uncharge(*got);
            dir = std::move(got->own);
        }
    } else {
        parent.started = std::max(parent.started, index + 1); // the walk lists it itself
    }
    if (want_room_ && before >= limit_ && bytes_ < limit_) {
        want_room_ = false;
        work_cv_.notify_all(); // room again
    }
    lock.unlock();
    passed.clear();
    return got;
}

void Walker::Lookahead::wake() {
    std::lock_guard lock(m_);
    ready_cv_.notify_all();
}

std::uint64_t Walker::Lookahead::listed() const {
    std::lock_guard lock(m_);
    return listed_;
}

std::size_t Walker::Lookahead::peak_bytes() const {
    std::lock_guard lock(m_);
    return peak_bytes_;
}

void Walker::Lookahead::run(unsigned slot) {
    std::vector<std::shared_ptr<void>> trash; // may be last owners: let go without the lock
    std::unique_lock lock(m_);
    while (!quit_) {
        std::shared_ptr<Node> parent;
        std::shared_ptr<Directory> from;
        std::size_t index = 0;
        const bool room = bytes_ < limit_ && descriptors_ < budget_;
        if (worth() && room) {
            while (!work_.empty()) {
                std::shared_ptr<Node> n = work_.back().lock();
                std::shared_ptr<Directory> d = n ? n->dir.lock() : nullptr;
                if (d && n->walk == walk_ && n->started < n->subs->size()) {
                    index = n->started++;
                    // With all its subfolders taken, a folder listed ahead needs its descriptor
                    // no more: the walk opens it again when it comes to it.
                    // Only when descriptors run out: opening it again costs an openat().
                    if (n->started == n->subs->size() && n->own && descriptors_ + 16 >= budget_)
                        trash.push_back(std::move(n->own));
                    parent = std::move(n);
                    from = std::move(d);
                    break;
                }
                work_.pop_back(); // done, gone, or its descriptor closed: the walk's now
                trash.push_back(std::move(n));
                trash.push_back(std::move(d));
            }
        }
        if (parent) // before the lock is let go: a folder taken is in `ahead` at once
            list(lock, parent, std::move(from), index);
        if (parent || !trash.empty()) {
            lock.unlock();
            trash.clear();
            parent.reset();
            lock.lock();
        } else if (!quit_) {
            if (worth() && !room && !work_.empty()) {
                want_room_ = true;
                if (bytes_ < limit_ && descriptors_ < budget_)
                    continue; // given back meanwhile
            }
            // New folders come every few microseconds while the walk is busy: look again for
            // about as long as a listing takes before sleeping, since waking costs more.
            const unsigned seen = pushes_.load();
            ++looking_;
            lock.unlock();
            const auto until = Clock::now() + std::min(cost_.load() * 2, kSpinMost);
            while (pushes_.load() == seen && Clock::now() < until)
                std::this_thread::yield();
            lock.lock();
            --looking_;
            if (pushes_.load() != seen || quit_)
                continue;
            ++idle_;
            work_cv_.wait(lock);
            --idle_;
        }
    }
    --running_;
    ended_[slot] = 1;
    gone_cv_.notify_all();
}

// Lists subfolder `index` of `parent` through `from`, its descriptor. Called with the lock;
// lets go of it while the system works.
void Walker::Lookahead::list(std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<Node>& parent, std::shared_ptr<Directory> from,
                             std::size_t index) {
    std::shared_ptr<Node> node;
    try {
        node = std::make_shared<Node>();
        parent->ahead.emplace_back(index, node);
    } catch (const std::bad_alloc&) {
        node.reset();
    }
    if (!node) { // missing from `ahead`, so the walk lists it itself
        lock.unlock();
        from.reset();
        lock.lock();
        return;
    }
    node->walk = walk_;
    node->guard = &m_;
    ++descriptors_; // the one about to be opened
    lock.unlock();

    SysError error;
    const auto began = std::chrono::steady_clock::now();
    Directory dir = from->open_child(parent->subs->name(index), error);
    from.reset(); // may close the parent's descriptor, if the walk let go of it meanwhile
    bool keep = false;
    try {
        if (!dir.is_open()) {
            node->error = error;
            node->redo = out_of_descriptors(error);
        } else {
            node->opened = true;
            node->id = dir.id();
            node->listed = dir.list(node->entries, error, &cut_short_);
            if (!node->listed) {
                node->error = error;
                node->entries = EntryList();
            } else {
                auto subs = std::make_shared<Subdirs>();
                for (std::size_t i = 0; i < node->entries.size(); ++i)
                    if (node->entries.kind(i) == EntryKind::Directory) {
                        subs->names.append(node->entries.name(i));
                        subs->ends.push_back(static_cast<std::uint32_t>(subs->names.size()));
                    }
                if (subs->size() > 0)
                    node->subs = std::move(subs);
                keep = node->subs != nullptr;
            }
        }
        if (keep)
            node->own =
                std::shared_ptr<Directory>(new Directory(std::move(dir)), [this](Directory* d) {
                    delete d;
                    closed();
                });
    } catch (const std::bad_alloc&) {
        node->redo = true; // short of memory: the walk lists it itself
        node->entries = EntryList();
        node->subs.reset();
        keep = false;
    }
    dir.close();
    const auto took = std::chrono::steady_clock::now() - began;
    std::size_t bytes = sizeof(Node);
    for (std::size_t i = 0; i < node->entries.size(); ++i)
        bytes += node->entries.name(i).size() * sizeof(NativeChar) + sizeof(std::uint32_t) + 1;
    if (node->subs)
        bytes += node->subs->bytes();

    record(took);
    lock.lock();
    if (!keep)
        --descriptors_; // closed above; a kept one is given back by its deleter
    node->dir = node->own;
    if (node->walk == walk_ && !node->redo) {
        node->charged = bytes;
        bytes_ += bytes;
        peak_bytes_ = std::max(peak_bytes_, bytes_);
        listed_ += node->listed;
        if (keep) {
            try {
                work_.push_back(node);
            } catch (const std::bad_alloc&) { // its subfolders are left to the walk
            }
            wake_for(node->subs->size());
        }
    }
    node->state.store(Node::State::Done, std::memory_order_release);
    if (awaited_ == node.get())
        ready_cv_.notify_one();
    lock.unlock();
    node.reset();
    lock.lock();
}

} // namespace kestovar
