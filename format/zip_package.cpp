#include "zip_package.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace kestovar {

namespace {

// 1980-01-01 00:00, the earliest DOS date: no time zone can shift it.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// Fast deflate: the parts are plain XML and compress well at any level.
constexpr zip_uint32_t kLevel = 1;

struct SourceDeleter {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ArchiveDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// A part deflated beforehand: libzip takes it as it is, since its stat says how it is
// compressed, and copies it into the archive without compressing it again.
struct RawDeflated {
    const PackagePart* part;
    std::size_t offset = 0;
    zip_error_t error;
};

zip_int64_t raw_deflated(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* raw = static_cast<RawDeflated*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        raw->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len),
                                                    raw->part->data.size() - raw->offset);
        std::memcpy(data, raw->part->data.data() + raw->offset, n);
        raw->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = raw->part->size;
        st->comp_size = raw->part->data.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = raw->part->crc;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&raw->error, data, len);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&raw->error);
        delete raw;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        zip_error_set(&raw->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::string zip_message(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

} // namespace

ZipResult build_zip(const std::vector<PackagePart>& parts) {
    ZipResult result;
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceDeleter> sink(
        zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!sink) {
        result.error = zip_message(&error);
        return result;
    }
    std::unique_ptr<zip_t, ArchiveDeleter> archive(
        zip_open_from_source(sink.get(), ZIP_TRUNCATE, &error));
    if (!archive) {
        result.error = zip_message(&error);
        return result;
    }
    zip_source_keep(sink.get()); // the archive takes a reference; we read it afterwards

    for (const PackagePart& part : parts) {
        // The part's bytes are only borrowed: they outlive zip_close below.
        zip_source_t* source = nullptr;
        if (part.deflated) {
            auto* raw = new RawDeflated{&part, 0, {}};
            zip_error_init(&raw->error);
            source = zip_source_function(archive.get(), raw_deflated, raw);
            if (!source) {
                zip_error_fini(&raw->error);
                delete raw;
            }
        } else {
            source = zip_source_buffer(archive.get(), part.data.data(), part.data.size(), 0);
        }
        if (!source) {
            result.error = zip_strerror(archive.get());
            return result;
        }
        const zip_int64_t index =
            zip_file_add(archive.get(), part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            result.error = zip_strerror(archive.get());
            return result;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if ((!part.deflated &&
             zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, kLevel) < 0) ||
            zip_file_set_dostime(archive.get(), i, kDosTime, kDosDate, 0) < 0) {
            result.error = zip_strerror(archive.get());
            return result;
        }
    }
    if (zip_close(archive.get()) < 0) {
        result.error = zip_strerror(archive.get());
        return result;
    }
    archive.release(); // zip_close freed it

    zip_stat_t st;
    if (zip_source_stat(sink.get(), &st) < 0 || zip_source_open(sink.get()) < 0) {
        result.error = zip_error_strerror(zip_source_error(sink.get()));
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(st.size));
    const zip_int64_t read = zip_source_read(sink.get(), result.bytes.data(), st.size);
    zip_source_close(sink.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != st.size) {
        result.error = "the archive could not be read back from memory";
        result.bytes.clear();
        return result;
    }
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

PartDeflater::PartDeflater() {
    // A few threads are enough to keep up with the writer; more only cost memory.
    max_pending_ = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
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
    body_ += chunk.bytes;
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
    body_ = std::string();
    return true;
}

} // namespace kestovar
