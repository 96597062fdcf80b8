/*
 * Renames the entries of one folder through open handles, so that the entry whose identity was
 * checked is the one that gets the new name, and appends bytes to a file. open_folder walks from
 * the top down to the wanted folder, keeps a handle to each folder it passes and hands them to a
 * WinFolder. Its identify reads an entry's volume and file number, and its rename compares that
 * pair with the one expected before it acts. Destroying the WinFolder ends the work: the folder's
 * times are written back, then the handles close. Failures come back as an Outcome, false or null,
 * with the SysError filled in.
 */
#include "rename_os.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestovar::fix {

namespace {

// Sole owner of a Win32 handle, closed on destruction. INVALID_HANDLE_VALUE marks the empty state
// because that is what CreateFileW returns on failure; an API that fails with a null handle would
// need another test.
class Handle {
  public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The source is emptied, or both objects would close the same handle. This move also lets a
    // vector of handles grow without closing them.
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_;
};

// The extended-length form of a path, so that deep entries can be named.
std::wstring extended(NativeView path) {
    std::wstring p(path);
    // A path that already has the prefix is returned as it is, since a second prefix would name
    // nothing.
    if (p.rfind(L"\\\\?\\", 0) == 0)
        return p;
    // With no buffer the call returns the size needed, terminator included: 5 for C:\a. Zero means
    // failure, and the path then goes on unprefixed for the later open to judge.
    const DWORD needed = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return p;
    std::wstring full(needed, L'\0');
    const DWORD got = GetFullPathNameW(p.c_str(), needed, full.data(), nullptr);
    // On success the count leaves out the terminator, so C:\a gives 4 against a needed 5. A count
    // of needed or more means the full path no longer fits, as when the current directory changed
    // between the two calls.
    if (got == 0 || got >= needed)
        return p;
    full.resize(got);
    while (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    // A share has a prefix of its own: \\server\share loses its two leading backslashes and
    // becomes \\?\UNC\server\share.
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\')
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The second code is what Windows gives when a folder on the way to the entry is missing, so a
// vanished parent counts as gone too.
bool is_gone(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// An entry opened as itself: a link or junction is opened, never its target.
Handle open_entry(const std::wstring& path, DWORD access, DWORD share) {
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it these calls
    // would fail for directories.
    return Handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes id and attributes only on success. Volume and file number together tell two names of one
// entry from two entries; the file number alone can recur on another volume.
bool identity_of(HANDLE h, Identity& id, DWORD& attributes) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    id.device = info.dwVolumeSerialNumber;
    // The two 32-bit halves join into one number: high 1 and low 5 give 4294967301. The cast must
    // come before the shift, which would otherwise be done in 32 bits.
    id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    attributes = info.dwFileAttributes;
    return true;
}

// A folder's times are put back when it is let go, so that renaming its entries (and putting
// them back) changes no modification time.
class WinFolder final : public OpenFolder {
  public:
    WinFolder(std::wstring path, std::vector<Handle> held)
        : path_(std::move(path)), held_(std::move(held)) {
        // Read before an entry is renamed, from the last handle, which is the folder itself. If
        // the read fails, the destructor leaves the times alone rather than write zeros.
        have_times_ = GetFileTime(held_.back().get(), &created_, &accessed_, &written_) != 0;
    }
    ~WinFolder() override {
        // The destructor's body runs before held_ is destroyed, so the last handle is still open
        // here. It was opened with FILE_WRITE_ATTRIBUTES, which SetFileTime needs.
        if (renamed_ && have_times_)
            SetFileTime(held_.back().get(), &created_, &accessed_, &written_);
    }

    Outcome identify(NativeView name, Identity& id, bool& is_folder, SysError& error) override {
        Handle h = open_entry(child(name), FILE_READ_ATTRIBUTES, kShareAll);
        if (!h.ok()) {
            const DWORD code = GetLastError();
            error = sys_error(static_cast<int>(code));
            return is_gone(code) ? Outcome::Gone : Outcome::Failed;
        }
        DWORD attributes = 0;
        if (!identity_of(h.get(), id, attributes)) {
            error = sys_error(static_cast<int>(GetLastError()));
            return Outcome::Failed;
        }
        // A junction carries both the directory and the reparse attribute, so it is reported as no
        // folder and a caller does not descend through it.
        is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        return Outcome::Done;
    }

    // Gives Gone if the old name is missing, Changed if another entry now has it, Taken if the new
    // name is in use, and Failed for the rest. Both names are single entries of this folder, as
    // child joins them to its path.
    Outcome rename(NativeView from, NativeView to, const Identity& expected,
                   SysError& error) override {
        // The handle holds the entry itself: the identity checked is the one renamed.
        Handle h = open_entry(child(from), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (!h.ok()) {
            const DWORD code = GetLastError();
            error = sys_error(static_cast<int>(code));
            return is_gone(code) ? Outcome::Gone : Outcome::Failed;
        }
        Identity now;
        DWORD attributes = 0;
        if (!identity_of(h.get(), now, attributes)) {
            error = sys_error(static_cast<int>(GetLastError()));
            return Outcome::Failed;
        }
        if (!(now == expected)) {
            error = {0, "it is no longer the entry that was scanned"};
            return Outcome::Changed;
        }
        // Set before the attempt, so the times are also written back after a rename that failed.
        renamed_ = true;
        const std::wstring target = child(to);
        // FILE_RENAME_INFO ends in a one-character array that the name runs past, hence the extra
        // bytes. A target of 10 characters adds 20 bytes to the struct's own size, and the
        // vector's zeros leave a terminator after it.
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) +
                                          target.size() * sizeof(wchar_t));
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        // An existing target makes the call fail instead of being replaced; the Taken outcome
        // depends on this.
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = nullptr;
        // Counted in bytes without the terminator: 20 for 10 characters.
        info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
        std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
        if (!SetFileInformationByHandle(h.get(), FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size()))) {
            const DWORD code = GetLastError();
            error = sys_error(static_cast<int>(code));
            if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ||
                code == ERROR_ACCESS_DENIED) {
                // Access is denied where the name is held by a folder: look before saying so.
                Identity other;
                bool folder = false;
                // The lookup gets its own error, so the caller still sees the code of the rename
                // that failed.
                SysError ignored;
                // The two "exists" codes settle it without a lookup. After a denial, the name
                // counts as taken only if identify can open it; otherwise the denial is reported
                // as Failed.
                if (code != ERROR_ACCESS_DENIED ||
                    identify(to, other, folder, ignored) == Outcome::Done)
                    return Outcome::Taken;
            }
            return Outcome::Failed;
        }
        return Outcome::Done;
    }

  private:
    std::wstring child(NativeView name) const {
        std::wstring p = path_;
        if (!p.empty() && p.back() != L'\\')
            p.push_back(L'\\');
        p.append(name);
        return p;
    }

    std::wstring path_;
    std::vector<Handle> held_; // each folder on the way, held so that none is moved meanwhile
    FILETIME created_{}, accessed_{}, written_{};
    bool have_times_ = false;
    bool renamed_ = false;
};

} // namespace

// `below` is relative to `top`, split at backslashes; when empty, the top itself is opened. `out`
// is set only on Done. On an early return the handles gathered so far close by themselves.
Outcome open_folder(NativeView top, NativeView below, std::unique_ptr<OpenFolder>& out,
                    SysError& error) {
    std::wstring path = extended(top);
    std::vector<Handle> held;
    // The top as the walk took it; below it, each folder opened as itself and held without
    // sharing deletion, so that it cannot be renamed or replaced while its entries are.
    {
        // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a top that is a link leads to its
        // target, unlike the folders below it.
        Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h.ok()) {
            const DWORD code = GetLastError();
            error = sys_error(static_cast<int>(code));
            return is_gone(code) ? Outcome::Gone : Outcome::Failed;
        }
        held.push_back(std::move(h));
    }
    std::size_t at = 0;
    // For a\b the first turn takes a and moves `at` to 2; the second finds no backslash, takes b
    // and moves `at` to 4, past the end. Empty parts, as from a doubled backslash, are skipped.
    while (at < below.size()) {
        std::size_t end = below.find(L'\\', at);
        if (end == NativeView::npos)
            end = below.size();
        if (end > at) {
            if (path.back() != L'\\')
                path.push_back(L'\\');
            path.append(below.substr(at, end - at));
            Handle h = open_entry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE);
            if (!h.ok()) {
                const DWORD code = GetLastError();
                error = sys_error(static_cast<int>(code));
                return is_gone(code) ? Outcome::Gone : Outcome::Failed;
            }
            Identity ignored;
            DWORD attributes = 0;
            if (!identity_of(h.get(), ignored, attributes)) {
                error = sys_error(static_cast<int>(GetLastError()));
                return Outcome::Failed;
            }
            // Checked on the handle already held, so what is tested cannot be swapped before it is
            // used. A link here would lead the renames into another folder.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                error = {0, "a link or a file stands where a folder was"};
                return Outcome::Changed;
            }
            // Order matters: the deepest folder must end up last, because WinFolder takes
            // held_.back() as its own.
            held.push_back(std::move(h));
        }
        at = end + 1;
    }
    out = std::make_unique<WinFolder>(std::move(path), std::move(held));
    return Outcome::Done;
}

// The same test as WinFolder's identify for a full path, without telling a missing entry from
// other failures. The second half of the condition is skipped when the open failed, so the error
// is that of the call that failed.
bool identify_path(NativeView path, Identity& id, bool& is_folder, SysError& error) {
    Handle h = open_entry(extended(path), FILE_READ_ATTRIBUTES, kShareAll);
    DWORD attributes = 0;
    if (!h.ok() || !identity_of(h.get(), id, attributes)) {
        error = sys_error(static_cast<int>(GetLastError()));
        return false;
    }
    is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    return true;
}

namespace {

class WinAppend final : public AppendFile {
  public:
    explicit WinAppend(Handle h) : h_(std::move(h)) {}
    // Returns true once the whole of `bytes` is written. On failure, earlier chunks may already be
    // in the file.
    bool append(std::string_view bytes, SysError& error) override {
        while (!bytes.empty()) {
            DWORD wrote = 0;
            // WriteFile takes a 32-bit count, so a larger size would be cut by the cast. With the
            // cap, 2.5 GiB goes out as 1, 1 and 0.5 GiB.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            if (!WriteFile(h_.get(), bytes.data(), chunk, &wrote, nullptr)) {
                error = sys_error(static_cast<int>(GetLastError()));
                return false;
            }
            bytes.remove_prefix(wrote);
        }
        return true;
    }
    // WriteFile may leave data in the system's cache; a caller that needs it on disk before the
    // next step has to call this.
    bool sync(SysError& error) override {
        if (!FlushFileBuffers(h_.get())) {
            error = sys_error(static_cast<int>(GetLastError()));
            return false;
        }
        return true;
    }

  private:
    Handle h_;
};

} // namespace

// Creates the file if it is absent. While it is open others may read it but not open it for
// writing, so the end found below stays the end. Returns null on failure.
std::unique_ptr<AppendFile> open_append(NativeView path, std::uint64_t truncate_to,
                                        SysError& error) {
    Handle h(CreateFileW(extended(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (!h.ok()) {
        error = sys_error(static_cast<int>(GetLastError()));
        return nullptr;
    }
    LARGE_INTEGER at;
    // UINT64_MAX means keep the file as it is, while 0 empties it. A length beyond the present end
    // makes the file longer, as SetEndOfFile works both ways.
    if (truncate_to != UINT64_MAX) {
        at.QuadPart = static_cast<LONGLONG>(truncate_to);
        if (!SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(h.get())) {
            error = sys_error(static_cast<int>(GetLastError()));
            return nullptr;
        }
    }
    // A fresh handle starts at offset 0, where writes would cover the existing bytes. The position
    // is set once here, and each write then moves it on.
    at.QuadPart = 0;
    if (!SetFilePointerEx(h.get(), at, nullptr, FILE_END)) {
        error = sys_error(static_cast<int>(GetLastError()));
        return nullptr;
    }
    return std::make_unique<WinAppend>(std::move(h));
}

} // namespace kestovar::fix
