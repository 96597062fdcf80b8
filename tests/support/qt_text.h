#pragma once

#include <QString>

#include <string>

// A QString built from UTF-16 units as they are: fromUtf16 would take a leading U+FEFF as a
// byte-order mark and drop it.
inline QString u(const char16_t* s) {
    return QString(reinterpret_cast<const QChar*>(s),
                   static_cast<int>(std::char_traits<char16_t>::length(s)));
}
