#include "spool_file.h"

#include "sink_io_posix.h"
#include "sys_error.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestovar {

class SpoolHandle {
  public:
    SpoolHandle(int fd, bool unnamed, bool whole) : fd(fd), unnamed(unnamed), whole(whole) {}
    sink::Fd fd;
    const bool unnamed;
    const bool whole;
    off_t end = 0;
    sink::DropBehind behind;
};

void SpoolHandleDeleter::operator()(SpoolHandle* handle) const {
    delete handle;
}

namespace spool {

namespace {

// The folders to try, in order: the target's own (so that the spool takes room where the
// report will), then the temporary folder. A device or pipe gets no spool beside it.
std::vector<NativeString> folders_for(const NativeString& near) {
    std::vector<NativeString> folders;
    struct stat st;
    if (!near.empty() && near != "-" && (::stat(near.c_str(), &st) != 0 || S_ISREG(st.st_mode)))
        folders.push_back(sink::folder_of(near));
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp)
        folders.emplace_back(tmp);
    folders.emplace_back("/tmp");
    return folders;
}

} // namespace

std::unique_ptr<SpoolHandle, SpoolHandleDeleter> open_near(const NativeString& near,
                                                           SpoolFile::Use use) {
    const bool whole = use == SpoolFile::Use::Whole;
    const std::vector<NativeString> folders = folders_for(near);
    for (const NativeString& folder : folders) {
        // A spool that may become the report has the mode a new file gets (the umask applied);
        // unnamed, it cannot be opened by anyone meanwhile.
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, whole ? 0666 : 0600);
        if (fd >= 0)
            return std::unique_ptr<SpoolHandle, SpoolHandleDeleter>(
                new SpoolHandle(fd, true, whole));
    }
    // No unnamed files here: a name that is gone the moment the file is open.
    for (const NativeString& folder : folders) {
        NativeString name = folder + "/.kestovar-spool-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            continue;
        ::unlink(name.c_str());
        return std::unique_ptr<SpoolHandle, SpoolHandleDeleter>(new SpoolHandle(fd, false, whole));
    }
    return nullptr;
}

bool write(SpoolHandle& handle, std::string_view bytes, std::string& error) {
    if (const int e = sink::write_all(handle.fd.get(), bytes)) {
        error = sys_error(e).reason;
        return false;
    }
    // The whole file will be synced as the report: its pages go on their way now.
    if (handle.whole)
        handle.behind.wrote(handle.fd.get(), handle.end, bytes.size());
    handle.end += static_cast<off_t>(bytes.size());
    return true;
}

int unnamed_fd(SpoolHandle& handle) {
    return handle.unnamed ? handle.fd.get() : -1;
}

bool read_at(SpoolHandle& handle, std::uint64_t at, std::size_t count, std::string& into,
             std::string& error) {
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(handle.fd.get(), into.data() + done, count - done,
                                  static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? sys_error(errno).reason : std::string("a temporary file was cut short");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace spool

} // namespace kestovar
