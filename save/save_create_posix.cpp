/*
 * Puts a report at a path that has no file yet: the bytes are completed and synced in a temporary
 * file, and the target name is linked to it last, so that name never shows half a report. The
 * first pass adopts the content's spool or opens an unnamed file; the second, under a name, runs
 * only when the unnamed file could not be linked.
 */
#include "save_strategies_posix.h"

#include "temp_file_posix.h"

#include <cerrno>
#include <unistd.h>

namespace kestovar::sink {

// raced is only ever set to true here, so the caller must pass it in as false.
WriteOutcome create_new(const NativeString& target, const Content& content, bool& raced) {
    const NativeString folder = folder_of(target);
    remove_leftovers(folder);
    for (const bool unnamed : {true, false}) {
        TempFile temp(temp_prefix(folder, name_of(target)));
        bool taken = false;
        if (const int error = unnamed ? take_whole(content, folder, temp, taken) : 0)
            return failure(error);
        if (const int error = taken ? 0 : temp.open(folder, unnamed, 0666))
            return failure(error);
        std::string reason;
        int error =
            taken ? heard_out(content, reason) : write_content(temp.fd(), content, reason, true);
        if (error == 0 && ::fsync(temp.fd()) != 0)
            error = errno;
        if (error != 0)
            return error < 0 ? failure(std::move(reason)) : failure(error);
        error = temp.link_new(target);
        if (error == EEXIST) {
            raced = true;
            return failure(error);
        }
        // An unnamed file that cannot be linked (no /proc to link it through) is made again
        // under a name.
        if (error == ENOENT && unnamed && ::access(folder.c_str(), F_OK) == 0)
            continue;
        if (error != 0)
            return failure(error);
        sync_folder(folder);
        return {};
    }
    return failure(ENOENT);
}

} // namespace kestovar::sink
