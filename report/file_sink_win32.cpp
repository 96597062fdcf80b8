#include "file_sink.h"

#include "sys_error.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

// How a report replaces a file, as on POSIX (see write_file):
// - no file there yet: created with CREATE_NEW and deleted again if it cannot be finished;
// - a file with one name in a folder that takes a new file: a hidden temporary file beside it
//   takes the new bytes, is flushed, and ReplaceFileW puts it in the old one's place, carrying
//   over the old file's attributes, ACLs, creation time and short name;
// - otherwise (more hard links, a folder we may not write): the file is written over in place
//   after its new size has been reserved, so that a full disk fails before a byte is changed.

namespace kestovar {

namespace {

WriteOutcome failure(DWORD code) {
    // A report still open in a word processor shows up as a sharing or lock violation.
    const bool refused = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                         code == ERROR_LOCK_VIOLATION;
    return {refused ? WriteOutcome::Kind::Refused : WriteOutcome::Kind::Failed,
            sys_error(static_cast<int>(code)).reason};
}

class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h) {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = h;
    }
    bool close() {
        const bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE h_;
};

// The extended-length form (\\?\C:\..., \\?\UNC\server\share\...) of a report path, so that a
// report can be saved beyond MAX_PATH also where Windows has long paths switched off. That form
// resolves no "." or ".." and no slashes, so the path is made full first. Devices (NUL, \\.\...)
// and paths that are already extended are kept as they are.
std::wstring extended_path(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0)
        return path;
    std::wstring full(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD n = full.empty() ? 0
                                 : GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()),
                                                    full.data(), nullptr);
    if (n == 0 || n >= full.size())
        return path;
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0)
        return full.rfind(L"\\\\.\\", 0) == 0 ? path : L"\\\\?\\UNC\\" + full.substr(2);
    return full.size() >= 3 && full[1] == L':' ? L"\\\\?\\" + full : path;
}

HANDLE open_for_writing(const std::wstring& path, DWORD disposition, DWORD share) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes all of bytes at the handle's position; 0 or the error.
DWORD write_all(HANDLE h, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr))
            return GetLastError();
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

// A new file, created exclusively so that a failed one is known to be ours to delete.
WriteOutcome create_new(const std::wstring& path, std::string_view bytes) {
    Handle file(open_for_writing(path, CREATE_NEW, FILE_SHARE_READ));
    if (!file.valid())
        return failure(GetLastError());
    DWORD error = write_all(file.get(), bytes);
    if (!file.close() && error == 0)
        error = GetLastError();
    if (error == 0)
        return {};
    DeleteFileW(path.c_str());
    return failure(error);
}

// The path that the handle's file really has, links resolved, or empty.
std::wstring final_path(HANDLE h) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n + 1);
    }
}

enum class Step { Done, NotThisWay };

Step replace_by_temporary(const std::wstring& target, DWORD attributes, std::string_view bytes,
                          WriteOutcome& outcome) {
    const std::size_t slash = target.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return Step::NotThisWay;
    static unsigned counter = 0;
    std::wstring temp;
    Handle file(INVALID_HANDLE_VALUE);
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        wchar_t suffix[48];
        std::swprintf(suffix, 48, L".%lx-%lx-%x.tmp", static_cast<unsigned long>(GetTickCount()),
                      static_cast<unsigned long>(GetCurrentProcessId()), counter++);
        temp = target.substr(0, slash + 1) + L"." + target.substr(slash + 1, 200) + suffix;
        file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS)
            return Step::NotThisWay; // a folder that takes no new file
    }
    if (!file.valid())
        return Step::NotThisWay;
    DWORD error = write_all(file.get(), bytes);
    // ReplaceFileW carries the attributes over on Windows; not every implementation does.
    const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (error == 0 && (attributes & kept) != 0) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes & kept;
        if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic))
            error = GetLastError();
    }
    // The old report must survive until the new one is on the disk.
    if (error == 0 && !FlushFileBuffers(file.get()))
        error = GetLastError();
    if (!file.close() && error == 0)
        error = GetLastError();
    if (error != 0) {
        DeleteFileW(temp.c_str());
        outcome = failure(error);
        return Step::Done;
    }
    if (ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
        outcome = {};
        return Step::Done;
    }
    error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file is gone already; the new report must not be lost as well.
        if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            outcome = {};
            return Step::Done;
        }
        outcome = failure(error);
        return Step::Done;
    }
    // Held open by a program that lets others write but not delete it, or anything else: the
    // old file is as it was, so write it in place instead (which refuses what it must).
    DeleteFileW(temp.c_str());
    return Step::NotThisWay;
}

// The same file written over, so that it keeps every hard link and all it carries. Its new
// size is reserved first; where the file system cannot reserve, the part beyond the old end is
// written and flushed first and cut off again on failure.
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
            head = bytes.substr(0, old);
        }
    }
    DWORD error = seek(file.get(), 0) ? write_all(file.get(), head) : GetLastError();
    if (error == 0 && !(seek(file.get(), bytes.size()) && SetEndOfFile(file.get())))
        error = GetLastError();
    if (!file.close() && error == 0)
        error = GetLastError();
    return error ? failure(error) : WriteOutcome{};
}

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes) {
    if (path.empty() || path.find(L'\0') != NativeString::npos)
        return failure(ERROR_INVALID_NAME);
    const std::wstring full = extended_path(path);
    // Opening for writing without changing anything tells a read-only file or one that another
    // program holds open apart from one that is not there. Asking for delete access too tells
    // whether the file may be replaced: a program that lets others write it but not delete it
    // (as many viewers do) leaves only writing it in place.
    Handle probe(CreateFileW(full.c_str(), GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    bool replaceable = probe.valid();
    if (!probe.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return create_new(full, bytes);
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
            return failure(error);
        probe.reset(open_for_writing(full, OPEN_EXISTING, FILE_SHARE_READ));
        if (!probe.valid())
            return failure(GetLastError());
    }
    const DWORD type = GetFileType(probe.get());
    if (type == FILE_TYPE_CHAR) {
        // A device such as NUL takes the bytes as they come.
        DWORD error = write_all(probe.get(), bytes);
        if (!probe.close() && error == 0)
            error = GetLastError();
        return error ? failure(error) : WriteOutcome{};
    }
    if (type != FILE_TYPE_DISK)
        return {WriteOutcome::Kind::Failed, type == FILE_TYPE_PIPE
                                                ? "it is a named pipe, not a regular file"
                                                : "it is not a regular file"};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(probe.get(), &info))
        return failure(GetLastError());
    std::wstring target = final_path(probe.get());
    if (target.empty())
        target = full;
    probe.close(); // ReplaceFileW must be able to open it
    if (replaceable && info.nNumberOfLinks == 1) {
        WriteOutcome out;
        if (replace_by_temporary(target, info.dwFileAttributes, bytes, out) == Step::Done)
            return out;
    }
    return overwrite_in_place(target, bytes);
}

WriteOutcome write_file(const NativeString& path, const Fill& fill) {
    // Gathered whole first: the in-place case needs it, and a fill that gives up must leave
    // every file as it was.
    std::string whole;
    const std::string reason = fill([&](std::string& piece) {
        whole.append(piece);
        piece.clear();
        return true;
    });
    if (!reason.empty())
        return {WriteOutcome::Kind::Failed, reason};
    return write_file(path, std::string_view(whole));
}

} // namespace kestovar
