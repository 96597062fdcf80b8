#include "file_sink.h"
#include "fixture_tree.h"
#include "native_path.h"
#include "result_lines.h"
#include "results_pieces.h"
#include "spool_file.h"
#include "text_report.h"
#include "word_report.h"

#include "qt_text.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <zlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kestovar {
namespace {

struct TextCase {
    const char* name;
    QString results;
    QString threshold;
    std::u16string file;
};

class TextReport : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextReport, RendersExactlyTheseLines) {
    const TextCase& c = GetParam();
    EXPECT_EQ(render_text_report(c.results, c.threshold, u"\n"), c.file);
    // The piecewise encoder that saving uses gives the same file, byte for byte.
    std::string bytes;
    const std::string reason =
        text_report_fill(c.results, c.threshold, u"\n")([&](std::string_view piece) {
            bytes.append(piece);
            return true;
        });
    EXPECT_EQ(reason, "");
    EXPECT_EQ(bytes, encode_for_system(c.file).bytes);
}

const std::u16string kHead = u"The following is the list of these paths:\n\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextReport,
    ::testing::Values(
        TextCase{"empty", u(u""), u(u"250"), u"There were 0 paths longer than 250.\n" + kHead},
        TextCase{"blank_lines_only", u(u"\n  \n\t"), u(u"250"),
                 u"There were 0 paths longer than 250.\n" + kHead},
        TextCase{"one_path_keeps_plural", u(u"/d/report.txt (13 characters)"), u(u"5"),
                 u"There were 1 paths longer than 5.\n" + kHead + u"/d/report.txt | 13\n"},
        TextCase{"split_at_last_opening",
                 u(u"/srv/Archive (old)/notes (draft).txt (36 characters)"), u(u"30"),
                 u"There were 1 paths longer than 30.\n" + kHead +
                     u"/srv/Archive (old)/notes (draft).txt | 36\n"},
        TextCase{"line_without_length_unchanged", u(u"no length here \n/a (2 characters)"), u(u"1"),
                 u"There were 2 paths longer than 1.\n" + kHead + u"no length here \n/a | 2\n"},
        TextCase{"threshold_quoted_as_typed", u(u""), u(u"0250"),
                 u"There were 0 paths longer than 0250.\n" + kHead},
        TextCase{"empty_threshold", u(u""), u(u""), u"There were 0 paths longer than .\n" + kHead},
        TextCase{"spaces_kept", u(u"  /d/x  (7 characters)"), u(u"abc"),
                 u"There were 1 paths longer than abc.\n" + kHead + u"  /d/x  | 7\n"},
        TextCase{"path_split_by_line_break", u(u"/d/x\ny (6 characters)"), u(u"0"),
                 u"There were 2 paths longer than 0.\n" + kHead + u"/d/x\ny | 6\n"}),
    [](const auto& info) { return std::string(info.param.name); });

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The saved file's line end and the bytes of e-acute in the system's text encoding: the ANSI
// code page (1252 here) on Windows, the locale's UTF-8 elsewhere.
#ifdef _WIN32
const QByteArray kEol = "\r\n";
const QByteArray kEAcute = "\xe9";
#else
const QByteArray kEol = "\n";
const QByteArray kEAcute = "\xc3\xa9";
#endif

TEST(TextReport, SavedFileReplacesAnOlderLongerOneWhole) {
    testing::TempTree t;
    const QString path = QString::fromStdString(t.path("r.txt"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(10000, 'o'));
    old.close();
    const SaveResult r = save_text_report(path, u(u"/d/caf\u00e9 (6 characters)"), u(u"5"));
    EXPECT_EQ(r.status, SaveResult::Status::Written);
    EXPECT_EQ(read(path), "There were 1 paths longer than 5." + kEol +
                              "The following is the list of these paths:" + kEol + kEol + "/d/caf" +
                              kEAcute + " | 6" + kEol);
}

// The read-back skips long lines a block at a time; every unit that is a line break must still
// cut the line, wherever in a block it falls, and no other unit may.
TEST(TextReport, ReadBackFindsEveryLineBreakInLongLines) {
    for (char32_t c = 0; c <= 0xFFFF; ++c) {
        const auto unit = static_cast<char16_t>(c);
        for (const int at : {0, 7, 15, 16, 31}) {
            if (!is_line_break(unit) && at != 7)
                continue; // every other unit once is enough
            QString text = QString(40, QLatin1Char('a'));
            text.insert(at, QChar(unit));
            int lines = 0;
            for_each_line(text, [&](QStringView) { ++lines; });
            ASSERT_EQ(lines, is_line_break(unit) ? 2 : 1)
                << "unit " << static_cast<unsigned>(c) << " at " << at;
        }
    }
}

// A report of many pieces, each written while the next is made, is the whole report.
TEST(TextReport, ALargeReportIsWrittenWholeFromItsPieces) {
    testing::TempTree t;
    QString results;
    for (int i = 0; i < 30000; ++i)
        results += QStringLiteral("/srv/share/%1/").arg(i) +
                   QString(380 + i % 50, QChar(u'a' + i % 26)) +
                   QStringLiteral(" \u00e9 (%1 characters)\n").arg(i);
    const QString path = QString::fromStdString(t.path("big.txt"));
    ASSERT_EQ(save_text_report(path, results, u(u"9")).status, SaveResult::Status::Written);
    const Encoded expected = encode_for_system(render_text_report(results, u(u"9")));
    ASSERT_TRUE(expected.ok);
    ASSERT_GT(expected.bytes.size(), 10u << 20);
    EXPECT_TRUE(read(path).toStdString() == expected.bytes);

#ifndef _WIN32
    // Writing it over a full device stops the pieces and says why.
    const SaveResult full = save_text_report("/dev/full", results, u(u"9"));
    EXPECT_EQ(full.status, SaveResult::Status::Failed);
    EXPECT_EQ(full.reason, "No space left on device");
#endif
}

TEST(TextReport, FailuresAreReportedWithTheirReason) {
    testing::TempTree t;
    const SaveResult missing =
        save_text_report(QString::fromStdString(t.path("none/r.txt")), u(u""), u(u"1"));
    EXPECT_EQ(missing.status, SaveResult::Status::Failed);
    EXPECT_EQ(missing.reason, QString::fromStdString(testing::missing_parent_reason()));
#ifndef _WIN32
    const SaveResult full = save_text_report("/dev/full", u(u""), u(u"1"));
    EXPECT_EQ(full.status, SaveResult::Status::Failed);
    EXPECT_EQ(full.reason, "No space left on device");
#endif
}

TEST(TextReport, ACharacterTheLocaleCannotHoldFailsBeforeTheFileIsTouched) {
    testing::TempTree t;
#ifdef _WIN32
    // Wine gives the Western code page under a plain locale, as scripts/test-windows.sh sets.
    const char* const charset = "code page 1252";
#else
    testing::LocaleScope latin1(t, "en_US", "ISO-8859-1");
    ASSERT_TRUE(latin1.ok()) << "could not compile or load en_US.ISO-8859-1";
    const char* const charset = "ISO-8859-1";
#endif
    const QString path = QString::fromStdString(t.path("r.txt"));
    const SaveResult bad = save_text_report(
        path, u(u"/d/caf\u00e9 (6 characters)\n/d/\u0416 (4 characters)"), u(u"3"));
    EXPECT_EQ(bad.status, SaveResult::Status::Failed);
    EXPECT_EQ(bad.reason, QString::fromUtf8("character \"\u0416\" (U+0416) cannot be written in ") +
                              QString::fromLatin1(charset));
    EXPECT_FALSE(QFile::exists(path));

    // Over an old report, with one name (replaced by a new file) or two (written in place), a
    // character found late, after pieces were written, leaves the old one as it was.
    QString late;
    for (int i = 0; i < 40000; ++i)
        late += QStringLiteral("/srv/share/project_%1/report.txt (30 characters)\n").arg(i);
    late += QString::fromUtf16(u"/d/\u0416 (4 characters)");
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "in place" : "replaced");
        const QString old_path = QString::fromStdString(t.path(linked ? "linked.txt" : "old.txt"));
        QFile old(old_path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old report\n");
        old.close();
        if (linked) {
            std::error_code error;
            std::filesystem::create_hard_link(old_path.toStdU16String(),
                                              (old_path + ".2").toStdU16String(), error);
            ASSERT_FALSE(error) << error.message();
        }
        const SaveResult r = save_text_report(old_path, late, u(u"3"));
        EXPECT_EQ(r.status, SaveResult::Status::Failed);
        EXPECT_EQ(read(old_path), "old report\n");
    }

    const SaveResult fine = save_text_report(path, u(u"/d/caf\u00e9 (6 characters)"), u(u"3"));
    EXPECT_EQ(fine.status, SaveResult::Status::Written);
    EXPECT_EQ(read(path), "There were 1 paths longer than 3." + kEol +
                              "The following is the list of these paths:" + kEol + kEol +
                              "/d/caf\xe9 | 6" + kEol);
}

// The whole body of a small report, to the byte: element order follows the schema, every cell
// holds a paragraph and carries its column's width, the table names the default table style,
// and tabs are tab elements.
TEST(WordReport, DocumentPartIsExactlyThis) {
    const std::string xml =
        document_part(u(u"/d/a (1).txt (12 characters)\n\n no len \n\ta\t b\t"), u(u"7"));
    const std::string cell_path = "<w:tc><w:tcPr><w:tcW w:w=\"7200\" w:type=\"dxa\"/></w:tcPr>";
    const std::string cell_len = "<w:tc><w:tcPr><w:tcW w:w=\"1440\" w:type=\"dxa\"/></w:tcPr>";
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body>"
        "<w:p><w:r><w:t>There were 3 paths longer than 7.</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>The following table is the list of these paths:</w:t></w:r></w:p>"
        "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableNormal\"/><w:tblW w:w=\"8640\" w:type=\"dxa\"/>"
        "<w:tblLayout w:type=\"fixed\"/>"
        "</w:tblPr><w:tblGrid><w:gridCol w:w=\"7200\"/><w:gridCol w:w=\"1440\"/></w:tblGrid>"
        "<w:tr>" +
        cell_path + "<w:p><w:r><w:t>File/Folder Path</w:t></w:r></w:p></w:tc>" + cell_len +
        "<w:p><w:r><w:t>Length</w:t></w:r></w:p></w:tc></w:tr>"
        "<w:tr>" +
        cell_path + "<w:p><w:r><w:t>/d/a (1).txt</w:t></w:r></w:p></w:tc>" + cell_len +
        "<w:p><w:r><w:t>12</w:t></w:r></w:p></w:tc></w:tr>"
        "<w:tr>" +
        cell_path + "<w:p><w:r><w:t xml:space=\"preserve\"> no len </w:t></w:r></w:p></w:tc>" +
        cell_len +
        "<w:p/></w:tc></w:tr>"
        "<w:tr>" +
        cell_path +
        "<w:p><w:r><w:tab/><w:t>a</w:t><w:tab/><w:t xml:space=\"preserve\"> b</w:t><w:tab/>"
        "</w:r></w:p></w:tc>" +
        cell_len +
        "<w:p/></w:tc></w:tr>"
        "</w:tbl>"
        "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
        "w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/>"
        "</w:sectPr></w:body></w:document>";
    EXPECT_EQ(xml, expected);
}

TEST(WordReport, PackageBytesDependOnlyOnContentAndCreationDate) {
    const QString results = u(u"/d/x (4 characters)");
    const ZipResult a = render_word_report(results, u(u"1"), "2026-01-02T03:04:05Z");
    const ZipResult b = render_word_report(results, u(u"1"), "2026-01-02T03:04:05Z");
    const ZipResult c = render_word_report(results, u(u"1"), "2027-01-02T03:04:05Z");
    ASSERT_TRUE(a.ok && b.ok && c.ok) << a.error;
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_NE(a.bytes, c.bytes);
    EXPECT_EQ(a.bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    // The first entry is the content types part.
    EXPECT_EQ(a.bytes.substr(30, 19), "[Content_Types].xml");
    EXPECT_NE(core_properties_part("2026-01-02T03:04:05Z")
                  .find("<dcterms:created xsi:type=\"dcterms:W3CDTF\">2026-01-02T03:04:05Z<"),
              std::string::npos);
}

// The command line keeps its results text in blocks, so that reports of any size can be made;
// with blocks of a few units each (many lines, a line broken in two, blank-looking paths), both
// reports are byte for byte those of the same text in one string.
TEST(ResultsBlocks, ReportsFromManySmallBlocksAreThoseOfTheWholeText) {
    struct Hit {
        QString path;
        std::uint64_t length;
    };
    std::vector<Hit> hits = {{u(u"/d/first"), 8},
                             {u(u"/d/x\ny"), 6},
                             {u(u"/d/no\u00a0break"), 13},
                             {u(u"/d/a (1).txt"), 12},
                             {u(u"   "), 3},
                             {u(u"/d/line\u2028sep"), 13},
                             {u(u"/d/p (3 characters)"), 19},
                             {u(u"/d/end ("), 8},
                             {u(u"/d/t\tab"), 8}};
    for (int i = 0; i < 500; ++i)
        hits.push_back({QStringLiteral("/srv/%1/").arg(i) + QString(20 + i % 7, u'p'),
                        static_cast<std::uint64_t>(30 + i)});
    for (const qsizetype block_units : {qsizetype(1), qsizetype(40), qsizetype(1000)}) {
        SCOPED_TRACE(block_units);
        QString whole;
        ResultsBlocks blocks(block_units);
        // The command line's report, written as the lines come into a spool in the temporary
        // folder.
        TextReportStream stream(NativeString(), u"\n", block_units);
        // The same, with the paths of printable ASCII given as bytes, in among the others.
        TextReportStream mixed(NativeString(), u"\n", block_units);
        std::size_t as_bytes = 0;
        for (const Hit& h : hits) {
            append_results_text_line(whole, h.path, h.length);
            blocks.add_line(h.path, h.length);
            stream.add_line(h.path, h.length);
            const std::string bytes = h.path.toStdString();
            if (is_printable_ascii(bytes)) {
                mixed.add_ascii_line(bytes, h.length);
                ++as_bytes;
            } else {
                mixed.add_line(h.path, h.length);
            }
        }
        EXPECT_EQ(as_bytes, hits.size() - 4);
        EXPECT_GT(blocks.block_count(), block_units == 1000 ? 10u : 400u);
        auto text_of = [](const Fill& fill) {
            std::string bytes;
            EXPECT_EQ(fill([&](std::string& piece) {
                          bytes.append(piece);
                          piece.clear();
                          return true;
                      }),
                      "");
            return bytes;
        };
        const std::string expected_text = text_of(text_report_fill(whole, u(u"7"), u"\n"));
        // Two paths break into two lines each.
        EXPECT_NE(expected_text.find("There were 511 paths longer than 7."), std::string::npos);
        EXPECT_EQ(text_of(text_report_fill(blocks.pieces(), u(u"7"), u"\n")), expected_text);
        // Asked twice, as a save that starts over asks.
        const Fill streamed = stream.fill(u(u"7"));
        EXPECT_EQ(text_of(streamed), expected_text);
        EXPECT_EQ(text_of(streamed), expected_text);
        EXPECT_EQ(text_of(mixed.fill(u(u"7"))), expected_text);
        const ZipResult a = render_word_report(whole, u(u"7"), "2026-01-02T03:04:05Z");
        const ZipResult b = render_word_report(blocks.pieces(), u(u"7"), "2026-01-02T03:04:05Z");
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_EQ(a.bytes, b.bytes);
    }
}

// The body is deflated in chunks on several threads; joined, they must inflate to exactly the
// body that one pass writes, with the CRC that the entry names.
// The command line's text report is spooled behind room for its head, foreseen from the count
// so far: whether the count gains a digit before the first write, between writes, at the very
// last line or not at all, the save takes the spool's own file (no piece of the fill) and it
// holds the report made whole; a save that starts over copies the same bytes. A head that was
// of a length not foreseen (saved with a longer threshold than the one given) goes in front of a
// copy of the lines.
NativeString native(const QString& path) {
    return native_from_utf16(
        {reinterpret_cast<const char16_t*>(path.utf16()), static_cast<std::size_t>(path.size())});
}

TEST(TextReportStream, IsSavedAsItsOwnSpoolWhateverDigitsTheCountGains) {
    struct Case {
        const char* name;
        int rows;
        const char16_t* foreseen; // the threshold text the stream is given
    };
    const std::vector<Case> cases = {
        {"no_rows", 0, u"7"},
        {"a_digit_at_the_last_line", 10, u"7"},
        {"a_digit_while_buffered", 12000, u"7"},
        {"digits_between_writes_and_a_copy", 250000, u"7"},
        {"a_digit_at_the_last_line_after_writes", 100000, u"7"},
        {"head_not_foreseen", 30000, u"70"},
    };
    testing::TempTree t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QString::fromStdString(t.path(std::string(c.name) + ".txt"));
        TextReportStream stream(native(path), u"\n", TextReportStream::kBlockUnits, u(c.foreseen));
        QByteArray expected =
            "There were " + QByteArray::number(c.rows) +
            " paths longer than 7.\nThe following is the list of these paths:\n\n";
        for (int i = 0; i < c.rows; ++i) {
            const QByteArray number = QByteArray::number(i).rightJustified(6, '0');
            // Now and then a path that is not ASCII, which goes through the results text.
            if (i % 997 == 5) {
                stream.add_line(u(u"/srv/caf\u00e9/report_") + QString::fromLatin1(number), 23);
                expected += "/srv/caf" + kEAcute + "/report_" + number + " | 23\n";
            } else {
                const std::string row =
                    "/srv/share/projects/archive/report_" + number.toStdString() + ".txt";
                stream.add_ascii_line(row, row.size());
                expected += QByteArray::fromStdString(row) + " | " +
                            QByteArray::number(static_cast<qulonglong>(row.size())) + "\n";
            }
        }
        int pieces = 0; // taken from the fill
        const Fill report = stream.fill(u(u"7"));
        const Fill counted = [&](const Emit& hand) {
            return report([&](std::string& piece) {
                const bool taken = hand(piece);
                pieces += taken;
                return taken;
            });
        };
        SpoolFile* whole = stream.whole();
        ASSERT_NE(whole, nullptr);
        ASSERT_EQ(write_file(native(path), counted, Pipes::Refused, *whole).kind,
                  WriteOutcome::Kind::Written);
        EXPECT_EQ(read(path), expected);
        const bool foreseen = std::u16string_view(c.foreseen) == u"7";
#ifndef _WIN32
        EXPECT_EQ(pieces == 0, foreseen);
        if (foreseen) {
            struct stat saved, own;
            ASSERT_EQ(::stat(native(path).c_str(), &saved), 0);
            ASSERT_EQ(::fstat(whole->whole_file(), &own), 0);
            EXPECT_EQ(saved.st_ino, own.st_ino);
        }
#endif
        const int before = pieces;
        const QString again = QString::fromStdString(t.path(std::string(c.name) + "-again.txt"));
        ASSERT_EQ(write_file(native(again), counted, Pipes::Refused, *whole).kind,
                  WriteOutcome::Kind::Written);
        EXPECT_GT(pieces, before);
        EXPECT_EQ(read(again), expected);
        EXPECT_EQ(read(path), expected);
    }
    // Nothing but the reports is left in the folder.
    EXPECT_EQ(QDir(QString::fromStdString(t.root()))
                  .entryList(QDir::Files | QDir::Hidden | QDir::System)
                  .size(),
              static_cast<qsizetype>(2 * cases.size()));
}

// Every byte outside U+0020..U+007E, at every place of a word and of the tail after the last
// whole word, makes a text not printable ASCII; the bytes at the ends of the range do not.
TEST(TextReport, PrintableAsciiIsTheRangeFromSpaceToTildeAtEveryPlace) {
    for (const std::size_t size : {std::size_t(1), std::size_t(7), std::size_t(8), std::size_t(9),
                                   std::size_t(16), std::size_t(23)}) {
        for (std::size_t at = 0; at < size; ++at) {
            std::string text(size, 'a');
            for (int b = 0; b < 256; ++b) {
                text[at] = static_cast<char>(b);
                EXPECT_EQ(is_printable_ascii(text), b >= 0x20 && b <= 0x7E)
                    << "byte " << b << " at " << at << " of " << size;
            }
            text[at] = ' ';
            text[size - 1 - at] = '~';
            EXPECT_TRUE(is_printable_ascii(text));
        }
    }
    EXPECT_TRUE(is_printable_ascii(""));
}

TEST(WordReport, ABodyOfManyChunksInflatesToTheWholeBody) {
    QString results;
    for (int i = 0; i < 30000; ++i)
        results += QStringLiteral("/srv/share/%1/").arg(i) +
                   QString(380 + i % 50, QChar(u'a' + i % 26)) +
                   QStringLiteral(" & <x> (%1 characters)\n").arg(i);
    const std::string expected = document_part(results, u(u"9"));
    ASSERT_GT(expected.size(), 4 * PartDeflater::kChunk);
    const ZipResult zip = render_word_report(results, u(u"9"), "2026-01-02T03:04:05Z");
    ASSERT_TRUE(zip.ok) << zip.error;

    const std::string name = "word/document.xml";
    const std::size_t at = zip.bytes.find("PK\x03\x04");
    std::size_t header = std::string::npos;
    for (std::size_t p = at; p != std::string::npos; p = zip.bytes.find("PK\x03\x04", p + 4))
        if (zip.bytes.compare(p + 30, name.size(), name) == 0) {
            header = p;
            break;
        }
    ASSERT_NE(header, std::string::npos);
    auto le = [&](std::size_t off, int n) {
        std::uint64_t v = 0;
        for (int k = n - 1; k >= 0; --k)
            v = (v << 8) | static_cast<unsigned char>(zip.bytes[header + off + k]);
        return v;
    };
    ASSERT_EQ(le(8, 2), 8u); // deflated
    const std::uint64_t crc = le(14, 4);
    const std::size_t data = header + 30 + le(26, 2) + le(28, 2);

    std::string inflated(expected.size() + 1, '\0');
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.bytes.data() + data));
    z.avail_in = static_cast<uInt>(zip.bytes.size() - data);
    z.next_out = reinterpret_cast<Bytef*>(inflated.data());
    z.avail_out = static_cast<uInt>(inflated.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflated.resize(inflated.size() - z.avail_out);
    inflateEnd(&z);
    EXPECT_TRUE(inflated == expected)
        << "inflated " << inflated.size() << " of " << expected.size();
    EXPECT_EQ(crc, crc32_z(0, reinterpret_cast<const Bytef*>(expected.data()), expected.size()));
}

TEST(WordReport, SavedFileIsAZipPackage) {
    testing::TempTree t;
    const QString path = QString::fromStdString(t.path("r.docx"));
    EXPECT_EQ(save_word_report(path, u(u"/d/x (4 characters)"), u(u"1")).status,
              SaveResult::Status::Written);
    EXPECT_TRUE(read(path).startsWith("PK\x03\x04"));
    const SaveResult missing =
        save_word_report(QString::fromStdString(t.path("none/r.docx")), u(u""), u(u"1"));
    EXPECT_EQ(missing.status, SaveResult::Status::Failed);
    EXPECT_EQ(missing.reason, QString::fromStdString(testing::missing_parent_reason()));
}

#ifndef _WIN32
// A really full disk needs a mount namespace of its own: Linux only.

// Runs body(dir) in a child process that mounted a 64 KiB tmpfs at dir in a mount namespace of
// its own, so the mount is gone with the child. Nothing when the mount cannot be made.
std::optional<std::string> in_small_tmpfs(const std::function<std::string(const QString&)>& body) {
    testing::TempTree t;
    t.dir("disk");
    const std::string dir = t.path("disk");
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0)
            out = "unshare failed: " + std::string(std::strerror(errno));
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            out = "private mounts failed: " + std::string(std::strerror(errno));
        else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
            out = "tmpfs mount failed: " + std::string(std::strerror(errno));
        else
            out = "ok\n" + body(QString::fromStdString(dir));
        if (::write(fds[1], out.data(), out.size()) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.rfind("ok\n", 0) != 0) {
        ADD_FAILURE() << "no small file system: " << text;
        return std::nullopt;
    }
    return text.substr(3);
}

// Writes until the file system takes no more.
void fill(const QString& dir) {
    const int fd =
        ::open(QFile::encodeName(dir + "/filler").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

QString many_rows(int n) {
    QString results;
    for (int i = 0; i < n; ++i)
        results += QStringLiteral("/srv/share/projects/archive/report_%1.txt (40 characters)\n")
                       .arg(i, 6, 10, QLatin1Char('0'));
    return results;
}

// Makes fallocate fail as on a file system without it, for the rest of this process.
bool block_fallocate() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct DiskCase {
    const char* name;
    const char* file;
    bool hard_link; // a second name forces writing in place
    bool word;
    int rows;
    bool full; // filled before the save
    bool kept; // the save must fail and keep the old report; else it must write the new
};

// Each case on the small tmpfs: an old report (none for "new_file"), maybe a full disk, then a
// save over it. One log line per case: status, reason, kept/LOST or new/old, and the folder.
std::string save_on_small_disk(const std::vector<DiskCase>& cases, const QString& dir) {
    std::string log;
    for (const DiskCase& c : cases) {
        const QString path = dir + "/" + c.file;
        QByteArray old;
        if (std::string(c.name) != "new_file") {
            const SaveResult first = c.word ? save_word_report(path, many_rows(40), u(u"1"))
                                            : save_text_report(path, many_rows(60), u(u"1"));
            if (first.status != SaveResult::Status::Written)
                return log + c.name + ": the old report could not be made\n";
            old = read(path);
            if (c.hard_link)
                ::link(QFile::encodeName(path).constData(),
                       QFile::encodeName(dir + "/link").constData());
        }
        if (c.full)
            fill(dir);
        const SaveResult r = c.word ? save_word_report(path, many_rows(c.rows), u(u"2"))
                                    : save_text_report(path, many_rows(c.rows), u(u"2"));
        log += std::string(c.name) + ": " + std::to_string(static_cast<int>(r.status)) + " " +
               r.reason.toStdString();
        if (c.kept)
            log += read(path) == old && QFile::exists(path) == !old.isEmpty() ? " kept" : " LOST";
        else
            log += read(path).contains("There were " + QByteArray::number(c.rows) +
                                       " paths longer than 2.")
                       ? " new"
                       : " old";
        log += " " + QDir(dir).entryList(QDir::Files | QDir::Hidden).join(',').toStdString() + "\n";
        QDir(dir).removeRecursively(); // empties the mount point, which itself stays
    }
    return log;
}

// A save onto a disk that is really full: the old report stays byte for byte, the reason is
// the system's, and nothing else is left in the folder.
TEST(Reports, ASaveThatFailsOnAFullDiskKeepsTheOldReport) {
    const std::vector<DiskCase> cases = {
        {"text", "r.txt", false, false, 300, true, true},
        {"word", "r.docx", false, true, 3000, true, true},
        {"text_in_place", "r.txt", true, false, 300, true, true},
        {"word_in_place", "r.docx", true, true, 3000, true, true},
        {"new_file", "new.txt", false, false, 300, true, true},
        {"in_place_smaller", "r.txt", true, false, 1, true, false},
    };
    const std::optional<std::string> out =
        in_small_tmpfs([&](const QString& dir) { return save_on_small_disk(cases, dir); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "text: 2 No space left on device kept filler,r.txt\n"
                    "word: 2 No space left on device kept filler,r.docx\n"
                    "text_in_place: 2 No space left on device kept filler,link,r.txt\n"
                    "word_in_place: 2 No space left on device kept filler,link,r.docx\n"
                    "new_file: 2 No space left on device kept filler\n"
                    "in_place_smaller: 0  new filler,link,r.txt\n");
}

// A streamed text report whose spool fills the disk beside it fails with the system's reason;
// the old report stays as it was and nothing else is left, whichever of the spool's files the
// disk refused.
TEST(TextReportStream, ASpoolThatFillsTheDiskFailsAndKeepsTheOldReport) {
    const std::optional<std::string> out = in_small_tmpfs([](const QString& dir) {
        const QString path = dir + "/r.txt";
        if (save_text_report(path, many_rows(20), u(u"1")).status != SaveResult::Status::Written)
            return std::string("the old report could not be made");
        const QByteArray old = read(path);
        std::string log;
        {
            TextReportStream stream(QFile::encodeName(path).toStdString(), u"\n",
                                    TextReportStream::kBlockUnits, u(u"2"));
            for (int i = 0; i < 40000; ++i)
                stream.add_ascii_line("/srv/share/projects/archive/report_" + std::to_string(i),
                                      40);
            const Fill report = stream.fill(u(u"2"));
            SpoolFile* whole = stream.whole();
            const WriteOutcome r = whole
                                       ? write_file(QFile::encodeName(path).toStdString(), report,
                                                    Pipes::Refused, *whole)
                                       : write_file(QFile::encodeName(path).toStdString(), report);
            log = std::to_string(static_cast<int>(r.kind)) + " " + r.reason;
        }
        log += read(path) == old ? " kept " : " LOST ";
        return log + QDir(dir)
                         .entryList(QDir::Files | QDir::Hidden | QDir::System)
                         .join(',')
                         .toStdString();
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "2 No space left on device kept r.txt");
}

// Where the file system cannot reserve space, writing in place writes the part beyond the old
// end first and cuts it off again when the disk is full.
TEST(Reports, WithoutSpaceReservationAWriteInPlaceStillKeepsTheOldReport) {
    const std::vector<DiskCase> cases = {
        {"text_in_place", "r.txt", true, false, 300, true, true},
        {"word_in_place", "r.docx", true, true, 3000, true, true},
        {"in_place_grows", "r.txt", true, false, 300, false, false},
        {"in_place_smaller", "r.txt", true, false, 1, true, false},
    };
    const std::optional<std::string> out = in_small_tmpfs([&](const QString& dir) {
        if (!block_fallocate())
            return std::string("could not block fallocate\n");
        const int fd =
            ::open(QFile::encodeName(dir + "/probe").constData(), O_WRONLY | O_CREAT, 0644);
        const bool blocked =
            ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) != 0 && errno == EOPNOTSUPP;
        ::close(fd);
        ::unlink(QFile::encodeName(dir + "/probe").constData());
        return std::string(blocked ? "" : "fallocate still works\n") +
               save_on_small_disk(cases, dir);
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, "text_in_place: 2 No space left on device kept filler,link,r.txt\n"
                    "word_in_place: 2 No space left on device kept filler,link,r.docx\n"
                    "in_place_grows: 0  new link,r.txt\n"
                    "in_place_smaller: 0  new filler,link,r.txt\n");
}

#endif

} // namespace
} // namespace kestovar
