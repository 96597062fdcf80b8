#pragma once

// The plan: for every folder above a hit, what a rename of that folder alone would do, and an
// order in which to rename them.
//
// Invariants:
// - Hits come in walk order, on the walking thread: everything beneath a folder arrives as one
//   unbroken run, so the folders of the current path form a stack, and a folder is closed for
//   good when a hit arrives that does not lie beneath it. Nothing is locked.
// - No path is kept but those of folders that are hits, until their node is made (see
//   pending_): a folder is its own name (once) and its parent's index, a hit is its overage
//   per path rule, its folder's index and one flag, so memory grows with the folders above
//   hits and with a few bytes per hit.
// - A folder's hits are a range of hit indices [begin, end), fixed once the folder is closed,
//   and its own path (`self`) where that is a hit: the walk lists it before the range.
// - What a folder alone fixes (its count and what its name must lose) is summed as each hit
//   comes, over the open folders above it; the ranking then visits a hit only when it is
//   fixed, and each of its folders once then.

#include "native_path.h"
#include "rules.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestovar {

// A limit on the whole path: the limits a rename of a folder above a hit can bring it under.
struct PlanRule {
    std::string name; // shown with the characters to lose, such as "windows-path"
    check::Measure measure;
};

// One folder of the plan.
struct PlanFolder {
    NativeString path;             // as the walk composed it
    std::uint32_t folder = 0;      // its index among PlanBuilder's folders
    std::size_t depth = 0;         // 1 for a folder directly under a folder line
    std::uint64_t hits = 0;        // hits beneath it
    std::uint64_t fixable = 0;     // of those, the ones a rename of this folder alone fixes
    std::uint64_t other_rules = 0; // of the rest, those breaking a rule that no rename of a
                                   // folder above them changes (a name's own rules)
    // Per path rule, in the rules' order: how many units its name must lose to bring every
    // fixable hit beneath it under that limit (0 where none of them breaks it), and the
    // length of its name in that unit.
    std::vector<std::uint64_t> lose;
    std::vector<std::uint64_t> name_length;
    // The hits that this rename fixes and that no folder ranked before it has fixed.
    std::uint64_t fixes_more = 0;

    std::uint64_t unfixable() const { return hits - fixable; }
};

// Builds the plan as the hits arrive.
class PlanBuilder {
  public:
    explicit PlanBuilder(std::vector<PlanRule> rules);

    const std::vector<PlanRule>& rules() const { return rules_; }

    // The hits that follow lie beneath this folder line, until the next call. The folder line
    // itself is no folder of the plan: only what the walk found beneath it is.
    void begin_top(NativeView top);
    // One hit: its path, by how much it is over each path rule (0 where it keeps the rule),
    // whether it also breaks some rule of its own name, and whether it is a folder: a folder
    // that is a hit is a folder of the plan too, with its own path among its hits, since
    // renaming it shortens its own path as much as those beneath it.
    void add(NativeView path, std::span<const std::uint64_t> over, bool other_rules,
             bool folder = false);

    // Folders whose rename changes nothing that is counted: those that hold a map's FROM or
    // are one (the path is counted from TO there). They are left out of the plan. Set before
    // the first add().
    void set_unrenamable(std::vector<NativeString> froms) { unrenamable_ = std::move(froms); }

    // The folders, ranked: greedily, the folder whose rename fixes the most hits that the
    // folders before it leave unfixed; among equals, the one with the smaller rename, then the
    // one higher in the tree, then the one the walk met first. Folders that fix nothing more
    // follow, by the hits they fix alone, then the hits beneath them, then higher first, then
    // in walk order. Ends the building.
    // `paths`: compose each folder's path (PlanFolder::path); without it, folder_path() gives
    // the path of the few that are wanted, and a million folders cost no million strings.
    std::vector<PlanFolder> finish(bool paths = true);
    // A folder's path, composed as the walk composed it.
    NativeString folder_path(std::size_t i) const;

    std::uint64_t hits() const { return other_.size(); }

    // The folders met so far, in walk order, for a report that shows the hits by folder.
    // The folder of the last hit added: its index, or kNoParent when it lies directly under
    // its folder line.
    std::uint32_t last_folder() const { return last_folder_; }
    std::size_t folder_count() const { return nodes_.size(); }
    std::uint32_t folder_parent(std::size_t i) const { return nodes_[i].parent; }
    std::uint32_t folder_top(std::size_t i) const { return nodes_[i].top; }
    NativeView folder_name(std::size_t i) const {
        return NativeView(names_).substr(nodes_[i].name_offset, nodes_[i].name_size);
    }
    const std::vector<NativeString>& tops() const { return tops_; }
    static constexpr std::uint32_t kNoParent = UINT32_MAX;
    // Bytes held, for the benchmark.
    std::size_t memory_bytes() const;

  private:
    struct Node {
        std::uint32_t parent; // kNoParent for a folder directly under a folder line
        std::uint32_t top;    // index into tops_
        std::uint32_t depth;
        std::uint64_t name_offset; // into names_
        std::uint32_t name_size;
        std::uint64_t begin = 0, end = 0;
        std::uint64_t fixable = 0;     // hits beneath that a rename of it alone fixes
        std::uint64_t other_rules = 0; // hits beneath breaking a rule of their own name
        std::uint64_t self = kNoHit;   // the folder's own path, where it is a hit
        bool unrenamable = false;      // see set_unrenamable
    };
    static constexpr std::uint64_t kNoHit = UINT64_MAX;

    std::uint32_t make_node(std::uint32_t parent, NativeView name, std::uint64_t begin,
                            NativeView full_path);
    void count_for(std::uint32_t node, std::uint64_t hit);
    void adopt(std::uint32_t node, NativeView rest);
    void flush_pending();

    void close_to(std::size_t depth);
    bool fixable_by(std::size_t node, std::uint64_t hit) const;

    std::vector<PlanRule> rules_;
    std::vector<NativeString> tops_;
    std::size_t top_prefix_ = 0; // bytes of a hit's path before its first name
    std::vector<Node> nodes_;
    std::vector<std::uint64_t> node_lengths_; // per node, per rule: the name's length
    std::vector<std::uint64_t> node_lose_;    // per node, per rule: the most a fixable hit
                                              // beneath it is over
    NativeString names_;
    std::vector<std::uint32_t> stack_;      // open folders of the current path
    std::vector<std::uint32_t> over_;       // per hit, per rule; saturated at UINT32_MAX
    std::vector<unsigned char> other_;      // per hit
    std::vector<std::uint32_t> hit_folder_; // per hit: its folder, or kNoParent
    NativeString folder_path_; // the path of the deepest open folder (the top without one)
    std::uint32_t last_folder_ = kNoParent;
    // Folders of the current folder line that are hits and have no node yet, by their path
    // below the line: the walk lists a folder before what lies beneath it, so its node, if
    // any hit lies beneath, is made later. Those left at the end of the line get a node alone.
    std::unordered_map<NativeString, std::uint64_t> pending_;
    std::vector<NativeString> unrenamable_;
    NativeView current_path_; // the path of the hit being added
};

// The length of a name in a unit, as a path limit counts it.
std::uint64_t name_length(NativeView name, check::Measure m);

// The plan as standard output shows it: a header line, then one line per folder, fields
// separated by tabs, the folder last.
void append_plan_text(std::string& out, const std::vector<PlanRule>& rules,
                      const std::vector<PlanFolder>& plan, std::string_view line_end);
// The same, handed out in blocks of about `block` bytes as it is made: `put` takes each block
// (and may empty it) and returns false to stop. Returns false when stopped.
// With `source`, the plan of several sources (saved scans merged): a "source" column before the
// folder names each folder's, and the rank counts within each source; the folders of one
// source must follow each other (rank_within_sources).
bool write_plan_text(const std::vector<PlanRule>& rules, const std::vector<PlanFolder>& plan,
                     std::string_view line_end, std::size_t block,
                     const std::function<bool(std::string&)>& put,
                     const std::function<const std::string&(const PlanFolder&)>& source = {});

// Orders a ranked plan source by source (`source_of` gives a folder's), each in its ranking.
// Sources share no folder and no hit, so each source's folders keep the order that ranking
// that source alone would give them.
void rank_within_sources(std::vector<PlanFolder>& plan,
                         const std::function<std::uint32_t(const PlanFolder&)>& source_of);

} // namespace kestovar
