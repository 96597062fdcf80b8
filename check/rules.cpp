/*
 * Puts rules, units and characters into words, and reduces a set of rules to one length that the
 * walk can test cheaply. A rule's description is built from its limit text and unit text, or from
 * its character sets and patterns converted to UTF-8. The threshold set is an ordinary one-rule
 * set with a flag, so the same walk test covers it. Nothing here keeps state between calls; each
 * result depends only on the arguments and the rule or set it is called on.
 */
#include "rules.h"

#include <algorithm>

namespace kestovar::check {

namespace {

std::string decimal(std::uint64_t n) {
    return std::to_string(n);
}

// Shown text of a character: itself, or U+XXXX for a control character or a space.
std::string char_text(char32_t c) {
    // These characters would be invisible or break the line in a message. All lie below 0x80, so
    // two hex digits after "U+00" suffice: a tab (0x09) gives "U+0009", DEL gives "U+007F".
    if (c < 0x20 || c == 0x7F || c == 0x20) {
        static const char* const hex = "0123456789ABCDEF";
        std::string s = "U+00";
        s.push_back(hex[(c >> 4) & 0xF]);
        s.push_back(hex[c & 0xF]);
        return s;
    }
    std::string s;
    append_utf8(s, c);
    return s;
}

std::string chars_text(const std::u32string& chars) {
    std::string s;
    for (const char32_t c : chars) {
        if (!s.empty())
            s += " ";
        s += char_text(c);
    }
    return s;
}

} // namespace

std::string utf8_of(std::u32string_view text) {
    std::string s;
    for (const char32_t c : text)
        append_utf8(s, c);
    return s;
}

std::string shown_char(char32_t c) {
    return char_text(c);
}

std::string unit_text(Measure m) {
    std::string s;
    switch (m.unit) {
    case Unit::CodePoints:
        s = "code points";
        break;
    case Unit::Utf16:
        s = "UTF-16 units";
        break;
    case Unit::Utf8Bytes:
        s = "UTF-8 bytes";
        break;
    }
    if (m.nfd)
        s += " after NFD";
    return s;
}

std::string unit_key(Measure m) {
    std::string s = m.nfd ? "nfd-" : "";
    switch (m.unit) {
    case Unit::CodePoints:
        return s + "chars";
    case Unit::Utf16:
        return s + "utf16";
    case Unit::Utf8Bytes:
        return s + "bytes";
    }
    return s;
}

std::string Rule::limit_text() const {
    if (!is_limit())
        return "";
    // Tested before the equal limits below: with both limits at 100 and a prefix of 155, that test
    // would return just "100" and lose the split. The folder limit is not shown in this form.
    if (split_prefix > 0)
        return decimal(file_limit) + ", or " + decimal(split_prefix) + " + / + " +
               decimal(file_limit);
    if (file_limit == folder_limit)
        return decimal(file_limit);
    return decimal(file_limit) + " (" + decimal(folder_limit) + " for a folder)";
}

std::string Rule::description() const {
    switch (kind) {
    case RuleKind::PathLimit:
        if (split_prefix > 0)
            return "a path of at most " + decimal(file_limit) + " " + unit_text(measure) +
                   ", or one that splits at a / into at most " + decimal(split_prefix) + " and " +
                   decimal(file_limit);
        return "a path of at most " + limit_text() + " " + unit_text(measure);
    case RuleKind::NameLimit:
        return "a name of at most " + limit_text() + " " + unit_text(measure);
    case RuleKind::ForbiddenChars:
        return "no name holds " + chars_text(chars) +
               (control_chars ? " or a control character (U+0001 to U+001F)" : "");
    case RuleKind::RefusedNames: {
        std::string s = "no name is ";
        for (std::size_t i = 0; i < patterns.size(); ++i)
            s += (i == 0 ? "" : ", ") + utf8_of(patterns[i]);
        return s + " (in any case; * stands for any characters)";
    }
    case RuleKind::NameEdges: {
        std::string s;
        if (!no_start.empty())
            s = "no name starts with " + chars_text(no_start);
        // The wording depends on whether the start clause was written, so either set may be empty;
        // with both empty the description is empty.
        if (!no_end.empty())
            s += (s.empty() ? "no name ends with " : "; none ends with ") + chars_text(no_end);
        return s;
    }
    }
    return "";
}

// Relies on the defaults of Rule: a path limit in undecomposed code points, without a split
// prefix. Changing those defaults changes what a plain threshold measures.
RuleSet RuleSet::threshold(std::uint64_t limit) {
    RuleSet set;
    Rule rule;
    rule.name = "threshold";
    rule.file_limit = rule.folder_limit = limit;
    set.rules.push_back(std::move(rule));
    set.plain_threshold = true;
    return set;
}

std::uint64_t RuleSet::walk_threshold(bool mapped) const {
    if (mapped || rules.empty())
        return 0;
    std::uint64_t smallest = UINT64_MAX;
    for (const Rule& r : rules) {
        // A limit in UTF-16 units or UTF-8 bytes counts at most 2 or 4 per code point (an
        // ill-formed unit counts one either way), and a name is part of its path: a path of at
        // most limit / per_point code points breaks none. Decomposition can lengthen a name
        // without bound worth counting, and characters and names break at any length.
        if (!r.is_limit() || r.measure.nfd)
            return 0;
        const std::uint64_t per_point = r.measure.unit == Unit::CodePoints ? 1
                                        : r.measure.unit == Unit::Utf16    ? 2
                                                                           : 4;
        // The division rounds down, which keeps the bound on the safe side: limits of 259 and 247
        // UTF-16 units give 247 / 2 = 123, and 123 code points take at most 246 units. The
        // smallest result over the rules is kept, so no rule's breach is missed.
        smallest = std::min(smallest, std::min(r.file_limit, r.folder_limit) / per_point);
    }
    return smallest;
}

} // namespace kestovar::check
