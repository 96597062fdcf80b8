#pragma once

#include "spool_file.h"

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace kestovar {

// One part of an Open Packaging Conventions package: its name in the zip and its bytes, or,
// when `deflated`, its bytes already deflated (raw deflate) with the CRC-32 and size of what
// they hold. A deflated part may go on past `data` with `spooled` more bytes that its writer
// holds elsewhere (in a spool) and writes right after what ZipWriter::add appended.
struct PackagePart {
    std::string name;
    std::string data;
    bool deflated = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t spooled = 0;
};

struct ZipResult {
    bool ok = false;
    std::string bytes;
    std::string error;
};

// A zip archive written by hand, part after part, with the bytes that libzip 1.7 writes for the
// same parts: the parts deflated at level 1 (a part deflated beforehand taken as it is), one
// fixed timestamp, Zip64 records only where a size or an offset needs them. Nothing of it is
// held but the list of entries, so the archive can be handed on while it is made.
class ZipWriter {
  public:
    // Appends the part's local header and its data to `out`. False with `error` when the
    // part could not be compressed.
    bool add(std::string& out, const PackagePart& part, std::string& error);
    // Appends the central directory and the end records.
    void finish(std::string& out) const;

  private:
    struct Entry {
        std::string name;
        std::uint16_t flags = 0;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::uint64_t compressed = 0;
        std::uint64_t offset = 0;
    };
    std::vector<Entry> entries_;
    std::uint64_t at_ = 0; // bytes of the archive so far, the spooled ones too
};

// Builds a zip archive in memory from the parts, in their order (none of them spooled).
ZipResult build_zip(const std::vector<PackagePart>& parts);

// Deflates one large part while it is being written: the writer appends to buffer() and calls
// written() now and then; full chunks are compressed on worker threads, each as a piece of one
// deflate stream, so the part's bytes never exist whole. The output does not depend on the
// number of threads. With a spool, the compressed chunks go there as they are done, so that
// neither the part nor its compressed bytes are ever held whole.
class PartDeflater {
  public:
    static constexpr std::size_t kChunk = 4u << 20;
    // Chunks being compressed at once: enough to keep up with the writer, few enough that
    // they stay a small share of a run's memory.
    static constexpr std::size_t kMaxPending = 4;

    explicit PartDeflater(SpoolFile* spool = nullptr);
    ~PartDeflater();
    PartDeflater(const PartDeflater&) = delete;
    PartDeflater& operator=(const PartDeflater&) = delete;

    std::string& buffer() { return buffer_; }
    void written() {
        if (buffer_.size() >= kChunk)
            submit(false);
    }
    // Ends the part. `head` goes before everything written so far: it can be made last, when
    // what it says (such as a count) is known. With a spool, `part.data` holds the deflated
    // head alone and `part.spooled` counts the bytes in the spool that follow it. False with
    // error() when compression failed or the spool could not be written.
    bool finish(const std::string& head, PackagePart& part);
    const std::string& error() const { return error_; }

    struct Chunk {
        std::string bytes;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        bool ok = false;
    };

  private:
    void submit(bool last);
    void collect_oldest();

    std::string buffer_;
    std::string window_; // the end of the previous chunk, the next chunk's dictionary
    std::deque<std::future<Chunk>> pending_;
    std::size_t max_pending_;
    SpoolFile* spool_;
    std::string body_; // the compressed chunks, without a spool
    std::vector<std::pair<std::uint32_t, std::uint64_t>> sums_; // CRC and size of each chunk
    bool ok_ = true;
    std::string error_;
};

} // namespace kestovar
