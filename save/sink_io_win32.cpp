/*
 * Wraps the Win32 file calls that saving needs: error codes become outcomes, buffers are written
 * whole, and paths are brought into the forms the system wants. The functions share no state; each
 * works on the handle or path it is given and leaves closing the handle to the caller.
 */
#include "sink_io_win32.h"

#include "sys_error.h"

#include <algorithm>

namespace kestovar::sink {

WriteOutcome failure(DWORD code) {
    // A report still open in a word processor shows up as a sharing or lock violation.
    const bool refused = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                         code == ERROR_LOCK_VIOLATION;
    return {refused ? WriteOutcome::Kind::Refused : WriteOutcome::Kind::Failed,
            sys_error(static_cast<int>(code)).reason};
}

std::wstring extended_path(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    // Without a buffer the call gives the length with the terminator, with one it gives it
    // without: C:\a.txt yields 9, then 8. So n >= full.size() means the full path grew in between.
    std::wstring full(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n = full.empty() ? 0
                                 : GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()),
                                                    full.data(), nullptr);
    if (n == 0 || n >= full.size())
        return path;
    full.resize(n);
    // \\srv\share\a loses its two leading backslashes and becomes \\?\UNC\srv\share\a; NUL comes
    // out as \\.\NUL and is left as given.
    if (full.rfind(L"\\\\", 0) == 0)
        return full.rfind(L"\\\\.\\", 0) == 0 ? path : L"\\\\?\\UNC\\" + full.substr(2);
    return full.size() >= 3 && full[1] == L':' ? L"\\\\?\\" + full : path;
}

HANDLE open_for_writing(const std::wstring& path, DWORD disposition, DWORD share) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD write_all(HANDLE h, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile counts in a DWORD, so a piece is held to 1 GiB.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr))
            return GetLastError();
        // No progress and no error would loop for ever.
        if (written == 0)
            return ERROR_WRITE_FAULT;
        done += written;
    }
    return 0;
}

bool seek(HANDLE h, std::uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

std::wstring folder_part(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring final_path(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return {};
        // On success n leaves out the terminator; when the buffer is too small it is the size
        // needed, and the loop asks again.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1);
    }
}

} // namespace kestovar::sink
