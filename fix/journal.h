#pragma once

// The journal of an apply and of its undo: one line per record, appended, each line ending in
// a checksum of its own text.
//
// Invariants (what makes a kill at any moment decidable):
// 1. An intent ("I") is on the disk, synced, before its rename is attempted. Intents are
//    written and synced a batch at a time, then that batch's renames are done; a batch's
//    sync may run (sync_written) while the batch before it is renamed, so its intents can
//    stand before the records of that batch.
// 2. An intent holds everything needed to decide its row without the list: the folder
//    operand, the parent below it, the old and the new name, and the identity of the entry.
//    Whatever the journal says after an intent ("D" done, "F" failed), the truth is what the
//    disk shows: the entry of that identity under the new name (renamed) or under the old
//    one (not renamed). A completion record only saves a look.
// 3. A last line cut short or with a wrong checksum is the trace of a kill while writing; it
//    is cut off before anything more is appended. A damaged line before the last refuses the
//    journal as a whole.
// 4. Undo writes "U" before it puts a name back and "R" after, under the same rules. An "F"
//    after an intent and before any "U" of it is the apply's: that rename never happened.

#include "rename_os.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kestovar::fix {

struct Intent {
    std::uint64_t seq = 0;
    NativeString top;   // the folder operand the entry lies beneath
    NativeString below; // its parent, relative to `top` (empty: `top` itself)
    NativeString old_name, new_name;
    Identity id;
    // The apply recorded that it did not rename the entry ("F" before any undo of it), and
    // why: undo has nothing of it to put back.
    bool not_renamed = false;
    std::string not_renamed_reason;
};

struct JournalContents {
    std::vector<Intent> intents; // in the order written
    std::uint64_t next_seq = 0;
    std::uint64_t valid_bytes = 0; // where a new record may be appended
    std::size_t lines = 0;
};

// Reads a journal. A missing file is an empty journal where `missing_ok`.
bool read_journal(NativeView path, bool missing_ok, JournalContents& out, std::string& error);

class JournalWriter {
  public:
    // Opens for appending after `valid_bytes` (what read_journal found); writes the first
    // line of a new journal.
    bool open(NativeView path, std::uint64_t valid_bytes, SysError& error);

    void intent(const Intent& i);
    void done(std::uint64_t seq);
    void failed(std::uint64_t seq, std::string_view reason);
    void undo_intent(std::uint64_t seq);
    void undone(std::uint64_t seq);

    // Writes what was recorded since the last call; with `sync`, forces it to the disk.
    bool flush(bool sync, SysError& error);
    // Forces what was written so far to the disk. The one call that may run on another
    // thread, while this one records and writes more (which it may or may not cover).
    bool sync_written(SysError& error);
    std::uint64_t syncs() const { return syncs_; }

  private:
    void line(std::string_view text);
    void record(char kind, std::uint64_t seq);
    std::unique_ptr<AppendFile> file_;
    std::string pending_;
    std::atomic<std::uint64_t> syncs_ = 0;
};

} // namespace kestovar::fix
