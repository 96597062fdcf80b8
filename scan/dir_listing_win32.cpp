#include "dir_listing.h"

#include <windows.h>

namespace kestovar {

namespace {

bool is_sep(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// Whether any component of the path is "." or "..", which extended-length paths do not resolve.
bool has_dot_components(const std::wstring& path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_sep(path[i])) {
            const std::wstring_view part(path.data() + start, i - start);
            if (part == L"." || part == L"..")
                return true;
            start = i + 1;
        }
    }
    return false;
}

bool is_drive_absolute(const std::wstring& p) {
    return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
           p[1] == L':' && is_sep(p[2]);
}

// The extended-length form (\\?\C:\..., \\?\UNC\server\share\...) of a folder line, so that
// folders deeper than MAX_PATH can be listed. Relative lines are made absolute first.
std::wstring extended_path(const std::wstring& line, DWORD& error) {
    if (line.rfind(L"\\\\?\\", 0) == 0)
        return line;
    std::wstring absolute;
    const bool unc = line.size() >= 2 && is_sep(line[0]) && is_sep(line[1]);
    if ((is_drive_absolute(line) || unc) && !has_dot_components(line)) {
        absolute = line;
    } else {
        const DWORD needed = GetFullPathNameW(line.c_str(), 0, nullptr, nullptr);
        if (needed == 0) {
            error = GetLastError();
            return {};
        }
        absolute.resize(needed);
        const DWORD got = GetFullPathNameW(line.c_str(), needed, absolute.data(), nullptr);
        if (got == 0 || got >= needed) {
            error = GetLastError();
            return {};
        }
        absolute.resize(got);
    }
    for (wchar_t& c : absolute)
        if (c == L'/')
            c = L'\\';
    while (absolute.size() > 3 && absolute.back() == L'\\')
        absolute.pop_back();
    if (absolute.size() >= 2 && absolute[0] == L'\\' && absolute[1] == L'\\')
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    return L"\\\\?\\" + absolute;
}

// Follows a link or junction to tell whether its target is a directory.
bool target_is_directory(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool dir = GetFileInformationByHandle(h, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(h);
    return dir;
}

// ext + '\\' + name, for an extended-length folder path.
std::wstring child_path(const std::wstring& ext, NativeView name) {
    std::wstring path = ext;
    if (path.back() != L'\\')
        path.push_back(L'\\');
    path.append(name);
    return path;
}

// What a reparse point found by a listing is, by its tag as a listing of its folder reports it.
enum class Reparse {
    Link,     // a name surrogate, or one whose tag cannot be read: never entered
    Folder,   // a folder that holds its own entries (cloud files, deduplication, ...)
    UnixLink, // tag 0: Wine's form of a Unix symbolic link, entered like a folder
};

Reparse reparse_kind(const std::wstring& ext) {
    WIN32_FIND_DATAW data;
    const HANDLE h =
        FindFirstFileExW(ext.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        return Reparse::Link;
    FindClose(h);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return Reparse::Folder; // no longer a reparse point
    if (reparse_tag_is_link(data.dwReserved0))
        return Reparse::Link;
    return data.dwReserved0 == IO_REPARSE_TAG_RESERVED_ZERO ? Reparse::UnixLink : Reparse::Folder;
}

// Who a directory is, following links: its volume and file index, and, since Wine gives a
// Unix inode as the index with one serial for a whole drive that may span several file
// systems, its times too.
struct FileIdentity {
    DWORD volume = 0, index_high = 0, index_low = 0;
    FILETIME created{}, written{};
    bool operator==(const FileIdentity& o) const {
        return volume == o.volume && index_high == o.index_high && index_low == o.index_low &&
               CompareFileTime(&created, &o.created) == 0 &&
               CompareFileTime(&written, &o.written) == 0;
    }
};

bool identity(const std::wstring& ext, FileIdentity& out) {
    const HANDLE h =
        CreateFileW(ext.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (ok) {
        out.volume = info.dwVolumeSerialNumber;
        out.index_high = info.nFileIndexHigh;
        out.index_low = info.nFileIndexLow;
        out.created = info.ftCreationTime;
        out.written = info.ftLastWriteTime;
    }
    return ok;
}

// Whether `ext` leads back to a folder above it. Only a Unix symbolic link under Wine can:
// on Windows a folder that is no link has one place. Entering such a loop would walk the same
// folders again and again, once per way round, for as deep as the system resolves names.
bool leads_to_ancestor(const std::wstring& ext) {
    FileIdentity self;
    if (!identity(ext, self))
        return false;
    std::wstring up = ext;
    for (;;) {
        const std::size_t cut = up.rfind(L'\\');
        if (cut == std::wstring::npos || cut < 4) // the \\?\ prefix
            return false;
        const bool root = up[cut - 1] == L':';
        up.resize(root ? cut + 1 : cut);
        FileIdentity above;
        if (identity(up, above) && above == self)
            return true;
        if (root)
            return false;
    }
}

// Whether `ext` names a directory that may be entered now; `allow_links` lets a link or
// junction pass. A reparse point that is no link (a cloud placeholder, a deduplicated folder,
// a Unix symbolic link under Wine) is an ordinary directory, unless it leads to an ancestor.
bool is_directory(const std::wstring& ext, bool allow_links, SysError& error) {
    const DWORD attrs = GetFileAttributesW(ext.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        error = sys_error(static_cast<int>(GetLastError()));
        return false;
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = sys_error(ERROR_DIRECTORY);
        return false;
    }
    if (allow_links || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return true;
    switch (reparse_kind(ext)) {
    case Reparse::Link:
        error = sys_error(ERROR_DIRECTORY);
        return false;
    case Reparse::UnixLink:
        if (leads_to_ancestor(ext)) {
            error = sys_error(ERROR_CANT_RESOLVE_FILENAME);
            return false;
        }
        return true;
    case Reparse::Folder:
        return true;
    }
    return true;
}

class FindHandle {
  public:
    explicit FindHandle(HANDLE h) : h_(h) {}
    ~FindHandle() {
        if (h_ != INVALID_HANDLE_VALUE)
            FindClose(h_);
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    HANDLE get() const { return h_; }

  private:
    HANDLE h_;
};

} // namespace

bool reparse_tag_is_link(unsigned long tag) {
    return IsReparseTagNameSurrogate(tag) != 0;
}

EntryKind classify_entry(unsigned long attributes, unsigned long reparse_tag,
                         bool (*target_is_directory)(const void* context), const void* context) {
    const bool link =
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparse_tag_is_link(reparse_tag);
    if (link)
        return target_is_directory(context) ? EntryKind::DirectoryLink : EntryKind::Other;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::Other;
}

Directory::~Directory() {
    close();
}

Directory::Directory(Directory&& other) noexcept : ext_path_(std::move(other.ext_path_)) {
    other.ext_path_.clear();
}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        ext_path_ = std::move(other.ext_path_);
        other.ext_path_.clear();
    }
    return *this;
}

bool Directory::is_open() const {
    return !ext_path_.empty();
}

void Directory::reserve_descriptors(std::uint64_t) const {} // a directory is held by its path

void Directory::close() {
    ext_path_.clear();
}

Directory Directory::open_top(const NativeString& path, SysError& error) {
    Directory result;
    if (path.empty() || path.find(L'\0') != NativeString::npos) {
        error = sys_error(ERROR_INVALID_NAME);
        return result;
    }
    DWORD code = 0;
    std::wstring ext = extended_path(path, code);
    if (ext.empty()) {
        error = sys_error(static_cast<int>(code));
        return result;
    }
    // The top may be a link or junction to a directory: it is walked like any other top.
    if (!is_directory(ext, true, error))
        return result;
    result.ext_path_ = std::move(ext);
    return result;
}

Directory Directory::open_parent(SysError& error) const {
    Directory result;
    const std::size_t cut = ext_path_.rfind(L'\\');
    if (ext_path_.empty() || cut == std::wstring::npos) {
        error = sys_error(ERROR_INVALID_HANDLE);
        return result;
    }
    std::wstring ext = ext_path_.substr(0, cut);
    if (!ext.empty() && ext.back() == L':')
        ext.push_back(L'\\'); // a drive's root keeps its backslash
    if (!is_directory(ext, true, error))
        return result;
    result.ext_path_ = std::move(ext);
    return result;
}

DirId Directory::id() const {
    return {};
}

std::uint64_t descriptor_limit() {
    return UINT64_MAX;
}

unsigned usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    unsigned n = 0;
    for (; process; process &= process - 1)
        ++n;
    return n;
}

SysError moved_away_error() {
    return sys_error(ERROR_PATH_NOT_FOUND);
}

bool out_of_descriptors(const SysError& error) {
    return error.code == ERROR_TOO_MANY_OPEN_FILES;
}

bool interrupted(const SysError&) {
    return false; // no signals cut a call short here
}

Directory Directory::open_child(NativeView name, SysError& error) const {
    Directory result;
    if (ext_path_.empty()) {
        error = sys_error(ERROR_INVALID_HANDLE);
        return result;
    }
    std::wstring ext = child_path(ext_path_, name);
    // Never through a link or junction swapped in after the listing.
    if (!is_directory(ext, false, error))
        return result;
    result.ext_path_ = std::move(ext);
    return result;
}

bool Directory::list(EntryList& out, SysError& error, const std::atomic<bool>* stop) {
    out.clear();
    if (ext_path_.empty()) {
        error = sys_error(ERROR_INVALID_HANDLE);
        return false;
    }
    std::wstring pattern = child_path(ext_path_, L"*");
    const std::size_t base = pattern.size() - 1;
    WIN32_FIND_DATAW data;
    FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (find.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return true; // a drive root with nothing on it
        error = sys_error(static_cast<int>(code));
        return false;
    }
    std::uint32_t count = 0;
    do {
        if (stop && (++count & 1023) == 0 && stop->load(std::memory_order_relaxed)) {
            error = sys_error(ERROR_OPERATION_ABORTED);
            return false;
        }
        const wchar_t* n = data.cFileName;
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0')))
            continue;
        pattern.resize(base);
        pattern.append(n);
        const EntryKind kind = classify_entry(
            data.dwFileAttributes, data.dwReserved0,
            [](const void* p) { return target_is_directory(*static_cast<const std::wstring*>(p)); },
            &pattern);
        out.add(NativeView(n), kind);
    } while (FindNextFileW(find.get(), &data));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) {
        error = sys_error(static_cast<int>(code));
        return false;
    }
    return true;
}

} // namespace kestovar
