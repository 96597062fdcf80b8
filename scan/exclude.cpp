/*
 * Compiles exclusion patterns into short token lists once, then tests a walk's entries against
 * them. add() undoes escapes, strips trailing separators, cuts the rest into tokens and changes
 * the set only after the last check that can refuse the pattern. match() looks up two bit masks by
 * a name's first and last unit to pick candidates among the first 64 patterns; match_one() then
 * compares literals directly and leaves the others to the recursive match_tokens(). Class tokens
 * of all patterns index the shared classes_. Matching only reads the set, so adding must be
 * finished before threads start to match.
 */
#include "exclude.h"

#include <bit>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestovar {

namespace {

#ifdef _WIN32
constexpr bool kEscapes = false; // '\' is a separator
bool is_separator(NativeChar c) {
    return c == L'/' || c == L'\\';
}
// One UTF-16 unit upper-cased as the file system compares names; surrogates stay as they are.
NativeChar fold(NativeChar c) {
    if (c < 0x80)
        return c >= L'a' && c <= L'z' ? static_cast<NativeChar>(c - L'a' + L'A') : c;
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    wchar_t out = c;
    // Unless exactly one unit is written (a failed call returns 0) the unit stays as it was, so
    // folding keeps lengths equal.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &c, 1, &out, 1, nullptr, nullptr,
                      0) != 1)
        return c;
    return out;
}
#else
constexpr bool kEscapes = true;
bool is_separator(NativeChar c) {
    return c == '/';
}
NativeChar fold(NativeChar c) {
    return c;
}
#endif

// A pattern's separator, whichever the platform: it matches every separator of a path.
constexpr NativeChar kPatternSeparator = '/';

// Only the subject is folded here: `pattern` must come from Pattern::units, which add() has
// already folded.
bool same_unit(NativeChar pattern, NativeChar subject) {
    return pattern == kPatternSeparator ? is_separator(subject) : pattern == fold(subject);
}

} // namespace

std::string ExcludeSet::add(NativeView text) {
    if (text.empty())
        return "empty pattern";
    // The pattern as units, '\' escapes undone (POSIX) or made separators (Windows); `escaped`
    // marks the units that stand for themselves whatever they are.
    NativeString units;
    std::vector<bool> escaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        NativeChar c = text[i];
        if (c == '\\') {
            if (!kEscapes) {
                units.push_back(kPatternSeparator);
                escaped.push_back(false);
                continue;
            }
            if (i + 1 == text.size())
                return "a trailing backslash escapes nothing";
            units.push_back(text[++i]);
            escaped.push_back(true);
            continue;
        }
        units.push_back(c);
        escaped.push_back(false);
    }
    // Each turn above adds one unit or returns, so units[0] exists. On POSIX "\!x" passes, its '!'
    // being escaped.
    if (!escaped[0] && units[0] == '!')
        return "a leading '!' (negation) is not supported";

    Pattern p;
    p.text = NativeString(text);
    std::size_t end = units.size();
    // "build//" becomes "build" for folders only. The anchoring loop below stops at `end`, so
    // these separators do not tie the pattern to the path.
    while (end > 0 && units[end - 1] == kPatternSeparator && !escaped[end - 1]) {
        p.folders_only = true;
        --end;
    }
    if (end == 0)
        return "a pattern of separators alone matches nothing";
    std::size_t begin = 0;
    for (std::size_t i = 0; i < end; ++i)
        if (units[i] == kPatternSeparator && !escaped[i])
            p.anchored = true;
    // The leading separator has done its work by anchoring. Relative paths start with a name, so
    // "/a" is compared as "a".
    if (units[0] == kPatternSeparator && !escaped[0])
        begin = 1;
    // An index at or past `end` gives false, so the code below can look ahead without its own
    // bounds check.
    auto special = [&](std::size_t i, NativeChar c) {
        return i < end && units[i] == c && !escaped[i];
    };

    // Worked on as a copy: "[a][b" fails at its second '[', and the class of the first must not
    // stay behind in classes_.
    std::vector<Class> classes = classes_;
    for (std::size_t i = begin; i < end;) {
        const NativeChar c = units[i];
        if (escaped[i]) {
            p.tokens.push_back({Op::Char, static_cast<std::uint32_t>(p.units.size())});
            p.units.push_back(fold(c));
            ++i;
        } else if (c == '*') {
            std::size_t stars = i;
            while (special(stars, '*'))
                ++stars;
            const bool at_segment_start = i == begin || special(i - 1, kPatternSeparator);
            if (stars - i == 2 && at_segment_start && special(stars, kPatternSeparator)) {
                p.tokens.push_back({Op::DeepDirs});
                i = stars + 1;
            } else if (stars - i == 2 && stars == end && i > begin &&
                       special(i - 1, kPatternSeparator)) {
                // The replaced separator's unit stays in p.units. Tokens find their unit by arg,
                // and only literal patterns, which this one is not, read units in a row.
                p.tokens.back() = {Op::DeepInside}; // in place of the separator before it
                i = stars;
            } else if (stars - i == 2 && stars == end && i == begin) {
                p.tokens.push_back({Op::Star}); // "**" alone: any name
                i = stars;
            } else {
                p.tokens.push_back({Op::Star});
                i = stars;
            }
        } else if (c == '?') {
            p.tokens.push_back({Op::Any});
            ++i;
        } else if (c == '[') {
            Class k;
            std::size_t j = i + 1;
            if (special(j, '!') || special(j, '^')) {
                k.negated = true;
                ++j;
            }
            bool closed = false;
            // A ']' in first place is a member, not the end: "[]a]" holds ']' and 'a'.
            for (bool first = true; j < end; first = false) {
                if (special(j, ']') && !first) {
                    closed = true;
                    break;
                }
                NativeChar low = units[j++];
                NativeChar high = low;
                // In "[a-]" the '-' stands before the closing ']', so it makes no range and
                // becomes a member on the next turn.
                if (special(j, '-') && j + 1 < end && !special(j + 1, ']')) {
                    high = units[j + 1];
                    j += 2;
                }
                if (high < low)
                    return "a range in '[...]' runs backwards";
                // Bounds are kept as written; match_tokens() folds them when it compares.
                k.ranges.push_back({low, high});
            }
            if (!closed)
                return "unclosed '['";
            p.tokens.push_back({Op::Class, static_cast<std::uint32_t>(classes.size())});
            classes.push_back(std::move(k));
            i = j + 1;
        } else {
            p.tokens.push_back({Op::Char, static_cast<std::uint32_t>(p.units.size())});
            p.units.push_back(fold(c));
            ++i;
        }
    }
    p.literal = true;
    for (const Token& t : p.tokens) {
        p.literal &= t.op == Op::Char;
        p.min_size += t.op == Op::Char || t.op == Op::Any || t.op == Op::Class ? 1
                      : t.op == Op::DeepInside                                 ? 2
                                                                               : 0;
    }
    if (const std::size_t k = patterns_.size(); k < kMasked) {
        const std::uint64_t bit = std::uint64_t(1) << k;
        // Without a plain character at that end of the pattern, the bit goes into every bucket: a
        // mask may let a pattern through needlessly but must not hide one that matches.
        auto mark = [&](std::uint64_t* masks, const Token* t) {
            if (t && t->op == Op::Char && p.units[t->arg] != kPatternSeparator) {
                masks[bucket(p.units[t->arg])] |= bit;
            } else {
                for (std::size_t b = 0; b < kBuckets; ++b)
                    masks[b] |= bit;
            }
        };
        mark(first_, p.anchored || p.tokens.empty() ? nullptr : &p.tokens.front());
        mark(last_, p.tokens.empty() ? nullptr : &p.tokens.back());
    }
    classes_ = std::move(classes);
    anchored_ += p.anchored ? 1 : 0;
    patterns_.push_back(std::move(p));
    return {};
}

// Whether tokens from t on match all of s from i on. It recurses at Star and DeepDirs alone, once
// for each place where they could end.
bool ExcludeSet::match_tokens(const Pattern& p, std::size_t t, NativeView s, std::size_t i) const {
    const std::size_t n = s.size();
    for (; t < p.tokens.size(); ++t) {
        const Token& tok = p.tokens[t];
        switch (tok.op) {
        case Op::Char:
            if (i == n || !same_unit(p.units[tok.arg], s[i]))
                return false;
            ++i;
            break;
        case Op::Any:
            if (i == n || is_separator(s[i]))
                return false;
            ++i;
            break;
        case Op::Class: {
            if (i == n || is_separator(s[i]))
                return false;
            const Class& k = classes_[tok.arg];
            const NativeChar c = s[i];
            const NativeChar f = fold(c);
            bool in = false;
            // The folded test lets "[a-z]" take 'Q' on Windows. The raw one is needed where
            // folding turns the bounds around: "[Z-a]" folds to 'Z' to 'A', which holds nothing,
            // yet '_' lies within it as written.
            for (const auto& [low, high] : k.ranges)
                in |= (c >= low && c <= high) || (f >= fold(low) && f <= fold(high));
            if (in == k.negated)
                return false;
            ++i;
            break;
        }
        case Op::Star:
            // The tail is tried before the end is checked, so "a*" matches "a". For "*.c" on "a.c"
            // it fails at j = 0 and succeeds at j = 1.
            for (std::size_t j = i;; ++j) {
                if (match_tokens(p, t + 1, s, j))
                    return true;
                if (j == n || is_separator(s[j]))
                    return false;
            }
        case Op::DeepDirs:
            if (match_tokens(p, t + 1, s, i))
                return true;
            for (std::size_t j = i; j < n; ++j)
                if (is_separator(s[j]) && match_tokens(p, t + 1, s, j + 1))
                    return true;
            return false;
        case Op::DeepInside:
            // add() puts this token last, so the answer is final without reaching the end of s.
            return i + 1 < n && is_separator(s[i]);
        }
    }
    return i == n;
}

// add() and match() must both go through this: units that compare equal have to share a bucket, or
// a matching pattern would be skipped.
std::size_t ExcludeSet::bucket(NativeChar c) {
#ifdef _WIN32
    const NativeChar f = fold(c); // some units fold to ASCII (U+017F to 'S')
    return f < 0x80 ? static_cast<std::size_t>(f) : 0x80; // one bucket for all the rest
#else
    // Where char is signed, a byte from 0x80 up would otherwise become a huge index.
    return static_cast<unsigned char>(c);
#endif
}

bool ExcludeSet::match_one(const Pattern& p, NativeView relative, NativeView name) const {
    const NativeView s = p.anchored ? relative : name;
    if (s.size() < p.min_size)
        return false;
    if (!p.literal)
        return match_tokens(p, 0, s, 0);
    if (s.size() != p.units.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!same_unit(p.units[i], s[i]))
            return false;
    return true;
}

std::size_t ExcludeSet::match(NativeView relative, std::size_t name_offset, bool is_folder) const {
    const NativeView name = relative.substr(name_offset);
    // front() and back() below need at least one unit.
    if (name.empty())
        return npos;
    // The first kMasked patterns in order, only those that may match.
    for (std::uint64_t may = first_[bucket(name.front())] & last_[bucket(name.back())]; may != 0;
         may &= may - 1) {
        // Lowest bit first keeps the order of adding: with may = 0b1010, pattern 1 is tried, then
        // pattern 3.
        const std::size_t k = static_cast<std::size_t>(std::countr_zero(may));
        const Pattern& p = patterns_[k];
        if ((!p.folders_only || is_folder) && match_one(p, relative, name))
            return k;
    }
    // Patterns from index 64 on have no mask bit and are each tried in full.
    for (std::size_t k = kMasked; k < patterns_.size(); ++k) {
        const Pattern& p = patterns_[k];
        if ((!p.folders_only || is_folder) && match_one(p, relative, name))
            return k;
    }
    return npos;
}

} // namespace kestovar
