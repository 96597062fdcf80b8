#pragma once

#include "native_path.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovar {

class SpoolFile;

// How writing a whole file ended. A refusal of permission is told apart from every other
// failure, since the save loop offers another path for it.
struct WriteOutcome {
    enum class Kind { Written, Refused, Failed };
    Kind kind = Kind::Written;
    std::string reason; // the system's own text (UTF-8); empty when written
};

// Whether a pipe (a named one, or one behind /dev/stdout or /dev/fd/N) takes a report as a
// stream when a program reads from it. The window refuses pipes at once, so that it never
// waits on one; the command line writes to them as a shell user expects. (Windows refuses
// pipes either way.)
enum class Pipes { Refused, Streamed };

// Writes `bytes` as the whole content of the file at `path`, creating it or replacing what it
// holds, and closes it, also when writing fails.
//
// What a reader of the path can find, whatever ends the save:
// - A new file appears under its name only once it is whole and synced. A replaced file is
//   swapped for the new one whole (rename) where it has one name, in a folder we may write.
// - Files with several names, or in folders that take no new file, are written over in place:
//   their hard links are the point of them, and a rename would leave the other names with the
//   old report. Before a byte is changed their old content is kept in a synced copy (in the
//   user's state folder, "kestovar/kept") that records the file and the new content; a failure
//   puts the old bytes back and syncs the file before the copy goes. Between the first changed
//   byte and the sync there are only the writes. A process killed in that time leaves the file
//   mixed and the copy behind, until the next Kestovar program of the user starts or saves
//   (restore_kept_copies): it puts the old report back. (On Windows there is no kept copy: a
//   failure there after the new size was reserved, or a killed process, can leave the file
//   partly rewritten.) Where no copy can be kept (no room, no readable file), the save fails
//   and changes nothing.
// - Temporary files are unnamed where the system allows (O_TMPFILE); elsewhere, and for the
//   moment between linking and renaming, they are named ".NAME.kestovar-save-XXXXXX" and locked,
//   and a later save of any report in that folder removes those, of any name, whose writer is
//   gone. (On Windows: those of the same report, and those of others once ten minutes old.)
// - A failure leaves an existing file as it was (full disks included) and creates nothing. A
//   replaced file keeps its owner, mode and hard links where the system allows; a symbolic
//   link keeps pointing at it. Running out of memory is a failure like any other.
// Targets that are not files fail at once without blocking: sockets, folders, and pipes unless
// `pipes` streams them (and something reads from them). Character devices such as /dev/null
// take the bytes as a stream. A stream cannot be taken back: a failure there may leave part of
// the report written.
WriteOutcome write_file(const NativeString& path, std::string_view bytes,
                        Pipes pipes = Pipes::Refused);

// The same for content that is made while it is written, so that it need not exist whole:
// fill(emit) hands it over piece by piece, in order, and returns an empty text once it is
// complete, or its own reason for giving up (which fails the write as a Failed with that
// reason, the old file kept). emit takes the piece's bytes and gives the string back empty, to
// be filled again; it returns false once writing has failed, and fill should then stop. fill
// may be called again to start over, and must then hand over the same content. Where the file
// has to be written over in place, the content is first gathered whole, so that a fill that
// gives up never leaves a file half rewritten.
using Emit = std::function<bool(std::string& piece)>;
using Fill = std::function<std::string(const Emit& emit)>;
WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes = Pipes::Refused);

// The same where the fill's bytes are all in `whole`, a spool made for the whole file (or for
// its head): the first temporary file of the save is then the spool's own file, where it has
// one beside the report, so that no byte is written twice; the fill is only asked for its first
// piece, which is not written, so that a fill that gives up still fails the save. Any other way
// of saving, and any later attempt, copies through the fill. (Windows always copies.)
WriteOutcome write_file(const NativeString& path, const Fill& fill, Pipes pipes, SpoolFile& whole);

// Bytes at hand as a fill, handed over in pieces so that the save can be given up between
// them. The bytes must outlive the fill.
Fill fill_of(std::string_view bytes);

// What became of a copy that a killed in-place save left of a report.
struct KeptCopyNote {
    enum class Kind {
        PutBack,   // the report was mixed: its old content is back, synced
        Discarded, // the file is gone, or is not the one the copy came from: the copy went
        Stuck,     // the report could not be read or written: the copy stays, for next time
    };
    Kind kind = Kind::PutBack;
    NativeString report; // the report's path, as the save had it
    std::string reason;  // for Discarded and Stuck: why, in the system's words where it has them
};

// Puts back the kept copies of this user whose saving process is gone (none holds its lock),
// into the file each came from and only there, and removes them. Every program calls this as
// it starts, and every save before it begins; copies of saves still under way are left alone.
std::vector<KeptCopyNote> restore_kept_copies();

// The note as a line for the user, without the end of line.
std::string kept_copy_message(const KeptCopyNote& note);

} // namespace kestovar
