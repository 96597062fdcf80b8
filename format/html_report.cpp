#include "html_report.h"

#include "decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestovar {

using namespace check;

namespace {

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// Text in an element or an attribute value.
void append_html(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&quot;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(c);
        }
    }
}

std::string html(std::string_view text) {
    std::string out;
    append_html(out, text);
    return out;
}

// The body of a JSON string inside a script element: "<" is escaped too, so that no text of
// a name can close the element.
void append_json_body(std::string& out, std::string_view utf8) {
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || c == '<') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out.append(esc);
        } else {
            out.push_back(c);
        }
    }
}

void append_json_string(std::string& out, std::string_view utf8) {
    out.push_back('"');
    append_json_body(out, utf8);
    out.push_back('"');
}

template <class T> void append_json_numbers(std::string& out, const std::vector<T>& values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        if constexpr (std::is_signed_v<T>)
            append_signed(out, values[i]);
        else
            append_decimal(out, values[i]);
    }
    out.push_back(']');
}

// The start of a long path shown in a label: its end, which tells the folders apart.
std::string tail(const std::string& path, std::size_t keep) {
    // Count code points from the end, so as not to cut a character in two.
    std::size_t chars = 0, at = path.size();
    while (at > 0 && chars < keep) {
        --at;
        if ((static_cast<unsigned char>(path[at]) & 0xC0) != 0x80)
            ++chars;
    }
    return at == 0 ? path : "\xE2\x80\xA6" + path.substr(at);
}

// The plan's first folders as bars: what each fixes once those above it are renamed, drawn
// over the hits beneath it.
void append_plan_chart(std::string& out, const PlanBuilder& builder,
                       const std::vector<PlanFolder>& plan) {
    const std::size_t bars = std::min<std::size_t>(plan.size(), 12);
    if (bars == 0) {
        out.append("<p class=\"sub\">No folder lies above a long path.</p>");
        return;
    }
    std::uint64_t most = 1;
    for (std::size_t i = 0; i < bars; ++i)
        most = std::max(most, plan[i].hits);
    const int label_w = 250, bar_w = 260, row_h = 22, width = label_w + bar_w + 90;
    const int height = static_cast<int>(bars) * row_h + 8;
    out.append("<svg id=\"plan-chart\" viewBox=\"0 0 " + std::to_string(width) + " " +
               std::to_string(height) +
               "\" role=\"img\" aria-label=\"The first folders of the plan\">");
    for (std::size_t i = 0; i < bars; ++i) {
        const PlanFolder& f = plan[i];
        const int y = static_cast<int>(i) * row_h + 4;
        const std::string path = display_utf8(f.path);
        // The label leaves out the folder line, which every folder beneath it shares.
        const NativeString& top = builder.tops()[builder.folder_top(f.folder)];
        const std::size_t cut = top.size() + (needs_separator(top) ? 1 : 0);
        const std::string label = builder.tops().size() == 1 && cut < f.path.size()
                                      ? display_utf8(NativeView(f.path).substr(cut))
                                      : path;
        const int all_w =
            static_cast<int>(std::lround(double(bar_w) * double(f.hits) / double(most)));
        const int fix_w =
            static_cast<int>(std::lround(double(bar_w) * double(f.fixes_more) / double(most)));
        out.append("<g><title>");
        append_html(out, path);
        out.append(": fixes " + grouped(f.fixes_more) + " of the " + grouped(f.hits) +
                   " beneath it</title>");
        out.append("<text x=\"" + std::to_string(label_w - 8) + "\" y=\"" + std::to_string(y + 15) +
                   "\" text-anchor=\"end\">" + std::to_string(i + 1) + ". ");
        append_html(out, tail(label, 36));
        out.append("</text><rect class=\"rest\" x=\"" + std::to_string(label_w) + "\" y=\"" +
                   std::to_string(y + 3) + "\" width=\"" + std::to_string(std::max(all_w, 1)) +
                   "\" height=\"16\" rx=\"2\"/>");
        if (fix_w > 0)
            out.append("<rect class=\"fix\" x=\"" + std::to_string(label_w) + "\" y=\"" +
                       std::to_string(y + 3) + "\" width=\"" + std::to_string(fix_w) +
                       "\" height=\"16\" rx=\"2\"/>");
        out.append("<text x=\"" + std::to_string(label_w + std::max(all_w, 1) + 6) + "\" y=\"" +
                   std::to_string(y + 15) + "\">" + grouped(f.fixes_more) + " / " +
                   grouped(f.hits) + "</text></g>");
    }
    out.append("</svg><div class=\"legend\"><i style=\"background:#2f6fd6\"></i>fixed by renaming "
               "it, after the folders above it in the plan"
               "<i style=\"background:#c9d6ee\"></i>long paths beneath it</div>");
}

// How many hits have each length, in up to 60 bins, with the limits drawn in.
void append_histogram(std::string& out, const HtmlSummary& s,
                      const std::vector<std::uint32_t>& lengths) {
    if (lengths.empty()) {
        out.append("<p class=\"sub\">No long path was found.</p>");
        return;
    }
    std::uint64_t lo = *std::min_element(lengths.begin(), lengths.end());
    std::uint64_t hi = *std::max_element(lengths.begin(), lengths.end());
    for (const auto& limit : s.limits) {
        lo = std::min(lo, limit.second);
        hi = std::max(hi, limit.second);
    }
    const std::uint64_t span = hi - lo + 1;
    const std::uint64_t bin = (span + 59) / 60;
    const std::size_t bins = static_cast<std::size_t>((span + bin - 1) / bin);
    std::vector<std::uint64_t> counts(bins, 0);
    for (const std::uint32_t l : lengths)
        ++counts[static_cast<std::size_t>((l - lo) / bin)];
    const std::uint64_t most =
        std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end()));
    const int left = 50, plot_w = 520, plot_h = 180, top = 22, width = left + plot_w + 20;
    const int height = top + plot_h + 40;
    const double bw = double(plot_w) / double(bins);
    auto x_of = [&](double length) { return left + (length - double(lo)) / double(bin) * bw; };
    out.append("<svg id=\"histogram\" viewBox=\"0 0 " + std::to_string(width) + " " +
               std::to_string(height) + "\" role=\"img\" aria-label=\"Long paths by length\">");
    for (std::size_t b = 0; b < bins; ++b) {
        if (counts[b] == 0)
            continue;
        // A bin that holds anything stays visible beside one that holds a million.
        const double h = std::max(2.0, double(plot_h) * double(counts[b]) / double(most));
        char rect[200];
        std::snprintf(rect, sizeof rect,
                      "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">",
                      left + double(b) * bw + 0.5, top + plot_h - h, std::max(bw - 1.0, 0.8), h);
        out.append(rect);
        const std::uint64_t from = lo + b * bin, to = from + bin - 1;
        out.append("<title>" +
                   (bin == 1 ? grouped(from) : grouped(from) + "\xE2\x80\x93" + grouped(to)) + " " +
                   html(s.length_unit) + ": " + grouped(counts[b]) + "</title></rect>");
    }
    // Axes: counts on the left, lengths below.
    out.append("<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" +
               std::to_string(top + plot_h) + "\" x2=\"" + std::to_string(left + plot_w) +
               "\" y2=\"" + std::to_string(top + plot_h) + "\"/>");
    out.append("<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + 4) +
               "\" text-anchor=\"end\">" + grouped(most) + "</text>");
    out.append("<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + plot_h) +
               "\" text-anchor=\"end\">0</text>");
    // Lengths below, at a round step, each under the middle of its own bin.
    std::uint64_t step = 1;
    for (std::uint64_t base = 1; step * 6 < span; base *= 10)
        for (const std::uint64_t m : {1, 2, 5})
            if (step * 6 < span)
                step = base * m;
    for (std::uint64_t v = (lo + step - 1) / step * step; v <= hi; v += step) {
        char label[160];
        std::snprintf(label, sizeof label,
                      "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%llu</text>",
                      x_of(double(v - (v - lo) % bin) + double(bin) / 2.0), top + plot_h + 16,
                      static_cast<unsigned long long>(v));
        out.append(label);
    }
    out.append("<text x=\"" + std::to_string(left + plot_w / 2) + "\" y=\"" +
               std::to_string(top + plot_h + 34) + "\" text-anchor=\"middle\">length (" +
               html(s.length_unit) + ")</text>");
    int row = 0;
    for (const auto& limit : s.limits) {
        // A path exactly at the limit keeps it: the line stands at the limit's right edge.
        const double x = x_of(double(limit.second) + 1.0);
        char line[200];
        std::snprintf(line, sizeof line,
                      "<line class=\"limit\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>", x,
                      top - 4, x, top + plot_h);
        out.append(line);
        // A label near the right edge stands to the left of its line.
        const bool right = x > left + plot_w * 0.75;
        char label[160];
        std::snprintf(label, sizeof label,
                      "<text class=\"limit-label\" x=\"%.1f\" y=\"%d\" text-anchor=\"%s\">",
                      right ? x - 4 : x + 4, top + 8 + 13 * row++, right ? "end" : "start");
        out.append(label);
        append_html(out, limit.first + " " + grouped(limit.second));
        out.append("</text>");
    }
    out.append("</svg>");
}

void fact(std::string& out, std::string_view name, const std::string& value_html) {
    out.append("<tr><th>");
    append_html(out, name);
    out.append("</th><td>").append(value_html).append("</td></tr>");
}

void card(std::string& out, const char* id, std::uint64_t n, std::string_view what,
          bool warn = false) {
    out.append(std::string("<div class=\"card") + (warn ? " warn" : "") + "\"><b id=\"" + id +
               "\">" + grouped(n) + "</b><span>");
    append_html(out, what);
    out.append("</span></div>");
}

} // namespace

void HtmlHits::add(std::uint32_t folder, std::uint32_t top, NativeView name, std::uint64_t length,
                   std::uint64_t over, std::uint32_t rules, Mark mark) {
    folders_.push_back(folder == PlanBuilder::kNoParent ? -1 - static_cast<std::int64_t>(top)
                                                        : static_cast<std::int64_t>(folder));
    names_.push_back('"');
    std::string shown;
    append_display_utf8(shown, name);
    append_json_body(names_, shown);
    names_.append("\",");
    lengths_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX)));
    overs_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(over, UINT32_MAX)));
    rules_.push_back(rules);
    marks_.push_back(mark);
}

std::string render_html_report(const HtmlSummary& s, const PlanBuilder& builder,
                               const std::vector<PlanFolder>& plan, const HtmlHits& hits) {
    std::string out;
    out.reserve(4096 + hits.names_.size() + hits.size() * 24 + builder.folder_count() * 40);
    out.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               // Nothing may be fetched: the page is all there is.
               "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
               "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">"
               "<meta name=\"generator\" content=\"kestovar-scan\"><title>");
    append_html(out, s.title);
    out.append("</title><style>").append(kHtmlStyle).append("</style></head><body>\n<header><h1>");
    append_html(out, s.title);
    out.append("</h1><div class=\"sub\">Scanned <time id=\"scan-date\">");
    append_html(out, s.date);
    out.append("</time> by kestovar-scan");
    if (s.stopped)
        out.append(" \xE2\x80\x94 <b>interrupted: the list is incomplete</b>");
    out.append(
        "</div></header>\n<main>\n<section id=\"summary\"><h2>Summary</h2><div class=\"cards\">");
    card(out, "entries-checked", s.entries_checked, "entries checked");
    card(out, "hits-total", s.hits,
         s.rules_run ? (s.hits == 1 ? "path breaking a rule" : "paths breaking a rule")
                     : (s.hits == 1 ? "long path" : "long paths"),
         s.hits > 0);
    if (s.baseline) {
        card(out, "hits-new", s.new_hits, "new since the baseline", s.new_hits > 0);
        card(out, "hits-before", s.before, "found before too");
        card(out, "hits-gone", s.gone, "gone since the baseline");
    }
    card(out, "unreadable-count", s.unreadable_count,
         s.unreadable_count == 1 ? "folder not readable" : "folders not readable",
         s.unreadable_count > 0);
    out.append("</div><table class=\"facts\">");
    {
        std::string v;
        for (const std::string& f : s.folders)
            v += "<div class=\"mono\">" + html(f) + "</div>";
        fact(out, s.folders.size() == 1 ? "Folder scanned" : "Folders scanned", v);
    }
    {
        std::string v = "<table class=\"facts\" id=\"rule-hits\">";
        for (const auto& r : s.rules)
            v += "<tr><th>" + html(r.name) + "</th><td>" + grouped(r.hits) +
                 "</td><td class=\"sub\">" + html(r.description) + "</td></tr>";
        v += "</table>";
        fact(out, s.rules_run ? "Paths breaking each rule" : "Long paths per rule", v);
    }
    if (!s.targets.empty()) {
        std::string v;
        for (const std::string& t : s.targets)
            v += (v.empty() ? "" : ", ") + html(t);
        fact(out, "Targets", v);
    }
    if (!s.maps.empty()) {
        std::string v;
        for (const std::string& m : s.maps)
            v += "<div class=\"mono\">" + html(m) + "</div>";
        fact(out, "Paths measured as", v);
    }
    if (s.unreadable_count > 0) {
        std::string v;
        for (const auto& [path, reason] : s.unreadable)
            v += "<div><span class=\"mono\">" + html(path) + "</span>: " + html(reason) + "</div>";
        if (s.unreadable_count > s.unreadable.size())
            v += "<div class=\"sub\">and " + grouped(s.unreadable_count - s.unreadable.size()) +
                 " more</div>";
        fact(out, "Not readable", v);
    }
    {
        char t[64];
        std::snprintf(t, sizeof t, "%.1f s", double(s.elapsed_ms) / 1000.0);
        fact(out, "Time taken", t);
    }
    out.append("</table></section>\n<section class=\"charts\"><div><h2>Where to start</h2>");
    append_plan_chart(out, builder, plan);
    out.append("</div><div><h2>Long paths by length</h2>");
    append_histogram(out, s, hits.lengths_);
    out.append("</div></section>\n<section id=\"plan\"><h2>The plan</h2><p class=\"sub\">Rename "
               "from the top down: each folder fixes the long paths counted under "
               "<b>Fixes</b>, once those above it are renamed. <b>Lose</b> is how many characters "
               "its name must lose to fix every long path beneath it that a rename of it alone "
               "can fix; <b>Unfixable</b> counts those it cannot.</p>"
               "<div id=\"plan-table\" style=\"--h:min(40vh,420px)\"></div></section>\n"
               "<section id=\"hits\"><h2>Long paths</h2><div class=\"tools\">"
               "<input id=\"hits-filter\" type=\"search\" placeholder=\"Filter by text\" "
               "aria-label=\"Filter the long paths by text\"><span class=\"count\" "
               "id=\"hits-count\"></span></div><div id=\"hits-table\"></div></section>\n</main>\n");

    // The data.
    out.append("<script type=\"application/json\" id=\"kv-data\">{\"sep\":");
    append_json_string(out, std::string(1, static_cast<char>(kSeparator)));
    out.append(",\"tops\":[");
    for (std::size_t t = 0; t < builder.tops().size(); ++t) {
        NativeString prefix = builder.tops()[t];
        if (needs_separator(prefix))
            prefix.push_back(kSeparator);
        if (t > 0)
            out.push_back(',');
        append_json_string(out, display_utf8(prefix));
    }
    out.append("],\"rules\":[");
    for (std::size_t r = 0; r < s.rules.size(); ++r) {
        if (r > 0)
            out.push_back(',');
        append_json_string(out, s.rules[r].name);
    }
    out.append("],\"planRules\":[");
    for (std::size_t r = 0; r < builder.rules().size(); ++r) {
        if (r > 0)
            out.push_back(',');
        append_json_string(out, builder.rules()[r].name);
    }
    out.append("],\"planUnits\":[");
    for (std::size_t r = 0; r < builder.rules().size(); ++r) {
        if (r > 0)
            out.push_back(',');
        const Measure m = builder.rules()[r].measure;
        append_json_string(out, std::string(m.unit == Unit::CodePoints ? "characters"
                                            : m.unit == Unit::Utf16    ? "UTF-16 units"
                                                                       : "UTF-8 bytes") +
                                    (m.nfd ? " after NFD" : ""));
    }
    out.append("],\"marks\":").append(s.baseline ? "true" : "false");
    out.append(",\"folders\":{\"p\":[");
    const std::size_t nf = builder.folder_count();
    for (std::size_t i = 0; i < nf; ++i) {
        if (i > 0)
            out.push_back(',');
        const std::uint32_t p = builder.folder_parent(i);
        if (p == PlanBuilder::kNoParent)
            out.append("-1");
        else
            append_decimal(out, p);
    }
    out.append("],\"t\":[");
    for (std::size_t i = 0; i < nf; ++i) {
        if (i > 0)
            out.push_back(',');
        append_decimal(out, builder.folder_top(i));
    }
    out.append("],\"n\":[");
    std::string shown;
    for (std::size_t i = 0; i < nf; ++i) {
        if (i > 0)
            out.push_back(',');
        shown.clear();
        append_display_utf8(shown, builder.folder_name(i));
        append_json_string(out, shown);
    }
    out.append("]},\"plan\":{");
    auto plan_column = [&](const char* key, auto get) {
        out.append("\"").append(key).append("\":[");
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            append_decimal(out, get(plan[i]));
        }
        out.append("],");
    };
    plan_column("f", [](const PlanFolder& f) { return std::uint64_t(f.folder); });
    plan_column("x", [](const PlanFolder& f) { return f.fixes_more; });
    plan_column("h", [](const PlanFolder& f) { return f.hits; });
    plan_column("u", [](const PlanFolder& f) { return f.unfixable(); });
    out.append("\"l\":[");
    bool first = true;
    for (const PlanFolder& f : plan)
        for (const std::uint64_t l : f.lose) {
            if (!first)
                out.push_back(',');
            first = false;
            append_decimal(out, l);
        }
    out.append("]},\"hits\":{\"f\":");
    append_json_numbers(out, hits.folders_);
    out.append(",\"n\":[");
    if (!hits.names_.empty())
        out.append(hits.names_, 0, hits.names_.size() - 1);
    out.append("],\"l\":");
    append_json_numbers(out, hits.lengths_);
    out.append(",\"o\":");
    append_json_numbers(out, hits.overs_);
    out.append(",\"r\":");
    append_json_numbers(out, hits.rules_);
    out.append(",\"m\":");
    append_json_numbers(out, hits.marks_);
    out.append("}}</script>\n<script>").append(kHtmlScript).append("</script>\n</body></html>\n");
    return out;
}

} // namespace kestovar
