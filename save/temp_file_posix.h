#pragma once

// Temporary files beside a report (and beside a kept copy): unnamed where the system allows,
// otherwise named ".NAME.kestovar-save-XXXXXX"; either way locked by the process that writes
// them for as long as it holds them, which is how a later save tells a leftover from a live
// save's file.

#include "native_path.h"

#include "sink_io_posix.h"

#include <string_view>
#include <sys/types.h>

namespace kestovar::sink {

// Temporary files left by a save that was killed carry this mark after a dot and the report's
// name, and six random characters after it.
constexpr std::string_view kTempMark = ".kestovar-save-";
constexpr std::size_t kRandomChars = 6;

NativeString temp_prefix(const NativeString& folder, const NativeString& name);

// Six random letters and digits, for names that must not collide.
NativeString random_chars();

// Whether a folder entry is named as a temporary file of a save: ".NAME.kestovar-save-XXXXXX".
bool is_leftover_name(std::string_view entry);

// Removes the temporary files of earlier saves in folder, of any report, whose writer is gone:
// a writer holds a lock on its file for as long as it lives, so a file that we can lock is
// held by no live save.
void remove_leftovers(const NativeString& folder);

// A temporary file in a folder, locked for as long as it is open. Unnamed (O_TMPFILE) where
// the system allows, so that a killed process leaves nothing; otherwise, and from the moment
// it is linked in for a rename, under a name that remove_leftovers knows. Removed unless
// committed.
class TempFile {
  public:
    explicit TempFile(NativeString prefix) : prefix_(std::move(prefix)) {}
    ~TempFile() {
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_.get(); }

    // Hands the open (and locked) file over to the caller once it has its final name.
    int release_fd() { return fd_.release(); }

    // 0 or errno. The mode is the one a new file would get, the umask applied.
    int open(const NativeString& folder, bool unnamed, mode_t mode);

    // Takes over an unnamed file that already holds the content (through a descriptor of its
    // own), locked as an opened one is. 0, EXDEV where the file is not on the folder's file
    // system (or has a name), or errno.
    int adopt(const NativeString& folder, int fd);

    // An unnamed file takes a hidden name, locked as the file is, for the rename.
    int name_it();

    // Puts the file in place as `target`, which must not exist: EEXIST when it does.
    int link_new(const NativeString& target);

    // Renames the named file over target; 0 or errno.
    int rename_over(const NativeString& target);

  private:
    // 0 once the named file is locked and still ours; -1 when a later save took it for a
    // leftover (and removes it); or errno.
    int lock_under_name();

    const NativeString prefix_;
    Fd fd_;
    NativeString name_; // empty while unnamed
};

} // namespace kestovar::sink
