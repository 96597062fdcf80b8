#pragma once

// Small trees made at test time under a fresh temporary folder, removed afterwards.

#include <functional>
#include <optional>
#include <string>

namespace kestovar::testing {

class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    void dir(const std::string& relative) const;  // with parents
    void file(const std::string& relative) const; // empty file; the parent must exist
    void link(const std::string& target, const std::string& relative) const;
    void fifo(const std::string& relative) const;
    void chmod(const std::string& relative, unsigned mode) const;

  private:
    std::string root_;
};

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

// Runs `body` in a child process that has dropped to user nobody (65534) when the test runs
// as root, since root ignores permission bits. Returns what `body` returned, or nothing when
// the child could not drop its privileges or did not finish.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body);

} // namespace kestovar::testing
