#include "result_lines.h"

namespace kestovar {

void append_result_line(QString& out, QStringView path, std::uint64_t length) {
    out.append(path);
    out.append(QLatin1String(" ("));
    out.append(QString::number(static_cast<qulonglong>(length)));
    out.append(QLatin1String(" characters)"));
}

QString result_line(QStringView path, std::uint64_t length) {
    QString out;
    out.reserve(path.size() + 32);
    append_result_line(out, path, length);
    return out;
}

std::vector<QStringView> split_lines(QStringView text) {
    std::vector<QStringView> lines;
    for_each_line(text, [&](QStringView line) { lines.push_back(line); });
    return lines;
}

bool is_blank(QStringView line) {
    for (const QChar ch : line) {
        const char16_t c = ch.unicode();
        const bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 ||
                           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
        if (!space)
            return false;
    }
    return true;
}

qsizetype count_paths(QStringView text) {
    qsizetype count = 0;
    for_each_line(text, [&](QStringView line) { count += is_blank(line) ? 0 : 1; });
    return count;
}

} // namespace kestovar
