#pragma once

// A file's bytes mapped into memory, read-only, for as long as the object lives: an earlier
// list is read where it lies in the page cache instead of being copied out of it.

#include "native_path.h"

#include <cstddef>
#include <string_view>

namespace kestovar {

class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False where the file cannot be mapped (a pipe, say, or a file system that does not
    // map): the caller reads it as a stream instead.
    bool map(const NativeString& path);
    std::string_view bytes() const { return {data_, size_}; }
    // The bytes before `end` are not looked at again: their pages need not stay resident in
    // this process (they stay in the system's cache). Where the system cannot tell, nothing.
    void done_with(std::size_t end);

  private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t done_ = 0; // bytes given back by done_with()
#ifdef _WIN32
    void* mapping_ = nullptr; // the mapping object's handle
#endif
};

} // namespace kestovar
