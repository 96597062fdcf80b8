#pragma once

// The ways a report reaches its file, chosen by file_sink_win32.cpp.

#include "file_sink.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace kestovar::sink {

// A new file, made whole in a temporary file and moved to its name, which fails if a file
// appeared there meanwhile.
WriteOutcome create_new(const std::wstring& path, std::string_view bytes);

enum class Step { Done, NotThisWay };

// A hidden temporary file beside the old one takes the new report and ReplaceFileW puts it in
// the old one's place. NotThisWay, with the old file as it was, where that cannot be done.
Step replace_by_temporary(const std::wstring& target, DWORD attributes, std::string_view bytes,
                          WriteOutcome& outcome);

// The same file written over, so that it keeps every hard link and all it carries. Its new
// size is reserved first; where the file system cannot reserve, the part beyond the old end is
// written and flushed first and cut off again on failure.
WriteOutcome overwrite_in_place(const std::wstring& path, std::string_view bytes);

} // namespace kestovar::sink
