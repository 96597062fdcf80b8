/*
 * Finds entries whose path is longer than a threshold by reading a volume's NTFS master file table
 * once instead of listing each folder. walk() chooses the source: an image, the volume a top lies
 * on, or list_, the listing walk, to which refuse() may also turn. load() keeps one Loaded per
 * volume, so later tops reuse its table or its error. walk_volume() follows the top's names to a
 * record and goes down depth first, while list() tests one folder's entries and queues its
 * subfolders. These steps share path_, frames_, pending_ and excluded_ as scratch, so one object
 * does one walk at a time.
 */
#include "mft_walk.h"

#include <chrono>
#include <string>

namespace kestovar {

namespace {

#ifdef _WIN32
// walk_volume() passes these to sys_error() when a name is not in the table or is no folder: no
// system call has failed there that could supply a code.
constexpr int kNotFound = 3;     // ERROR_PATH_NOT_FOUND
constexpr int kNotAFolder = 267; // ERROR_DIRECTORY
#else
constexpr int kNotFound = 2;    // ENOENT
constexpr int kNotAFolder = 20; // ENOTDIR
#endif

bool separator(NativeChar c) {
#ifdef _WIN32
    return c == L'\\' || c == L'/';
#else
    return c == '/';
#endif
}

std::unique_ptr<ntfs::ByteSource> open_image_file(const NativeString& path, SysError& error) {
    return ntfs::open_image(path, error);
}

} // namespace

// Works on the text alone: "/docs/./a/../b" gives "docs" and "b". Doubled separators yield empty
// names, which are skipped, and a ".." at the root is dropped.
std::vector<std::u16string> image_path_names(NativeView operand) {
    std::vector<std::u16string> names;
    std::size_t at = 0;
    while (at < operand.size()) {
        std::size_t end = at;
        while (end < operand.size() && !separator(operand[end]))
            ++end;
        const NativeView name = operand.substr(at, end - at);
        if (name.size() == 2 && name[0] == '.' && name[1] == '.') {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && !(name.size() == 1 && name[0] == '.')) {
            names.push_back(ntfs::utf16_of(name));
        }
        at = end + 1;
    }
    return names;
}

// Only the address of the stop flag is kept, so `stop` must outlive this object. list_ gets the
// same threshold, visitor and flag, so its hits reach the same visitor.
MftWalk::MftWalk(std::uint64_t threshold, WalkVisitor& visitor, StopSource& stop, WalkMethod method)
    : threshold_(threshold), visitor_(visitor), stop_(&stop.flag()), method_(method),
      list_(threshold, visitor, stop) {}

MftWalk::MftWalk(std::uint64_t threshold, WalkVisitor& visitor, const std::atomic<bool>* stop,
                 WalkMethod method)
    : threshold_(threshold), visitor_(visitor), stop_(stop), method_(method),
      list_(threshold, visitor, stop) {}

// left_out_ has one counter per pattern, and leave_out() indexes it with what match() returns, so
// the set must not grow after this call. Setting a filter starts the counts again.
void MftWalk::set_filter(std::shared_ptr<const ExcludeSet> exclude, bool one_file_system) {
    if (exclude && exclude->empty())
        exclude.reset();
    list_.set_filter(exclude, one_file_system);
    left_out_.assign(exclude ? exclude->size() : 0, LeftOut{});
    // Moved from last, because the lines above still read `exclude`.
    exclude_ = std::move(exclude);
}

// Adds the listing walk's counts to those kept here, since tops may have gone either way. The sum
// is rebuilt in one member, so the next call overwrites what an earlier reference shows.
const std::vector<TreeWalk::LeftOut>& MftWalk::left_out() const {
    all_left_out_ = left_out_;
    const std::vector<LeftOut>& listed = list_.left_out();
    for (std::size_t k = 0; k < all_left_out_.size() && k < listed.size(); ++k) {
        all_left_out_[k].folders += listed[k].folders;
        all_left_out_[k].entries += listed[k].entries;
    }
    return all_left_out_;
}

// A top the table cannot serve: listed instead where that is allowed, else unreadable.
bool MftWalk::refuse(const NativeString& top, const std::string& why, bool report_top_failure) {
    // The listing walk works on the live file system, so it cannot stand in for an image.
    if (method_ == WalkMethod::Auto && image_.empty()) {
        if (note_)
            note_(top, "listing folder by folder: " + why);
        return list_.walk(top, report_top_failure);
    }
    if (report_top_failure)
        visitor_.unreadable(top, SysError{0, why});
    // An unreadable top still gives true, and the caller goes on to the next; false means that the
    // run was stopped.
    return !stopped();
}

MftWalk::Loaded& MftWalk::load(const NativeString& key, NativeView label,
                               std::unique_ptr<ntfs::ByteSource> (*open)(const NativeString&,
                                                                         SysError&)) {
    // A failed load keeps its entry too, so a second top on the same volume gets the stored error
    // without another attempt to open it.
    auto [it, fresh] = volumes_.try_emplace(key);
    Loaded& loaded = it->second;
    if (!fresh)
        return loaded;
    SysError error;
    // Moving empties given_, so it serves the first volume loaded and later keys go through
    // `open`. The source is destroyed when load() returns, before walk_volume() uses the Volume.
    std::unique_ptr<ntfs::ByteSource> source = given_ ? std::move(given_) : open(key, error);
    if (!source) {
        loaded.error = "the volume cannot be opened: " + error.reason;
        return loaded;
    }
    return read(loaded, label, *source); // a stop ends the run: nothing reads it again
}

MftWalk::Loaded& MftWalk::read(Loaded& loaded, NativeView label, ntfs::ByteSource& source) {
    const auto began = std::chrono::steady_clock::now();
    std::string why;
    loaded.volume = ntfs::Volume::load(source, why, stop_);
    if (!loaded.volume) {
        loaded.error = "its master file table cannot be read: " + why;
        return loaded;
    }
    if (note_) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
        // The shift turns bytes into whole MiB, rounded down: 5767168 bytes (5.5 MiB) are shown as
        // 5.
        note_(label, "read the master file table: " + std::to_string(loaded.volume->records()) +
                         " records, " + std::to_string(loaded.volume->names()) + " names in " +
                         std::to_string(ms) + " ms, " +
                         std::to_string(loaded.volume->memory() >> 20) + " MiB held");
    }
    return loaded;
}

bool MftWalk::walk(const NativeString& top, bool report_top_failure) {
    if (stopped())
        return false;
    // An image takes precedence over WalkMethod::List.
    if (method_ == WalkMethod::List && image_.empty())
        return list_.walk(top, report_top_failure);
    if (!image_.empty()) {
        Loaded& loaded = load(image_, image_, open_image_file);
        // Checked before loaded.volume: a stop can leave the table unread, and that must not be
        // reported as a damaged volume.
        if (stopped())
            return false;
        if (!loaded.volume) {
            visitor_.unreadable(top, SysError{0, display_utf8(image_) + ": " + loaded.error});
            return true;
        }
        return walk_volume(loaded, image_, image_path_names(top), top, report_top_failure);
    }
    std::string why;
    const std::optional<ntfs::VolumeSpot> spot = ntfs::locate_volume(top, why);
    if (!spot)
        return refuse(top, why, report_top_failure);
    // Keyed by device, so two tops on one volume share a single reading of its table.
    Loaded& loaded = load(spot->device, top, ntfs::open_volume);
    if (stopped())
        return false;
    if (!loaded.volume)
        return refuse(top, loaded.error, report_top_failure);
    return walk_volume(loaded, top, spot->path, top, report_top_failure);
}

bool MftWalk::walk_volume(Loaded& loaded, NativeView label,
                          const std::vector<std::u16string>& names, const NativeString& top,
                          bool report_top_failure) {
    ntfs::Volume& v = *loaded.volume;
    // Problems belong to the volume, not to the top, so they are reported with the first top
    // walked on it.
    if (!loaded.told) {
        loaded.told = true;
        for (const std::string& problem : v.problems())
            visitor_.unreadable(label, SysError{0, problem});
        // With 130 damaged records and 100 problems listed, this reports 30 more. The comparison
        // also keeps the unsigned subtraction from wrapping.
        if (v.damaged() > v.problems().size()) {
            const std::uint64_t more = v.damaged() - v.problems().size();
            visitor_.unreadable(label, SysError{0, "and " + std::to_string(more) +
                                                       " more damaged records of the master "
                                                       "file table; skipped"});
        }
    }
    std::uint32_t dir = ntfs::Volume::kRoot;
    if (!v.is_folder(dir)) {
        visitor_.unreadable(top, SysError{0, "record 5 of the master file table: the root "
                                             "folder is missing"});
        return !stopped();
    }
    for (const std::u16string& name : names) {
        const std::uint32_t link = v.find(dir, name);
        if (link == ntfs::Volume::kNone) {
            if (report_top_failure)
                visitor_.unreadable(top, sys_error(kNotFound));
            return !stopped();
        }
        const std::uint32_t record = v.record(link);
        // Tested before is_folder(), so that a link goes to refuse(), which may list the top
        // instead, and is not reported as no folder.
        if (v.is_link(record))
            return refuse(top, "a link on the way, which the master file table does not follow",
                          report_top_failure);
        if (!v.is_folder(record)) {
            if (report_top_failure)
                visitor_.unreadable(top, sys_error(kNotAFolder));
            return !stopped();
        }
        dir = record;
    }

    // One flag per record, reset for each top. A table whose folders form a loop would otherwise
    // keep the walk going forever; marking the start catches a loop back to the top as well.
    entered_.assign(v.records(), false);
    entered_[dir] = true;
    frames_.clear();
    pending_.clear();
    path_ = top;
    // Where relative paths start within path_: for "/data" it is 5 + 1 = 6, so "/data/a/b" gives
    // "a/b". A top that already ends in a separator adds nothing.
    relative_from_ = top.size() + (needs_separator(top) ? 1 : 0);
    if (!list(v, dir, path_.size(), path_length(top)))
        return false;
    // Each frame owns a range of pending_. With subfolders A and B the first frame holds 0 to 2;
    // entering A appends its subfolders from 2 on, and once they are done the resize cuts pending_
    // back to A and B, and B is next.
    while (!frames_.empty()) {
        if (stopped())
            return false;
        Frame& f = frames_.back();
        if (f.next == f.end) {
            pending_.resize(f.begin);
            frames_.pop_back();
            continue;
        }
        const std::uint32_t link = pending_[f.next++];
        // Copied out because list() pushes a frame, which may move frames_ and leave `f` dangling.
        const std::size_t parent_bytes = f.path_bytes;
        const std::uint64_t parent_chars = f.path_chars;
        path_.resize(parent_bytes);
        const bool sep = needs_separator(path_);
        if (sep)
            path_.push_back(kSeparator);
        const std::u16string_view name = v.name(link);
        ntfs::append_native(path_, name);
        const std::uint32_t record = v.record(link);
        if (entered_[record]) {
            visitor_.unreadable(path_, SysError{0, "record " + std::to_string(record) +
                                                       " of the master file table: a folder "
                                                       "met again below itself; not entered "
                                                       "again"});
            continue;
        }
        entered_[record] = true;
        // Two lengths go along: path_.size() to cut path_ back, and characters for the threshold.
        // Below "/data", "logs" gives 5 + 1 + 4 = 10.
        if (!list(v, record, path_.size(), parent_chars + (sep ? 1 : 0) + v.chars(link)))
            return false;
    }
    return !stopped();
}

// Marks in excluded_ the entries of one folder that the filter leaves out, and counts them.
void MftWalk::leave_out(ntfs::Volume& v, std::span<const std::uint32_t> kids,
                        std::size_t path_bytes, bool sep) {
    // Done even without a filter, since list() reads excluded_ for each entry.
    excluded_.assign(kids.size(), 0);
    if (!exclude_)
        return;
    // With name patterns alone, the name is passed with offset 0. Otherwise the offset counts from
    // relative_from_: for "/data/a/b" it is 8 - 6 = 2.
    const bool paths = exclude_->needs_paths();
    for (std::size_t i = 0; i < kids.size(); ++i) {
        path_.resize(path_bytes);
        if (sep)
            path_.push_back(kSeparator);
        const std::size_t name_at = path_.size();
        ntfs::append_native(path_, v.name(kids[i]));
        // Kinds other than Directory and Other count as folders here too, so a pattern with a
        // trailing '/' can leave them out.
        const bool folder = v.kind(kids[i]) != EntryKind::Other;
        const NativeView relative = NativeView(path_).substr(paths ? relative_from_ : name_at);
        const std::size_t k =
            exclude_->match(relative, paths ? name_at - relative_from_ : 0, folder);
        if (k == ExcludeSet::npos)
            continue;
        excluded_[i] = 1;
        // A folder left out counts once; what lies below it is not entered and so not counted.
        ++(folder ? left_out_[k].folders : left_out_[k].entries);
    }
    path_.resize(path_bytes);
}

// Tests one folder's entries, directories first, then the rest, and keeps its subfolders to
// enter. Returns false when stopped.
bool MftWalk::list(ntfs::Volume& v, std::uint32_t dir, std::size_t path_bytes,
                   std::uint64_t path_chars) {
    const std::span<const std::uint32_t> kids = v.children(dir);
    const bool sep = needs_separator(NativeView(path_).substr(0, path_bytes));
    const std::uint64_t base = path_chars + (sep ? 1 : 0);
    const std::size_t n = kids.size();
    // Must come before the tests: it fills excluded_, which is used up below before another folder
    // is listed.
    leave_out(v, kids, path_bytes, sep);
    // As in the listing walk: counted before any is tested, what a stop leaves untested is
    // taken off again.
    checked_.fetch_add(n, std::memory_order_release);
    std::uint64_t tested = 0;
    bool halted = false;
    auto test = [&](std::uint32_t link, EntryKind kind) {
        if (stopped()) {
            halted = true;
            return;
        }
        ++tested;
        const std::uint64_t length = base + v.chars(link);
        // A path exactly as long as the threshold is no hit. The text is built only for hits; the
        // length alone decides.
        if (length > threshold_) {
            path_.resize(path_bytes);
            if (sep)
                path_.push_back(kSeparator);
            ntfs::append_native(path_, v.name(link));
            hits_.fetch_add(1, std::memory_order_release);
            visitor_.hit(path_, length, kind);
        }
    };
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (const EntryKind kind = v.kind(kids[i]); kind != EntryKind::Other && !excluded_[i])
            test(kids[i], kind);
    for (std::size_t i = 0; i < n && !halted; ++i)
        if (v.kind(kids[i]) == EntryKind::Other && !excluded_[i])
            test(kids[i], EntryKind::Other);
    // With 10 entries, 2 left out and a stop after 5 tests, 5 are taken off again.
    if (tested != n) // cut short, or some left out
        checked_.fetch_sub(n - tested, std::memory_order_release);
    if (halted)
        return false;
    path_.resize(path_bytes);
    const std::size_t begin = pending_.size();
    // Only a Directory is entered; other kinds have been tested but are not followed.
    for (std::size_t i = 0; i < n; ++i)
        if (v.kind(kids[i]) == EntryKind::Directory && !excluded_[i])
            pending_.push_back(kids[i]);
    // An empty folder gets a frame too, with begin equal to end, which walk_volume() pops on its
    // next turn.
    frames_.push_back({begin, pending_.size(), begin, path_bytes, path_chars});
    return true;
}

} // namespace kestovar
