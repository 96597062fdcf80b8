// The reader of saved scans: JSON objects read member by member, hit records and headers, and
// the lines they refuse.
#include "json_reader.h"
#include "saved_scan.h"

#include <gtest/gtest.h>

namespace kestovar {
namespace {

// Every member of a line, "key=text" each; or "error: ..." where the line is refused.
std::string members(std::string_view line) {
    JsonObjectReader object(line);
    std::string key, out;
    JsonValue value;
    // A false from next() means either the end of the object or a refusal, so error() has to be
    // asked after the loop; on a refusal the members gathered so far are dropped from the result.
    while (object.next(key, value))
        out += (out.empty() ? "" : " ") + key + "=" + std::string(value.text);
    return object.error().empty() ? out : "error: " + object.error();
}

TEST(JsonObjectReader, ReadsWellFormedObjectsAndRefusesTheRest) {
    // Nesting deeper than any record of ours is refused, not followed down the stack.
    const std::string deep = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
    // Bytes are counted from 1, and a line cut short is reported one past its end: {"a":1 has six
    // bytes, so byte 7. In {"a":01} the 0 is a whole number by itself, so the reading stops at the
    // 1, byte 7. In the deep line the brackets begin at byte 6, so byte 38 is the 33rd '['.
    const struct {
        std::string_view line, want;
    } cases[] = {
        {R"({"a":1,"b":"x","c":null})", "a=1 b=\"x\" c=null"},
        {R"(  { "a" : [1, {"b":[]}] , "t":true,"f":false}  )", "a=[1, {\"b\":[]}] t=true f=false"},
        {"{}", ""},
        {R"({"n":-1.5e+3})", "n=-1.5e+3"},
        {R"({"s":"q\"\\\/\u00e9"})", R"(s="q\"\\\/\u00e9")"},
        // Cut short, garbled, or followed by more.
        // The byte named is where the reading stopped.
        {R"({"path":"a/b)", "error: a damaged object at byte 13"},
        {R"({"path":"a","len)", "error: a damaged object at byte 17"},
        {R"({"a":1)", "error: the object is cut short at byte 7"},
        {R"({"a":1 "b":2})", "error: a ',' or '}' is missing at byte 8"},
        {R"({"a":1}{"b":2})", "error: more text after the object at byte 8"},
        {R"({"a":tru})", "error: a damaged object at byte 6"},
        {R"({"a":01})", "error: a ',' or '}' is missing at byte 7"},
        {R"({"a":"\x"})", "error: a damaged object at byte 9"},
        {R"(["path"])", "error: no JSON object at byte 1"},
        {"", "error: no JSON object at byte 1"},
        {deep, "error: a damaged object at byte 38"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(members(c.line), c.want) << c.line;
}

TEST(JsonStrings, DecodeEscapesAndSurrogatePairs) {
    // The values keep their quotes, as the reader hands them over. The pair d83d, de00 joins to
    // 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four bytes of UTF-8; in the lone case the '.'
    // after the surrogate must survive.
    const struct {
        std::string_view value, want;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("a\nb\t\u0001")", "a\nb\t\x01"},
        {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d.")", "\xEF\xBF\xBD."}, // a lone surrogate shows as U+FFFD
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(json_string_value({JsonValue::String, c.value}, out)) << c.value;
        EXPECT_EQ(out, c.want) << c.value;
    }
    // The largest 64-bit value is read, and one more is refused rather than wrapped to 0. A sign
    // or a fraction is refused too, even where the value is whole, as in 1.0.
    std::uint64_t n = 0;
    EXPECT_TRUE(json_uint_value({JsonValue::Number, "18446744073709551615"}, n));
    EXPECT_EQ(n, UINT64_MAX);
    EXPECT_FALSE(json_uint_value({JsonValue::Number, "18446744073709551616"}, n));
    EXPECT_FALSE(json_uint_value({JsonValue::Number, "-1"}, n));
    EXPECT_FALSE(json_uint_value({JsonValue::Number, "1.0"}, n));
}

TEST(SavedScan, ReadsHitRecords) {
    SavedHit hit;
    std::string why;
    ASSERT_TRUE(
        SavedScan::parse_hit(R"({"path":"s/\u00e9t\u00e9","length":7,"folder":true})", hit, why))
        << why;
    // The expected path goes through native_from_saved as well, so the check holds whatever form
    // the platform gives its paths.
    EXPECT_EQ(hit.path, native_from_saved("s/\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(hit.length, 7u);
    EXPECT_TRUE(hit.folder);
    // A rules run's record: no length of its own; unknown members are passed over.
    ASSERT_TRUE(SavedScan::parse_hit(
        R"({"path":"a","counted_path":"x/a","breaks":[{"rule":"r","length":3}],"new":1})", hit,
        why));
    // The same hit is filled again, so the 7 and the true of the record before must be cleared.
    // The 3 inside "breaks" belongs to the nested object and must not be taken for the record's
    // length.
    EXPECT_FALSE(hit.length.has_value());
    EXPECT_FALSE(hit.folder);
#ifndef _WIN32
    // A name that is no UTF-8 comes back as its bytes.
    ASSERT_TRUE(SavedScan::parse_hit(R"({"path":"a/\ufffd","path_base64":"YS/p"})", hit, why));
    // The bytes of "path_base64" win over "path", where U+FFFD merely holds the place of the byte
    // E9.
    EXPECT_EQ(hit.path, "a/\xE9");
#endif
    const struct {
        std::string_view line, why;
    } refused[] = {
        {R"({"length":3})", "a record without a path"},
        {R"({"path":3})", "a record without a path"},
        {R"({"path":"a","length":"3"})", "its \"length\" is no whole number"},
        {R"({"path":"a","path_base64":"!!"})", "its \"path_base64\" is damaged"},
        {R"({"record":"header","path":"a"})", "a second header"},
        {R"({"path":"a","length":3)", "a damaged record: the object is cut short"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(SavedScan::parse_hit(c.line, hit, why)) << c.line;
        // Only the beginning is compared, so a reason may go on after it, for instance with the
        // byte where the object was cut.
        EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.line;
    }
}

// The pieces join into one line of JSON, whose doubled backslashes decode to single ones.
// RefusesHeadersItCannotTrust swaps fragments of this text by exact match, so a change here has to
// be followed there.
constexpr std::string_view kHeader =
    R"({"record":"header","schema":"kestovar-scan/1","tool":"kestovar-scan","version":"0.1.0",)"
    R"("label":null,"host":"fs01","operands":["D:\\Shares","E:\\"],"threshold":null,)"
    R"("rules":["--target=windows","--max-path=260"],"maps":[{"from":"D:\\Shares","to":"S:"}],)"
    R"("started":"2026-12-21T13:00:00Z","ended":"2026-12-21T13:00:05Z",)"
    R"("counts":{"checked":1000,"hits":12,"unreadable":1,"left_out":4},)"
    R"("left_out":[{"pattern":"node_modules","folders":4}],)"
    R"("unreadable":[{"path":"D:\\Shares\\x","reason":"Permission denied"}]})";

TEST(SavedScan, ReadsTheHeader) {
    SavedScanHeader h;
    std::string why;
    ASSERT_TRUE(SavedScan::parse_header(kHeader, h, why)) << why;
    EXPECT_EQ(h.name(), "fs01"); // no label: the host names it
    ASSERT_EQ(h.operands.size(), 2u);
    EXPECT_EQ(h.operands[1], native_from_saved("E:\\"));
    EXPECT_FALSE(h.threshold.has_value());
    EXPECT_EQ(h.rules, (std::vector<std::string>{"--target=windows", "--max-path=260"}));
    ASSERT_EQ(h.maps.size(), 1u);
    EXPECT_EQ(h.maps[0].to, "S:");
    EXPECT_EQ(h.checked, 1000u);
    EXPECT_EQ(h.hits, 12u);
    EXPECT_EQ(h.unreadable, 1u);
    ASSERT_EQ(h.left_out_patterns.size(), 1u);
    EXPECT_EQ(h.left_out_patterns[0].folders, 4u);
    ASSERT_EQ(h.unreadable_folders.size(), 1u);
    EXPECT_EQ(h.unreadable_folders[0].second, "Permission denied");
}

TEST(SavedScan, RefusesHeadersItCannotTrust) {
    // Gives a copy of kHeader with the first occurrence of one fragment replaced. A fragment that
    // is not found is reported by name before replace() throws on the npos position.
    auto with = [](std::string_view from, std::string_view to) {
        std::string line(kHeader);
        const std::size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    // The lines are owned strings because with() returns temporaries, which a string_view would
    // outlive. The threshold case leaves the rules of kHeader in place, which makes the conflict.
    // The last case cuts right after the comma behind "label":null, so the damage must be told
    // rather than the missing "operands".
    const struct {
        std::string line, why;
    } cases[] = {
        {R"({"path":"a","length":3})", "no header record"},
        {with("kestovar-scan/1", "kestovar-scan/2"),
         "schema 'kestovar-scan/2' is not one this kestovar-scan reads"},
        {with(R"("schema":"kestovar-scan/1",)", ""), "the header names no schema"},
        {with(R"(["D:\\Shares","E:\\"])", "[]"), "the header lacks its \"operands\""},
        {with(R"("threshold":null)", R"("threshold":250)"),
         "the header holds both a threshold and rules"},
        {with(R"("hits":12)", R"("hits":-1)"), "the header's \"counts\" is damaged"},
        {with(R"("label":null)", R"("label":7)"), "the header's \"label\" is damaged"},
        {std::string(kHeader.substr(0, 100)), "a damaged header"},
    };
    for (const auto& c : cases) {
        SavedScanHeader h;
        std::string why;
        EXPECT_FALSE(SavedScan::parse_header(c.line, h, why)) << c.line;
        EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.line;
    }
}

} // namespace
} // namespace kestovar
