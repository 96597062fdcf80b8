#pragma once

// Named sets of rules, one per destination, as the destinations' own documents give them.

#include "rules.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestovar::check {

// The names that --target takes, in the order --help lists them.
std::vector<std::string_view> target_names();

// Adds the rules of the target `name` to `set`; a rule that the set holds already (a rule
// shared by two targets) is not added twice. Returns false for a name that is no target.
bool add_target(RuleSet& set, std::string_view name);

// Adds one rule unless the set holds one of that name already.
void add_rule(RuleSet& set, Rule rule);

} // namespace kestovar::check
