#include "console.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace kestovar::cli {

namespace {

// The system calls the handler on a thread of its own, so it may request the stop itself.
kestovar::StopSource* g_stop = nullptr;
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_seen{0};
std::atomic<bool> g_abandon{false};

BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    const int seen = g_seen.fetch_add(1);
    if (seen >= 2)
        return FALSE; // a third Ctrl-C: the default handler ends the process
    if (seen == 1) {
        g_abandon.store(true);
        return TRUE;
    }
    g_interrupted.store(true);
    g_stop->request_stop();
    return TRUE;
}

HANDLE handle_of(Stream stream) {
    return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

} // namespace

std::vector<NativeString> native_arguments(int, char**) {
    std::vector<NativeString> args;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv)
        return args;
    for (int i = 1; i < count; ++i)
        args.emplace_back(argv[i]);
    ::LocalFree(argv);
    return args;
}

QString argument_text(NativeView arg) {
    return QString::fromWCharArray(arg.data(), static_cast<int>(arg.size()));
}

void init_process() {}

bool is_terminal(Stream stream) {
    return is_console(handle_of(stream));
}

int terminal_columns(Stream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(handle_of(stream), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool write_all(Stream stream, std::string_view bytes, SysError& error) {
    const HANDLE h = handle_of(stream);
    if (is_console(h)) {
        // A console shows UTF-16 correctly whatever its code page.
        const int units = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(),
                                                static_cast<int>(bytes.size()), nullptr, 0);
        std::wstring text(static_cast<std::size_t>(units), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                              units);
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD written = 0;
            const DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 16384));
            if (!::WriteConsoleW(h, text.data() + done, chunk, &written, nullptr)) {
                error = sys_error(static_cast<int>(::GetLastError()));
                return false;
            }
            done += written;
        }
        return true;
    }
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            error = sys_error(static_cast<int>(::GetLastError()));
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

void catch_interrupt(kestovar::StopSource& stop) {
    g_stop = &stop;
    ::SetConsoleCtrlHandler(on_control, TRUE);
}

bool interrupt_received() {
    return g_interrupted.load();
}

bool abandon_requested() {
    return g_abandon.load();
}

void end_by_interrupt() {
    std::fflush(nullptr);
    ::ExitProcess(130);
}

} // namespace kestovar::cli
