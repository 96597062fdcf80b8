#pragma once

#include <string>
#include <vector>

namespace kestovar {

// One part of an Open Packaging Conventions package: its name in the zip and its bytes.
struct PackagePart {
    std::string name;
    std::string data;
};

struct ZipResult {
    bool ok = false;
    std::string bytes;
    std::string error;
};

// Builds a zip archive in memory from the parts, in their order, deflated, with fixed
// timestamps so that the same parts always give the same bytes. The only place that uses
// libzip.
ZipResult build_zip(const std::vector<PackagePart>& parts);

} // namespace kestovar
