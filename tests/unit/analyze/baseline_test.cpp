// An earlier run's list, read from a file of many blocks (parsed on several workers and put
// together in order) and from the same text in memory: both must give every path, count a
// rules run's rows of one hit once even where its rows lie in two blocks, and name the line
// that is wrong by its number in the whole file.
#include "baseline.h"

#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kestovar {
namespace {

// Long enough that the list is many blocks of the reader.
constexpr int kHits = 30000;

std::string hit_path(int i) {
    return "/srv/share/department-" + std::to_string(i % 97) + "/projects/" +
           std::string(60 + i % 40, static_cast<char>('a' + i % 26)) + "/file-" +
           std::to_string(i) + ".txt";
}

// Every few hits a name that the quick paths do not take: quotes, commas, a line break, a
// lone carriage return, JSON escapes.
std::string odd_path(int i) {
    switch (i % 5) {
    case 0:
        return "/d/with \"quotes\", and a comma " + std::to_string(i);
    case 1:
        return "/d/line\nbreak " + std::to_string(i);
    case 2:
        return "/d/lone\rcr " + std::to_string(i);
    case 3:
        return "/d/tab\tand \\ backslash " + std::to_string(i);
    default:
        return "/d/caf\xC3\xA9 \xE2\x80\xA8 " + std::to_string(i);
    }
}

std::vector<std::string> all_paths() {
    std::vector<std::string> paths;
    for (int i = 0; i < kHits; ++i)
        paths.push_back(i % 101 == 0 ? odd_path(i) : hit_path(i));
    return paths;
}

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string plain_csv(const std::vector<std::string>& paths) {
    std::string text = "\xEF\xBB\xBFpath,length\r\n";
    for (const std::string& p : paths)
        text += csv_field(p) + "," + std::to_string(p.size()) + "\r\n";
    return text;
}

// A rules run: one row per rule broken, one to three per hit, the path in the second column.
std::string rules_csv(const std::vector<std::string>& paths) {
    std::string text = "\xEF\xBB\xBFkind,path,rule,found\r\n";
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (std::size_t r = 0; r <= i % 3; ++r)
            text += "file," + csv_field(paths[i]) + ",rule" + std::to_string(r) + ",9\r\n";
    return text;
}

std::string json_lines(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size(); ++i)
        // Some with the path not first, as another writer might put it.
        text += i % 7 == 0 ? "{\"length\":" + std::to_string(paths[i].size()) +
                                 ",\"path\":" + json_string(paths[i]) + "}\n"
                           : "{\"path\":" + json_string(paths[i]) +
                                 ",\"length\":" + std::to_string(paths[i].size()) + "}\n";
    return text;
}

NativeString native(const std::string& utf8) {
    return native_from_utf16(QString::fromStdString(utf8).toStdU16String());
}

std::string write_file(const testing::TempTree& t, const std::string& name,
                       const std::string& text) {
    const std::string path = t.path(name);
    std::ofstream(std::filesystem::path(native(path)), std::ios::binary) << text;
    return path;
}

struct ListCase {
    const char* name;
    std::string text;
};

TEST(Baseline, ReadsEveryPathOfAListOfManyBlocks) {
    const std::vector<std::string> paths = all_paths();
    const std::vector<ListCase> cases = {
        {"plain CSV", plain_csv(paths)},
        {"a rules run's CSV", rules_csv(paths)},
        {"JSON Lines", json_lines(paths)},
    };
    testing::TempTree t;
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.text.size(), 3u << 20);
        const std::string file = write_file(t, "list", c.text);
        Baseline from_file;
        Baseline from_text;
        std::string error;
        ASSERT_TRUE(from_file.load(native(file), error)) << error;
        ASSERT_TRUE(from_text.parse(c.text, error)) << error;
        for (Baseline* b : {&from_file, &from_text}) {
            EXPECT_EQ(b->earlier(), paths.size());
            std::size_t seen = 0;
            for (const std::string& p : paths)
                seen += b->seen(native(p));
            EXPECT_EQ(seen, paths.size());
            EXPECT_EQ(b->gone(), 0u);
            // Each earlier line is used up once.
            EXPECT_FALSE(b->seen(native(paths[12345])));
            EXPECT_FALSE(b->seen(native("/not/in/the/list")));
        }
        // Where the texts are kept for the gone list, the reading thread adds every path
        // itself: the same counts, and those left over in the list's order.
        Baseline kept;
        kept.keep_paths();
        ASSERT_TRUE(kept.load(native(file), error)) << error;
        EXPECT_EQ(kept.earlier(), paths.size());
        std::size_t used = 0;
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (i != 20000 && i != 101)
                used += kept.seen(native(paths[i]));
        EXPECT_EQ(used, paths.size() - 2);
        EXPECT_EQ(kept.gone_paths(), (std::vector<std::string>{paths[101], paths[20000]}));
    }
}

// A record longer than a block of the reader (a quoted field of megabytes, line breaks and
// all) is carried over block after block until it ends, and the paths after it are read.
TEST(Baseline, ARecordLongerThanABlockIsReadWhole) {
    std::vector<std::string> paths = all_paths();
    std::string huge = "/d/huge ";
    for (int i = 0; i < 300000; ++i)
        huge += "line\nbreak ";
    paths.insert(paths.begin() + 10000, huge);
    testing::TempTree t;
    const std::string file = write_file(t, "huge.csv", plain_csv(paths));
    Baseline b;
    std::string error;
    ASSERT_TRUE(b.load(native(file), error)) << error;
    EXPECT_EQ(b.earlier(), paths.size());
    std::size_t seen = 0;
    for (const std::string& p : paths)
        seen += b.seen(native(p));
    EXPECT_EQ(seen, paths.size());
}

#ifndef _WIN32
// A list that cannot be mapped, such as a pipe from a shell's process substitution, is read as
// a stream: the same paths and counts, and a damaged line named by the same number.
TEST(Baseline, AListFromAPipeIsReadAsAStream) {
    const std::vector<std::string> paths = all_paths();
    testing::TempTree t;
    const std::string fifo = t.path("pipe");
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        std::string text = rules_csv(paths);
        if (damaged)
            text += "\"/d/never ended,\r\n";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
        Baseline b;
        std::string error;
        const bool ok = b.load(native(fifo), error);
        writer.join();
        std::filesystem::remove(fifo);
        if (damaged) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, fifo + ": the file ends inside a quoted field, cut short: its last "
                                    "path is not known");
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(b.earlier(), paths.size());
        std::size_t seen = 0;
        for (const std::string& p : paths)
            seen += b.seen(native(p));
        EXPECT_EQ(seen, paths.size());
    }
}
#endif

TEST(Baseline, ADamagedLineFarIntoTheFileIsNamedByItsNumber) {
    std::vector<std::string> paths = all_paths();
    std::string text = json_lines(paths);
    // Line 25,001 loses its closing quote.
    std::size_t at = 0;
    for (int line = 0; line < 25000; ++line)
        at = text.find('\n', at) + 1;
    text.insert(at, "{\"path\":\"/d/unfinished\n");
    testing::TempTree t;
    const std::string file = write_file(t, "damaged.jsonl", text);
    Baseline b;
    std::string error;
    EXPECT_FALSE(b.load(native(file), error));
    EXPECT_EQ(error, file + ": line 25001 is no JSON object with a path: found "
                            "'{\"path\":\"/d/unfinished'");

    // A CSV that ends inside a quoted field is cut short.
    const std::string cut =
        write_file(t, "cut.csv", plain_csv(paths) + "\"/d/never ended,\r\n/d/x,3\r\n");
    Baseline c;
    EXPECT_FALSE(c.load(native(cut), error));
    EXPECT_EQ(error, cut + ": the file ends inside a quoted field, cut short: its last path is "
                           "not known");
}

// A text's key made after others takes up the hashing where the two begin alike: it must be
// the key of the text alone, wherever the two part (before, at or after a 32-byte turn, or
// not at all), whatever their sizes.
TEST(Baseline, AKeyMadeAfterAnotherIsTheKeyOfItsTextAlone) {
    const std::string base = "/srv/share/department-7/projects/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                             "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/file-1.txt";
    std::vector<std::string> texts = {"",
                                      "a",
                                      base,
                                      base,
                                      base + "x",
                                      base.substr(0, 64),
                                      base.substr(0, 63),
                                      base.substr(0, 65),
                                      std::string()};
    for (const std::size_t at : {0, 1, 31, 32, 33, 63, 64, 65, 95, 96}) {
        std::string other = base;
        other[at] = '#';
        texts.push_back(other);
        texts.push_back(base.substr(0, at));
        texts.push_back(base);
    }
    // Zero bytes at the end of a turn are not the end of the text.
    texts.push_back(std::string(32, '\0'));
    texts.push_back(std::string(31, '\0'));
    texts.push_back(std::string(33, '\0'));
    // A walk's paths: each from the one before, cut somewhere and given a new ending.
    std::uint32_t random = 12345;
    auto next = [&random](std::uint32_t below) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % below;
    };
    std::string path = base;
    for (int i = 0; i < 3000; ++i) {
        path.resize(next(static_cast<std::uint32_t>(path.size()) + 1));
        const std::uint32_t grow = next(120);
        for (std::uint32_t k = 0; k < grow; ++k)
            path.push_back(static_cast<char>('a' + next(26)));
        texts.push_back(path);
    }
    // Texts outside ASCII between them, parting from the one before before or after their
    // first byte outside ASCII.
    std::vector<std::string> mixed;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        mixed.push_back(texts[i]);
        if (i % 50 == 0 && texts[i].size() > 40) {
            std::string odd = texts[i];
            odd[i % 40] = '\xC3';
            mixed.push_back(odd);
            mixed.push_back(odd + "z");
            odd[i % 40] = texts[i][i % 40];
            mixed.push_back(odd + "y");
        }
    }
    Baseline::KeyMaker maker, ascii_maker;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        const std::string& text = mixed[i];
        ASSERT_EQ(maker.of(text), Baseline::key_of(text)) << "text " << i;
        Baseline::Key key{};
        const bool ascii = text.find_first_of("\xC3") == std::string::npos;
        ASSERT_EQ(ascii_maker.of_ascii(text, key), ascii) << "text " << i;
        if (ascii)
            ASSERT_EQ(key, Baseline::key_of(text)) << "text " << i;
        else
            ASSERT_EQ(ascii_maker.of(text), Baseline::key_of(text)) << "text " << i;
    }
    EXPECT_NE(Baseline::key_of(std::string(32, '\0')), Baseline::key_of(std::string(31, '\0')));
    EXPECT_NE(Baseline::key_of("ab"), Baseline::key_of(std::string("ab\0", 3)));
}

} // namespace
} // namespace kestovar
