#pragma once

// Writing a report's content to a descriptor: bytes at hand, or the pieces of a fill written on
// a thread of their own while the next piece is made.

#include "file_sink.h"

#include <string>
#include <string_view>

namespace kestovar::sink {

class TempFile;

// What is to be written: bytes at hand, or a fill that makes them while they are written. A
// fill may come with the spool that holds its bytes already (see write_file): the first
// temporary file of a save is then that spool's own file; every later attempt copies.
struct Content {
    std::string_view bytes;
    const Fill* fill = nullptr;
    SpoolFile* whole = nullptr;
    mutable bool whole_taken = false;
};

// Makes `temp` the content's spool, where it has one beside the report, on the folder's file
// system, not yet taken: `taken` then (the bytes are all there, to be synced); otherwise
// nothing changed and the content is to be written. 0 or an errno value.
int take_whole(const Content& content, const NativeString& folder, TempFile& temp, bool& taken);

// For content taken whole: the fill is still asked for its first piece, which is not written,
// so that a fill that gives up (a save called off meanwhile) fails the save as it would have
// without the spool. 0, or -1 with the fill's reason.
int heard_out(const Content& content, std::string& reason);

// Writes the content at the descriptor's position: 0, an errno value, or -1 when the fill gave
// up (its reason in `reason`). A file that will be synced is started on its way to the disk
// piece by piece.
int write_content(int fd, const Content& content, std::string& reason, bool synced = false);

// The content whole, for writing in place; false with the fill's reason when it gave up.
bool gather(const Content& content, std::string& whole, std::string& reason);

} // namespace kestovar::sink
