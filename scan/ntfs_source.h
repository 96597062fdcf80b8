#pragma once

// Where the bytes of an NTFS volume come from: an image file on any platform, or on Windows the
// volume itself, opened as \\.\X: (which needs an administrator or the backup privilege).

#include "native_path.h"
#include "sys_error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestovar::ntfs {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads exactly `size` bytes at `offset`; false, with the reason, if any of them cannot be.
    // May be called from several threads at once.
    virtual bool read(std::uint64_t offset, void* into, std::size_t size, SysError& error) = 0;
    // The bytes there are, or UINT64_MAX where the source cannot tell (a volume).
    virtual std::uint64_t size() const = 0;
};

// An image file, opened for reading only.
std::unique_ptr<ByteSource> open_image(const NativeString& path, SysError& error);

// The local NTFS volume that holds a folder, and the folder's names below the volume's root.
struct VolumeSpot {
    NativeString device;              // what open_volume() opens, e.g. \\?\Volume{...}
    std::vector<std::u16string> path; // the folder's names below the root, outermost first
};

// Finds the local NTFS volume of `folder`, or says why there is none (not NTFS, not a local
// fixed disk, not Windows).
std::optional<VolumeSpot> locate_volume(const NativeString& folder, std::string& why);

// Opens a volume found by locate_volume() for raw reading.
std::unique_ptr<ByteSource> open_volume(const NativeString& device, SysError& error);

} // namespace kestovar::ntfs
