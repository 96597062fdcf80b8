#include "text_encoding.h"

#include "native_path.h"

#include <bit>
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

namespace kestovar {

namespace {

bool is_utf8(const std::string& codeset) {
    // The plain C/POSIX locale reports ASCII; it counts as UTF-8 here.
    return codeset.empty() || strcasecmp(codeset.c_str(), "UTF-8") == 0 ||
           strcasecmp(codeset.c_str(), "utf8") == 0 ||
           strcasecmp(codeset.c_str(), "ANSI_X3.4-1968") == 0 ||
           strcasecmp(codeset.c_str(), "ASCII") == 0;
}

char32_t code_point_at(std::u16string_view text, std::size_t i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF)
        return 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
    return u;
}

class Iconv {
  public:
    Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
    ~Iconv() {
        if (ok())
            ::iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

} // namespace

std::string system_encoding_name() {
    // QCoreApplication has already called setlocale(LC_ALL, ""), so this is the user's codeset.
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset ? codeset : "";
}

Encoded encode_for_system(std::u16string_view text) {
    const std::string codeset = system_encoding_name();
    Encoded out;
    if (is_utf8(codeset)) {
        // Lone surrogates cannot reach here from the window; they would become U+FFFD.
        out.bytes = native_from_utf16(text);
        out.ok = true;
        return out;
    }
    const char* from = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    Iconv cd(codeset.c_str(), from);
    if (!cd.ok()) {
        out.error = "the encoding " + codeset + " is not available";
        return out;
    }
    out.bytes.resize(text.size() * 2 + 16);
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    std::size_t in_left = text.size() * sizeof(char16_t);
    std::size_t written = 0;
    while (in_left > 0) {
        char* dst = out.bytes.data() + written;
        std::size_t dst_left = out.bytes.size() - written;
        const std::size_t rc = ::iconv(cd.get(), &in, &in_left, &dst, &dst_left);
        written = out.bytes.size() - dst_left;
        if (rc != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG) {
            out.bytes.resize(out.bytes.size() * 2);
            continue;
        }
        const std::size_t at =
            static_cast<std::size_t>(reinterpret_cast<const char16_t*>(in) - text.data());
        out.error =
            unencodable_message(at < text.size() ? code_point_at(text, at) : 0xFFFD, codeset);
        out.bytes.clear();
        return out;
    }
    out.bytes.resize(written);
    out.ok = true;
    return out;
}

} // namespace kestovar
