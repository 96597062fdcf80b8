#include "entry_kind.h"

#include <sys/stat.h>

namespace kestovar::cli {

bool is_folder_path(const NativeString& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace kestovar::cli
