/*
 * Rewrites each map's FROM in terms of the folders as they were typed, since those are the paths
 * the walk produces. Both sides are first resolved to full paths and compared in that form; the
 * result is then spelt from the typed folder. One map can yield several, one for each folder it
 * touches, and origin ties them to the map given. The caller's maps are replaced only when all of
 * them succeed.
 */
#include "map_folders.h"

#include "console.h"
#include "quote.h"

namespace kestovar::cli {

using namespace check;

namespace {

// Stops at one character, so the root "/" stays as it is, while "/srv/HR//" becomes "/srv/HR".
NativeString trimmed(NativeView path) {
    NativeString out(path);
    while (out.size() > 1 && is_separator(out.back()))
        out.pop_back();
    return out;
}

// What follows `folder` in `path`, which is the folder or lies beneath it: "" or the rest
// without its leading separators; nothing where `path` lies elsewhere.
std::optional<NativeString> rest_under(NativeView path, NativeView folder) {
    // A map with only its FROM set lets find_map decide what lies beneath what, so this test
    // agrees with how maps are matched elsewhere.
    PathMap probe;
    probe.from = trimmed(folder);
    if (find_map({probe}, path) != 0)
        return std::nullopt;
    NativeView rest = path.substr(std::min(path.size(), probe.from.size()));
    while (!rest.empty() && is_separator(rest.front()))
        rest.remove_prefix(1);
    return NativeString(rest);
}

} // namespace

std::string resolve_map_folders(std::vector<PathMap>& maps,
                                const std::vector<NativeString>& folders) {
    std::vector<std::optional<NativeString>> real_folders;
    // A folder that cannot be resolved keeps an empty place here, so that indexes still match
    // those of `folders`; it is passed over below.
    for (const NativeString& folder : folders)
        real_folders.push_back(resolved_folder(folder));
    std::vector<NativeString> real_froms;
    std::vector<PathMap> out;
    for (std::size_t m = 0; m < maps.size(); ++m) {
        const PathMap& map = maps[m];
        const std::optional<NativeString> real = resolved_folder(map.from);
        if (!real)
            return "--map FROM " + quoted_name(map.from) + " names no folder";
        // An empty rest means the same folder; a FROM merely beneath an earlier one is allowed.
        // real_froms[k] belongs to maps[k], as each earlier map added exactly one.
        for (std::size_t k = 0; k < real_froms.size(); ++k)
            if (rest_under(*real, real_froms[k]) == NativeString())
                return "--map FROM " + quoted_name(map.from) + " is given twice (also as " +
                       quoted_name(maps[k].from) + ")";
        real_froms.push_back(*real);
        bool matched = false;
        for (std::size_t f = 0; f < folders.size(); ++f) {
            if (!real_folders[f])
                continue;
            PathMap spelt = map;
            spelt.origin = static_cast<int>(m);
            if (const auto rest = rest_under(*real, *real_folders[f])) {
                // FROM is the FOLDER or lies beneath it: the walk reaches it as FOLDER/rest.
                spelt.from = trimmed(folders[f]);
                if (!rest->empty()) {
                    if (needs_separator(spelt.from))
                        spelt.from.push_back(kSeparator);
                    spelt.from += *rest;
                }
            } else if (const auto above = rest_under(*real_folders[f], *real)) {
                // The FOLDER lies beneath FROM: all of its walk is counted under TO/rest.
                spelt.from = trimmed(folders[f]);
                const std::u16string rest16 = display_text(*above);
                // With FROM "/srv", TO "X:/Docs" and the folder "/srv/HR/2020", TO becomes
                // "X:/Docs/HR/2020". Separators in the rest are changed to the map's own.
                if (!spelt.to.empty() && spelt.to.back() != u'/' && spelt.to.back() != u'\\')
                    spelt.to.push_back(map.separator);
                for (char16_t c : rest16)
                    spelt.to.push_back(c == u'/' || c == u'\\' ? map.separator : c);
            } else {
                continue;
            }
            matched = true;
            out.push_back(std::move(spelt));
        }
        if (!matched)
            return "--map FROM " + quoted_name(map.from) +
                   " is none of the FOLDERs, nor beneath or above one";
    }
    maps = std::move(out);
    return {};
}

} // namespace kestovar::cli
