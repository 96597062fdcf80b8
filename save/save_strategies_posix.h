#pragma once

// The ways a report reaches its file, chosen by file_sink_posix.cpp.

#include "file_sink.h"
#include "piece_writer_posix.h"
#include "sink_io_posix.h"

#include <sys/stat.h>

namespace kestovar::sink {

// A new file: made whole and synced in a temporary file, then linked in under its name,
// which fails if a file appeared there meanwhile (raced).
WriteOutcome create_new(const NativeString& target, const Content& content, bool& raced);

enum class Step { Done, NotThisWay };

// The new report in a temporary file beside the old one, renamed over it once complete.
// NotThisWay when the file's identity cannot be carried over, the folder takes no new file or
// the rename is refused for a reason that writing in place gets round; nothing has been
// changed then.
Step replace_by_rename(int old_fd, const struct stat& old_st, const NativeString& target,
                       const Content& content, WriteOutcome& outcome);

// The same file written over: it keeps its inode, so every hard link, its owner, mode and
// attributes. The old bytes are kept in a copy first and put back on any failure.
WriteOutcome overwrite_in_place(const NativeString& target, Fd& fd, const struct stat& st,
                                const Content& content);

// A stream (a device, a pipe with a reader) takes the content as it comes.
WriteOutcome write_stream(Fd& fd, const Content& content);

} // namespace kestovar::sink
