#pragma once

// A spool: the bytes of an output made while a run goes on, kept in an unnamed temporary file
// until the run is over and knows what goes before them (a count, say), then handed to the
// file sink, as often as it asks. Memory stays bounded by kFlushAt whatever the count of
// bytes; a killed process leaves nothing, since the file never has a name (or loses it at
// once). Where no such file can be made, the bytes are kept in memory, as they were before.
//
// Invariants:
// 1. buffer() holds the bytes not yet written; the file holds size() - buffer().size() bytes
//    before them, in order.
// 2. Once failed(), nothing more is kept: buffer() is emptied at each written().
// 3. replay() leaves the spool as it was, so that a save may start over.

#include "file_sink.h"
#include "native_path.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestovar {

class SpoolHandle; // the platform's open file
struct SpoolHandleDeleter {
    void operator()(SpoolHandle* handle) const;
};

class SpoolFile {
  public:
    static constexpr std::size_t kFlushAt = 1u << 20;
    static constexpr std::size_t kReadPiece = 4u << 20;

    // The file is made beside `near` (the file the spool is for) where that is a file or is
    // still to be made, else in $TMPDIR (on Windows, the user's temporary folder).
    explicit SpoolFile(const NativeString& near);
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Append here, then call written().
    std::string& buffer() { return buffer_; }
    void written() {
        if (buffer_.size() >= kFlushAt || (failed() && !buffer_.empty()))
            flush();
    }

    bool in_memory() const { return !handle_; }
    bool failed() const { return !error_.empty(); }
    // Why the spool could not be written, in the system's words.
    const std::string& error() const { return error_; }
    std::uint64_t size() const { return written_ + buffer_.size(); }

    // Hands `head`, every byte spooled, then `tail` to emit, in pieces; stops where emit
    // returns false. Returns an empty text, or why the spool could not be read.
    std::string replay(const Emit& emit, std::string_view head, std::string_view tail);

  private:
    void flush();

    std::unique_ptr<SpoolHandle, SpoolHandleDeleter> handle_;
    std::string buffer_;
    std::uint64_t written_ = 0; // bytes in the file
    std::string error_;
};

namespace spool {
// The platform's part; a failure gives the system's reason in `error`.
std::unique_ptr<SpoolHandle, SpoolHandleDeleter> open_near(const NativeString& near);
bool write(SpoolHandle& handle, std::string_view bytes, std::string& error);
bool read_at(SpoolHandle& handle, std::uint64_t at, std::size_t count, std::string& into,
             std::string& error);
} // namespace spool

} // namespace kestovar
