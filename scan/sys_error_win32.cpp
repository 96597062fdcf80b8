/*
 * Asks Windows for an error code's text, converts it from UTF-16 to UTF-8 and trims its end,
 * falling back to the number when nothing is left.
 */
#include "sys_error.h"

#include <windows.h>

namespace kestovar {

SysError sys_error(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        // This first call only measures. Since n is passed as the length, no terminating null is
        // counted or written.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0,
                                              nullptr, nullptr);
        text.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), bytes, nullptr,
                            nullptr);
    }
    // The system allocated this buffer, so it has to be released with LocalFree.
    if (buffer)
        LocalFree(buffer);
    // "Access is denied.\r\n": our messages add their own full stop.
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "error " + std::to_string(code);
    return SysError{code, text};
}

} // namespace kestovar
