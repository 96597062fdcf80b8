#include "reparse_link_win32.h"

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace kestovar::cli {

namespace {

constexpr std::uint32_t kTagSymlink = 0xA000000CUL;    // IO_REPARSE_TAG_SYMLINK
constexpr std::uint32_t kTagMountPoint = 0xA0000003UL; // IO_REPARSE_TAG_MOUNT_POINT (junction)
constexpr std::uint32_t kSymlinkRelative = 1;          // SYMLINK_FLAG_RELATIVE
constexpr std::size_t kMaxReparseData = 16 * 1024;     // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
constexpr int kMaxHops = 63;                           // the system's own limit of reparses

template <class T> T read_at(const unsigned char* data, std::size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

bool starts_with(const std::wstring& s, const wchar_t* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool has_drive(const std::wstring& s, std::size_t at) {
    return s.size() >= at + 2 && s[at + 1] == L':' &&
           ((s[at] >= L'A' && s[at] <= L'Z') || (s[at] >= L'a' && s[at] <= L'z'));
}

struct CloseHandleOnExit {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, CloseHandleOnExit>;

} // namespace

std::optional<LinkTarget> link_target(const void* data, std::size_t size) {
    // REPARSE_DATA_BUFFER: tag, length of what follows the 8-byte header, then for a link the
    // substitute and print names' offsets and lengths in bytes (a symbolic link adds its
    // flags), then the names, their offsets counted from where the names begin.
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (size < 8)
        return std::nullopt;
    const auto tag = read_at<std::uint32_t>(bytes, 0);
    const std::size_t length = read_at<std::uint16_t>(bytes, 4);
    if (8 + length > size || (tag != kTagSymlink && tag != kTagMountPoint))
        return std::nullopt;
    const std::size_t fields = tag == kTagSymlink ? 12 : 8;
    if (length < fields)
        return std::nullopt;
    const std::size_t offset = read_at<std::uint16_t>(bytes, 8);
    const std::size_t name_size = read_at<std::uint16_t>(bytes, 10);
    const std::size_t names = 8 + fields;
    if (name_size == 0 || name_size % 2 != 0 || names + offset + name_size > 8 + length)
        return std::nullopt;
    LinkTarget t;
    t.path.resize(name_size / 2);
    std::memcpy(t.path.data(), bytes + names + offset, name_size);
    t.relative = tag == kTagSymlink && (read_at<std::uint32_t>(bytes, 16) & kSymlinkRelative);
    if (t.path.find(L'\0') != std::wstring::npos)
        return std::nullopt;
    return t;
}

std::wstring target_path(const std::wstring& link, const LinkTarget& target) {
    const std::wstring& p = target.path;
    if (target.relative) {
        if (!p.empty() && (p[0] == L'\\' || p[0] == L'/')) // from the root of the link's drive
            return has_drive(link, 0) ? link.substr(0, 2) + p : p;
        const std::size_t cut = link.find_last_of(L"\\/");
        return cut == std::wstring::npos ? p : link.substr(0, cut + 1) + p;
    }
    if (starts_with(p, L"\\??\\UNC\\"))
        return L"\\\\" + p.substr(8);
    if (starts_with(p, L"\\??\\"))
        return has_drive(p, 4) ? p.substr(4) : L"\\\\?\\" + p.substr(4);
    return p;
}

std::wstring full_path(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return path;
    std::wstring full(needed, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed)
        return path;
    full.resize(got);
    return full;
}

std::wstring
link_end(std::wstring path,
         const std::function<std::optional<LinkTarget>(const std::wstring&)>& read_link) {
    for (int hops = 0; hops < kMaxHops; ++hops) {
        const std::optional<LinkTarget> target = read_link(path);
        if (!target)
            return path;
        path = full_path(target_path(full_path(path), *target));
    }
    return path;
}

std::wstring link_end(std::wstring path) {
    std::vector<unsigned char> data(kMaxReparseData);
    return link_end(std::move(path), [&](const std::wstring& at) -> std::optional<LinkTarget> {
        // The link itself, not what it leads to.
        Handle h(CreateFileW(at.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (h.get() == INVALID_HANDLE_VALUE) {
            h.release();
            return std::nullopt;
        }
        DWORD got = 0;
        if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                             static_cast<DWORD>(data.size()), &got, nullptr))
            return std::nullopt;              // no reparse point
        return link_target(data.data(), got); // another kind of reparse point: no link
    });
}

} // namespace kestovar::cli
