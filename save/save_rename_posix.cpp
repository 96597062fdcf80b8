#include "save_strategies_posix.h"

#include "file_metadata_posix.h"
#include "temp_file_posix.h"

#include <cerrno>
#include <unistd.h>

namespace kestovar::sink {

namespace {

// The errors of a rename that writing in place can get round: a sticky folder refuses to let
// us replace a file of another owner, a file in use or a mount point cannot be replaced.
bool rename_can_fall_back(int error) {
    return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
}

} // namespace

Step replace_by_rename(int old_fd, const struct stat& old_st, const NativeString& target,
                       const Content& content, WriteOutcome& outcome) {
    const NativeString folder = folder_of(target);
    for (const bool unnamed : {true, false}) {
        TempFile temp(temp_prefix(folder, name_of(target)));
        bool taken = false;
        if (const int error = unnamed ? take_whole(content, folder, temp, taken) : 0) {
            outcome = failure(error);
            return Step::Done;
        }
        if (const int error = taken ? 0 : temp.open(folder, unnamed, 0600)) {
            if (error == EACCES || error == EPERM)
                return Step::NotThisWay;
            outcome = failure(error);
            return Step::Done;
        }
        if (!carry_metadata(old_fd, old_st, temp.fd()))
            return Step::NotThisWay;

        // The old report must survive until the new one is on the disk, so sync before
        // renaming; this also brings out write errors that some file systems report only then.
        std::string reason;
        int error =
            taken ? heard_out(content, reason) : write_content(temp.fd(), content, reason, true);
        if (error == 0 && ::fsync(temp.fd()) != 0)
            error = errno;
        if (error != 0) {
            outcome = error < 0 ? failure(std::move(reason)) : failure(error);
            return Step::Done;
        }
        error = temp.name_it();
        if (error == ENOENT && unnamed)
            continue; // no /proc to link it through: made again under a name
        if (error == 0)
            error = temp.rename_over(target);
        if (error != 0) {
            if (rename_can_fall_back(error))
                return Step::NotThisWay;
            outcome = failure(error);
            return Step::Done;
        }
        sync_folder(folder);
        outcome = {};
        return Step::Done;
    }
    return Step::NotThisWay;
}

} // namespace kestovar::sink
