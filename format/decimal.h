#pragma once

// Integers appended to output as decimal digits, without a locale or a temporary string: the
// listings and reports write millions of them.

#include <charconv>
#include <cstdint>
#include <string>

namespace kestovar {

inline void append_decimal(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

inline void append_signed(std::string& out, std::int64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

} // namespace kestovar
