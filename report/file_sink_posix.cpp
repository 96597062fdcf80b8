#include "file_sink.h"

#include "sys_error.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestovar {

namespace {

WriteOutcome failure(int code) {
    const bool refused = code == EACCES || code == EPERM;
    return {refused ? WriteOutcome::Kind::Refused : WriteOutcome::Kind::Failed,
            sys_error(code).reason};
}

// Closes the descriptor on every path out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes) {
    if (path.find('\0') != NativeString::npos)
        return failure(EINVAL);
    // Create exclusively first, so that we know whether a failed file is ours to remove.
    bool created = true;
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno == EEXIST) {
        created = false;
        raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (raw < 0)
        return failure(errno);
    Fd fd(raw);

    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (fd.close() != 0 && error == 0)
        error = errno;
    if (error == 0)
        return {};
    if (created)
        ::unlink(path.c_str());
    return failure(error);
}

} // namespace kestovar
