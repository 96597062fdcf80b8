/*
 * Resolves a path with realpath, which makes it absolute and follows its links.
 */
#include "map_folders.h"

#include <cstdlib>
#include <memory>

namespace kestovar::cli {

std::optional<NativeString> resolved_folder(const NativeString& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    // Null means that realpath failed, for example because part of the path does not exist.
    if (!real)
        return std::nullopt;
    return NativeString(real.get());
}

} // namespace kestovar::cli
