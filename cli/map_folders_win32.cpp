/*
 * Resolves a folder by opening it and asking Windows for the final path of the handle, then takes
 * off the "\\?\" prefix so that results compare as ordinary paths.
 */
#include "map_folders.h"

#include <windows.h>

#include <memory>

namespace kestovar::cli {

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};

} // namespace

std::optional<NativeString> resolved_folder(const NativeString& path) {
    // Opened for no access, as a folder may be: the handle only names it.
    HANDLE raw =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Tested before the handle is wrapped, because this value is not null and unique_ptr would try
    // to close it.
    if (raw == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const std::unique_ptr<void, HandleCloser> handle(raw);
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(raw, out.data(), static_cast<DWORD>(out.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return std::nullopt;
        // On success n excludes the ending null; when the buffer is too small it is the size
        // needed, null included. A path of 300 characters returns 301 at first, then 300 into a
        // buffer of 302.
        if (n < out.size()) {
            out.resize(n);
            break;
        }
        out.resize(n + 1);
    }
    // "\\?\C:\x" is C:\x, "\\?\UNC\server\share" is \\server\share.
    if (out.rfind(L"\\\\?\\UNC\\", 0) == 0)
        out = L"\\\\" + out.substr(8);
    else if (out.rfind(L"\\\\?\\", 0) == 0)
        out = out.substr(4);
    return out;
}

} // namespace kestovar::cli
