#include "plan.h"

#include "checker.h"
#include "decimal.h"
#include "path_map.h"

#include <QString>
#include <QVector>

#include <algorithm>
#include <queue>
#include <tuple>

namespace kestovar {

using namespace check;

namespace {

std::string unit_words(Measure m) {
    std::string words = m.unit == Unit::CodePoints ? "characters"
                        : m.unit == Unit::Utf16    ? "UTF-16 units"
                                                   : "UTF-8 bytes";
    if (m.nfd)
        words += " after NFD";
    return words;
}

} // namespace

// Measured exactly as the rules measure a name, so that what the plan says to lose is what the
// check counts: an ill-formed byte is one byte, one unit and one code point, NFD or not.
std::uint64_t name_length(NativeView name, Measure m) {
    const check::RuleChecker::Counts counts = check::RuleChecker::count(name, m.nfd);
    return counts[static_cast<std::size_t>(m.unit) + (m.nfd ? 3 : 0)];
}

PlanBuilder::PlanBuilder(std::vector<PlanRule> rules) : rules_(std::move(rules)) {}

void PlanBuilder::begin_top(NativeView top) {
    close_to(0);
    flush_pending();
    tops_.emplace_back(top);
    top_prefix_ = top.size() + (needs_separator(top) ? 1 : 0);
    folder_path_.clear();
}

void PlanBuilder::close_to(std::size_t depth) {
    while (stack_.size() > depth) {
        nodes_[stack_.back()].end = other_.size();
        stack_.pop_back();
    }
}

std::uint32_t PlanBuilder::make_node(std::uint32_t parent, NativeView name, std::uint64_t begin,
                                     NativeView full_path) {
    Node node;
    node.parent = parent;
    node.top = static_cast<std::uint32_t>(tops_.empty() ? 0 : tops_.size() - 1);
    node.depth = parent == kNoParent ? 1 : nodes_[parent].depth + 1;
    node.name_offset = names_.size();
    node.name_size = static_cast<std::uint32_t>(name.size());
    node.begin = begin;
    node.end = begin;
    names_.append(name);
    // A folder that holds a FROM, or is one, counts as nothing: its name is not counted.
    for (const NativeString& from : unrenamable_) {
        PathMap probe;
        probe.from.assign(full_path);
        if (find_map({probe}, from) == 0)
            node.unrenamable = true;
    }
    for (const PlanRule& rule : rules_)
        node_lengths_.push_back(node.unrenamable ? 0 : name_length(name, rule.measure));
    node_lose_.resize(node_lose_.size() + rules_.size(), 0);
    nodes_.push_back(node);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// What renaming this folder alone would do to this hit.
void PlanBuilder::count_for(std::uint32_t f, std::uint64_t hit) {
    Node& node = nodes_[f];
    if (!fixable_by(f, hit)) {
        node.other_rules += other_[hit] ? 1 : 0;
        return;
    }
    const std::size_t n = rules_.size();
    const std::uint32_t* mine = over_.data() + hit * n;
    ++node.fixable;
    for (std::size_t r = 0; r < n; ++r)
        node_lose_[f * n + r] = std::max<std::uint64_t>(node_lose_[f * n + r], mine[r]);
}

// A node made for a folder whose own path was a hit takes that hit as its own.
void PlanBuilder::adopt(std::uint32_t node, NativeView rest) {
    if (pending_.empty())
        return;
    const auto it = pending_.find(NativeString(rest));
    if (it == pending_.end())
        return;
    const std::uint64_t hit = it->second;
    pending_.erase(it);
    nodes_[node].self = hit;
    hit_folder_[hit] = node;
    count_for(node, hit);
}

// Folders that are hits with no hit beneath them: a node each, alone, in walk order.
void PlanBuilder::flush_pending() {
    if (pending_.empty())
        return;
    std::vector<std::pair<std::uint64_t, NativeString>> left;
    for (auto& [rest, hit] : pending_)
        left.emplace_back(hit, rest);
    pending_.clear();
    std::sort(left.begin(), left.end());
    for (const auto& [hit, rest] : left) {
        const std::size_t cut = rest.rfind(kSeparator);
        const NativeView name =
            cut == NativeString::npos ? NativeView(rest) : NativeView(rest).substr(cut + 1);
        NativeString full = tops_.back();
        if (needs_separator(full))
            full.push_back(kSeparator);
        full += rest;
        const std::uint32_t node = make_node(hit_folder_[hit], name, hit, full);
        nodes_[node].self = hit;
        hit_folder_[hit] = node;
        count_for(node, hit);
    }
}

void PlanBuilder::add(NativeView path, std::span<const std::uint64_t> over, bool other_rules,
                      bool is_folder) {
    const std::uint64_t index = other_.size();
    const std::size_t n = rules_.size();
    const NativeView rest = path.size() >= top_prefix_ ? path.substr(top_prefix_) : path;
    // Most hits lie in the same folder as the one before: their path goes on from its path
    // with just one more name.
    const std::size_t cut = rest.rfind(kSeparator);
    const NativeView folder = cut == NativeView::npos ? NativeView() : rest.substr(0, cut);
    if (folder != NativeView(folder_path_)) {
        std::size_t level = 0;
        std::size_t pos = 0;
        for (std::size_t sep; (sep = rest.find(kSeparator, pos)) != NativeView::npos;
             pos = sep + 1) {
            const NativeView name = rest.substr(pos, sep - pos);
            if (level < stack_.size()) {
                const Node& open = nodes_[stack_[level]];
                if (NativeView(names_).substr(open.name_offset, open.name_size) == name) {
                    ++level;
                    continue;
                }
                close_to(level);
            }
            const std::uint32_t node =
                make_node(level == 0 ? kNoParent : stack_[level - 1], name, index,
                          path.substr(0, std::min(path.size(), top_prefix_ + sep)));
            stack_.push_back(node);
            adopt(node, rest.substr(0, sep));
            ++level;
        }
        close_to(level);
        folder_path_.assign(folder);
    }
    last_folder_ = stack_.empty() ? kNoParent : stack_.back();
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t o = r < over.size() ? over[r] : 0;
        over_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(o, UINT32_MAX)));
    }
    other_.push_back(other_rules ? 1 : 0);
    hit_folder_.push_back(last_folder_);

    // What each folder above it would do alone (count_for, unrolled: this runs for every
    // folder above every hit, and none of them is the hit itself).
    const std::uint32_t* mine = over_.data() + index * n;
    for (const std::uint32_t f : stack_) {
        Node& node = nodes_[f];
        if (other_rules) {
            ++node.other_rules;
            continue;
        }
        const std::uint64_t* lengths = node_lengths_.data() + std::size_t(f) * n;
        bool fixes = true;
        for (std::size_t r = 0; r < n && fixes; ++r)
            fixes = mine[r] < lengths[r];
        if (!fixes)
            continue;
        ++node.fixable;
        std::uint64_t* lose = node_lose_.data() + std::size_t(f) * n;
        for (std::size_t r = 0; r < n; ++r)
            lose[r] = std::max<std::uint64_t>(lose[r], mine[r]);
    }
    // The folder's own node comes with the first hit beneath it, or at the end of the line.
    if (is_folder)
        pending_.emplace(NativeString(rest), index);
}

bool PlanBuilder::fixable_by(std::size_t node, std::uint64_t hit) const {
    // A rule of a name is one that renaming it fixes: the folder's own path is fixed by its
    // new name whatever its old one broke.
    if (other_[hit] && nodes_[node].self != hit)
        return false;
    const std::size_t n = rules_.size();
    // The name keeps one unit at least: a rename can take at most its length less one.
    for (std::size_t r = 0; r < n; ++r)
        if (over_[hit * n + r] >= node_lengths_[node * n + r])
            return false;
    return true;
}

NativeString PlanBuilder::folder_path(std::size_t i) const {
    std::vector<std::size_t> chain;
    for (std::size_t at = i;; at = nodes_[at].parent) {
        chain.push_back(at);
        if (nodes_[at].parent == kNoParent)
            break;
    }
    NativeString p = tops_[nodes_[chain.back()].top];
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (needs_separator(p))
            p.push_back(kSeparator);
        p.append(folder_name(*it));
    }
    return p;
}

std::vector<PlanFolder> PlanBuilder::finish(bool with_paths) {
    close_to(0);
    flush_pending();
    const std::size_t n = rules_.size();
    const std::size_t count = nodes_.size();
    std::vector<PlanFolder> folders(count);
    std::vector<std::uint64_t> lose_total(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const Node& node = nodes_[i];
        PlanFolder& f = folders[i];
        f.depth = node.depth;
        f.hits = node.end - node.begin + (node.self != kNoHit ? 1 : 0);
        f.fixable = node.fixable;
        f.other_rules = node.other_rules;
        const auto at = static_cast<std::ptrdiff_t>(i * n);
        f.name_length.assign(node_lengths_.begin() + at,
                             node_lengths_.begin() + at + std::ptrdiff_t(n));
        f.lose.assign(node_lose_.begin() + at, node_lose_.begin() + at + std::ptrdiff_t(n));
        for (const std::uint64_t l : f.lose)
            lose_total[i] += l;
    }

    // Greedy. Taking a folder fixes hits; each of them then counts no more for the other
    // folders above it, whose gains fall at once, and the queue gets their new gains (an
    // entry whose gain is no longer the folder's is passed over).
    std::vector<std::uint64_t> gain(count);
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
    auto key = [&](std::size_t i) {
        // Larger is better: more hits, a smaller rename, higher up, met earlier.
        return Key{gain[i], UINT64_MAX - lose_total[i], UINT64_MAX - folders[i].depth,
                   UINT64_MAX - i};
    };
    std::priority_queue<std::pair<Key, std::size_t>> queue;
    for (std::size_t i = 0; i < count; ++i) {
        gain[i] = folders[i].fixable;
        if (gain[i] > 0)
            queue.push({key(i), i});
    }
    std::vector<unsigned char> fixed(other_.size(), 0), taken(count, 0), dirty(count, 0);
    std::vector<std::size_t> order, touched;
    while (!queue.empty()) {
        const auto [queued, i] = queue.top();
        queue.pop();
        if (taken[i] || std::get<0>(queued) != gain[i] || gain[i] == 0)
            continue;
        taken[i] = 1;
        folders[i].fixes_more = gain[i];
        order.push_back(i);
        const Node& node = nodes_[i];
        // The folder's own path (where it is a hit), then those beneath it.
        for (std::uint64_t k = node.begin - (node.self != kNoHit ? 1 : 0); k != node.end; ++k) {
            const std::uint64_t h = k == node.begin - 1 ? node.self : k;
            if (fixed[h] || !fixable_by(i, h))
                continue;
            fixed[h] = 1;
            for (std::uint32_t a = hit_folder_[h]; a != kNoParent; a = nodes_[a].parent) {
                if (taken[a] || !fixable_by(a, h))
                    continue;
                --gain[a];
                if (!dirty[a]) {
                    dirty[a] = 1;
                    touched.push_back(a);
                }
            }
        }
        for (const std::size_t a : touched) {
            dirty[a] = 0;
            if (gain[a] > 0)
                queue.push({key(a), a});
        }
        touched.clear();
    }
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < count; ++i)
        if (!taken[i] && !nodes_[i].unrenamable)
            rest.push_back(i);
    std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
        return std::tuple(folders[b].fixable, folders[b].hits, folders[a].depth) <
               std::tuple(folders[a].fixable, folders[a].hits, folders[b].depth);
    });
    order.insert(order.end(), rest.begin(), rest.end());

    // Each folder's path, composed as the walk composed it, from its parent's.
    std::vector<NativeString> paths(with_paths ? count : 0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const Node& node = nodes_[i];
        NativeString& p = paths[i];
        p = node.parent == kNoParent ? tops_[node.top] : paths[node.parent];
        if (needs_separator(p))
            p.push_back(kSeparator);
        p.append(NativeView(names_).substr(node.name_offset, node.name_size));
    }
    std::vector<PlanFolder> ranked;
    ranked.reserve(count);
    for (const std::size_t i : order) {
        ranked.push_back(std::move(folders[i]));
        if (with_paths)
            ranked.back().path = std::move(paths[i]);
        ranked.back().folder = static_cast<std::uint32_t>(i);
    }
    return ranked;
}

std::size_t PlanBuilder::memory_bytes() const {
    return nodes_.capacity() * sizeof(Node) + node_lengths_.capacity() * sizeof(std::uint64_t) +
           names_.capacity() * sizeof(NativeChar) + over_.capacity() * sizeof(std::uint32_t) +
           other_.capacity() + stack_.capacity() * sizeof(std::uint32_t) +
           hit_folder_.capacity() * sizeof(std::uint32_t) +
           node_lose_.capacity() * sizeof(std::uint64_t);
}

void append_plan_text(std::string& out, const std::vector<PlanRule>& rules,
                      const std::vector<PlanFolder>& plan, std::string_view line_end) {
    write_plan_text(rules, plan, line_end, SIZE_MAX, [&](std::string& block) {
        out.append(block);
        return true;
    });
}

bool write_plan_text(const std::vector<PlanRule>& rules, const std::vector<PlanFolder>& plan,
                     std::string_view line_end, std::size_t block,
                     const std::function<bool(std::string&)>& put,
                     const std::function<const std::string&(const PlanFolder&)>& source) {
    std::string out;
    auto full = [&] {
        if (out.size() < block)
            return true;
        const bool more = put(out);
        out.clear();
        return more;
    };
    out.append("rank\tfixes\tbeneath\tunfixable");
    for (const PlanRule& rule : rules) {
        out.append("\tlose ");
        if (!rule.name.empty())
            out.append(rule.name).append(" ");
        out.append("(").append(unit_words(rule.measure)).append(")");
    }
    out.append(source ? "\tsource\tfolder" : "\tfolder").append(line_end);
    std::uint64_t rank = 0;
    const std::string* last_source = nullptr;
    for (const PlanFolder& f : plan) {
        const std::string* from = source ? &source(f) : nullptr;
        if (from != last_source)
            rank = 0;
        last_source = from;
        append_decimal(out, ++rank);
        out.push_back('\t');
        append_decimal(out, f.fixes_more);
        out.push_back('\t');
        append_decimal(out, f.hits);
        out.push_back('\t');
        append_decimal(out, f.unfixable());
        for (const std::uint64_t l : f.lose) {
            out.push_back('\t');
            append_decimal(out, l);
        }
        out.push_back('\t');
        if (from)
            out.append(*from).push_back('\t');
        append_display_utf8(out, f.path);
        out.append(line_end);
        if (!full())
            return false;
    }
    return out.empty() || put(out);
}

} // namespace kestovar

namespace kestovar {

void rank_within_sources(std::vector<PlanFolder>& plan,
                         const std::function<std::uint32_t(const PlanFolder&)>& source_of) {
    std::stable_sort(plan.begin(), plan.end(), [&](const PlanFolder& a, const PlanFolder& b) {
        return source_of(a) < source_of(b);
    });
}

} // namespace kestovar
