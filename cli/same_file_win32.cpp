#include "same_file.h"

#include "reparse_link_win32.h"

#include <windows.h>

#include <optional>

namespace kestovar::cli {

namespace {

struct Where {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool stream = false;
};

std::optional<Where> existing(const NativeString& path) {
    const HANDLE h =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::nullopt;
    Where w;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    w.stream = GetFileType(h) != FILE_TYPE_DISK || !known;
    if (known) {
        w.volume = info.dwVolumeSerialNumber;
        w.index_high = info.nFileIndexHigh;
        w.index_low = info.nFileIndexLow;
    }
    CloseHandle(h);
    return w;
}

} // namespace

bool same_file(const NativeString& a, const NativeString& b) {
    const auto ea = existing(a), eb = existing(b);
    if (ea && eb)
        return !ea->stream && !eb->stream && ea->volume == eb->volume &&
               ea->index_high == eb->index_high && ea->index_low == eb->index_low;
    if (ea || eb)
        return false; // a path that leads to an existing file exists itself
    // A dangling link counts as the file that saving through it would make. Names on Windows
    // are compared without regard to case.
    const NativeString fa = link_end(full_path(a)), fb = link_end(full_path(b));
    return CompareStringOrdinal(fa.c_str(), static_cast<int>(fa.size()), fb.c_str(),
                                static_cast<int>(fb.size()), TRUE) == CSTR_EQUAL;
}

} // namespace kestovar::cli
