#include "console.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace kestovar::cli {

namespace {

// Signals reach the run through a self-pipe: the handler writes the signal's number to it,
// and a watcher thread reads it and does the work (StopSource::request_stop takes a mutex,
// which no handler may). The watcher owns every count below; the handler touches nothing but
// the pipe and two lock-free atomics (invariant 4).
//
// Invariants:
// 1. The handler is installed only once the watcher runs: a signal is never written to a
//    pipe that nobody reads. Where no thread can be had the signals keep their default
//    action and end the program at once, as they would without us.
// 2. The first signal sets `interrupted` and requests the stop; the second asks for the
//    report being saved to be abandoned; the third ends the process by the signal itself.
// 3. Once the stop is requested, the main thread (which walks where no lister runs) is sent
//    kPoke, whose handler does nothing: a system call that the first signal cut short before
//    the flag was set, and that was then begun again, is cut short once more and now sees it.
//    kPoke restarts every call that can be restarted, so nothing else notices it.
// 4. The handler itself marks the run interrupted, keeps the first signal's number and, at the
//    second signal, asks for the abandon: the main thread may go on (finish the run, hand over
//    the report) before the watcher reads the pipe, and must still see what the signal meant.
int g_pipe_write = -1;
int g_pipe_read = -1;
kestovar::StopSource* g_stop = nullptr;
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_abandon{false};
std::atomic<int> g_signal{0};
std::atomic<int> g_received{0}; // signals the handler has seen
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler touches these");

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kPoke = SIGURG; // ignored by default: no harm where it comes from elsewhere
pthread_t g_main_thread;

extern "C" void on_poke(int) {}

extern "C" void on_signal(int sig) {
    const int saved = errno;
    int none = 0;
    g_signal.compare_exchange_strong(none, sig); // invariant 4
    g_interrupted.store(true);
    if (g_received.fetch_add(1) == 1)
        g_abandon.store(true); // invariant 4
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe_write, &byte, 1); // full: one is pending
    errno = saved;
}

void watch_signals() {
    int seen = 0;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_pipe_read, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return;
        const int sig = byte;
        if (seen == 0) {
            g_stop->request_stop();
            ::pthread_kill(g_main_thread, kPoke); // invariant 3
        } else if (seen >= 2) {
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        }
        ++seen;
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
    // The listing threads may hold a quarter of the descriptors free when a walk starts; the
    // soft limit of 1,024 most shells give leaves them too few to keep ahead of the walk. The
    // hard limit is what the administrator allows. Nothing here runs other programs, which
    // might not cope with descriptors past FD_SETSIZE.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        constexpr rlim_t kMost = rlim_t(1) << 20; // what the kernel allows by default
        const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kMost : std::min(lim.rlim_max, kMost);
        if (lim.rlim_cur < want) {
            lim.rlim_cur = want;
            ::setrlimit(RLIMIT_NOFILE, &lim); // refused: the walk keeps to the limit there is
        }
    }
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

void catch_interrupt(kestovar::StopSource& stop) {
    g_stop = &stop;
    g_main_thread = ::pthread_self();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The write end never blocks the handler: a full pipe already holds a signal to act on.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_pipe_read = fds[0];
    g_pipe_write = fds[1];
    try {
        std::thread(watch_signals).detach();
    } catch (const std::system_error&) {
        return; // invariant 1: the signals keep their default action
    }
    struct sigaction poke {};
    poke.sa_handler = on_poke;
    poke.sa_flags = SA_RESTART;
    sigemptyset(&poke.sa_mask);
    ::sigaction(kPoke, &poke, nullptr);
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : kCaught) {
        // A signal ignored when we were started (nohup, a background job) stays ignored.
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &action, nullptr);
    }
}

bool interrupt_received() {
    return g_interrupted.load();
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
