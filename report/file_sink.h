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

// Creates or empties the file at `path`, writes `bytes` and closes it, also when writing
// fails. A file that this call created and could not finish is removed again.
WriteOutcome write_file(const NativeString& path, std::string_view bytes);

} // namespace kestovar
