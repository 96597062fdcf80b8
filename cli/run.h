#pragma once

#include "options.h"
#include "stop_source.h"

namespace kestovar::cli {

// Exit statuses, as grep has them.
inline constexpr int kExitNone = 0;
inline constexpr int kExitFound = 1;
inline constexpr int kExitTrouble = 2;
inline constexpr int kExitInterrupted = 130;

// Runs the scan that `options` asks for: lists the hits on standard output, names unreadable
// folders on standard error as it goes, then saves the reports. `stop` ends the walk early
// (Ctrl-C requests it; see catch_interrupt). Returns the exit status.
int run_scan(const Options& options, StopSource& stop);

} // namespace kestovar::cli
