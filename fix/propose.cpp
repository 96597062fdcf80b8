/*
 * Works out new names that bring paths back within the rules or the threshold, and gives them as
 * rows of a rename list; nothing is renamed here. A Proposer is told a folder operand by
 * begin_top, then the add calls build a tree of the names on the paths that were hit. decide,
 * called once after them, mends names, cuts the longest on paths still over, settles clashes with
 * siblings, and sorts the outcome into renames, lost entries and unfixable hits, which row, rows
 * and renames_shown read. Lengths and excesses sit in flat arrays with one slot per path rule.
 */
#include "propose.h"

#include "apply.h"
#include "dir_listing.h"
#include "plan.h"

#include <QChar>
#include <QString>

#include <algorithm>
#include <unordered_set>

namespace kestovar::fix {

using check::Measure;
using check::Rule;
using check::RuleKind;
using check::Unit;

namespace {

// The code point at `i` and how many native units it takes; 0 as the code point marks an
// ill-formed unit.
char32_t decode(NativeView s, std::size_t i, std::size_t& n) {
#ifdef _WIN32
    const char16_t c = static_cast<char16_t>(s[i]);
    n = 1;
    // A high surrogate counts with the low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
        n = 2;
        return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
               (static_cast<char32_t>(s[i + 1]) - 0xDC00);
    }
    // A surrogate without its partner is ill-formed; n stays 1, so the caller's loop still moves
    // on.
    if (c >= 0xD800 && c <= 0xDFFF)
        return 0;
    return c;
#else
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(s, i, cp);
    // An ill-formed byte is stepped over alone, so that a loop over the name cannot stand still.
    n = len == 0 ? 1 : len;
    return len == 0 ? 0 : cp;
#endif
}

void append_code_point(NativeString& out, char32_t cp) {
#ifdef _WIN32
    // The reverse of decode: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
    // whose lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
        out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
#else
    append_utf8(out, cp);
#endif
}

// Whether `cp` belongs to the character before it rather than starting one.
bool joins(char32_t cp, char32_t previous) {
    // An ill-formed unit stands alone: it joins nothing, and nothing joins it.
    if (cp == 0 || previous == 0)
        return false;
    if (previous == 0x200D) // after a zero-width joiner
        return true;
    // The joiner itself, variation selectors, skin tones and tag characters; cut off from their
    // base they would change or spoil what is shown. Combining marks are found by category below.
    if (cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF) ||
        (cp >= 0x1F3FB && cp <= 0x1F3FF) || (cp >= 0xE0020 && cp <= 0xE007F))
        return true;
    const auto category = QChar::category(static_cast<uint>(cp));
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

// Regional indicators, two of which make one flag; clusters_of does the pairing.
bool is_regional(char32_t cp) {
    return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

// Where a word ends: a cut just before one of these leaves whole words.
bool is_break(char32_t cp) {
    return cp == U' ' || cp == U'-' || cp == U'_' || cp == U',' || cp == U'.' || cp == U'(' ||
           cp == U'[' || cp == U'+' || cp == U'&';
}

// What a cut leaves at the end that is no part of a name worth keeping.
bool is_trimmed(char32_t cp) {
    return cp == U' ' || cp == U'.' || cp == U'-' || cp == U'_' || cp == U',' || cp == U'(' ||
           cp == U'[' || cp == U'+' || cp == U'&';
}

std::uint64_t length_in(NativeView name, Measure m) {
    return name_length(name, m);
}

// Where a file's extension begins, or npos: the last period, with a stem before it, and a
// short extension without spaces after it.
std::size_t extension_at(NativeView name, bool is_folder) {
    // The result is an index in native units. "report.docx" gives 6, while ".profile" and
    // "v1.final draft" give npos, so a cut treats those names as all stem. The 17 counts the
    // period, which leaves at most 16 units after it.
    if (is_folder)
        return NativeView::npos;
    const std::size_t dot = name.rfind(NativeChar('.'));
    if (dot == NativeView::npos || dot == 0 || name.size() - dot > 17)
        return NativeView::npos;
    if (name.substr(dot).find(NativeChar(' ')) != NativeView::npos)
        return NativeView::npos;
    return dot;
}

// One entry per step of decode, with U+FFFD for an ill-formed unit, so an index in here is also
// the count of decode steps in the native name. mend_name relies on this to find its way back to
// native units.
std::u32string code_points(NativeView name) {
    std::u32string out;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t n = 1;
        const char32_t cp = decode(name, i, n);
        out.push_back(cp == 0 ? 0xFFFD : cp);
        i += n;
    }
    return out;
}

// Folds A to Z alone; letters outside ASCII must be equal as they stand.
bool ascii_equal_ci(char32_t a, char32_t b) {
    auto low = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
    return low(a) == low(b);
}

// Matches a pattern of the refused names ("*" any run) against a whole name, ASCII case
// ignored; gives where the first fixed part after a leading "*" matched.
bool matches(std::u32string_view pattern, std::u32string_view name) {
    if (pattern.empty())
        return name.empty();
    if (pattern[0] == U'*') {
        // The star tries each split, the empty run first and the whole rest last. With "~$*" and
        // "~$a.docx" two literals match, then the star takes the rest, and the empty pattern
        // accepts the empty remainder.
        for (std::size_t k = 0; k <= name.size(); ++k)
            if (matches(pattern.substr(1), name.substr(k)))
                return true;
        return false;
    }
    return !name.empty() && ascii_equal_ci(pattern[0], name[0]) &&
           matches(pattern.substr(1), name.substr(1));
}

} // namespace

// Splits a name into characters as a reader sees them, so that a cut cannot part a letter from its
// accent or halve a flag. The clusters cover the name without gaps: each begins where the one
// before it ends, in native units.
std::vector<Cluster> clusters_of(NativeView name) {
    std::vector<Cluster> out;
    char32_t previous = 0;
    bool regional_open = false;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t n = 1;
        const char32_t cp = decode(name, i, n);
        // The second regional indicator joins the first and closes the pair, so four in a row give
        // two flags, not one long cluster.
        const bool pair = is_regional(cp) && regional_open;
        // The very first code point opens a cluster even if it is a combining mark, since there is
        // nothing before it to join.
        if (!out.empty() && (joins(cp, previous) || pair)) {
            out.back().end = i + n;
            regional_open = false;
        } else {
            out.push_back({i, i + n, cp == 0 ? char32_t(0xFFFD) : cp});
            regional_open = is_regional(cp);
        }
        previous = cp;
        i += n;
    }
    return out;
}

// Shortens the stem, keeps the extension and cuts between clusters. The minimum wins over the
// target, so the result can be longer than asked and a caller has to measure it. A target of 0
// gives the shortest name allowed, as floor_length uses it.
NativeString cut_name(NativeView name, bool is_folder, Measure m, std::uint64_t target,
                      std::uint64_t min_chars) {
    if (length_in(name, m) <= target)
        return NativeString(name);
    const std::size_t dot = extension_at(name, is_folder);
    const NativeView ext = dot == NativeView::npos ? NativeView() : name.substr(dot);
    const NativeView stem = name.substr(0, name.size() - ext.size());
    const std::vector<Cluster> cs = clusters_of(stem);
    const std::uint64_t ext_chars = path_length(ext);
    // The fewest clusters the stem keeps: the minimum counts the whole name.
    std::size_t keep_min = 0;
    {
        std::uint64_t chars = ext_chars;
        while (keep_min < cs.size() && chars < min_chars) {
            chars +=
                path_length(stem.substr(cs[keep_min].begin, cs[keep_min].end - cs[keep_min].begin));
            ++keep_min;
        }
        // A long extension can meet the minimum alone; the stem still keeps one cluster.
        if (keep_min == 0 && !cs.empty())
            keep_min = 1;
    }
    const std::uint64_t ext_length = length_in(ext, m);
    // What the extension leaves for the stem, held at 0 because the subtraction is unsigned and
    // would wrap.
    const std::uint64_t budget = target > ext_length ? target - ext_length : 0;
    // As many clusters as the budget holds.
    std::size_t k = 0;
    // "Quarterly report final.docx", one unit a character, has 27; a target of 22 less 5 for the
    // extension leaves 17, which holds "Quarterly report " with its space.
    for (std::uint64_t used = 0; k < cs.size(); ++k) {
        const std::uint64_t w = length_in(stem.substr(cs[k].begin, cs[k].end - cs[k].begin), m);
        if (used + w > budget)
            break;
        used += w;
    }
    k = std::max(k, keep_min);
    // A word boundary near the cut.
    const std::size_t near = std::max<std::size_t>(3, k / 4);
    for (std::size_t j = k; j > keep_min && k - j <= near; --j) {
        if (j < cs.size() && is_break(cs[j].first)) {
            k = j;
            break;
        }
    }
    // Puts the first `count` clusters and the extension together, dropping separators left at the
    // end; the first cluster stays even if it is one.
    auto make = [&](std::size_t count) {
        std::size_t end = count;
        while (end > 1 && is_trimmed(cs[end - 1].first))
            --end;
        NativeString out(stem.substr(0, end == 0 ? 0 : cs[end - 1].end));
        out.append(ext);
        return out;
    };
    NativeString out = make(k);
    // The budget was added up cluster by cluster; the assembled name is measured as a whole, and
    // clusters go one at a time while it is over and the minimum allows.
    while (k > keep_min && length_in(out, m) > target)
        out = make(--k);
    return out;
}

// Applies the rules in their order, each to what the one before it left, and goes round again
// while something changes, since mending for one rule can break another. Four rounds are the
// limit, so two rules that undo each other cannot keep it going for ever.
NativeString mend_name(NativeView original, bool is_folder, const check::RuleSet& rules,
                       const ProposeSettings& settings) {
    NativeString name(original);
    NativeString replace;
    append_code_point(replace, settings.replace_char);
    for (int round = 0; round < 4; ++round) {
        bool changed = false;
        for (const Rule& rule : rules.rules) {
            if (rule.kind == RuleKind::ForbiddenChars) {
                NativeString out;
                for (std::size_t i = 0; i < name.size();) {
                    std::size_t n = 1;
                    const char32_t cp = decode(name, i, n);
                    // Ill-formed units (cp 0) are copied as they are. With ':' refused and '_' as
                    // the mark, "a:b.txt" becomes "a_b.txt".
                    const bool refused =
                        cp != 0 && ((rule.control_chars && cp >= 1 && cp <= 0x1F) ||
                                    rule.chars.find(cp) != std::u32string::npos);
                    if (refused) {
                        out += replace;
                        changed = true;
                    } else {
                        out.append(NativeView(name).substr(i, n));
                    }
                    i += n;
                }
                name = std::move(out);
            } else if (rule.kind == RuleKind::NameEdges) {
                std::u32string cps = code_points(name);
                std::size_t b = 0, e = cps.size();
                // Finds the part to keep as the code points from b up to e. With spaces refused at
                // both ends and periods at the end, " ab. " gives b = 1 and e = 3, so "ab" is
                // left.
                while (b < e && rule.no_start.find(cps[b]) != std::u32string::npos)
                    ++b;
                while (e > b && rule.no_end.find(cps[e - 1]) != std::u32string::npos)
                    --e;
                if (b != 0 || e != cps.size()) {
                    // Back to native units: count the units of the code points dropped.
                    std::size_t begin_unit = 0, end_unit = name.size();
                    std::size_t i = 0, index = 0;
                    for (; i < name.size(); ++index) {
                        std::size_t n = 1;
                        decode(name, i, n);
                        if (index == b)
                            begin_unit = i;
                        if (index == e)
                            end_unit = i;
                        i += n;
                    }
                    // If every code point was dropped from the front, the loop does not reach
                    // index b either, so the start is set to the end by hand.
                    if (b == cps.size())
                        begin_unit = name.size();
                    name =
                        name.substr(begin_unit, end_unit > begin_unit ? end_unit - begin_unit : 0);
                    // A name made of refused edges alone, such as "..." where periods may not end
                    // a name, becomes the mark, since an entry cannot have an empty name.
                    if (name.empty())
                        name = replace;
                    changed = true;
                }
            } else if (rule.kind == RuleKind::RefusedNames) {
                const std::u32string cps = code_points(name);
                for (const std::u32string& pattern : rule.patterns) {
                    if (!matches(pattern, cps))
                        continue;
                    changed = true;
                    const std::size_t star = pattern.find(U'*');
                    // Two ways to mend: a pattern that names a whole file, or a stem with a period
                    // and any extension, gets the mark put in; the others have a character of
                    // their fixed part replaced.
                    if (star == std::u32string::npos ||
                        (star + 1 == pattern.size() && star > 0 &&
                         pattern.substr(0, star).find(U'.') != std::u32string::npos)) {
                        // "CON", "CON.*", "desktop.ini": a mark before the first period keeps it
                        // readable: CON_.txt.
                        const std::size_t dot = name.find(NativeChar('.'));
                        // Without a period the mark goes at the end: "CON" becomes "CON_", and
                        // "desktop.ini" becomes "desktop_.ini".
                        name.insert(dot == NativeString::npos ? name.size() : dot, replace);
                    } else {
                        // "~$*", "*_vti_*": the fixed part's last character is replaced, so
                        // that the name keeps its look: "~_report.docx", "_vti-cnf".
                        const std::size_t fixed_begin = star == 0 ? 1 : 0;
                        // The fixed part runs from the start, or from just after a leading star,
                        // to the next star or the pattern's end: "~$" for "~$*" and "_vti_" for
                        // "*_vti_*".
                        std::size_t fixed_end = pattern.find(U'*', fixed_begin);
                        if (fixed_end == std::u32string::npos)
                            fixed_end = pattern.size();
                        const std::u32string fixed =
                            pattern.substr(fixed_begin, fixed_end - fixed_begin);
                        std::size_t at = 0;
                        if (star == 0) {
                            // After a leading star the fixed part can lie anywhere, so it is tried
                            // at each position and the first one taken: in "My_vti_x" that is 2,
                            // and the character to replace is at 2 + 5 - 1 = 6.
                            for (at = 0; at + fixed.size() <= cps.size(); ++at)
                                if (matches(fixed + U"*", std::u32string_view(cps).substr(at)))
                                    break;
                        }
                        const std::size_t last = at + fixed.size() - 1; // code point index
                        const char32_t old = cps[last];
                        // Where the old character is the mark itself, replacing it would change
                        // nothing, so a hyphen goes in instead: "_vti_cnf" becomes "_vti-cnf".
                        const char32_t with =
                            old == settings.replace_char ? U'-' : settings.replace_char;
                        std::u32string mended = cps;
                        mended[last] = with;
                        // Rebuild the native name: the mended code point replaces the old one.
                        NativeString out;
                        std::size_t index = 0;
                        for (std::size_t i = 0; i < name.size(); ++index) {
                            std::size_t n = 1;
                            decode(name, i, n);
                            if (index == last)
                                append_code_point(out, with);
                            else
                                out.append(NativeView(name).substr(i, n));
                            i += n;
                        }
                        name = std::move(out);
                    }
                    // The code points were taken before this change and no longer fit the name, so
                    // one pattern is mended at a time; another that still matches is met in the
                    // next round.
                    break;
                }
            } else if (rule.kind == RuleKind::NameLimit) {
                // Files and folders have limits of their own, so the caller must know which the
                // entry is.
                const std::uint64_t limit = is_folder ? rule.folder_limit : rule.file_limit;
                if (length_in(name, rule.measure) > limit) {
                    name = cut_name(name, is_folder, rule.measure, limit, settings.min_name);
                    changed = true;
                }
            }
        }
        if (!changed)
            break;
    }
    return name;
}

// Keeps the pointer to the rules, which have to live at least until decide has run. Without rules
// there is a single path rule with an empty name, counted in code points; the empty name is what
// later makes the texts say "threshold".
Proposer::Proposer(const check::RuleSet* rules, std::uint64_t threshold, ProposeSettings settings)
    : rules_(rules), threshold_(threshold), settings_(settings) {
    if (!rules) {
        path_rules_.push_back({"", Measure{Unit::CodePoints, false}});
        return;
    }
    for (const Rule& r : rules->rules)
        if (r.kind == RuleKind::PathLimit)
            path_rules_.push_back({r.name, r.measure});
}

// Has to come before the first add, which files its nodes under the last operand. The walk state
// is cleared so that the same relative path below two operands gives separate nodes.
void Proposer::begin_top(NativeView top) {
    tops_.emplace_back(top);
    top_prefix_ = top.size() + (needs_separator(top) ? 1 : 0);
    stack_.clear();
    met_.clear();
}

// The scanned name, as a view into the shared text: it must not be held across an add, which can
// move that text.
NativeView Proposer::name(std::uint32_t node) const {
    return NativeView(names_).substr(nodes_[node].name_offset, nodes_[node].name_size);
}

// The name as decided so far. The view may point into new_names_, so a caller that goes on to
// set_name for this node needs a copy.
NativeView Proposer::current(std::uint32_t node) const {
    const auto it = new_names_.find(node);
    return it == new_names_.end() ? name(node) : NativeView(it->second);
}

// The one place where a decided name is stored, so that its lengths stay in step with it. over_now
// and fill work from those lengths without looking at the text again.
void Proposer::set_name(std::uint32_t node, NativeString n) {
    const std::size_t r_count = path_rules_.size();
    for (std::size_t r = 0; r < r_count; ++r)
        length_[node * r_count + r] = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(length_in(n, path_rules_[r].measure), UINT32_MAX));
    // A name back at its scanned form is no rename; dropping it keeps new_names_ to real changes,
    // which settle_clashes and decide count on.
    if (n == name(node))
        new_names_.erase(node);
    else
        new_names_[node] = std::move(n);
}

NativeString Proposer::full_path(std::uint32_t node) const {
    NativeString path;
    std::vector<std::uint32_t> chain;
    full_path(node, path, chain);
    return path;
}

// Uses the scanned names, not the decided ones, because the disk still has those. `path` and
// `chain` are the caller's, so a loop over many rows reuses their storage.
void Proposer::full_path(std::uint32_t node, NativeString& path,
                         std::vector<std::uint32_t>& chain) const {
    chain.clear();
    // Climbs from the entry to the operand, hence the reversed walk when the path is put together.
    for (std::uint32_t n = node; n != UINT32_MAX; n = nodes_[n].parent)
        chain.push_back(n);
    path = tops_[nodes_[node].top];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (needs_separator(path))
            path.push_back(kSeparator);
        path.append(name(*it));
    }
}

bool Proposer::is_folder(std::uint32_t node) {
    Node& n = nodes_[node];
    // A negative value means not yet known. A node with children must be a folder; any other is
    // looked up on the disk once and remembered. An entry that cannot be looked at counts as a
    // file.
    if (n.folder < 0) {
        if (n.has_children) {
            n.folder = 1;
        } else {
            Identity id;
            bool folder = false;
            SysError e;
            n.folder = identify_path(full_path(node), id, folder, e) && folder ? 1 : 0;
        }
    }
    return n.folder == 1;
}

// Looks for a name already met at this level under the present parent; UINT32_MAX means there is
// none.
std::uint32_t Proposer::met(std::size_t level, NativeView part) const {
    if (level >= met_.size())
        return UINT32_MAX;
    const auto it = met_[level].find(part);
    return it == met_[level].end() ? UINT32_MAX : it->second;
}

// Files one hit: finds or makes a node for each name below the operand, then notes the excess per
// path rule. Paths must come in walk order, because the names met below a folder are forgotten
// once another folder at its level is entered; coming back to it later would make second nodes for
// its children. All adds belong before decide, since lengths here are taken as the scanned ones.
void Proposer::add(NativeView path, std::span<const std::int64_t> over, bool mend,
                   std::string_view mended_rules) {
    const NativeView rest = path.size() > top_prefix_ ? path.substr(top_prefix_) : NativeView();
    const std::size_t r_count = path_rules_.size();
    std::size_t level = 0, at = 0;
    std::uint32_t node = UINT32_MAX;
    while (at < rest.size()) {
        std::size_t end = rest.find(kSeparator, at);
        if (end == NativeView::npos)
            end = rest.size();
        const NativeView part = rest.substr(at, end - at);
        std::uint32_t known = UINT32_MAX;
        // The usual case: the path shares its upper folders with the one before it, so the stack
        // answers without a lookup.
        if (level < stack_.size() && name(stack_[level]) == part) {
            // With "a/b/c" then "a/d" then "a/b", the last finds b through met_ and not the stack,
            // where d has taken its place.
            node = stack_[level];
        } else if ((known = met(level, part)) != UINT32_MAX) {
            node = known;
            // Deeper levels belong to the folder just left, so their nodes and names go; the names
            // at this level stay.
            stack_.resize(level);
            met_.resize(level + 1);
            stack_.push_back(node);
        } else {
            stack_.resize(level);
            met_.resize(level + 1);
            Node n{};
            n.parent = level == 0 ? UINT32_MAX : stack_[level - 1];
            n.top = static_cast<std::uint32_t>(tops_.size() - 1);
            n.depth = static_cast<std::uint32_t>(level + 1);
            n.name_offset = names_.size();
            n.name_size = static_cast<std::uint32_t>(part.size());
            names_.append(part);
            if (n.parent != UINT32_MAX)
                nodes_[n.parent].has_children = true;
            node = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back(n);
            // length_ and floor_ grow by one slot per rule with each node, so node * r_count + r
            // finds the slot. UINT32_MAX in floor_ means not yet worked out.
            for (std::size_t r = 0; r < r_count; ++r) {
                const std::uint64_t l = length_in(part, path_rules_[r].measure);
                length_.push_back(
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(l, UINT32_MAX)));
                floor_.push_back(UINT32_MAX);
            }
            stack_.push_back(node);
            met_[level].emplace(part, node);
        }
        ++level;
        at = end + 1;
    }
    if (node == UINT32_MAX)
        return; // the folder operand itself: nothing of it is ours to rename
    // The path may be shorter than the last one. What is deeper is dropped, but the names met
    // directly below this entry stay, one level further, for hits still to come inside it.
    stack_.resize(level);
    met_.resize(level + 1);
    if (mend) {
        nodes_[node].mend = true;
        std::string& s = served_[node];
        if (!mended_rules.empty())
            s.append(s.empty() ? "" : ", ").append(mended_rules);
    }
    // hits_, over_ and sum_ grow together: one hit, then one slot per rule in the other two. An
    // excess not given counts as 0.
    hits_.push_back({node});
    for (std::size_t r = 0; r < r_count; ++r) {
        over_.push_back(r < over.size() ? over[r] : 0);
        std::uint64_t sum = 0;
        // The scanned names' lengths, without separators or the operand. Only the difference to a
        // later sum matters, and those parts do not change.
        for (std::uint32_t n = node; n != UINT32_MAX; n = nodes_[n].parent)
            sum += length_[n * r_count + r];
        sum_.push_back(sum);
    }
}

// Splits a hit's breaches in two: path limits become numbers per rule, matched by the rule's name,
// and any other kind marks the name itself for mending.
void Proposer::add_rule_hit(const check::Hit& hit) {
    std::int64_t over[16] = {};
    const std::size_t r_count = std::min<std::size_t>(path_rules_.size(), 16);
    bool mend = false;
    std::string mended;
    for (const check::Breach& b : hit.breaches) {
        if (b.rule->kind == RuleKind::PathLimit) {
            for (std::size_t r = 0; r < r_count; ++r)
                if (path_rules_[r].name == b.rule->name)
                    over[r] = static_cast<std::int64_t>(b.over);
        } else {
            mend = true;
            mended.append(mended.empty() ? "" : ", ").append(b.rule->name);
        }
    }
    add(hit.path, std::span<const std::int64_t>(over, r_count), mend, mended);
}

void Proposer::add_threshold_hit(NativeView path, std::uint64_t length) {
    // A length at or below the threshold gives 0, as the unsigned subtraction would wrap. The
    // single value fits the one path rule that the constructor sets up without rules.
    const std::int64_t over =
        length > threshold_ ? static_cast<std::int64_t>(length - threshold_) : 0;
    add(path, std::span<const std::int64_t>(&over, 1), false, {});
}

// Corrects the excess first reported by what the names have lost or gained since: 12 over with a
// sum of 80, now 65, gives 12 - 15 = -3, which is within the limit. A clash suffix can make it
// grow again.
std::int64_t Proposer::over_now(std::size_t hit, std::size_t rule) const {
    const std::size_t r_count = path_rules_.size();
    if (new_names_.empty()) // every name as scanned
        return over_[hit * r_count + rule];
    std::uint64_t sum = 0;
    for (std::uint32_t n = hits_[hit].node; n != UINT32_MAX; n = nodes_[n].parent)
        sum += length_[n * r_count + rule];
    return over_[hit * r_count + rule] -
           (static_cast<std::int64_t>(sum_[hit * r_count + rule]) - static_cast<std::int64_t>(sum));
}

// The shortest length this name may be cut to, worked out from the name as it stands at the first
// call and then kept. Mending therefore has to come before any fill.
std::uint64_t Proposer::floor_length(std::uint32_t node, std::size_t rule) {
    std::uint32_t& f = floor_[node * path_rules_.size() + rule];
    if (f == UINT32_MAX) {
        const NativeString shortest = cut_name(current(node), is_folder(node),
                                               path_rules_[rule].measure, 0, settings_.min_name);
        f = static_cast<std::uint32_t>(length_in(shortest, path_rules_[rule].measure));
    }
    return f;
}

// Takes what the hit is over from the longest names of its path: every name longer than a
// common level L is cut to L (never below its floor), L as high as still gives enough.
void Proposer::fill(std::size_t hit, std::size_t rule) {
    const std::size_t r_count = path_rules_.size();
    // Cutting goes by whole clusters and word boundaries, so what is freed can differ from what
    // was planned; the need is measured afresh each round.
    for (int round = 0; round < 4; ++round) {
        const std::int64_t need = over_now(hit, rule);
        if (need <= 0)
            return;
        chain_.clear();
        // A name keeps at least the minimum's characters, each a unit or more: where even
        // cutting every name to that would not free enough, nothing is cut for this hit.
        std::uint64_t most = 0;
        for (std::uint32_t n = hits_[hit].node; n != UINT32_MAX; n = nodes_[n].parent) {
            chain_.push_back(n);
            const std::uint64_t len = length_[n * r_count + rule];
            most += len > settings_.min_name ? len - settings_.min_name : 0;
        }
        if (most < static_cast<std::uint64_t>(need))
            return;
        // What cutting at `level` would free. It can only fall as the level rises, which is what
        // makes the search below valid.
        auto removable = [&](std::uint64_t level) {
            std::uint64_t total = 0;
            for (const std::uint32_t n : chain_) {
                const std::uint64_t len = length_[n * r_count + rule];
                const std::uint64_t stop = std::max<std::uint64_t>(level, floor_length(n, rule));
                if (len > stop)
                    total += len - stop;
            }
            return total;
        };
        std::uint64_t high = 0;
        for (const std::uint32_t n : chain_)
            high = std::max<std::uint64_t>(high, length_[n * r_count + rule]);
        std::uint64_t low = 0;
        if (removable(0) < static_cast<std::uint64_t>(need)) {
            return; // no cut within the minimum fixes it: it is listed as unfixable
        } else {
            // The highest level that still frees enough.
            while (low < high) {
                const std::uint64_t mid = (low + high + 1) / 2;
                if (removable(mid) >= static_cast<std::uint64_t>(need))
                    low = mid;
                else
                    high = mid - 1;
            }
        }
        const std::uint64_t level = high;
        bool cut = false;
        // Shallow folders first: at the same level a cut there serves more hits.
        for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
            const std::uint32_t n = *it;
            const std::uint64_t len = length_[n * r_count + rule];
            const std::uint64_t stop = std::max<std::uint64_t>(level, floor_length(n, rule));
            if (len <= stop)
                continue;
            NativeString shorter = cut_name(current(n), is_folder(n), path_rules_[rule].measure,
                                            stop, settings_.min_name);
            // Taken only if it really got shorter in this rule's measure; otherwise the rounds
            // could repeat without gain.
            if (length_in(shorter, path_rules_[rule].measure) < len) {
                set_name(n, std::move(shorter));
                // Remembered for settle_clashes, which must not let such a name grow again.
                cut_.insert(n);
                std::string& s = served_[n];
                const std::string& rule_name = path_rules_[rule].name.empty()
                                                   ? std::string("threshold")
                                                   : path_rules_[rule].name;
                if (s.find(rule_name) == std::string::npos)
                    s.append(s.empty() ? "" : ", ").append(rule_name);
                cut = true;
            }
        }
        // Nothing could be shortened, so a further round would find the same.
        if (!cut)
            return;
    }
}

// Makes each new name differ from the names now in its folder and from those chosen before it
// there. Where two entries want the same name, the one met first in the walk gets it.
void Proposer::settle_clashes() {
    // The renamed entries by parent, in walk order.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_parent;
    std::vector<std::uint32_t> renamed;
    for (const auto& [node, n] : new_names_)
        renamed.push_back(node);
    // The map's order is arbitrary; sorting by node makes the outcome the same from run to run.
    std::sort(renamed.begin(), renamed.end());
    for (const std::uint32_t node : renamed) {
        const Node& n = nodes_[node];
        // Entries directly below an operand have no parent node, so they are grouped by operand.
        // Node numbers fit in 32 bits, so a key from 2 to the 40th up cannot meet one.
        const std::uint64_t key =
            n.parent == UINT32_MAX ? (std::uint64_t(1) << 40) + n.top : n.parent;
        by_parent[key].push_back(node);
    }
    for (auto& [key, children] : by_parent) {
        std::unordered_set<std::string> taken;
        // The entries there now: each name stays taken, the renamed ones' old names too.
        const std::uint32_t first = children.front();
        const Node& fn = nodes_[first];
        NativeString parent_path = fn.parent == UINT32_MAX ? tops_[fn.top] : full_path(fn.parent);
        SysError e;
        Directory dir = Directory::open_top(parent_path, e);
        EntryList entries;
        // If the folder cannot be listed, only the names chosen in this group are known, and
        // clashes with other entries are not seen here.
        if (dir.is_open() && dir.list(entries, e))
            for (std::size_t k = 0; k < entries.size(); ++k)
                taken.insert(name_key(entries.name(k), settings_.fold_names));
        for (const std::uint32_t c : children) {
            const NativeString wanted(current(c));
            const std::string own_key = name_key(name(c), settings_.fold_names);
            auto free = [&](const NativeString& candidate) {
                const std::string k = name_key(candidate, settings_.fold_names);
                // An entry's own old name does not stand in its way, which lets a change of case
                // alone through where names are folded.
                return !taken.count(k) || k == own_key;
            };
            NativeString chosen = wanted;
            if (!free(chosen)) {
                const bool folder = is_folder(c);
                const std::size_t dot = extension_at(wanted, folder);
                const NativeString ext =
                    dot == NativeString::npos ? NativeString() : wanted.substr(dot);
                const NativeString stem = wanted.substr(0, wanted.size() - ext.size());
                const std::vector<Cluster> cs = clusters_of(stem);
                // Ends because the taken names are finite: "Report.docx" gives "Report~2.docx",
                // then "Report~3.docx".
                for (unsigned k = 2;; ++k) {
                    NativeString suffix;
                    for (const char ch : "~" + std::to_string(k))
                        suffix.push_back(static_cast<NativeChar>(ch));
                    // In a name cut for a path limit the suffix takes the place of the stem's
                    // last characters, so that no path grows; other names grow by it.
                    const bool in_place = cut_.count(c) && cs.size() > suffix.size();
                    std::size_t keep = in_place ? cs.size() - suffix.size() : cs.size();
                    NativeString candidate =
                        NativeString(stem.substr(0, keep == 0 ? 0 : cs[keep - 1].end)) + suffix +
                        ext;
                    if (free(candidate)) {
                        chosen = std::move(candidate);
                        break;
                    }
                }
            }
            // Comes before set_name, which takes the text of `chosen` away.
            taken.insert(name_key(chosen, settings_.fold_names));
            set_name(c, std::move(chosen));
        }
    }
}

// Runs once, after the last add; a second run would add to the counts and lists again. The order
// matters: mending can lengthen a name, so limits come after it, and clash suffixes can too, so
// the hits are measured again at the end.
void Proposer::decide() {
    const std::size_t r_count = path_rules_.size();
    // 1. Each name's own rules.
    if (rules_) {
        for (std::uint32_t node = 0; node < nodes_.size(); ++node) {
            if (!nodes_[node].mend)
                continue;
            set_name(node, mend_name(name(node), is_folder(node), *rules_, settings_));
        }
    }
    // 2. The path limits, hit by hit.
    for (std::size_t h = 0; h < hits_.size(); ++h)
        for (std::size_t r = 0; r < r_count; ++r)
            if (over_now(h, r) > 0)
                fill(h, r);
    // 3. No new name the same as a sibling's.
    settle_clashes();
    // 4. Each hit measured again with the new names. What an unfixable hit needs is said
    // only as its row is written, so that a million of them cost no text in memory.
    for (std::size_t h = 0; h < hits_.size(); ++h) {
        // One rule still over is enough to make the hit unfixable, and it then adds nothing to the
        // fix counts of the names on its path.
        bool over = false;
        for (std::size_t r = 0; r < r_count && !over; ++r)
            over = over_now(h, r) > 0;
        if (over) {
            unfixable_.push_back(static_cast<std::uint32_t>(h));
            continue;
        }
        // Each renamed entry on the path is credited, so one hit can count for a folder and for
        // the file inside it.
        for (std::uint32_t n = hits_[h].node; n != UINT32_MAX; n = nodes_[n].parent)
            if (new_names_.count(n))
                ++fixes_[n];
    }
    // 5. The renames to list, in walk order, each with its identity now.
    std::vector<std::uint32_t> renamed;
    for (const auto& [node, n] : new_names_)
        renamed.push_back(node);
    std::sort(renamed.begin(), renamed.end());
    for (const std::uint32_t node : renamed) {
        Listed l{node, {}};
        const NativeString path = full_path(node);
        bool folder = false;
        SysError e;
        std::string ignored;
        // The identity is what apply later compares with the disk. An entry that cannot be looked
        // at, or whose path the list cannot hold, becomes an unfixable row that still shows the
        // name meant for it.
        if (!identify_path(path, l.id, folder, e) || !list_text(path, ignored)) {
            ListRow lost;
            lost.what = RowKind::Unfixable;
            lost.path = path;
            lost.old_name = NativeString(name(node));
            lost.new_name = new_names_[node];
            // An empty reason from the look means it succeeded, so the list's text was what
            // failed.
            lost.reason = e.reason.empty() ? "its path cannot be written in the list"
                                           : "could not be looked at: " + e.reason;
            lost_.push_back(std::move(lost));
            continue;
        }
        listed_.push_back(l);
    }
    renames_ = listed_.size();
    // Hits and lost entries are counted together, as both are written as unfixable rows.
    unfixable_count_ = unfixable_.size() + lost_.size();
}

std::size_t Proposer::row_count() const {
    return listed_.size() + lost_.size() + unfixable_.size();
}

// Rows are numbered across three lists in turn: renames, lost entries, unfixable hits; `i` must be
// below row_count. `row` and `chain` may come from an earlier call, so each branch sets every
// field it hands out.
void Proposer::row(std::size_t i, ListRow& row, std::vector<std::uint32_t>& chain) const {
    if (i < listed_.size()) {
        const Listed& l = listed_[i];
        row.what = RowKind::Rename;
        full_path(l.node, row.path, chain);
        row.id = l.id;
        row.old_name.assign(name(l.node));
        row.new_name = new_names_.at(l.node);
        const auto f = fixes_.find(l.node);
        const std::uint64_t fixes = f == fixes_.end() ? 0 : f->second;
        const auto served = served_.find(l.node);
        // Gives, for instance, "threshold; fixes 3 hits".
        row.reason = (served == served_.end() ? std::string() : served->second) + "; fixes " +
                     std::to_string(fixes) + (fixes == 1 ? " hit" : " hits");
        return;
    }
    i -= listed_.size();
    if (i < lost_.size()) {
        row = lost_[i];
        return;
    }
    const std::uint32_t h = unfixable_[i - lost_.size()];
    row.what = RowKind::Unfixable;
    full_path(hits_[h].node, row.path, chain);
    row.id = {};
    row.old_name.clear();
    row.new_name.clear();
    row.reason.clear();
    const std::size_t r_count = path_rules_.size();
    for (std::size_t r = 0; r < r_count; ++r) {
        // Worked out anew from the final names, so it tells what remains over after the cuts, for
        // those rules alone that are still broken.
        const std::int64_t over = over_now(h, r);
        if (over <= 0)
            continue;
        if (!row.reason.empty())
            row.reason.append("; ");
        row.reason.append(path_rules_[r].name.empty() ? "the threshold" : path_rules_[r].name)
            .append(": ")
            .append(std::to_string(over))
            .append(" ")
            .append(check::unit_text(path_rules_[r].measure))
            .append(" over with every name on its path cut to ")
            .append(std::to_string(settings_.min_name))
            .append(" characters");
    }
}

// One row is reused throughout, so `put` must copy what it wants to keep.
void Proposer::rows(const std::function<void(const ListRow&)>& put) const {
    std::vector<std::uint32_t> chain;
    ListRow r;
    for (std::size_t i = 0, n = row_count(); i < n; ++i) {
        row(i, r, chain);
        put(r);
    }
}

// The listed renames alone, without lost or unfixable rows. The views hold only during the call:
// the path's buffer is overwritten for the next entry.
void Proposer::renames_shown(
    const std::function<void(NativeView path, NativeView old_name, NativeView new_name,
                             std::uint64_t fixes)>& put) const {
    NativeString path;
    std::vector<std::uint32_t> chain;
    for (const Listed& l : listed_) {
        full_path(l.node, path, chain);
        const auto f = fixes_.find(l.node);
        put(path, name(l.node), new_names_.at(l.node), f == fixes_.end() ? 0 : f->second);
    }
}

// An estimate from the capacity of the large arrays; the hash maps, the operands and the lost rows
// are not counted.
std::size_t Proposer::memory_bytes() const {
    return nodes_.capacity() * sizeof(Node) + names_.capacity() * sizeof(NativeChar) +
           (length_.capacity() + floor_.capacity()) * 4 + hits_.capacity() * sizeof(Hit) +
           over_.capacity() * 8 + sum_.capacity() * 8 + listed_.capacity() * sizeof(Listed) +
           unfixable_.capacity() * 4;
}

} // namespace kestovar::fix
