#include "console.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestovar::cli {

namespace {

std::atomic<bool>* g_stop = nullptr;
std::atomic<bool>* g_interrupted = nullptr;

extern "C" void on_sigint(int) {
    // Only lock-free stores: safe in a signal handler.
    g_interrupted->store(true, std::memory_order_relaxed);
    g_stop->store(true, std::memory_order_relaxed);
}

int fd_of(Stream stream) {
    return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

} // namespace

std::vector<NativeString> native_arguments(int argc, char** argv) {
    std::vector<NativeString> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return args;
}

QString argument_text(NativeView arg) {
    return QString::fromLocal8Bit(arg.data(), static_cast<int>(arg.size()));
}

void init_process() {
    std::setlocale(LC_ALL, "");
}

bool is_terminal(Stream stream) {
    return ::isatty(fd_of(stream)) == 1;
}

int terminal_columns(Stream stream) {
    winsize size{};
    if (::ioctl(fd_of(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

bool write_all(Stream stream, std::string_view bytes, SysError& error) {
    const int fd = fd_of(stream);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = sys_error(errno);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void catch_interrupt(std::atomic<bool>* stop, std::atomic<bool>* interrupted) {
    g_stop = stop;
    g_interrupted = interrupted;
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND; // a second Ctrl-C ends the process at once
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace kestovar::cli
