#pragma once

// Small trees made at test time under a fresh temporary folder, removed afterwards.

#include <functional>
#include <optional>
#include <string>

namespace kestovar::testing {

// Paths are UTF-8 and written with slashes; path() gives them with the platform's separator,
// as the walk composes them.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const;

    void dir(const std::string& relative) const;  // with parents
    void file(const std::string& relative) const; // empty file; the parent must exist
#ifdef _WIN32
    void read_only(const std::string& relative) const; // the read-only attribute
#else
    void link(const std::string& target, const std::string& relative) const;
    void fifo(const std::string& relative) const;
    void chmod(const std::string& relative, unsigned mode) const;
#endif

  private:
    std::string root_;
};

// The system's words when a folder that does not exist is looked up for listing, and when a file
// is created in one (on Windows: file not found, path not found).
std::string missing_folder_reason();
std::string missing_parent_reason();

#ifdef _WIN32
// Holds a file open for reading without letting others write it, as a word processor holds an
// open report.
class HeldOpen {
  public:
    explicit HeldOpen(const std::string& path);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool ok() const;

  private:
    void* handle_;
};
#else

// Switches LC_CTYPE for one scope and back. A locale that the system lacks is compiled with
// localedef into the tree's own folder, so no system set-up is needed.
class LocaleScope {
  public:
    LocaleScope(const TempTree& tree, const std::string& source, const std::string& charmap);
    ~LocaleScope();
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

// The entries of a folder such as /proc/self/fd or /proc/self/task, counted while it is held
// open for reading (so /proc/self/fd counts that descriptor too); 0 when it cannot be read.
int entries_in(const char* folder);

// Runs `body` in a child process that has dropped to user nobody (65534) when the test runs
// as root, since root ignores permission bits. Returns what `body` returned, or nothing when
// the child could not drop its privileges or did not finish.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body);

#endif

} // namespace kestovar::testing
