#pragma once

// The list of renames that --propose writes and --apply reads, as CSV (UTF-8 with a byte-order
// mark, CR LF row ends, as the other lists) or JSON Lines (one object a line).
//
// Every row says what it is in its first field, `what`:
//   threshold  the run's THRESHOLD (in `reason`), for a threshold run
//   rule       one rule option of the run: the option in `reason` ("--target"), its value
//              in `path` ("sharepoint")
//   folder     one FOLDER operand (in `path`)
//   rename     a rename: the entry's path as scanned, its identity (device, inode and
//              born: see Identity), old name, new name, why
//   unfixable  a hit that no rename within the minimum fixes, and what it would need
//   end        the last row: a list without it was cut short
// Only the `new name` of a rename row is meant to be edited (or the row deleted).
//
// Paths and names are text; on POSIX a byte that is not part of well-formed UTF-8 is written
// \xNN and a backslash \\, so that every name is kept byte for byte.

#include "rename_os.h"

#include <optional>
#include <string>
#include <vector>

namespace kestovar::fix {

enum class RowKind : unsigned char { Threshold, Rule, Folder, Rename, Unfixable, End };

struct ListRow {
    RowKind what = RowKind::Rename;
    NativeString path; // rename, unfixable: the entry; folder: the operand
    Identity id;       // rename
    NativeString old_name, new_name;
    std::string reason;  // threshold: the number; rule: the option; otherwise why
    std::size_t row = 0; // where it stands in the file: its row (CSV, header = 1) or line
};

struct RenameList {
    std::optional<std::string> threshold;
    std::vector<std::pair<std::string, NativeString>> rules; // ("--target", "sharepoint")
    std::vector<NativeString> folders;
    std::vector<ListRow> renames;
    std::vector<ListRow> unfixable;
};

// The length of the well-formed UTF-8 sequence at s[i], with its code point; 0 for a byte
// that starts none.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

// Text for a native path or name; false where it cannot be kept exactly (an unpaired
// surrogate on Windows).
bool list_text(NativeView native, std::string& out);
// The same, appended to `out`.
bool append_list_text(std::string& out, NativeView native);
// The reverse; false with a reason where the text is not a well-formed name.
bool native_of(std::string_view text, NativeString& out, std::string& reason);

bool is_json_lines_name(NativeView file);

// One row, appended as CSV or as a JSON line.
void append_csv_header(std::string& out);
void append_csv_row(std::string& out, const ListRow& row);
void append_json_row(std::string& out, const ListRow& row);

// Reads a whole list. On failure gives the row and the reason ("row 7: ...").
bool parse_list(std::string_view bytes, bool json_lines, RenameList& list, std::string& error);

} // namespace kestovar::fix
