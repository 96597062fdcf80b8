#pragma once

// The handle primitives of the Windows file sink: closing on every path out, writing whole,
// seeking, and the forms of a report's path.

#include "file_sink.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestovar::sink {

// The outcome of a failure with this error code: a refusal of permission or another failure.
WriteOutcome failure(DWORD code);

class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h) {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = h;
    }
    bool close() {
        const bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE h_;
};

// The extended-length form (\\?\C:\..., \\?\UNC\server\share\...) of a report path, so that a
// report can be saved beyond MAX_PATH also where Windows has long paths switched off. That form
// resolves no "." or ".." and no slashes, so the path is made full first. Devices (NUL, \\.\...)
// and paths that are already extended are kept as they are.
std::wstring extended_path(const std::wstring& path);

HANDLE open_for_writing(const std::wstring& path, DWORD disposition, DWORD share);

// Writes all of bytes at the handle's position; 0 or the error.
DWORD write_all(HANDLE h, std::string_view bytes);

bool seek(HANDLE h, std::uint64_t offset);

// The folder part of a path, with its separator, or empty.
std::wstring folder_part(const std::wstring& path);

// The path that the handle's file really has, links resolved, or empty.
std::wstring final_path(HANDLE h);

} // namespace kestovar::sink
