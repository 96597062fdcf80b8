#pragma once

#include <string>

namespace kestovar {

// A failure as the system reported it: its code and its own text (UTF-8).
struct SysError {
    int code = 0;
    std::string reason;
};

// The system's text for an errno value (POSIX) or a GetLastError() value (Windows).
SysError sys_error(int code);

} // namespace kestovar
