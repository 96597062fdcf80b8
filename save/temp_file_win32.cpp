#include "temp_file_win32.h"

namespace kestovar::sink {

std::wstring temp_prefix(const std::wstring& target) {
    const std::wstring folder = folder_part(target);
    return folder + L"." + target.substr(folder.size(), 200) + kTempMark;
}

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
