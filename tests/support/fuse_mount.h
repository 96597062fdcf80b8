#pragma once
// A FUSE mount for tests, by bench/fuse/latencyfs.c (its path in KESTOVAR_LATENCYFS), over a
// backing folder; its settings come from the environment. Linux only.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestovar::testing {

// A FUSE mount of `backing` by latencyfs, with its settings in the environment.
class FuseMount {
  public:
    FuseMount(const std::string& backing, const std::vector<std::string>& env) {
        char name[] = "/tmp/kestovar-fuse-XXXXXX";
        if (!::mkdtemp(name))
            return;
        mnt_ = name;
        struct stat before;
        if (::stat(mnt_.c_str(), &before) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            // The server in the foreground, so that killing it ends every request it holds.
            ::execl(KESTOVAR_LATENCYFS, "latencyfs", backing.c_str(), mnt_.c_str(), "-f", "-o",
                    "ro,max_threads=64", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            struct stat now;
            if (::stat(mnt_.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                mounted_ = true;
                return;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            ::usleep(10000);
        }
    }
    ~FuseMount() {
        // Killing the server ends every request it left hanging; then the mount goes.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!mnt_.empty()) {
            ::umount2(mnt_.c_str(), MNT_DETACH);
            ::rmdir(mnt_.c_str());
        }
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return mnt_; }

  private:
    std::string mnt_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

} // namespace kestovar::testing
