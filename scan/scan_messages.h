#pragma once

// The scan's own refusals, shown by the window in its alert box and by kestovar-scan on stderr.

namespace kestovar {

inline constexpr char kInvalidThresholdMessage[] = "Please enter a valid path length threshold.";
inline constexpr char kNoFoldersMessage[] = "No folders selected.";

} // namespace kestovar
