#pragma once

// An earlier run's list of hits, to tell the hits of this run that are new from those found
// before, and to count those that have gone.

#include "native_path.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestovar {

class Baseline {
  public:
    // Reads an earlier run's list: its CSV (a header row with a "path" column; a rules run's
    // rows of one hit, one per rule, count once) or its JSON Lines (one object per line with a
    // "path" member, and "path_base64" for a path that is not valid Unicode). On failure gives
    // the reason.
    bool load(const NativeString& file, std::string& error);
    // The same in two steps: opening, which fails at once for a file that is not there, and
    // reading, which may run on another thread until the first seen().
    bool open(const NativeString& file, std::string& error);
    bool read(std::string& error);
    // Reads the same from text in memory.
    bool parse(std::string_view text, std::string& error);

    // Whether this path was in the earlier list. Each earlier line is used up once, so a path
    // listed twice before matches twice.
    bool seen(NativeView path);

  private:
    struct Slot;

  public:
    // The same lookup in three steps, so that a stage may do the costly first two on other
    // threads: seen(p) is use() of a Lookup that keys() and locate() made of p.
    struct Lookup {
        std::uint8_t keys = 0; // 1, or 2: the exact native form first, then the shown text
        bool located = false;
        std::uint64_t key[2][2] = {};
        Slot* slot[2] = {nullptr, nullptr}; // null: not in the list
    };
    struct Key {
        std::uint64_t a, b;
        bool operator==(const Key&) const = default;
    };
    // The key of a path's text, for the table.
    static Key key_of(std::string_view key);
    // Makes the keys of one text after another, each as key_of() would, without hashing again
    // the whole 32-byte turns in which a text begins as the one before did: a walk's paths,
    // and a list's, mostly begin as the one before, with their folder's path. One per thread.
    class KeyMaker {
      public:
        Key of(std::string_view key);
        // The same for a text that is all ASCII; false, and nothing made, for one that is not.
        bool of_ascii(std::string_view key, Key& out);
        // Where the hashing of a text stands between its 32-byte turns.
        struct Chains {
            std::uint64_t a, b, c, d;
        };

      private:
        friend class Baseline;
        std::size_t shared(std::string_view key) const;
        Key hash_from(std::string_view key, std::size_t same);
        std::string last_;
        bool last_ascii_ = false;    // last_ is all ASCII
        std::vector<Chains> chains_; // after each whole turn of last_
        std::string scratch_;        // for keys()
    };
    // Step 1, on any thread at any time: the keys of a path. `maker` is the caller's.
    static void keys(NativeView path, Lookup& lookup, KeyMaker& maker);
    // Step 2, on any thread once the list is read: where the keys lie in the table. It reads
    // only what reading the list wrote, never what use() writes, so that lookups may be
    // located on several threads while use() runs on another.
    void locate(Lookup* lookups, std::size_t count);
    // Step 3, in the order of the hits, on one thread: uses up an earlier line, as seen().
    bool use(const Lookup& lookup);
    // Asks for a located lookup's slots from memory, a few hits ahead of use().
    static void prefetch(const Lookup& lookup);

    // Keep each earlier path's text as well, for gone_paths(); asked before load().
    void keep_paths() { keep_paths_ = true; }
    // The earlier paths that no hit of this run has used up, as shown text (UTF-8), in the
    // order of the earlier list; each as often as it is left. Needs keep_paths().
    std::vector<std::string> gone_paths() const;

    std::uint64_t earlier() const { return earlier_; }
    // Earlier lines that no hit of this run has used up so far.
    std::uint64_t gone() const { return earlier_ - matched_; }

  private:
    // An earlier path in the table: its key, how many of its lines are left to use up, and
    // (plus one; 0 marks a free slot) which it was in the order of the list.
    struct Slot {
        Key key{0, 0};
        std::uint32_t count = 0;
        std::uint32_t order = 0;
    };
    // Where the reading of a list stands between blocks of it.
    struct State {
        enum Stage { Start, Json, CsvHeader, Csv } stage = Start;
        std::size_t line_no = 0;
        std::size_t column = 0;
        bool per_rule = false;
        bool any = false;
        std::string last;
    };

    // The paths of a run of records, in order, each with its key.
    struct Paths {
        std::string bytes;
        std::vector<std::size_t> ends;
        std::vector<Key> keys;
        std::size_t size() const { return ends.size(); }
        std::string_view at(std::size_t i) const {
            const std::size_t from = i == 0 ? 0 : ends[i - 1];
            return std::string_view(bytes).substr(from, ends[i] - from);
        }
        void push(std::string_view path) {
            bytes.append(path);
            ends.push_back(bytes.size());
        }
    };

    static void hash(Paths& paths);
    void add(const Key& key, std::string_view text);
    // Adds the paths of the next run of records; `state` is where the list stands after them.
    void merge(const Paths& paths, const State& state);
    // Parses records into `out`, keys left to hash(): on workers, blocks at once.
    static bool parse_records(std::string_view text, State& state, std::string& error, Paths& out);
    // How many keys each table makes room for, for about this many earlier paths.
    static std::uint64_t room_for(std::uint64_t paths);
    // Makes one table room for `each` keys at once, under its lock.
    void reserve_shard(std::size_t shard, std::uint64_t each);

    // Keyed by the path as both runs write it: its UTF-8 shown text, or for a path that is not
    // valid Unicode its exact native form where the list holds it (JSON Lines do), so that two
    // such names that show alike stay apart. Shown text is written the same way by every run,
    // so a name matches itself either way. Open-addressed tables, probed linearly: a million
    // earlier paths are a few tens of megabytes, with no node to chase. The keys are spread
    // over kShards tables by their top bits, so that workers add the paths of their blocks at
    // once, each table under its own lock.
    static constexpr unsigned kShardBits = 4;
    static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
    struct Shard {
        std::vector<Slot> slots;
        std::size_t used = 0;
    };
    static std::size_t shard_of(const Key& key) {
        return static_cast<std::size_t>(key.b >> (64 - kShardBits));
    }
    // The slot that holds the key, or the free one where it would go; null in an empty table.
    Slot* find_slot(const Key& key);
    // The first slot probed for the key, to ask for it from memory early; null likewise.
    const Slot* first_slot(const Key& key) const;
    static void grow(Shard& shard);
    // Adds one line's key, without its text; the shard's lock held where workers add too.
    static void insert(Shard& shard, const Key& key, std::uint32_t order);
    // On a worker: adds the keys of a block's paths from `from` on.
    void add_block(const Paths& paths, std::size_t from);
    std::array<Shard, kShards> shards_;
    std::unique_ptr<std::mutex[]> locks_{new std::mutex[kShards]};
    std::uint32_t paths_ = 0; // distinct earlier paths, where their texts are kept
    NativeString file_;
    std::ifstream in_;
    bool keep_paths_ = false;
    std::string texts_;                 // the earlier paths' keys, one after the other, where kept
    std::vector<std::uint64_t> starts_; // where each one starts in texts_
    std::uint64_t earlier_ = 0;
    std::uint64_t matched_ = 0;
    KeyMaker maker_;
    bool merged_any_ = false; // a path was merged: last_merged_ holds the last one
    std::string last_merged_;
};

} // namespace kestovar
