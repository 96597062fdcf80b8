#pragma once

#include "native_path.h"

#include <string>
#include <string_view>

namespace kestovar::cli {

// A name as a message shows it, in UTF-8. A name that holds a control character or a line
// break, that is not valid UTF-8, or that is empty or blank is quoted as
// `ls --quoting-style=shell-escape` quotes it: in single quotes, with each such character or
// byte written as $'\n' or $'\302\205', so that the line can be read and pasted into a shell.
// Any other name is shown as it is.
std::string quoted_name(NativeView name);

// The same for a name given as bytes meant to be UTF-8.
std::string quoted_utf8(std::string_view name);

} // namespace kestovar::cli
