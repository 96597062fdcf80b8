#pragma once

#include "native_path.h"

namespace kestovar::cli {

// Whether two report paths lead to one file, so that saving one report would overwrite the
// other. Where both exist they are compared as files (device and inode, or volume and file
// index), following links; where neither exists, by their folder and name or their normalised
// full path, a dangling link by the file that it leads to. Streams (terminals, pipes, devices such
// as /dev/null) are never the same file: what is written there is not overwritten.
bool same_file(const NativeString& a, const NativeString& b);

} // namespace kestovar::cli
