#include "destinations.h"

#include <array>
#include <functional>

namespace kestovar::check {

namespace {

Rule limit_rule(std::string name, std::string target, RuleKind kind, Measure measure,
                std::uint64_t file_limit, std::uint64_t folder_limit) {
    Rule r;
    r.name = std::move(name);
    r.target = std::move(target);
    r.kind = kind;
    r.measure = measure;
    r.file_limit = file_limit;
    r.folder_limit = folder_limit;
    return r;
}

Rule chars_rule(std::string name, std::string target, std::u32string chars, bool controls) {
    Rule r;
    r.name = std::move(name);
    r.target = std::move(target);
    r.kind = RuleKind::ForbiddenChars;
    r.chars = std::move(chars);
    r.control_chars = controls;
    return r;
}

Rule edges_rule(std::string name, std::string target, std::u32string no_start,
                std::u32string no_end) {
    Rule r;
    r.name = std::move(name);
    r.target = std::move(target);
    r.kind = RuleKind::NameEdges;
    r.no_start = std::move(no_start);
    r.no_end = std::move(no_end);
    return r;
}

Rule names_rule(std::string name, std::string target) {
    Rule r;
    r.name = std::move(name);
    r.target = std::move(target);
    r.kind = RuleKind::RefusedNames;
    return r;
}

// Windows, from "Naming Files, Paths, and Namespaces": MAX_PATH is 260 UTF-16 units with the
// final NUL; a folder must leave room for an 8.3 name (12) beside that NUL; a name holds at
// most 255 (the component length of NTFS and the others).
void windows(RuleSet& set) {
    const std::string t = "windows";
    add_rule(set, limit_rule("windows-path", t, RuleKind::PathLimit, {Unit::Utf16}, 259, 247));
    add_rule(set, limit_rule("windows-name", t, RuleKind::NameLimit, {Unit::Utf16}, 255, 255));
    add_rule(set, chars_rule("windows-chars", t, U"<>:\"/\\|?*", true));
    // Reserved device names, also followed by an extension (NUL.txt and NUL.tar.gz are NUL),
    // with the superscript digits that the document lists beside COM1-9 and LPT1-9.
    std::vector<std::u32string> names;
    for (const char32_t* base : {U"CON", U"PRN", U"AUX", U"NUL"})
        names.push_back(base);
    for (const char32_t* base : {U"COM", U"LPT"}) {
        for (const char32_t digit : std::u32string(U"123456789\u00B9\u00B2\u00B3"))
            names.push_back(std::u32string(base) + digit);
    }
    Rule refused = names_rule("windows-names", t);
    refused.upcase = true; // NTFS compares names through its upcase table
    for (const auto& n : names) {
        refused.patterns.push_back(n);
        refused.patterns.push_back(n + U".*");
    }
    add_rule(set, std::move(refused));
    add_rule(set, edges_rule("windows-ends", t, U"", U" ."));
}

// SharePoint and OneDrive in Microsoft 365, from "Restrictions and limitations in OneDrive and
// SharePoint": the decoded path relative to the server, 400 Unicode code units.
void sharepoint_names(RuleSet& set, const std::string& t) {
    add_rule(set, chars_rule("sharepoint-chars", t, U"\"*:<>?/\\|", false));
    Rule refused = names_rule("sharepoint-names", t);
    refused.patterns = {U".lock", U"CON", U"PRN", U"AUX", U"NUL"};
    for (const char32_t* base : {U"COM", U"LPT"})
        for (char32_t digit = U'0'; digit <= U'9'; ++digit)
            refused.patterns.push_back(std::u32string(base) + digit);
    refused.patterns.push_back(U"desktop.ini");
    refused.patterns.push_back(U"~$*");
    refused.patterns.push_back(U"*_vti_*");
    add_rule(set, std::move(refused));
    add_rule(set, edges_rule("sharepoint-ends", t, U" ", U" "));
}

void sharepoint(RuleSet& set) {
    add_rule(set, limit_rule("sharepoint-path", "sharepoint", RuleKind::PathLimit, {Unit::Utf16},
                             400, 400));
    sharepoint_names(set, "sharepoint");
}

// A PC that syncs a library: the local OneDrive folder and the path below it hold at most 520,
// each segment at most 255; the names go to the library, so its name rules hold too.
void onedrive_sync(RuleSet& set) {
    const std::string t = "onedrive-sync";
    add_rule(set,
             limit_rule("onedrive-sync-path", t, RuleKind::PathLimit, {Unit::Utf16}, 520, 520));
    add_rule(set,
             limit_rule("onedrive-sync-name", t, RuleKind::NameLimit, {Unit::Utf16}, 255, 255));
    sharepoint_names(set, t);
}

// Linux: NAME_MAX 255 bytes, PATH_MAX 4096 bytes with the final NUL.
void linux_rules(RuleSet& set, const std::string& t) {
    add_rule(set, limit_rule("linux-path", t, RuleKind::PathLimit, {Unit::Utf8Bytes}, 4095, 4095));
}

void linux_target(RuleSet& set) {
    linux_rules(set, "linux");
    add_rule(set,
             limit_rule("linux-name", "linux", RuleKind::NameLimit, {Unit::Utf8Bytes}, 255, 255));
}

// eCryptfs with encrypted names: the name grows on the file system below, which leaves 143
// bytes of the 255; paths are Linux paths.
void ecryptfs(RuleSet& set) {
    add_rule(set, limit_rule("ecryptfs-name", "ecryptfs", RuleKind::NameLimit, {Unit::Utf8Bytes},
                             143, 143));
    linux_rules(set, "ecryptfs");
}

// HFS+: a name of 255 UTF-16 units, stored decomposed.
void macos(RuleSet& set) {
    add_rule(set,
             limit_rule("macos-name", "macos", RuleKind::NameLimit, {Unit::Utf16, true}, 255, 255));
}

// The ustar header: a name field of 100 bytes and a prefix field of 155.
void ustar(RuleSet& set) {
    Rule path = limit_rule("ustar-path", "ustar", RuleKind::PathLimit, {Unit::Utf8Bytes}, 100, 100);
    path.split_prefix = 155;
    add_rule(set, std::move(path));
}

struct Target {
    std::string_view name;
    void (*add)(RuleSet&);
};

constexpr std::array kTargets{
    Target{"windows", windows},
    Target{"sharepoint", sharepoint},
    Target{"onedrive-sync", onedrive_sync},
    Target{"linux", linux_target},
    Target{"ecryptfs", ecryptfs},
    Target{"macos", macos},
    Target{"ustar", ustar},
};

} // namespace

std::vector<std::string_view> target_names() {
    std::vector<std::string_view> names;
    for (const Target& t : kTargets)
        names.push_back(t.name);
    return names;
}

void add_rule(RuleSet& set, Rule rule) {
    for (const Rule& r : set.rules)
        if (r.name == rule.name)
            return;
    set.rules.push_back(std::move(rule));
}

bool add_target(RuleSet& set, std::string_view name) {
    for (const Target& t : kTargets) {
        if (t.name == name) {
            for (const std::string& asked : set.targets)
                if (asked == name)
                    return true;
            set.targets.emplace_back(name);
            t.add(set);
            return true;
        }
    }
    return false;
}

} // namespace kestovar::check
