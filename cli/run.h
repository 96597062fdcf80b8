#pragma once

#include "hit_sink.h"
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
// (Ctrl-C requests it; see catch_interrupt). `extra`, where given, is one more sink that
// another room adds (the proposal of renames): it sees every hit, and after a walk that was
// not cut short its file is saved and its status line told. Returns the exit status.
int run_scan(const Options& options, StopSource& stop, ExtraOutput* extra = nullptr);

} // namespace kestovar::cli
