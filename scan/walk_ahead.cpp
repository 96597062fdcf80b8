// The walk with folders listed ahead by several threads. The calling thread walks the tree in
// exactly the order of the one-thread walk and makes every callback; listers take the folders
// it will need, deepest first as they are found, so that their listings are ready when it
// comes to them. Whatever a lister has not yet taken, the walking thread lists itself.
#include "walk.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kestovar {

namespace {

constexpr std::size_t kKeptOpen = Walker::kKeptOpenAhead;
// How often a waiting thread looks at the stop flag.
constexpr auto kPoll = std::chrono::milliseconds(5);
// Tries at opening when descriptors run out while other threads hold theirs for a moment.
constexpr int kDescriptorTries = 200;

// Descriptors to close and listers to wake, left by a thread's last turn with the lock: the
// system calls wait until the lock is let go, so that the other threads need not.
struct Deferred {
    std::vector<Directory> closing;
    std::size_t wakes = 0;
};
// Each thread's own, set while it takes part in a walk. A plain pointer: a thread-local object
// with a destructor crashed a lister at thread exit in the MinGW build.
thread_local Deferred* t_deferred = nullptr;

// While a thread takes part in a walk.
class Taking {
  public:
    Taking() { t_deferred = &deferred_; }
    ~Taking() { t_deferred = nullptr; }
    Taking(const Taking&) = delete;
    Taking& operator=(const Taking&) = delete;

  private:
    Deferred deferred_;
};

void retire(Directory& dir) {
    t_deferred->closing.push_back(std::move(dir));
}

} // namespace

unsigned Walker::machine_threads() {
    return std::min(usable_cores(), kMaxThreads);
}

struct Walker::Node {
    enum class State : unsigned char { Waiting, Listing, Listed, Failed };

    Node* parent = nullptr;
    NativeString name; // its name in the parent
    std::uint32_t depth = 0;
    std::atomic<State> state{State::Waiting}; // set under the lock; read without it once done
    EntryList entries;
    SysError error;
    Node* cut = nullptr;   // failed because this ancestor could no longer be reached
    bool skipped = false;  // counted with the report of an earlier folder cut off by `cut`
    bool lost = false;     // can no longer be reached: nothing below it will be opened
    bool reported = false; // lost, and what it cut off has been told
    std::vector<std::unique_ptr<Node>> children; // its subfolders, in listing order
    DirId id;
    Directory dir;            // held open for its subfolders to be opened from
    int users = 0;            // listers opening through `dir` right now
    std::size_t unopened = 0; // subfolders not yet opened
    std::size_t entry_bytes = 0;
    Node* prev = nullptr; // the queue of folders to list
    Node* next = nullptr;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees the folders below one at a time, so that a tree as deep as a path can go never
    // needs a stack frame per level.
    ~Node() {
        std::vector<std::unique_ptr<Node>> below;
        for (auto& c : children)
            if (c)
                below.push_back(std::move(c));
        while (!below.empty()) {
            std::unique_ptr<Node> n = std::move(below.back());
            below.pop_back();
            for (auto& c : n->children)
                if (c) // those already walked are freed
                    below.push_back(std::move(c));
            n->children.clear();
        }
    }

    std::size_t own_bytes() const { return sizeof(Node) + name.size() * sizeof(NativeChar); }
};

class Walker::Lookahead {
  public:
    Lookahead(const std::atomic<bool>* stop, std::size_t limit) : limit_(limit), stop_(stop) {}

    std::mutex m;
    std::condition_variable work_cv;  // listers: something to list, room freed, or the end
    std::condition_variable ready_cv; // the walking thread: a listing is done
    Node* root = nullptr;
    Node* awaited = nullptr;           // the folder the walking thread waits for
    std::atomic<bool> finished{false}; // set under the lock; also read without it while spinning
    // Bytes of listings and folders not yet walked: charged by listers under the lock, given
    // back by the walking thread without it.
    std::atomic<std::size_t> held{0};
    std::size_t peak = 0;
    std::uint64_t listed_by_listers = 0; // under the lock

    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

    void push(Node* n) {
        queued_.fetch_add(1, std::memory_order_relaxed);
        n->prev = tail_;
        n->next = nullptr;
        (tail_ ? tail_->next : head_) = n;
        tail_ = n;
    }
    void unlink(Node* n) {
        queued_.fetch_sub(1, std::memory_order_relaxed);
        (n->prev ? n->prev->next : head_) = n->next;
        (n->next ? n->next->prev : tail_) = n->prev;
        n->prev = n->next = nullptr;
    }

    void charge(std::size_t bytes) {
        const std::size_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        peak = std::max(peak, now);
    }
    // Listers that wait for room look again within kPoll.
    void release(std::size_t bytes) { held.fetch_sub(bytes, std::memory_order_relaxed); }
    bool full() const { return held.load(std::memory_order_relaxed) >= limit_; }

    // A lister thread: lists the newest folder found until the walk ends.
    void run() {
        Taking taking;
        std::unique_lock lock(m);
        for (;;) {
            if (finished || stopped()) {
                lock.unlock();
                settle();
                return;
            }
            if (!tail_ && !full()) {
                // New folders come often and are listed fast: look again for a moment
                // before sleeping, which costs more than a listing.
                lock.unlock();
                settle();
                for (int spin = 0; spin < 64 && queued_.load(std::memory_order_relaxed) == 0 &&
                                   !finished.load(std::memory_order_relaxed);
                     ++spin)
                    std::this_thread::yield();
                lock.lock();
            }
            if (!tail_ || full() || listing_ >= cap_) {
                if (!t_deferred->closing.empty() || t_deferred->wakes > 0) {
                    lock.unlock();
                    settle();
                    lock.lock();
                    continue;
                }
                ++idle_;
                work_cv.wait_for(lock, kPoll);
                --idle_;
                continue;
            }
            Node* n = tail_;
            unlink(n);
            n->state.store(Node::State::Listing, std::memory_order_relaxed);
            ++listing_;
            const bool retreated = !list(n, lock, false);
            --listing_;
            if (!retreated && n->state.load(std::memory_order_relaxed) == Node::State::Listed)
                ++listed_by_listers;
            if (retreated) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
            }
        }
    }

    // Opens and lists `n`, a Listing folder below the root, and queues its subfolders.
    // Called with the lock held; drops it while the system works. A lister (`walking` false)
    // that finds no descriptor even after giving back the held ones puts `n` back, lets fewer
    // listers work at once, and returns false; the walking thread waits for descriptors
    // instead, since it must get on.
    bool list(Node* n, std::unique_lock<std::mutex>& lock, bool walking) {
        // The nearest ancestor held open, and the folders between it and n.
        std::vector<Node*> chain;
        Node* anchor = n->parent;
        for (; anchor && !anchor->dir.is_open(); anchor = anchor->parent)
            chain.push_back(anchor);
        std::reverse(chain.begin(), chain.end());
        // Nothing below a folder found lost is opened any more.
        Node* cut = nullptr;
        if (lost_count_ > 0)
            for (Node* c = n->parent; c; c = c->parent)
                if (c->lost)
                    cut = c;
        if (cut || !anchor) {
            finish(n, lock, {}, cut ? cut->error : moved_away_error(), cut, false);
            return true;
        }
        ++anchor->users;
        Node* holder = anchor; // whose descriptor `from` is, or the last folder of the chain
        const Directory* from = &anchor->dir;
        Directory transient;
        SysError error;
        lock.unlock();
        settle();

        auto retreat = [&] {
            transient.close();
            lock.lock();
            release_user(holder);
            if (cap_ > 0)
                cap_ = std::max<std::size_t>(1, std::min(cap_, listing_) - 1);
            n->state.store(Node::State::Waiting, std::memory_order_relaxed);
            push(n);
            return false;
        };
        for (Node* c : chain) {
            Directory next = open(*from, c->name, error, lock, walking);
            if (!next.is_open() && out_of_descriptors(error) && !walking)
                return retreat();
            if (next.is_open()) {
                const DirId id = next.id();
                if (id.removed || !same_directory(id, c->id)) {
                    error = moved_away_error();
                    next.close();
                }
            }
            if (!next.is_open()) {
                cut = c;
                break;
            }
            lock.lock();
            // Hold a folder on the way open if more of its subfolders wait, so that they
            // need not climb the whole way again.
            if (c->unopened > 0 && !c->dir.is_open() && make_room(c->depth)) {
                c->dir = std::move(next);
                kept_.push_back(c);
                ++c->users;
                release_user(holder);
                holder = c;
                from = &c->dir;
                transient.close();
            } else {
                transient = std::move(next);
                from = &transient;
            }
            lock.unlock();
        }

        Directory mine;
        bool listed = false;
        if (!cut) {
            mine = open(*from, n->name, error, lock, walking);
            if (!mine.is_open() && out_of_descriptors(error) && !walking)
                return retreat();
            if (mine.is_open()) {
                listed = mine.list(n->entries, error, stop_);
                n->id = mine.id();
            } else if (from->id().removed) {
                // The folder it was to be opened from was removed: all that waits below it
                // is lost with it, and is told in one report.
                cut = from == &holder->dir ? holder : chain.back();
            }
        }
        if (cut)
            cut = highest_cut(n, cut, error);
        if (listed) {
            n->entry_bytes = n->entries.size() * (sizeof(std::uint32_t) + sizeof(EntryKind));
            for (std::size_t i = 0; i < n->entries.size(); ++i)
                n->entry_bytes += n->entries.name(i).size() * sizeof(NativeChar);
            for (std::size_t i = 0; i < n->entries.size(); ++i) {
                if (n->entries.kind(i) != EntryKind::Directory)
                    continue;
                auto child = std::make_unique<Node>();
                child->parent = n;
                child->name = n->entries.name(i);
                child->depth = n->depth + 1;
                n->children.push_back(std::move(child));
            }
        }
        transient.close();
        lock.lock();
        release_user(holder);
        finish(n, lock, std::move(mine), error, cut, listed);
        return true;
    }

    // The shallowest ancestor of `n` that can no longer be reached by name from the top (so
    // that one report covers all that was lost with it), or `guess` if every one still can;
    // `error` becomes the failure met there. Called without the lock; reads only fields that
    // are fixed once a folder is listed.
    Node* highest_cut(Node* n, Node* guess, SysError& error) {
        std::vector<Node*> path;
        for (Node* c = n->parent; c && c != root; c = c->parent)
            path.push_back(c);
        Directory at;
        const Directory* from = &root->dir;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            SysError why;
            Directory next = from->open_child((*it)->name, why);
            if (next.is_open()) {
                const DirId id = next.id();
                if (id.removed || !same_directory(id, (*it)->id)) {
                    why = moved_away_error();
                    next.close();
                }
            }
            if (!next.is_open()) {
                if (!out_of_descriptors(why)) {
                    error = why;
                    return *it;
                }
                return guess;
            }
            at = std::move(next);
            from = &at;
        }
        return guess;
    }

    // Marks every folder below `cut` that is still to be opened as skipped, and returns how
    // many, besides `first`, which is being reported.
    std::uint64_t skip_below(Node* cut, Node* first) {
        std::uint64_t count = 0;
        // Folders being listed now, or found later, fail with this cut after the report:
        // they are not told again.
        cut->reported = true;
        std::vector<Node*> stack{cut};
        while (!stack.empty()) {
            Node* n = stack.back();
            stack.pop_back();
            if (n != cut && n != first) {
                if (n->state == Node::State::Waiting) {
                    unlink(n);
                    n->cut = cut;
                    n->skipped = true;
                    n->state.store(Node::State::Failed, std::memory_order_release);
                    opened_one(n->parent);
                    ++count;
                } else if (n->state == Node::State::Failed && n->cut == cut && !n->skipped) {
                    n->skipped = true;
                    ++count;
                }
            }
            if (n->state == Node::State::Listed)
                for (const auto& c : n->children)
                    if (c) // those already walked are freed
                        stack.push_back(c.get());
        }
        first->skipped = true;
        return count;
    }

    // Before a walked folder is freed: its descriptor leaves the kept ones.
    void forget(Node* n) {
        if (n->dir.is_open() && n != root) {
            kept_.erase(std::find(kept_.begin(), kept_.end(), n));
            retire(n->dir);
        }
    }

    // Does what the last turn with the lock left; called without the lock.
    void settle() {
        t_deferred->closing.clear();
        for (; t_deferred->wakes > 0; --t_deferred->wakes)
            work_cv.notify_one();
    }

  private:
    // Opens `name` in `from`; when descriptors run out, gives back those held for later use
    // and tries again, for a while, since other threads give theirs back too.
    Directory open(const Directory& from, const NativeString& name, SysError& error,
                   std::unique_lock<std::mutex>& lock, bool walking) {
        std::size_t cap_before = 0;
        bool capped = false;
        for (int attempt = 0;; ++attempt) {
            Directory d = from.open_child(name, error);
            if (d.is_open() || !out_of_descriptors(error) || stopped() ||
                attempt == (walking ? kDescriptorTries : 1)) {
                if (capped) {
                    // The shortage is over for now: the listers may work again as before;
                    // those that still find none retreat on their own.
                    lock.lock();
                    cap_ = cap_before;
                    lock.unlock();
                }
                return d;
            }
            lock.lock();
            if (walking && !capped) {
                // The listers' descriptors come back as they finish.
                cap_before = cap_;
                cap_ = 0;
                capped = true;
            }
            for (std::size_t i = 0; i < kept_.size();) {
                if (kept_[i]->users == 0) {
                    kept_[i]->dir.close();
                    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
            lock.unlock();
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Room for one more kept folder at `depth`: the shallowest idle one makes way for a
    // deeper one, since the walk and the listers work deepest first.
    bool make_room(std::uint32_t depth) {
        if (kept_.size() < kKeptOpen)
            return true;
        Node* victim = nullptr;
        for (Node* k : kept_)
            if (k->users == 0 && (!victim || k->depth < victim->depth))
                victim = k;
        if (!victim || victim->depth >= depth)
            return false;
        retire(victim->dir);
        kept_.erase(std::find(kept_.begin(), kept_.end(), victim));
        return true;
    }

    void close_if_idle(Node* n) {
        if (n != root && n->dir.is_open() && n->users == 0 && n->unopened == 0) {
            retire(n->dir);
            kept_.erase(std::find(kept_.begin(), kept_.end(), n));
        }
    }
    void release_user(Node* n) {
        --n->users;
        close_if_idle(n);
    }
    void opened_one(Node* parent) {
        --parent->unopened;
        close_if_idle(parent);
    }

    void finish(Node* n, std::unique_lock<std::mutex>& lock, Directory dir, const SysError& error,
                Node* cut, bool listed) {
        (void)lock;
        opened_one(n->parent);
        if (cut) {
            lost_count_ += cut->lost ? 0 : 1;
            cut->lost = true;
            if (cut->error.reason.empty())
                cut->error = error;
        }
        if (!listed) {
            n->error = cut ? cut->error : error;
            n->cut = cut;
            for (Node* c = cut; c && !n->skipped; c = c->parent)
                n->skipped = c->reported;
            n->entries = EntryList();
            n->children.clear();
            n->state.store(Node::State::Failed, std::memory_order_release);
        } else {
            std::size_t bytes = n->entry_bytes;
            for (const auto& c : n->children)
                bytes += c->own_bytes();
            charge(bytes);
            n->unopened = n->children.size();
            if (!n->children.empty() && make_room(n->depth)) {
                n->dir = std::move(dir);
                kept_.push_back(n);
            }
            // The first subfolder goes last, to be taken first.
            n->state.store(Node::State::Listed, std::memory_order_release);
            for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
                push(it->get());
            // Wake only as many idle listers as there is new work for: waking them all
            // costs more than the listing itself.
            t_deferred->wakes = std::min(t_deferred->wakes + n->children.size(), idle_);
        }
        if (n == awaited)
            ready_cv.notify_one();
    }

    const std::size_t limit_;
    const std::atomic<bool>* stop_;
    std::size_t idle_ = 0;       // listers waiting for work
    std::size_t lost_count_ = 0; // folders found lost
    std::size_t listing_ = 0;    // listers at work
    std::size_t cap_ =
        static_cast<std::size_t>(-1); // how many may be, fewer once short of descriptors
    std::atomic<std::size_t> queued_{0};
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::vector<Node*> kept_;
};

bool Walker::walk_ahead(const NativeString& top, bool report_top_failure, unsigned threads) {
    SysError error;
    auto root = std::make_unique<Node>();
    root->dir = Directory::open_top(top, error);
    if (!root->dir.is_open()) {
        if (report_top_failure)
            visitor_.unreadable(top, error);
        return !stopped();
    }
    if (!root->dir.list(root->entries, error, stop_)) {
        // A listing cut short by a stop is no failure to read the folder.
        if (stopped())
            return false;
        visitor_.unreadable(top, error);
        return true;
    }
    root->id = root->dir.id();
    path_ = top;
    const std::uint64_t top_chars = path_length(top);
    if (!test_entries(root->entries, top.size(), top_chars))
        return false;

    Taking taking;
    Lookahead ahead(stop_, lookahead_limit_);
    ahead.root = root.get();
    for (std::size_t i = 0; i < root->entries.size(); ++i) {
        if (root->entries.kind(i) != EntryKind::Directory)
            continue;
        auto child = std::make_unique<Node>();
        child->parent = root.get();
        child->name = root->entries.name(i);
        child->depth = 1;
        ahead.charge(child->own_bytes());
        root->children.push_back(std::move(child));
    }
    root->entries = EntryList();
    if (root->children.empty())
        return !stopped();
    root->unopened = root->children.size();
    for (auto it = root->children.rbegin(); it != root->children.rend(); ++it)
        ahead.push(it->get());

    std::vector<std::thread> listers;
    for (unsigned i = 0; i < threads; ++i)
        listers.emplace_back([&ahead] { ahead.run(); });

    struct Step {
        Node* node;
        std::size_t next;
        std::size_t path_bytes;
        std::uint64_t path_chars;
    };
    std::vector<Step> stack{{root.get(), 0, top.size(), top_chars}};
    bool halted = false;
    // Walked folders whose subtrees are done are freed in batches, so that the walking
    // thread seldom takes the lock that the listers share.
    std::vector<std::unique_ptr<Node>> done;
    auto bury = [&](bool all) {
        if (done.empty() || (!all && done.size() < 256))
            return;
        std::size_t bytes = 0;
        {
            std::lock_guard lock(ahead.m);
            for (const auto& n : done) {
                ahead.forget(n.get());
                bytes += n->own_bytes();
            }
        }
        ahead.settle();
        ahead.release(bytes);
        done.clear();
    };
    auto free_child = [&](Step& at) {
        done.push_back(std::move(at.node->children[at.next - 1]));
        bury(false);
    };
    while (!stack.empty() && !halted) {
        Step& at = stack.back();
        if (at.next == at.node->children.size()) {
            stack.pop_back();
            if (!stack.empty())
                free_child(stack.back());
            continue;
        }
        Node* child = at.node->children[at.next++].get();
        path_.resize(at.path_bytes);
        const bool sep = needs_separator(path_);
        if (sep)
            path_.push_back(kSeparator);
        path_.append(child->name);
        const std::size_t child_bytes = path_.size();
        const std::uint64_t child_chars = at.path_chars + (sep ? 1 : 0) + path_length(child->name);

        std::uint64_t more = 0;
        // A lister is most likely at it already: wait a moment for it without the lock.
        for (int spin = 0;
             spin < 64 && child->state.load(std::memory_order_acquire) == Node::State::Listing;
             ++spin)
            std::this_thread::yield();
        if (child->state.load(std::memory_order_acquire) != Node::State::Listed) {
            std::unique_lock lock(ahead.m);
            for (;;) {
                const Node::State state = child->state.load(std::memory_order_acquire);
                if (state == Node::State::Listed || state == Node::State::Failed || stopped())
                    break;
                if (state == Node::State::Waiting) {
                    // No lister has taken it yet: list it here rather than wait.
                    ahead.unlink(child);
                    child->state.store(Node::State::Listing, std::memory_order_relaxed);
                    ahead.list(child, lock, true);
                } else {
                    ahead.awaited = child;
                    ahead.ready_cv.wait_for(lock, kPoll);
                    ahead.awaited = nullptr;
                }
            }
            if (stopped()) {
                halted = true;
                break;
            }
            if (child->state.load(std::memory_order_relaxed) == Node::State::Failed)
                more = child->skipped ? UINT64_MAX // told with an earlier folder
                       : child->cut   ? ahead.skip_below(child->cut, child)
                                      : 0;
        }
        ahead.settle();
        if (child->state.load(std::memory_order_relaxed) == Node::State::Failed) {
            if (more != UINT64_MAX)
                visitor_.unreadable(path_, with_more(child->error, more));
            free_child(at);
            continue;
        }
        if (!test_entries(child->entries, child_bytes, child_chars)) {
            halted = true;
            break;
        }
        ahead.release(child->entry_bytes);
        child->entries = EntryList();
        if (child->children.empty())
            free_child(at);
        else
            stack.push_back({child, 0, child_bytes, child_chars});
    }
    bury(true);

    {
        std::lock_guard lock(ahead.m);
        ahead.finished = true;
        peak_lookahead_ = std::max(peak_lookahead_, ahead.peak);
    }
    ahead.work_cv.notify_all();
    for (std::thread& t : listers)
        t.join();
    ahead.settle();
    listed_ahead_ += ahead.listed_by_listers;
    return !halted && !stopped();
}

} // namespace kestovar
