// Folders listed ahead of the walk by other threads.
//
// The walking thread runs the one-thread walk of walk.cpp, and every decision about a folder
// it cannot reach (climbing "..", reopening by name, cutting off, reporting) is its own. The
// listers only do what it would do next anyway, earlier: open a subfolder through a descriptor
// of its parent and list it. So the threads make the walk faster and never different.
//
// Invariants a maintainer must keep:
//
// 1. Opening. A lister opens a folder only with openat() (no link followed) relative to a
//    descriptor of its parent that is held open at that moment: Node::dir, a weak reference to
//    the Directory of the walk's frame or of a folder listed ahead. It never opens by name from
//    the top, never climbs "..", never reopens. When that descriptor has been closed, the
//    folders still waiting in it are left to the walking thread, which gets the parent back its
//    own way and then publishes it again. When the walking thread lists ahead itself (while it
//    waits, with few listers) it keeps to the same rule.
//
// 2. Claims. A published folder has one Slot per subfolder. Each slot leaves Free once, by a
//    compare-and-swap: to Walk when the walking thread comes to it first (it lists that folder
//    itself), or to Claimed by a lister, which then sets Slot::node and makes it Handed
//    (release). So every subfolder is listed once, by one thread, and the walk takes a
//    lister's node exactly when the one-thread walk would open that folder. The walking thread
//    claims its next folder without the lock; listers claim under it.
//    With kHelpBelow listers or more and quick listings (keeps_next(); on a slow share, where a
//    listing may hang, a lister's is the one to wait for), the subfolder the walk opens next is
//    made Walk when the walking thread publishes the folder, before anyone may claim it: the
//    walk opens slot `next` at once, so a lister that took it would start no sooner than the
//    walk, and the walk would wait for the handover besides. A slot already Walk is the walk's
//    when it comes to it.
//
// 3. States. A Node has one state (Node::State). It is made Listing by the lister that claims
//    it and leaves Listing once, with release, after everything it tells has been written; the
//    walk reads a node's results only after it saw the state leave Listing (acquire).
//    GivenBack hands the folder back to the walk (a lister short of descriptors or memory, or
//    cut short by a signal), which then opens it itself. A folder of the walk published by
//    the walking thread is a Node made Listed.
//
// 4. Order. The work heap gives listers the published folder whose next Free subfolder comes
//    first in the walk (Position::before), so that they list what the walk needs next rather
//    than what it needs last; a folder listed ahead goes on the heap with its own subfolders.
//    Which thread lists a folder never changes what the walk finds, only how soon.
//
// 5. Locking. One lock, m_ (a BriefLock: its critical sections are a few dozen instructions),
//    guards the work heap, the fields marked "under the lock" and the sleeping. The walking
//    thread takes it to publish a folder, to sleep, to wake listers waiting for room, and to
//    list ahead while it waits; its take() of a folder already listed takes no lock. No system
//    call runs under the lock: a wake-up is decided under it and sent once it is let go
//    (Wakes), since a thread woken while it is held would only sleep again on it; and the
//    walking thread, waking listers for a pile it handed over, only tries it (wake_for_pile).
//    Nothing that may be the last owner of a Node or a Directory is let go under it
//    (Node::~Node and closing take the lock): such references go to a trash list, emptied
//    once the lock is let go. A thread that finds m_ held sleeps on the lock's
//    own mutex and condition variable, never on std::atomic::wait, which loses wake-ups where
//    the library has no futex (MinGW): a lister asleep on a free m_ never finishes its folder.
//
// 6. Lifetimes. Nodes are shared: a parent's slots, the walk's frame, the work heap and the
//    lister at work own them. A Directory is owned by a frame or a Node and, for the length of
//    one openat() or of growing the descriptor table (7), by the lister working through it;
//    whoever lets go last closes it, so no thread waits for another to close. The listers own
//    this object too. shut_down() waits up to kShutDownWait for the listers to leave; one
//    still stuck in the system then (a hung listing) is detached, and frees what it holds when
//    it returns. A walk never waits for a lister once a stop is requested: the stop wakes it
//    (wake()); growing the table is no listing and never hangs. Only a listing the walking
//    thread makes itself can hold it in the system; a signal then cuts it short, and the
//    listing sees the stop rather than trying again.
//    What the walking thread lets go of (its frames' descriptors, the nodes and listings it has
//    walked) goes to the pile, through an outbox of its own, and a lister frees it when it
//    next looks for work: closing a descriptor frees the system's copy of the listing, which
//    costs the walk more than the listing did. The walking thread only tries the pile's lock,
//    never waits for it, and lets go itself of whatever the pile has no room for. end_walk()
//    frees what is left and waits for listers still freeing, so that no walk leaves a
//    descriptor open behind it.
//
// 7. Descriptor budget. descriptors_ counts every descriptor the walk holds in any thread,
//    those only a lister still holds (waiting to be closed) and those being opened. A folder is
//    claimed only while it is below budget_ (Walker::ahead_budget: a quarter of the descriptors
//    free when the walk starts, within [kAheadDescriptors, kAheadDescriptorsMost]). The walking
//    thread never waits for it and holds at most kOpenWindow + 2 of its own besides, so a walk
//    never holds more than budget_ + kOpenWindow + 2. A descriptor goes to the pile only while
//    the count is below budget_, and listers claim only below budget_ - pile_reserve(): the
//    pile's descriptors are counted as the listers' are, and leave the bound as it is. When
//    descriptors are scarce (a budget of kAheadDescriptors) and all but spent (kBudgetSlack),
//    a folder listed ahead whose subfolders are all claimed gives its descriptor back; the
//    walk then opens it again from its parent, and keeps the listing only if it is still the
//    same folder. Walker::walk uses the listers only while kFreeForAhead descriptors are free.
//    Once the budget is known, the first lister to come grows the process's descriptor table
//    to all the walk may hold (reserve_descriptors), through a descriptor of the walk and a
//    copy of it counted here, and end_walk() waits for it. Each growing of a table that
//    threads share makes the thread that grows it, and every thread that then opens past its
//    old end, wait for the system; growing it one doubling at a time stalled them all at each.
//
// 8. Memory. A folder waiting to be listed is its name in its parent's Subdirs plus a Slot; a
//    Node exists for a folder claimed by a lister or published by the walk. No folder is
//    claimed while the listings held ahead (bytes_) reach the limit; each lister finishes the
//    one it claimed, so they hold at most the limit plus one listing per lister. The pile and
//    the outbox hold at most kPileMost things and kPileBytesMost bytes of listings besides. With
//    path patterns a node carries its path from the top, counted with its listing.
//
// 9. Waiting. Listers sleep on work_cv_ until there is a folder they may claim, and on
//    room_cv_ until there is room again for a share of the budget and the limit (kRoomShare),
//    not for one more folder; the walk sleeps on ready_cv_ for a folder a lister is listing,
//    until it is done or wake() tells of a stop. Before sleeping either looks again for a while
//    (at most kSpinMost, for the walk about as long as a listing takes), since a wake-up costs
//    more than that. New work wakes one sleeping lister only when none is looking; a lister
//    that takes work and leaves more behind wakes the next, so there is no wake-up per folder.
//
// 10. Worth. While listings take less than the floor (Walker::kAheadFloor, smoothed over the
//    last few), the walk publishes nothing and lists alone; nor does it in the first
//    folders of a walk (Walker::kWarmUpFolders). While listings wait on the system
//    (kSlowListing), the walk adds a lister each time it has to wait, up to kMaxListers.
//
// 11. Walks. The listers serve every walk of one Walker; each walk has its number, and what a
//    lister finds for an earlier one is let go.
//
// KESTOVAR_WALK_CHECK states these where they can be checked; the checked build of the walk
// tests runs with them.
#include "walk_ahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <new>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <dirent.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestovar {

namespace {

using Clock = std::chrono::steady_clock;

// One turn of a wait that looks again: a pause for the core, not a trip to the scheduler.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

} // namespace

void BriefLock::pause() {
    relax();
}

namespace {

// Looks at `ready` again until it is true or `most` has passed; returns what it saw last.
template <class Ready> bool look_again(Ready ready, Clock::duration most) {
    if (ready())
        return true;
    const auto until = Clock::now() + most;
    for (unsigned turn = 1;; ++turn) {
        relax();
        if (ready())
            return true;
        if (turn % 64 == 0 && Clock::now() >= until)
            return false;
    }
}

} // namespace

std::uint64_t free_descriptors() {
#ifdef _WIN32
    return UINT64_MAX;
#else
    const std::uint64_t limit = descriptor_limit();
    std::uint64_t used = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) // none left to count them by, or nothing to count them by: trust the limit
        return errno == EMFILE || errno == ENFILE ? 0 : limit;
    while (const dirent* e = ::readdir(d))
        used += e->d_name[0] != '.';
    ::closedir(d);
    used = used > 0 ? used - 1 : 0; // the one that listed them
    return limit > used ? limit - used : 0;
#endif
}

Walker::Position::~Position() {
    std::shared_ptr<const Position> p = std::move(up);
    // Alone with it (positions are never weakly referenced), this is its last owner.
    while (p && p.use_count() == 1)
        p = std::move(const_cast<Position&>(*p).up);
}

bool Walker::Position::before(const Position& a, std::size_t i, const Position& b, std::size_t j) {
    // A sequence of indexes, as its last index and the position of the rest.
    struct Seq {
        std::size_t index;
        const Position* rest;
        std::uint32_t depth;
        Seq rest_of() const { return {rest->index, rest->up.get(), rest->depth}; }
        bool same(const Seq& o) const { return index == o.index && rest == o.rest; }
    };
    Seq x{i, &a, a.depth + 1}, y{j, &b, b.depth + 1};
    while (x.depth > y.depth)
        x = x.rest_of();
    if (x.same(y) && a.depth != b.depth)
        return false; // b's subfolder is an ancestor of a's: it comes first
    while (y.depth > x.depth)
        y = y.rest_of();
    if (x.same(y))
        return a.depth < b.depth; // a's subfolder is an ancestor of b's, or both are one
    while (x.rest != y.rest && x.depth > 1) {
        x = x.rest_of();
        y = y.rest_of();
    }
    return x.index < y.index;
}

Walker::Node::~Node() {
    std::vector<std::shared_ptr<Node>> below;
    for (std::size_t i = 0; i < slot_count; ++i)
        if (slots[i].node)
            below.push_back(std::move(slots[i].node));
    while (!below.empty()) {
        std::shared_ptr<Node> n = std::move(below.back());
        below.pop_back();
        if (!n)
            continue;
        if (n->owner)
            n->owner->uncharge(*n); // never taken by the walk
        if (n->slot_count == 0)
            continue; // nothing below it
        // Listers get hold of a published node only under the lock: alone with it there, this
        // is its last owner, and takes what lies below before letting it go.
        std::unique_lock<BriefLock> lock(n->owner->m_);
        if (n.use_count() == 1) {
            for (std::size_t i = 0; i < n->slot_count; ++i)
                if (n->slots[i].node)
                    below.push_back(std::move(n->slots[i].node));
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
            std::lock_guard<BriefLock> lock(m_);
            ++running_;
        }
        try {
            threads_.emplace_back([self = shared_from_this(), slot] { self->run(slot); });
        } catch (const std::exception&) { // no thread: go on with those that started
            std::lock_guard<BriefLock> lock(m_);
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
        std::lock_guard<BriefLock> lock(m_);
        quit_ = true;
        cut_short_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    ready_cv_.notify_all();
    {
        Lock lock(m_);
        gone_cv_.wait_for(lock, kShutDownWait, [&] { return running_ == 0; });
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
    {
        std::lock_guard<BriefLock> lock(m_);
        budget_ = budget;
        ++walk_;
        bytes_ = 0;
        KESTOVAR_WALK_CHECK(work_.empty() && !reserve_.through && !reserving_);
        cut_short_ = false;
    }
    room_cv_.notify_all(); // what an earlier walk held is no longer counted
}

void Walker::Lookahead::set_budget(std::size_t budget) {
    {
        std::lock_guard<BriefLock> lock(m_);
        budget_ = budget;
    }
    room_cv_.notify_all();
}

void Walker::Lookahead::end_walk() {
    std::vector<Work> gone;
    helper_ = Helper();
    Reserve dropped;
    {
        Lock lock(m_);
        ++walk_; // whatever is still being listed belongs to no walk now
        bytes_ = 0;
        gone = drop_work();
        cut_short_ = true;
        if (reserve_.through) { // asked for and never taken
            dropped = std::move(reserve_);
            reserving_ = false;
        }
        // A lister growing the table holds a descriptor of the walk: one wait for the system.
        ready_cv_.wait(lock, [&] { return !reserving_.load(); });
    }
    dropped.through.reset();
    // What the walk let go of is closed before it returns, by a lister at it now or here.
    outbox_.clear();
    outbox_bytes_ = 0;
    pile_wake_owed_ = false; // the pile goes now
    std::vector<Litter> hand;
    clear_pile(hand);
    while (clearing_.load(std::memory_order_acquire) != 0)
        std::this_thread::yield(); // a few closes at most
}

void Walker::Lookahead::add_work(std::shared_ptr<Node> node, Wakes& wakes) {
    KESTOVAR_WALK_CHECK(node->pos && node->slot_count > 0);
    const std::size_t next = node->next;
    work_.push_back({std::move(node), next});
    std::push_heap(work_.begin(), work_.end(), after);
    wake_listers(wakes);
}

// A waiter tests its condition and sleeps under m_, and each wake-up is decided under m_
// after the change it tells of: sent after m_ is let go, it still finds the waiter asleep or
// finds it will not sleep.
void Walker::Lookahead::send(Wakes& w) {
    if (w.work)
        work_cv_.notify_one();
    if (w.ready)
        ready_cv_.notify_one();
    if (w.room)
        room_cv_.notify_all();
    w = Wakes();
}

std::vector<Walker::Lookahead::Work> Walker::Lookahead::drop_work() {
    std::vector<Work> gone;
    gone.swap(work_);
    return gone;
}

void Walker::Lookahead::record(Clock::duration took) {
    // Races between threads lose an update now and then, which a smoothed figure can spare.
    const bool was = worth();
    const auto cost = cost_.load(std::memory_order_relaxed);
    cost_.store(cost + (took - cost) / kCostSmoothing, std::memory_order_relaxed);
    if (!was && worth()) {
        // Listings have grown slow: the listers are worth their cost. Taking m_ orders the
        // change before any lister's test of worth() under it.
        { std::lock_guard<BriefLock> lock(m_); }
        work_cv_.notify_all();
        room_cv_.notify_all();
    }
}

void Walker::Lookahead::observe(Clock::duration took) {
    record(took);
}

bool Walker::Lookahead::room() const {
    const std::size_t budget = budget_.load(std::memory_order_relaxed);
    return bytes_.load(std::memory_order_relaxed) < limit_ &&
           descriptors_.load(std::memory_order_relaxed) < budget - pile_reserve(budget);
}

// New work: a lister still looking takes it without a wake-up; else one sleeper is woken, and
// it wakes the next if it leaves work behind.
void Walker::Lookahead::wake_listers(Wakes& wakes) {
    pushes_.fetch_add(1, std::memory_order_release);
    if (idle_ > 0 && looking_.load(std::memory_order_acquire) == 0 && worth())
        wakes.work = true;
}

void Walker::Lookahead::closed() {
    [[maybe_unused]] const std::size_t was = descriptors_.fetch_sub(1);
    KESTOVAR_WALK_CHECK(was > 0); // every descriptor is counted once, and let go once
    room_given_back();
}

// Pairs with the lister that sets want_room_ and then looks at the room again under the lock.
// Listers waiting for room are woken together once the walk has taken a good share of what
// they listed (kRoomShare), not once per descriptor closed.
void Walker::Lookahead::room_given_back() {
    auto roomy = [&] {
        const std::size_t budget = budget_.load(std::memory_order_relaxed);
        return bytes_.load(std::memory_order_relaxed) <= limit_ - limit_ / kRoomShare &&
               descriptors_.load(std::memory_order_relaxed) <=
                   budget - std::max(kBudgetSlack, budget / kRoomShare);
    };
    if (want_room_.load() && roomy()) {
        Wakes wakes;
        {
            std::lock_guard<BriefLock> lock(m_);
            if (want_room_ && roomy()) {
                want_room_ = false;
                wakes.room = true;
            }
        }
        send(wakes);
    }
}

void Walker::Lookahead::uncharge(Node& n) {
    if (n.charged == 0)
        return;
    const std::size_t charged = std::exchange(n.charged, 0);
    if (n.walk != walk_.load(std::memory_order_relaxed))
        return; // counted for a walk that is over
    std::size_t now = bytes_.load(std::memory_order_relaxed);
    while (!bytes_.compare_exchange_weak(now, now - std::min(now, charged),
                                         std::memory_order_relaxed)) {
    }
    if (want_room_.load(std::memory_order_relaxed))
        room_given_back();
}

std::size_t Walker::Lookahead::Litter::bytes() const {
    return node ? node->entries.bytes() : entries.bytes();
}

void Walker::Lookahead::pile(Litter& litter) {
    if (pile_wake_owed_)
        wake_for_pile();
    const std::size_t bytes = litter.bytes();
    if (listers_ == 0 || outbox_.size() + piled_.load(std::memory_order_relaxed) >= kPileMost ||
        outbox_bytes_ + piled_bytes_.load(std::memory_order_relaxed) + bytes > kPileBytesMost)
        return; // let go by the caller, here
    try {
        outbox_.push_back(std::move(litter)); // leaves `litter` whole if it throws
    } catch (const std::bad_alloc&) {
        return;
    }
    outbox_bytes_ += bytes;
    if (outbox_.size() >= kOutboxBatch)
        hand_over_outbox();
}

void Walker::Lookahead::hand_over_outbox() {
    std::unique_lock<BriefLock> lock(pile_m_, std::try_to_lock);
    if (!lock)
        return; // a lister is taking the pile: the next batch goes with this one
    try {
        if (pile_.empty())
            pile_.swap(outbox_); // the outbox keeps the room the pile had
        else
            std::move(outbox_.begin(), outbox_.end(), std::back_inserter(pile_));
    } catch (const std::bad_alloc&) {
        return; // kept in the outbox
    }
    outbox_.clear();
    piled_bytes_.store(piled_bytes_.load(std::memory_order_relaxed) + outbox_bytes_,
                       std::memory_order_relaxed);
    outbox_bytes_ = 0;
    piled_.store(pile_.size()); // before want_room_ is read: pairs with idle()
    lock.unlock();
    // Listers asleep for want of room would otherwise never free it: the descriptors of the
    // pile may be the room they wait for.
    if (want_room_.load())
        wake_for_pile();
}

void Walker::Lookahead::wake_for_pile() {
    // m_ is taken only if free: a lister between its look at the pile and its sleep holds it,
    // and the wake-up is owed until the next try. One that sleeps meanwhile is woken then, or
    // by whatever gives room back; nothing waits on it but the listers themselves.
    if (!m_.try_lock()) {
        pile_wake_owed_ = true;
        return;
    }
    m_.unlock();
    pile_wake_owed_ = false;
    room_cv_.notify_one();
}

void Walker::Lookahead::discard(std::shared_ptr<Directory>& dir) {
    Litter l;
    l.dir = std::move(dir);
    // Kept open a while longer only while that leaves the budget unspent: a descriptor the
    // walk keeps back is one it could have closed, so listers may claim one fewer (7).
    if (l.dir && l.dir.use_count() == 1 && l.dir->is_open() &&
        descriptors_.load(std::memory_order_relaxed) < budget_.load(std::memory_order_relaxed))
        pile(l);
}

void Walker::Lookahead::discard(std::shared_ptr<Node>& node) {
    Litter l;
    l.node = std::move(node);
    if (l.node && l.node.use_count() == 1)
        pile(l);
}

void Walker::Lookahead::discard(EntryList& entries) {
    Litter l;
    l.entries = std::move(entries);
    entries = EntryList();
    pile(l);
}

void Walker::Lookahead::clear_pile(std::vector<Litter>& hand) {
    if (piled_.load(std::memory_order_relaxed) == 0)
        return;
    {
        std::lock_guard<BriefLock> lock(pile_m_);
        if (pile_.empty())
            return;
        hand.swap(pile_); // the pile keeps the room `hand` had
        piled_.store(0, std::memory_order_relaxed);
        piled_bytes_.store(0, std::memory_order_relaxed);
        clearing_.fetch_add(1, std::memory_order_relaxed); // seen by whoever takes pile_m_ next
    }
    hand.clear(); // closes descriptors: their deleters count them closed
    clearing_.fetch_sub(1, std::memory_order_release);
}

std::shared_ptr<Directory> Walker::Lookahead::adopt(Directory dir) {
    std::shared_ptr<Directory> held = holder();
    ++descriptors_;
    *held = std::move(dir);
    return held;
}

void Walker::Lookahead::publish(Frame& frame, NativeView relative) {
    KESTOVAR_WALK_CHECK(frame.dir && frame.subs && frame.next < frame.subs->size());
    if (listers_ == 0) { // the first folder worth listing ahead: now the listers pay
        if (grew_ || start(wanted_) == 0) {
            grew_ = true;
            return;
        }
    }
    std::shared_ptr<Node> made;
    std::unique_ptr<Slot[]> slots;
    const std::size_t reserve = keeps_next() ? 1 : 0;
    if (!frame.node) {
        made = std::make_shared<Node>();
        made->state.store(Node::State::Listed, std::memory_order_relaxed);
        made->subs = frame.subs;
        made->owner = this;
        if (filter_ && filter_->exclude && filter_->exclude->needs_paths())
            made->relative = NativeString(relative);
    }
    if (!frame.node ? true : !frame.node->slots) {
        slots = std::make_unique<Slot[]>(frame.subs->size());
        // Passed already, and, with enough listers, the next one, which the walk opens at
        // once: a lister that took it would start no sooner than the walk, and the walk would
        // wait for the handover. With few, the walk lists ahead itself while it waits instead.
        for (std::size_t i = 0; i < frame.next + reserve; ++i)
            slots[i].claim.store(Slot::Walk, std::memory_order_relaxed);
    } else if (reserve) {
        std::uint8_t free = Slot::Free;
        frame.node->slots[frame.next].claim.compare_exchange_strong(free, Slot::Walk,
                                                                    std::memory_order_acq_rel);
    }
    Lock lock(m_);
    if (made) {
        made->walk = walk_;
        frame.node = std::move(made);
    }
    Node& n = *frame.node;
    KESTOVAR_WALK_CHECK(n.subs == frame.subs && n.done());
    if (slots) {
        n.slots = std::move(slots);
        n.slot_count = n.subs->size();
        n.owner = this;
    }
    n.dir = frame.dir;
    n.next = std::max(n.next, frame.next + reserve);
    if (!n.pos)
        n.pos = frame.pos;
    Wakes wakes;
    if (n.next < n.slot_count)
        add_work(frame.node, wakes);
    lock.unlock();
    send(wakes);
}

// The node of a slot a lister claimed: it is set within a few instructions of the claim.
std::shared_ptr<Walker::Node> Walker::Lookahead::handed_over(Slot& slot) {
    for (unsigned turn = 1; slot.claim.load(std::memory_order_acquire) != Slot::Handed; ++turn)
        if (turn % 256 == 0)
            std::this_thread::yield(); // the lister lost its core while it held the lock
        else
            relax();
    KESTOVAR_WALK_CHECK(slot.node != nullptr);
    return std::move(slot.node);
}

// Waits for a lister to finish `node`: looks again for about as long as a listing takes, then
// sleeps until it is done or a stop wakes the walk. Returns whether it is done.
bool Walker::Lookahead::wait_listed(Node& node, const std::atomic<bool>* stop) {
    const auto spin = std::min<Clock::duration>(cost_.load() * 2, kSpinMost);
    if (node.done())
        return true;
    // While listings are quick and listers few, list what comes next rather than wait: on few
    // cores the walking thread is one of the listers. With more, what it waits for is ready
    // sooner than a listing of its own would be; and not on slow shares, where a listing may
    // hang.
    while (listers_ < kHelpBelow && cost_.load(std::memory_order_relaxed) < kSlowListing &&
           !node.done() && !(stop && stop->load(std::memory_order_relaxed))) {
        make_spare(helper_);
        Lock lock(m_);
        const bool listed = list_one(lock, helper_, stop ? stop : &cut_short_);
        lock.unlock();
        helper_.trash.clear();
        if (!listed)
            break;
    }
    if (node.done())
        return true;
    if (look_again([&] { return node.done(); }, spin))
        return true;
    grow_for_slow_listings();
    Lock lock(m_);
    while (!node.done() && !(stop && stop->load())) {
        awaited_ = &node;
        ready_cv_.wait(lock);
        awaited_ = nullptr;
    }
    return node.done();
}

// The walk waits on the system, not on the cores: one more lister, up to the most.
void Walker::Lookahead::grow_for_slow_listings() {
    if (grew_ || listers_ >= kMaxListers || cost_.load() < kSlowListing)
        return;
    const unsigned before = listers_;
    grew_ = start(1) == before; // none could start: try no more
}

std::shared_ptr<Walker::Node> Walker::Lookahead::take(Node& parent, std::size_t index,
                                                      const std::atomic<bool>* stop,
                                                      std::shared_ptr<Directory>& dir) {
    if (index >= parent.slot_count)
        return nullptr; // never published
    Slot& slot = parent.slots[index];
    std::uint8_t free = Slot::Free;
    if (slot.claim.compare_exchange_strong(free, Slot::Walk, std::memory_order_acq_rel))
        return nullptr; // the walk lists it itself
    if (free == Slot::Walk)
        return nullptr; // kept for the walk when its folder was published
    KESTOVAR_WALK_CHECK(free == Slot::Claimed || free == Slot::Handed);
    std::shared_ptr<Node> got = handed_over(slot);
    if (!wait_listed(*got, stop))
        return nullptr; // stopped: let go of it, the lister finishes on its own
    KESTOVAR_WALK_CHECK(got->walk == walk_.load() || got->state == Node::State::GivenBack);
    uncharge(*got);
    dir = got->own.exchange(nullptr);
    return got;
}

void Walker::Lookahead::wake() {
    { std::lock_guard<BriefLock> lock(m_); } // orders the stop before the walk's test under m_
    ready_cv_.notify_all();
}

std::size_t Walker::Lookahead::peak_bytes() const {
    std::lock_guard<BriefLock> lock(m_);
    return peak_bytes_;
}

// Claims the next subfolder to list: from the newest published folder that still has one and
// whose descriptor is open. Called with the lock; stale entries go to `trash`.
bool Walker::Lookahead::next_work(Lock&, std::shared_ptr<Node>& parent,
                                  std::shared_ptr<Directory>& from, std::size_t& index,
                                  std::vector<std::shared_ptr<void>>& trash) {
    const unsigned walk = walk_.load(std::memory_order_relaxed);
    while (!work_.empty()) {
        Node& n = *work_.front().node;
        std::shared_ptr<Directory> d = n.dir.lock();
        if (d && n.walk == walk) {
            for (; n.next < n.slot_count; ++n.next) {
                std::uint8_t free = Slot::Free;
                if (n.slots[n.next].claim.compare_exchange_strong(free, Slot::Claimed,
                                                                  std::memory_order_acq_rel))
                    break;
            }
            if (n.next < n.slot_count) {
                index = n.next++;
                parent = work_.front().node;
                from = std::move(d);
                std::pop_heap(work_.begin(), work_.end(), after);
                if (n.next < n.slot_count) { // back in its place, by its next subfolder
                    work_.back().next = n.next;
                    std::push_heap(work_.begin(), work_.end(), after);
                } else {
                    // With all its subfolders claimed, a folder listed ahead needs its
                    // descriptor no more. Given back only when descriptors are scarce: the
                    // walking thread then opens it again, which pays only if the listers
                    // would otherwise stand still.
                    if (budget_ <= Walker::kAheadDescriptors &&
                        descriptors_.load() + kBudgetSlack >= budget_)
                        if (auto own = n.own.exchange(nullptr))
                            trash.push_back(std::move(own));
                    trash.push_back(std::move(work_.back().node));
                    work_.pop_back();
                }
                return true;
            }
        }
        // Done, gone, or its descriptor closed: the walk's now.
        trash.push_back(std::move(d));
        std::pop_heap(work_.begin(), work_.end(), after);
        trash.push_back(std::move(work_.back().node));
        work_.pop_back();
    }
    return false;
}

// Claims one folder, lists it and makes it known: what a lister does, and what the walking
// thread does while it waits. Called with the lock, returns with it; false when there was
// nothing to claim or no room. `spare` is a node made ahead, `trash` what to let go of
// without the lock; `stop` ends the listing early.
bool Walker::Lookahead::list_one(Lock& lock, Helper& h, const std::atomic<bool>* stop) {
    if (reserve_.through && &h != &helper_) {
        grow_table(lock);
        return true;
    }
    std::shared_ptr<Node> parent;
    std::shared_ptr<Directory> from;
    std::size_t index = 0;
    if (!h.spare || !worth() || !room() || !next_work(lock, parent, from, index, h.trash))
        return false;
    Slot& s = parent->slots[index];
    KESTOVAR_WALK_CHECK(s.claim.load() == Slot::Claimed && !s.node);
    std::shared_ptr<Node> node = std::move(h.spare);
    node->walk = walk_.load(std::memory_order_relaxed);
    s.node = node;
    s.claim.store(Slot::Handed, std::memory_order_release);
    ++descriptors_; // the one about to be opened
    Wakes wakes;
    wakes.work = !work_.empty() && idle_ > 0 && looking_.load() == 0 && room(); // work left behind
    lock.unlock();
    send(wakes);
    h.trash.clear();
    if (&h != &helper_)
        clear_pile(h.litter);
    make_spare(h);
    const Node::State state = list(*node, *parent, *from, index, stop);
    from.reset(); // may close the parent's descriptor, if the walk let go of it
    parent.reset();
    lock.lock();
    finish(lock, node, state, wakes);
    h.trash.push_back(std::move(node)); // may be its last owner, if the walk has passed it
    if (wakes.any()) {
        lock.unlock();
        send(wakes);
        lock.lock();
    }
    return true;
}

void Walker::Lookahead::reserve_descriptors(std::shared_ptr<Directory> through,
                                            std::uint64_t count) {
    std::lock_guard<BriefLock> lock(m_);
    if (count <= grown_to_ || reserving_)
        return;
    reserve_ = {std::move(through), count};
    reserving_ = true;
}

// Grows the table while the walk goes on: the other listers claim as before, and their opens
// wait for the growing only once the old table is full.
void Walker::Lookahead::grow_table(Lock& lock) {
    Reserve job = std::move(reserve_);
    reserve_ = Reserve();
    lock.unlock();
    ++descriptors_; // the copy it is grown by, closed at once
    job.through->reserve_descriptors(job.count);
    closed();
    job.through.reset(); // may close it, if the walk has let go of it
    lock.lock();
    grown_to_ = std::max(grown_to_, job.count);
    reserving_ = false;
    lock.unlock();
    ready_cv_.notify_all(); // end_walk() may wait for it
    lock.lock();
}

void Walker::Lookahead::make_spare(Helper& h) {
    if (h.spare)
        return;
    try {
        h.spare = std::make_shared<Node>();
        h.spare->owner = this;
    } catch (const std::bad_alloc&) { // no node: the walk lists alone meanwhile
    }
}

void Walker::Lookahead::run(unsigned slot) {
    Helper h;
    make_spare(h);
    Lock lock(m_);
    while (!quit_) {
        if (list_one(lock, h, &cut_short_))
            continue;
        if (!h.trash.empty() || !h.spare) {
            lock.unlock();
            h.trash.clear();
            if (!h.spare) {
                make_spare(h);
                if (!h.spare)
                    std::this_thread::sleep_for(kSpinMost); // short of memory
            }
            lock.lock();
            continue;
        }
        idle(lock, h);
    }
    lock.unlock();
    h = Helper();
    lock.lock();
    --running_;
    ended_[slot] = 1;
    lock.unlock();
    gone_cv_.notify_all(); // this object lives on in the thread's own reference
}

// Nothing to claim: looks again for a while, since new folders come every few microseconds
// while the walk is busy, then sleeps until woken.
void Walker::Lookahead::idle(Lock& lock, Helper& h) {
    if (quit_)
        return;
    if (worth() && !room() && !work_.empty()) {
        // Told first, then the pile looked at: the walking thread hands a pile over first,
        // then looks whether anyone waits (hand_over_outbox), so one of them sees the other.
        want_room_ = true;
        if (piled_.load() > 0) { // room of its own making, maybe
            lock.unlock();
            clear_pile(h.litter);
            lock.lock();
            return;
        }
        if (room())
            return;          // given back meanwhile
        room_cv_.wait(lock); // not counted idle: new work is no use to it
        return;
    }
    const unsigned seen = pushes_.load(std::memory_order_acquire);
    looking_.fetch_add(1);
    lock.unlock();
    clear_pile(h.litter);
    const bool more = look_again([&] { return pushes_.load(std::memory_order_acquire) != seen; },
                                 worth() ? Clock::duration(kSpinMost) : Clock::duration::zero());
    lock.lock();
    looking_.fetch_sub(1);
    if (more || quit_ || pushes_.load() != seen)
        return;
    ++idle_;
    work_cv_.wait(lock);
    --idle_;
}

// Opens subfolder `name` through `from`, its parent's descriptor, and lists it into `node`.
// Runs without the lock; returns the state that finish() gives the node.
Walker::Node::State Walker::Lookahead::list(Node& node, const Node& parent, Directory& from,
                                            std::size_t index, const std::atomic<bool>* stop) {
    SysError error;
    const auto began = Clock::now();
    Directory dir = from.open_child(parent.subs->name(index), error);
    Node::State state = Node::State::Listed;
    bool kept = false; // its descriptor went to node.own, whose deleter counts it closed
    try {
        if (!dir.is_open()) {
            node.error = error;
            state = out_of_descriptors(error) || interrupted(error) ? Node::State::GivenBack
                                                                    : Node::State::Unopened;
        } else {
            node.id = dir.id();
            if (filter_ && filter_->other_device(node.id)) {
                // Another file system: listed as empty, so that nothing below is entered.
            } else if (!dir.list(node.entries, error, stop)) {
                node.error = error;
                node.entries = EntryList();
                state = Node::State::Unlisted;
            } else {
                auto subs = std::make_shared<Subdirs>();
                const ExcludeSet* exclude = filter_ ? filter_->exclude.get() : nullptr;
                // Path patterns match the path from the top, which the parent's gives.
                NativeString relative;
                const bool paths = exclude && exclude->needs_paths();
                if (paths) {
                    relative = parent.relative;
                    if (!relative.empty())
                        relative.push_back(kSeparator);
                    relative.append(parent.subs->name(index));
                }
                NativeString path;
                auto left_out = [&](NativeView name) {
                    if (!exclude)
                        return false;
                    if (!paths)
                        return exclude->match(name, 0, true) != ExcludeSet::npos;
                    path.assign(relative);
                    path.push_back(kSeparator);
                    path.append(name);
                    return exclude->match(path, relative.size() + 1, true) != ExcludeSet::npos;
                };
                for (std::size_t i = 0; i < node.entries.size(); ++i)
                    if (node.entries.kind(i) == EntryKind::Directory &&
                        !left_out(node.entries.name(i))) {
                        subs->names.append(node.entries.name(i));
                        subs->ends.push_back(static_cast<std::uint32_t>(subs->names.size()));
                    }
                if (subs->size() > 0) {
                    node.relative = std::move(relative);
                    auto slots = std::make_unique<Slot[]>(subs->size());
                    node.pos = std::make_shared<const Position>(parent.pos,
                                                                static_cast<std::uint32_t>(index));
                    std::shared_ptr<Directory> own = holder();
                    *own = std::move(dir);
                    kept = true;
                    node.own.store(std::move(own));
                    node.slots = std::move(slots);
                    node.slot_count = subs->size();
                    node.subs = std::move(subs);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        state = Node::State::GivenBack; // short of memory: the walk lists it itself
        node.entries = EntryList();
    }
    if (!kept) {
        dir.close();
        --descriptors_; // the one opened (or tried) for it
    }
    record(Clock::now() - began);
    if (state == Node::State::GivenBack)
        return state;
    std::size_t bytes = sizeof(Node);
    for (std::size_t i = 0; i < node.entries.size(); ++i)
        bytes += node.entries.name(i).size() * sizeof(NativeChar) + 2 * sizeof(std::uint32_t) + 1;
    if (node.subs)
        bytes += node.subs->bytes() + node.slot_count * sizeof(Slot) + node.relative.size();
    node.charged = bytes;
    return state;
}

// Makes the node's results known, with the lock: its subfolders become work, and the walk is
// woken if it waits for it.
void Walker::Lookahead::finish(Lock&, const std::shared_ptr<Node>& node, Node::State state,
                               Wakes& wakes) {
    KESTOVAR_WALK_CHECK(!node->done() && state != Node::State::Listing);
    KESTOVAR_WALK_CHECK((node->slot_count > 0) == (node->subs != nullptr));
    if (node->walk == walk_.load(std::memory_order_relaxed) && state != Node::State::GivenBack) {
        const std::size_t now = bytes_.fetch_add(node->charged) + node->charged;
        peak_bytes_ = std::max(peak_bytes_, now);
        if (state == Node::State::Listed)
            listed_.fetch_add(1, std::memory_order_relaxed);
        if (node->slot_count > 0) {
            node->dir = node->own.load();
            try {
                add_work(node, wakes);
            } catch (const std::bad_alloc&) { // its subfolders are left to the walk
            }
        }
    } else {
        node->charged = 0;
    }
    node->state.store(state, std::memory_order_release);
    if (awaited_ == node.get())
        wakes.ready = true;
}

// A shared Directory, empty, whose deleter counts it closed if it is open by then. Made before
// a descriptor is handed to it, so that a failure to make it leaves nothing miscounted.
std::shared_ptr<Directory> Walker::Lookahead::holder() {
    return std::shared_ptr<Directory>(new Directory(), [this](Directory* d) {
        const bool open = d->is_open();
        delete d;
        if (open)
            closed();
    });
}

} // namespace kestovar
