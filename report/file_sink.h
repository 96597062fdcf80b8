#pragma once

#include "native_path.h"

#include <string>
#include <string_view>

namespace kestovar {

// How writing a whole file ended. A refusal of permission is told apart from every other
// failure, since the save loop offers another path for it.
struct WriteOutcome {
    enum class Kind { Written, Refused, Failed };
    Kind kind = Kind::Written;
    std::string reason; // the system's own text (UTF-8); empty when written
};

// Writes `bytes` as the whole content of the file at `path`, creating it or replacing what it
// holds, and closes it, also when writing fails. A failure leaves an existing file as it was
// (full disks included) and removes a file that this call created. A replaced file keeps its
// owner, mode and hard links where the system allows; a symbolic link keeps pointing at it.
// Targets that are not files (pipes, sockets, folders) fail at once without blocking;
// character devices such as /dev/null take the bytes as a stream.
WriteOutcome write_file(const NativeString& path, std::string_view bytes);

} // namespace kestovar
