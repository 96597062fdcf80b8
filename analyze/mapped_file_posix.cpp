/*
 * Maps a regular file read-only for a reader that goes front to back. map sets data_ and size_
 * together, done_with gives back pages already read, and the destructor unmaps by size_.
 */
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestovar {

MappedFile::~MappedFile() {
    if (size_ > 0)
        munmap(const_cast<char*>(data_), size_);
}

bool MappedFile::map(const NativeString& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // mmap refuses a length of zero, so an empty file returns true with nothing mapped.
    if (ok && st.st_size > 0) {
        void* at =
            mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = at != MAP_FAILED;
        if (ok) {
            data_ = static_cast<const char*>(at);
            size_ = static_cast<std::size_t>(st.st_size);
            madvise(at, size_, MADV_SEQUENTIAL);
        }
    }
    ::close(fd); // the mapping keeps the file
    return ok;
}

void MappedFile::done_with(std::size_t end) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounded down, as the rest of that page may still be read: with 4096-byte pages, 10000
    // becomes 8192.
    end = end / page * page;
    if (end <= done_)
        return;
    madvise(const_cast<char*>(data_) + done_, end - done_, MADV_DONTNEED);
    done_ = end;
}

} // namespace kestovar
