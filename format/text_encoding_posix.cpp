/*
 * Encodes UTF-16 text into the character set of the user's locale, appending the bytes to a string
 * the caller keeps. The constructor fixes the codeset in State: a UTF-8 or ASCII locale needs no
 * converter, and any other gets one iconv descriptor that later append calls share. Append then
 * alternates between copying ASCII runs directly and passing the non-ASCII runs between them to
 * iconv. On failure it leaves the reason in error_.
 */
#include "text_encoding.h"

#include "native_path.h"

#include <algorithm>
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

// Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
// surrogate without its partner is returned as it is.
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

struct SystemEncoder::State {
    std::string codeset = system_encoding_name();
    // Reads codeset, so it must stay declared after it.
    bool utf8 = is_utf8(codeset);
    std::unique_ptr<Iconv> cd;
};

SystemEncoder::SystemEncoder() : state_(std::make_unique<State>()) {
    if (!state_->utf8) {
        // Naming the byte order matches char16_t as it lies in memory and keeps iconv from looking
        // for a byte order mark.
        const char* from = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
        state_->cd = std::make_unique<Iconv>(state_->codeset.c_str(), from);
    }
}

SystemEncoder::~SystemEncoder() = default;

bool SystemEncoder::append(std::string& out, std::u16string_view text) {
    if (state_->utf8) {
        // Lone surrogates cannot reach here from the window; they would become U+FFFD.
        append_utf8_text(out, text);
        return true;
    }
    if (!state_->cd->ok()) {
        error_ = "the encoding " + state_->codeset + " is not available";
        return false;
    }
    std::size_t i = 0;
    while (i < text.size()) {
        i += append_ascii(out, text.substr(i));
        // The non-ASCII run up to the next ASCII character goes through iconv.
        std::size_t end = i;
        // Both halves of a surrogate pair are above 0x80, so a run never splits a pair.
        while (end < text.size() && text[end] >= 0x80)
            ++end;
        if (end == i)
            continue;
        char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data() + i));
        std::size_t in_left = (end - i) * sizeof(char16_t);
        std::size_t written = out.size();
        out.resize(written + (end - i) * 4 + 16);
        while (in_left > 0) {
            // Taken afresh each round, since a resize may have moved the buffer.
            char* dst = out.data() + written;
            std::size_t dst_left = out.size() - written;
            const std::size_t rc = ::iconv(state_->cd->get(), &in, &in_left, &dst, &dst_left);
            // Updated before the result is checked, because iconv may have converted part of the
            // run before it stopped, and in has moved past that part.
            written = out.size() - dst_left;
            if (rc != static_cast<std::size_t>(-1))
                continue;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // On any other error, in rests on the character that failed, so its distance from the
            // start of text is that character's index.
            const std::size_t at =
                static_cast<std::size_t>(reinterpret_cast<const char16_t*>(in) - text.data());
            error_ = unencodable_message(at < text.size() ? code_point_at(text, at) : 0xFFFD,
                                         state_->codeset);
            out.resize(written);
            return false;
        }
        out.resize(written);
        i = end;
    }
    return true;
}

} // namespace kestovar
