#include "temp_file_win32.h"

#include <cstdint>
#include <iterator>

namespace kestovar::sink {

std::wstring temp_prefix(const std::wstring& target) {
    const std::wstring folder = folder_part(target);
    return folder + L"." + target.substr(folder.size(), 200) + kTempMark;
}

namespace {

// ".NAME.kestovar-save-XXXXXX", NAME not empty.
bool is_leftover_name(const std::wstring& name) {
    const std::size_t mark = std::size(kTempMark) - 1;
    const std::size_t tail = mark + kRandomChars;
    if (name.size() < 2 + tail || name.front() != L'.' ||
        name.compare(name.size() - tail, mark, kTempMark) != 0)
        return false;
    for (std::size_t i = name.size() - kRandomChars; i < name.size(); ++i)
        if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'A' && name[i] <= L'Z') ||
              (name[i] >= L'a' && name[i] <= L'z')))
            return false;
    return true;
}

std::uint64_t ticks(const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

} // namespace

void remove_leftovers(const std::wstring& target) {
    // A save holds its temporary file open without sharing while it writes it, but closes it
    // just before moving it into place. Leftovers of this report go at once, as a save of the
    // same report never runs beside this one in a program; those of other reports only once
    // they have not been written for a while, so that a save that has just closed its file
    // keeps it.
    constexpr std::uint64_t kIdle = 10ull * 60 * 10'000'000; // ten minutes, in 100 ns
    const std::wstring own = temp_prefix(target);
    const std::wstring folder = folder_part(target);
    const std::wstring own_name = own.substr(folder.size());
    FILETIME now_ft;
    GetSystemTimeAsFileTime(&now_ft);
    const std::uint64_t now = ticks(now_ft);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L".*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !is_leftover_name(name))
            continue;
        const bool ours = name.size() == own_name.size() + kRandomChars &&
                          name.compare(0, own_name.size(), own_name) == 0;
        if (ours || now - ticks(found.ftLastWriteTime) > kIdle)
            DeleteFileW((folder + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

DWORD fill_temp(TempFile& temp, std::string_view bytes, DWORD attributes) {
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

} // namespace kestovar::sink
