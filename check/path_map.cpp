/*
 * Turns a FROM=TO argument into a PathMap and finds the map that applies to a path. parse_map()
 * splits the argument, trims both sides and picks the separator for the destination; a TO that
 * is_url() accepts goes through url_path(), which reduces a web address to its decoded path below
 * the server. find_map() then compares FROM unit by unit with a path and picks the longest match
 * that ends at a folder boundary. It relies on FROM not being empty, which parse_map() ensures.
 */
#include "path_map.h"

#include <QString>

namespace kestovar::check {

namespace {

// A command-line value as UTF-16: as Windows holds it, or decoded from the locale's encoding.
std::u16string argument_utf16(NativeView value) {
#ifdef _WIN32
    // The cast is valid because wchar_t has 16 bits on Windows.
    return std::u16string(reinterpret_cast<const char16_t*>(value.data()), value.size());
#else
    return QString::fromLocal8Bit(value.data(), static_cast<int>(value.size())).toStdU16String();
#endif
}

} // namespace

namespace {

bool same_unit(NativeChar a, NativeChar b) {
#ifdef _WIN32
    // Windows compares names without case and takes either slash.
    if (is_separator(a) && is_separator(b))
        return true;
    if (a >= L'a' && a <= L'z')
        a = static_cast<NativeChar>(a - 32);
    if (b >= L'a' && b <= L'z')
        b = static_cast<NativeChar>(b - 32);
#endif
    return a == b;
}

// Gives -1 for anything but a hex digit, which percent_decoded() uses to tell an escape from a
// plain percent sign.
int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

bool is_url(std::u16string_view text) {
    std::size_t i = 0;
    auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    while (i < text.size() &&
           (letter(text[i]) || (i > 0 && ((text[i] >= u'0' && text[i] <= u'9') || text[i] == u'+' ||
                                          text[i] == u'-' || text[i] == u'.'))))
        ++i;
    return i >= 2 && text.substr(i, 3) == u"://";
}

namespace {

// Percent-escapes decoded as UTF-8 together with the characters around them; an escape that
// gives no UTF-8 is U+FFFD, and %00 is kept as the character U+0000, never an end.
std::u16string percent_decoded(std::u16string_view text) {
    // Bytes are collected first and decoded together at the end, because one character may be
    // spread over several escapes: %C3%A9 is a single U+00E9.
    QByteArray bytes;
    const QByteArray plain =
        QString::fromUtf16(text.data(), static_cast<int>(text.size())).toUtf8();
    for (int i = 0; i < plain.size(); ++i) {
        // A percent sign without two hex digits after it stays as it is, so "100%" comes through
        // unchanged, while %20 becomes 2 * 16 + 0 = 32, a space.
        if (plain[i] == '%' && i + 2 < plain.size() && hex_value(plain[i + 1]) >= 0 &&
            hex_value(plain[i + 2]) >= 0) {
            bytes.append(static_cast<char>(hex_value(plain[i + 1]) * 16 + hex_value(plain[i + 2])));
            i += 2;
        } else {
            bytes.append(plain[i]);
        }
    }
    return QString::fromUtf8(bytes.constData(), bytes.size()).toStdU16String();
}

bool ends_with_nocase(std::u16string_view text, std::u16string_view end) {
    return text.size() >= end.size() &&
           QString::fromUtf16(text.data() + text.size() - end.size(), static_cast<int>(end.size()))
                   .compare(QString::fromUtf16(end.data(), static_cast<int>(end.size())),
                            Qt::CaseInsensitive) == 0;
}

// A library's view in a browser, ".../Shared Documents/Forms/AllItems.aspx?id=...": the
// folder shown is the id, a path from the server, or else the library itself.
std::optional<std::u16string> library_view_path(std::u16string_view path,
                                                std::u16string_view query) {
    const std::size_t slash = path.rfind(u'/');
    if (slash == std::u16string_view::npos || !ends_with_nocase(path, u".aspx") ||
        !ends_with_nocase(path.substr(0, slash), u"/Forms"))
        return std::nullopt;
    // The key has to be exactly "id", in either case, at the start of a pair, so a key that merely
    // ends in "id" does not match. An empty value is passed over as if the key were absent.
    for (std::size_t at = 0; at < query.size();) {
        std::size_t end = query.find(u'&', at);
        if (end == std::u16string_view::npos)
            end = query.size();
        const std::u16string_view pair = query.substr(at, end - at);
        if (pair.size() > 3 && (pair[0] == u'i' || pair[0] == u'I') &&
            (pair[1] == u'd' || pair[1] == u'D') && pair[2] == u'=')
            return percent_decoded(pair.substr(3));
        at = end + 1;
    }
    // Cuts off "/Forms", 6 characters, which the test above has shown to stand right before the
    // slash. In "/sites/a/Docs/Forms/AllItems.aspx" that slash is at 19, which leaves the first 13
    // characters, "/sites/a/Docs".
    return percent_decoded(path.substr(0, slash - 6));
}

} // namespace

std::u16string url_path(std::u16string_view url) {
    std::size_t at = url.find(u"://");
    at = at == std::u16string_view::npos ? 0 : at + 3;
    // If a query or fragment comes before any slash, or nothing follows the host, there is no path
    // and the result is empty.
    const std::size_t path_start = url.find_first_of(u"/?#", at);
    if (path_start == std::u16string_view::npos || url[path_start] != u'/')
        return {};
    std::u16string_view path = url.substr(path_start);
    // The address is cut at "?" and "#" before anything is decoded, so that an escaped %3F or %23
    // remains part of a folder's name.
    const std::size_t path_end = path.find_first_of(u"?#");
    std::u16string_view query;
    if (path_end != std::u16string_view::npos && path[path_end] == u'?') {
        query = path.substr(path_end + 1);
        query = query.substr(0, query.find(u'#'));
    }
    path = path.substr(0, path_end);
    const std::optional<std::u16string> view = library_view_path(path, query);
    std::u16string decoded = view ? *view : percent_decoded(path);
    // Slashes at both ends are dropped, so "/sites/a/Docs/" counts as the 12 characters of
    // "sites/a/Docs"; a path of slashes alone gives an empty result.
    const std::size_t first = decoded.find_first_not_of(u'/');
    if (first == std::u16string::npos)
        return {};
    const std::size_t last = decoded.find_last_not_of(u'/');
    return decoded.substr(first, last - first + 1);
}

std::optional<PathMap> parse_map(NativeView value, std::string& error) {
    // The first "=" divides the argument, so TO may contain one but FROM cannot. An empty side on
    // either end is an error.
    const std::size_t eq = value.find(NativeChar('='));
    if (eq == NativeView::npos || eq == 0 || eq + 1 == value.size()) {
        error = "--map takes FROM=TO, a folder and the root it will have: '" + display_utf8(value) +
                "'";
        return std::nullopt;
    }
    PathMap map;
    map.from = NativeString(value.substr(0, eq));
    // One separator is left where FROM is a root such as "/", so it never becomes empty.
    while (map.from.size() > 1 && is_separator(map.from.back()))
        map.from.pop_back();
    const std::u16string to = argument_utf16(value.substr(eq + 1));
    if (is_url(to)) {
        map.to = url_path(to);
        map.separator = u'/';
    } else {
        // Separators at the end do not count (C:\X\ is C:\X), of either kind, whatever the
        // platform; a root keeps its one (/ or C:\), which the rest of the path goes on from.
        map.to = to;
        while (map.to.size() > 1 && (map.to.back() == u'/' || map.to.back() == u'\\') &&
               map.to[map.to.size() - 2] != u':')
            map.to.pop_back();
        // The untrimmed text is searched, so a TO of "X\" still selects the backslash after its
        // end was cut off. A slash wins where both kinds occur, and the platform's own separator
        // is used where neither does.
        const bool backslash = to.find(u'\\') != std::u16string::npos;
        const bool slash = to.find(u'/') != std::u16string::npos;
        map.separator = backslash && !slash ? u'\\'
                        : slash             ? u'/'
                                            : static_cast<char16_t>(kSeparator);
    }
    map.given_from = map.from;
    map.given_to = map.to;
    return map;
}

// Returns the index of the map with the longest matching FROM, or -1 for none. Of several with
// equal length the first one wins, since a later one must be strictly longer.
int find_map(const std::vector<PathMap>& maps, NativeView path) {
    int best = -1;
    for (std::size_t m = 0; m < maps.size(); ++m) {
        const NativeString& from = maps[m].from;
        if (from.size() > path.size())
            continue;
        if (best >= 0 && from.size() <= maps[static_cast<std::size_t>(best)].from.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < from.size() && same; ++i)
            same = same_unit(from[i], path[i]);
        if (!same)
            continue;
        // A match has to end at a folder boundary, so "/data" covers "/data/a" but not
        // "/database". A FROM that ends in a separator, such as "/", is already at one. The
        // equal-size test comes first because path[from.size()] exists only when the path is
        // longer.
        if (from.size() == path.size() || is_separator(from.back()) ||
            is_separator(path[from.size()]))
            best = static_cast<int>(m);
    }
    return best;
}

} // namespace kestovar::check
