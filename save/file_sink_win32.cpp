#include "file_sink.h"

#include "save_strategies_win32.h"
#include "sink_io_win32.h"

#include <windows.h>

#include <new>

// How a report replaces a file, as on POSIX (see write_file):
// - no file there yet: written whole into a hidden temporary file beside it, flushed, and
//   moved to its name without replacing anything, so that it appears only once whole;
// - a file with one name in a folder that takes a new file: a hidden temporary file beside it
//   takes the new bytes, is flushed, and ReplaceFileW puts it in the old one's place, carrying
//   over the old file's attributes, ACLs, creation time and short name;
// Temporary files are named ".NAME.kestovar-save-XXXXXX" and held open without sharing while
// they are written; a later save of a report in that folder deletes those that no process
// holds, which a killed save leaves.
// - otherwise (more hard links, a folder we may not write): the file is written over in place
//   after its new size has been reserved, so that a full disk fails before a byte is changed.

namespace kestovar {

namespace {

using namespace sink;

WriteOutcome save(const NativeString& path, std::string_view bytes) {
    if (path.empty() || path.find(L'\0') != NativeString::npos)
        return failure(ERROR_INVALID_NAME);
    const std::wstring full = extended_path(path);
    // Opening for writing without changing anything tells a read-only file or one that another
    // program holds open apart from one that is not there. Asking for delete access too tells
    // whether the file may be replaced: a program that lets others write it but not delete it
    // (as many viewers do) leaves only writing it in place.
    Handle probe(CreateFileW(full.c_str(), GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    bool replaceable = probe.valid();
    if (!probe.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return create_new(full, bytes);
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
            return failure(error);
        probe.reset(open_for_writing(full, OPEN_EXISTING, FILE_SHARE_READ));
        if (!probe.valid())
            return failure(GetLastError());
    }
    const DWORD type = GetFileType(probe.get());
    if (type == FILE_TYPE_CHAR) {
        // A device such as NUL takes the bytes as they come.
        DWORD error = write_all(probe.get(), bytes);
        if (!probe.close() && error == 0)
            error = GetLastError();
        return error ? failure(error) : WriteOutcome{};
    }
    if (type != FILE_TYPE_DISK)
        return {WriteOutcome::Kind::Failed, type == FILE_TYPE_PIPE
                                                ? "it is a named pipe, not a regular file"
                                                : "it is not a regular file"};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(probe.get(), &info))
        return failure(GetLastError());
    std::wstring target = final_path(probe.get());
    if (target.empty())
        target = full;
    probe.close(); // ReplaceFileW must be able to open it
    if (replaceable && info.nNumberOfLinks == 1) {
        WriteOutcome out;
        if (replace_by_temporary(target, info.dwFileAttributes, bytes, out) == Step::Done)
            return out;
    }
    return overwrite_in_place(target, bytes);
}

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes, Pipes) {
    try {
        return save(path, bytes);
    } catch (const std::bad_alloc&) {
        // Whatever the save made has been deleted on the way out.
        return failure(ERROR_NOT_ENOUGH_MEMORY);
    }
}

// Windows writes over in place without a kept copy: there is nothing to put back.
std::vector<KeptCopyNote> restore_kept_copies() {
    return {};
}

WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes) {
    // Gathered whole first: the in-place case needs it, and a fill that gives up must leave
    // every file as it was. Nothing is on the disk yet should it throw.
    std::string whole;
    try {
        const std::string reason = fill([&](std::string& piece) {
            whole.append(piece);
            piece.clear();
            return true;
        });
        if (!reason.empty())
            return {WriteOutcome::Kind::Failed, reason};
    } catch (const std::bad_alloc&) {
        return failure(ERROR_NOT_ENOUGH_MEMORY);
    }
    return write_file(path, std::string_view(whole), pipes);
}

WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes, SpoolFile&) {
    return write_file(path, fill, pipes);
}

} // namespace kestovar
