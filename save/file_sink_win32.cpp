#include "file_sink.h"

#include "sys_error.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <new>

// How a report replaces a file, as on POSIX (see write_file):
// - no file there yet: written whole into a hidden temporary file beside it, flushed, and
//   moved to its name without replacing anything, so that it appears only once whole;
// - a file with one name in a folder that takes a new file: a hidden temporary file beside it
//   takes the new bytes, is flushed, and ReplaceFileW puts it in the old one's place, carrying
//   over the old file's attributes, ACLs, creation time and short name;
// Temporary files are named ".NAME.kestovar-save-XXXXXX" and held open without sharing while
// they are written; a later save of a report in that folder deletes those that no process
// holds, which a killed save leaves.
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

constexpr wchar_t kTempMark[] = L".kestovar-save-";
constexpr std::size_t kRandomChars = 6;

// The folder part of a path, with its separator, or empty.
std::wstring folder_part(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring temp_prefix(const std::wstring& target) {
    const std::wstring folder = folder_part(target);
    return folder + L"." + target.substr(folder.size(), 200) + kTempMark;
}

// Deletes the temporary files that earlier saves of target left: a save that is still under
// way holds its file open without sharing, so deleting it fails.
void remove_leftovers(const std::wstring& target) {
    const std::wstring prefix = temp_prefix(target);
    const std::wstring folder = folder_part(target);
    const std::size_t name_size = prefix.size() - folder.size() + kRandomChars;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((prefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name.size() == name_size && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            name.compare(0, prefix.size() - folder.size(), prefix, folder.size()) == 0)
            DeleteFileW((folder + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// A temporary file beside the target, deleted unless committed.
class TempFile {
  public:
    TempFile() : file_(INVALID_HANDLE_VALUE) {}
    ~TempFile() {
        if (!name_.empty()) {
            file_.reset(INVALID_HANDLE_VALUE);
            DeleteFileW(name_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // 0 or the error of making it.
    DWORD open(const std::wstring& target) {
        static const wchar_t kChars[] =
            L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        static unsigned counter = 0;
        unsigned x = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ (counter++ * 2654435761u);
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::wstring name = temp_prefix(target);
            for (std::size_t i = 0; i < kRandomChars; ++i) {
                x = x * 1664525u + 1013904223u;
                name.push_back(kChars[(x >> 16) % 62]);
            }
            file_.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file_.valid()) {
                name_ = name;
                return 0;
            }
            if (GetLastError() != ERROR_FILE_EXISTS)
                return GetLastError();
        }
        return ERROR_FILE_EXISTS;
    }
    HANDLE get() const { return file_.get(); }
    const std::wstring& name() const { return name_; }
    bool close() { return file_.close(); }
    void committed() { name_.clear(); }

  private:
    Handle file_;
    std::wstring name_;
};

// Writes all of bytes into the temporary file, flushes and closes it; 0 or the error.
DWORD fill_temp(TempFile& temp, std::string_view bytes, DWORD attributes = 0) {
    DWORD error = write_all(temp.get(), bytes);
    // ReplaceFileW carries the attributes over on Windows; not every implementation does.
    const DWORD kept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (error == 0 && (attributes & kept) != 0) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes & kept;
        if (!SetFileInformationByHandle(temp.get(), FileBasicInfo, &basic, sizeof basic))
            error = GetLastError();
    }
    // The old report must survive until the new one is on the disk.
    if (error == 0 && !FlushFileBuffers(temp.get()))
        error = GetLastError();
    if (!temp.close() && error == 0)
        error = GetLastError();
    return error;
}

// A new file, made whole in a temporary file and moved to its name, which fails if a file
// appeared there meanwhile.
WriteOutcome create_new(const std::wstring& path, std::string_view bytes) {
    remove_leftovers(path);
    TempFile temp;
    if (const DWORD error = temp.open(path))
        return failure(error);
    if (const DWORD error = fill_temp(temp, bytes))
        return failure(error);
    if (!MoveFileExW(temp.name().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
        return failure(GetLastError());
    temp.committed();
    return {};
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
    if (folder_part(target).empty())
        return Step::NotThisWay;
    remove_leftovers(target);
    TempFile temp;
    if (temp.open(target) != 0)
        return Step::NotThisWay; // a folder that takes no new file
    if (const DWORD error = fill_temp(temp, bytes, attributes)) {
        outcome = failure(error);
        return Step::Done;
    }
    if (ReplaceFileW(target.c_str(), temp.name().c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
        temp.committed();
        outcome = {};
        return Step::Done;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file is gone already; the new report must not be lost as well.
        if (MoveFileExW(temp.name().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            temp.committed();
            outcome = {};
            return Step::Done;
        }
        temp.committed(); // the new report stays under its temporary name rather than be lost
        outcome = failure(error);
        return Step::Done;
    }
    // Held open by a program that lets others write but not delete it, or anything else: the
    // old file is as it was, so write it in place instead (which refuses what it must).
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

WriteOutcome save(const NativeString& path, std::string_view bytes) {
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

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes, Pipes) {
    try {
        return save(path, bytes);
    } catch (const std::bad_alloc&) {
        // Whatever the save made has been deleted on the way out.
        return failure(ERROR_NOT_ENOUGH_MEMORY);
    }
}

WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes) {
    // Gathered whole first: the in-place case needs it, and a fill that gives up must leave
    // every file as it was. Nothing is on the disk yet should it throw.
    std::string whole;
    try {
        const std::string reason = fill([&](std::string& piece) {
            whole.append(piece);
            piece.clear();
            return true;
        });
        if (!reason.empty())
            return {WriteOutcome::Kind::Failed, reason};
    } catch (const std::bad_alloc&) {
        return failure(ERROR_NOT_ENOUGH_MEMORY);
    }
    return write_file(path, std::string_view(whole), pipes);
}

} // namespace kestovar
