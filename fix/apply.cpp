#include "apply.h"

#include "dir_listing.h"

#include <QString>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace kestovar::fix {

namespace {

std::string shown(NativeView path) {
    return "'" + display_utf8(path) + "'";
}

NativeString join(NativeView a, NativeView b) {
    NativeString p(a);
    if (!b.empty()) {
        if (!p.empty() && needs_separator(p))
            p.push_back(kSeparator);
        p.append(b);
    }
    return p;
}

std::vector<NativeView> components(NativeView rest) {
    std::vector<NativeView> out;
    std::size_t at = 0;
    while (at <= rest.size()) {
        std::size_t end = rest.find(kSeparator, at);
        if (end == NativeView::npos)
            end = rest.size();
        out.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The folder `below` (relative to `top`) with the names above it that the list renames:
// `new_name_of(scanned path)` gives a folder's new name, or null.
template <class NewNameOf>
NativeString renamed_below(NativeView top, NativeView below, const NewNameOf& new_name_of) {
    NativeString out, scanned(top);
    if (below.empty())
        return out;
    for (const NativeView n : components(below)) {
        scanned = join(scanned, n);
        const NativeString* r = new_name_of(NativeView(scanned));
        if (!out.empty())
            out.push_back(kSeparator);
        out.append(r ? NativeView(*r) : n);
    }
    return out;
}

bool has(NativeView s, NativeChar c) {
    return s.find(c) != NativeView::npos;
}

// Why a name cannot be a name at all, or "".
std::string bad_name(NativeView name) {
    if (name.empty())
        return "the new name is empty";
    if (name == NativeView(std::basic_string<NativeChar>(1, '.')) ||
        name == NativeView(std::basic_string<NativeChar>(2, '.')))
        return "the new name is '" + display_utf8(name) + "'";
    if (has(name, NativeChar('/')) || has(name, kSeparator))
        return "the new name holds a separator";
    if (has(name, NativeChar(0)))
        return "the new name holds a NUL character";
    return {};
}

// One open folder at a time: the last one asked for is kept while rows share it. On Windows
// a held folder cannot be renamed, so it is let go before any other is opened.
class FolderCache {
  public:
    explicit FolderCache(const std::vector<NativeString>& tops) : tops_(tops) {}
    OpenFolder* get(std::size_t top, NativeView below, Outcome& outcome, SysError& error) {
        if (folder_ && top == top_ && below == below_) {
            outcome = Outcome::Done;
            return folder_.get();
        }
        folder_.reset();
        outcome = open_folder(tops_[top], below, folder_, error);
        if (outcome != Outcome::Done) {
            folder_.reset();
            return nullptr;
        }
        top_ = top;
        below_.assign(below);
        return folder_.get();
    }
    void release() { folder_.reset(); }

  private:
    const std::vector<NativeString>& tops_;
    std::unique_ptr<OpenFolder> folder_;
    std::size_t top_ = 0;
    NativeString below_;
};

// Where a row stands on the disk.
enum class State { Todo, Already, Gone, Changed, Taken, Failed };

struct Look {
    State state = State::Failed;
    std::string reason;
};

// The entry `id` is under `from` (to be renamed), or already under `to`, or neither.
// A new name taken by another entry is found by the rename itself, which replaces nothing.
Look look(OpenFolder* folder, NativeView from, NativeView to, const Identity& id) {
    Identity at_to, at_from;
    bool is_folder = false;
    SysError e;
    const Outcome from_outcome = folder->identify(from, at_from, is_folder, e);
    if (from_outcome == Outcome::Done && at_from == id)
        return {State::Todo, {}};
    SysError e_to;
    const Outcome to_outcome = folder->identify(to, at_to, is_folder, e_to);
    if (to_outcome == Outcome::Done && at_to == id)
        return {State::Already, {}};
    if (from_outcome == Outcome::Done)
        return {State::Changed, "it is no longer the entry that was scanned"};
    if (from_outcome == Outcome::Gone)
        return {State::Gone, "it is gone"};
    return {State::Failed, e.reason};
}

std::string look_reason(Outcome o, const SysError& e) {
    switch (o) {
    case Outcome::Gone:
        return "its folder is gone: " + e.reason;
    case Outcome::Changed:
        return "a link or another entry stands where its folder was: " + e.reason;
    default:
        return e.reason;
    }
}

// Why the rename of an entry in a folder that was opened did not happen.
std::string entry_reason(Outcome o, const SysError& e) {
    return o == Outcome::Gone ? "it is gone" : e.reason;
}

// The sync of a batch's intents, on a thread of its own while the batch before it is renamed.
// Its renames begin only once wait() has said the sync is done.
class JournalSync {
  public:
    JournalSync() = default;
    JournalSync(const JournalSync&) = delete;
    JournalSync& operator=(const JournalSync&) = delete;
    ~JournalSync() {
        if (thread_.joinable())
            thread_.join();
    }
    void start(JournalWriter& journal) {
        try {
            thread_ = std::thread([this, &journal] { ok_ = journal.sync_written(error_); });
        } catch (const std::system_error&) {
            ok_ = journal.sync_written(error_); // no thread to be had: synced here
        }
    }
    // True where the sync is done, or none was started.
    bool wait(SysError& error) {
        if (thread_.joinable())
            thread_.join();
        if (!ok_)
            error = error_;
        return ok_;
    }

  private:
    std::thread thread_;
    bool ok_ = true;
    SysError error_;
};

// The batches of an apply or an undo, journal first: a batch's intents reach the disk before
// any of its renames, and the next batch's intents are synced, on a thread of their own, while
// this batch runs. gather(batch) records the next batch's intents (not synced) and says whether
// there is one; run(batch) does its renames. False, with the error set, where the journal
// failed; `stopped` says what that left undone.
template <class Batch, class Gather, class Run>
bool run_batches(JournalWriter& journal, NativeView path, FixCounts& counts, std::string& error,
                 const char* stopped, Gather gather, Run run) {
    auto journal_error = [&](const SysError& e, const char* after) {
        error = "journal " + shown(path) + ": " + e.reason + after;
        counts.syncs = journal.syncs();
        return false;
    };
    Batch now, next;
    bool have = gather(now);
    SysError e;
    if (have && !journal.flush(true, e))
        return journal_error(e, stopped);
    while (have) {
        const bool have_next = gather(next);
        JournalSync ahead;
        if (have_next) {
            if (!journal.flush(false, e))
                return journal_error(e, stopped);
            ahead.start(journal);
        }
        run(now);
        SysError synced;
        const bool ahead_ok = ahead.wait(synced);
        if (!journal.flush(false, e))
            return journal_error(e, "");
        if (!ahead_ok)
            return journal_error(synced, stopped);
        std::swap(now, next);
        have = have_next;
    }
    return true;
}

// The journal's last records forced to the disk, once, as an apply or an undo ends.
bool finish_journal(JournalWriter& journal, NativeView path, FixCounts& counts,
                    std::string& error) {
    SysError e;
    const bool synced = journal.flush(true, e);
    counts.syncs = journal.syncs();
    if (!synced)
        error = "journal " + shown(path) + ": " + e.reason;
    return synced;
}

} // namespace

std::string name_key(NativeView name, bool fold) {
    if (!fold) {
        return std::string(reinterpret_cast<const char*>(name.data()),
                           name.size() * sizeof(NativeChar));
    }
    const std::u16string text = display_text(name);
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()))
        .normalized(QString::NormalizationForm_C)
        .toCaseFolded()
        .normalized(QString::NormalizationForm_C)
        .toStdString();
}

bool check_list(const RenameList& list, const FixSettings& settings,
                std::vector<PlannedRename>& order, std::string& error) {
    order.clear();
    // Scanned path -> row; the keys view the list's own paths.
    std::unordered_map<NativeView, std::size_t> by_path;
    by_path.reserve(list.renames.size());
    order.reserve(list.renames.size());
    // Each folder operand as the paths beneath it begin.
    std::vector<NativeString> prefixes;
    for (const NativeString& f : list.folders) {
        prefixes.push_back(f);
        if (needs_separator(f))
            prefixes.back().push_back(kSeparator);
    }
    for (const ListRow& row : list.renames) {
        auto at = [&] { return "row " + std::to_string(row.row) + ": "; };
        PlannedRename p;
        p.row = row.row;
        p.path = row.path;
        p.old_name = row.old_name;
        p.new_name = row.new_name;
        p.id = row.id;
        // The longest folder operand the path lies beneath.
        std::size_t best = SIZE_MAX, best_length = 0;
        for (std::size_t k = 0; k < prefixes.size(); ++k) {
            const NativeString& prefix = prefixes[k];
            if (row.path.size() > prefix.size() &&
                row.path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best_length) {
                best = k;
                best_length = prefix.size();
            }
        }
        if (best == SIZE_MAX) {
            error = at() + shown(row.path) + " lies outside the folders that were scanned";
            return false;
        }
        p.top = best;
        const NativeView rest = NativeView(row.path).substr(best_length);
        std::size_t count = 0;
        NativeView last;
        for (std::size_t from = 0; from <= rest.size(); ++count) {
            std::size_t end = rest.find(kSeparator, from);
            if (end == NativeView::npos)
                end = rest.size();
            last = rest.substr(from, end - from);
            if (last.empty() || !bad_name(last).empty()) {
                error = at() + shown(row.path) + " is not a plain path beneath " +
                        shown(list.folders[best]);
                return false;
            }
            from = end + 1;
        }
        if (last != NativeView(row.old_name)) {
            error = at() + "the path does not end in the old name " + shown(row.old_name);
            return false;
        }
        p.depth = count;
        p.below.assign(rest.substr(0, rest.size() - last.size()));
        if (!p.below.empty())
            p.below.pop_back(); // its separator
        if (std::string why = bad_name(row.new_name); !why.empty()) {
            error = at() + why;
            return false;
        }
        if (!by_path.emplace(row.path, order.size()).second) {
            error = at() + shown(row.path) + " is renamed by an earlier row too";
            return false;
        }
        order.push_back(std::move(p));
    }

    // Two rows of one folder may not end with the same name, as the destination compares
    // names; nor may a row take the name of an entry that is there now.
    std::unordered_map<NativeView, std::vector<std::size_t>> by_parent;
    for (std::size_t i = 0; i < order.size(); ++i)
        by_parent[NativeView(order[i].path)
                      .substr(0, order[i].path.size() - order[i].old_name.size())]
            .push_back(i);
    // Keys are the names' own bytes, viewed, unless the destination folds them.
    std::vector<std::string> folded;
    std::string probe;
    auto key_of = [&](NativeView name) -> std::string_view {
        if (!settings.fold_names)
            return {reinterpret_cast<const char*>(name.data()), name.size() * sizeof(NativeChar)};
        folded.push_back(name_key(name, true));
        return folded.back();
    };
    for (const auto& [parent, rows] : by_parent) {
        folded.clear();
        folded.reserve(rows.size()); // the views stay valid while the keys are added
        std::unordered_map<std::string_view, std::size_t> taken;
        for (const std::size_t i : rows) {
            const auto [at, fresh] = taken.emplace(key_of(order[i].new_name), i);
            if (!fresh) {
                error = "row " + std::to_string(order[i].row) + ": the new name " +
                        shown(order[i].new_name) + " clashes with the new name of row " +
                        std::to_string(order[at->second].row);
                return false;
            }
        }
        // The entries there now, where the folder can still be listed.
        const PlannedRename& first = order[rows.front()];
        SysError e;
        Directory dir = Directory::open_top(list.folders[first.top], e);
        for (const NativeView n : components(first.below)) {
            if (!dir.is_open() || n.empty())
                break;
            dir = dir.open_child(n, e);
        }
        EntryList entries;
        if (!dir.is_open() || !dir.list(entries, e))
            continue;
        std::unique_ptr<OpenFolder> parent_folder;
        open_folder(list.folders[first.top], first.below, parent_folder, e);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (settings.fold_names)
                probe = name_key(entries.name(k), true);
            const auto hit =
                taken.find(settings.fold_names ? std::string_view(probe) : key_of(entries.name(k)));
            if (hit == taken.end())
                continue;
            const PlannedRename& p = order[hit->second];
            if (entries.name(k) == NativeView(p.old_name))
                continue; // its own entry: a rename in case only
            // Its own entry under the new name: renamed already by an earlier apply.
            Identity there;
            bool folder = false;
            if (parent_folder &&
                parent_folder->identify(entries.name(k), there, folder, e) == Outcome::Done &&
                there == p.id)
                continue;
            order[hit->second].taken =
                "the name " + shown(p.new_name) + " is taken" +
                (entries.name(k) == NativeView(p.new_name)
                     ? std::string()
                     : " (by " + shown(entries.name(k)) + ", the same name at the destination)");
        }
    }

    // Each row's parent once the list's renames above it are done. Rows of one folder follow
    // each other in a list, so each parent is worked out once.
    {
        auto new_name_of = [&](NativeView path) -> const NativeString* {
            const auto r = by_path.find(path);
            return r == by_path.end() ? nullptr : &order[r->second].new_name;
        };
        const PlannedRename* last = nullptr;
        for (PlannedRename& p : order) {
            if (last && last->top == p.top && last->below == p.below)
                p.final_below = last->final_below;
            else
                p.final_below = renamed_below(list.folders[p.top], p.below, new_name_of);
            last = &p;
        }
    }

    // Every new name keeps the rules of the run, measured on its path once every rename of
    // the list is done.
    if (settings.rule_check) {
        FolderCache kinds(list.folders);
        NativeString final_path;
        for (const PlannedRename& p : order) {
            final_path = join(join(list.folders[p.top], p.final_below), p.new_name);
            Identity id;
            SysError e;
            bool folder = false;
            if (settings.rule_needs_kind) {
                Outcome o;
                if (OpenFolder* parent = kinds.get(p.top, p.below, o, e))
                    parent->identify(p.old_name, id, folder, e);
            }
            if (std::string why = settings.rule_check(final_path, p.path, folder); !why.empty()) {
                error = "row " + std::to_string(p.row) + ": the new name " + shown(p.new_name) +
                        " " + why;
                return false;
            }
        }
    }

    // Deepest first; the rows are moved once, not at every step of the sort.
    std::vector<std::size_t> sorted(order.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        sorted[i] = i;
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t x, std::size_t y) {
        const PlannedRename& a = order[x];
        const PlannedRename& b = order[y];
        if (a.depth != b.depth)
            return a.depth > b.depth;
        if (a.top != b.top)
            return a.top < b.top;
        return a.below < b.below;
    });
    std::vector<PlannedRename> moved;
    moved.reserve(order.size());
    for (const std::size_t i : sorted)
        moved.push_back(std::move(order[i]));
    order = std::move(moved);
    return true;
}

bool apply_renames(const RenameList& list, const std::vector<PlannedRename>& order,
                   NativeView journal_path, const FixSettings& s, FixCounts& counts,
                   std::string& error) {
    JournalWriter journal;
    std::uint64_t seq = 0;
    if (!s.dry_run) {
        JournalContents before;
        if (!read_journal(journal_path, true, before, error)) {
            error = "journal " + shown(journal_path) + ": " + error;
            return false;
        }
        SysError e;
        if (!journal.open(journal_path, before.valid_bytes, e)) {
            error = "journal " + shown(journal_path) + ": " + e.reason;
            return false;
        }
        seq = before.next_seq;
    }
    FolderCache folders(list.folders);
    auto skip = [&](const PlannedRename& p, const std::string& why) {
        ++counts.skipped;
        s.warn("skipped " + shown(p.path) + " (row " + std::to_string(p.row) + "): " + why);
    };
    // Kept and taken rows are counted as their batch is gathered; the others wait for their
    // turn, after their intent, to be looked at.
    auto wanted = [&](const PlannedRename& p) {
        if (p.new_name == p.old_name) {
            ++counts.kept;
            return false;
        }
        if (!p.taken.empty()) {
            skip(p, p.taken);
            return false;
        }
        return true;
    };
    if (s.dry_run) {
        for (const PlannedRename& p : order) {
            if (!wanted(p))
                continue;
            Outcome o;
            SysError e;
            OpenFolder* folder = folders.get(p.top, p.below, o, e);
            // A folder above it renamed already (an apply run again): it is looked for there.
            if (!folder && p.final_below != p.below &&
                (o == Outcome::Gone || o == Outcome::Changed)) {
                SysError again;
                folder = folders.get(p.top, p.final_below, o, again);
            }
            if (!folder) {
                skip(p, look_reason(o, e));
                continue;
            }
            const Look l = look(folder, p.old_name, p.new_name, p.id);
            if (l.state == State::Already) {
                ++counts.already;
                s.out("already renamed: " + display_utf8(p.path) + " -> " +
                      display_utf8(p.new_name));
                continue;
            }
            if (l.state != State::Todo) {
                skip(p, l.reason);
                continue;
            }
            ++counts.renamed;
            s.out("would rename: " + display_utf8(p.path) + " -> " + display_utf8(p.new_name));
        }
        folders.release();
        return true;
    }

    // The rows of the next batch that has any to do, with their intents written (not synced).
    std::size_t start = 0;
    auto gather = [&](std::vector<std::size_t>& todo) {
        todo.clear();
        while (todo.empty() && start < order.size()) {
            const std::size_t end = std::min(order.size(), start + s.batch);
            for (std::size_t i = start; i < end; ++i)
                if (wanted(order[i]))
                    todo.push_back(i);
            start = end;
        }
        for (const std::size_t i : todo) {
            const PlannedRename& p = order[i];
            journal.intent(
                {seq + i, list.folders[p.top], p.below, p.old_name, p.new_name, p.id, false, {}});
        }
        return !todo.empty();
    };
    auto rename_batch = [&](const std::vector<std::size_t>& todo) {
        SysError e;
        for (const std::size_t i : todo) {
            const PlannedRename& p = order[i];
            Outcome o;
            OpenFolder* folder = folders.get(p.top, p.below, o, e);
            if (!folder && p.final_below != p.below &&
                (o == Outcome::Gone || o == Outcome::Changed))
                folder = folders.get(p.top, p.final_below, o, e);
            if (folder)
                o = folder->rename(p.old_name, p.new_name, p.id, e);
            if (o == Outcome::Done) {
                ++counts.renamed;
                journal.done(seq + i);
            } else if (folder && (o == Outcome::Gone || o == Outcome::Changed) &&
                       look(folder, p.old_name, p.new_name, p.id).state == State::Already) {
                ++counts.already; // an earlier apply did it
                journal.done(seq + i);
            } else {
                journal.failed(seq + i, e.reason);
                // Where its folder was opened, what the rename found is the entry's own reason.
                skip(p, o == Outcome::Taken ? "the name " + shown(p.new_name) + " is taken"
                        : folder            ? entry_reason(o, e)
                                            : look_reason(o, e));
            }
        }
    };
    if (!run_batches<std::vector<std::size_t>>(journal, journal_path, counts, error,
                                               "; nothing more was renamed", gather, rename_batch))
        return false;
    folders.release();
    return finish_journal(journal, journal_path, counts, error);
}

bool undo_renames(NativeView journal_path, const FixSettings& s, FixCounts& counts,
                  std::string& error) {
    JournalContents contents;
    if (!read_journal(journal_path, false, contents, error)) {
        error = "journal " + shown(journal_path) + ": " + error;
        return false;
    }
    JournalWriter journal;
    if (!s.dry_run) {
        SysError e;
        if (!journal.open(journal_path, contents.valid_bytes, e)) {
            error = "journal " + shown(journal_path) + ": " + e.reason;
            return false;
        }
    }
    // Newest first; a rename recorded twice (an apply run again after a kill) is put back once.
    std::vector<const Intent*> order;
    {
        // The key: each field's length and bytes, then the identity's bytes.
        auto add = [](std::string& key, const void* bytes, std::size_t size) {
            key.append(static_cast<const char*>(bytes), size);
        };
        std::unordered_set<std::string> seen;
        seen.reserve(contents.intents.size());
        std::string key;
        for (auto it = contents.intents.rbegin(); it != contents.intents.rend(); ++it) {
            key.clear();
            for (const NativeString* n : {&it->top, &it->below, &it->old_name, &it->new_name}) {
                const std::uint64_t size = n->size();
                add(key, &size, sizeof size);
                add(key, n->data(), n->size() * sizeof(NativeChar));
            }
            for (const std::uint64_t v : {it->id.device, it->id.file, it->id.born})
                add(key, &v, sizeof v);
            if (seen.insert(key).second)
                order.push_back(&*it);
        }
    }
    std::vector<NativeString> tops;
    std::unordered_map<NativeString, std::size_t> top_index;
    for (const Intent* i : order)
        if (top_index.emplace(i->top, tops.size()).second)
            tops.push_back(i->top);
    FolderCache folders(tops);
    // Where a folder above a row was not put back (its old name taken since), the row is
    // looked for beneath the folder's new name: the renames by old path, made the first time
    // that is needed.
    std::unordered_map<NativeString, NativeString> renamed;
    bool renamed_made = false;
    auto open_for = [&](const Intent& i, Outcome& o, SysError& e) {
        OpenFolder* folder = folders.get(top_index[i.top], i.below, o, e);
        if (!folder && (o == Outcome::Gone || o == Outcome::Changed)) {
            if (!renamed_made) {
                for (const Intent* r : order)
                    renamed.emplace(join(join(r->top, r->below), r->old_name), r->new_name);
                renamed_made = true;
            }
            const NativeString alt =
                renamed_below(i.top, i.below, [&](NativeView path) -> const NativeString* {
                    const auto r = renamed.find(NativeString(path));
                    return r == renamed.end() ? nullptr : &r->second;
                });
            SysError again;
            if (alt != i.below)
                folder = folders.get(top_index[i.top], alt, o, again);
        }
        return folder;
    };
    auto name = [](const Intent& i) { return join(join(i.top, i.below), i.new_name); };
    // A row the apply did not rename has nothing to put back: that is no failure of the undo.
    auto skip = [&](const Intent& i, const std::string& why) {
        if (i.not_renamed) {
            ++counts.never;
            s.warn("never renamed " + shown(join(join(i.top, i.below), i.old_name)) + ": " +
                   i.not_renamed_reason);
            return;
        }
        ++counts.skipped;
        s.warn("not put back " + shown(name(i)) + ": " + why);
    };
    if (!s.dry_run) {
        // Each row is looked at when its turn comes, after its intent: by then the folders
        // above it that were put back before it are back.
        auto put_back = [&](const Intent& i) {
            Outcome o;
            SysError e;
            OpenFolder* folder = open_for(i, o, e);
            if (folder)
                o = folder->rename(i.new_name, i.old_name, i.id, e);
            if (o == Outcome::Done) {
                ++counts.renamed;
                journal.undone(i.seq);
            } else if (folder && (o == Outcome::Gone || o == Outcome::Changed) &&
                       look(folder, i.new_name, i.old_name, i.id).state == State::Already) {
                ++counts.already; // back already: an undo before, or never renamed
            } else {
                if (!i.not_renamed)
                    journal.failed(i.seq, e.reason);
                skip(i, o == Outcome::Taken
                            ? "the name " + shown(i.old_name) + " has been taken since"
                        : folder ? entry_reason(o, e)
                                 : look_reason(o, e));
            }
        };
        // The next batch of rows, [first, end) of the order, with its intents recorded.
        using Rows = std::pair<std::size_t, std::size_t>;
        std::size_t start = 0;
        auto gather = [&](Rows& rows) {
            rows = {start, std::min(order.size(), start + s.batch)};
            for (std::size_t k = rows.first; k < rows.second; ++k)
                journal.undo_intent(order[k]->seq);
            start = rows.second;
            return rows.first < rows.second;
        };
        auto put_back_batch = [&](const Rows& rows) {
            for (std::size_t k = rows.first; k < rows.second; ++k)
                put_back(*order[k]);
        };
        if (!run_batches<Rows>(journal, journal_path, counts, error, "; nothing more was put back",
                               gather, put_back_batch))
            return false;
        folders.release();
        return finish_journal(journal, journal_path, counts, error);
    }

    // A dry run puts nothing back: a row beneath a name it would put back is counted, as its
    // folder has its old path only once that is done.
    std::unordered_set<NativeString> restoring;
    auto beneath_restoring = [&](const Intent& i) {
        if (restoring.empty())
            return false;
        NativeString p = join(i.top, i.below);
        for (;;) {
            if (restoring.count(p))
                return true;
            const std::size_t cut = p.rfind(kSeparator);
            if (cut == NativeString::npos || p.size() <= i.top.size())
                return false;
            p.resize(cut);
        }
    };
    for (const Intent* next : order) {
        const Intent& i = *next;
        if (beneath_restoring(i)) {
            // Its folder is not back yet in a dry run: it would be looked at once it is.
            ++counts.renamed;
            s.out("would put back, once its folder is back: " + display_utf8(name(i)) + " -> " +
                  display_utf8(i.old_name));
            restoring.insert(join(join(i.top, i.below), i.old_name));
            continue;
        }
        Outcome o;
        SysError e;
        OpenFolder* folder = open_for(i, o, e);
        if (!folder) {
            skip(i, look_reason(o, e));
            continue;
        }
        const Look l = look(folder, i.new_name, i.old_name, i.id);
        if (l.state == State::Already) {
            ++counts.already;
            continue;
        }
        if (l.state != State::Todo) {
            // An apply killed before this rename leaves its intent with the entry still
            // under the old name: Already above. Here the entry is elsewhere or replaced.
            skip(i, l.reason);
            continue;
        }
        ++counts.renamed;
        s.out("would put back: " + display_utf8(name(i)) + " -> " + display_utf8(i.old_name));
        restoring.insert(join(join(i.top, i.below), i.old_name));
    }
    folders.release();
    return true;
}

} // namespace kestovar::fix
