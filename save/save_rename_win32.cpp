#include "save_strategies_win32.h"

#include "temp_file_win32.h"

namespace kestovar::sink {

Step replace_by_temporary(const std::wstring& target, DWORD attributes, std::string_view bytes,
                          WriteOutcome& outcome) {
    if (folder_part(target).empty())
        return Step::NotThisWay;
    remove_leftovers(target);
    TempFile temp;
    if (temp.open(target) != 0)
        return Step::NotThisWay; // a folder that takes no new file
    if (const DWORD error = fill_temp(temp, bytes, attributes)) {
        outcome = failure(error);
        return Step::Done;
    }
    if (ReplaceFileW(target.c_str(), temp.name().c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                     nullptr, nullptr)) {
        temp.committed();
        outcome = {};
        return Step::Done;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file is gone already; the new report must not be lost as well.
        if (MoveFileExW(temp.name().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            temp.committed();
            outcome = {};
            return Step::Done;
        }
        temp.committed(); // the new report stays under its temporary name rather than be lost
        outcome = failure(error);
        return Step::Done;
    }
    // Held open by a program that lets others write but not delete it, or anything else: the
    // old file is as it was, so write it in place instead (which refuses what it must).
    return Step::NotThisWay;
}

} // namespace kestovar::sink
