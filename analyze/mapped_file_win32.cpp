/*
 * Maps a disk file read-only through a mapping object and a view of it. map stores them in
 * mapping_ and data_, the destructor releases them, and done_with gives nothing back here.
 */
#include "mapped_file.h"

#include <windows.h>

namespace kestovar {

MappedFile::~MappedFile() {
    if (data_ != nullptr)
        UnmapViewOfFile(data_);
    // Tested apart from data_: when MapViewOfFile fails, mapping_ is set without a view and still
    // has to be closed.
    if (mapping_ != nullptr)
        CloseHandle(mapping_);
}

bool MappedFile::map(const NativeString& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) != 0;
    // CreateFileMappingW fails on an empty file, so that case returns true with no view made.
    if (ok && size.QuadPart > 0) {
        mapping_ = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const void* at =
            mapping_ != nullptr ? MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr;
        ok = at != nullptr;
        if (ok) {
            data_ = static_cast<const char*>(at);
            size_ = static_cast<std::size_t>(size.QuadPart);
        }
    }
    CloseHandle(file); // the mapping keeps the file
    return ok;
}

// A view's pages leave the working set as the system needs them.
void MappedFile::done_with(std::size_t end) {
    (void)end;
    (void)done_;
}

} // namespace kestovar
