#include "zip_package.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace kestovar {

namespace {

// 1980-01-01 00:00, the earliest DOS date: no time zone can shift it.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kDosTime = 0;
// Fast deflate: the parts are plain XML and compress well at any level.
constexpr int kLevel = 1;

constexpr std::uint16_t kDeflated = 8;
// General purpose flags of a part deflated here at a fast level (bits 1-2: "super fast"), as
// libzip sets them; a part deflated beforehand carries none.
constexpr std::uint16_t kFastFlags = 2 << 1;
constexpr std::uint16_t kNeedsDeflate = 20;
constexpr std::uint16_t kNeedsZip64 = 45;
// Made by: version 6.3 of the format, on Unix, which is what libzip states on every system;
// the files read and write for everyone, as a plain file would.
constexpr std::uint16_t kMadeBy = (3 << 8) | 63;
constexpr std::uint32_t kExternalAttributes = 0100666u << 16;
constexpr std::uint64_t k32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kZip64Extra = 0x0001;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint32_t low32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min(v, k32));
}

// Deflates a small part whole, as libzip does: raw deflate, the largest memory level.
bool deflate_whole(const std::string& input, std::string& out) {
    z_stream z{};
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.resize(deflateBound(&z, static_cast<uLong>(input.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

} // namespace

bool ZipWriter::add(std::string& out, const PackagePart& part, std::string& error) {
    Entry entry;
    entry.name = part.name;
    entry.offset = at_;
    std::string deflated;
    const std::string* data = &part.data;
    if (part.deflated) {
        entry.crc = part.crc;
        entry.size = part.size;
        entry.compressed = part.data.size() + part.spooled;
    } else {
        // Parts compressed here are small (well within 4 GiB): the whole of them in one call.
        if (part.data.size() > std::numeric_limits<uInt>::max() / 2 ||
            !deflate_whole(part.data, deflated)) {
            error = "the document could not be compressed";
            return false;
        }
        entry.flags = kFastFlags;
        entry.crc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(part.data.data()), part.data.size()));
        entry.size = part.data.size();
        entry.compressed = deflated.size();
        data = &deflated;
    }
    // A size of exactly 0xffffffff is written as "see the Zip64 record" too, with the record
    // that says it (libzip 1.7 writes an empty record there, which leaves the size unknown).
    const bool big = entry.size >= k32 || entry.compressed >= k32;

    const std::size_t start = out.size();
    put32(out, 0x04034b50);
    put16(out, big ? kNeedsZip64 : kNeedsDeflate);
    put16(out, entry.flags);
    put16(out, kDeflated);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, entry.crc);
    // A local Zip64 record holds both sizes, and then both standard fields say so.
    put32(out, big ? static_cast<std::uint32_t>(k32) : low32(entry.compressed));
    put32(out, big ? static_cast<std::uint32_t>(k32) : low32(entry.size));
    put16(out, static_cast<std::uint16_t>(entry.name.size()));
    put16(out, big ? 20 : 0);
    out.append(entry.name);
    if (big) {
        put16(out, kZip64Extra);
        put16(out, 16);
        put64(out, entry.size);
        put64(out, entry.compressed);
    }
    out.append(*data);
    at_ += (out.size() - start) + part.spooled;
    entries_.push_back(std::move(entry));
    return true;
}

void ZipWriter::finish(std::string& out) const {
    const std::uint64_t directory_at = at_;
    const std::size_t start = out.size();
    bool any_zip64 = false;
    for (const Entry& e : entries_) {
        // The Zip64 record holds just the values that do not fit.
        std::string extra;
        if (e.size >= k32)
            put64(extra, e.size);
        if (e.compressed >= k32)
            put64(extra, e.compressed);
        if (e.offset >= k32)
            put64(extra, e.offset);
        const bool zip64 = !extra.empty();
        any_zip64 = any_zip64 || zip64;
        put32(out, 0x02014b50);
        put16(out, kMadeBy);
        put16(out, zip64 ? kNeedsZip64 : kNeedsDeflate);
        put16(out, e.flags);
        put16(out, kDeflated);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, e.crc);
        put32(out, low32(e.compressed));
        put32(out, low32(e.size));
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, zip64 ? static_cast<std::uint16_t>(extra.size() + 4) : 0);
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        put32(out, kExternalAttributes);
        put32(out, low32(e.offset));
        out.append(e.name);
        if (zip64) {
            put16(out, kZip64Extra);
            put16(out, static_cast<std::uint16_t>(extra.size()));
            out.append(extra);
        }
    }
    const std::uint64_t directory_size = out.size() - start;
    const std::uint64_t count = entries_.size();
    // Any Zip64 entry brings the Zip64 end records, as with libzip.
    if (any_zip64 || count > 0xffff || directory_size > k32 || directory_at > k32) {
        const std::uint64_t record_at = directory_at + directory_size;
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, kNeedsZip64); // made by
        put16(out, kNeedsZip64);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directory_size);
        put64(out, directory_at);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_at);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xffff)));
    put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xffff)));
    put32(out, low32(directory_size));
    put32(out, low32(directory_at));
    put16(out, 0); // comment
}

ZipResult build_zip(const std::vector<PackagePart>& parts) {
    ZipResult result;
    ZipWriter zip;
    for (const PackagePart& part : parts)
        if (!zip.add(result.bytes, part, result.error)) {
            result.bytes.clear();
            return result;
        }
    zip.finish(result.bytes);
    result.ok = true;
    return result;
}

namespace {

constexpr std::size_t kWindow = 32768;

// Deflates one chunk on its own: with the previous chunk's end as dictionary, ended on a byte
// boundary (a sync flush) unless it is the last, so that the pieces join into one stream.
PartDeflater::Chunk deflate_chunk(std::string input, std::string dictionary, bool last) {
    PartDeflater::Chunk out;
    z_stream z{};
    if (deflateInit2(&z, static_cast<int>(kLevel), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return out;
    if (!dictionary.empty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size()));
    constexpr std::size_t kMaxPiece = 1u << 30; // zlib counts in 32 bits
    out.bytes.resize(input.size() / 4 + 4096);
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    bool ok = true;
    for (bool final_piece = false; !final_piece && ok;) {
        const std::size_t piece = std::min(input.size() - in_done, kMaxPiece);
        final_piece = in_done + piece == input.size();
        const int mode = !final_piece ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(input.data() + in_done);
        z.avail_in = static_cast<uInt>(piece);
        for (;;) {
            if (out.bytes.size() - out_done < 65536)
                out.bytes.resize(out.bytes.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + out_done);
            z.avail_out = static_cast<uInt>(std::min(out.bytes.size() - out_done, kMaxPiece));
            const int rc = deflate(&z, mode);
            out_done =
                static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - out.bytes.data());
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            const bool done = mode == Z_FINISH ? rc == Z_STREAM_END : z.avail_out > 0;
            if (z.avail_in == 0 && done)
                break;
        }
        in_done += piece;
    }
    deflateEnd(&z);
    out.bytes.resize(out_done);
    out.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
    out.size = input.size();
    out.ok = ok;
    return out;
}

} // namespace

PartDeflater::PartDeflater(SpoolFile* spool) : spool_(spool) {
    max_pending_ = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxPending);
    buffer_.reserve(kChunk + 65536);
}

PartDeflater::~PartDeflater() {
    for (auto& f : pending_)
        if (f.valid())
            f.wait();
}

void PartDeflater::collect_oldest() {
    Chunk chunk = pending_.front().get();
    pending_.pop_front();
    if (!chunk.ok) {
        ok_ = false;
        error_ = "the document could not be compressed";
    }
    if (spool_) {
        spool_->buffer().append(chunk.bytes);
        spool_->written();
    } else {
        body_ += chunk.bytes;
    }
    sums_.push_back({chunk.crc, chunk.size});
}

void PartDeflater::submit(bool last) {
    std::string next_window =
        buffer_.substr(buffer_.size() > kWindow ? buffer_.size() - kWindow : 0);
    if (next_window.size() < kWindow && !window_.empty())
        next_window = window_.substr(std::min(window_.size(), next_window.size())) + next_window;
    std::string input = std::move(buffer_);
    buffer_ = std::string();
    buffer_.reserve(kChunk + 65536);
    // The default policy runs the chunk here when no thread can be started.
    pending_.push_back(std::async(deflate_chunk, std::move(input), std::move(window_), last));
    window_ = std::move(next_window);
    while (pending_.size() > max_pending_)
        collect_oldest();
}

bool PartDeflater::finish(const std::string& head, PackagePart& part) {
    submit(true);
    while (!pending_.empty())
        collect_oldest();
    const Chunk first = deflate_chunk(head, std::string(), false);
    if (!ok_ || !first.ok) {
        error_ = "the document could not be compressed";
        return false;
    }
    if (spool_ && spool_->failed()) {
        error_ = spool_->error();
        return false;
    }
    part.deflated = true;
    // Combined chunk by chunk: zlib's length argument may be 32 bits wide.
    uLong crc = first.crc;
    part.size = first.size;
    for (const auto& [chunk_crc, chunk_size] : sums_) {
        crc = crc32_combine(crc, chunk_crc, static_cast<z_off_t>(chunk_size));
        part.size += chunk_size;
    }
    part.crc = static_cast<std::uint32_t>(crc);
    part.data.reserve(first.bytes.size() + body_.size());
    part.data = first.bytes;
    part.data += body_;
    part.spooled = spool_ ? spool_->size() : 0;
    body_ = std::string();
    return true;
}

} // namespace kestovar
