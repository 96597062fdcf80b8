#pragma once

// Apply and undo: a list's renames done, and a journal's put back, without ever losing or
// replacing a name.
//
// Invariants:
// 1. Nothing is touched before the whole list has passed its checks (check_list); a list that
//    fails one is refused as a whole, naming the row.
// 2. Renames go deepest first, so every row's parent still has the path it was scanned with
//    when that row's turn comes; undo goes in the reverse order, so it finds them there again.
// 3. A rename happens only where the entry still has the identity it was scanned with, is
//    reached without following a link, and its new name is free (rename_os.h). Any other row
//    is skipped with a message naming it, and the others go on.
// 4. Journal first (journal.h): each batch's intents are synced before its renames start.
//    The next batch's intents are written, and synced on a thread of their own, while this
//    batch is renamed; the sync is waited for before any of the next batch's renames.
// 5. Whether a row is done is decided by the disk (the identity under the old or the new
//    name), so apply and undo can each be run again after a kill, or twice, and finish
//    exactly.

#include "journal.h"
#include "rename_list.h"

#include <functional>
#include <string>
#include <vector>

namespace kestovar::fix {

// One rename as apply will do it.
struct PlannedRename {
    std::size_t row = 0;      // in the list
    std::size_t top = 0;      // index into the list's folders
    NativeString below;       // the parent, relative to the top
    NativeString final_below; // the same once the list's renames above it are done
    NativeString path;        // as scanned
    NativeString old_name, new_name;
    Identity id;
    std::size_t depth = 0; // names below the top
    // Where the new name is another entry's now (as the destination compares names): why it
    // will be skipped.
    std::string taken;
};

struct FixSettings {
    bool dry_run = false;
    // The destination takes names that differ only in case (Unicode) or in NFC versus NFD
    // as the same name.
    bool fold_names = false;
    // Checks a new name against the rules of the list's run: the entry's path once every
    // rename of the list is done, whether it is a folder, the length of the old path's and
    // the new one's breach. Returns the rule broken and why, or "" where the name keeps them.
    std::function<std::string(NativeView final_path, NativeView scanned_path, bool folder)>
        rule_check;
    bool rule_needs_kind = false; // rule_check tells files from folders: it is asked which
    std::function<void(const std::string&)> out;  // a line for standard output
    std::function<void(const std::string&)> warn; // a line for standard error
    // Renames to one sync of their intents: a kill leaves at most this many to be decided by
    // the disk, which costs nothing but a look each.
    std::size_t batch = 8192;
};

struct FixCounts {
    std::uint64_t renamed = 0;
    std::uint64_t already = 0; // found done before (a run again after a kill, or twice)
    std::uint64_t kept = 0;    // rows whose new name is their old one
    std::uint64_t skipped = 0; // gone, changed, taken, refused by the system
    std::uint64_t never = 0;   // undo: rows the apply's journal shows it did not rename
    std::uint64_t syncs = 0;
};

// The destination's key of a name: the name itself, or folded for case and normalization.
std::string name_key(NativeView name, bool fold);

// Checks the whole list and gives the renames in the order to do them; on failure gives
// "row N: reason".
bool check_list(const RenameList& list, const FixSettings& settings,
                std::vector<PlannedRename>& order, std::string& error);

// Does the renames (or, dry, says what it would do), journaling each in `journal`. Returns
// false where the journal could not be written (nothing further was renamed then).
bool apply_renames(const RenameList& list, const std::vector<PlannedRename>& order,
                   NativeView journal, const FixSettings& settings, FixCounts& counts,
                   std::string& error);

// Puts back every rename the journal holds, newest first.
bool undo_renames(NativeView journal, const FixSettings& settings, FixCounts& counts,
                  std::string& error);

} // namespace kestovar::fix
