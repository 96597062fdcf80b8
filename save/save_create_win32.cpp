/*
 * Fills a temporary file with the whole report and then moves it to a path that must still be
 * free.
 */
#include "save_strategies_win32.h"

#include "temp_file_win32.h"

namespace kestovar::sink {

WriteOutcome create_new(const std::wstring& path, std::string_view bytes) {
    remove_leftovers(path);
    TempFile temp;
    if (const DWORD error = temp.open(path))
        return failure(error);
    if (const DWORD error = fill_temp(temp, bytes))
        return failure(error);
    // No replace flag is passed, so an existing file makes the move fail.
    if (!MoveFileExW(temp.name().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
        return failure(GetLastError());
    temp.committed();
    return {};
}

} // namespace kestovar::sink
