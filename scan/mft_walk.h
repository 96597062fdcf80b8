#pragma once

// A walk that reads an NTFS volume's master file table instead of listing folder by folder, with
// the same visitor calls in the same order as Walker: each folder's entries tested directories
// first, then the rest, each group in index order; then the directories entered in index order;
// links tested, never entered. It reads every folder whatever its permissions, so a folder the
// listing walk would report as unreadable is walked like any other.
//
// Invariants:
//  1. A volume is read once per run, at the first top on it, and kept for the later ones.
//  2. A folder is entered at most once per top: a record met again below itself (a loop in
//     damaged parent links) is reported by its path and record, never walked twice.
//  3. Where a top cannot be served from the table (WalkMethod::Auto: not a local NTFS volume,
//     the volume cannot be opened or read, a link on the way), it goes to the listing walk.
//  4. A filter leaves out what it leaves out of the listing walk: an entry it matches is
//     neither tested nor counted as checked, a folder it matches is not entered, and each is
//     counted once, by pattern, with the listing walk's counts.

#include "ntfs_source.h"
#include "ntfs_volume.h"
#include "walk.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kestovar {

enum class WalkMethod {
    Auto, // the master file table where it can be read, else the listing
    Mft,  // the master file table only; a top it cannot serve is unreadable
    List, // the listing, folder by folder
};

class MftWalk final : public TreeWalk {
  public:
    MftWalk(std::uint64_t threshold, WalkVisitor& visitor, StopSource& stop, WalkMethod method);
    MftWalk(std::uint64_t threshold, WalkVisitor& visitor, const std::atomic<bool>* stop,
            WalkMethod method);

    // Every top names a folder inside this image, "/" being its root; nothing is listed.
    void set_image(NativeString image) { image_ = std::move(image); }
    // The same, with the image's bytes from `source` (named `image` in messages).
    void set_image(NativeString image, std::unique_ptr<ntfs::ByteSource> source) {
        image_ = std::move(image);
        given_ = std::move(source);
    }
    // Entries that `exclude` matches are left out as Walker::set_filter says, both here and in
    // the listing walk that tops may go to. The table never enters a volume mounted below a
    // top (a mount point is a link in it), so `one_file_system` holds here of itself and is
    // only handed on. Set before the first walk.
    void set_filter(std::shared_ptr<const ExcludeSet> exclude, bool one_file_system);
    const std::vector<LeftOut>& left_out() const override;
    // Only the listing walk meets a mount below a top; the table never enters one anyway.
    std::uint64_t other_file_systems() const override { return list_.other_file_systems(); }

    // Told which way each top is walked, and why a top is not read from the table.
    using Note = std::function<void(NativeView top, const std::string& text)>;
    void set_note(Note note) { note_ = std::move(note); }

    bool walk(const NativeString& top, bool report_top_failure = true) override;
    std::uint64_t entries_checked() const override {
        return checked_.load(std::memory_order_acquire) + list_.entries_checked();
    }
    std::uint64_t hits() const override {
        return hits_.load(std::memory_order_acquire) + list_.hits();
    }
    // The listing walk that tops go to when the table cannot serve them.
    Walker& list_walker() { return list_; }

  private:
    struct Loaded {
        std::unique_ptr<ntfs::Volume> volume;
        std::string error; // why it could not be read, when volume is null
        bool told = false; // its damaged records have been reported
    };
    struct Frame {
        std::size_t begin, end, next; // folders still to enter: pending_[next, end)
        std::size_t path_bytes;
        std::uint64_t path_chars;
    };

    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    bool refuse(const NativeString& top, const std::string& why, bool report_top_failure);
    Loaded& load(const NativeString& key, NativeView label,
                 std::unique_ptr<ntfs::ByteSource> (*open)(const NativeString&, SysError&));
    Loaded& read(Loaded& loaded, NativeView label, ntfs::ByteSource& source);
    bool walk_volume(Loaded& loaded, NativeView label, const std::vector<std::u16string>& names,
                     const NativeString& top, bool report_top_failure);
    bool list(ntfs::Volume& v, std::uint32_t dir, std::size_t path_bytes, std::uint64_t path_chars);
    void leave_out(ntfs::Volume& v, std::span<const std::uint32_t> kids, std::size_t path_bytes,
                   bool sep);

    std::uint64_t threshold_;
    WalkVisitor& visitor_;
    const std::atomic<bool>* stop_;
    WalkMethod method_;
    NativeString image_;
    std::unique_ptr<ntfs::ByteSource> given_;
    Note note_;
    Walker list_;
    std::map<NativeString, Loaded> volumes_;
    std::atomic<std::uint64_t> checked_{0};
    std::atomic<std::uint64_t> hits_{0};
    NativeString path_;
    std::vector<Frame> frames_;
    std::vector<std::uint32_t> pending_;
    std::vector<bool> entered_;
    std::shared_ptr<const ExcludeSet> exclude_; // null when nothing is left out
    std::size_t relative_from_ = 0;             // where paths relative to the top start in path_
    std::vector<char> excluded_;                // per entry of the folder in hand
    std::vector<LeftOut> left_out_;             // by pattern, of the walks read from the table
    mutable std::vector<LeftOut> all_left_out_; // with the listing walk's
};

// The names of a folder inside an image, from an operand such as "/a/b" (on Windows "\" too).
std::vector<std::u16string> image_path_names(NativeView operand);

} // namespace kestovar
