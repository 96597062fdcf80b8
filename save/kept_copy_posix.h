#pragma once

// The kept copy: the old content of a report that is written over in place, a rollback journal
// that outlives the process. Its invariants and states are at the top of kept_copy_posix.cpp.

#include "file_sink.h"
#include "native_path.h"
#include "sink_io_posix.h"
#include "temp_file_posix.h"

#include <cstdint>
#include <memory>

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kestovar::sink {

// The old content of a file being written over in place, in a synced copy that outlives the
// process and is locked for as long as this object lives. Unless committed, whatever was
// changed in the file is put back from the copy, also when an exception leaves the save; the
// copy goes once the file holds one whole report again.
class KeptCopy {
  public:
    explicit KeptCopy(int target_fd) : target_(target_fd) {}
    ~KeptCopy() {
        if (copy_.get() >= 0 && !committed_)
            put_back();
    }
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;

    // Copies the old content of the file at target (whose status is st) into a copy that has
    // no name yet; "" or why not.
    std::string begin(const NativeString& target, const struct stat& st);

    // Records the file and the new content `next` that is about to replace it, syncs the copy
    // and gives it its name; "" or why not. Nothing in the file may change before.
    std::string seal(std::string_view next);

    // Before each change to the file.
    void changing() { changed_ = true; }

    // The file holds the new report, synced: the copy goes.
    void commit();

  private:
    // Puts the old bytes back; the copy stays where that fails, for the next program.
    void put_back();
    void remove();

    const int target_;
    std::unique_ptr<TempFile> temp_; // the copy until it is sealed
    Fd copy_;                        // the sealed copy, locked until it is gone
    NativeString path_;              // the copy's name, once sealed
    NativeString report_;
    struct stat st_ {};
    bool born_ = false;
    std::int64_t born_s_ = 0, born_ns_ = 0;
    off_t old_at_ = 0; // where the old bytes begin in the copy
    off_t old_size_ = 0;
    bool changed_ = false;
    bool committed_ = false;
};

// Puts back every kept copy of this user whose saving process is gone (see file_sink.h).
std::vector<KeptCopyNote> restore_left_copies();

} // namespace kestovar::sink
