/*
 * Writes a report over an existing file through one handle, taking care that a full disk shows up
 * before the old bytes are touched. A report no longer than the old file needs no new room and
 * goes straight to the write from offset 0.
 */
#include "save_strategies_win32.h"

#include "sink_io_win32.h"

namespace kestovar::sink {

WriteOutcome overwrite_in_place(const std::wstring& path, std::string_view bytes) {
    Handle file(open_for_writing(path, OPEN_EXISTING, FILE_SHARE_READ));
    if (!file.valid())
        return failure(GetLastError());
    LARGE_INTEGER old_size{};
    if (!GetFileSizeEx(file.get(), &old_size))
        return failure(GetLastError());
    const auto old = static_cast<std::uint64_t>(old_size.QuadPart);
    std::string_view head = bytes;
    if (bytes.size() > old) {
        FILE_ALLOCATION_INFO room{};
        room.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes.size());
        if (!SetFileInformationByHandle(file.get(), FileAllocationInfo, &room, sizeof room)) {
            const DWORD error = GetLastError();
            if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
                return failure(error);
            DWORD tail_error =
                seek(file.get(), old) ? write_all(file.get(), bytes.substr(old)) : GetLastError();
            if (tail_error == 0 && !FlushFileBuffers(file.get()))
                tail_error = GetLastError();
            if (tail_error != 0) {
                if (seek(file.get(), old))
                    SetEndOfFile(file.get());
                return failure(tail_error);
            }
            // With 100 old bytes and 250 new ones, bytes 100 to 249 are on the disk by now and
            // only the first 100 are left to write.
            head = bytes.substr(0, old);
        }
    }
    DWORD error = seek(file.get(), 0) ? write_all(file.get(), head) : GetLastError();
    // SetEndOfFile cuts at the file pointer, which stands at the old end when the tail went first,
    // hence the seek.
    if (error == 0 && !(seek(file.get(), bytes.size()) && SetEndOfFile(file.get())))
        error = GetLastError();
    if (!file.close() && error == 0)
        error = GetLastError();
    return error ? failure(error) : WriteOutcome{};
}

} // namespace kestovar::sink
