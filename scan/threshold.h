#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace kestovar {

// Reads the threshold text: one or more decimal digits (Unicode category Nd, any script, in
// any mixture) and nothing else. The value has no upper bound; one too large for 64 bits is
// UINT64_MAX, which no path length exceeds. Returns nothing when the text is not valid.
std::optional<std::uint64_t> parse_threshold(const QString& text);

} // namespace kestovar
