#pragma once

#include "native_path.h"
#include "sys_error.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kestovar {

enum class EntryKind : unsigned char {
    Directory,     // a real directory: tested, then entered
    DirectoryLink, // a link (or junction) whose target is a directory: tested, never entered
    Other,         // files, dangling links, special files, and whatever could not be told
};

// The entries of one directory in listing order, names packed into one buffer so that a
// listing costs no allocation per entry. Each name's length in characters is measured by the
// thread that lists, which is often not the one that tests the entries.
class EntryList {
  public:
    void clear() {
        names_.clear();
        ends_.clear();
        lengths_.clear();
        kinds_.clear();
    }
    void add(NativeView name, EntryKind kind) {
        names_.append(name);
        ends_.push_back(static_cast<std::uint32_t>(names_.size()));
        lengths_.push_back(static_cast<std::uint32_t>(path_length(name)));
        kinds_.push_back(kind);
    }
    // path_length() of name(i).
    std::uint64_t length(std::size_t i) const { return lengths_[i]; }
    std::size_t size() const { return ends_.size(); }
    NativeView name(std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
        return NativeView(names_).substr(begin, ends_[i] - begin);
    }
    EntryKind kind(std::size_t i) const { return kinds_[i]; }
    // The memory it holds.
    std::size_t bytes() const {
        return names_.capacity() * sizeof(NativeChar) +
               (ends_.capacity() + lengths_.capacity()) * sizeof(std::uint32_t) + kinds_.capacity();
    }

  private:
    NativeString names_;
    std::vector<std::uint32_t> ends_;
    std::vector<std::uint32_t> lengths_;
    std::vector<EntryKind> kinds_;
};

#ifdef _WIN32
// Whether a reparse point with this tag stands for another name (a symbolic link, a junction or
// mount point, any other name surrogate), and so is a link. Every other tag (cloud files,
// deduplication, and the tag 0 that Wine gives its symbolic links) marks an ordinary entry.
bool reparse_tag_is_link(unsigned long tag);

// How a listed entry counts, from its attributes and reparse tag. Links (above) are tested,
// never entered; `target_is_directory` is asked only for them. Other reparse points, such as
// cloud placeholders, count by their attributes: a folder among them is entered.
EntryKind classify_entry(unsigned long attributes, unsigned long reparse_tag,
                         bool (*target_is_directory)(const void* context), const void* context);
#endif

// Who a directory is, so that one reopened by name can be told from another put in its place.
// Unknown (Windows, where a directory is held by its path) matches anything.
struct DirId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
};
inline bool same_directory(const DirId& a, const DirId& b) {
    return !a.known || !b.known || (a.device == b.device && a.inode == b.inode);
}

// The failure given for a directory that is no longer where it was listed.
SysError moved_away_error();
// Whether opening failed for want of descriptors, which closing others can mend.
bool out_of_descriptors(const SysError& error);
// Whether a call was cut short by a signal (POSIX EINTR), and may simply be made again.
bool interrupted(const SysError& error);

// How many descriptors this process may hold at once (POSIX); no bound on Windows, where a
// directory is held by its path.
std::uint64_t descriptor_limit();
// The cores this process may run on.
unsigned usable_cores();

// One open directory. On POSIX it holds the directory's descriptor, so that children are
// opened relative to it and never through a link swapped in after the listing.
class Directory {
  public:
    Directory() = default;
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // A top directory, given by a folder line as written; links are followed.
    static Directory open_top(const NativeString& path, SysError& error);
    // The entry `name` of this directory, with no link followed.
    Directory open_child(NativeView name, SysError& error) const;

    // The directory this one was found in, by "..", which is never a link. The caller checks
    // that it is the one it listed (`id`), since this one may have moved.
    Directory open_parent(SysError& error) const;

    DirId id() const;

    // Makes the process's descriptor table hold `count` descriptors now, in one step, by a
    // copy of this one numbered count - 1 that is closed at once (POSIX; nothing on Windows).
    // Each time the table grows while several threads share it, every thread that opens a
    // descriptor waits for the system to be sure no thread still reads the old table: a
    // lookahead that grows it one doubling at a time stalls all its threads at each.
    void reserve_descriptors(std::uint64_t count) const;

    // Lists every entry but "." and "..", in the system's order, with its kind. A listing
    // that fails part way, or that `stop` ends, returns false and the caller must not use `out`.
    bool list(EntryList& out, SysError& error, const std::atomic<bool>* stop = nullptr);

    bool is_open() const;
    void close();

  private:
#ifdef _WIN32
    NativeString ext_path_; // extended-length form (\\?\...), empty when closed
#else
    int fd_ = -1;
    bool listed_ = false; // a listing again must first go back to the start
#endif
};

} // namespace kestovar
