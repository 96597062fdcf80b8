#pragma once

// Writing a report's content to a descriptor: bytes at hand, or the pieces of a fill written on
// a thread of their own while the next piece is made.

#include "file_sink.h"

#include <string>
#include <string_view>

namespace kestovar::sink {

// What is to be written: bytes at hand, or a fill that makes them while they are written.
struct Content {
    std::string_view bytes;
    const Fill* fill = nullptr;
};

// Writes the content at the descriptor's position: 0, an errno value, or -1 when the fill gave
// up (its reason in `reason`). A file that will be synced is started on its way to the disk
// piece by piece.
int write_content(int fd, const Content& content, std::string& reason, bool synced = false);

// The content whole, for writing in place; false with the fill's reason when it gave up.
bool gather(const Content& content, std::string& whole, std::string& reason);

} // namespace kestovar::sink
