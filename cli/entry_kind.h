#pragma once

// Whether a path names a folder: a directory, or a link to one (the link is followed). False
// where it cannot be told.

#include "native_path.h"

namespace kestovar::cli {

bool is_folder_path(const NativeString& path);

} // namespace kestovar::cli
