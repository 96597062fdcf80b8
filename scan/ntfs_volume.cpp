/*
 * Reads an NTFS volume's master file table into memory and answers questions about folders from
 * it. Volume::load() runs a Loader, which takes the geometry from the boot sector, finds the
 * table's clusters, reads the case table, and parses the records in parallel into parts.
 * Volume::build() then joins extension records to their bases and groups the names by parent
 * folder, and sort_all() puts each group in index order. After that, children() and find() work
 * from memory alone. Damage in the boot sector, record 0 or the case table fails the load; damage
 * in another record is noted and that record skipped.
 */
#include "ntfs_volume.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace kestovar::ntfs {

namespace {

// Values are put together byte by byte, so they may lie at any address and the result does not
// depend on the machine's byte order.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

constexpr std::uint32_t kAttrList = 0x20;
constexpr std::uint32_t kFileName = 0x30;
constexpr std::uint32_t kData = 0x80;
constexpr std::uint32_t kReparse = 0xC0;
constexpr std::uint32_t kEnd = 0xFFFFFFFF;
constexpr std::uint8_t kDosNamespace = 2;
constexpr std::uint32_t kNameSurrogate = 0x20000000;
// A file reference holds a record number in its low 48 bits and a sequence number in the upper 16.
// This mask takes the record number.
constexpr std::uint64_t kRecordMask = 0xFFFFFFFFFFFFull;
constexpr std::uint32_t kUpCaseRecord = 10;
// The fix-ups cover the last two bytes of every 512 bytes, whatever the sector size.
constexpr std::uint32_t kStride = 512;
constexpr std::size_t kChunk = 1u << 20;
constexpr unsigned kThreads = 8;

// A stretch of clusters: vcn counts from the start of the attribute, lcn from the start of the
// volume. A sparse run has no place on the volume, and its lcn is 0 and must not be used.
struct Run {
    std::uint64_t vcn;
    std::uint64_t lcn;
    std::uint64_t length;
    bool sparse;
};

// One attribute inside a record that has passed check_record().
struct Attr {
    // Points into the record's buffer, so an Attr is good only until that buffer is refilled or
    // freed.
    const std::uint8_t* p;
    std::uint32_t length;
    std::uint32_t type() const { return le32(p); }
    bool resident() const { return p[8] == 0; }
    std::uint8_t name_length() const { return p[9]; }
    // A resident value, or empty when it would lie outside the attribute.
    std::span<const std::uint8_t> value() const {
        if (length < 0x18)
            return {};
        const std::uint32_t size = le32(p + 0x10);
        const std::uint16_t at = le16(p + 0x14);
        // Compared by subtraction, since at + size could wrap for a damaged size.
        if (at > length || size > length - at)
            return {};
        return {p + at, size};
    }
};

std::string number(std::uint64_t n) {
    return std::to_string(n);
}

} // namespace

// Fills one Volume from one source. It holds only references to both, plus the geometry and run
// list that are needed while loading, so it lives no longer than Volume::load().
class Loader {
  public:
    Loader(ByteSource& source, Volume& v, std::string& error, const std::atomic<bool>* stop)
        : src_(source), v_(v), error_(error), stop_(stop) {}

    // The order matters: mft_runs() needs the cluster and record sizes from boot(), and upcase()
    // and scan() read through the run list that mft_runs() builds. The first step to fail leaves
    // its reason in error_ and stops the rest.
    bool run() { return boot() && mft_runs() && upcase() && scan(); }

  private:
    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    bool boot() {
        std::uint8_t b[512];
        SysError e;
        if (!src_.read(0, b, sizeof b, e))
            return fail("its boot sector cannot be read: " + e.reason);
        if (std::memcmp(b + 3, "NTFS    ", 8) != 0)
            return fail("not an NTFS volume (no NTFS boot sector)");
        const std::uint32_t sector = le16(b + 0x0B);
        const std::uint8_t spc = b[0x0D];
        // A power of two has a single bit set, so x & (x - 1) is zero for it. The same test is
        // used for the cluster and record sizes below.
        if (sector < 256 || sector > 4096 || (sector & (sector - 1)))
            return fail("the boot sector gives a bad sector size");
        if (spc > 0x80 && 256 - spc > 12)
            return fail("the boot sector gives a bad cluster size");
        // Values above 0x80 are negative powers of two: 0xF4 is 244, giving 1 << 12 = 4096
        // sectors. The check above limits the exponent to 12, so the shift stays in range.
        const std::uint64_t per_cluster = spc <= 0x80 ? spc : (1ull << (256 - spc));
        cluster_ = per_cluster * sector;
        if (cluster_ == 0 || cluster_ > (2u << 20) || (cluster_ & (cluster_ - 1)))
            return fail("the boot sector gives a bad cluster size");
        // Positive counts clusters per record, negative is a power of two in bytes: 0xF6 is -10,
        // so 1024 bytes. Zero, or a shift of 32 and more, leaves record_size_ at 0, which the next
        // check refuses.
        const std::int8_t cpr = static_cast<std::int8_t>(b[0x40]);
        if (cpr > 0)
            record_size_ = static_cast<std::uint64_t>(cpr) * cluster_;
        else if (cpr < 0 && -cpr < 32)
            record_size_ = 1ull << -cpr;
        if (record_size_ < kStride || record_size_ > 65536 || (record_size_ & (record_size_ - 1)))
            return fail("the boot sector gives a bad file record size");
        // Rounded down to whole clusters. Run lists are checked against this count, so it bounds
        // where the table may be read from.
        clusters_ = le64(b + 0x28) / per_cluster;
        mft_lcn_ = le64(b + 0x30);
        if (clusters_ == 0 || mft_lcn_ >= clusters_)
            return fail("the boot sector puts the master file table outside the volume");
        return true;
    }

    // Applies the fix-ups of record `n` in place.
    bool fixup(std::uint8_t* rec, std::string& why) const {
        const std::uint16_t at = le16(rec + 4);
        const std::uint16_t count = le16(rec + 6);
        // There must be one entry per 512 bytes plus the check value itself: 3 for a 1024-byte
        // record. The array must start past the header fields and end before byte 510, since the
        // loop below overwrites the last two bytes of the first stride and would otherwise change
        // the array.
        if (count != record_size_ / kStride + 1 || (at & 1) || at < 0x28 ||
            at + 2u * count > kStride - 2) {
            why = "its update sequence array is damaged";
            return false;
        }
        const std::uint8_t* usa = rec + at;
        for (std::uint32_t i = 1; i < count; ++i) {
            std::uint8_t* end = rec + i * kStride - 2;
            // Every stride must end in the check value from the array's first entry; the real
            // bytes, kept in the later entries, are then put back. A mismatch may come after
            // earlier strides were already restored, so a failed buffer cannot be tried again and
            // has to be read afresh.
            if (end[0] != usa[0] || end[1] != usa[1]) {
                why = "its update sequence does not match (a torn or damaged write)";
                return false;
            }
            end[0] = usa[2 * i];
            end[1] = usa[2 * i + 1];
        }
        return true;
    }

    // Checks the header of an in-use record, applies its fix-ups and lists its attributes.
    bool check_record(std::uint8_t* rec, std::uint64_t n, std::vector<Attr>& attrs,
                      std::string& why) const {
        if (!fixup(rec, why))
            return false;
        const std::uint16_t first = le16(rec + 0x14);
        const std::uint32_t used = le32(rec + 0x18);
        if (used > record_size_ || first < le16(rec + 4) || first + 8u > used || (first & 7)) {
            why = "its header is damaged";
            return false;
        }
        // The record's own number is there only in the longer header, which is told by the update
        // sequence array starting at 0x30 or later. A record that carries another number is
        // refused.
        if (le16(rec + 4) >= 0x30 && le32(rec + 0x2C) != static_cast<std::uint32_t>(n)) {
            why = "it carries the number " + number(le32(rec + 0x2C));
            return false;
        }
        attrs.clear();
        // Walks the attributes until the end marker. Once this succeeds, each Attr lies inside the
        // used part of the record and has room for its fixed header, which value(), decode() and
        // value_of() rely on.
        for (std::uint32_t p = first;;) {
            if (p + 4 > used) {
                why = "its attributes run past its end";
                return false;
            }
            if (le32(rec + p) == kEnd)
                return true;
            // The end marker needs only four bytes, so the full header is asked for only after the
            // marker has been ruled out.
            if (p + 0x18 > used) {
                why = "its attributes run past its end";
                return false;
            }
            const std::uint32_t length = le32(rec + p + 4);
            // The lower bound also guarantees progress: a length of 0 would keep p where it is for
            // ever.
            if (length < 0x18 || (length & 7) || length > used - p) {
                why = "an attribute of it runs past its end";
                return false;
            }
            const Attr a{rec + p, length};
            // A non-resident attribute needs the longer header of 0x40 bytes for its sizes, and
            // its run list must start inside it. decode() uses both without testing again.
            if (!a.resident() && (length < 0x40 || le16(a.p + 0x20) >= length)) {
                why = "an attribute of it is damaged";
                return false;
            }
            attrs.push_back(a);
            p += length;
        }
    }

    // Decodes a non-resident attribute's run list, appending to `runs`.
    bool decode(const Attr& a, std::vector<Run>& runs, std::string& why) const {
        const std::uint64_t lowest = le64(a.p + 0x10);
        const std::uint64_t highest = le64(a.p + 0x18);
        const std::uint8_t* p = a.p + le16(a.p + 0x20);
        const std::uint8_t* end = a.p + a.length;
        // vcn starts at the attribute's lowest cluster, not at 0, so that a continuation held in
        // an extension record can be appended to runs already decoded.
        std::uint64_t vcn = lowest;
        std::int64_t lcn = 0;
        while (p < end && *p) {
            // The low half of the header byte is the size of the length field, the high half that
            // of the offset field. For 21 08 00 04 the length is 8 and the offset 0x0400, so the
            // run starts at cluster 1024. If 11 04 F0 follows, F0 is -16 and the next run is 4
            // clusters at 1008.
            const unsigned lb = *p & 15, ob = *p >> 4;
            if (lb == 0 || lb > 8 || ob > 8 || static_cast<std::size_t>(end - p) < 1 + lb + ob) {
                why = "a run list is damaged";
                return false;
            }
            std::uint64_t length = 0;
            for (unsigned i = 0; i < lb; ++i)
                length |= static_cast<std::uint64_t>(p[1 + i]) << (8 * i);
            std::uint64_t delta = 0;
            for (unsigned i = 0; i < ob; ++i)
                delta |= static_cast<std::uint64_t>(p[1 + lb + i]) << (8 * i);
            // p[lb + ob] is the last, most significant offset byte. With eight bytes there is
            // nothing to extend, and shifting by 64 would be undefined.
            if (ob > 0 && ob < 8 && (p[lb + ob] & 0x80))
                delta |= ~0ull << (8 * ob); // sign-extended
            if (length == 0 || length > clusters_ || vcn + length < vcn) {
                why = "a run list is damaged";
                return false;
            }
            // Offsets are relative to the previous run that had one. A run without an offset is
            // sparse and leaves lcn as it is for the next.
            if (ob > 0) {
                lcn += static_cast<std::int64_t>(delta);
                if (lcn < 0 || static_cast<std::uint64_t>(lcn) >= clusters_ ||
                    length > clusters_ - static_cast<std::uint64_t>(lcn)) {
                    why = "a run list points outside the volume";
                    return false;
                }
            }
            runs.push_back({vcn, ob ? static_cast<std::uint64_t>(lcn) : 0, length, ob == 0});
            vcn += length;
            p += 1 + lb + ob;
        }
        // The lengths must add up to the range the header claims. A list that ends early or runs
        // on is refused, not used in part.
        if (vcn != highest + 1) {
            why = "a run list does not cover its attribute";
            return false;
        }
        return true;
    }

    // Reads bytes [offset, offset + size) of an attribute's data through its runs.
    bool read_runs(const std::vector<Run>& runs, std::uint64_t offset, std::uint8_t* out,
                   std::size_t size, std::string& why) {
        while (size > 0) {
            const std::uint64_t vcn = offset / cluster_;
            // Finds the first run that starts after vcn; the one before it is the only run that
            // can hold it. This needs runs in rising order of vcn, which decode() produces by
            // appending.
            auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                                       [](std::uint64_t x, const Run& r) { return x < r.vcn; });
            if (it == runs.begin() || vcn >= (it - 1)->vcn + (it - 1)->length) {
                why = "its data lies beyond its run list";
                return false;
            }
            const Run& r = *(it - 1);
            // With 4096-byte clusters and runs starting at cluster 0 and 4, offset 20000 is in
            // cluster 4, so within is 20000 - 16384 = 3616. A request that crosses the end of a
            // run is finished in the next turn.
            const std::uint64_t within = offset - r.vcn * cluster_;
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(size, r.length * cluster_ - within));
            if (r.sparse) {
                std::memset(out, 0, take);
            } else {
                SysError e;
                if (!src_.read(r.lcn * cluster_ + within, out, take, e)) {
                    why = "it cannot be read: " + e.reason;
                    return false;
                }
            }
            out += take;
            offset += take;
            size -= take;
        }
        return true;
    }

    // The whole value of an attribute, resident or not, up to `most` bytes.
    bool value_of(const Attr& a, std::size_t most, std::vector<std::uint8_t>& out,
                  std::string& why) {
        if (a.resident()) {
            const auto v = a.value();
            // value() is empty both for a value of size 0 and for one outside the attribute; the
            // stored size tells the two apart.
            if (v.empty() && le32(a.p + 0x10) != 0) {
                why = "an attribute's value lies outside it";
                return false;
            }
            out.assign(v.begin(), v.begin() + std::min(v.size(), most));
            return true;
        }
        std::vector<Run> runs;
        // Only the piece that starts at cluster 0 carries the sizes read below and the beginning
        // of the data.
        if (le64(a.p + 0x10) != 0) {
            why = "an attribute begins elsewhere";
            return false;
        }
        if (!decode(a, runs, why))
            return false;
        const std::uint64_t size = le64(a.p + 0x30);
        // Limited by most before allocating, so a damaged size field cannot ask for a huge buffer.
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, most)));
        return read_runs(runs, 0, out.data(), out.size(), why);
    }

    // The result points into attrs and is valid only until that vector changes. With several
    // matches the first is taken.
    const Attr* unnamed(const std::vector<Attr>& attrs, std::uint32_t type) const {
        for (const Attr& a : attrs)
            if (a.type() == type && a.name_length() == 0)
                return &a;
        return nullptr;
    }

    bool mft_runs() {
        std::vector<std::uint8_t> rec(record_size_);
        SysError e;
        // Record 0 describes where the table lies, itself included, so it alone is read straight
        // from the boot sector's address and not through runs_.
        if (!src_.read(mft_lcn_ * cluster_, rec.data(), rec.size(), e))
            return fail("record 0 of the master file table cannot be read: " + e.reason);
        std::string why;
        std::vector<Attr> attrs;
        if (std::memcmp(rec.data(), "FILE", 4) != 0)
            why = "it has no FILE signature";
        else if (check_record(rec.data(), 0, attrs, why) && !unnamed(attrs, kData))
            why = "it has no $DATA";
        if (!why.empty())
            return fail("record 0 of the master file table: " + why);
        const Attr& data = *unnamed(attrs, kData);
        if (data.resident() || le64(data.p + 0x10) != 0 || !decode(data, runs_, why))
            return fail("record 0 of the master file table: " +
                        (why.empty() ? std::string("its $DATA is damaged") : why));
        const std::uint64_t allocated = le64(data.p + 0x28);
        const std::uint64_t size = le64(data.p + 0x30);
        // Records past the initialised size were never written; scan() does not read them.
        initialized_ = std::min(size, le64(data.p + 0x38));
        // A fragmented MFT keeps the rest of its runs in extension records, named by its
        // $ATTRIBUTE_LIST; each piece must start where the last ended.
        if (runs_.back().vcn + runs_.back().length < allocated / cluster_) {
            const Attr* list = unnamed(attrs, kAttrList);
            std::vector<std::uint8_t> entries;
            if (!list || !value_of(*list, 1u << 20, entries, why))
                return fail("record 0 of the master file table: its $DATA is cut short" +
                            (why.empty() ? std::string() : ": " + why));
            for (std::size_t p = 0; p + 0x1A <= entries.size();) {
                const std::uint16_t length = le16(&entries[p + 4]);
                if (length < 0x1A || p + length > entries.size())
                    return fail(
                        "record 0 of the master file table: its $ATTRIBUTE_LIST is damaged");
                const std::uint64_t vcn = le64(&entries[p + 8]);
                const std::uint64_t ext = le64(&entries[p + 0x10]) & kRecordMask;
                // Takes only unnamed $DATA pieces outside record 0 that start exactly where runs_
                // ends. The entry for the piece already decoded names record 0 and is passed over.
                if (le32(&entries[p]) == kData && entries[p + 6] == 0 && ext != 0 &&
                    vcn == runs_.back().vcn + runs_.back().length) {
                    std::vector<std::uint8_t> part(record_size_);
                    std::vector<Attr> pa;
                    // The extension record is itself read through the runs gathered so far, so it
                    // must lie in the part of the table already mapped. That is why the pieces are
                    // added one by one, in order.
                    if (!read_runs(runs_, ext * record_size_, part.data(), part.size(), why) ||
                        std::memcmp(part.data(), "FILE", 4) != 0 ||
                        !check_record(part.data(), ext, pa, why))
                        return fail("record " + number(ext) + " of the master file table: " +
                                    (why.empty() ? std::string("it has no FILE signature") : why));
                    const Attr* more = unnamed(pa, kData);
                    if (!more || more->resident() || le64(more->p + 0x10) != vcn ||
                        !decode(*more, runs_, why))
                        return fail("record " + number(ext) + " of the master file table: " +
                                    (why.empty() ? std::string("its $DATA is damaged") : why));
                }
                p += length;
            }
        }
        const std::uint64_t mapped = (runs_.back().vcn + runs_.back().length) * cluster_;
        // Counts only records that are both within the data size and covered by runs. With
        // 1024-byte records, a size of 10 MiB but 8 MiB mapped gives 8192 records.
        std::uint64_t count = std::min(size, mapped) / record_size_;
        if (count <= kUpCaseRecord || count > UINT32_MAX - 1)
            return fail("record 0 of the master file table gives it a bad size");
        // No cluster may hold two parts of the table: a run list that maps the same clusters
        // twice would list the same records twice.
        std::vector<Run> by_lcn;
        for (const Run& r : runs_)
            if (!r.sparse)
                by_lcn.push_back(r);
        std::sort(by_lcn.begin(), by_lcn.end(),
                  [](const Run& a, const Run& b) { return a.lcn < b.lcn; });
        // After sorting by lcn, comparing neighbours is enough to find an overlap. A run at 100 of
        // length 50 followed by one at 120 is refused, as 120 is below 150.
        for (std::size_t i = 1; i < by_lcn.size(); ++i)
            if (by_lcn[i].lcn < by_lcn[i - 1].lcn + by_lcn[i - 1].length)
                return fail("record 0 of the master file table: its run list maps clusters twice");
        for (const Run& r : runs_)
            if (!r.sparse)
                v_.mft_extents_.emplace_back(r.lcn * cluster_, r.length * cluster_);
        count_ = static_cast<std::uint32_t>(count);
        return true;
    }

    bool upcase() {
        std::vector<std::uint8_t> rec(record_size_);
        std::string why;
        std::vector<Attr> attrs;
        std::vector<std::uint8_t> table;
        // 131072 bytes hold one 16-bit entry for each possible UTF-16 unit. A shorter table is
        // taken from 256 bytes up; compare() and find() leave units beyond its end as they are.
        if (!read_runs(runs_, kUpCaseRecord * record_size_, rec.data(), rec.size(), why) ||
            std::memcmp(rec.data(), "FILE", 4) != 0 ||
            !check_record(rec.data(), kUpCaseRecord, attrs, why) || !unnamed(attrs, kData) ||
            !value_of(*unnamed(attrs, kData), 131072, table, why) || table.size() < 256)
            return fail("record 10 of the master file table ($UpCase): " +
                        (why.empty() ? std::string("it holds no case table") : why));
        v_.upcase_.resize(table.size() / 2);
        for (std::size_t i = 0; i < v_.upcase_.size(); ++i)
            v_.upcase_[i] = le16(&table[2 * i]);
        return true;
    }

    // What one chunk of records gave, merged in record order once all are read.
    struct Part : Volume::Part {
        std::vector<Volume::Extension> extensions;
        std::vector<std::pair<std::uint32_t, std::string>> problems;
    };

    void read_chunk(std::uint32_t first, std::uint32_t n, std::vector<std::uint8_t>& chunk,
                    std::vector<Attr>& attrs, Part& part) {
        std::string why;
        // The whole chunk is read at once for speed; the slower loop at the end runs only when
        // that fails.
        if (read_runs(runs_, std::uint64_t(first) * record_size_, chunk.data(),
                      std::size_t(n) * record_size_, why)) {
            std::vector<std::uint8_t> again;
            for (std::uint32_t i = 0; i < n; ++i) {
                if (parse(chunk.data() + std::size_t(i) * record_size_, first + i, attrs, part,
                          true))
                    continue;
                // parse() changes its buffer while applying fix-ups, so the second try needs the
                // bytes from the source again. This time first_try is off and a mismatch is
                // recorded as damage.
                again.resize(record_size_);
                if (read_runs(runs_, std::uint64_t(first + i) * record_size_, again.data(),
                              record_size_, why))
                    parse(again.data(), first + i, attrs, part);
                else
                    part.problems.emplace_back(first + i, why);
            }
            return;
        }
        // One record at a time, to name those that cannot be read.
        for (std::uint32_t i = 0; i < n; ++i) {
            // Each record goes to the start of the chunk buffer, over the one before. That is fine
            // because parse() copies what it keeps into part.
            if (read_runs(runs_, std::uint64_t(first + i) * record_size_, chunk.data(),
                          record_size_, why))
                parse(chunk.data(), first + i, attrs, part);
            else
                part.problems.emplace_back(first + i, why);
        }
    }

    // Chunks of records are read and parsed by up to kThreads threads at once (the source's
    // read() may be called from several); each writes only its own records' flags and its own
    // Part, so nothing is shared but the counter of chunks taken.
    bool scan() {
        // Sized for all count_ records, though only the first live ones are read. The rest keep
        // flags of 0 and so count as not in use.
        v_.sequence_.assign(count_, 0);
        v_.flags_.assign(count_, 0);
        const std::uint32_t live = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(count_, (initialized_ + record_size_ - 1) / record_size_));
        // Chunks of about kChunk bytes, and no more of them than a name's number can tell.
        const std::uint32_t per_chunk = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            {1, kChunk / record_size_, (live + Volume::kMostParts - 1) / Volume::kMostParts}));
        // Rounded up, so the last chunk may be shorter: 1,000,000 records in chunks of 1024 make
        // 977, the last with 576 records.
        const std::size_t chunks = (std::size_t(live) + per_chunk - 1) / per_chunk;
        std::vector<Part> parts(chunks);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> halted{false};
        std::mutex failure_mutex;
        std::exception_ptr failure;
        auto work = [&] {
            try {
                std::vector<std::uint8_t> chunk(std::size_t(per_chunk) * record_size_);
                std::vector<Attr> attrs;
                Part scratch;
                for (;;) {
                    // Each number is handed out once, so each element of parts has a single writer
                    // and needs no lock.
                    const std::size_t c = next.fetch_add(1);
                    if (c >= chunks || halted.load(std::memory_order_relaxed))
                        return;
                    // Tested once per chunk, so a stop request takes effect after at most one more
                    // chunk in each thread.
                    if (stop_ && stop_->load(std::memory_order_relaxed)) {
                        halted = true;
                        return;
                    }
                    const std::uint32_t first = static_cast<std::uint32_t>(c * per_chunk);
                    // Parsed into buffers of this thread's own, then copied at their size: what
                    // stays holds no room to grow, and leaves no gaps behind.
                    scratch.links.clear();
                    scratch.names.clear();
                    read_chunk(first, std::min(per_chunk, live - first), chunk, attrs, scratch);
                    Part& part = parts[c];
                    part.links.assign(scratch.links.begin(), scratch.links.end());
                    part.names.assign(scratch.names);
                    part.extensions = std::move(scratch.extensions);
                    part.problems = std::move(scratch.problems);
                    scratch.extensions.clear();
                    scratch.problems.clear();
                }
            } catch (...) { // out of memory: the others stop too, and it is thrown on
                // An exception leaving a thread's function would end the program, so it is carried
                // over to the calling thread. If several threads fail, the last one stored is
                // thrown.
                std::lock_guard lock(failure_mutex);
                failure = std::current_exception();
                halted = true;
            }
        };
        const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
            std::min(usable_cores(), kThreads), std::max<std::size_t>(chunks, 1)));
        std::vector<std::thread> pool;
        // Starts at 1 because the calling thread does a share of the work itself; with one chunk
        // no thread is started.
        for (unsigned i = 1; i < threads; ++i) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break; // the threads there are do the work
            }
        }
        work();
        // Joining comes before anything reads failure, halted or parts, so those reads need no
        // lock or further ordering.
        for (std::thread& t : pool)
            t.join();
        if (failure)
            std::rethrow_exception(failure);
        // With no exception stored, halted can only mean that a stop was asked for.
        if (halted)
            return fail("stopped");

        v_.parts_.resize(parts.size());
        // Merging in chunk order puts extensions_ in rising record order, which the binary search
        // in build() depends on, and lists problems in table order as well.
        for (std::size_t i = 0; i < parts.size(); ++i) {
            Part& part = parts[i];
            v_.names_ += part.links.size();
            v_.extensions_.insert(v_.extensions_.end(), part.extensions.begin(),
                                  part.extensions.end());
            for (const auto& [record, what] : part.problems)
                v_.problem(record, what);
            // The cast keeps only the links and names. A part's index here is later stored inside
            // link numbers, so parts must not be reordered or removed, even empty ones.
            v_.parts_[i] = std::move(static_cast<Volume::Part&>(part));
        }
        parts.clear();
        // build() goes first, as sort_all() needs the groups and flags it sets up.
        v_.build();
        v_.sort_all(threads);
        return true;
    }

    // Returns false, and notes nothing, for a record whose fix-ups do not match on a first
    // try: on a volume in use a record may be read while it is written, and is read again.
    bool parse(std::uint8_t* rec, std::uint32_t n, std::vector<Attr>& attrs, Part& part,
               bool first_try = false) {
        if (std::memcmp(rec, "FILE", 4) != 0) {
            if (std::memcmp(rec, "BAAD", 4) == 0)
                part.problems.emplace_back(n, "it is marked bad");
            return true; // never used
        }
        const std::uint16_t flags = le16(rec + 0x16);
        if (!(flags & 1))
            return true; // free: a deleted entry
        std::string why;
        if (!check_record(rec, n, attrs, why)) {
            if (first_try)
                return false;
            v_.flags_[n] = Volume::kDamaged;
            part.problems.emplace_back(n, why);
            return true;
        }
        const std::uint64_t base = le64(rec + 0x20);
        std::uint8_t f = Volume::kInUse | ((flags & 2) ? Volume::kFolder : 0);
        // A base number other than 0 marks an extension record, whose attributes belong to another
        // record. Its flags keep kExtension so that build() does not list it as an entry itself.
        if ((base & kRecordMask) != 0) {
            if ((base & kRecordMask) >= count_ || (base & kRecordMask) == n) {
                v_.flags_[n] = Volume::kDamaged;
                part.problems.emplace_back(n, "it names a base record outside the table");
                return true;
            }
            f |= Volume::kExtension;
            part.extensions.push_back({n, static_cast<std::uint32_t>(base & kRecordMask),
                                       static_cast<std::uint16_t>(base >> 48)});
        }
        // Remembers where this record's output begins. Damage may show only after some names were
        // added, and then all of them are taken back.
        const std::size_t links_before = part.links.size();
        const std::size_t names_before = part.names.size();
        // Undoes what this record added to part, then marks it. The extension to remove is the
        // last one in the list, because it was pushed for this same record.
        auto damaged = [&](const std::string& what) -> bool {
            part.links.resize(links_before);
            part.names.resize(names_before);
            if (f & Volume::kExtension)
                part.extensions.pop_back();
            v_.flags_[n] = Volume::kDamaged;
            part.problems.emplace_back(n, what);
            return true;
        };
        for (const Attr& a : attrs) {
            const std::uint32_t type = a.type();
            if (type == kFileName) {
                const auto value = a.value();
                if (!a.resident() || value.size() < 0x42)
                    return damaged("a $FILE_NAME of it is damaged");
                const std::uint8_t units = value[0x40];
                // 0x42 bytes come before the name: a name of 12 units needs 66 + 24 = 90 bytes.
                if (0x42u + 2u * units > value.size())
                    return damaged("a name is longer than its $FILE_NAME");
                if (value[0x41] == kDosNamespace)
                    continue; // the 8.3 twin of a long name
                if (units == 0)
                    return damaged("a name of it is empty");
                const std::uint64_t parent = le64(value.data());
                if ((parent & kRecordMask) >= count_)
                    continue; // an orphan: no such folder
                // build() packs the part's number and the link's index into 32 bits, so an index
                // has to fit in kLocalMask.
                if (part.links.size() > Volume::kLocalMask)
                    return damaged("too many names in one stretch of the table");
                const std::uint32_t at = static_cast<std::uint32_t>(part.names.size());
                for (std::uint32_t i = 0; i < units; ++i) {
                    const char16_t c = static_cast<char16_t>(le16(value.data() + 0x42 + 2 * i));
                    // Such a name could not be one step of a path: a NUL would end it early and a
                    // "/" would split it.
                    if (c == 0 || c == u'/')
                        return damaged("a name of it holds a NUL or a '/'");
                    part.names.push_back(c);
                }
                const std::uint8_t chars = static_cast<std::uint8_t>(
                    code_points(std::u16string_view(part.names).substr(at)));
                // One link is made per name, so a file with hard links appears once in each folder
                // that names it. The fourth field is the start of the name in names. The sequence
                // number of the parent goes into aux for now; build() checks it and then reuses
                // the field for the entry's kind.
                part.links.push_back({static_cast<std::uint32_t>(parent & kRecordMask), n, at,
                                      static_cast<std::uint16_t>(parent >> 48), units, chars});
            } else if (type == kReparse) {
                // The first four bytes are the reparse tag. Only tags with the name surrogate bit
                // stand for another place, as symbolic links and mount points do; an entry with
                // any other tag stays an ordinary file or folder.
                std::vector<std::uint8_t> head;
                if (!value_of(a, 4, head, why) || head.size() < 4)
                    return damaged("its $REPARSE_POINT is damaged" +
                                   (why.empty() ? "" : ": " + why));
                if (le32(head.data()) & kNameSurrogate)
                    f |= Volume::kLink;
            }
        }
        // Set only after all attributes have passed, so a record found damaged on the way never
        // looks in use.
        v_.flags_[n] = f;
        v_.sequence_[n] = le16(rec + 0x10);
        return true;
    }

  private:
    ByteSource& src_;
    Volume& v_;
    std::string& error_;
    const std::atomic<bool>* stop_;
    std::uint64_t cluster_ = 0;
    std::uint64_t record_size_ = 0;
    std::uint64_t clusters_ = 0;
    std::uint64_t mft_lcn_ = 0;
    std::uint64_t initialized_ = 0;
    std::uint32_t count_ = 0;
    std::vector<Run> runs_;

    friend class Volume;
};

// Returns null with the reason in error, and whatever was filled by then is dropped with v. A stop
// request during the scan ends the same way, while running out of memory is thrown.
std::unique_ptr<Volume> Volume::load(ByteSource& source, std::string& error,
                                     const std::atomic<bool>* stop) {
    std::unique_ptr<Volume> v(new Volume());
    Loader loader(source, *v, error, stop);
    if (!loader.run())
        return nullptr;
    return v;
}

void Volume::problem(std::uint64_t record, const std::string& what) {
    // Every problem is counted, but only the first kMostProblems are kept as text, so a badly
    // damaged volume does not fill memory with messages.
    ++damaged_;
    if (problems_.size() < kMostProblems)
        problems_.push_back("record " + number(record) + " of the master file table: " + what +
                            "; skipped");
}

// Joins extension records to their bases, then groups all links by parent with a counting sort:
// count per folder, add up to starting positions, place. Each folder's children end up as one
// stretch of order_, bounded by first_. It runs once per volume, since it overwrites fields of the
// links it reads.
void Volume::build() {
    const std::uint32_t count = static_cast<std::uint32_t>(flags_.size());
    // Extension records lend their names and reparse points to their base record, if it is
    // still the one they were written for.
    for (Extension& e : extensions_) {
        const std::uint8_t bf = flags_[e.base];
        // The base may have been freed, damaged or reused since. Its sequence number must then
        // match the one the extension was written for; 0 means none was stored. With the base set
        // to kNone, owner() makes the extension's names drop out.
        if (!(bf & kInUse) || (bf & kExtension) ||
            (e.base_sequence != 0 && sequence_[e.base] != e.base_sequence)) {
            e.base = kNone;
            continue;
        }
        if (flags_[e.record] & kLink)
            flags_[e.base] |= kLink;
    }
    auto owner = [&](std::uint32_t r) -> std::uint32_t {
        if (!(flags_[r] & kExtension))
            return r;
        // A binary search, valid because extensions_ is in rising record order.
        const auto it =
            std::lower_bound(extensions_.begin(), extensions_.end(), r,
                             [](const Extension& e, std::uint32_t x) { return e.record < x; });
        return it != extensions_.end() && it->record == r ? it->base : kNone;
    };
    first_.assign(std::size_t(count) + 2, 0);
    for (Part& part : parts_) {
        for (Link& l : part.links) {
            const std::uint32_t c = owner(l.child);
            const std::uint32_t p = l.parent;
            // Both ends must still exist: the child in use and not below kFirstUser, the parent a
            // folder in use whose sequence number matches. Without the last test, names left from
            // a deleted folder would show up in the one that reused its record.
            const bool listed = c != kNone && c >= kFirstUser && (flags_[c] & kInUse) &&
                                !(flags_[c] & kExtension) && (flags_[p] & kInUse) &&
                                (flags_[p] & kFolder) && !(flags_[p] & kExtension) &&
                                (l.aux == 0 || sequence_[p] == l.aux);
            l.child = c;
            if (!listed) {
                l.parent = kNone; // an orphan, or the name of a record that is gone
                continue;
            }
            // Counted two places ahead, so that after adding up, first_[p + 1] is where p's
            // children start, and after placing, where they end. With 3 children in folder 5 and 2
            // in folder 6 and no others, first_[6] goes from 0 to 3 and first_[7] from 3 to 5.
            ++first_[std::size_t(p) + 2];
        }
    }
    for (std::size_t i = 2; i < first_.size(); ++i)
        first_[i] += first_[i - 1];
    // The last element is the number of listed links, as it holds the sum of all the counts.
    order_.resize(first_.back());
    for (std::uint32_t k = 0; k < parts_.size(); ++k) {
        std::vector<Link>& links = parts_[k].links;
        for (std::uint32_t i = 0; i < links.size(); ++i) {
            Link& l = links[i];
            if (l.parent == kNone)
                continue;
            // Packs part and index into one number, and moves the folder's write position on by
            // one.
            order_[first_[std::size_t(l.parent) + 1]++] = (k << kLocalBits) | i;
            const std::uint8_t f = flags_[l.child];
            const EntryKind kind =
                (f & kLink)     ? ((f & kFolder) ? EntryKind::DirectoryLink : EntryKind::Other)
                : (f & kFolder) ? EntryKind::Directory
                                : EntryKind::Other;
            // The sequence number held here has been checked above and is not needed again, so its
            // place is taken by the entry's kind.
            l.aux = static_cast<std::uint16_t>(kind);
        }
    }
    first_.pop_back(); // first_[r] is now where r's children begin
    extensions_.clear();
    extensions_.shrink_to_fit();
    sequence_.clear(); // needed no more
    sequence_.shrink_to_fit();
}

void Volume::sort_all(unsigned threads) {
    const std::uint32_t count = static_cast<std::uint32_t>(flags_.size());
    constexpr std::uint32_t kStep = 4096;
    std::atomic<std::uint32_t> next{0};
    auto work = [&] {
        for (;;) {
            // Threads take 4096 records at a time. Every record belongs to one thread, so the
            // stretches of order_ being sorted do not overlap.
            const std::uint32_t begin = next.fetch_add(kStep);
            if (begin >= count)
                return;
            for (std::uint32_t r = begin; r < std::min(count, begin + kStep); ++r)
                if (first_[std::size_t(r) + 1] - first_[r] > 1)
                    children(r); // each thread writes only the flags of its own records
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : pool)
        t.join();
}

// Gives a folder's entries in index order, as packed link numbers and not record numbers. It sorts
// on first use and notes that in the flags, so it is not a mere read: two threads must not ask for
// the same unsorted folder at once. sort_all() has already sorted each folder with more than one
// entry.
std::span<const std::uint32_t> Volume::children(std::uint32_t dir) {
    if (dir >= flags_.size())
        return {};
    const auto begin = order_.begin() + first_[dir];
    const auto end = order_.begin() + first_[std::size_t(dir) + 1];
    if (!(flags_[dir] & kSorted)) {
        std::sort(begin, end, [this](std::uint32_t a, std::uint32_t b) {
            return compare(name(a), name(b)) < 0;
        });
        flags_[dir] |= kSorted;
    }
    return {&*begin, static_cast<std::size_t>(end - begin)};
}

// Orders names by upper-cased units, then by length, and only then by the raw units. "abc" comes
// before "ABD", and "File" before "file" because F (0x46) is below f (0x66). The result is 0 only
// for identical names, so names differing in case alone still have a fixed order.
int Volume::compare(std::u16string_view a, std::u16string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    const std::size_t table = upcase_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = a[i], y = b[i];
        if (x == y)
            continue;
        const std::uint16_t ux = x < table ? upcase_[x] : x;
        const std::uint16_t uy = y < table ? upcase_[y] : y;
        if (ux != uy)
            return ux < uy ? -1 : 1;
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// An exact match wins wherever it stands; otherwise the first entry equal after upper-casing is
// returned, or kNone. For "readme" in a folder with "README" and "Readme", that is "README", which
// sorts first.
std::uint32_t Volume::find(std::uint32_t dir, std::u16string_view wanted) {
    std::uint32_t folded = kNone;
    const std::size_t table = upcase_.size();
    for (const std::uint32_t link : children(dir)) {
        const std::u16string_view n = name(link);
        if (n == wanted)
            return link;
        // Once a folded match is held, the loop goes on only to look for an exact one.
        if (folded != kNone || n.size() != wanted.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i) {
            const char16_t x = n[i], y = wanted[i];
            same = x == y || (x < table ? upcase_[x] : x) == (y < table ? upcase_[y] : y);
        }
        if (same)
            folded = link;
    }
    return folded;
}

// Adds up capacity and not size, so room reserved but unused is counted too.
std::size_t Volume::memory() const {
    std::size_t bytes = sequence_.capacity() * 2 + flags_.capacity() + first_.capacity() * 4 +
                        order_.capacity() * 4 + upcase_.capacity() * 2 +
                        parts_.capacity() * sizeof(Part);
    for (const Part& p : parts_)
        bytes += p.links.capacity() * sizeof(Link) + p.names.capacity() * 2;
    return bytes;
}

// Counts a surrogate pair as one and a lone surrogate as one, which is the same number of
// characters that append_native() produces for the name.
std::uint64_t code_points(std::u16string_view name) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        ++n;
        if (name[i] >= 0xD800 && name[i] < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
            name[i + 1] < 0xE000)
            ++i;
    }
    return n;
}

void append_native(NativeString& out, std::u16string_view name) {
#ifdef _WIN32
    // Copied unit for unit, lone surrogates included, so that the path still names the same entry
    // to the system.
    out.append(name.begin(), name.end());
#else
    // Converts to UTF-8, joining pairs. A lone surrogate has no UTF-8 form and becomes U+FFFD, so
    // two names that differ only there come out alike.
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c < 0xE000) {
            if (c < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000)
                c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
            else
                c = 0xFFFD;
        }
        append_utf8(out, c);
    }
#endif
}

std::u16string utf16_of(NativeView name) {
#ifdef _WIN32
    return std::u16string(name.begin(), name.end());
#else
    // Bytes that are not well-formed UTF-8 become U+FFFD here, as in shown text.
    return display_text(name);
#endif
}

} // namespace kestovar::ntfs
