#pragma once

// The command line's three steps of fixing: --propose (one more sink of an ordinary run), --apply
// and --undo (modes of their own, without operands).

#include "hit_sink.h"
#include "options.h"
#include "stop_source.h"

#include <memory>

namespace kestovar::cli {

// The proposal of renames fed by the run's hits; its list is saved to --propose's file.
std::unique_ptr<ExtraOutput> make_proposal(const Options& options);

// --apply or --undo. Returns the exit status.
int run_fix(const Options& options, StopSource& stop);

} // namespace kestovar::cli
