/*
 * Pins the exact text of the JSON header record and of the UTC times in it. One test turns second
 * counts around the epoch and leap days into text. The other fills a ScanHeader and appends head,
 * unreadable entries and tail, in that order, to one string, then changes the same header and
 * writes it again, so fields not reset carry over.
 */
#include "scan_header.h"

#include <gtest/gtest.h>

namespace kestovar {
namespace {

TEST(ScanHeader, TimesAreUtcCivilDatesToTheSecond) {
    const struct {
        // Signed, as times before 1970 are negative: -1 must round down to day -1, second 86399,
        // which is 23:59:59 on 1969-12-31.
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"}, // a century divisible by 400 has a leap day
        {951868800, "2000-03-01T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {1798288805, "2026-12-26T12:40:05Z"},
        {4107456000, "2100-02-28T00:00:00Z"}, // 2100 and 1900 have none
        {4107542400, "2100-03-01T00:00:00Z"},
        {-2203977600, "1900-02-28T00:00:00Z"},
        {-2203891200, "1900-03-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utc_seconds_text(c.seconds), c.text) << c.seconds;
}

TEST(ScanHeader, KeysInTheirOrderWithNullsAndEscapes) {
    ScanHeader h;
    h.version = "1.2.3";
    h.host = "fs01";
    h.operands = {"/srv/a \"b\"", "c\td"};
    // Held as text but written as a bare number; when empty it becomes null.
    h.threshold = "260";
    h.started = 0;
    h.ended = 61;
    h.checked = 10;
    h.hits = 2;
    h.unreadable = 3; // one named, cut off with two more
    // The left_out count is the sum of the folders, 4 + 1 = 5, not the two patterns.
    h.left_out = {{"node_modules", 4}, {"--one-file-system", 1}};
    std::string out;
    append_header_head(out, h);
    // The count of 3 comes from the header, so it may exceed the entries listed.
    append_header_unreadable(out, NativeString(1, NativeChar('x')), "Permission denied", true);
    append_header_tail(out);
    EXPECT_EQ(out,
              "{\"record\":\"header\",\"schema\":\"kestovar-scan/1\",\"tool\":\"kestovar-scan\","
              "\"version\":\"1.2.3\",\"label\":null,\"host\":\"fs01\",\"operands\":["
              "\"/srv/a \\\"b\\\"\",\"c\\u0009d\"],\"threshold\":260,\"rules\":[],\"maps\":[],"
              "\"started\":\"1970-01-01T00:00:00Z\",\"ended\":\"1970-01-01T00:01:01Z\","
              "\"counts\":{\"checked\":10,\"hits\":2,\"unreadable\":3,\"left_out\":5},"
              "\"left_out\":[{\"pattern\":\"node_modules\",\"folders\":4},{\"pattern\":"
              "\"--one-file-system\",\"folders\":1}],\"unreadable\":[{\"path\":\"x\","
              "\"reason\":\"Permission denied\"}]}\n");

    // A rules run: no threshold, its rules and maps, and a label.
    h.threshold.clear();
    h.label = "wave 2";
    h.rules = {"--target=windows", "--max-path=250/240:utf16"};
    h.maps = {{"/srv", "D:\\Data"}};
    h.left_out.clear();
    out.clear();
    // No entry is appended this time, so the unreadable list must still close as an empty array.
    append_header_head(out, h);
    append_header_tail(out);
    EXPECT_NE(out.find("\"label\":\"wave 2\",\"host\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"threshold\":null,\"rules\":[\"--target=windows\","
                       "\"--max-path=250/240:utf16\"],\"maps\":[{\"from\":\"/srv\",\"to\":"
                       "\"D:\\\\Data\"}]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"left_out\":0},\"left_out\":[],\"unreadable\":[]}\n"), std::string::npos)
        << out;
}

} // namespace
} // namespace kestovar
