#pragma once

// --from: the saved scans read in place of the folders and of the threshold or rules.

#include "options.h"

#include <string>

namespace kestovar::cli {

// Opens each saved scan and reads its header, and takes from the headers the run's folder
// lines and its threshold or rules. Scans merge only where they were made with the same
// threshold, or the same rules and maps. Returns the reason for refusing (UTF-8, naming the
// file and the line), or "" when all is well.
std::string load_saved_scans(Options& options);

} // namespace kestovar::cli
