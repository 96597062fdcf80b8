#include "fixture_tree.h"
#include "text_report.h"
#include "word_report.h"

#include "qt_text.h"

#include <gtest/gtest.h>

#include <QFile>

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

    const SaveResult fine = save_text_report(path, u(u"/d/caf\u00e9 (6 characters)"), u(u"3"));
    EXPECT_EQ(fine.status, SaveResult::Status::Written);
    EXPECT_EQ(read(path), "There were 1 paths longer than 3." + kEol +
                              "The following is the list of these paths:" + kEol + kEol +
                              "/d/caf\xe9 | 6" + kEol);
}

// The whole body of a small report, to the byte: element order follows the schema, every cell
// holds a paragraph and carries its column's width.
TEST(WordReport, DocumentPartIsExactlyThis) {
    const std::string xml = document_part(u(u"/d/a (1).txt (12 characters)\n\n no len "), u(u"7"));
    const std::string cell_path = "<w:tc><w:tcPr><w:tcW w:w=\"7200\" w:type=\"dxa\"/></w:tcPr>";
    const std::string cell_len = "<w:tc><w:tcPr><w:tcW w:w=\"1440\" w:type=\"dxa\"/></w:tcPr>";
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body>"
        "<w:p><w:r><w:t>There were 2 paths longer than 7.</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>The following table is the list of these paths:</w:t></w:r></w:p>"
        "<w:tbl><w:tblPr><w:tblW w:w=\"8640\" w:type=\"dxa\"/><w:tblLayout w:type=\"fixed\"/>"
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

} // namespace
} // namespace kestovar
