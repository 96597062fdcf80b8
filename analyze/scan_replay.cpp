/*
 * Feeds the hits of saved scans to the visitor as if their folders were being walked now. The
 * operands of all the files form one list, and a cursor moves through it forward only, so walks
 * must come in list order. Each walk pulls records from its source's file until one belongs to a
 * later folder line; that record stays in next_ and opens the following walk. A failure is
 * reported and stops the run.
 */
#include "scan_replay.h"

namespace kestovar {

bool SavedScans::open(const std::vector<NativeString>& given, std::string& error) {
    for (const NativeString& file : given) {
        auto scan = std::make_unique<SavedScan>();
        // Added before the open, so after a failure the last entry of files names the file that
        // failed, with no scan to match it.
        files.push_back(file);
        if (!scan->open(file, error))
            return false;
        scans.push_back(std::move(scan));
    }
    return true;
}

std::vector<NativeString> SavedScans::folders() const {
    std::vector<NativeString> out;
    for (const auto& scan : scans)
        out.insert(out.end(), scan->header().operands.begin(), scan->header().operands.end());
    return out;
}

std::vector<std::uint32_t> SavedScans::source_of_folder() const {
    std::vector<std::uint32_t> out;
    // Runs parallel to folders(): two operands in the first scan and one in the second give 0, 0,
    // 1.
    for (std::size_t s = 0; s < scans.size(); ++s)
        out.insert(out.end(), scans[s]->header().operands.size(), static_cast<std::uint32_t>(s));
    return out;
}

ScanReplay::ScanReplay(SavedScans& scans, std::optional<std::uint64_t> threshold,
                       WalkVisitor& visitor, StopSource& stop)
    : scans_(scans), threshold_(threshold), visitor_(visitor), stop_(stop),
      folders_(scans.folders()), source_of_(scans.source_of_folder()) {}

bool ScanReplay::fail(const std::string& reason) {
    SysError error;
    error.reason = reason;
    visitor_.unreadable(scans_.scans[source_]->file(), error);
    stop_.request_stop();
    return false;
}

bool ScanReplay::read_next() {
    if (source_done_)
        return false;
    SavedHit hit;
    std::string error;
    if (scans_.scans[source_]->next(hit, error)) {
        next_ = std::move(hit);
        return true;
    }
    // Set on failure as well as at the end, so the file is not read again after either.
    source_done_ = true;
    if (!error.empty())
        fail(error);
    return false;
}

bool ScanReplay::beneath(NativeView top, NativeView path) const {
    // The folder itself is not beneath itself. The separator test keeps /data from claiming
    // /database/x, which shares its first characters.
    if (path.size() <= top.size() || path.substr(0, top.size()) != top)
        return false;
    // The walk joins a name to its folder line as composing a path does.
    return !needs_separator(top) || path[top.size()] == kSeparator;
}

bool ScanReplay::walk(const NativeString& top, bool) {
    if (stop_.stop_requested())
        return false;
    // Blank folder lines are not walked: the run names them itself.
    while (cursor_ < folders_.size() && folders_[cursor_] != top)
        ++cursor_;
    if (cursor_ == folders_.size())
        return true;
    const std::size_t index = cursor_++;
    const std::uint32_t source = source_of_[index];
    if (source != source_) {
        source_ = source;
        source_hits_ = 0;
        next_.reset();
        source_done_ = false;
        // Counted before any of its hits, as a walk counts an entry before it is a hit.
        checked_ += scans_.header(source).checked;
    }
    const bool last = index + 1 == folders_.size() || source_of_[index + 1] != source;
    // The same folder line later in this scan: its walk begins where this one's begins again.
    bool repeated = false;
    for (std::size_t k = index + 1; k < folders_.size() && source_of_[k] == source; ++k)
        repeated |= folders_[k] == top;
    std::optional<NativeString> first;
    const SavedScan& scan = *scans_.scans[source];
    for (;;) {
        if (!next_ && !read_next()) {
            // read_next gives false for a failure too; the stop that fail requested tells it from
            // a plain end of file.
            if (stop_.stop_requested())
                return false;
            break;
        }
        const SavedHit& h = *next_;
        if (!beneath(top, h.path)) {
            if (last)
                return fail("line " + std::to_string(scan.line()) + ": '" + display_utf8(h.path) +
                            "' lies beneath none of the folders its header names, in their order");
            break; // the next folder line's
        }
        // With /a given twice and hits /a/x, /a/y, /a/x, /a/y, the first walk ends at the third
        // record and leaves it for the second.
        if (repeated && first && *first == h.path)
            break;
        if (!first)
            first = h.path;
        if (threshold_ && !h.length)
            return fail("line " + std::to_string(scan.line()) +
                        ": a threshold run's record without its \"length\"");
        // The threshold itself is not a hit: at 250, a length of 250 fails and 251 passes.
        if (threshold_ && *h.length <= *threshold_)
            return fail("line " + std::to_string(scan.line()) + ": its length " +
                        std::to_string(*h.length) + " is not over the header's threshold " +
                        std::to_string(*threshold_));
        ++source_hits_;
        hits_.fetch_add(1, std::memory_order_relaxed);
        visitor_.hit(h.path, threshold_ ? *h.length : path_length(h.path),
                     h.folder ? EntryKind::Directory : EntryKind::Other);
        // h refers into next_, so it is released only once the visitor has returned.
        next_.reset();
        if (stop_.stop_requested())
            return false;
    }
    // A file cut exactly between two lines reads as a normal end; only this count shows the loss.
    if (last && source_hits_ != scan.header().hits)
        return fail("the header counts " + std::to_string(scan.header().hits) +
                    " hits, the file holds " + std::to_string(source_hits_) +
                    ": it was cut short or added to");
    return true;
}

} // namespace kestovar
