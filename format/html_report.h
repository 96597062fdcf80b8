#pragma once

// The report to look at: one HTML file that holds its own style, script and data, with no
// link out of it, so that it can be opened anywhere or mailed on.
//
// The hits are held by folder, as the plan holds the folders: each hit is its folder's index,
// its own name and a few numbers. The page composes a path only to draw or search it, and
// draws only the rows on screen.

#include "native_path.h"
#include "plan.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestovar {

class HtmlRenames;

struct HtmlSummary {
    std::string title;                // "Long paths beneath /srv/share"
    std::string date;                 // when the scan ended, ISO 8601 with the offset
    std::vector<std::string> folders; // the folder lines, shown text
    std::uint64_t entries_checked = 0;
    std::uint64_t hits = 0;
    std::uint64_t elapsed_ms = 0;
    bool stopped = false;
    std::uint64_t unreadable_count = 0;
    std::vector<std::pair<std::string, std::string>> unreadable; // the first ones: path, reason
    // What the walk left out, by pattern (and "--one-file-system"), every one given, in order.
    struct LeftOutLine {
        std::string pattern;
        std::uint64_t folders = 0, entries = 0;
    };
    std::vector<LeftOutLine> left_out;
    struct RuleLine {
        std::string name;        // "longer than 250 characters", "windows-path"
        std::string description; // what it asks
        std::uint64_t hits = 0;
    };
    std::vector<RuleLine> rules;
    bool rules_run = false; // rules rather than a threshold
    std::vector<std::string> targets;
    std::vector<std::string> maps; // "FROM → TO", TO as counted
    std::string length_unit;       // what the length column counts: "characters"
    // The rule whose overage the Over column shows, in the length column's unit (empty in a
    // threshold run, where it is the threshold's).
    std::string over_rule;
    std::vector<std::pair<std::string, std::uint64_t>> limits; // drawn on the histogram
    bool baseline = false;
    std::uint64_t new_hits = 0, before = 0, gone = 0;
    std::vector<std::string> gone_paths;  // shown text, in the earlier list's order
    const HtmlRenames* renames = nullptr; // a run that proposed renames: the list's renames
    // Saved scans read in place of a walk, in their order: each one's totals. With more than
    // one, the page shows them side by side and its tables filter by source.
    struct Source {
        std::string name; // its label, or its host
        std::string host;
        std::string ended; // when its scan ended
        std::vector<std::string> folders;
        std::uint64_t checked = 0, hits = 0, unreadable = 0, left_out = 0;
    };
    std::vector<Source> sources;
    std::vector<std::uint32_t> top_source;    // per folder line, its source (several only)
    std::uint64_t unreadable_count_saved = 0; // of unreadable_count, the saved scans'
};

// The hits as the page holds them, in walk order.
class HtmlHits {
  public:
    enum Mark : unsigned char { None = 0, New = 1, Before = 2 };
    // `folder` is a plan folder's index, or PlanBuilder::kNoParent for a hit directly under
    // folder line `top`; `rules` has bit r set for each rule r it breaks (of the first 32).
    void add(std::uint32_t folder, std::uint32_t top, NativeView name, std::uint64_t length,
             std::uint64_t over, std::uint32_t rules, Mark mark);
    std::size_t size() const { return lengths_.size(); }

  private:
    friend std::string render_html_report(const HtmlSummary&, const PlanBuilder&,
                                          const std::vector<PlanFolder>&, const HtmlHits&);
    friend bool render_html_report(const HtmlSummary&, const PlanBuilder&,
                                   const std::vector<PlanFolder>&, const HtmlHits&,
                                   const std::function<bool(std::string&)>&);
    std::vector<std::int64_t> folders_; // >= 0 a folder, < 0 the top -1 - folder
    std::string names_;                 // JSON string bodies, each followed by a comma
    std::vector<std::uint32_t> lengths_, overs_, rules_;
    std::vector<unsigned char> marks_;
    std::string shown_; // scratch: the name being added, as shown text
};

// The renames of a proposal as the page shows them, in the order of its list: the folder the
// entry lies in, its old and its new name, and how many hits the rename helps fix. A folder
// is held once for the renames in it that follow each other.
class HtmlRenames {
  public:
    void add(NativeView folder, NativeView old_name, NativeView new_name, std::uint64_t fixes);
    std::size_t size() const { return fixes_.size(); }

  private:
    friend bool render_html_report(const HtmlSummary&, const PlanBuilder&,
                                   const std::vector<PlanFolder>&, const HtmlHits&,
                                   const std::function<bool(std::string&)>&);
    std::string folders_; // JSON strings, each followed by a comma
    std::vector<std::uint32_t> folder_of_;
    std::string old_names_, new_names_; // the same
    std::vector<std::uint64_t> fixes_;
    NativeString last_folder_;
    std::uint32_t folder_count_ = 0;
    std::string shown_; // scratch
};

std::string render_html_report(const HtmlSummary& summary, const PlanBuilder& plan_builder,
                               const std::vector<PlanFolder>& plan, const HtmlHits& hits);
// The same bytes in pieces, each handed to `hand_over` as it is made (which may keep or clear it);
// false once `hand_over` gave false, after which nothing more is handed on.
bool render_html_report(const HtmlSummary& summary, const PlanBuilder& plan_builder,
                        const std::vector<PlanFolder>& plan, const HtmlHits& hits,
                        const std::function<bool(std::string& piece)>& hand_over);

// The page's style and script, apart from the data.
extern const char kHtmlStyle[];
extern const char kHtmlScript[];
extern const char kHtmlRenamesScript[];

} // namespace kestovar
