#pragma once

// How a run walks its folders: --walk, --ntfs-image and --verbose.

#include "options.h"
#include "tree_walk.h"
#include "walk.h"

#include <functional>
#include <memory>
#include <string>

namespace kestovar::cli {

// Checks the walk options once all are read; a usage error, or empty.
std::string check_walk_options(const Options& o);

// The walk a run uses, told its lines for --verbose through `note`.
std::unique_ptr<TreeWalk> make_tree_walk(const Options& o, std::uint64_t threshold,
                                         WalkVisitor& visitor, StopSource& stop,
                                         std::function<void(const std::string&)> note);

std::string walk_help_text();

} // namespace kestovar::cli
