#pragma once

// The proposal: new names that bring every hit that renaming can fix under the rules of the
// run, with the cuts spread over the longest names of each path.
//
// Invariants:
// - Hits come in walk order, on the walking thread; nothing is locked. Everything beneath a
//   folder arrives as one run, so the folders of the current path form a stack, as in the plan;
//   a folder that is a hit itself is met in its parent's listing, before its siblings, and
//   entered after them, so each level also knows the entries met in the listing above it.
// - Memory grows with the entries on the paths of hits (one node each: its parent, its name
//   once, its length per path rule) and a few words per hit, never with the paths' lengths.
// - decide() decides every new name, in this order: a name's own rules (refused characters,
//   refused names, edges, a name's limit), then the path limits hit by hit in walk order, then
//   clashes among siblings as the destination compares names. A last pass measures every hit
//   again with the new names: what is still over a limit is listed as unfixable, with what
//   it needs, so the list never claims a fix it does not give.
//
// What it optimises, and what not: for each hit still over a limit it takes the characters
// from the longest names of that path first (water-filling down to a common length), never
// below the minimum, shallower folders first among equals, so one rename serves every hit
// beneath it. It does not search for the fewest renames or the fewest characters lost over
// the whole tree: the result depends on the walk order, and another set of names may fix the
// same hits with fewer renames. A hit that even every name cut to the minimum would leave
// over a limit gets no cut of its own (it is listed, and a cut would fix nothing).

#include "rename_list.h"
#include "rules.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestovar::fix {

struct ProposeSettings {
    std::uint64_t min_name = 8; // characters (code points) a cut name keeps at least
    char32_t replace_char = U'_';
    bool fold_names = false; // the destination ignores case and NFC/NFD
};

// One cluster of a name: a character with the marks and joiners that belong to it, or one
// ill-formed unit. Cuts fall only between clusters.
struct Cluster {
    std::size_t begin = 0, end = 0; // native units
    char32_t first = 0;             // its first code point (U+FFFD for an ill-formed unit)
};
std::vector<Cluster> clusters_of(NativeView name);

// A name cut to at most `target` in `m`, keeping at least `min_chars` characters (or all of a
// shorter name), the extension of a file, cut at a word boundary where one is near, with
// trailing spaces and periods trimmed.
NativeString cut_name(NativeView name, bool is_folder, check::Measure m, std::uint64_t target,
                      std::uint64_t min_chars);

// A name mended for the name rules of `rules` (refused characters, refused names, edges, a
// name's limit).
NativeString mend_name(NativeView name, bool is_folder, const check::RuleSet& rules,
                       const ProposeSettings& settings);

class Proposer {
  public:
    // A rules run: the path limits of `rules` are what cuts serve, its name rules what mends
    // serve. A threshold run: one limit of `threshold` characters on the whole path.
    Proposer(const check::RuleSet* rules, std::uint64_t threshold, ProposeSettings settings);

    void begin_top(NativeView top);
    void add_rule_hit(const check::Hit& hit);
    void add_threshold_hit(NativeView path, std::uint64_t length);

    // Decides the new names, once every hit is in, and looks up the identity of each entry to
    // rename as it is now.
    void decide();
    // After decide(): hands out the rows of the list, one at a time, made as they are handed
    // out: renames in walk order, then the hits that no rename within the minimum fixes. May
    // be called again (a save that starts over) and gives the same rows.
    void rows(const std::function<void(const ListRow&)>& put) const;
    // The same rows one by one, for making them on several threads at once: row `i` of
    // row_count(), into `row`, with `chain` as scratch. Reads only what decide() left.
    std::size_t row_count() const;
    void row(std::size_t i, ListRow& row, std::vector<std::uint32_t>& chain) const;
    // After decide(): each listed rename's path as scanned, old and new name, and how many
    // hits it helps fix, in the order of the list.
    void
    renames_shown(const std::function<void(NativeView path, NativeView old_name,
                                           NativeView new_name, std::uint64_t fixes)>& put) const;

    std::uint64_t hits() const { return hits_.size(); }
    std::size_t renames() const { return renames_; }
    std::size_t unfixable() const { return unfixable_count_; }
    std::size_t memory_bytes() const;

  private:
    struct PathRule {
        std::string name;
        check::Measure measure;
    };
    struct Node {
        std::uint32_t parent;
        std::uint32_t top;
        std::uint32_t depth;
        std::uint32_t name_size;
        std::uint64_t name_offset;
        signed char folder = -1; // -1 not known yet
        bool mend = false;       // breaks a rule of its own name
        bool has_children = false;
    };
    struct Hit {
        std::uint32_t node;
    };
    struct Listed {
        std::uint32_t node;
        Identity id;
    };

    void add(NativeView path, std::span<const std::int64_t> over, bool mend,
             std::string_view mended_rules);
    NativeView name(std::uint32_t node) const;
    std::uint32_t met(std::size_t level, NativeView part) const; // UINT32_MAX: not met
    NativeView current(std::uint32_t node) const;
    void set_name(std::uint32_t node, NativeString name);
    NativeString full_path(std::uint32_t node) const;
    void full_path(std::uint32_t node, NativeString& path, std::vector<std::uint32_t>& chain) const;
    bool is_folder(std::uint32_t node);
    std::uint64_t floor_length(std::uint32_t node, std::size_t rule);
    std::int64_t over_now(std::size_t hit, std::size_t rule) const;
    void fill(std::size_t hit, std::size_t rule);
    void settle_clashes();

    const check::RuleSet* rules_;
    std::uint64_t threshold_;
    ProposeSettings settings_;
    std::vector<PathRule> path_rules_;
    std::vector<NativeString> tops_;
    std::size_t top_prefix_ = 0;
    std::vector<Node> nodes_;
    NativeString names_;
    std::vector<std::uint32_t> length_; // per node, per path rule: the name's length now
    std::vector<std::uint32_t> floor_;  // per node, per path rule: the shortest cut (lazy)
    std::vector<Hit> hits_;
    std::vector<std::int64_t> over_; // per hit, per path rule, with the names as scanned
    std::vector<std::uint64_t> sum_; // per hit, per path rule: its names' lengths then
    std::vector<std::uint32_t> stack_;
    // Per level of the stack: the entries met in the listing of the folder above, by name. A
    // folder is met in its parent's listing, and entered only after its siblings were met.
    // Looked up by a view of the path's own text, so that a lookup makes no string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(NativeView v) const { return std::hash<NativeView>{}(v); }
    };
    std::vector<std::unordered_map<NativeString, std::uint32_t, NameHash, std::equal_to<>>> met_;
    std::unordered_map<std::uint32_t, NativeString> new_names_;
    std::unordered_map<std::uint32_t, std::string> served_;  // node -> rules it serves
    std::unordered_map<std::uint32_t, std::uint64_t> fixes_; // node -> hits it helps fix
    std::unordered_set<std::uint32_t> cut_;                  // nodes cut for a path limit
    std::vector<std::uint32_t> chain_;                       // scratch
    std::vector<std::uint32_t> unfixable_;                   // hits
    std::vector<Listed> listed_;                             // renames, in walk order
    std::vector<ListRow> lost_;                              // renames that cannot be listed
    std::size_t renames_ = 0, unfixable_count_ = 0;
};

} // namespace kestovar::fix
