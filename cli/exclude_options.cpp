#include "exclude_options.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kestovar::cli {

namespace {

NativeString native_from_utf8(const std::string& text) {
#ifdef _WIN32
    return native_from_utf16(
        QString::fromUtf8(text.data(), static_cast<int>(text.size())).toStdU16String());
#else
    return text;
#endif
}

std::string counted(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string build_excludes(const std::vector<ExcludeArgument>& arguments, Excludes& out) {
    auto set = std::make_shared<ExcludeSet>();
    for (const ExcludeArgument& a : arguments) {
        if (!a.from_file) {
            const std::string shown = display_utf8(a.text);
            if (const std::string why = set->add(a.text); !why.empty())
                return "invalid pattern '" + shown + "' in --exclude: " + why;
            out.origins.push_back("--exclude=" + shown);
            continue;
        }
        const std::string file = display_utf8(a.text);
        std::string content;
        bool read = false;
        errno = 0;
        try { // a failed read may throw (a folder, an I/O error), whatever the stream's mask
            std::ifstream in(std::filesystem::path(a.text), std::ios::binary);
            char block[16384];
            while (in && in.read(block, sizeof block))
                content.append(block, sizeof block);
            content.append(block, static_cast<std::size_t>(in.gcount()));
            read = in.eof() && !in.bad();
        } catch (const std::exception&) {
            read = false;
        }
        if (!read)
            return "--exclude-from: cannot read '" + file +
                   "': " + (errno != 0 ? std::strerror(errno) : "read error");
        // As .gitignore is read: one pattern a line, '#' starts a comment line, blank lines
        // and trailing blanks (not escaped ones) are nothing; CR LF ends a line too.
        std::size_t line_number = 0;
        std::size_t at = content.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        while (at < content.size()) {
            std::size_t end = content.find('\n', at);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(at, end - at);
            at = end + 1;
            ++line_number;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            while (!line.empty() && line.back() == ' ' &&
                   !(line.size() >= 2 && line[line.size() - 2] == '\\'))
                line.pop_back();
            if (line.empty() || line.front() == '#')
                continue;
            const std::string where = file + ":" + std::to_string(line_number);
            if (const std::string why = set->add(native_from_utf8(line)); !why.empty())
                return where + ": invalid pattern '" + line + "': " + why;
            out.origins.push_back(where + ": '" + line + "'");
        }
    }
    if (!set->empty())
        out.set = std::move(set);
    return {};
}

std::string left_out_text(const std::vector<PatternCount>& lines) {
    std::uint64_t folders = 0, entries = 0;
    std::string per_pattern;
    for (const PatternCount& p : lines) {
        folders += p.folders;
        entries += p.entries;
        if (p.folders + p.entries > 0)
            per_pattern += (per_pattern.empty() ? "" : ", ") + p.pattern + ": " +
                           std::to_string(p.folders + p.entries);
    }
    if (folders + entries == 0)
        return {};
    std::string text = " ";
    if (folders > 0)
        text += counted(folders, "folder", "folders");
    if (folders > 0 && entries > 0)
        text += " and ";
    if (entries > 0)
        text += counted(entries, folders > 0 ? "other entry" : "entry",
                        folders > 0 ? "other entries" : "entries");
    return text + " left out (" + per_pattern + ").";
}

std::vector<PatternCount> left_out_by_pattern(const Excludes& excludes, bool one_file_system,
                                              const TreeWalk& walk) {
    std::vector<PatternCount> lines;
    const std::vector<TreeWalk::LeftOut>& counts = walk.left_out();
    for (std::size_t i = 0; excludes.set && i < excludes.set->size(); ++i) {
        const TreeWalk::LeftOut n = i < counts.size() ? counts[i] : TreeWalk::LeftOut{};
        lines.push_back({display_utf8(excludes.set->text(i)), n.folders, n.entries});
    }
    if (one_file_system)
        lines.push_back({"--one-file-system", walk.other_file_systems(), 0});
    return lines;
}

std::vector<std::string> unmatched_lines(const Excludes& excludes,
                                         const std::vector<Walker::LeftOut>& counts) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < excludes.origins.size(); ++i)
        if (i >= counts.size() || counts[i].folders + counts[i].entries == 0)
            lines.push_back(excludes.origins[i] + " matched nothing");
    return lines;
}

} // namespace kestovar::cli
