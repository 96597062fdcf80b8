#pragma once

// The command line's rule options: --target, the single rules and --map, read into a run's
// rules and maps in the order given.

#include "path_map.h"
#include "rules.h"

#include <string>
#include <vector>

namespace kestovar::cli {

enum class RuleOption { Target, Map, MaxPath, MaxName, ForbidChars, RefuseNames, NoStart, NoEnd };

struct RuleArgument {
    RuleOption option;
    NativeString value;
};

// Builds the rules and maps; returns a usage error (UTF-8), or "" when all is well.
std::string build_rules(const std::vector<RuleArgument>& args, check::RuleSet& rules,
                        std::vector<check::PathMap>& maps);

// The part of --help that tells of rules runs.
std::string rules_help_text();

// Reads a limit's value, "N", "N/M" (files, then folders) and either with ":UNIT".
bool parse_limit(std::u16string_view text, check::Rule& rule);

} // namespace kestovar::cli
