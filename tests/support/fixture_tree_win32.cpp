#include "fixture_tree.h"

#include "sys_error.h"

#include <windows.h>

#include <stdexcept>

namespace kestovar::testing {

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0)
        throw std::runtime_error("not UTF-8: " + utf8);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& w) {
    if (w.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// The extended-length form, so that fixtures deeper than MAX_PATH can be made and removed.
std::wstring extended(const std::string& path) {
    return L"\\\\?\\" + wide(path);
}

void check(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what + ": " + sys_error(static_cast<int>(GetLastError())).reason);
}

void remove_all(const std::wstring& ext) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((ext + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring n = d.cFileName;
            if (n == L"." || n == L"..")
                continue;
            const std::wstring p = ext + L"\\" + n;
            SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                remove_all(p);
            else if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(p.c_str());
            else
                DeleteFileW(p.c_str());
        } while (FindNextFileW(h, &d));
        FindClose(h);
    }
    RemoveDirectoryW(ext.c_str());
}

} // namespace

TempTree::TempTree() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    check(n > 0 && n <= MAX_PATH, "GetTempPathW");
    std::wstring dir(base, n);
    // Under Wine, Z: is the Unix root: its /tmp gives the drive forms a user of Z: sees.
    const DWORD z = GetFileAttributesW(L"Z:\\tmp");
    if (z != INVALID_FILE_ATTRIBUTES && (z & FILE_ATTRIBUTE_DIRECTORY))
        dir = L"Z:\\tmp\\";
    static unsigned counter = 0;
    for (;;) {
        const std::wstring candidate =
            dir + L"kestovar-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            root_ = narrow(candidate);
            return;
        }
        check(GetLastError() == ERROR_ALREADY_EXISTS, "CreateDirectoryW");
    }
}

TempTree::~TempTree() {
    remove_all(extended(root_));
}

std::string TempTree::path(const std::string& relative) const {
    std::string p = root_ + "\\" + relative;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

void TempTree::dir(const std::string& relative) const {
    const std::string full = path(relative);
    for (std::size_t at = root_.size() + 1; at <= full.size(); ++at) {
        if (at < full.size() && full[at] != '\\')
            continue;
        const std::wstring part = extended(full.substr(0, at));
        if (!CreateDirectoryW(part.c_str(), nullptr))
            check(GetLastError() == ERROR_ALREADY_EXISTS, "create " + relative);
    }
}

void TempTree::file(const std::string& relative) const {
    HANDLE h = CreateFileW(extended(path(relative)).c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(h != INVALID_HANDLE_VALUE, "create " + relative);
    CloseHandle(h);
}

void TempTree::read_only(const std::string& relative) const {
    check(SetFileAttributesW(extended(path(relative)).c_str(), FILE_ATTRIBUTE_READONLY) != 0,
          "read-only " + relative);
}

namespace {

// A folder beneath the temporary folder that is never made.
std::wstring missing_folder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    return std::wstring(base, n) + L"kestovar-never-made-" + std::to_wstring(GetCurrentProcessId());
}

} // namespace

std::string missing_folder_reason() {
    // The walk looks a folder line up before it lists it, in the extended-length form.
    if (GetFileAttributesW((L"\\\\?\\" + missing_folder()).c_str()) != INVALID_FILE_ATTRIBUTES)
        return "found a folder that does not exist";
    return sys_error(static_cast<int>(GetLastError())).reason;
}

std::string missing_parent_reason() {
    HANDLE h = CreateFileW((missing_folder() + L"\\r.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return "created a file in a folder that does not exist";
    }
    return sys_error(static_cast<int>(code)).reason;
}

HeldOpen::HeldOpen(const std::string& path)
    : handle_(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}

HeldOpen::~HeldOpen() {
    if (ok())
        CloseHandle(handle_);
}

bool HeldOpen::ok() const {
    return handle_ != INVALID_HANDLE_VALUE;
}

} // namespace kestovar::testing
