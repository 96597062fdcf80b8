#pragma once

#include <cstdint>
#include <string>

namespace kestovar {

// A failure as the system reported it: its code and its own text (UTF-8).
struct SysError {
    int code = 0;
    std::string reason;
    // Further folders skipped for the same failure besides the one it names; they are
    // counted in `reason` too, as "(and N more folders)".
    std::uint64_t more_folders = 0;
};

// The system's text for an errno value (POSIX) or a GetLastError() value (Windows).
SysError sys_error(int code);

} // namespace kestovar
