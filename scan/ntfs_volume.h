#pragma once

// The folder tree of an NTFS volume, read from its master file table (MFT) in one pass.
//
// Invariants:
//  1. Every read is bounded: a record is parsed only inside its own bytes, after its update
//     sequence fix-ups, and every offset, length and run is checked before it is used. Damaged
//     input is refused (the volume cannot be read at all) or the one record is skipped with a
//     message naming it; nothing is read out of bounds and no loop depends on the input alone.
//  2. A name is listed where its $FILE_NAME says: under a parent record that is in use, is a
//     folder and has the sequence number the name was given for. Names in the DOS namespace only
//     are left out (the 8.3 twin of a long name), as are the volume's own files (records < 16).
//  3. A folder's children come in the order of its index: by the volume's $UpCase table, then
//     unit by unit where names differ only in case (case-only twins of the POSIX namespace).
//  4. The tree is held in flat arrays: per record a byte of flags and a child range, per name
//     16 bytes and its UTF-16 units, kept in the stretch of the table it was read from (a
//     Part); nothing per entry lives on the heap by itself.
//  5. load() reads and parses stretches of records on up to 8 threads, each writing only its
//     own records' flags and its own Part, and sorts the folders on as many; once it returns,
//     a Volume is used from one thread at a time.

#include "dir_listing.h"
#include "ntfs_source.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar::ntfs {

class Volume {
  public:
    static constexpr std::uint32_t kRoot = 5;
    static constexpr std::uint32_t kFirstUser = 16;
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::size_t kMostProblems = 20;

    // Reads the volume's MFT. Returns null when the volume cannot be read at all, with the
    // reason (which names the record at fault where one is).
    static std::unique_ptr<Volume> load(ByteSource& source, std::string& error,
                                        const std::atomic<bool>* stop = nullptr);

    // The names in folder `dir`, as indices of names, in index order.
    std::span<const std::uint32_t> children(std::uint32_t dir);
    std::u16string_view name(std::uint32_t link) const {
        const Part& p = parts_[link >> kLocalBits];
        const Link& l = p.links[link & kLocalMask];
        return std::u16string_view(p.names.data() + l.name_at, l.name_units);
    }
    // The name's length in code points.
    std::uint64_t chars(std::uint32_t link) const { return at(link).name_chars; }
    std::uint32_t record(std::uint32_t link) const { return at(link).child; }
    EntryKind kind(std::uint32_t link) const { return static_cast<EntryKind>(at(link).aux); }
    bool is_folder(std::uint32_t record) const {
        return record < flags_.size() && (flags_[record] & kFolder) && !(flags_[record] & kLink);
    }
    bool is_link(std::uint32_t record) const {
        return record < flags_.size() && (flags_[record] & kLink);
    }

    // The name of `dir` called `wanted`: the same units, or failing that the same ignoring case.
    std::uint32_t find(std::uint32_t dir, std::u16string_view wanted);

    // By index order: <0, 0 or >0.
    int compare(std::u16string_view a, std::u16string_view b) const;

    // Records skipped as damaged: the first kMostProblems described, and how many in all.
    const std::vector<std::string>& problems() const { return problems_; }
    std::uint64_t damaged() const { return damaged_; }

    std::uint64_t records() const { return flags_.size(); }
    std::uint64_t names() const { return names_; }
    // What the tree holds in memory, in bytes.
    std::size_t memory() const;
    // Where the MFT lies, as (byte offset, bytes) pieces of the volume.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& mft_extents() const {
        return mft_extents_;
    }

  private:
    friend class Loader;
    Volume() = default;

    enum : std::uint8_t {
        kInUse = 1,
        kFolder = 2,
        kLink = 4,      // a reparse point that stands for another name
        kExtension = 8, // holds attributes of another (base) record
        kDamaged = 16,
        kSorted = 32, // its children are in index order
    };
    struct Link {
        std::uint32_t parent;
        std::uint32_t child;
        std::uint32_t name_at; // in its part's names
        // The parent's sequence number the name was given for, until build(); then the
        // entry's EntryKind.
        std::uint16_t aux;
        std::uint8_t name_units;
        std::uint8_t name_chars;
    };
    // The names of one stretch of records, as read: a name is known by its part and its place
    // there, (part << kLocalBits) | index, so that nothing is copied once read.
    struct Part {
        std::vector<Link> links;
        std::u16string names;
    };
    static constexpr unsigned kLocalBits = 16;
    static constexpr std::uint32_t kLocalMask = (1u << kLocalBits) - 1;
    static constexpr std::size_t kMostParts = std::size_t(1) << (32 - kLocalBits);
    const Link& at(std::uint32_t link) const {
        return parts_[link >> kLocalBits].links[link & kLocalMask];
    }
    void problem(std::uint64_t record, const std::string& what);
    void build();
    // Puts every folder's children in index order, on up to `threads` threads.
    void sort_all(unsigned threads);

    std::vector<std::uint16_t> sequence_;
    std::vector<std::uint8_t> flags_;
    std::vector<Part> parts_;
    std::uint64_t names_ = 0;
    struct Extension {
        std::uint32_t record;
        std::uint32_t base;
        std::uint16_t base_sequence;
    };
    std::vector<Extension> extensions_; // in record order, until build()
    std::vector<std::uint32_t> first_;  // children of record r: order_[first_[r], first_[r + 1])
    std::vector<std::uint32_t> order_;
    std::vector<std::uint16_t> upcase_;
    std::vector<std::string> problems_;
    std::uint64_t damaged_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mft_extents_;
};

// Units of a name in code points: a surrogate pair counts once, an unpaired surrogate once.
std::uint64_t code_points(std::u16string_view name);
// Appends a name in the platform's form (UTF-8 on POSIX, each unpaired surrogate as U+FFFD).
void append_native(NativeString& out, std::u16string_view name);
// The reverse, for names typed by the user.
std::u16string utf16_of(NativeView name);

} // namespace kestovar::ntfs
