// Where a symbolic link or a junction leads, from its reparse data. Wine makes no such links
// (CreateSymbolicLinkW reports success and makes nothing, and a dangling Unix link is not
// there at all for a Windows program), so the data is built here as the system gives it.

#include "reparse_link_win32.h"
#include "same_file.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kestovar::cli {
namespace {

// The reparse tags of a symbolic link and of a junction (a mount point).
constexpr std::uint32_t kSymlink = 0xA000000CUL, kJunction = 0xA0000003UL;

// Copies bytes because the offset need not suit the alignment of a 16-bit value. The caller sees
// to it that two bytes are there, and larger values lose their upper bits.
void put16(std::vector<unsigned char>& b, std::size_t at, std::size_t v) {
    const auto u = static_cast<std::uint16_t>(v);
    std::memcpy(b.data() + at, &u, 2);
}
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// REPARSE_DATA_BUFFER for a link: the substitute name, then the print name.
std::vector<unsigned char> reparse_data(std::uint32_t tag, const std::wstring& substitute,
                                        const std::wstring& print, std::uint32_t flags = 0) {
    // Both kinds have four 16-bit fields for the offsets and lengths of the two names; a symbolic
    // link adds 32 bits of flags.
    const std::size_t fields = tag == kSymlink ? 12 : 8;
    // Name lengths are given in bytes, and a wchar_t has two on Windows.
    const std::size_t sub = substitute.size() * 2, pr = print.size() * 2;
    std::vector<unsigned char> b(8 + fields + sub + pr);
    put32(b, 0, tag);
    // The stored length leaves out the 8-byte header. A relative link with "r.html" as both names
    // has 12 + 12 + 12 = 36 here, in a buffer of 44 bytes.
    put16(b, 4, fields + sub + pr);
    put16(b, 8, 0);
    put16(b, 10, sub);
    // Name offsets count from the end of the fixed fields, so the print name starts where the
    // substitute name ends.
    put16(b, 12, sub);
    put16(b, 14, pr);
    // A junction has no flags; its names begin at this offset.
    if (tag == kSymlink)
        put32(b, 16, flags);
    std::memcpy(b.data() + 8 + fields, substitute.data(), sub);
    std::memcpy(b.data() + 8 + fields + sub, print.data(), pr);
    return b;
}

TEST(ReparseLinks, TargetsAreReadAndPlacedAsTheSystemPlacesThem) {
    struct Case {
        const char* what;
        std::uint32_t tag;
        std::wstring substitute, print;
        std::uint32_t flags;
        std::wstring link, expected;
    };
    const Case cases[] = {
        {"absolute link", kSymlink, L"\\??\\C:\\reports\\r.html", L"C:\\reports\\r.html", 0,
         L"C:\\out\\link.txt", L"C:\\reports\\r.html"},
        {"the substitute name, not the print name", kSymlink, L"\\??\\C:\\real\\r.html",
         L"C:\\shown\\r.html", 0, L"C:\\out\\link.txt", L"C:\\real\\r.html"},
        {"relative link", kSymlink, L"r.html", L"r.html", 1, L"C:\\out\\link.txt",
         L"C:\\out\\r.html"},
        {"relative link upwards", kSymlink, L"..\\other\\r.html", L"..\\other\\r.html", 1,
         L"C:\\out\\sub\\link.txt", L"C:\\out\\other\\r.html"},
        {"relative to the link's drive root", kSymlink, L"\\reports\\r.html", L"\\reports\\r.html",
         1, L"D:\\out\\link.txt", L"D:\\reports\\r.html"},
        {"link to a share", kSymlink, L"\\??\\UNC\\server\\share\\r.html",
         L"\\\\server\\share\\r.html", 0, L"C:\\out\\link.txt", L"\\\\server\\share\\r.html"},
        {"junction", kJunction, L"\\??\\D:\\share\\reports", L"D:\\share\\reports", 0,
         L"C:\\out\\j", L"D:\\share\\reports"},
        {"junction to a volume by its name", kJunction, L"\\??\\Volume{1234}\\reports", L"", 0,
         L"C:\\out\\j", L"\\\\?\\Volume{1234}\\reports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto data = reparse_data(c.tag, c.substitute, c.print, c.flags);
        const std::optional<LinkTarget> t = link_target(data.data(), data.size());
        ASSERT_TRUE(t.has_value());
        // link_target() hands the name over as stored. Placing it comes afterwards:
        // "..\other\r.html" seen from C:\out\sub\link.txt gives C:\out\other\r.html.
        EXPECT_EQ(t->path, c.substitute);
        EXPECT_EQ(t->relative, c.flags == 1);
        EXPECT_EQ(full_path(target_path(c.link, *t)), c.expected);
    }
}

TEST(ReparseLinks, OtherReparsePointsAndDamagedDataLeadNowhere) {
    const auto good = reparse_data(kSymlink, L"\\??\\C:\\r.html", L"C:\\r.html");
    // The unchanged data must be accepted, or the rejections below would not show that the one
    // altered detail causes them.
    ASSERT_TRUE(link_target(good.data(), good.size()).has_value());
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
    };
    std::vector<Case> cases;
    auto dedup = good;
    put32(dedup, 0, 0x80000013UL); // IO_REPARSE_TAG_DEDUP: a file of its own
    cases.push_back({"another tag", dedup});
    cases.push_back({"cut inside the header", {good.begin(), good.begin() + 6}});
    // The last character of the print name is gone while the length fields still count it.
    cases.push_back({"cut inside the names", {good.begin(), good.end() - 2}});
    auto beyond = good;
    put16(beyond, 10, 400); // the substitute name past the end of the data
    cases.push_back({"a name beyond the data", beyond});
    auto odd = good;
    // Names are made of 2-byte units, so an odd number of bytes cannot be one.
    put16(odd, 10, 5);
    cases.push_back({"half a character", odd});
    auto empty = good;
    put16(empty, 10, 0);
    cases.push_back({"an empty name", empty});
    auto short_fields = good;
    put16(short_fields, 4, 10); // less than a link's own fields
    cases.push_back({"too short for a link", short_fields});
    // The explicit length of 6 keeps the NUL and the x after it. Read as a C string, the name
    // would end early and lead to a different file.
    auto nul = reparse_data(kSymlink, std::wstring(L"C:\\r\0x", 6), L"", 0);
    cases.push_back({"a NUL in the name", nul});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(link_target(c.data.data(), c.data.size()).has_value());
    }
}

TEST(ReparseLinks, AChainOfLinksIsFollowedToItsEndAndALoopEnds) {
    // C:\out\a -> b (relative) -> \??\D:\reports\r.html; C:\out\loop -> loop.
    int reads = 0;
    // Stands in for the disk and knows only full paths, so "b" and ".\loop" are found again only
    // if each target is resolved against its link before the next read.
    auto read = [&](const std::wstring& at) -> std::optional<LinkTarget> {
        ++reads;
        if (at == L"C:\\out\\a")
            return LinkTarget{L"b", true};
        if (at == L"C:\\out\\b")
            return LinkTarget{L"\\??\\D:\\reports\\r.html", false};
        if (at == L"C:\\out\\loop")
            return LinkTarget{L".\\loop", true};
        return std::nullopt;
    };
    EXPECT_EQ(link_end(L"C:\\out\\a", read), L"D:\\reports\\r.html");
    // One read each for a and b, and a third that finds the report to be no link.
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(link_end(L"C:\\out\\plain.txt", read), L"C:\\out\\plain.txt");
    // The plain path above has cost a read too, so the count starts afresh.
    reads = 0;
    EXPECT_EQ(link_end(L"C:\\out\\loop", read), L"C:\\out\\loop");
    EXPECT_EQ(reads, 63); // the system's limit, then given up
}

TEST(ReparseLinks, APathThatIsNoLinkIsItsOwnEnd) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // GetTempPathW returns the folder with its closing backslash, so the name follows directly.
    const std::wstring file = std::wstring(temp) + L"kestovar-link-end.txt";
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Opened without sharing, the file could not be opened again while this handle lived.
    CloseHandle(h);
    EXPECT_EQ(link_end(file), file);
    const std::wstring missing = std::wstring(temp) + L"kestovar-no-such-file.txt";
    // A path with nothing behind it is returned unchanged, as a report not yet written needs.
    EXPECT_EQ(link_end(missing), missing);
    // Two names of one file yet to be made, in any case, are the same file.
    EXPECT_TRUE(same_file(missing, std::wstring(temp) + L"KESTOVAR-NO-SUCH-FILE.TXT"));
    EXPECT_FALSE(same_file(missing, file));
    DeleteFileW(file.c_str());
}

} // namespace
} // namespace kestovar::cli
