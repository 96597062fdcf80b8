#include "fixture_tree.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestovar::testing {

namespace {

void check(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what + ": " + std::to_string(errno));
}

} // namespace

TempTree::TempTree() {
    char templ[] = "/tmp/kestovar-test-XXXXXX";
    check(::mkdtemp(templ) != nullptr, "mkdtemp");
    root_ = templ;
    // Reachable by the unprivileged child too.
    check(::chmod(root_.c_str(), 0755) == 0, "chmod");
}

std::string TempTree::path(const std::string& relative) const {
    return root_ + "/" + relative;
}

std::string missing_folder_reason() {
    return "No such file or directory";
}

std::string missing_parent_reason() {
    return "No such file or directory";
}

TempTree::~TempTree() {
    // Give back permissions first so that removal reaches everything.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    std::filesystem::remove_all(root_, ec);
}

void TempTree::dir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
    ::chmod(path(relative).c_str(), 0755);
}

void TempTree::file(const std::string& relative) const {
    const int fd = ::open(path(relative).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    check(fd >= 0, "create " + relative);
    ::close(fd);
}

void TempTree::link(const std::string& target, const std::string& relative) const {
    check(::symlink(target.c_str(), path(relative).c_str()) == 0, "symlink " + relative);
}

void TempTree::fifo(const std::string& relative) const {
    check(::mkfifo(path(relative).c_str(), 0644) == 0, "mkfifo " + relative);
}

void TempTree::chmod(const std::string& relative, unsigned mode) const {
    check(::chmod(path(relative).c_str(), mode) == 0, "chmod " + relative);
}

LocaleScope::LocaleScope(const TempTree& tree, const std::string& source,
                         const std::string& charmap) {
    const std::string dir = tree.path("locales");
    const std::string name = source + "." + charmap;
    const std::string cmd = "mkdir -p '" + dir + "' && localedef -i " + source + " -f " + charmap +
                            " '" + dir + "/" + name + "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    (void)rc; // localedef exits non-zero on mere warnings; whether setlocale works decides
    ::setenv("LOCPATH", dir.c_str(), 1);
    old_ = std::setlocale(LC_CTYPE, nullptr);
    ok_ = std::setlocale(LC_CTYPE, name.c_str()) != nullptr;
}

LocaleScope::~LocaleScope() {
    std::setlocale(LC_CTYPE, old_.c_str());
    ::unsetenv("LOCPATH");
}

std::optional<std::string> run_unprivileged(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        if (::geteuid() == 0)
            ::_exit(4);
        const std::string out = body();
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                ::_exit(5);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

int entries_in(const char* folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

} // namespace kestovar::testing
