#pragma once

// How the hits of a rules run are written: the listing's line, the CSV rows, and JSON Lines.

#include "rules.h"

#include <string>

namespace kestovar {

// The listing's line, for people and for grep and awk: the path as shown, " (", each rule
// broken as "RULE: WHAT" joined by "; ", then ")". WHAT is "263 UTF-16 units, limit 259,
// 4 over" for a limit, "holds : ?" for characters, "is CON.*" for a refused name, "ends with
// ." for an edge. The path ends at the line's last " (", as in the threshold listing.
void append_hit_line(std::string& out, const check::Hit& hit);
// What one breach says in the line and the reports.
std::string breach_text(const check::Breach& b);

// CSV, UTF-8 with a byte-order mark and CR LF row ends, one row per rule broken.
std::string rules_csv_header();
// Each row ends with `row_end`: CR LF, or a further field's comma, the field and CR LF.
void append_csv_rows(std::string& out, const check::Hit& hit, std::string_view row_end = "\r\n");
void append_csv_field(std::string& out, std::string_view text);
// Whether a field of this text needs quotes: it holds a comma, a quote or a line break.
bool csv_needs_quotes(std::string_view text);

// JSON Lines: one object per hit, after the header record (scan_header.h). "path" is the
// shown text; where the path is not valid Unicode (bytes that are no UTF-8 on POSIX, unpaired
// surrogates on Windows) "path_base64" holds its exact native form in base64: the bytes on
// POSIX, UTF-16LE on Windows. A folder's record ends with "folder":true.
void append_json_line(std::string& out, const check::Hit& hit);
// The same for a threshold run: the path and its length.
void append_json_line(std::string& out, NativeView path, std::uint64_t length, EntryKind kind);
void append_json_string(std::string& out, std::string_view utf8);
// The members "path" and, where needed, "path_base64", without braces.
void append_json_path(std::string& out, NativeView path);

} // namespace kestovar
