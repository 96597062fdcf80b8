#include "file_metadata_posix.h"

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace kestovar::sink {

bool carry_metadata(int from, const struct stat& old_st, int to) {
    struct stat st;
    if (::fstat(to, &st) != 0)
        return false;
    // Owner before mode: a change of owner clears the set-id bits.
    if ((st.st_uid != old_st.st_uid || st.st_gid != old_st.st_gid) &&
        ::fchown(to, old_st.st_uid, old_st.st_gid) != 0)
        return false;
    return ::fchmod(to, old_st.st_mode & 07777) == 0 && copy_xattrs(from, to);
}

bool copy_xattrs(int from, int to) {
    auto names = [](int fd, std::vector<char>& out) {
        for (;;) {
            const ssize_t n = ::flistxattr(fd, nullptr, 0);
            if (n < 0)
                return errno == ENOTSUP;
            out.resize(static_cast<std::size_t>(n));
            const ssize_t got = n ? ::flistxattr(fd, out.data(), out.size()) : 0;
            if (got >= 0) {
                out.resize(static_cast<std::size_t>(got));
                return true;
            }
            if (errno != ERANGE)
                return false;
        }
    };
    std::vector<char> have, copy_has;
    if (!names(from, have) || !names(to, copy_has))
        return false;
    auto listed = [](const std::vector<char>& list, const char* name) {
        for (std::size_t i = 0; i < list.size(); i += std::strlen(list.data() + i) + 1)
            if (std::strcmp(list.data() + i, name) == 0)
                return true;
        return false;
    };
    for (std::size_t i = 0; i < copy_has.size(); i += std::strlen(copy_has.data() + i) + 1)
        if (!listed(have, copy_has.data() + i) && ::fremovexattr(to, copy_has.data() + i) != 0)
            return false;
    std::vector<char> value;
    for (std::size_t i = 0; i < have.size(); i += std::strlen(have.data() + i) + 1) {
        const char* name = have.data() + i;
        const ssize_t n = ::fgetxattr(from, name, nullptr, 0);
        if (n < 0)
            return false;
        value.resize(static_cast<std::size_t>(n));
        const ssize_t got = n ? ::fgetxattr(from, name, value.data(), value.size()) : 0;
        if (got < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0)
            return false;
    }
    return true;
}

} // namespace kestovar::sink
