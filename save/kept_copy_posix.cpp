#include "kept_copy_posix.h"

#include "sys_error.h"
#include "temp_file_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

// A report that must be written over in place (see save_in_place_posix.cpp) is first copied to
// a kept copy, which makes the change undoable as a rollback journal does. A copy is one file in
// the user's kept folder, "DEV-INO-XXXXXX.kept", laid out as
//     Record | the report's path | the old content | the new content (up to kWholeNew bytes)
//     or the digests of its kBlock-byte blocks
// and its record tells the file it came from: path, device, inode, birth time where the system
// has one, old size and modification time, and the new content that is about to replace the old.
//
// Invariants:
// 1. A copy has its name only once it is whole and synced: it is written unnamed (O_TMPFILE) or
//    under a locked temporary name, synced, renamed into the kept folder, and the folder is
//    synced. So a named copy always holds its whole record and the whole old content.
// 2. The saving process holds an exclusive lock (flock) on the copy from before it has a name
//    until it has been removed. A copy that another process can lock has no live saver.
// 3. No byte of the report changes before 1 holds: the copy is made, and the new content
//    gathered, before the first byte is written, so that between the first changed byte and the
//    sync of the report there are only the writes themselves.
// 4. A copy goes only once the report holds one whole report, synced: the new one (commit) or
//    the old one put back. Until then the copy stays, whatever ends the process.
// 5. A copy goes back only into the file it came from: the path it records must name a regular
//    file with the recorded device, inode and birth time (where known), whose content is, block
//    by block, the old content or the recorded new one, but for at most two blocks where new
//    meets old: where writing stopped (next to a new block, or the first) and the one that
//    holds the old end. Any other file (one that reuses the inode, one that was changed since,
//    even in one block amid old ones) never receives it; that copy is removed, since the file
//    it came from is gone.
// 6. Only the holder of a copy's lock puts it back or removes it, and only after checking that
//    the name still leads to the file it locked.
//
// States of a copy:
//     Making    unnamed or under a temporary name, locked         -> Kept, or removed
//     Kept      named and synced, locked; the report unchanged    -> Changing
//     Changing  locked; the report being written                  -> Committed, or Put back
//     Committed the new report synced; the copy removed
//     Put back  the old report written back and synced; the copy removed
//     Orphan    a Kept or Changing copy whose saver was killed (unlocked). The next Kestovar
//               program, or the next save, puts it back where the report is mixed, removes it
//               where the report is the old or the new one whole, or is no longer the file
//               it came from, and leaves it where the report cannot be opened or written.

namespace kestovar::sink {

namespace {

constexpr char kMagic[8] = {'K', 'e', 's', 't', 'K', 'e', 'p', 't'};
constexpr std::uint32_t kVersion = 1;
constexpr std::string_view kSuffix = ".kept";
// New content up to this size is recorded whole; longer content by the digests of its blocks.
constexpr std::uint64_t kWholeNew = 64 * 1024;
constexpr std::uint64_t kBlock = 4096;
// Blocks that match neither content: where the writes stopped, and where the old end was.
constexpr int kBlocksInBetween = 2;

enum RecordFlags : std::uint32_t { kHasBirth = 1, kNewWhole = 2 };

struct Record {
    char magic[8];
    std::uint32_t version;
    std::uint32_t flags;
    std::uint64_t dev;
    std::uint64_t ino;
    std::int64_t born_s;
    std::int64_t born_ns;
    std::uint64_t old_size;
    std::int64_t old_mtime_s;
    std::int64_t old_mtime_ns;
    std::uint64_t new_size;
    std::uint64_t path_size;
    std::uint64_t check; // digest of the record (check 0), the path and the new part
};

// A fast digest for telling blocks apart; the kept copy guards against accidents, not foes.
std::uint64_t digest(const char* data, std::size_t size, std::uint64_t h = 0x9e3779b97f4a7c15ull) {
    h ^= size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, data + i, size - i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}

std::uint64_t new_part_size(std::uint64_t new_size) {
    return new_size <= kWholeNew ? new_size : (new_size + kBlock - 1) / kBlock * 8;
}

std::string new_part(std::string_view next) {
    if (next.size() <= kWholeNew)
        return std::string(next);
    std::string part;
    part.reserve(new_part_size(next.size()));
    for (std::size_t at = 0; at < next.size(); at += kBlock) {
        const std::uint64_t d =
            digest(next.data() + at, std::min<std::size_t>(kBlock, next.size() - at));
        part.append(reinterpret_cast<const char*>(&d), 8);
    }
    return part;
}

std::uint64_t record_check(Record r, std::string_view path, std::string_view part) {
    r.check = 0;
    std::uint64_t h = digest(reinterpret_cast<const char*>(&r), sizeof r);
    h = digest(path.data(), path.size(), h);
    return digest(part.data(), part.size(), h);
}

// The file's birth time, where the system tells it.
bool birth_time(int fd, std::int64_t& s, std::int64_t& ns) {
#ifdef STATX_BTIME
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        s = sx.stx_btime.tv_sec;
        ns = sx.stx_btime.tv_nsec;
        return true;
    }
#else
    (void)fd;
#endif
    s = ns = 0;
    return false;
}

// Makes each missing folder of path (absolute), private to the user; true when path is a
// folder of ours at the end.
bool make_private_folder(const NativeString& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const NativeString part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Where the old content of a file written over in place is kept, in order: the user's state
// folder, or a private folder in /var/tmp, which outlasts a restart too.
std::vector<NativeString> kept_folders() {
    std::vector<NativeString> candidates;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        candidates.push_back(NativeString(state) + "/kestovar/kept");
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        candidates.push_back(NativeString(home) + "/.local/state/kestovar/kept");
    candidates.push_back("/var/tmp/kestovar-kept-" + std::to_string(::geteuid()));
    return candidates;
}

// The first of them that is or can be made a folder of ours; empty when none can.
NativeString kept_folder() {
    for (const NativeString& folder : kept_folders())
        if (make_private_folder(folder))
            return folder;
    return {};
}

// The path as the next program, started anywhere, reaches it.
NativeString absolute(const NativeString& path) {
    if (!path.empty() && path.front() == '/')
        return path;
    std::vector<char> cwd(4096);
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE)
            return {};
        cwd.resize(cwd.size() * 2);
    }
    return NativeString(cwd.data()) + "/" + path;
}

int read_exactly(int fd, char* out, std::size_t size, off_t at) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// What a report holds, held against its kept copy.
enum class Verdict { Old, New, Mixed, Foreign };

int compare(int report, off_t report_size, int copy, off_t old_at, const Record& r,
            std::string_view part, Verdict& verdict) {
    const std::uint64_t f = static_cast<std::uint64_t>(report_size), o = r.old_size, n = r.new_size;
    verdict = Verdict::Foreign;
    if (f < std::min(o, n) || f > std::max(o, n))
        return 0;
    const bool whole_new = r.flags & kNewWhole;
    bool all_old = f == o, all_new = f == n;
    // Per block: whether it is new, and whether it is neither new nor old (in between).
    std::vector<bool> is_new, in_between;
    bool straddled = false; // the block that holds the old end may be in between
    std::vector<char> mine(kBlock), old(kBlock);
    for (std::uint64_t at = 0; at < f; at += kBlock) {
        const std::size_t len = std::min<std::uint64_t>(kBlock, f - at);
        const std::size_t old_len = at < o ? std::min<std::uint64_t>(len, o - at) : 0;
        if (int e = read_exactly(report, mine.data(), len, static_cast<off_t>(at)))
            return e;
        if (int e = read_exactly(copy, old.data(), old_len, old_at + static_cast<off_t>(at)))
            return e;
        const bool old_ok = old_len == len && std::memcmp(mine.data(), old.data(), len) == 0;
        bool new_ok;
        if (whole_new) {
            const std::size_t new_len = at < n ? std::min<std::uint64_t>(len, n - at) : 0;
            new_ok = new_len == len && std::memcmp(mine.data(), part.data() + at, len) == 0;
            // Where writing stopped, each byte is the old one or the new one.
            for (std::size_t i = 0; !old_ok && !new_ok && i < len; ++i)
                if (!(i < old_len && mine[i] == old[i]) &&
                    !(i < new_len && mine[i] == part[at + i]))
                    return 0;
        } else {
            new_ok = false;
            if (at < n && std::min(kBlock, n - at) == len) {
                std::uint64_t d;
                std::memcpy(&d, part.data() + at / kBlock * 8, 8);
                new_ok = digest(mine.data(), len) == d;
            }
        }
        is_new.push_back(new_ok);
        in_between.push_back(!old_ok && !new_ok);
        if (in_between.back() && at < o && o < at + len && !straddled) {
            straddled = true;
            in_between.back() = false;
        }
        all_old = all_old && old_ok;
        all_new = all_new && new_ok;
    }
    // A block that is neither can only be where writing it was cut off: the first one, or one
    // beside a new block. One amid old blocks was written by another hand.
    int odd = straddled ? 1 : 0;
    for (std::size_t b = 0; b < in_between.size(); ++b) {
        if (!in_between[b])
            continue;
        const bool beside_new = b == 0 || is_new[b - 1] || (b + 1 < is_new.size() && is_new[b + 1]);
        if (!beside_new || ++odd > kBlocksInBetween)
            return 0;
    }
    verdict = all_old ? Verdict::Old : all_new ? Verdict::New : Verdict::Mixed;
    return 0;
}

int unlink_synced(const NativeString& path) {
    if (::unlink(path.c_str()) != 0)
        return errno;
    sync_folder(folder_of(path));
    return 0;
}

// Writes the old content of the copy back into the report and syncs it; 0 or errno.
int write_back(int report, int copy, off_t old_at, const Record& r) {
    const auto size = static_cast<off_t>(r.old_size);
    if (::lseek(report, 0, SEEK_SET) != 0)
        return errno;
    if (int e = copy_whole(copy, report, size, old_at))
        return e;
    if (::ftruncate(report, size) != 0)
        return errno;
    // The report as it was, its time of change too (best effort).
    const struct timespec times[2] = {{0, UTIME_OMIT}, {r.old_mtime_s, r.old_mtime_ns}};
    (void)::futimens(report, times);
    return ::fdatasync(report) == 0 ? 0 : errno;
}

// Deals with one copy in the kept folder, as invariants 5 and 6 say.
void restore_one(const NativeString& path, std::vector<KeptCopyNote>& notes) {
    Fd copy(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st, now;
    if (copy.get() < 0 || ::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0)
        return; // a live save's, or one we cannot tell
    if (::lstat(path.c_str(), &now) != 0 || !same_file(st, now))
        return; // another program dealt with it meanwhile
    Record r;
    if (read_exactly(copy.get(), reinterpret_cast<char*>(&r), sizeof r, 0) != 0 ||
        std::memcmp(r.magic, kMagic, sizeof kMagic) != 0 || r.version != kVersion ||
        r.path_size == 0 || r.path_size > 1u << 20 || r.new_size > (1ull << 56) ||
        r.old_size > (1ull << 56))
        return; // not a copy this program knows how to read: left alone
    const std::uint64_t part_size = (r.flags & kNewWhole) ? r.new_size : new_part_size(r.new_size);
    const off_t old_at = static_cast<off_t>(sizeof r + r.path_size);
    if (static_cast<std::uint64_t>(st.st_size) != old_at + r.old_size + part_size)
        return;
    std::string report(r.path_size, '\0'), part(part_size, '\0');
    if (read_exactly(copy.get(), report.data(), report.size(), sizeof r) != 0 ||
        read_exactly(copy.get(), part.data(), part.size(),
                     old_at + static_cast<off_t>(r.old_size)) != 0 ||
        record_check(r, report, part) != r.check)
        return;

    auto note = [&](KeptCopyNote::Kind kind, std::string reason) {
        notes.push_back({kind, report, std::move(reason)});
    };
    auto discard = [&](std::string why) {
        if (unlink_synced(path) == 0)
            note(KeptCopyNote::Kind::Discarded, std::move(why));
    };
    Fd file(::open(report.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENXIO)
            discard("the file is no longer there");
        else
            note(KeptCopyNote::Kind::Stuck, sys_error(error).reason);
        return;
    }
    struct stat fst;
    if (::fstat(file.get(), &fst) != 0) {
        note(KeptCopyNote::Kind::Stuck, sys_error(errno).reason);
        return;
    }
    std::int64_t born_s, born_ns;
    const bool born = birth_time(file.get(), born_s, born_ns);
    if (!S_ISREG(fst.st_mode) || fst.st_dev != r.dev || fst.st_ino != r.ino ||
        ((r.flags & kHasBirth) && born && (born_s != r.born_s || born_ns != r.born_ns))) {
        discard("another file has taken its name");
        return;
    }
    Verdict verdict;
    if (const int e = compare(file.get(), fst.st_size, copy.get(), old_at, r, part, verdict)) {
        note(KeptCopyNote::Kind::Stuck, sys_error(e).reason);
        return;
    }
    switch (verdict) {
    case Verdict::Old: // killed before its first change
        (void)unlink_synced(path);
        return;
    case Verdict::New: // killed after its last change: the new report is whole
        if (::fdatasync(file.get()) == 0)
            (void)unlink_synced(path);
        return;
    case Verdict::Foreign:
        discard("it has been changed since, or is another file under the same number");
        return;
    case Verdict::Mixed:
        break;
    }
    if (const int e = write_back(file.get(), copy.get(), old_at, r)) {
        note(KeptCopyNote::Kind::Stuck, sys_error(e).reason);
        return;
    }
    (void)unlink_synced(path);
    note(KeptCopyNote::Kind::PutBack, {});
}

} // namespace

std::vector<KeptCopyNote> restore_left_copies() {
    std::vector<KeptCopyNote> notes;
    for (const NativeString& folder : kept_folders()) {
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        remove_leftovers(folder); // copies that a killed save had not finished
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        std::vector<NativeString> found;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name.size() > kSuffix.size() && name.front() != '.' &&
                name.substr(name.size() - kSuffix.size()) == kSuffix)
                found.emplace_back(name);
        }
        ::closedir(dir);
        std::sort(found.begin(), found.end());
        for (const NativeString& name : found)
            restore_one(folder + "/" + name, notes);
    }
    return notes;
}

std::string KeptCopy::begin(const NativeString& target, const struct stat& st) {
    const NativeString folder = kept_folder();
    if (folder.empty())
        return "there is no folder to keep its old content in while it is written over";
    report_ = absolute(target);
    if (report_.empty())
        return "cannot tell the folder it is in: " + sys_error(errno).reason;
    Fd in(::open(target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat now;
    if (in.get() < 0 || ::fstat(in.get(), &now) != 0)
        return "cannot read it to keep a copy while it is written over: " + sys_error(errno).reason;
    if (!same_file(now, st))
        return sys_error(ESTALE).reason;
    st_ = st;
    born_ = birth_time(in.get(), born_s_, born_ns_);
    old_at_ = static_cast<off_t>(sizeof(Record) + report_.size());
    old_size_ = st.st_size;
    char number[64];
    std::snprintf(number, sizeof number, "%llx-%llx-", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (const bool unnamed : {true, false}) {
        const NativeString name = number + random_chars() + NativeString(kSuffix);
        temp_ = std::make_unique<TempFile>(temp_prefix(folder, name));
        int error = temp_->open(folder, unnamed, 0600);
        if (error == 0 && ::lseek(temp_->fd(), old_at_, SEEK_SET) != old_at_)
            error = errno;
        if (error == 0)
            error = copy_whole(in.get(), temp_->fd(), st.st_size);
        if (error == 0 && unnamed) {
            // Linked in only once sealed; find out now whether it can be.
            error = temp_->name_it();
            if (error == ENOENT)
                continue;
        }
        if (error != 0) {
            temp_.reset();
            return "cannot keep a copy of its old content while it is written over: " +
                   sys_error(error).reason;
        }
        path_ = folder + "/" + name;
        return {};
    }
    temp_.reset();
    return sys_error(ENOENT).reason;
}

std::string KeptCopy::seal(std::string_view next) {
    Record r{};
    std::memcpy(r.magic, kMagic, sizeof kMagic);
    r.version = kVersion;
    r.dev = st_.st_dev;
    r.ino = st_.st_ino;
    if (born_) {
        r.flags |= kHasBirth;
        r.born_s = born_s_;
        r.born_ns = born_ns_;
    }
    r.old_size = static_cast<std::uint64_t>(st_.st_size);
    r.old_mtime_s = st_.st_mtim.tv_sec;
    r.old_mtime_ns = st_.st_mtim.tv_nsec;
    r.new_size = next.size();
    if (next.size() <= kWholeNew)
        r.flags |= kNewWhole;
    r.path_size = report_.size();
    const std::string part = new_part(next);
    r.check = record_check(r, report_, part);
    std::string head(reinterpret_cast<const char*>(&r), sizeof r);
    head += report_;
    int error = write_all(temp_->fd(), part, old_at_ + old_size_);
    if (error == 0)
        error = write_all(temp_->fd(), head, 0);
    if (error == 0 && ::fsync(temp_->fd()) != 0)
        error = errno;
    if (error == 0)
        error = temp_->rename_over(path_);
    if (error != 0) {
        temp_.reset();
        path_.clear();
        return "cannot keep a copy of its old content while it is written over: " +
               sys_error(error).reason;
    }
    sync_folder(folder_of(path_));
    copy_.reset(temp_->release_fd());
    temp_.reset();
    return {};
}

void KeptCopy::remove() {
    if (unlink_synced(path_) == 0)
        copy_.reset(-1);
}

void KeptCopy::commit() {
    committed_ = true;
    remove();
}

void KeptCopy::put_back() {
    if (!changed_) {
        remove();
        return;
    }
    if (::lseek(target_, 0, SEEK_SET) != 0)
        return;
    if (copy_whole(copy_.get(), target_, old_size_, old_at_) == 0 &&
        ::ftruncate(target_, old_size_) == 0 && ::fdatasync(target_) == 0)
        remove();
}

} // namespace kestovar::sink
