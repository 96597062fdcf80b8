#pragma once

// Temporary files beside a report, named ".NAME.kestovar-save-XXXXXX" and held open without
// sharing while they are written, which is how a later save tells a leftover from a live
// save's file.

#include "sink_io_win32.h"

#include <string>
#include <string_view>

namespace kestovar::sink {

constexpr wchar_t kTempMark[] = L".kestovar-save-";
constexpr std::size_t kRandomChars = 6;

std::wstring temp_prefix(const std::wstring& target);

// Deletes the temporary files that killed saves left in target's folder: those of target's
// own name, and those of any other report that have not been written for ten minutes. A save
// still under way holds its file open without sharing, so deleting it fails.
void remove_leftovers(const std::wstring& target);

// A temporary file beside the target, deleted unless committed.
class TempFile {
  public:
    TempFile() : file_(INVALID_HANDLE_VALUE) {}
    ~TempFile() {
        if (!name_.empty()) {
            file_.reset(INVALID_HANDLE_VALUE);
            DeleteFileW(name_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // 0 or the error of making it.
    DWORD open(const std::wstring& target) {
        static const wchar_t kChars[] =
            L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        static unsigned counter = 0;
        unsigned x = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ (counter++ * 2654435761u);
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::wstring name = temp_prefix(target);
            for (std::size_t i = 0; i < kRandomChars; ++i) {
                x = x * 1664525u + 1013904223u;
                name.push_back(kChars[(x >> 16) % 62]);
            }
            file_.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file_.valid()) {
                name_ = name;
                return 0;
            }
            if (GetLastError() != ERROR_FILE_EXISTS)
                return GetLastError();
        }
        return ERROR_FILE_EXISTS;
    }
    HANDLE get() const { return file_.get(); }
    const std::wstring& name() const { return name_; }
    bool close() { return file_.close(); }
    void committed() { name_.clear(); }

  private:
    Handle file_;
    std::wstring name_;
};

// Writes all of bytes into the temporary file, flushes and closes it; 0 or the error.
DWORD fill_temp(TempFile& temp, std::string_view bytes, DWORD attributes = 0);

} // namespace kestovar::sink
