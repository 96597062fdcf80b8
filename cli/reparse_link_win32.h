#pragma once

// Where a symbolic link or a junction leads, read from the link itself, so that a link whose
// target does not exist yet can be followed as a save through it would follow it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kestovar::cli {

struct LinkTarget {
    std::wstring path; // as stored: "\??\C:\x" (absolute), "..\x" (relative)
    bool relative = false;
};

// The target that reparse data as FSCTL_GET_REPARSE_POINT gives it holds, for a symbolic link
// or a junction; nothing for any other reparse point or for data that does not hold together.
std::optional<LinkTarget> link_target(const void* data, std::size_t size);

// The path that a target names, for the link at `link`: a relative one from the link's folder;
// an absolute one in the form a path is given ("C:\x", "\\server\share\x"), where the system's
// namespace prefix allows ("\??\Volume{...}\x" stays "\\?\Volume{...}\x").
std::wstring target_path(const std::wstring& link, const LinkTarget& target);

// The full path, as the system would make it from the one given: lexical, no link followed.
std::wstring full_path(const std::wstring& path);

// Where saving through `path` would write: a link followed to its end, through a chain of up
// to 63 links as the system does; `path` itself where it is no link.
std::wstring link_end(std::wstring path);

// The same with the links read by `read_link` (the link's target, or nothing where the path
// is no link), which the one above reads from the file system.
std::wstring
link_end(std::wstring path,
         const std::function<std::optional<LinkTarget>(const std::wstring&)>& read_link);

} // namespace kestovar::cli
