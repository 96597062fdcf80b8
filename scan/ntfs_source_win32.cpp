/*
 * Supplies volume bytes on Windows, from an image file or from a local NTFS volume opened raw. For
 * a volume, locate_volume() turns a folder into a device name and the folder's names below the
 * root, and open_volume() opens that device. Both ways of opening end in a HandleSource, which
 * owns the handle and serialises reads with a mutex. Image reads go straight to the caller's
 * memory, while volume reads are widened to aligned blocks and copied out of a buffer.
 */
#include "ntfs_source.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kestovar::ntfs {

namespace {

// A volume opened raw takes only reads of whole sectors into aligned memory; an image file takes
// any. Both go through one aligned buffer, the volume's in 4 KiB steps (a multiple of any sector).
class HandleSource final : public ByteSource {
  public:
    // Takes ownership of the handle. UINT64_MAX as the size turns off the range check in read(),
    // so a read past the end of a volume is left for ReadFile to refuse.
    HandleSource(HANDLE handle, std::uint64_t size, bool whole_sectors)
        : handle_(handle), size_(size), whole_sectors_(whole_sectors) {}
    ~HandleSource() override {
        if (buffer_)
            VirtualFree(buffer_, 0, MEM_RELEASE);
        CloseHandle(handle_);
    }
    HandleSource(const HandleSource&) = delete;
    HandleSource& operator=(const HandleSource&) = delete;

    bool read(std::uint64_t offset, void* into, std::size_t size, SysError& error) override {
        std::lock_guard lock(mutex_); // one read at a time through the one buffer and handle
        if (size_ != UINT64_MAX && (offset > size_ || size > size_ - offset)) {
            error = {ERROR_HANDLE_EOF, "beyond the end of the image"};
            return false;
        }
        auto* out = static_cast<char*>(into);
        if (!whole_sectors_)
            return read_at(offset, out, size, error);
        while (size > 0) {
            // The read is widened to whole 4 KiB blocks. For offset 5000 and size 100, start is
            // 4096, skip 904, want 100 and span 4096; the 100 bytes are then copied from buffer_ +
            // 904.
            const std::uint64_t start = offset & ~std::uint64_t(kAlign - 1);
            const std::size_t skip = static_cast<std::size_t>(offset - start);
            // Taking skip off keeps skip + want within the buffer, and as kBuffer is a multiple of
            // kAlign, rounding span up stays within it too.
            const std::size_t want = std::min(size, kBuffer - skip);
            const std::size_t span = (skip + want + kAlign - 1) & ~(kAlign - 1);
            // Allocated at the first sector-bound read and kept until destruction, so image
            // sources never pay for it. VirtualAlloc returns page-aligned memory, which raw volume
            // reads need.
            if (!buffer_ && !(buffer_ = static_cast<char*>(VirtualAlloc(
                                  nullptr, kBuffer, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))) {
                error = sys_error(static_cast<int>(GetLastError()));
                return false;
            }
            if (!read_at(start, buffer_, span, error))
                return false;
            std::memcpy(out, buffer_ + skip, want);
            out += want;
            offset += want;
            size -= want;
        }
        return true;
    }
    std::uint64_t size() const override { return size_; }

  private:
    static constexpr std::size_t kAlign = 4096;
    static constexpr std::size_t kBuffer = 4u << 20;

    bool read_at(std::uint64_t offset, char* out, std::size_t size, SysError& error) {
        while (size > 0) {
            // The offset travels with each call, split into two halves of 32 bits, so the handle's
            // own file position is not relied on.
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            // ReadFile counts in a DWORD, so a larger request is cut into pieces of at most 1 GiB.
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
            if (!ReadFile(handle_, out, want, &got, &at)) {
                error = sys_error(static_cast<int>(GetLastError()));
                return false;
            }
            if (got == 0) {
                error = {ERROR_HANDLE_EOF, "the image ended early"};
                return false;
            }
            out += got;
            offset += got;
            size -= got;
        }
        return true;
    }

    HANDLE handle_;
    std::uint64_t size_;
    bool whole_sectors_;
    char* buffer_ = nullptr;
    std::mutex mutex_;
};

std::u16string u16(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

} // namespace

std::unique_ptr<ByteSource> open_image(const NativeString& path, SysError& error) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = sys_error(static_cast<int>(GetLastError()));
        return nullptr;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        error = sys_error(static_cast<int>(GetLastError()));
        CloseHandle(h);
        return nullptr;
    }
    return std::make_unique<HandleSource>(h, static_cast<std::uint64_t>(size.QuadPart), false);
}

std::optional<VolumeSpot> locate_volume(const NativeString& folder, std::string& why) {
    std::wstring full(32768, L'\0');
    DWORD n =
        GetFullPathNameW(folder.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) {
        why = sys_error(static_cast<int>(GetLastError())).reason;
        return std::nullopt;
    }
    full.resize(n);
    std::wstring root(full.size() + 2, L'\0');
    if (!GetVolumePathNameW(full.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        why = sys_error(static_cast<int>(GetLastError())).reason;
        return std::nullopt;
    }
    // The buffer was sized for the longest possible answer; cut it at the terminator so that
    // back() and size() below see the real path.
    root.resize(std::wcslen(root.c_str()));
    if (root.empty() || root.back() != L'\\')
        root.push_back(L'\\');
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) {
        why = "not on a local fixed disk";
        return std::nullopt;
    }
    // The file system's name from a handle to the root folder, which reads nothing of the
    // volume itself (GetVolumeInformationW would open the device for its label).
    wchar_t fs[MAX_PATH + 1] = {};
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
    const HANDLE dir = CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool named =
        dir != INVALID_HANDLE_VALUE &&
        GetVolumeInformationByHandleW(dir, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1);
    // Saved before CloseHandle, which could replace the thread's last error.
    const DWORD code = GetLastError();
    if (dir != INVALID_HANDLE_VALUE)
        CloseHandle(dir);
    if (!named) {
        why = sys_error(static_cast<int>(code)).reason;
        return std::nullopt;
    }
    if (std::wstring_view(fs) != L"NTFS") {
        why = "not an NTFS volume";
        return std::nullopt;
    }
    VolumeSpot spot;
    wchar_t guid[64] = {};
    // The volume's GUID name also works for a volume mounted in a folder, which has no drive
    // letter. Where there is none, only a plain drive root such as "C:\" can be turned into a
    // device name, "\\.\C:".
    if (GetVolumeNameForVolumeMountPointW(root.c_str(), guid, 64) && guid[0]) {
        spot.device = guid;
        if (!spot.device.empty() && spot.device.back() == L'\\')
            spot.device.pop_back(); // the volume itself, not its root folder
    } else if (root.size() == 3 && root[1] == L':') {
        spot.device = std::wstring(L"\\\\.\\") + root.substr(0, 2);
    } else {
        why = sys_error(static_cast<int>(GetLastError())).reason;
        return std::nullopt;
    }
    // The folder's names below the root; the root's own form (C:\ or a mount folder) is cut off
    // case-insensitively, as GetVolumePathNameW may give it in another case.
    std::wstring_view rest(full);
    // A folder that is itself a mount point may come without the trailing backslash that root has,
    // one character shorter; the inner min then removes all of it and the path stays empty.
    if (rest.size() >= root.size() - 1)
        rest.remove_prefix(std::min(rest.size(), root.size()));
    // Empty pieces from doubled or trailing separators are dropped: "a\\b\" gives "a" and "b".
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of(L"\\/");
        const std::wstring_view name = rest.substr(0, cut);
        if (!name.empty())
            spot.path.push_back(u16(name));
        if (cut == std::wstring_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    return spot;
}

std::unique_ptr<ByteSource> open_volume(const NativeString& device, SysError& error) {
    // Other programs have files open on a volume in use, so writing and deleting must be shared or
    // the open would fail.
    HANDLE h = CreateFileW(device.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = sys_error(static_cast<int>(GetLastError()));
        return nullptr;
    }
    return std::make_unique<HandleSource>(h, UINT64_MAX, true);
}

} // namespace kestovar::ntfs
