#pragma once

#include "options.h"

#include <atomic>

namespace kestovar::cli {

// Exit statuses, as grep has them.
inline constexpr int kExitNone = 0;
inline constexpr int kExitFound = 1;
inline constexpr int kExitTrouble = 2;
inline constexpr int kExitInterrupted = 130;

// Runs the scan that `options` asks for: lists the hits on standard output, names unreadable
// folders on standard error as it goes, then saves the reports. `stop` ends the walk early;
// `interrupted` says that Ctrl-C set it. Returns the exit status.
// `hook`, where given, sees every hit too and saves its list to --propose's file.
class HitHook;
int run_scan(const Options& options, std::atomic<bool>& stop, const std::atomic<bool>& interrupted,
             HitHook* hook = nullptr);

} // namespace kestovar::cli
