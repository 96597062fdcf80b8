#include "spool_file.h"

#include "sink_io_win32.h"
#include "sys_error.h"

#include <windows.h>

namespace kestovar {

class SpoolHandle {
  public:
    explicit SpoolHandle(HANDLE h) : file(h) {}
    sink::Handle file;
};

void SpoolHandleDeleter::operator()(SpoolHandle* handle) const {
    delete handle;
}

namespace spool {

// In the user's temporary folder, deleted by the system when its last handle closes, also when
// the process is killed.
std::unique_ptr<SpoolHandle, SpoolHandleDeleter> open_near(const NativeString&, SpoolFile::Use) {
    wchar_t folder[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH)
        return nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        wchar_t name[MAX_PATH + 1];
        if (GetTempFileNameW(folder, L"ksp", 0, name) == 0)
            return nullptr;
        const HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                     CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return std::unique_ptr<SpoolHandle, SpoolHandleDeleter>(new SpoolHandle(h));
        DeleteFileW(name);
    }
    return nullptr;
}

bool write(SpoolHandle& handle, std::string_view bytes, std::string& error) {
    // A read at an offset moves the file pointer too: writes always go at the end.
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle.file.get(), zero, nullptr, FILE_END)) {
        error = sys_error(static_cast<int>(GetLastError())).reason;
        return false;
    }
    if (const DWORD e = sink::write_all(handle.file.get(), bytes)) {
        error = sys_error(static_cast<int>(e)).reason;
        return false;
    }
    return true;
}

void foresee(SpoolHandle&, std::size_t, std::size_t) {}

int take(SpoolHandle&, std::string_view) {
    return -1; // the report is gathered whole on Windows: nothing to take over
}

bool read_at(SpoolHandle& handle, std::uint64_t at, std::size_t count, std::string& into,
             std::string& error) {
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        OVERLAPPED where{};
        const std::uint64_t offset = at + done;
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(handle.file.get(), into.data() + done, static_cast<DWORD>(count - done), &got,
                      &where)) {
            error = sys_error(static_cast<int>(GetLastError())).reason;
            return false;
        }
        if (got == 0) {
            error = "a temporary file was cut short";
            return false;
        }
        done += got;
    }
    return true;
}

} // namespace spool

} // namespace kestovar
