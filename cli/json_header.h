#pragma once

// The --json header of a run (scan_header.h), from the command line and what the walk found.

#include "options.h"
#include "scan_header.h"
#include "scan_status.h"
#include "tree_walk.h"

#include <chrono>

namespace kestovar::cli {

ScanHeader make_scan_header(const Options& o, const ScanOutcome& outcome, const TreeWalk& walk,
                            std::chrono::system_clock::time_point started,
                            std::chrono::system_clock::time_point ended);

// The machine's name, as the header gives it.
std::string host_name();

} // namespace kestovar::cli
