#pragma once

// The renames themselves, as the system offers them safely: an entry is named by an open
// folder and a name in it, links are never followed on the way down, a rename never replaces
// what is already there, and each entry is known by an identity that survives its renaming
// (device and inode number on POSIX, volume serial number and file ID on Windows).

#include "native_path.h"
#include "sys_error.h"

#include <cstdint>
#include <memory>

namespace kestovar::fix {

// `born` tells apart two entries that had the same inode number one after the other (file
// systems hand a freed number out again at once): the birth time in nanoseconds where the
// system keeps one, 0 elsewhere (on Windows the file ID holds a sequence number of its own).
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t born = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// What became of one step.
enum class Outcome : unsigned char {
    Done,
    Gone,    // no entry of that name
    Changed, // an entry of that name, but not the one scanned (or a link where a folder was)
    Taken,   // the new name is in use
    Failed,  // the system refused: see the reason
};

// A folder held open, reached from its top folder without following any link beneath it.
class OpenFolder {
  public:
    virtual ~OpenFolder() = default;
    // The entry `name` in this folder, not followed where it is a link.
    virtual Outcome identify(NativeView name, Identity& id, bool& is_folder, SysError& error) = 0;
    // Renames `from` to `to` inside this folder, only where `from` still is `expected` and
    // nothing is named `to`; nothing is ever replaced. Where the system cannot rename by
    // handle (POSIX) the identity is looked at before and after the rename, and a rename of
    // an entry put in the old one's place between the two is put back.
    virtual Outcome rename(NativeView from, NativeView to, const Identity& expected,
                           SysError& error) = 0;
};

// Opens `top + sep + below` where `below` is a relative path of names (empty for `top`
// itself): `top` as the scan took it (a link given as the operand is followed, as the walk
// followed it), each name beneath it without following links. Gone and Changed tell a missing
// folder from a link or a non-folder on the way.
Outcome open_folder(NativeView top, NativeView below, std::unique_ptr<OpenFolder>& out,
                    SysError& error);

// The identity of a path, links not followed, for the list.
bool identify_path(NativeView path, Identity& id, bool& is_folder, SysError& error);

// A file written only by appending, whose contents can be forced to the disk.
class AppendFile {
  public:
    virtual ~AppendFile() = default;
    virtual bool append(std::string_view bytes, SysError& error) = 0;
    virtual bool sync(SysError& error) = 0;
};

// Opens (creating it where missing) a file to append to; a new file's folder entry is synced
// too. `truncate_to`, where not UINT64_MAX, first cuts the file to that many bytes.
std::unique_ptr<AppendFile> open_append(NativeView path, std::uint64_t truncate_to,
                                        SysError& error);

} // namespace kestovar::fix
