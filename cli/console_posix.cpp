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
std::atomic<bool> g_abandon{false};
std::atomic<int> g_signal{0};
std::atomic<int> g_count{0};

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_signal(int sig) {
    // Only lock-free atomics, signal() and raise(): safe in a signal handler.
    const int seen = g_count.fetch_add(1, std::memory_order_relaxed);
    if (seen == 0) {
        g_signal.store(sig, std::memory_order_relaxed);
        g_interrupted->store(true, std::memory_order_relaxed);
        g_stop->store(true, std::memory_order_relaxed);
    } else if (seen == 1) {
        g_abandon.store(true, std::memory_order_relaxed);
    } else {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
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
    // A file-size limit then fails the write with EFBIG, and the save fails cleanly.
    ::signal(SIGXFSZ, SIG_IGN);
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
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : kCaught)
        sigaddset(&action.sa_mask, sig);
    for (const int sig : kCaught) {
        // A signal ignored when we were started (nohup, a background job) stays ignored.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

bool abandon_requested() {
    return g_abandon.load(std::memory_order_relaxed);
}

void end_by_interrupt() {
    const int sig = g_signal.load();
    if (sig != 0) {
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(sig);
    }
    ::_exit(128 + (sig ? sig : SIGINT)); // where the signal's action is not to end us
}

} // namespace kestovar::cli
