#pragma once

#include "native_path.h"

#include <functional>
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

// The same for content that is made while it is written, so that it need not exist whole:
// fill(emit) hands it over piece by piece, in order, and returns an empty text once it is
// complete, or its own reason for giving up (which fails the write as a Failed with that
// reason, the old file kept). emit takes the piece's bytes and gives the string back empty, to
// be filled again; it returns false once writing has failed, and fill should then stop. fill
// may be called again to start over, and must then hand over the same content. Where the file
// has to be written over in place, the content is first gathered whole, so that a fill that
// gives up never leaves a file half rewritten.
using Emit = std::function<bool(std::string& piece)>;
using Fill = std::function<std::string(const Emit& emit)>;
WriteOutcome write_file(const NativeString& path, const Fill& fill);

} // namespace kestovar
