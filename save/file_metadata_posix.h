#pragma once

// What a replacing file carries over from the file it replaces: owner, mode and extended
// attributes (ACLs among them).

#include <sys/stat.h>

namespace kestovar::sink {

// Gives the file behind `to` the owner, mode and extended attributes of `from` (whose status
// is from_st). False when any of it cannot be done: the replacement would not be the same file
// to its users then.
bool carry_metadata(int from, const struct stat& from_st, int to);

// Copies the extended attributes of one open file to another, and drops those the copy has
// that the original lacks. False when any of it cannot be done.
bool copy_xattrs(int from, int to);

} // namespace kestovar::sink
