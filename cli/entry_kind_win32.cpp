#include "entry_kind.h"

#include <windows.h>

namespace kestovar::cli {

namespace {

// The extended-length form of an absolute path, so that a long one can be asked about.
NativeString extended(const NativeString& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path;
    if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'))
        return L"\\\\?\\" + path;
    if (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') &&
        (path[1] == L'\\' || path[1] == L'/'))
        return L"\\\\?\\UNC\\" + path.substr(2);
    return path;
}

} // namespace

FolderProbe::~FolderProbe() = default;

bool FolderProbe::is_folder(NativeView folder, NativeView name) {
    NativeString p = extended(NativeString(folder) + NativeString(name));
    if (p.rfind(L"\\\\?\\", 0) == 0)
        for (wchar_t& c : p)
            if (c == L'/')
                c = L'\\';
    const DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace kestovar::cli
