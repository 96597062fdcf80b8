/*
 * Sends a report straight into a descriptor that is already open, with no temporary file and no
 * sync.
 */
#include "save_strategies_posix.h"

#include <fcntl.h>

namespace kestovar::sink {

WriteOutcome write_stream(Fd& fd, const Content& content) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // On a non-blocking descriptor a full pipe would fail with EAGAIN, which write_all returns as
    // an error.
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string reason;
    int error = write_content(fd.get(), content, reason);
    if (fd.close() != 0 && error == 0)
        error = errno;
    if (error < 0)
        return failure(std::move(reason));
    return error ? failure(error) : WriteOutcome{};
}

} // namespace kestovar::sink
