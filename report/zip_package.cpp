#include "zip_package.h"

#include <zip.h>

#include <memory>

namespace kestovar {

namespace {

// 1980-01-01 00:00, the earliest DOS date: no time zone can shift it.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// Fast deflate: the parts are plain XML and compress well at any level.
constexpr zip_uint32_t kLevel = 1;

struct SourceDeleter {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ArchiveDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zip_message(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

} // namespace

ZipResult build_zip(const std::vector<PackagePart>& parts) {
    ZipResult result;
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceDeleter> sink(
        zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!sink) {
        result.error = zip_message(&error);
        return result;
    }
    std::unique_ptr<zip_t, ArchiveDeleter> archive(
        zip_open_from_source(sink.get(), ZIP_TRUNCATE, &error));
    if (!archive) {
        result.error = zip_message(&error);
        return result;
    }
    zip_source_keep(sink.get()); // the archive takes a reference; we read it afterwards

    for (const PackagePart& part : parts) {
        // The part's bytes are only borrowed: they outlive zip_close below.
        zip_source_t* source =
            zip_source_buffer(archive.get(), part.data.data(), part.data.size(), 0);
        if (!source) {
            result.error = zip_strerror(archive.get());
            return result;
        }
        const zip_int64_t index =
            zip_file_add(archive.get(), part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            result.error = zip_strerror(archive.get());
            return result;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, kLevel) < 0 ||
            zip_file_set_dostime(archive.get(), i, kDosTime, kDosDate, 0) < 0) {
            result.error = zip_strerror(archive.get());
            return result;
        }
    }
    if (zip_close(archive.get()) < 0) {
        result.error = zip_strerror(archive.get());
        return result;
    }
    archive.release(); // zip_close freed it

    zip_stat_t st;
    if (zip_source_stat(sink.get(), &st) < 0 || zip_source_open(sink.get()) < 0) {
        result.error = zip_error_strerror(zip_source_error(sink.get()));
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(st.size));
    const zip_int64_t read = zip_source_read(sink.get(), result.bytes.data(), st.size);
    zip_source_close(sink.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != st.size) {
        result.error = "the archive could not be read back from memory";
        result.bytes.clear();
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace kestovar
