// The Word report's package. The zip writer against libzip: for the same parts, the archive
// it writes by hand must be the archive libzip writes, byte for byte. And the reports that the
// command line writes as the hits come, through a spool, against those made whole.
#include "result_lines.h"
#include "rules_reports.h"
#include "spool_file.h"
#include "text_report.h"
#include "word_report.h"
#include "zip_package.h"

#include <QString>

#include <gtest/gtest.h>

#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kestovar {
namespace {

// libzip, used the way the reports used it: a buffer archive, every part deflated at level 1
// with the earliest DOS time, a part deflated beforehand copied as it is.
struct Raw {
    const PackagePart* part;
    std::size_t offset = 0;
    zip_error_t error;
};

zip_int64_t raw_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* raw = static_cast<Raw*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        raw->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len),
                                                    raw->part->data.size() - raw->offset);
        std::memcpy(data, raw->part->data.data() + raw->offset, n);
        raw->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = raw->part->size;
        st->comp_size = raw->part->data.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = raw->part->crc;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&raw->error, data, len);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&raw->error);
        delete raw;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        zip_error_set(&raw->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::string libzip_archive(const std::vector<PackagePart>& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
    EXPECT_NE(sink, nullptr);
    zip_t* archive = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    zip_source_keep(sink);
    for (const PackagePart& part : parts) {
        zip_source_t* source = nullptr;
        if (part.deflated) {
            auto* raw = new Raw{&part, 0, {}};
            zip_error_init(&raw->error);
            source = zip_source_function(archive, raw_source, raw);
        } else {
            source = zip_source_buffer(archive, part.data.data(), part.data.size(), 0);
        }
        const zip_int64_t i = zip_file_add(archive, part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(i, 0);
        if (!part.deflated)
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
        zip_file_set_dostime(archive, static_cast<zip_uint64_t>(i), 0, (1 << 5) | 1, 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    zip_stat_t st;
    zip_source_stat(sink, &st);
    zip_source_open(sink);
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    zip_source_read(sink, bytes.data(), st.size);
    zip_source_close(sink);
    zip_source_free(sink);
    zip_error_fini(&error);
    return bytes;
}

std::string raw_deflate(const std::string& input) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

PackagePart deflated_part(const std::string& name, const std::string& text) {
    PackagePart part{name, raw_deflate(text), true};
    part.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
    part.size = text.size();
    return part;
}

std::string xml_rows(int rows) {
    std::string text = document_start();
    for (int i = 0; i < rows; ++i)
        text += "<w:tr><w:tc><w:p><w:r><w:t>/srv/share/" + std::to_string(i * 7919 % 1000) +
                "/report &amp; notes.txt</w:t></w:r></w:p></w:tc></w:tr>";
    return text + kDocumentTail;
}

struct ArchiveCase {
    const char* name;
    std::vector<PackagePart> parts;
};

TEST(ZipWriter, WritesTheBytesLibzipWrites) {
    std::vector<PackagePart> word = {
        {"[Content_Types].xml", content_types_part()},
        {"_rels/.rels", package_relationships_part()},
        deflated_part("word/document.xml", xml_rows(2000)),
        {"word/_rels/document.xml.rels", document_relationships_part()},
        {"word/styles.xml", styles_part()},
        {"docProps/core.xml", core_properties_part("2026-01-02T03:04:05Z")},
        {"docProps/app.xml", app_properties_part()},
    };
    // A part whose inflated size needs Zip64 (its bytes are only copied, so they need not
    // inflate to that many), and parts around it whose offsets do not.
    PackagePart huge = deflated_part("word/document.xml", xml_rows(3));
    huge.size = (5ull << 30) + 17;
    const std::vector<ArchiveCase> cases = {
        {"a Word report's parts", word},
        {"one empty part", {{"empty.xml", ""}}},
        {"an empty part deflated beforehand", {deflated_part("a.xml", "")}},
        {"a large text part", {{"big.xml", xml_rows(40000)}, {"after.xml", "<x/>"}}},
        {"a part past 4 GiB inflated", {{"a.xml", "<a/>"}, huge, {"b.xml", "<b/>"}}},
        {"a name of plain ASCII with a space", {{"docProps/my file.xml", "<p/>"}}},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ZipResult ours = build_zip(c.parts);
        ASSERT_TRUE(ours.ok) << ours.error;
        const std::string theirs = libzip_archive(c.parts);
        ASSERT_EQ(ours.bytes.size(), theirs.size());
        EXPECT_TRUE(ours.bytes == theirs) << "the archives differ";
    }
}

std::uint64_t le(const std::string& bytes, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    return v;
}

// A size of 0xffffffff itself is written as a Zip64 size, so that readers take it for what it
// is (libzip writes an empty Zip64 record there, which no reader can take a size from).
TEST(ZipWriter, ASizeOfAllOnesGoesIntoTheZip64Record) {
    PackagePart part = deflated_part("word/document.xml", xml_rows(3));
    part.size = 0xffffffffull;
    const ZipResult zip = build_zip({part});
    ASSERT_TRUE(zip.ok);
    const std::string& b = zip.bytes;
    EXPECT_EQ(le(b, 4, 2), 45u);            // version needed
    EXPECT_EQ(le(b, 22, 4), 0xffffffffull); // both sizes in the record
    EXPECT_EQ(le(b, 28, 2), 20u);           // its length
    EXPECT_EQ(le(b, 30 + 17, 2), 1u);       // Zip64
    EXPECT_EQ(le(b, 30 + 17 + 4, 8), part.size);
    EXPECT_EQ(le(b, 30 + 17 + 12, 8), part.data.size());
    const std::size_t central = 30 + 17 + 20 + part.data.size();
    ASSERT_EQ(le(b, central, 4), 0x02014b50u);
    EXPECT_EQ(le(b, central + 20, 4), part.data.size());
    EXPECT_EQ(le(b, central + 24, 4), 0xffffffffull);
    EXPECT_EQ(le(b, central + 30, 2), 12u);
    EXPECT_EQ(le(b, central + 46 + 17 + 4, 8), part.size);
    // The Zip64 end records come before the plain one.
    EXPECT_EQ(le(b, central + 46 + 17 + 12, 4), 0x06064b50u);
}

// A part whose deflated bytes are partly in a spool: what the writer appends before and
// after the spooled bytes, joined with them, is the archive of the part held whole.
TEST(ZipWriter, APartWithSpooledBytesMakesTheSameArchive) {
    const std::string text = xml_rows(5000);
    PackagePart whole = deflated_part("word/document.xml", text);
    const std::vector<PackagePart> around = {{"[Content_Types].xml", content_types_part()},
                                             {"docProps/app.xml", app_properties_part()}};
    for (const std::size_t kept :
         {std::size_t(0), std::size_t(1), whole.data.size() / 3, whole.data.size()}) {
        SCOPED_TRACE(kept);
        PackagePart split = whole;
        split.data = whole.data.substr(0, kept);
        split.spooled = whole.data.size() - kept;
        ZipWriter zip;
        std::string before;
        std::string after;
        std::string error;
        ASSERT_TRUE(zip.add(before, around[0], error)) << error;
        ASSERT_TRUE(zip.add(before, split, error)) << error;
        ASSERT_TRUE(zip.add(after, around[1], error)) << error;
        zip.finish(after);
        const ZipResult expected = build_zip({around[0], whole, around[1]});
        ASSERT_TRUE(expected.ok);
        EXPECT_TRUE(before + whole.data.substr(kept) + after == expected.bytes);
    }
}

std::string bytes_of(const Fill& fill) {
    std::string bytes;
    EXPECT_EQ(fill([&](std::string& piece) {
                  bytes.append(piece);
                  piece.clear();
                  return true;
              }),
              "");
    return bytes;
}

// Paths that make the results text and the rows differ: a line break and a tab in a name,
// escapes, a blank-looking path, and enough long ones for a body of several chunks.
std::vector<std::pair<QString, std::uint64_t>> many_hits() {
    std::vector<std::pair<QString, std::uint64_t>> hits = {
        {QStringLiteral("/d/line\nbreak"), 13},
        {QString::fromUtf16(u"/d/x\ny"), 6},
        {QString::fromUtf16(u"/d/tab\there & <b>"), 18},
        {QStringLiteral("   "), 3},
        {QString::fromUtf16(u"/d/no\u00a0break"), 13},
        {QStringLiteral("/d/a & b <c> \"d\""), 17},
        {QStringLiteral("/d/two  spaces "), 15},
        {QStringLiteral(" /d/p (3 characters)"), 20}};
    // Letters of no pattern, so that the compressed body passes the spool's buffer.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 30000; ++i) {
        QString path = QStringLiteral("/srv/share/%1/").arg(i);
        for (int k = 0; k < 380 + i % 50; ++k) {
            seed = seed * 1103515245u + 12345u;
            path += QChar(u'a' + (seed >> 16) % 26);
        }
        hits.push_back({path, static_cast<std::uint64_t>(path.size())});
    }
    return hits;
}

TEST(WordReportStream, WritesTheBytesOfTheReportMadeWhole) {
    const std::string date = "2026-01-02T03:04:05Z";
    const auto hits = many_hits();
    QString whole;
    for (const auto& [path, length] : hits)
        append_results_text_line(whole, path, length);
    const ZipResult expected = render_word_report(whole, u"9", date);
    ASSERT_TRUE(expected.ok) << expected.error;
    // The spool is written to, and the body is several chunks.
    ASSERT_GT(expected.bytes.size(), SpoolFile::kFlushAt);
    ASSERT_GT(whole.size() * 2, 4 * PartDeflater::kChunk);
    for (const qsizetype block_units : {qsizetype(64), WordReportStream::kBlockUnits}) {
        SCOPED_TRACE(block_units);
        WordReportStream stream(NativeString(), block_units);
        // The same, with the paths of printable ASCII given as bytes, in among the others.
        WordReportStream mixed(NativeString(), block_units);
        std::size_t as_bytes = 0;
        for (const auto& [path, length] : hits) {
            stream.add_line(path, length);
            const std::string bytes = path.toStdString();
            if (is_printable_ascii(bytes)) {
                mixed.add_ascii_line(bytes, length);
                ++as_bytes;
            } else {
                mixed.add_line(path, length);
            }
        }
        EXPECT_EQ(as_bytes, hits.size() - 4);
        const Fill fill = stream.fill(u"9", date);
        // Asked twice, as a save that starts over asks.
        EXPECT_TRUE(bytes_of(fill) == expected.bytes);
        EXPECT_TRUE(bytes_of(fill) == expected.bytes);
        EXPECT_TRUE(bytes_of(mixed.fill(u"9", date)) == expected.bytes);
    }
    // No hits at all.
    WordReportStream none((NativeString()));
    EXPECT_TRUE(bytes_of(none.fill(u"9", date)) == render_word_report(u"", u"9", date).bytes);
}

TEST(RulesWordReportStream, WritesTheBytesOfTheReportMadeWhole) {
    const check::RuleSet rules = check::RuleSet::threshold(5);
    RulesReport run;
    run.rules = &rules;
    for (const auto& [path, length] : many_hits())
        run.kept.push_back(
            {path.toStdString(), {}, {{&rules.rules.front(), length, 5, length - 5, {}}}});
    run.hits = run.kept.size();
    run.hits_per_rule = {run.hits};
    const std::string date = "2026-01-02T03:04:05Z";
    const ZipResult expected = render_rules_word_report(run, date);
    ASSERT_TRUE(expected.ok) << expected.error;
    RulesWordReportStream stream((NativeString()));
    for (const KeptHit& hit : run.kept)
        stream.add(hit);
    EXPECT_TRUE(bytes_of(stream.fill(run, date)) == expected.bytes);
}

} // namespace
} // namespace kestovar
