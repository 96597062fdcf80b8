#pragma once

#include "options.h"

#include <string>

namespace kestovar::cli {

// Checks of the reports asked for that look at the system, made before the scan starts.

// A usage error when two reports would be saved to one file (see same_file), else "".
std::string same_report_file_error(const Options& options);

// A refusal when the Word report would go to standard output on a terminal, where a zip is
// of no use, else "".
std::string terminal_report_error(const Options& options);

} // namespace kestovar::cli
