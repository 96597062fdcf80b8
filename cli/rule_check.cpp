#include "rule_check.h"

#include "entry_kind.h"

#include <QString>

#include <algorithm>

namespace kestovar::cli {

namespace {

// A well-formed UTF-8 sequence at s[i] (RFC 3629), its length and code point; 0 where none.
#ifndef _WIN32
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n,
                                 char32_t& cp) {
    const unsigned char b = s[i];
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
        cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
        const unsigned char b1 = s[i + 1];
        if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0))
            return 0;
        cp = ((b & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const unsigned char b1 = s[i + 1];
        if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90))
            return 0;
        cp = ((b & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
             (s[i + 3] & 0x3Fu);
        return 4;
    }
    return 0;
}
#endif

// One pass over a native text: its counts without NFD, and its code points where `cps` is
// given. Returns whether a character that NFD may change (U+00C0 and above) occurs; counts
// ill-formed units in `invalid`.
bool scan(NativeView text, RuleChecker::Counts& c, char32_t* cps, std::uint64_t& invalid) {
    bool decomposable = false;
    invalid = 0;
    std::uint64_t points = 0, units = 0, bytes = 0;
#ifdef _WIN32
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = static_cast<char16_t>(text[i]);
        char32_t cp = u;
        ++points;
        if (u < 0x80) {
            ++units;
            ++bytes;
        } else if (u < 0xD800 || u > 0xDFFF) {
            ++units;
            bytes += u < 0x800 ? 2 : 3;
        } else if (u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
            units += 2;
            bytes += 4;
        } else {
            cp = 0xFFFD;
            ++units;
            bytes += 3;
            ++invalid;
        }
        if (cp >= 0xC0)
            decomposable = true;
        if (cps)
            cps[points - 1] = cp;
    }
#else
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        ++points;
        if (s[i] < 0x80) {
            ++units;
            ++bytes;
            if (cps)
                cps[points - 1] = s[i];
            ++i;
            continue;
        }
        char32_t cp = 0xFFFD;
        const std::size_t len = utf8_sequence(s, i, n, cp);
        if (len == 0) {
            ++units;
            ++bytes;
            ++invalid;
            ++i;
        } else {
            units += cp > 0xFFFF ? 2 : 1;
            bytes += len;
            i += len;
            if (cp >= 0xC0)
                decomposable = true;
        }
        if (cps)
            cps[points - 1] = cp;
    }
#endif
    c[0] = points;
    c[1] = units;
    c[2] = bytes;
    c[3] = points;
    c[4] = units;
    c[5] = bytes;
    return decomposable;
}

// The counts after NFD, for a text that holds a character NFD may change.
void count_nfd(NativeView text, std::uint64_t invalid, RuleChecker::Counts& c) {
    const std::u16string shown = display_text(text);
    const QString nfd = QString::fromUtf16(shown.data(), static_cast<int>(shown.size()))
                            .normalized(QString::NormalizationForm_D);
    std::uint64_t pairs = 0;
    for (int i = 0; i + 1 < nfd.size(); ++i)
        if (nfd[i].isHighSurrogate() && nfd[i + 1].isLowSurrogate())
            ++pairs, ++i;
    c[3] = static_cast<std::uint64_t>(nfd.size()) - pairs;
    c[4] = static_cast<std::uint64_t>(nfd.size());
    std::uint64_t bytes = static_cast<std::uint64_t>(nfd.toUtf8().size());
#ifndef _WIN32
    bytes -= 2 * invalid; // an ill-formed byte is one byte, not the three of U+FFFD
#else
    (void)invalid;
#endif
    c[5] = bytes;
}

char32_t ascii_lower(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

// A whole name against a pattern in which "*" stands for any run; ASCII case ignored.
bool glob_match(std::u32string_view pattern, std::u32string_view name) {
    std::size_t p = 0, n = 0, star = std::u32string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(name[n])) {
            ++p;
            ++n;
        } else if (star != std::u32string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

bool refuses(const Rule& r, char32_t c) {
    if (r.control_chars && c >= 1 && c <= 0x1F)
        return true;
    return r.chars.find(c) != std::u32string::npos;
}

NativeString native_of(const std::u16string& text) {
    return native_from_utf16(text);
}

} // namespace

RuleChecker::Counts RuleChecker::count(NativeView text, bool nfd) {
    Counts c{};
    std::uint64_t invalid = 0;
    if (scan(text, c, nullptr, invalid) && nfd)
        count_nfd(text, invalid, c);
    return c;
}

RuleChecker::RuleChecker(const RuleSet& rules, std::vector<PathMap> maps)
    : rules_(rules), maps_(std::move(maps)) {
    for (const Rule& r : rules_.rules) {
        if (r.is_limit() && r.measure.nfd)
            nfd_ = true;
        if (!r.is_limit())
            need_chars_ = true;
        if (r.kind == RuleKind::ForbiddenChars) {
            for (char32_t c = 0; c < 128; ++c)
                if (refuses(r, c))
                    ascii_refused_[c] = true;
        }
    }
    split_room_.assign(rules_.rules.size(), 0);
    // The ASCII characters that a refused name may start with, in both cases.
    first_chars_.resize(rules_.rules.size());
    for (std::size_t i = 0; i < rules_.rules.size(); ++i) {
        std::array<bool, 128>& first = first_chars_[i];
        for (const std::u32string& pattern : rules_.rules[i].patterns) {
            if (pattern.empty() || pattern[0] == U'*' || pattern[0] >= 128) {
                first.fill(true);
                break;
            }
            const char32_t lower = ascii_lower(pattern[0]);
            first[lower] = true;
            if (lower >= U'a' && lower <= U'z')
                first[lower - 32] = true;
        }
    }
    fixed_.resize(rules_.rules.size());
    for (std::size_t i = 0; i < rules_.rules.size(); ++i)
        for (const std::u32string& pattern : rules_.rules[i].patterns)
            fixed_[i].push_back(std::min(pattern.find(U'*'), pattern.size()));
    name_.resize(256);
}

void RuleChecker::measure_folder(NativeView folder) {
    folder_.assign(folder);
    folder_known_ = true;
    past_folders_ = false;
    folder_map_ = find_map(maps_, folder);
    NativeString counted;
    if (folder_map_ < 0) {
        counted.assign(folder);
    } else {
        const PathMap& map = maps_[static_cast<std::size_t>(folder_map_)];
        NativeView rest = folder.substr(std::min(folder.size(), map.from.size()));
        while (!rest.empty() && is_separator(rest.front()))
            rest.remove_prefix(1);
        counted = native_of(map.to);
        if (!counted.empty() && !is_separator(counted.back()))
            counted.push_back(static_cast<NativeChar>(map.separator));
        // The rest takes the destination's separator: the same count, shown as it will be.
        const std::size_t rest_at = counted.size();
        counted.append(rest);
        for (std::size_t k = rest_at; k < counted.size(); ++k)
            if (is_separator(counted[k]))
                counted[k] = static_cast<NativeChar>(map.separator);
    }
    folder_counted_ = counted;
    folder_counts_ = count(counted, nfd_);

    // Where a tar header may split: separators up to the prefix field's size, counted in
    // UTF-8 bytes after the leading separators, which tar drops.
    leading_separators_ = 0;
    while (leading_separators_ < counted.size() && is_separator(counted[leading_separators_]))
        ++leading_separators_;
    for (std::size_t i = 0; i < rules_.rules.size(); ++i) {
        const Rule& r = rules_.rules[i];
        if (r.split_prefix == 0)
            continue;
        std::uint64_t room = r.file_limit;
        std::uint64_t bytes = 0;
        for (std::size_t k = leading_separators_; k < counted.size(); ++k) {
            if (is_separator(counted[k]) && bytes <= r.split_prefix)
                room = std::max(room, bytes + 1 + r.file_limit);
#ifdef _WIN32
            // A pair gives four bytes, an unpaired surrogate the three of U+FFFD.
            const char16_t u = static_cast<char16_t>(counted[k]);
            const bool pair = u >= 0xD800 && u <= 0xDBFF && k + 1 < counted.size() &&
                              counted[k + 1] >= 0xDC00 && counted[k + 1] <= 0xDFFF;
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : pair ? 4 : 3;
            k += pair ? 1 : 0;
#else
            ++bytes;
#endif
        }
        split_room_[i] = room;
    }
}

// The walk gives a folder's entries folders first: once one entry of the listing is no
// folder, none after it is, and nothing more needs to be asked.
bool RuleChecker::is_folder(NativeView path, std::size_t name_at) {
    if (folder_test_)
        return folder_test_(folder_context_, path.substr(0, name_at), path.substr(name_at));
    if (past_folders_)
        return false;
    if (known_folders_ && known_folders_->count(path) > 0)
        return true;
    const bool folder = probe_.is_folder(path.substr(0, name_at), path.substr(name_at));
    past_folders_ = !folder;
    return folder;
}

bool RuleChecker::check(NativeView path, RuleHit& hit, int is_folder_hint) {
    std::size_t name_at = path.size();
    while (name_at > 0 && !is_separator(path[name_at - 1]))
        --name_at;
    const NativeView folder = path.substr(0, name_at);
    const NativeView name = path.substr(name_at);
    if (!folder_known_ || NativeView(folder_) != folder)
        measure_folder(folder);

    Counts name_counts{};
    std::uint64_t invalid = 0;
    if (name_.size() < name.size())
        name_.resize(name.size() * 2);
    const bool decomposable =
        scan(name, name_counts, need_chars_ ? name_.data() : nullptr, invalid);
    name_length_ = static_cast<std::size_t>(name_counts[0]);
    if (decomposable && nfd_)
        count_nfd(name, invalid, name_counts);
    const std::u32string_view cps(name_.data(), need_chars_ ? name_length_ : 0);
    Counts path_counts;
    for (std::size_t k = 0; k < path_counts.size(); ++k)
        path_counts[k] = folder_counts_[k] + name_counts[k];

    // The folder FROM itself, when it is an entry of the walk: it counts as TO.
    bool exact = false;
    for (const PathMap& map : maps_) {
        if (map.from.size() == path.size() && find_map({map}, path) == 0) {
            path_counts = count(native_of(map.to), nfd_);
            exact = true;
        }
    }

    hit.breaches.clear();
    const std::vector<Rule>& rules = rules_.rules;
    bool char_flagged = false;
    if (need_chars_) {
        for (const char32_t c : cps)
            if (c >= 128 || ascii_refused_[c]) {
                char_flagged = true;
                break;
            }
    }
    int kind = is_folder_hint; // -1 unknown, 0 file, 1 folder
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& r = rules[i];
        switch (r.kind) {
        case RuleKind::PathLimit:
        case RuleKind::NameLimit: {
            const std::uint64_t length =
                pick(r.kind == RuleKind::PathLimit ? path_counts : name_counts, r.measure);
            std::uint64_t limit = 0;
            std::uint64_t measured = length;
            if (r.split_prefix > 0 && r.kind == RuleKind::PathLimit) {
                measured = exact ? length : length - leading_separators_;
                limit = exact ? r.file_limit : split_room_[i];
            } else {
                if (length <= std::min(r.file_limit, r.folder_limit))
                    continue;
                if (r.file_limit == r.folder_limit) {
                    limit = r.file_limit;
                } else {
                    if (kind < 0)
                        kind = is_folder(path, name_at) ? 1 : 0;
                    limit = kind == 1 ? r.folder_limit : r.file_limit;
                }
            }
            if (measured > limit)
                hit.breaches.push_back({&r, measured, limit, measured - limit, {}});
            break;
        }
        case RuleKind::ForbiddenChars: {
            if (!char_flagged)
                continue;
            std::uint64_t found = 0;
            std::u32string seen;
            for (const char32_t c : cps) {
                if (!refuses(r, c))
                    continue;
                ++found;
                if (seen.find(c) == std::u32string::npos)
                    seen.push_back(c);
            }
            if (found > 0) {
                std::string detail;
                for (const char32_t c : seen)
                    detail += (detail.empty() ? "" : " ") + shown_char(c);
                hit.breaches.push_back({&r, found, 0, found, detail});
            }
            break;
        }
        case RuleKind::RefusedNames: {
            if (!cps.empty() && cps[0] < 128 && !first_chars_[i][cps[0]])
                break;
            for (std::size_t p = 0; p < r.patterns.size(); ++p) {
                const std::u32string& pattern = r.patterns[p];
                // The characters before the first "*" must open the name; without a "*" the
                // name is as long as the pattern.
                const std::size_t fixed = fixed_[i][p];
                const bool star = fixed < pattern.size();
                if (cps.size() < fixed || (!star && cps.size() != fixed))
                    continue;
                std::size_t k = 0;
                while (k < fixed && ascii_lower(pattern[k]) == ascii_lower(cps[k]))
                    ++k;
                if (k < fixed)
                    continue;
                if (glob_match(pattern, cps)) {
                    hit.breaches.push_back({&r, 1, 0, 1, utf8_of(pattern)});
                    break;
                }
            }
            break;
        }
        case RuleKind::NameEdges: {
            if (cps.empty())
                continue;
            std::string detail;
            if (r.no_start.find(cps.front()) != std::u32string::npos)
                detail = "starts with " + shown_char(cps.front());
            if (r.no_end.find(cps.back()) != std::u32string::npos)
                detail += (detail.empty() ? "" : ", ") + ("ends with " + shown_char(cps.back()));
            if (!detail.empty())
                hit.breaches.push_back({&r, 1, 0, 1, detail});
            break;
        }
        }
    }
    if (hit.breaches.empty())
        return false;
    hit.path = path;
    hit.counted_path.clear();
    if (!counted_paths_) {
    } else if (exact) {
        append_display_utf8(hit.counted_path,
                            native_of(maps_[static_cast<std::size_t>(find_map(maps_, path))].to));
    } else {
        append_display_utf8(hit.counted_path, folder_counted_);
        append_display_utf8(hit.counted_path, name);
    }
    return true;
}

} // namespace kestovar::cli
