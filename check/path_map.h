#pragma once

// --map FROM=TO: a path under the folder FROM is counted as if FROM were TO, the root that the
// path will have at its destination. The path shown stays the real one.

#include "native_path.h"

#include <optional>
#include <string>
#include <vector>

namespace kestovar::check {

struct PathMap {
    NativeString from; // as written, without trailing separators (a root keeps its one)
    // The destination's root as it is counted (UTF-16): for a URL the decoded path after the
    // host, without its leading and trailing "/", such as "sites/hr/Shared Documents".
    std::u16string to;
    char16_t separator = u'/'; // what joins `to` and the rest of the path
    // The map as given, for the reports: FROM as written and TO as counted, and which of the
    // maps given it is (resolve_map_folders respells `from` and `to` for the walks).
    NativeString given_from;
    std::u16string given_to;
    int origin = 0;
};

// Reads the value of --map: FROM, "=", TO (the first "=" splits). Returns nothing and sets
// `error` where FROM or TO is empty or there is no "=".
std::optional<PathMap> parse_map(NativeView value, std::string& error);

// Whether text names a URL: a scheme of two letters or more, then "://".
bool is_url(std::u16string_view text);
// The path of a URL relative to its server: scheme, host, query and fragment dropped,
// percent-escapes decoded as UTF-8 (an escape that gives no UTF-8 is U+FFFD, %00 is U+0000),
// no "/" at either end. A library's page in a browser (".../Forms/AllItems.aspx?id=PATH")
// gives the folder it shows: its id, or the library where there is none.
std::u16string url_path(std::u16string_view url);

// The map that applies to `path`: the longest FROM that is the path itself or that the path
// continues with a separator. Returns its index, or -1.
int find_map(const std::vector<PathMap>& maps, NativeView path);

inline bool is_separator(NativeChar c) {
#ifdef _WIN32
    return c == L'\\' || c == L'/';
#else
    return c == '/';
#endif
}

} // namespace kestovar::check
