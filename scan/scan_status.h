#pragma once

#include "scan_session.h"

#include <QString>

namespace kestovar {

// The status line under the results area.
QString progress_text(std::uint64_t entries_checked, std::uint64_t hits);
QString outcome_text(const ScanOutcome& outcome);
// Names the first folders that could not be read, each with the system's reason.
QString unreadable_tooltip(const ScanOutcome& outcome);

} // namespace kestovar
