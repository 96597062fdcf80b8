#pragma once

// A spool: the bytes of an output made while a run goes on, kept in an unnamed temporary file
// until the run is over and knows what goes before them (a count, say), then handed to the
// file sink, as often as it asks. Memory stays bounded by kFlushAt whatever the count of
// bytes; a killed process leaves nothing, since the file never has a name (or loses it at
// once). Where no such file can be made, the bytes are kept in memory, as they were before.
//
// A full buffer is written out on a writer thread of the spool's own while the run goes on
// making the next one (inline where no thread can be had).
//
// Invariants:
// 1. buffer() holds the bytes not yet handed on; before them come, in order, the bytes in the
//    file and those in flight (being written by the writer thread): size() - buffer().size()
//    bytes in all.
// 2. At most one buffer is in flight; mutex_ guards it, busy_, done_ and error_. The walking
//    thread hands on a buffer only once the writer is idle, and reads the file only then.
// 3. Once failed(), nothing more is kept: buffer() is emptied at each written().
// 4. replay() leaves the spool as it was, so that a save may start over.
// 5. A spool made for the whole file (Use::Whole) is made beside it where it can, as an unnamed
//    file with a new file's mode, and its pages leave the cache once on their way to the disk:
//    the save can take that file as the report itself (whole_file), with no copy. Its bytes
//    stay readable for every other way of saving.
// 6. A spool made for a head known only at the end (Use::Headed) is the same, with room kept
//    in front for a head of the length its writer foresees (foresee_head), and, once the spool
//    has doubled since that length last changed, a second file with room for the length the
//    head has once it grows, written along on a thread of its own that the writer waits for
//    before it takes the next buffer (spool_file_posix.cpp). A head of a length neither file
//    has room for is handed over before the bytes by replay(), as for Use::Replayed; so is
//    every head on a system or file system without unnamed files. foresee_head() and
//    whole_file() touch the files only while the writer is idle.

#include "file_sink.h"
#include "native_path.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kestovar {

class SpoolHandle; // the platform's open file
struct SpoolHandleDeleter {
    void operator()(SpoolHandle* handle) const;
};

class SpoolFile {
  public:
    static constexpr std::size_t kFlushAt = 1u << 20;
    static constexpr std::size_t kReadPiece = 4u << 20;

    // Replayed: the spool's bytes follow a head that is known only at the end. Whole: they are
    // the whole file. Headed: they follow a head whose length is foreseen as they come.
    enum class Use { Replayed, Whole, Headed };

    // The file is made beside `near` (the file the spool is for) where that is a file or is
    // still to be made, else in $TMPDIR (on Windows, the user's temporary folder).
    explicit SpoolFile(const NativeString& near, Use use = Use::Replayed);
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
    // Whether a write has failed; one in flight may still fail.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Why the spool could not be written, in the system's words; waits for a write in flight.
    std::string error();
    std::uint64_t size() const { return written_ + buffer_.size(); }

    // Hands `head`, every byte spooled, then `tail` to emit, in pieces; stops where emit
    // returns false. Returns an empty text, or why the spool could not be read.
    std::string replay(const Emit& emit, std::string_view head, std::string_view tail);

    // For a spool made for a head: the head will likely be `likely` bytes long, or `next`
    // (0: no other length) once it grows. Call it before the first byte is spooled and
    // whenever what it foresees changes; it may copy the bytes spooled so far.
    void foresee_head(std::size_t likely, std::size_t next);
    // For a spool made for a head: the head, once it is known, for whole_file().
    void set_head(std::string head) { head_ = std::move(head); }

    // For a spool made for the whole file or a head: writes out what is still buffered (and
    // the head in front) and gives the descriptor of an unnamed file that holds the whole
    // report, for the save to take as the report itself (POSIX); -1 where there is none (in
    // memory, a named file, a head of a length not foreseen, Windows) or the spool failed.
    // Nothing may be spooled afterwards.
    int whole_file();

  private:
    void flush();
    void write_out(const std::string& bytes); // sets error_ and failed_ where it fails
    void run();                               // the writer thread
    void wait_idle();

    std::unique_ptr<SpoolHandle, SpoolHandleDeleter> handle_;
    std::string buffer_;
    std::string head_;
    std::uint64_t written_ = 0; // bytes in the file or in flight
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string in_flight_;
    bool busy_ = false;
    bool done_ = false;
    bool no_thread_ = false;
    std::string error_;
    std::thread writer_;
};

namespace spool {
// The platform's part; a failure gives the system's reason in `error`.
std::unique_ptr<SpoolHandle, SpoolHandleDeleter> open_near(const NativeString& near,
                                                           SpoolFile::Use use);
bool write(SpoolHandle& handle, std::string_view bytes, std::string& error);
void foresee(SpoolHandle& handle, std::size_t likely, std::size_t next);
// Writes `head` in front of the spooled bytes, where a file has room for it, and gives that
// file's descriptor; -1 where none has, the file has a name or is no descriptor.
int take(SpoolHandle& handle, std::string_view head);
bool read_at(SpoolHandle& handle, std::uint64_t at, std::size_t count, std::string& into,
             std::string& error);
} // namespace spool

} // namespace kestovar
