/*
 * Tests each path of a walk against a set of rules and reports those it breaks, with the lengths
 * or characters that break them. The constructor prepares lookup tables for the rules; check()
 * then splits a path after its last separator into folder and name. The folder goes through
 * measure_folder(), which applies a path map and keeps its result until another folder comes, so a
 * walk that keeps a folder's entries together pays for it once. The name is measured anew by
 * scan(), and by count_nfd() where decomposition may change the counts. Scratch buffers and cached
 * folder data are members, so concurrent check() calls on one object would overwrite each other's
 * state.
 */
#include "checker.h"

#include "full_case_folding.h"

#include <QChar>
#include <QString>

#include <algorithm>

namespace kestovar::check {

namespace {

// A well-formed UTF-8 sequence at s[i] (RFC 3629), its length and code point; 0 where none.
#ifndef _WIN32
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n,
                                 char32_t& cp) {
    const unsigned char b = s[i];
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // counts as ill-formed and nothing past the end is touched.
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    // Leads C0 and C1 are left out because they could only encode ASCII in two bytes. C3 A9 gives
    // (3 << 6) | 0x29 = U+00E9.
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
        cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
        const unsigned char b1 = s[i + 1];
        // After E0 a second byte below A0 would be an overlong form of something under U+0800;
        // after ED one from A0 up would be a surrogate, which UTF-8 may not hold.
        if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0))
            return 0;
        cp = ((b & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        const unsigned char b1 = s[i + 1];
        // F0 needs 90 or more to reach U+10000, and F4 must stay below 90 so as not to pass
        // U+10FFFF.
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
            // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = U+1F600.
            cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
            units += 2;
            bytes += 4;
        } else {
            // An unpaired surrogate is replaced by U+FFFD, which takes one UTF-16 unit and three
            // UTF-8 bytes.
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
        // utf8_sequence() leaves cp alone when it returns 0, so an ill-formed byte is stored as
        // U+FFFD. It counts as one point, one unit and one byte, and the scan resumes at the very
        // next byte.
        char32_t cp = 0xFFFD;
        const std::size_t len = utf8_sequence(s, i, n, cp);
        if (len == 0) {
            ++units;
            ++bytes;
            ++invalid;
            ++i;
        } else {
            // Code points above U+FFFF need a surrogate pair in UTF-16, hence two units.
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
    // Entries 0 to 2 are points, units and bytes as written, 3 to 5 the same after NFD. They start
    // out equal, which is already right for a text without a character from U+00C0 up; count_nfd()
    // overwrites only the second half. For U+00E9 the halves end as 1, 1, 2 and 2, 2, 3, since it
    // becomes "e" and a combining accent.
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
    // Qt's size counts UTF-16 units, so code points are the units less one for each surrogate
    // pair; the extra step keeps a low half from being looked at again.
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

// A name as a refused-names rule compares it: case-folded in full, or through NTFS's upcase
// table (see Rule::upcase). ASCII, the common case, is done here without Qt.
void fold_name(std::u32string_view name, bool upcase, std::u32string& out) {
    out.clear();
    bool ascii = true;
    for (const char32_t c : name)
        ascii = ascii && c < 128;
    if (ascii) {
        for (const char32_t c : name)
            out.push_back(upcase ? (c >= U'a' && c <= U'z' ? c - 32 : c)
                                 : (c >= U'A' && c <= U'Z' ? c + 32 : c));
        return;
    }
    if (upcase) {
        // The upcase table works on single 16-bit units, so characters above U+FFFF stay as they
        // are.
        for (const char32_t c : name)
            out.push_back(c < 0x10000 ? static_cast<char32_t>(QChar::toUpper(static_cast<uint>(c)))
                                      : c);
        return;
    }
    for (const char32_t c : name) {
        // The binary search needs kFullCaseFoldings sorted by `from`. An entry may give several
        // characters, its zero places being skipped as padding; a character without an entry takes
        // Qt's one-to-one folding.
        const auto* full =
            std::lower_bound(kFullCaseFoldings.begin(), kFullCaseFoldings.end(), c,
                             [](const FullCaseFolding& f, char32_t key) { return f.from < key; });
        if (full != kFullCaseFoldings.end() && full->from == c) {
            for (const char32_t to : full->to)
                if (to != 0)
                    out.push_back(to);
        } else {
            out.push_back(static_cast<char32_t>(QChar::toCaseFolded(static_cast<uint>(c))));
        }
    }
}

// A whole name against a pattern in which "*" stands for any run; both already folded.
bool glob_match(std::u32string_view pattern, std::u32string_view name) {
    // On a mismatch the latest "*" takes one more character and matching restarts just after it;
    // earlier stars need no retry. With "*_vti_*" and "a_vti_b", the first star takes "a", "_vti_"
    // matches, and the second star takes "b".
    std::size_t p = 0, n = 0, star = std::u32string_view::npos, resume = 0;
    while (n < name.size()) {
        // The star test comes before the literal comparison, so a "*" in the pattern is a wildcard
        // even where the name itself holds a "*".
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::u32string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty run; any other leftover means that the name was too
    // short.
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

// U+0000 is outside the control range here and is refused only if the rule's own characters list
// it.
bool refuses(const Rule& r, char32_t c) {
    if (r.control_chars && c >= 1 && c <= 0x1F)
        return true;
    return r.chars.find(c) != std::u32string::npos;
}

NativeString native_of(const std::u16string& text) {
    return native_from_utf16(text);
}

} // namespace

// Without the nfd flag the second half of the counts is just a copy of the first, so it must be
// set whenever a rule measures NFD.
RuleChecker::Counts RuleChecker::count(NativeView text, bool nfd) {
    Counts c{};
    std::uint64_t invalid = 0;
    if (scan(text, c, nullptr, invalid) && nfd)
        count_nfd(text, invalid, c);
    return c;
}

// Work that depends on the rules alone is done here, once, so that check() can skip most of it per
// name. Per-rule tables share the index of rules_.rules, and breaches later point at the rules in
// that vector, so it must not change while the checker or its hits are in use.
RuleChecker::RuleChecker(const RuleSet& rules, std::vector<PathMap> maps)
    : rules_(rules), maps_(std::move(maps)) {
    for (const Rule& r : rules_.rules) {
        if (r.is_limit() && r.measure.nfd)
            nfd_ = true;
        if (!r.is_limit())
            need_chars_ = true;
        // ascii_refused_ is the union over all character rules: it tells check() that some rule
        // may object, not which one.
        if (r.kind == RuleKind::ForbiddenChars) {
            for (char32_t c = 0; c < 128; ++c)
                if (refuses(r, c))
                    ascii_refused_[c] = true;
        }
    }
    split_room_.assign(rules_.rules.size(), 0);
    // The patterns folded as their rule compares names, each one's part before its first
    // "*", and the ASCII characters that a refused name may start with. A name that starts
    // with ASCII folds to ASCII, so only a folded pattern's ASCII start can match it.
    first_chars_.resize(rules_.rules.size());
    fixed_.resize(rules_.rules.size());
    folded_patterns_.resize(rules_.rules.size());
    for (std::size_t i = 0; i < rules_.rules.size(); ++i) {
        std::array<bool, 128>& first = first_chars_[i];
        for (const std::u32string& pattern : rules_.rules[i].patterns) {
            std::u32string folded;
            fold_name(pattern, rules_.rules[i].upcase, folded);
            // Without a star, find() gives npos and the minimum turns that into the whole length:
            // "nul.*" yields 4, "desktop.ini" yields 11.
            fixed_[i].push_back(std::min(folded.find(U'*'), folded.size()));
            if (folded.empty() || folded[0] == U'*')
                first.fill(true);
            else if (const char32_t c = folded[0]; c < 128) {
                // check() looks this table up with the name's first character before folding, so
                // both cases of a letter have to be set.
                first[c] = true;
                if (c >= U'a' && c <= U'z')
                    first[c - 32] = true;
                if (c >= U'A' && c <= U'Z')
                    first[c + 32] = true;
            }
            folded_patterns_[i].push_back(std::move(folded));
        }
    }
    name_.resize(256);
    // Entries are counted by the map's origin rather than its place in maps_, so maps with the
    // same origin share one counter.
    for (const PathMap& map : maps_)
        if (static_cast<std::size_t>(map.origin) >= map_entries_.size())
            map_entries_.resize(static_cast<std::size_t>(map.origin) + 1, 0);
}

// Adds the counters to the caller's totals and resets them, so repeated calls do not count an
// entry twice. The target vector grows if needed and never shrinks.
void RuleChecker::take_map_entries(std::vector<std::uint64_t>& into) {
    if (into.size() < map_entries_.size())
        into.resize(map_entries_.size(), 0);
    for (std::size_t i = 0; i < map_entries_.size(); ++i) {
        into[i] += map_entries_[i];
        map_entries_[i] = 0;
    }
}

void RuleChecker::measure_folder(NativeView folder) {
    folder_.assign(folder);
    // Without this flag a first path that has no folder part would equal the still empty folder_
    // and be checked against counts that were never measured.
    folder_known_ = true;
    folder_map_ = find_map(maps_, folder);
    NativeString counted;
    if (folder_map_ < 0) {
        counted.assign(folder);
    } else {
        const PathMap& map = maps_[static_cast<std::size_t>(folder_map_)];
        // The separators after FROM are dropped and one is put back after TO. With FROM "/data"
        // and TO "C:\X", the folder "/data/a/" leaves "a/" and becomes "C:\X\a\", 7 units. An
        // empty TO gets no separator, so the rest then starts the path.
        NativeView rest = folder.substr(std::min(folder.size(), map.from.size()));
        while (!rest.empty() && is_separator(rest.front()))
            rest.remove_prefix(1);
        counted = native_of(map.to);
        // A TO of either platform's kind ends in either slash only where it is a root.
        if (!counted.empty() && counted.back() != NativeChar('/') &&
            counted.back() != NativeChar('\\'))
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
        // The room is the longest path that still fits when split at the best separator, which
        // itself is stored in neither field. With a prefix of 155 and a name field of 100, "a/b/"
        // has separators after 1 and 3 bytes, so the room grows from 100 to 102 and then 104; the
        // most it can reach is 155 + 1 + 100 = 256.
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

// Returns true if at least one rule is broken. On false, hit.path and hit.counted_path keep what
// an earlier call left there, so they may be read only after true.
bool RuleChecker::check(NativeView path, EntryKind kind, Hit& hit) {
    hit.kind = kind;
    std::size_t name_at = path.size();
    while (name_at > 0 && !is_separator(path[name_at - 1]))
        --name_at;
    const NativeView folder = path.substr(0, name_at);
    const NativeView name = path.substr(name_at);
    if (!folder_known_ || NativeView(folder_) != folder)
        measure_folder(folder);

    Counts name_counts{};
    std::uint64_t invalid = 0;
    // A name never has more code points than native units, so a buffer of name.size() is enough
    // for scan(); doubling it keeps slowly growing names from resizing it each time.
    if (name_.size() < name.size())
        name_.resize(name.size() * 2);
    const bool decomposable =
        scan(name, name_counts, need_chars_ ? name_.data() : nullptr, invalid);
    name_length_ = static_cast<std::size_t>(name_counts[0]);
    if (decomposable && nfd_)
        count_nfd(name, invalid, name_counts);
    const std::u32string_view cps(name_.data(), need_chars_ ? name_length_ : 0);
    // Folder and name counts can simply be added, also after NFD, because the folder part is empty
    // or ends in a separator and nothing composes or decomposes across that.
    Counts path_counts;
    for (std::size_t k = 0; k < path_counts.size(); ++k)
        path_counts[k] = folder_counts_[k] + name_counts[k];

    // The folder FROM itself, when it is an entry of the walk: it counts as TO.
    bool exact = false;
    int applied = folder_map_;
    // The folder lookup cannot find this case: for the path "/data" the folder is "/", which FROM
    // "/data" does not cover. The path then counts as TO alone, while the name rules still see the
    // name as it is on disk. Comparing sizes first avoids building a one-map vector for nearly
    // every path.
    for (std::size_t m = 0; m < maps_.size(); ++m) {
        const PathMap& map = maps_[m];
        if (map.from.size() == path.size() && find_map({map}, path) == 0) {
            path_counts = count(native_of(map.to), nfd_);
            exact = true;
            applied = static_cast<int>(m);
        }
    }
    if (applied >= 0)
        ++map_entries_[static_cast<std::size_t>(maps_[static_cast<std::size_t>(applied)].origin)];

    hit.breaches.clear();
    const std::vector<Rule>& rules = rules_.rules;
    bool char_flagged = false;
    if (need_chars_) {
        // The table covers only ASCII, so any other character sends the name on to the full test;
        // checking c >= 128 first also keeps the index in range.
        for (const char32_t c : cps)
            if (c >= 128 || ascii_refused_[c]) {
                char_flagged = true;
                break;
            }
    }
    unsigned folded_ready = 0; // bit 1: folded_name_[0] is this name's, bit 2: [1]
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
                // split_room_ was measured after the leading separators, so the path's length has
                // to leave them out too.
                measured = exact ? length : length - leading_separators_;
                limit = exact ? r.file_limit : split_room_[i];
                // tar stores a folder's name with a "/" at its end (GNU tar and bsdtar both),
                // which only matters where the path fills its room.
                if (measured >= limit && is_folder(kind))
                    ++measured;
            } else {
                // A length within the smaller limit passes for files and folders alike. With
                // limits of 259 and 247, a path of 250 goes on from here: as a file it passes, as
                // a folder it is 3 over.
                if (length <= std::min(r.file_limit, r.folder_limit))
                    continue;
                if (r.file_limit == r.folder_limit) {
                    limit = r.file_limit;
                } else {
                    limit = is_folder(kind) ? r.folder_limit : r.file_limit;
                }
            }
            if (measured > limit)
                hit.breaches.push_back({&r, measured, limit, measured - limit, {}});
            break;
        }
        case RuleKind::ForbiddenChars: {
            if (!char_flagged)
                continue;
            // Every occurrence is counted, but each character is shown once, in order of
            // appearance: "a:b:c?" gives 3 found and lists the colon and the question mark.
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
            // Most names end here without being folded: "report" cannot match device names that
            // start with A, C, L, N or P. A rule with a pattern that opens with "*" lets every
            // first character through.
            if (!cps.empty() && cps[0] < 128 && !first_chars_[i][cps[0]])
                break;
            // Rules that compare in the same way share one folded copy of the name. folded_ready
            // starts at 0 in each call, so a copy from the previous name is not reused.
            std::u32string& folded = folded_name_[r.upcase ? 1 : 0];
            if (!(folded_ready & (r.upcase ? 2 : 1))) {
                fold_name(cps, r.upcase, folded);
                folded_ready |= r.upcase ? 2 : 1;
            }
            const std::vector<std::u32string>& patterns = folded_patterns_[i];
            for (std::size_t p = 0; p < patterns.size(); ++p) {
                const std::u32string& pattern = patterns[p];
                // The characters before the first "*" must open the name; without a "*" the
                // name is as long as the pattern.
                const std::size_t fixed = fixed_[i][p];
                const bool star = fixed < pattern.size();
                if (folded.size() < fixed || (!star && folded.size() != fixed))
                    continue;
                // A cheap comparison of the fixed part spares most calls to glob_match(): "NULL"
                // is long enough for "NUL.*" but differs in its fourth character.
                if (std::u32string_view(folded).substr(0, fixed) !=
                    std::u32string_view(pattern).substr(0, fixed))
                    continue;
                if (glob_match(pattern, folded)) {
                    // The report shows the name as it was written, not folded, and the first
                    // matching pattern ends the search, so a rule gives at most one breach per
                    // name.
                    hit.breaches.push_back({&r, 1, 0, 1, utf8_of(cps)});
                    break;
                }
            }
            break;
        }
        case RuleKind::NameEdges: {
            if (cps.empty())
                continue;
            std::string detail;
            // Both ends are tested and reported in a single breach; in a name of one character
            // they are the same character.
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
    // With counted_paths_ off the string stays empty. Otherwise it is built the way the counts
    // were: TO alone for the mapped folder itself, else the mapped folder followed by the name.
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

} // namespace kestovar::check
