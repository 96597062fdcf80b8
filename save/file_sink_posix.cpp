#include "file_sink.h"

#include "kept_copy_posix.h"
#include "save_strategies_posix.h"
#include "temp_file_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// How a report replaces a file (see write_file):
// - no file there yet: the report is written into an unnamed temporary file in the folder
//   (O_TMPFILE) or, where the file system has none, a named and locked one, synced, and linked
//   in under its name, which fails if a file appeared meanwhile;
// - a regular file with one name in a folder we may write: the same temporary file takes the
//   new bytes, the old file's owner, mode and extended attributes, is synced, linked in under a
//   hidden name and renamed over the old file, so the old report stays whole until the new one
//   is;
// - otherwise (more hard links, a folder we may not write, an owner we cannot give away, a
//   rename that a sticky folder refuses): the file is written over in place. Its old bytes are
//   first copied to a synced kept copy, its new size is reserved so that a full disk fails
//   before a byte is touched, and any failure afterwards puts the old bytes back; a kill leaves
//   the copy for the next program, which puts it back (kept_copy_posix.cpp).
// Before any of it, the copies that killed saves left are put back.
// Every descriptor, temporary name and kept copy is owned by an object that undoes it unless
// the save was committed, so that an exception leaves nothing behind either.

namespace kestovar {

namespace {

using namespace sink;

WriteOutcome save(const NativeString& path, const Content& content, Pipes pipes) {
    if (path.find('\0') != NativeString::npos)
        return failure(EINVAL);
    // A file that appears, vanishes or changes while we look sends us round again.
    for (int attempt = 0;; ++attempt) {
        // Without O_TRUNC nothing is changed yet; without blocking, since a named pipe with no
        // reader would wait for one for good. The path itself is opened, so that /dev/stdout
        // and /dev/fd/N reach what they stand for.
        const int raw = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (raw < 0) {
            const int error = errno;
            if (error == ENOENT) {
                NativeString target;
                if (const int e = final_target(path, target))
                    return failure(e);
                bool raced = false;
                WriteOutcome out = create_new(target, content, raced);
                if (raced && attempt < 3)
                    continue;
                return out;
            }
            struct stat st;
            if (error == ENXIO && ::stat(path.c_str(), &st) == 0) {
                if (S_ISFIFO(st.st_mode) && pipes == Pipes::Streamed)
                    return failure("no program is reading from the pipe");
                return failure(not_a_file(st.st_mode));
            }
            return failure(error);
        }
        Fd fd(raw);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            return failure(errno);
        if (S_ISCHR(st.st_mode) || (S_ISFIFO(st.st_mode) && pipes == Pipes::Streamed))
            return write_stream(fd, content);
        if (!S_ISREG(st.st_mode))
            return failure(not_a_file(st.st_mode));
        NativeString target;
        if (const int e = final_target(path, target))
            return failure(e);
        struct stat named;
        if (::lstat(target.c_str(), &named) != 0 || !same_file(named, st)) {
            if (attempt < 3)
                continue;
            return failure(ESTALE);
        }
        remove_leftovers(folder_of(target));
        if (st.st_nlink == 1) {
            WriteOutcome out;
            if (replace_by_rename(fd.get(), st, target, content, out) == Step::Done)
                return out;
        }
        return overwrite_in_place(target, fd, st, content);
    }
}

WriteOutcome guarded_save(const NativeString& path, const Content& content, Pipes pipes) {
    try {
        // A report that a killed save left mixed is whole again before anything else is saved.
        (void)restore_left_copies();
        return save(path, content, pipes);
    } catch (const std::bad_alloc&) {
        // Everything the save made has been undone on the way out.
        return failure(ENOMEM);
    }
}

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes, Pipes pipes) {
    return guarded_save(path, Content{bytes, nullptr}, pipes);
}

WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes) {
    return guarded_save(path, Content{{}, &fill}, pipes);
}

WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes, SpoolFile& whole) {
    return guarded_save(path, Content{{}, &fill, &whole}, pipes);
}

std::vector<KeptCopyNote> restore_kept_copies() {
    try {
        return restore_left_copies();
    } catch (const std::bad_alloc&) {
        return {}; // the copies stay for the next program
    }
}

} // namespace kestovar
