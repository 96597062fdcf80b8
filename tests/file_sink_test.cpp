#include "file_sink.h"
#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace kestovar {
namespace {

using testing::TempTree;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(FileSink, CreatesAFileAndReplacesAnExistingOneWhole) {
    TempTree t;
    const std::string p = t.path("report.txt");
    EXPECT_EQ(write_file(p, "first, longer content\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "first, longer content\n");
    EXPECT_EQ(write_file(p, "short\n").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "short\n");
    EXPECT_EQ(write_file(p, "").kind, WriteOutcome::Kind::Written);
    EXPECT_EQ(read_all(p), "");
}

TEST(FileSink, OtherFailuresCarryTheSystemsReason) {
    TempTree t;
    struct Case {
        const char* name;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"missing_folder", t.path("no/such/report.txt"), "No such file or directory"},
        {"full_disk", "/dev/full", "No space left on device"},
        {"folder_as_file", t.root(), "Is a directory"},
        {"nul_in_path", t.path("a") + std::string(1, '\0') + "b", "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WriteOutcome out = write_file(c.path, "some bytes");
        EXPECT_EQ(out.kind, WriteOutcome::Kind::Failed);
        EXPECT_EQ(out.reason, c.reason);
    }
    EXPECT_FALSE(exists(t.path("a")));
    EXPECT_TRUE(exists("/dev/full")); // not ours to remove: it was there before
}

TEST(FileSink, AFileThisWriteCreatedAndCouldNotFinishIsRemoved) {
    TempTree t;
    t.dir("open");
    t.chmod("open", 0777); // writable by the unprivileged child
    const std::string p = t.path("open/big.txt");
    const std::optional<std::string> out = testing::run_unprivileged([&] {
        // A file size limit makes the write fail after the file was created.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const WriteOutcome o = write_file(p, std::string(4096, 'x'));
        return std::to_string(static_cast<int>(o.kind)) + "|" + o.reason;
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              std::to_string(static_cast<int>(WriteOutcome::Kind::Failed)) + "|File too large");
    EXPECT_FALSE(exists(p));
}

TEST(FileSink, RefusalsOfPermissionAreToldApartAndLeaveTheFileAlone) {
    TempTree t;
    t.dir("locked");
    t.chmod("locked", 0555);
    const std::string read_only = t.path("read-only.txt");
    { std::ofstream(read_only) << "keep me\n"; }
    ::chmod(read_only.c_str(), 0444);

    const std::optional<std::string> out = testing::run_unprivileged([&] {
        std::string text;
        for (const std::string& p : {read_only, t.path("locked/new.txt")}) {
            const WriteOutcome o = write_file(p, "replaced");
            text += std::to_string(static_cast<int>(o.kind)) + "|" + o.reason + "\n";
        }
        return text;
    });
    ASSERT_TRUE(out.has_value()) << "could not write as an unprivileged user";
    const std::string refused =
        std::to_string(static_cast<int>(WriteOutcome::Kind::Refused)) + "|Permission denied\n";
    EXPECT_EQ(*out, refused + refused);
    EXPECT_EQ(read_all(read_only), "keep me\n");
    EXPECT_FALSE(exists(t.path("locked/new.txt")));
}

} // namespace
} // namespace kestovar
