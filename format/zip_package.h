#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace kestovar {

// One part of an Open Packaging Conventions package: its name in the zip and its bytes, or,
// when `deflated`, its bytes already deflated (raw deflate) with the CRC-32 and size of what
// they hold.
struct PackagePart {
    std::string name;
    std::string data;
    bool deflated = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

struct ZipResult {
    bool ok = false;
    std::string bytes;
    std::string error;
};

// Builds a zip archive in memory from the parts, in their order, deflated, with fixed
// timestamps so that the same parts always give the same bytes. The only place that uses
// libzip.
ZipResult build_zip(const std::vector<PackagePart>& parts);

// Deflates one large part while it is being written: the writer appends to buffer() and calls
// written() now and then; full chunks are compressed on worker threads, each as a piece of one
// deflate stream, so the part's bytes never exist whole. The output does not depend on the
// number of threads.
class PartDeflater {
  public:
    static constexpr std::size_t kChunk = 4u << 20;

    PartDeflater();
    ~PartDeflater();
    PartDeflater(const PartDeflater&) = delete;
    PartDeflater& operator=(const PartDeflater&) = delete;

    std::string& buffer() { return buffer_; }
    void written() {
        if (buffer_.size() >= kChunk)
            submit(false);
    }
    // Ends the part. `head` goes before everything written so far: it can be made last, when
    // what it says (such as a count) is known. False with error() when compression failed.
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
    std::string body_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> sums_; // CRC and size of each chunk
    bool ok_ = true;
    std::string error_;
};

} // namespace kestovar
