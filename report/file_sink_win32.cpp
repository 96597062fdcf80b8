#include "file_sink.h"

#include "sys_error.h"

#include <windows.h>

namespace kestovar {

namespace {

WriteOutcome failure(DWORD code) {
    // A report still open in a word processor shows up as a sharing or lock violation.
    const bool refused = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                         code == ERROR_LOCK_VIOLATION;
    return {refused ? WriteOutcome::Kind::Refused : WriteOutcome::Kind::Failed,
            sys_error(static_cast<int>(code)).reason};
}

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
    bool close() {
        const bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE h_;
};

HANDLE open_for_writing(const std::wstring& path, DWORD disposition) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

WriteOutcome write_file(const NativeString& path, std::string_view bytes) {
    if (path.empty() || path.find(L'\0') != NativeString::npos)
        return failure(ERROR_INVALID_NAME);
    // Create exclusively first, so that we know whether a failed file is ours to remove.
    bool created = true;
    HANDLE raw = open_for_writing(path, CREATE_NEW);
    if (raw == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        created = false;
        raw = open_for_writing(path, TRUNCATE_EXISTING);
    }
    if (raw == INVALID_HANDLE_VALUE)
        return failure(GetLastError());
    Handle file(raw);

    DWORD error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
            error = GetLastError();
            break;
        }
        done += written;
    }
    if (!file.close() && error == 0)
        error = GetLastError();
    if (error == 0)
        return {};
    if (created)
        DeleteFileW(path.c_str());
    return failure(error);
}

} // namespace kestovar
