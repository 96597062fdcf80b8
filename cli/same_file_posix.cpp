#include "same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace kestovar::cli {

namespace {

struct Where {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name; // empty for an existing file; the last part of a new one
    bool stream = false;
    friend bool operator==(const Where&, const Where&) = default;
};

// The absolute path with "." and ".." taken away as written.
std::string normalised(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        std::vector<char> cwd(4096);
        while (!::getcwd(cwd.data(), cwd.size()) && cwd.size() < (1u << 20))
            cwd.resize(cwd.size() * 2);
        full = std::string(cwd.data()) + "/" + path;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= full.size(); ++i) {
        if (i < full.size() && full[i] != '/')
            continue;
        const std::string part = full.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

std::optional<Where> existing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    Where w;
    w.device = st.st_dev;
    w.inode = st.st_ino;
    w.stream = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    return w;
}

// Where a dangling link leads: the file that saving through it would make. A chain of links
// is followed as the system follows one, up to its limit of 40.
std::string link_end(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            return path;
        const std::string to(target.data(), static_cast<std::size_t>(n));
        const std::size_t cut = path.rfind('/');
        path = to.starts_with('/') || cut == std::string::npos ? to : path.substr(0, cut + 1) + to;
    }
    return path;
}

// A file that does not exist yet: its folder as a file, and its name in it.
Where to_be_made(const std::string& given) {
    const std::string path = link_end(given);
    const std::size_t cut = path.rfind('/');
    const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    Where w;
    w.name = cut == std::string::npos ? path : path.substr(cut + 1);
    const auto dir = existing(folder);
    if (!dir || w.name.empty() || w.name == "." || w.name == "..") {
        w.name = normalised(path);
        return w;
    }
    w.device = dir->device;
    w.inode = dir->inode;
    return w;
}

} // namespace

bool same_file(const NativeString& a, const NativeString& b) {
    const auto ea = existing(a), eb = existing(b);
    if (ea && eb)
        return !ea->stream && !eb->stream && *ea == *eb;
    if (ea || eb)
        return false; // a path that leads to an existing file exists itself
    return to_be_made(a) == to_be_made(b);
}

} // namespace kestovar::cli
