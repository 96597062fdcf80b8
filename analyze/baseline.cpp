// Reading an earlier list. The reading thread cuts the file into blocks of whole records;
// once the kind of list and its header are known, workers parse, hash and add a block each.
// The list is read, never mapped: a file cut short or a read error while it is read is an
// error naming the list, where a mapping would end the program with SIGBUS.
//
// Invariants:
// 1. A worker touches only its own block, Paths and State, and the tables (shards_) each under
//    its lock: it adds its block's keys there, counted, without their order. The reading
//    thread counts the lines (earlier_) and the first row of a block, block after block in
//    the list's order. Where the paths' texts are kept (keep_paths), the workers add nothing:
//    the reading thread adds every path, in merge(), in the list's order.
// 2. At most kWorkers blocks are out at once, so the memory of the reading is bounded by
//    kWorkers blocks of about kReadBlock bytes and their paths, whatever the size of the list.
// 3. A block's future is waited for before its Paths and State are freed, also when the
//    reading ends early on an error.

#include "baseline.h"

#include "json_reader.h"
#include "scan_header.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestovar {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Blocks read at a time, and at most how many are parsed at once.
constexpr std::size_t kReadBlock = 1u << 20;
constexpr std::size_t kWorkers = 6;

// One RFC 4180 record from `text` at `pos`: fields, quoted or not, up to CR LF, LF or the end.
// Runs of plain characters are copied whole. A quoted field that the text ends in before its
// closing quote sets `cut`: the file was cut short, and its last path is not known.
bool csv_record(std::string_view text, std::size_t& pos, std::vector<std::string>& fields,
                bool& cut) {
    fields.clear();
    cut = false;
    if (pos >= text.size())
        return false;
    std::string field;
    while (pos < text.size()) {
        if (text[pos] == '"') {
            ++pos;
            for (;;) {
                const std::size_t q = text.find('"', pos);
                if (q == std::string_view::npos) {
                    pos = text.size();
                    cut = true;
                    return true;
                }
                field.append(text.substr(pos, q - pos));
                pos = q + 1;
                if (pos < text.size() && text[pos] == '"') {
                    field.push_back('"');
                    ++pos;
                    continue;
                }
                break;
            }
            continue;
        }
        std::size_t until = pos;
        while (until < text.size() && text[until] != ',' && text[until] != '"' &&
               text[until] != '\r' && text[until] != '\n')
            ++until;
        field.append(text.substr(pos, until - pos));
        pos = until;
        if (pos >= text.size())
            break;
        const char c = text[pos];
        if (c == '"')
            continue;
        ++pos;
        if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            break;
        } else if (pos < text.size() && text[pos] == '\n') { // CR LF
            ++pos;
            break;
        } else {
            field.push_back(c); // a lone CR is text
        }
    }
    fields.push_back(std::move(field));
    return true;
}

// The "path" member of one JSON object on one line, at its top level, and "path_base64"
// where the object has it: the exact native form of a path that is not valid Unicode.
bool json_path(std::string_view line, std::string& path, std::string& exact) {
    JsonObjectReader object(line);
    std::string key;
    JsonValue value;
    bool found = false;
    exact.clear();
    while (object.next(key, value)) {
        if (key == "path") {
            if (!json_string_value(value, path))
                return false;
            found = true;
        } else if (key == "path_base64") {
            std::string text;
            if (!json_string_value(value, text) || !decode_base64(text, exact))
                return false;
        }
    }
    return found && object.error().empty();
}

// The string member `name` at the top level of the JSON object on one line, if it has one.
bool json_member(std::string_view line, std::string_view name, std::string& value) {
    JsonObjectReader object(line);
    std::string key;
    JsonValue v;
    while (object.next(key, v))
        if (key == name)
            return json_string_value(v, value);
    return false;
}

constexpr char kExact = '\x01'; // starts the key of a path kept in its exact native form

// A line as an error message quotes it.
std::string what_was_found(std::string_view line) {
    const std::string quoted = quoted_line(line);
    return quoted.front() == '\'' ? "found " + quoted : quoted;
}

// A JSON number, literal, string or array as a whole line: no CSV header looks like that.
bool looks_like_json(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (line == "null" || line == "true" || line == "false")
        return true;
    if (line.empty())
        return false;
    if (line.front() == '[' || (line.front() == '"' && line.back() == '"' && line.size() > 1 &&
                                line.find(',') == std::string_view::npos))
        return true;
    std::size_t i = line.front() == '-' ? 1 : 0;
    if (i >= line.size() || !(line[i] >= '0' && line[i] <= '9'))
        return false;
    for (; i < line.size(); ++i)
        if (!((line[i] >= '0' && line[i] <= '9') || line[i] == '.' || line[i] == 'e' ||
              line[i] == 'E' || line[i] == '+' || line[i] == '-'))
            return false;
    return true;
}

// Whether the shown text of a path gives it back: well-formed UTF-8 (POSIX) or UTF-16 without
// a lone surrogate (Windows).
bool shows_itself(NativeView path, const std::string& shown) {
#ifdef _WIN32
    (void)shown;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const wchar_t u = path[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
            path[i + 1] <= 0xDFFF)
            ++i;
        else if (u >= 0xD800 && u <= 0xDFFF)
            return false;
    }
    return true;
#else
    // Well-formed bytes are shown as they are; each other byte becomes U+FFFD.
    return shown.size() == path.size() && NativeView(shown) == path;
#endif
}

// Whether every byte of a text is ASCII: the sign bits of 32 bytes at a time, where the
// processor has the instructions, and then of the bytes left one by one.
bool all_ascii(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 32 <= text.size(); i += 32) {
        const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1))) != 0)
            return false;
    }
#endif
    unsigned char any = 0;
    for (; i < text.size(); ++i)
        any |= static_cast<unsigned char>(text[i]);
    return any < 0x80;
}

// The exact key of a path that the shown text does not give back.
void exact_key(NativeView path, std::string& key) {
    key.assign(1, kExact);
#ifdef _WIN32
    for (const wchar_t u : path) {
        key.push_back(static_cast<char>(u & 0xFF));
        key.push_back(static_cast<char>((u >> 8) & 0xFF));
    }
#else
    key.append(path);
#endif
}

// Asks for the memory at `at` before it is needed.
void prefetch_line(const void* at) {
#if defined(__GNUC__)
    if (at != nullptr)
        __builtin_prefetch(at, 1);
#else
    (void)at;
#endif
}

// The 128-bit product of two words, folded to 64 bits.
std::uint64_t multiply_fold(std::uint64_t x, std::uint64_t y) {
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

} // namespace

// Two 64-bit hashes of a key, each of all its bytes and each seeded apart: an earlier list of
// a million paths is held in a few tens of megabytes, and two different paths share both only
// by a chance of about 2^-128. Thirty-two bytes a turn, in four independent chains folded into
// the two at the end, with the key's size: the chains after a turn depend on the bytes so far
// only, so that KeyMaker takes them up again where a key begins as the one before did.
namespace {

constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                        k2 = 0x8ebc6af09c88c6e3ull, k3 = 0x589965cc75374cc3ull;

using Chains = Baseline::KeyMaker::Chains;
constexpr Chains kStart{k0, k3, k1, k2};

// One turn: 32 bytes, the last of a key zero-padded.
void absorb(Chains& h, const char* p, std::size_t bytes) {
    std::uint64_t w[4] = {0, 0, 0, 0};
    std::memcpy(w, p, bytes);
    h.a = multiply_fold(w[0] ^ k1, w[1] ^ h.a);
    h.b = multiply_fold(w[0] ^ h.b, w[1] ^ k3);
    h.c = multiply_fold(w[2] ^ k2, w[3] ^ h.c);
    h.d = multiply_fold(w[2] ^ h.d, w[3] ^ k0);
}

// The chains after the whole turns from `p`, and what is left, folded with the key's size.
std::pair<std::uint64_t, std::uint64_t> finish_key(Chains h, const char* p, std::size_t left,
                                                   std::uint64_t size) {
    if (left > 0)
        absorb(h, p, left);
    const std::uint64_t a = multiply_fold(h.a ^ k3 ^ size, h.c ^ k1);
    const std::uint64_t b = multiply_fold(h.b ^ k2, h.d ^ k0 ^ size);
    return {multiply_fold(a ^ k2, b ^ k1), multiply_fold(b ^ k0, a ^ k3)};
}

} // namespace

Baseline::Key Baseline::key_of(std::string_view key) {
    Chains h = kStart;
    const char* p = key.data();
    std::size_t left = key.size();
    for (; left >= 32; p += 32, left -= 32)
        absorb(h, p, 32);
    const auto [a, b] = finish_key(h, p, left, key.size());
    return {a, b};
}

// How far, in whole turns, the key begins as the last one did, within the turns kept.
std::size_t Baseline::KeyMaker::shared(std::string_view key) const {
    const std::size_t most = std::min({key.size(), last_.size(), chains_.size() * 32});
    std::size_t same = 0;
    for (; same + 32 <= most; same += 32) {
        const char* x = key.data() + same;
        const char* y = last_.data() + same;
#if defined(__SSE2__)
        const __m128i lo = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
        const __m128i hi =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 16)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 16)));
        if (_mm_movemask_epi8(_mm_and_si128(lo, hi)) != 0xFFFF)
            break;
#else
        std::uint64_t u[4], v[4];
        std::memcpy(u, x, 32);
        std::memcpy(v, y, 32);
        if (((u[0] ^ v[0]) | (u[1] ^ v[1]) | (u[2] ^ v[2]) | (u[3] ^ v[3])) != 0)
            break;
#endif
    }
    return same;
}

Baseline::Key Baseline::KeyMaker::hash_from(std::string_view key, std::size_t same) {
    const std::size_t turns = same / 32;
    chains_.resize(turns);
    Chains h = turns == 0 ? kStart : chains_.back();
    const char* p = key.data() + same;
    std::size_t left = key.size() - same;
    for (; left >= 32; p += 32, left -= 32) {
        absorb(h, p, 32);
        chains_.push_back(h);
    }
    last_.assign(key);
    const auto [a, b] = finish_key(h, p, left, key.size());
    return {a, b};
}

Baseline::Key Baseline::KeyMaker::of(std::string_view key) {
    const Key k = hash_from(key, shared(key));
    last_ascii_ = false; // not looked at
    return k;
}

bool Baseline::KeyMaker::of_ascii(std::string_view key, Key& out) {
    // What the key shares with an ASCII last one is ASCII: only the rest is looked at.
    const std::size_t same = shared(key);
    if (!(last_ascii_ || all_ascii(key.substr(0, same))) || !all_ascii(key.substr(same)))
        return false;
    out = hash_from(key, same);
    last_ascii_ = true;
    return true;
}

namespace {

template <typename SlotT>
SlotT* probe(std::vector<SlotT>& slots, std::uint64_t a, std::uint64_t b) {
    if (slots.empty())
        return nullptr;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(a) & mask;; i = (i + 1) & mask) {
        SlotT& slot = slots[i];
        if (slot.order == 0 || (slot.key.a == a && slot.key.b == b))
            return &slot;
    }
}

} // namespace

Baseline::Slot* Baseline::find_slot(const Key& key) {
    return probe(shards_[shard_of(key)].slots, key.a, key.b);
}

const Baseline::Slot* Baseline::first_slot(const Key& key) const {
    const std::vector<Slot>& slots = shards_[shard_of(key)].slots;
    return slots.empty() ? nullptr : &slots[static_cast<std::size_t>(key.a) & (slots.size() - 1)];
}

// Doubles a table, which stays at most half full: probes stay short.
void Baseline::grow(Shard& shard) {
    std::vector<Slot> old(std::max<std::size_t>(shard.slots.size() * 2, 64));
    old.swap(shard.slots);
    for (const Slot& slot : old)
        if (slot.order != 0)
            *probe(shard.slots, slot.key.a, slot.key.b) = slot;
}

std::uint64_t Baseline::room_for(std::uint64_t paths) {
    // Within reason: an estimate from the first block may be far off. The keys spread evenly
    // over the tables, give or take a little.
    paths = std::min<std::uint64_t>(paths, 1u << 26);
    return paths / kShards + paths / kShards / 8 + 1;
}

void Baseline::reserve_shard(std::size_t s, std::uint64_t each) {
    std::lock_guard lock(locks_[s]);
    while (2 * each > shards_[s].slots.size())
        grow(shards_[s]);
}

void Baseline::insert(Shard& shard, const Key& key, std::uint32_t order) {
    if (2 * (shard.used + 1) > shard.slots.size())
        grow(shard);
    Slot& slot = *probe(shard.slots, key.a, key.b);
    if (slot.order == 0) {
        slot.key = key;
        slot.order = order;
        ++shard.used;
    }
    ++slot.count;
}

void Baseline::add(const Key& key, std::string_view text) {
    Shard& shard = shards_[shard_of(key)];
    const std::size_t used = shard.used;
    insert(shard, key, paths_ + 1);
    if (shard.used != used) {
        ++paths_;
        if (keep_paths_) {
            starts_.push_back(texts_.size());
            texts_.append(text);
        }
    }
    ++earlier_;
}

void Baseline::add_block(const Paths& paths, std::size_t from) {
    // By table, then each table under its lock; their slots asked for a few keys ahead.
    std::array<std::vector<std::uint32_t>, kShards> by_shard;
    for (std::size_t i = from; i < paths.size(); ++i)
        by_shard[shard_of(paths.keys[i])].push_back(static_cast<std::uint32_t>(i));
    constexpr std::size_t kAhead = 8;
    // Each block starts at a table of its own (its first key's), so that workers adding at
    // once take the tables' locks in turn instead of queueing for the first one together.
    const std::size_t first = from < paths.size() ? shard_of(paths.keys[from]) : 0;
    for (std::size_t turn = 0; turn < kShards; ++turn) {
        const std::size_t s = (first + turn) % kShards;
        const std::vector<std::uint32_t>& at = by_shard[s];
        if (at.empty())
            continue;
        std::lock_guard lock(locks_[s]);
        Shard& shard = shards_[s];
        while (2 * (shard.used + at.size()) > shard.slots.size())
            grow(shard);
        for (std::size_t j = 0; j < at.size(); ++j) {
            if (j + kAhead < at.size())
                prefetch_line(first_slot(paths.keys[at[j + kAhead]]));
            // Only whether a path is listed, and how often, counts here: the order in which
            // the paths were listed is kept only with their texts, by add().
            insert(shard, paths.keys[at[j]], 1);
        }
    }
}

std::vector<std::string> Baseline::gone_paths() const {
    std::vector<const Slot*> left;
    if (!keep_paths_)
        return {};
    for (const Shard& shard : shards_)
        for (const Slot& slot : shard.slots)
            if (slot.order != 0 && slot.count > 0)
                left.push_back(&slot);
    std::sort(left.begin(), left.end(),
              [](const Slot* a, const Slot* b) { return a->order < b->order; });
    std::vector<std::string> out;
    for (const Slot* e : left) {
        const std::size_t i = e->order - 1;
        const std::uint64_t at = starts_[i];
        const std::uint64_t end = i + 1 < starts_.size() ? starts_[i + 1] : texts_.size();
        std::string_view key = std::string_view(texts_).substr(at, end - at);
        std::string shown;
        if (!key.empty() && key[0] == kExact) {
            key.remove_prefix(1);
#ifdef _WIN32
            std::wstring units;
            for (std::size_t i = 0; i + 1 < key.size(); i += 2)
                units.push_back(
                    static_cast<wchar_t>(static_cast<unsigned char>(key[i]) |
                                         (static_cast<unsigned char>(key[i + 1]) << 8)));
            shown = display_utf8(units);
#else
            shown = display_utf8(NativeView(key));
#endif
        } else {
            shown.assign(key);
        }
        for (std::uint32_t k = 0; k < e->count; ++k)
            out.push_back(shown);
    }
    return out;
}

bool Baseline::load(const NativeString& file, std::string& error) {
    return open(file, error) && read(error);
}

bool Baseline::open(const NativeString& file, std::string& error) {
    file_ = file;
    in_.open(std::filesystem::path(file), std::ios::binary);
    if (!in_) {
        error = "cannot open " + display_utf8(file);
        return false;
    }
    return true;
}

namespace {

// A block of the list as read: its bytes are read into without being zeroed first, and its
// room is used again block after block, so that reading costs the copy from the system and
// no more.
class Text {
  public:
    std::string_view view() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    char* data() { return data_.get(); }
    // Room for at least `bytes`, what is held kept; a little more than asked, so that a block
    // whose carried-over tail is a few bytes longer than the last one's fits all the same.
    void reserve(std::size_t bytes) {
        if (bytes <= capacity_)
            return;
        const std::size_t room = bytes + bytes / 4;
        std::unique_ptr<char[]> bigger(new char[room]);
        if (size_ > 0)
            std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = room;
    }
    // Within the room reserved.
    void resize(std::size_t bytes) { size_ = bytes; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// A block of records parsed and hashed on a worker, with where the list stood after it.
struct Parsed {
    bool ok = false;
    std::string error;
};

// A few threads for the whole list, taking the blocks' tasks in the order given. Destroyed,
// it ends once each task under way is done; a task not begun is dropped (its future then
// holds no value, and nothing waits for it).
class BlockWorkers {
  public:
    explicit BlockWorkers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break; // fewer, or none: the reading thread does the tasks itself
            }
        }
    }
    ~BlockWorkers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    BlockWorkers(const BlockWorkers&) = delete;
    BlockWorkers& operator=(const BlockWorkers&) = delete;

    std::future<Parsed> submit(std::function<Parsed()> task) {
        std::packaged_task<Parsed()> packaged(std::move(task));
        std::future<Parsed> result = packaged.get_future();
        if (threads_.empty()) {
            packaged();
            return result;
        }
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(packaged));
        }
        ready_.notify_one();
        return result;
    }

  private:
    void run() {
        for (;;) {
            std::packaged_task<Parsed()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (stopping_)
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<Parsed()>> tasks_;
    bool stopping_ = false;
};

} // namespace

bool Baseline::read(std::string& error) {
    std::ifstream& in = in_;
    const NativeString& file = file_;
    std::error_code size_error;
    const std::uint64_t file_size =
        std::filesystem::file_size(std::filesystem::path(file), size_error);
    // Read a block at a time; whole records (lines, or CSV records whose line breaks lie
    // outside quotes) are parsed, the rest waits for the next block. Once the kind of the
    // list and its header are known, the blocks are parsed and hashed on workers, a few at a
    // time, and their paths added here, in the list's order.
    auto buffer = std::make_unique<Text>();
    std::size_t scanned = 0;
    bool quoted = false;
    State state;
    std::uint64_t consumed = 0;
    // A block's text, paths and state, which its worker writes into until its task is done.
    struct Work {
        std::unique_ptr<Text> text;
        std::unique_ptr<Paths> paths;
        std::unique_ptr<State> after;
        std::future<Parsed> parsed;
    };
    std::deque<Work> work;
    std::vector<std::future<Parsed>> tables;        // the tables made at their first size
    std::vector<std::unique_ptr<Text>> spare_texts; // blocks' buffers, used again
    std::vector<std::unique_ptr<Paths>> spare_paths;
    const std::size_t in_flight =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kWorkers);
    // After `work`: destroyed first, it waits for each task under way (invariant 3).
    BlockWorkers workers(std::thread::hardware_concurrency() > 1 ? in_flight : 0);
    auto collect_oldest = [&]() {
        Work w = std::move(work.front());
        work.pop_front();
        Parsed parsed = w.parsed.get();
        if (!parsed.ok) {
            // Parsed again from where the list stood before it, for the line's number.
            Paths ignored;
            parse_records(w.text->view(), state, error, ignored);
            error = display_utf8(file) + ": " + error;
            return false;
        }
        if (keep_paths_) {
            merge(*w.paths, state);
        } else {
            // The worker added all but a rules run's first row, which may be one of the hit
            // that ended the block before.
            const Paths& paths = *w.paths;
            std::size_t added = paths.size();
            if (state.per_rule && paths.size() > 0) {
                --added;
                if (!(merged_any_ && paths.at(0) == last_merged_)) {
                    const std::size_t s = shard_of(paths.keys[0]);
                    std::lock_guard lock(locks_[s]);
                    insert(shards_[s], paths.keys[0], 1);
                    ++added;
                }
            }
            earlier_ += added;
            if (paths.size() > 0) {
                last_merged_.assign(paths.at(paths.size() - 1));
                merged_any_ = true;
            }
        }
        state.line_no += w.after->line_no;
        w.text->resize(0);
        spare_texts.push_back(std::move(w.text));
        w.paths->bytes.clear();
        w.paths->ends.clear();
        w.paths->keys.clear();
        spare_paths.push_back(std::move(w.paths));
        return true;
    };
    for (;;) {
        const std::size_t had = buffer->size();
        buffer->reserve(had + kReadBlock);
        in.read(buffer->data() + had, static_cast<std::streamsize>(kReadBlock));
        const auto got = static_cast<std::size_t>(in.gcount());
        buffer->resize(had + got);
        const std::string_view in_buffer = buffer->view();
        const bool last = got < kReadBlock;
        if (in.bad()) {
            error = "cannot read " + display_utf8(file);
            return false;
        }
        std::size_t cut = 0;
        const std::string_view fresh = in_buffer.substr(scanned);
        const std::size_t last_line_end = fresh.rfind('\n');
        if (state.stage == State::Json) {
            // Each line is a record: a quote in a string is escaped, so none spans lines.
            if (last_line_end != std::string_view::npos)
                cut = scanned + last_line_end + 1;
            scanned = in_buffer.size();
        } else if (!quoted && fresh.find('"') == std::string_view::npos) {
            // No quote at all in what came: every line end ends a record.
            if (last_line_end != std::string_view::npos)
                cut = scanned + last_line_end + 1;
            scanned = in_buffer.size();
        } else {
            for (; scanned < in_buffer.size(); ++scanned) {
                if (in_buffer[scanned] == '"')
                    quoted = !quoted;
                else if (in_buffer[scanned] == '\n' && !quoted)
                    cut = scanned + 1;
            }
        }
        if (last)
            cut = in_buffer.size();
        // The block goes on as it was read; what follows its last record is carried over
        // into a buffer of its own, ahead of the next read.
        std::unique_ptr<Text> next;
        if (spare_texts.empty()) {
            next = std::make_unique<Text>();
        } else {
            next = std::move(spare_texts.back());
            spare_texts.pop_back();
        }
        const std::string_view tail = in_buffer.substr(cut);
        next->resize(0);
        next->reserve(tail.size() + kReadBlock);
        if (!tail.empty())
            std::memcpy(next->data(), tail.data(), tail.size());
        next->resize(tail.size());
        std::unique_ptr<Text> block = std::move(buffer);
        block->resize(cut);
        buffer = std::move(next);
        const std::string_view text = block->view();
        scanned -= cut;
        consumed += cut;
        if (state.stage == State::Json || state.stage == State::Csv) {
            // A worker starts from where the list stands, except for the path before it: a
            // rules run's rows of one hit across two blocks are told apart in merge().
            State from = state;
            from.any = false;
            from.line_no = 0;
            std::unique_ptr<Paths> paths;
            if (spare_paths.empty()) {
                paths = std::make_unique<Paths>();
            } else {
                paths = std::move(spare_paths.back());
                spare_paths.pop_back();
            }
            auto after = std::make_unique<State>(from);
            const bool add = !keep_paths_;
            const std::size_t from_path = from.per_rule ? 1 : 0;
            std::future<Parsed> parsed = workers.submit([this, add, from_path, text = block.get(),
                                                         after = after.get(), paths = paths.get()] {
                Parsed p;
                p.ok = parse_records(text->view(), *after, p.error, *paths);
                if (p.ok) {
                    hash(*paths);
                    if (add)
                        add_block(*paths, from_path);
                }
                return p;
            });
            work.push_back(
                {std::move(block), std::move(paths), std::move(after), std::move(parsed)});
            while (work.size() > in_flight || (last && !work.empty()))
                if (!collect_oldest())
                    return false;
        } else {
            Paths paths;
            if (!parse_records(text, state, error, paths)) {
                error = display_utf8(file) + ": " + error;
                return false;
            }
            hash(paths);
            merge(paths, state);
            // The first records tell about how large the list is; their paths are the
            // shortest (the top folders come first), so half of that is room enough to start.
            // Tens of megabytes, zeroed: where workers add the keys, they make the tables side
            // by side, each under its lock, ahead of the blocks that add to them.
            if (paths.size() > 0 && !size_error && file_size > consumed) {
                const std::uint64_t each = room_for(paths.size() * file_size / consumed / 4);
                for (std::size_t s = 0; s < kShards; ++s) {
                    if (keep_paths_)
                        reserve_shard(s, each);
                    else
                        tables.push_back(workers.submit([this, s, each] {
                            reserve_shard(s, each);
                            return Parsed{true, {}};
                        }));
                }
            }
        }
        if (last)
            break;
    }
    if (state.stage == State::Start) {
        error = display_utf8(file) + ": empty file: no header row";
        return false;
    }
    return true;
}

bool Baseline::parse(std::string_view text, std::string& error) {
    State state;
    Paths paths;
    if (!parse_records(text, state, error, paths))
        return false;
    hash(paths);
    merge(paths, state);
    if (state.stage == State::Start) {
        error = "empty file: no header row";
        return false;
    }
    return true;
}

void Baseline::hash(Paths& paths) {
    // A list's paths come in the order of its walk: each shares its folder's with the last.
    KeyMaker maker;
    paths.keys.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        paths.keys[i] = maker.of(paths.at(i));
}

void Baseline::merge(const Paths& paths, const State& state) {
    // The slots are far apart in a table of tens of megabytes: each is asked for from memory
    // a few paths ahead of its turn, so that the lookups wait for memory side by side.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i + kAhead < paths.size())
            prefetch_line(first_slot(paths.keys[i + kAhead]));
        // A rules run's rows of one hit, the first of a block being one of the block before.
        if (i == 0 && state.per_rule && merged_any_ && paths.at(0) == last_merged_)
            continue;
        add(paths.keys[i], paths.at(i));
    }
    if (paths.size() > 0) {
        last_merged_.assign(paths.at(paths.size() - 1));
        merged_any_ = true;
    }
}

bool Baseline::parse_records(std::string_view text, State& state, std::string& error, Paths& out) {
    if (state.stage == State::Start) {
        if (text.substr(0, kBom.size()) == kBom)
            text.remove_prefix(kBom.size());
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos)
            return true; // nothing yet
        state.stage = text[first] == '{' ? State::Json : State::CsvHeader;
        // A JSON value other than an object is no list of either kind.
        const std::string_view line = text.substr(first, text.find('\n', first) - first);
        if (state.stage == State::CsvHeader && looks_like_json(line)) {
            error = "line 1 is no JSON object with a path: " + what_was_found(line);
            return false;
        }
    }
    if (state.stage == State::Json) {
        std::string path, exact;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos)
                end = text.size();
            const std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            ++state.line_no;
            if (line.find_first_not_of(" \t\r") == std::string_view::npos)
                continue;
            // A list from a run that writes the header record starts with it; one from before
            // starts with its first hit.
            if (!state.any && json_member(line, "record", path) && path == "header") {
                state.any = true;
                std::string schema;
                if (!json_member(line, "schema", schema) || schema != kScanSchema) {
                    error = "line " + std::to_string(state.line_no) + " is a header record " +
                            (schema.empty() ? std::string("without a schema")
                                            : "of schema '" + schema + "'") +
                            ", not of " + kScanSchema + ": a list this version cannot read";
                    return false;
                }
                continue;
            }
            state.any = true;
            if (!json_path(line, path, exact)) {
                error = "line " + std::to_string(state.line_no) +
                        " is no JSON object with a path: " + what_was_found(line);
                return false;
            }
            if (exact.empty())
                out.push(path);
            else
                out.push(kExact + exact);
        }
        return true;
    }
    std::size_t pos = 0;
    std::vector<std::string> fields;
    bool cut = false;
    auto cut_short = [&] {
        error = "the file ends inside a quoted field, cut short: its last path is not known";
        return false;
    };
    if (state.stage == State::CsvHeader) {
        if (!csv_record(text, pos, fields, cut))
            return true;
        if (cut)
            return cut_short();
        state.column = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == "path")
                state.column = i;
            state.per_rule |= fields[i] == "rule";
        }
        if (state.column == fields.size()) {
            std::string header;
            for (const std::string& f : fields)
                header += (header.empty() ? "" : ",") + f;
            error = "no path column in the header row: " + what_was_found(header);
            return false;
        }
        state.stage = State::Csv;
    }
    // A rules run writes one row per rule broken: the rows of one hit follow each other.
    auto take = [&](std::string_view path) {
        if (state.per_rule) {
            if (state.any && path == state.last)
                return;
            state.last.assign(path);
        }
        state.any = true;
        out.push(path);
    };
    while (pos < text.size()) {
        // Most records are one line without a quote: their fields are cut out where they lie.
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (line.find('"') == std::string_view::npos) {
            pos = end == std::string_view::npos ? text.size() : end + 1;
            if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
                line.remove_suffix(1); // CR LF; a lone CR elsewhere is text
            if (line.empty())
                continue; // an empty line
            std::size_t from = 0;
            for (std::size_t i = 0; i < state.column && from != std::string_view::npos; ++i) {
                from = line.find(',', from);
                if (from != std::string_view::npos)
                    ++from;
            }
            if (from == std::string_view::npos)
                continue; // no such column in this row
            const std::size_t to = line.find(',', from);
            take(line.substr(from, to == std::string_view::npos ? to : to - from));
            continue;
        }
        if (!csv_record(text, pos, fields, cut))
            break;
        if (cut)
            return cut_short();
        if (fields.size() == 1 && fields[0].empty())
            continue; // an empty last line
        if (state.column >= fields.size())
            continue;
        take(fields[state.column]);
    }
    return true;
}

void Baseline::keys(NativeView path, Lookup& lookup, KeyMaker& maker) {
    lookup.located = false;
#ifndef _WIN32
    // Most paths are ASCII, which is its own shown text: hashed where it lies, not copied.
    if (Key k; maker.of_ascii(path, k)) {
        lookup.keys = 1;
        lookup.key[0][0] = k.a;
        lookup.key[0][1] = k.b;
        return;
    }
#endif
    std::string& scratch = maker.scratch_;
    scratch.clear();
    append_display_utf8(scratch, path);
    auto put = [&](int i, const std::string& text) {
        const Key k = maker.of(text);
        lookup.key[i][0] = k.a;
        lookup.key[i][1] = k.b;
    };
    if (shows_itself(path, scratch)) {
        lookup.keys = 1;
        put(0, scratch);
        return;
    }
    // JSON Lines keep such a path exactly; a CSV has only its shown text.
    lookup.keys = 2;
    put(1, scratch);
    exact_key(path, scratch);
    put(0, scratch);
}

void Baseline::locate(Lookup* lookups, std::size_t count) {
    // As in merge(): each first slot is asked for a few lookups ahead of its turn.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < count + kAhead; ++i) {
        if (i < count)
            prefetch_line(first_slot({lookups[i].key[0][0], lookups[i].key[0][1]}));
        if (i < kAhead)
            continue;
        Lookup& l = lookups[i - kAhead];
        for (std::uint8_t k = 0; k < 2; ++k) {
            Slot* slot = k < l.keys ? find_slot({l.key[k][0], l.key[k][1]}) : nullptr;
            l.slot[k] = slot != nullptr && slot->order != 0 ? slot : nullptr;
        }
        l.located = true;
    }
}

bool Baseline::use(const Lookup& lookup) {
    for (Slot* slot : lookup.slot) {
        if (slot != nullptr && slot->count > 0) {
            --slot->count;
            ++matched_;
            return true;
        }
    }
    return false;
}

void Baseline::prefetch(const Lookup& lookup) {
    if (lookup.slot[0] != nullptr)
        prefetch_line(lookup.slot[0]);
}

bool Baseline::seen(NativeView path) {
    Lookup lookup;
    keys(path, lookup, maker_);
    locate(&lookup, 1);
    return use(lookup);
}

} // namespace kestovar
