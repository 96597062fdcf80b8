/*
 * Writes and reads back the journal of renames as tab-separated lines, each with a checksum. On
 * the way out, JournalWriter gathers finished lines in a buffer, and flush hands them to the file
 * in one append, with a sync where asked. On the way in, read_journal loads the whole file, checks
 * it line by line, turns intents into Intent entries and lets later records mark them by sequence
 * number. The byte count it returns is the one to give to open, so that new records start right
 * after the last accepted line.
 */
#include "journal.h"

#include "rename_list.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestovar::fix {

namespace {

constexpr std::string_view kHeader = "kestovar-journal 1";

// FNV-1a in 32 bits: the byte is mixed in before the multiplication, and the overflow wraps as
// unsigned arithmetic does. Any change to it makes journals already on disk unreadable.
std::uint32_t checksum(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (const char c : s) {
        // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed,
        // and the sum would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

// A field: the list's text of a name, with '%', tabs and line ends (and every other control
// character) written %XX.
void append_field(std::string& out, NativeView native) {
    static const char hex[] = "0123456789ABCDEF";
    // Kept between calls so that its storage is reused; each thread has its own.
    thread_local std::string text;
    list_text(native, text);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The percent sign is escaped too, so that field_of can undo this without doubt: "5%"
        // becomes "5%25" and a tab becomes "%09". Bytes from 0x80 up pass unchanged.
        if (c == '%' || c < 0x20) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
}

void append_number(std::string& out, std::uint64_t n) {
    // The largest 64-bit number has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Ends the line that begins at `start` in `out` with its checksum.
void end_line(std::string& out, std::size_t start) {
    static const char hex[] = "0123456789abcdef";
    // Taken before the tab is added, so that it covers the line's text alone; read_journal splits
    // at the last tab to get the same range.
    const std::uint32_t sum = checksum(std::string_view(out).substr(start));
    out.push_back('\t');
    // Highest four bits first and eight digits in every case, as the reader demands: 0x1f is
    // written 0000001f.
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(hex[(sum >> shift) & 15]);
    out.push_back('\n');
}

// The first line of every journal, with its checksum.
std::string header_line() {
    std::string line(kHeader);
    end_line(line, 0);
    return line;
}

bool field_of(std::string_view f, NativeString& out) {
    std::string text;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            text.push_back(f[i]);
            continue;
        }
        // Both digits must lie inside the field: "%4" at its end fails here, while "%41" passes.
        if (i + 2 >= f.size())
            return false;
        unsigned v = 0;
        // from_chars stops at the first character that is no hex digit, so "%4x" ends one short
        // and is refused.
        const auto r = std::from_chars(f.data() + i + 1, f.data() + i + 3, v, 16);
        if (r.ptr != f.data() + i + 3)
            return false;
        text.push_back(static_cast<char>(v));
        i += 2;
    }
    std::string reason;
    return native_of(text, out, reason);
}

// The whole field must be a number that fits 64 bits: "12a" leaves the end pointer short, and too
// large a number sets the error code.
bool number_of(std::string_view f, std::uint64_t& n) {
    const auto r = std::from_chars(f.data(), f.data() + f.size(), n);
    return !f.empty() && r.ec == std::errc() && r.ptr == f.data() + f.size();
}

// The pieces are views into `s`, which must outlive them. Even an empty string gives one piece, so
// f[0] can be read unasked; two tabs in a row give an empty field, as for an empty `below`.
std::vector<std::string_view> split_tabs(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t t = s.find('\t', at);
        out.push_back(s.substr(at, t == std::string_view::npos ? std::string_view::npos : t - at));
        if (t == std::string_view::npos)
            return out;
        at = t + 1;
    }
}

// `missing` says that the open failed, for whatever reason; read_journal then asks the system
// whether the file is really absent.
bool read_all(NativeView path, std::string& bytes, bool& missing, std::string& error) {
    missing = false;
    std::ifstream in(std::filesystem::path(NativeString(path)), std::ios::binary);
    if (!in) {
        missing = true;
        error = "cannot be read";
        return false;
    }
    // In pieces of a known size: a list of 100,000 rows is read in a few calls.
    bytes.clear();
    char piece[1 << 16];
    // The last, short read fails but still has bytes to give, so gcount is asked as well.
    while (in.read(piece, sizeof piece) || in.gcount() > 0)
        bytes.append(piece, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        error = "cannot be read";
        return false;
    }
    return true;
}

} // namespace

bool read_journal(NativeView path, bool missing_ok, JournalContents& out, std::string& error) {
    out = {};
    std::string bytes;
    bool missing = false;
    if (!read_all(path, bytes, missing, error)) {
#ifndef _WIN32
        // Only a file that is not there is an empty journal.
        if (missing && missing_ok && ::access(std::string(path).c_str(), F_OK) != 0)
            return true;
#else
        if (missing && missing_ok &&
            GetFileAttributesW(std::wstring(path).c_str()) == INVALID_FILE_ATTRIBUTES)
            return true;
#endif
        return false;
    }
    // The first line is the header, whole; a file that begins otherwise is someone else's
    // and is never taken (nor cut) for a journal. Only what a kill leaves of the header
    // itself, a piece of its first bytes, stands for an empty journal.
    if (!bytes.empty()) {
        const std::string header = header_line();
        const std::size_t first_end = bytes.find('\n');
        const bool whole = first_end != std::string::npos &&
                           std::string_view(bytes).substr(0, first_end + 1) == header;
        // A file holding just "kestovar-jo" passes here: the loop below finds no line end,
        // valid_bytes stays 0, and open writes the header anew. An empty file ends the same way.
        const bool cut_short = first_end == std::string::npos && bytes.size() < header.size() &&
                               header.compare(0, bytes.size(), bytes) == 0;
        if (!whole && !cut_short) {
            error = "not a journal of renames";
            return false;
        }
    }
    struct Seen {
        std::size_t index; // into out.intents
        bool undoing;      // an undo of it was begun
    };
    std::unordered_map<std::uint64_t, Seen> by_seq;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find('\n', at);
        // A line is also the last when its line end is the final byte. A wrong checksum there
        // stops the reading without an error and leaves valid_bytes at that line's start.
        const bool last = end == std::string::npos || end + 1 == bytes.size();
        if (end == std::string::npos)
            break; // cut short by a kill: dropped, and cut off before the next append
        const std::string_view line(bytes.data() + at, end - at);
        ++out.lines;
        const std::size_t tab = line.rfind('\t');
        std::uint64_t sum = 0;
        bool ok = tab != std::string_view::npos;
        if (ok) {
            const std::string_view hex = line.substr(tab + 1);
            const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), sum, 16);
            ok = r.ptr == hex.data() + hex.size() && hex.size() == 8 &&
                 sum == checksum(line.substr(0, tab));
        }
        if (!ok) {
            if (last)
                break;
            error = "line " + std::to_string(out.lines) + " is damaged";
            return false;
        }
        const std::vector<std::string_view> f = split_tabs(line.substr(0, tab));
        if (out.lines == 1) {
            if (f.size() != 1 || f[0] != kHeader) {
                error = "not a journal of renames";
                return false;
            }
        } else if (f[0] == "I" && f.size() == 9) {
            Intent i;
            if (!number_of(f[1], i.seq) || !field_of(f[2], i.top) || !field_of(f[3], i.below) ||
                !field_of(f[4], i.old_name) || !field_of(f[5], i.new_name) ||
                !number_of(f[6], i.id.device) || !number_of(f[7], i.id.file) ||
                !number_of(f[8], i.id.born)) {
                error = "line " + std::to_string(out.lines) + " is not a rename";
                return false;
            }
            // One past the highest number seen, so that later intents do not reuse one: after 0, 1
            // and 2 it is 3.
            out.next_seq = std::max(out.next_seq, i.seq + 1);
            by_seq[i.seq] = {out.intents.size(), false};
            out.intents.push_back(std::move(i));
        } else if (((f[0] == "D" || f[0] == "U" || f[0] == "R") && f.size() == 2) ||
                   (f[0] == "F" && f.size() == 3)) {
            // What became of an intent: an "F" before any "U" of it is the apply's own.
            std::uint64_t seq = 0;
            // A record whose number cannot be read or has no intent is passed over without an
            // error.
            const auto at_seq = number_of(f[1], seq) ? by_seq.find(seq) : by_seq.end();
            if (at_seq != by_seq.end()) {
                Intent& i = out.intents[at_seq->second.index];
                // An "R" changes nothing here. An "F" after a "U" is the undo's failure, so it
                // must not mark the intent as not renamed.
                if (f[0] == "U") {
                    at_seq->second.undoing = true;
                } else if (f[0] == "D") {
                    i.not_renamed = false;
                } else if (f[0] == "F" && !at_seq->second.undoing) {
                    i.not_renamed = true;
                    i.not_renamed_reason = std::string(f[2]);
                }
            }
        } else {
            error = "line " + std::to_string(out.lines) + " is no record of a journal";
            return false;
        }
        at = end + 1;
        // Moved on only once the line is accepted, so a torn tail stays outside it.
        out.valid_bytes = at;
    }
    return true;
}

// Has to succeed before flush or sync_written, which use file_ without a check. The sync is asked
// for even where no header was pending.
bool JournalWriter::open(NativeView path, std::uint64_t valid_bytes, SysError& error) {
    file_ = open_append(path, valid_bytes, error);
    if (!file_)
        return false;
    if (valid_bytes == 0)
        line(kHeader);
    return flush(true, error);
}

void JournalWriter::line(std::string_view text) {
    // The buffer may hold earlier lines; the checksum must cover this one alone.
    const std::size_t start = pending_.size();
    pending_.append(text);
    end_line(pending_, start);
}

// The order of the fields is a contract with read_journal, which takes the same nine by position.
void JournalWriter::intent(const Intent& i) {
    const std::size_t start = pending_.size();
    pending_.append("I\t");
    append_number(pending_, i.seq);
    for (const NativeString* field : {&i.top, &i.below, &i.old_name, &i.new_name}) {
        pending_.push_back('\t');
        append_field(pending_, *field);
    }
    for (const std::uint64_t n : {i.id.device, i.id.file, i.id.born}) {
        pending_.push_back('\t');
        append_number(pending_, n);
    }
    end_line(pending_, start);
}

void JournalWriter::record(char kind, std::uint64_t seq) {
    const std::size_t start = pending_.size();
    pending_.push_back(kind);
    pending_.push_back('\t');
    append_number(pending_, seq);
    end_line(pending_, start);
}

void JournalWriter::done(std::uint64_t seq) {
    record('D', seq);
}
void JournalWriter::undo_intent(std::uint64_t seq) {
    record('U', seq);
}
void JournalWriter::undone(std::uint64_t seq) {
    record('R', seq);
}

void JournalWriter::failed(std::uint64_t seq, std::string_view reason) {
    const std::size_t start = pending_.size();
    pending_.append("F\t");
    append_number(pending_, seq);
    pending_.push_back('\t');
    // A tab would add a field and a line end would split the record, and read_journal would then
    // refuse the journal.
    for (const char c : reason)
        pending_.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    end_line(pending_, start);
}

// Leaves pending_ alone and touches just the file and the atomic count, which is what lets it run
// beside the recording thread.
bool JournalWriter::sync_written(SysError& error) {
    ++syncs_;
    return file_->sync(error);
}

bool JournalWriter::flush(bool sync, SysError& error) {
    if (!pending_.empty()) {
        if (!file_->append(pending_, error))
            return false;
        // Cleared only after the append succeeded; until then the records stay pending.
        pending_.clear();
    }
    if (sync) {
        ++syncs_;
        return file_->sync(error);
    }
    return true;
}

} // namespace kestovar::fix
