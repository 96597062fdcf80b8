#pragma once

#include "native_path.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestovar::sink {

// The copy that an interrupted save of this file left, in any of the folders; empty if none.
// A copy that a killed save had not finished yet is removed on the way.
NativeString kept_copy_of(int fd, const struct stat& st);

// The old content of a file being written over in place, in a synced copy that outlives the
// process. Unless committed, whatever was changed in the file is put back from the copy, also
// when an exception leaves the save; the copy goes once the file holds one whole report again.
class KeptCopy {
  public:
    KeptCopy(int target_fd) : target_(target_fd) {}
    ~KeptCopy() {
        if (!path_.empty() && !committed_)
            put_back();
    }
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;

    // Takes over the copy left by an interrupted save of this file, or makes one; "" or why not.
    std::string make(const NativeString& target, const struct stat& st);

    // Before each change to the file.
    void changing() { changed_ = true; }

    // The file holds the new report, synced: the copy goes.
    void commit();

  private:
    // Puts the old bytes back; the copy stays where that fails, for the next save.
    void put_back();

    const int target_;
    NativeString path_;
    bool changed_ = false;
    bool committed_ = false;
};

} // namespace kestovar::sink
