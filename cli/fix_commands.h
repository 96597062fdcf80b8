#pragma once

// The command line's three steps of fixing: --propose (a hook on an ordinary run), --apply
// and --undo (modes of their own, without operands).

#include "options.h"
#include "run_extras.h"

#include <atomic>
#include <memory>

namespace kestovar::cli {

// The proposal of renames fed by the run's hits; its list is saved to --propose's file.
std::unique_ptr<HitHook> make_propose_hook(const Options& options);

// --apply or --undo. Returns the exit status.
int run_fix(const Options& options, std::atomic<bool>& stop, const std::atomic<bool>& interrupted);

} // namespace kestovar::cli
