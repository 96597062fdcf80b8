#pragma once

// A map's FROM and the FOLDER operands, compared as folders: each side is resolved the same
// way (made absolute, "." and ".." taken away, links followed), so that "HR", "./HR",
// "/srv/HR" and a link to it are one folder. The walk composes its paths from the FOLDER as
// typed, so each map is then respelt in those terms (see resolve_map_folders).

#include "native_path.h"
#include "path_map.h"

#include <optional>
#include <string>
#include <vector>

namespace kestovar::cli {

// The folder's full path as the system resolves it, links followed; nothing where it does not
// exist or cannot be resolved.
std::optional<NativeString> resolved_folder(const NativeString& path);

// Respells `maps` for the walks of `folders`. A FROM that is a FOLDER, or lies beneath one,
// becomes that FOLDER as typed with the rest of FROM after it; a FOLDER that lies beneath
// FROM becomes a map of its own, from that FOLDER to TO with the rest of the FOLDER's path
// after it. Each result keeps the index of the map it came from (PathMap::origin). Returns a
// usage error (UTF-8) for a FROM that names no folder, one that neither is nor holds nor lies
// beneath any FOLDER, and a FROM given twice; "" when all is well.
std::string resolve_map_folders(std::vector<check::PathMap>& maps,
                                const std::vector<NativeString>& folders);

} // namespace kestovar::cli
