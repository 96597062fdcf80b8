#pragma once

#include "scan_session.h"

#include <QString>

namespace kestovar {

// The status line under the results area. `shown`, when not negative, is the number of lines
// that the results area holds once it is full: the scan goes on counting what it finds.
QString progress_text(std::uint64_t entries_checked, std::uint64_t hits, std::int64_t shown = -1);
QString outcome_text(const ScanOutcome& outcome, std::int64_t shown = -1);
// Names the first folders that could not be read, each with the system's reason.
QString unreadable_tooltip(const ScanOutcome& outcome);

} // namespace kestovar
